// Which server an http(s) address reaches, read by the HTTP library that connects (libcurl's own
// URL parser) and refused where a browser's reading of the same text names another server.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zv::platform {

// An http(s) address as the HTTP library reads it.
struct HttpUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 address in brackets
    std::string port;    // the port connected to: the one written, else the scheme's
    bool default_port = true;
    bool has_userinfo = false;
    // The user name and password as the library reads them, percent-escapes decoded: the
    // credentials it would itself send to this server (empty when the address has none).
    // `userinfo_readable` is false when a part of them does not decode (it holds a control
    // character): they are then empty, and no login is made of them.
    std::string user;
    std::string password;
    bool userinfo_readable = true;
    // The library's own text of the address with any user name and password taken out: sent as
    // it stands, it reaches the server read here.
    std::string url;
    // The same with the user part kept (what a request carrying its own credentials sends).
    std::string url_with_userinfo;
};

// Reads an http or https address with libcurl's parser. Refused (the error says why, without
// the address) when the library refuses it, when it is another scheme, or when the address reads
// as another server to a browser's reader (a backslash taken for a slash, user information cut
// elsewhere): the two readers then disagree, and neither is trusted.
Result<HttpUrl, std::string> read_http_url(std::string_view url);

// "host:port" in lower case for an http(s) address, empty for any other and for one
// read_http_url refuses. A port that is its scheme's own (80 for http, 443 for https, or none
// written) is left empty, so the upgrade of http://site/ to https://site/ stays on the same
// server, while another port of the same host (another program on that machine) does not.
std::string redirect_server(std::string_view url);

// The absolute address a redirect's Location names, resolved against the address that answered
// by the HTTP library itself, in the library's own text (user information taken out). Refused
// when the library cannot read it, or when a browser resolving the same Location would reach
// another server than the library.
Result<std::string, std::string> resolve_redirect(std::string_view base, std::string_view location);

// A base address with `path` ("/v1/chat/completions") joined to its path as addresses join: the
// base's trailing slashes dropped and one slash between the two, its query kept after the joined
// path, its fragment (a page's own, never sent) dropped, its user part kept; read and written by
// the HTTP library's parser. Refused (why, without the address) when the base is not an http(s)
// address read_http_url reads.
Result<std::string, std::string> join_address_path(std::string_view base, std::string_view path);

// The address a service's requests to `path` go to: the base as written (its query kept, its
// fragment dropped) when its own path already ends in `endpoint` ("/chat/completions"), so that
// a deployment's or gateway's endpoint can be named whole; else the base joined to `path`.
Result<std::string, std::string> endpoint_address(std::string_view base, std::string_view path,
                                                  std::string_view endpoint);

// A base address with its path's trailing slashes and then one final `segment` ("/v1") taken
// off, its query kept and its fragment dropped; the rest of the text as written.
std::string trim_base_path(std::string_view base, std::string_view segment);

// An address's text as a browser takes it: tabs and line breaks anywhere dropped, blanks and
// control characters around it trimmed.
std::string browser_clean(std::string_view url);

// The host and port written in an address's authority (what stands between "//" and the path),
// the user part dropped: `[v6]` keeps its brackets, a missing port is empty. For addresses no
// HTTP request is made to (ws://, a page's text); requests are judged with read_http_url.
struct UrlAuthority {
    std::string_view host;
    std::string_view port;
};
UrlAuthority split_authority(std::string_view authority);

}  // namespace zv::platform
