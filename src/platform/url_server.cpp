// The server an address reaches, for the redirect rules of the fetching tools and the page guard:
// read by libcurl's parser, the one that connects, and checked against a browser's reading.
#include "platform/url_server.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace zv::platform {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127, which are negative
// where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Lets unique_ptr free the handle on every way out, so the early error returns below need no
// clean-up of their own.
struct UrlHandle {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlHandle>;

// Copies one part out of the handle and frees libcurl's own text, so callers never own its memory.
// A part the address lacks and a part that fails to decode both come back as nothing.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
}

// What libcurl reads in a handle already set: scheme, host, port and its own text of it.
Result<HttpUrl, std::string> from_handle(CURLU* u) {
    HttpUrl r;
    auto scheme = part(u, CURLUPART_SCHEME);
    if (!scheme) return err(std::string("the address names no scheme"));
    r.scheme = lower(*scheme);
    if (r.scheme != "http" && r.scheme != "https")
        return err("the address is not http or https (" + r.scheme + ")");
    auto host = part(u, CURLUPART_HOST);
    if (!host || host->empty()) return err(std::string("the address names no host"));
    r.host = lower(*host);
    auto port = part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port) return err(std::string("the address names no port"));
    r.port = *port;
    r.default_port = r.port == (r.scheme == "https" ? "443" : "80");
    // The raw read tells whether a part is there at all, the decoded read below whether it can be
    // used. A part present raw but missing decoded failed to decode, and then neither field is
    // filled, not even the one that did decode.
    const auto raw_user = part(u, CURLUPART_USER), raw_password = part(u, CURLUPART_PASSWORD);
    r.has_userinfo = raw_user.has_value() || raw_password.has_value();
    auto user = part(u, CURLUPART_USER, CURLU_URLDECODE);
    auto password = part(u, CURLUPART_PASSWORD, CURLU_URLDECODE);
    r.userinfo_readable = user.has_value() == raw_user.has_value() &&
                          password.has_value() == raw_password.has_value();
    if (r.userinfo_readable) {
        r.user = user.value_or(std::string());
        r.password = password.value_or(std::string());
    }
    // This has to be read before the next three calls, which change the handle itself.
    auto whole = part(u, CURLUPART_URL);
    if (!whole) return err(std::string("the address cannot be written back"));
    r.url_with_userinfo = std::move(*whole);
    // A null value removes a part. The caller's handle therefore no longer carries the login once
    // this function has run, and the second reading of the whole address comes out without it.
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
    whole = part(u, CURLUPART_URL);
    if (!whole) return err(std::string("the address cannot be written back"));
    r.url = std::move(*whole);
    return r;
}

// Flags of 0 mean no scheme is guessed: "site/path" is refused rather than taken for http. The
// copy gives libcurl the null-terminated text that a string_view does not promise.
Result<HttpUrl, std::string> library_reading(std::string_view url) {
    Url u(curl_url());
    if (!u) return err(std::string("the HTTP library is unavailable"));
    const std::string text(url);
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
        return err(std::string("the address does not read as a URL (") + curl_url_strerror(rc) +
                   ")");
    return from_handle(u.get());
}

// An address as a browser cuts it: tabs and line breaks dropped, blanks and control characters
// around it trimmed, the scheme in any case, any run of "/" and "\" after it, the authority ended
// by "/", "\", "?" or "#", the user part up to its last "@".
struct BrowserCut {
    std::string scheme;
    // What follows the last "@", with the port if one is written; may be empty.
    std::string host_port;
};

}  // namespace

std::string browser_clean(std::string_view url) {
    std::string u;
    for (char c : url)
        if (c != '\t' && c != '\n' && c != '\r') u += c;
    // Compared as unsigned bytes: where char is signed, the bytes of UTF-8 text would be negative
    // and be trimmed as if they were control characters.
    std::size_t first = 0;
    while (first < u.size() && static_cast<unsigned char>(u[first]) <= 0x20) ++first;
    u.erase(0, first);
    while (!u.empty() && static_cast<unsigned char>(u.back()) <= 0x20) u.pop_back();
    return u;
}

namespace {

std::size_t scheme_length(std::string_view u) {
    if (u.empty() || !std::isalpha(static_cast<unsigned char>(u[0]))) return 0;
    std::size_t i = 1;
    while (i < u.size() && (std::isalnum(static_cast<unsigned char>(u[i])) || u[i] == '+' ||
                            u[i] == '-' || u[i] == '.'))
        ++i;
    return i < u.size() && u[i] == ':' ? i : 0;
}

std::string browser_authority(std::string_view after_scheme) {
    std::size_t i = 0;
    while (i < after_scheme.size() && (after_scheme[i] == '/' || after_scheme[i] == '\\')) ++i;
    std::string_view rest = after_scheme.substr(i);
    // The authority is cut before the "@" is looked for, so an "@" in the path or query is not
    // taken for the end of a user part: "//me@site\x@b" gives "site".
    rest = rest.substr(0, rest.find_first_of("/\\?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest);
}

std::optional<BrowserCut> browser_cut(std::string_view url) {
    const std::string u = browser_clean(url);
    const auto n = scheme_length(u);
    if (n == 0) return std::nullopt;
    return BrowserCut{lower(std::string_view(u).substr(0, n)),
                      browser_authority(std::string_view(u).substr(n + 1))};
}

// The server a browser's cut names, its host written as the library writes hosts (case, IPv4
// and IPv6 forms, percent-escapes), so that only a different server differs.
std::optional<std::string> browser_server(const BrowserCut& cut) {
    if (cut.host_port.empty()) return std::nullopt;
    // The text is rebuilt from scheme, host and port alone, so nothing of the user part or path
    // can sway the reading. A port left out comes back as the scheme's own, which makes "site" and
    // "site:80" equal for http.
    auto r = library_reading(cut.scheme + "://" + cut.host_port + "/");
    if (!r) return std::nullopt;
    return r->host + ":" + r->port;
}

}  // namespace

// Cuts text only and checks nothing; both views point into the caller's text, which must outlive
// them. "me@[::1]:80" gives host "[::1]" and port "80".
UrlAuthority split_authority(std::string_view rest) {
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    UrlAuthority a{rest, {}};
    if (!rest.empty() && rest[0] == '[') {
        // The colons inside the brackets belong to the address, so a port is looked for only right
        // after "]". Without a closing bracket all the rest is the host.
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

Result<HttpUrl, std::string> read_http_url(std::string_view url) {
    auto r = library_reading(url);
    if (!r) return r;
    auto cut = browser_cut(url);
    auto other = cut ? browser_server(*cut) : std::nullopt;
    if (!other || *other != r->host + ":" + r->port)
        return err(std::string(
            "the address reads as two different servers (a browser and the HTTP library part it "
            "differently)"));
    return r;
}

std::string redirect_server(std::string_view url) {
    auto r = read_http_url(url);
    if (!r) return {};
    return r->host + ":" + (r->default_port ? std::string() : r->port);
}

Result<std::string, std::string> resolve_redirect(std::string_view base,
                                                  std::string_view location) {
    auto from = read_http_url(base);
    if (!from) return err(from.error());
    Url u(curl_url());
    if (!u) return err(std::string("the HTTP library is unavailable"));
    const std::string base_text(base), loc(location);
    // The order matters: the handle must hold the base first, because setting a relative address
    // on a filled handle resolves it against what is there.
    if (curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK)
        return err(std::string("the address that answered does not read as a URL"));
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), 0); rc != CURLUE_OK)
        return err(std::string("the redirect's address does not read as a URL (") +
                   curl_url_strerror(rc) + ")");
    auto to = from_handle(u.get());
    if (!to) return err(to.error());
    // The written-back text is what the caller will use, so it goes through both readers again and
    // must still name the server just read from the handle.
    auto judged = read_http_url(to->url);
    if (!judged || judged->host != to->host || judged->port != to->port)
        return err(std::string("the redirect's address reads as two different servers"));
    // Where a browser resolving the same Location would go: the server it names when it names
    // one (with a scheme, or after two slashes of either kind), else the one that answered.
    const std::string clean = browser_clean(location);
    std::optional<std::string> browser;
    if (scheme_length(clean) > 0) {
        if (auto cut = browser_cut(clean)) browser = browser_server(*cut);
    } else if (clean.size() >= 2 && (clean[0] == '/' || clean[0] == '\\') &&
               (clean[1] == '/' || clean[1] == '\\')) {
        // No scheme is written here, so the answering address lends its own; browser_authority
        // skips the leading slashes itself. From an https base, "/\b/x" is judged as server b on
        // port 443.
        browser = browser_server(BrowserCut{from->scheme, browser_authority(clean)});
    } else {
        // A path, query or fragment alone, such as "next?p=2", stays on the server that answered.
        browser = from->host + ":" + from->port;
    }
    if (!browser || *browser != to->host + ":" + to->port)
        return err(std::string(
            "the redirect's address reads as two different servers (a browser and the HTTP "
            "library part it differently)"));
    return std::move(to->url);
}

Result<std::string, std::string> join_address_path(std::string_view base, std::string_view path) {
    auto read = read_http_url(base);
    if (!read) return err(read.error());
    Url u(curl_url());
    if (!u) return err(std::string("the HTTP library is unavailable"));
    const std::string text(base);
    if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return err(std::string("the address does not read as a URL"));
    std::string joined = part(u.get(), CURLUPART_PATH).value_or(std::string());
    while (!joined.empty() && joined.back() == '/') joined.pop_back();
    if (!path.empty() && path.front() != '/') joined += '/';
    joined += path;
    // A base at its root joined with an empty path has nothing left after the slashes are dropped,
    // and still needs "/".
    if (joined.empty()) joined = "/";
    // Only the path is replaced and the fragment removed; the query and user part stay in the
    // handle and return with the whole address.
    if (curl_url_set(u.get(), CURLUPART_PATH, joined.c_str(), 0) != CURLUE_OK ||
        curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
        return err(std::string("the joined address does not read as a URL"));
    auto whole = part(u.get(), CURLUPART_URL);
    if (!whole) return err(std::string("the address cannot be written back"));
    return std::move(*whole);
}

Result<std::string, std::string> endpoint_address(std::string_view base, std::string_view path,
                                                  std::string_view endpoint) {
    // An empty endpoint would match the end of any path, so it is left out. A base that cannot be
    // read skips this block as well, and the join at the end reports why.
    if (!endpoint.empty() && read_http_url(base)) {
        Url u(curl_url());
        const std::string text(base);
        if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
            std::string own = part(u.get(), CURLUPART_PATH).value_or(std::string());
            while (!own.empty() && own.back() == '/') own.pop_back();
            // Joining an empty path keeps the base's own path while still dropping its trailing
            // slashes and fragment.
            if (own.ends_with(endpoint)) return join_address_path(base, "");
        }
    }
    return join_address_path(base, path);
}

std::string trim_base_path(std::string_view base, std::string_view segment) {
    const auto scheme = base.find("://");
    const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
    // The authority ends where a browser and the library both end it (an address they part
    // differently is refused where it is joined).
    const auto path_at = std::min(base.find_first_of("/?#", from), base.size());
    // Each search starts where the last one ended, and min turns "not found" into the end of the
    // text. The three positions therefore never run backwards, and the lengths subtracted below
    // cannot wrap.
    const auto query_at = std::min(base.find_first_of("?#", path_at), base.size());
    const auto fragment_at = std::min(base.find('#', query_at), base.size());
    std::string_view path = base.substr(path_at, query_at - path_at);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Taken off once only: "/v1/v1" leaves "/v1".
    if (!segment.empty() && path.ends_with(segment)) path.remove_suffix(segment.size());
    return std::string(base.substr(0, path_at)) + std::string(path) +
           std::string(base.substr(query_at, fragment_at - query_at));
}

}  // namespace zv::platform
