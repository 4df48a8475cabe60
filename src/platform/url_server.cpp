// The server an address reaches, for the redirect rules of the fetching tools and the page guard.
#include "platform/url_server.hpp"

namespace zv::platform {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

UrlAuthority split_authority(std::string_view rest) {
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    UrlAuthority a{rest, {}};
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        a.host = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
        if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':')
            a.port = rest.substr(close + 2);
    } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
        a.host = rest.substr(0, colon);
        a.port = rest.substr(colon + 1);
    }
    return a;
}

std::string redirect_server(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https") return {};
    auto rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#\\"));
    auto [host, port] = split_authority(rest);
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port == (scheme == "https" ? "443" : "80")) port = {};
    return lower(host) + ":" + std::string(port);
}

}  // namespace zv::platform
