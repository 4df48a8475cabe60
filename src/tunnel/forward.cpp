// Forwarding of relay requests to the local dashboard through the shared libcurl client.
#include "tunnel/forward.hpp"

#include <utf8proc.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <optional>
#include <vector>

#include "platform/http_client.hpp"
#include "platform/url_server.hpp"
#include "runtime/json_string.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::tunnel {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The method in ASCII capitals, or nothing when it is not ASCII letters alone: a letter that only
// Unicode upper-cases to an ASCII one ("poſt") is no method of HTTP's.
std::optional<std::string> ascii_method(std::string_view s) {
    if (s.empty() || s.size() > 16) return std::nullopt;
    std::string out;
    for (unsigned char c : s) {
        if (!std::isalpha(c) || c >= 0x80) return std::nullopt;
        out += static_cast<char>(std::toupper(c));
    }
    return out;
}

HttpResponse error_answer(const HttpRequest& req, std::uint16_t status, std::string_view error) {
    std::string body = R"({"error":)";
    append_json_string(body, to_valid_utf8(error));
    body += '}';
    return HttpResponse{req.id, status, std::nullopt, base64_encode(body)};
}

HttpResponse proxy_failure(const HttpRequest& req, const std::string& error) {
    log::get("zorvinta_tunnel::forward").error("[Tunnel] HTTP forward error: {}", error);
    return error_answer(req, 502, "tunnel_proxy: " + error);
}

// A header name as HTTP writes one: a token, nothing else (a blank at its end would pass the
// list below and reach the server as another header).
bool header_token(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                     std::string_view::npos))
            return false;
    return true;
}

bool dropped_request_header(std::string_view name) {
    if (!header_token(name)) return true;
    static constexpr std::array<std::string_view, 11> kDropped = {
        "host", "connection", "upgrade", "proxy-connection", "transfer-encoding",
        // The client frames the body it sends; a copied length could disagree with it.
        "content-length",
        // The answer is asked for uncompressed (below): the secret check must read it as sent.
        "accept-encoding", "te",
        // Whole answers only: a secret asked for in pieces shorter than the check recognises,
        // one range at a time, would pass it piece by piece.
        // (Request-Range is the older spelling some servers still honour.)
        "range", "if-range", "request-range"};
    auto lower = lower_ascii(name);
    for (auto d : kDropped)
        if (lower == d) return true;
    return false;
}

std::string visible_or_empty(const std::string& value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return {};
    return value;
}

// Names in order of first appearance, the values of one name together.
HeaderList group_headers(const std::vector<platform::HttpHeader>& raw) {
    HeaderList out;
    std::vector<std::string> names;
    for (const auto& h : raw) {
        auto n = lower_ascii(h.name);
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
    for (const auto& n : names)
        for (const auto& h : raw)
            if (lower_ascii(h.name) == n) out.emplace_back(n, visible_or_empty(h.value));
    return out;
}

// The path with its dot segments resolved, "%2e" read as "." as the local server would read it;
// none when a ".." climbs above its start.
std::optional<std::string> without_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    bool ends_in_folder = false;
    path.remove_prefix(1);  // the leading "/"
    for (;;) {
        auto slash = path.find('/');
        auto seg = path.substr(0, slash);
        std::string plain;
        for (std::size_t i = 0; i < seg.size(); ++i) {
            if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' &&
                (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
                plain += '.';
                i += 2;
            } else {
                plain += seg[i];
            }
        }
        ends_in_folder = false;
        if (plain == "..") {
            if (kept.empty()) return std::nullopt;
            kept.pop_back();
            ends_in_folder = true;
        } else if (plain == ".") {
            ends_in_folder = true;
        } else {
            kept.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    std::string out;
    for (auto s : kept) {
        out += '/';
        out += s;
    }
    if (ends_in_folder || out.empty()) out += '/';
    return out;
}

}  // namespace

struct LocalBase::Impl {
    boost::urls::url url;
    std::string base_path;  // without the slashes at its end
};

LocalBase::LocalBase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalBase::~LocalBase() = default;
LocalBase::LocalBase(LocalBase&&) noexcept = default;
LocalBase& LocalBase::operator=(LocalBase&&) noexcept = default;

Result<LocalBase, std::string> LocalBase::parse(std::string_view local_url) {
    auto r = boost::urls::parse_absolute_uri(local_url);
    if (!r) return err("the local address does not read as an absolute URL");
    auto impl = std::make_unique<Impl>();
    impl->url = *r;
    if (impl->url.scheme_id() != boost::urls::scheme::http &&
        impl->url.scheme_id() != boost::urls::scheme::https)
        return err("the local address is not http or https");
    if (impl->url.encoded_host().empty()) return err("the local address has no host");
    if (impl->url.has_userinfo()) return err("the local address holds user information");
    if (platform::redirect_server(local_url).empty())
        return err("the local address does not read as one server to the HTTP library");
    std::string path(impl->url.encoded_path());
    while (!path.empty() && path.back() == '/') path.pop_back();
    impl->base_path = std::move(path);
    impl->url.remove_query().remove_fragment();
    return LocalBase(std::move(impl));
}

Result<std::string, std::string> LocalBase::target(std::string_view path) const {
    if (path.empty() || path.front() != '/') return err("path does not begin with \"/\"");
    if (path.find_first_of(std::string_view("\r\n\\#\0", 5)) != std::string_view::npos)
        return err("path holds a character that is not allowed");
    auto q = path.find('?');
    // An encoded slash or backslash ("%2F", "%5C") is refused: a server that decodes it before it
    // resolves ".." would take "/..%2f" above the base path, and nothing here can tell how the
    // server reads it.
    for (std::size_t at = path.find('%'); at != std::string_view::npos && at < q;
         at = path.find('%', at + 1)) {
        if (at + 2 >= path.size()) break;
        char hi = path[at + 1], lo = static_cast<char>(path[at + 2] | 0x20);
        if ((hi == '2' && lo == 'f') || (hi == '5' && lo == 'c'))
            return err("path holds an encoded \"/\" or \"\\\"");
    }
    // Every request stays under the base path: its dot segments are resolved here, where a ".."
    // above the start is refused, rather than by the client or the server after the base is
    // prefixed.
    auto p = without_dot_segments(path.substr(0, q));
    if (!p) return err("path leaves the local base path");
    try {
        boost::urls::url u = impl_->url;
        u.set_encoded_path(impl_->base_path + *p);
        if (q != std::string_view::npos) u.set_encoded_query(path.substr(q + 1));
        // Built from the base, so this holds; checked all the same before anything is sent.
        if (u.scheme() != impl_->url.scheme() || u.encoded_host() != impl_->url.encoded_host() ||
            u.port() != impl_->url.port() || u.has_userinfo())
            return err("path leaves the local server");
        // And read again as the HTTP library that sends it reads it: the same server.
        std::string out(u.buffer());
        const auto to = platform::redirect_server(out);
        if (to.empty() || to != platform::redirect_server(impl_->url.buffer()))
            return err("path leaves the local server");
        return out;
    } catch (const std::exception&) {
        return err("path is not a valid request target");
    }
}

std::shared_ptr<platform::HttpClient> build_forward_client(Millis total_limit,
                                                           platform::ProxySettings proxies) {
    platform::HttpClientOptions o;
    o.total_timeout = total_limit;
    o.max_redirects = 0;
    // The local address is the user's and may name another host: it goes as every request does.
    o.proxy = std::move(proxies.proxy);
    o.no_proxy = std::move(proxies.no_proxy);
    auto client = platform::HttpClient::create(std::move(o));
    if (client) return *client;
    return platform::HttpClient::create_default();
}

HttpResponse forward_request(platform::HttpClient& client, const std::optional<LocalBase>& base,
                             const HttpRequest& req, const CancelFlag* cancel) {
    static constexpr std::array<std::string_view, 7> kMethods = {
        "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};
    auto given = ascii_method(req.method);
    if (!given || std::find(kMethods.begin(), kMethods.end(), *given) == kMethods.end())
        return error_answer(req, 501, "unsupported_method");
    std::string method = std::move(*given);

    // A body that does not decode is refused (400) rather than forwarded empty: a POST or PUT
    // sent on without the body it came with would change the local service wrongly.
    std::string body;
    if (req.body) {
        auto decoded = base64_decode(*req.body);
        if (!decoded) return error_answer(req, 400, "invalid_body");
        body = std::move(*decoded);
    }

    if (!base) return proxy_failure(req, "the local address is not usable");
    auto url = base->target(req.path);
    if (!url) return proxy_failure(req, url.error());

    platform::HttpRequest out;
    out.method = method;
    out.as_given = true;
    out.url = std::move(*url);
    out.body = std::move(body);
    if (req.headers)
        for (const auto& [name, value] : *req.headers)
            if (!dropped_request_header(name)) out.headers.push_back({name, value});
    // Whatever the relay accepts, the local service answers uncompressed: every answer passes
    // the secret check on its way out, which reads text, not a compressed stream.
    out.headers.push_back({"Accept-Encoding", "identity"});

    auto sent = client.send(std::move(out), cancel);
    if (!sent) return proxy_failure(req, sent.error().message);
    auto& res = **sent;

    HttpResponse answer;
    answer.id = req.id;
    answer.status = static_cast<std::uint16_t>(res.status());
    answer.headers = group_headers(res.headers());
    std::string bytes;
    auto interrupted = [cancel] { return cancel && cancel->is_cancelled(); };
    for (;;) {
        auto c = res.next_chunk(std::nullopt, interrupted);
        using K = platform::HttpResponse::ChunkKind;
        if (c.kind == K::Data) {
            bytes.append(c.data);
            continue;
        }
        if (c.kind == K::End) break;
        // A cut answer must not pass for the whole one.
        std::string why = c.kind == K::Error         ? c.error
                          : c.kind == K::Interrupted ? std::string("cancelled")
                                                     : std::string("response body stalled");
        return proxy_failure(req, "reading the response body failed: " + why);
    }
    if (!bytes.empty()) answer.body = base64_encode(bytes);
    return answer;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        std::uint32_t v = at(i) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        auto p = kAlphabet.find(c);
        return p == std::string_view::npos ? -1 : static_cast<int>(p);
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int a = value(text[i]), b = value(text[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        char c3 = text[i + 2], c4 = text[i + 3];
        if (last && c3 == '=' && c4 == '=') {
            if (b & 15) return std::nullopt;
            out += static_cast<char>((a << 2) | (b >> 4));
            break;
        }
        int c = value(c3);
        if (c < 0) return std::nullopt;
        if (last && c4 == '=') {
            if (c & 3) return std::nullopt;
            out += static_cast<char>((a << 2) | (b >> 4));
            out += static_cast<char>(((b & 15) << 4) | (c >> 2));
            break;
        }
        int d = value(c4);
        if (d < 0) return std::nullopt;
        out += static_cast<char>((a << 2) | (b >> 4));
        out += static_cast<char>(((b & 15) << 4) | (c >> 2));
        out += static_cast<char>(((c & 3) << 6) | d);
    }
    return out;
}

}  // namespace zv::tunnel
