// Which server an http(s) address reaches, as a redirect is judged: the host and the port.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform {

// "host:port" in lower case for an http(s) address, empty for any other. A port that is its
// scheme's own (80 for http, 443 for https, or none written) is left empty, so the upgrade of
// http://site/ to https://site/ stays on the same server, while another port of the same host
// (another program on that machine) does not.
std::string redirect_server(std::string_view url);

// The host and port written in an address's authority (what stands between "//" and the path),
// the user part dropped: `[v6]` keeps its brackets, a missing port is empty.
struct UrlAuthority {
    std::string_view host;
    std::string_view port;
};
UrlAuthority split_authority(std::string_view authority);

}  // namespace zv::platform
