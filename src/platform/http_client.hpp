// The one HTTP client every service client shares: libcurl behind a small class, with TLS, proxies
// (http, https, socks4/4a/5/5h) chosen per request by the route rule (proxy_route.hpp), redirects,
// connect and idle time-outs, and response bodies handed out chunk by chunk as they arrive, so
// nothing waits for a whole answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::platform {

// A transport failure; `message` is the text users see after "HTTP request failed: ".
struct HttpError {
    std::string message;
    // The request was not sent because it held a secret of this program (send's door).
    bool withheld = false;
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpClientOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    // Bounds a request that is read whole, from its start to the end of its body. Never applied
    // to a request marked `streamed`: those are bounded by their idle time-out alone.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Pooled connections idle for longer are closed rather than reused.
    std::chrono::seconds pool_idle_timeout{120};
    // Idle connections kept per pool.
    long max_idle_connections = 4;
    std::optional<std::chrono::seconds> tcp_keepalive{60};
    bool tcp_nodelay = true;
    // The user's proxy, as a URL ("http://", "https://", "socks4://", "socks4a://", "socks5://",
    // "socks5h://"); without one, the environment's proxy variables name it. Each request goes
    // the way route_for decides: this machine and the hosts `no_proxy` (or the environment's
    // NO_PROXY) names directly, every other through the proxy; a proxy that cannot be used or
    // fails is the request's error, never a reason to go direct.
    std::optional<std::string> proxy;
    // Hosts, domains and addresses, comma-separated, reached directly; "*" for every host.
    std::optional<std::string> no_proxy;
    // Redirects followed per request; 0 follows none. A request carrying secret headers follows
    // none, so a key is never replayed to the address a redirect names.
    long max_redirects = 10;
    // The User-Agent header; the program's own name and version when empty.
    std::string user_agent;
    // A PEM file of certificate authorities trusted in place of the system's. Only tests set it,
    // to reach their own HTTPS servers on 127.0.0.1.
    std::optional<std::string> ca_file;
};

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;
    // True when the body will be consumed as a stream: no total time-out applies.
    bool streamed = false;
    // The name of the one header that carries this request's own credential (any case), empty
    // for none: only that header is spared the secret check, and redirects are then not
    // followed.
    std::string secret_header;
    // True when the address's own "user:password@" is this request's credential (the user's own
    // address for a service, with its login): the secret check reads the address without it, and
    // redirects are not followed, so it reaches that server only.
    bool own_userinfo = false;
    // True when the body holds a credential: it is overwritten once the transfer is done.
    bool secret_body = false;
    // Longest wait for the response headers (and, in read_text, for each piece of the body).
    std::optional<std::chrono::milliseconds> idle_timeout;
    // Sent as given (a request forwarded for someone else): the method as named, whatever the
    // body, and no header added that the caller did not give (no default content type).
    bool as_given = false;
    // The most read_text takes of the body; 0 for HttpResponse::kMaxTextBody.
    std::size_t max_body = 0;
};

// One response whose status is known and whose body is read as it arrives. Owned by one reader.
class HttpResponse {
  public:
    enum class ChunkKind { Data, End, Error, Timeout, Interrupted };
    struct Chunk {
        ChunkKind kind = ChunkKind::End;
        std::string_view data;  // valid until the next call
        std::string error;      // for Error
    };

    virtual ~HttpResponse() = default;
    virtual int status() const = 0;
    // Response header value (case-insensitive name); nullopt when absent.
    virtual std::optional<std::string> header(std::string_view name) const = 0;
    // Every response header in arrival order, names as received.
    virtual std::vector<HttpHeader> headers() const { return {}; }

    // Waits for the next bytes of the body. `idle` bounds the wait (none: unbounded).
    // `interrupted` is polled at least every 50 ms; when it returns true the wait ends with
    // Interrupted and the response must not be read further.
    virtual Chunk next_chunk(std::optional<std::chrono::milliseconds> idle,
                             const std::function<bool()>& interrupted = {}) = 0;

    // Reads the rest of the body as text, invalid UTF-8 replaced by U+FFFD. A body longer than
    // kMaxTextBody fails ("response body exceeded 32 MiB"): what is read whole is an answer or an
    // error of a service, never that large, and a service that sends without end must not
    // fill memory.
    static constexpr std::size_t kMaxTextBody = 32u << 20;
    virtual Result<std::string, HttpError> read_text() = 0;
    // The same, given up ("cancelled") within 50 ms once `cancel` is raised: a body that stalls
    // after the headers must not hold its reader for good.
    virtual Result<std::string, HttpError> read_text(const CancelFlag& cancel) = 0;
};

class HttpClient {
  public:
    virtual ~HttpClient() = default;

    // Builds a client. An unreadable proxy is kept: every request it would carry then fails with
    // why (none goes around it).
    static Result<std::shared_ptr<HttpClient>, HttpError> create(HttpClientOptions options);
    // A client with libcurl's own defaults (no time-outs beyond its own); its requests follow the
    // route rule with the environment's proxy settings alone.
    static std::shared_ptr<HttpClient> create_default();

    // Sends the request and waits for the response headers. A set `cancel` ends the wait within
    // 100 ms with an error whose text is "cancelled". Header names or values holding CR, LF or NUL
    // are refused before anything is sent, and so is a request whose address, body (unless it is
    // a `secret_body`) or headers (but its own `secret_header`) hold a secret of this program
    // (holds_known_secret): the error is `withheld`, and says why. So is one whose route has a
    // proxy that cannot be used, and one whose address's own login would cross a proxy in the
    // clear (a plain http:// address). A redirect the library follows whose route is not the
    // request's is not followed: the request fails, naming both.
    virtual Result<std::unique_ptr<HttpResponse>, HttpError> send(
        HttpRequest request, const CancelFlag* cancel = nullptr) = 0;

    // The proxy a request to `url` goes through, its login taken out; none when it goes
    // directly.
    virtual std::optional<std::string> proxy_for(std::string_view /*url*/) const {
        return std::nullopt;
    }
    // The proxy that could answer a request to `url` in its server's place, its login taken out:
    // an http(s) proxy carrying a plain http:// request, which it reads and may answer itself.
    // None over https (the proxy only opens a tunnel; a refused tunnel fails the request, named
    // with the proxy), through a SOCKS proxy, or directly.
    virtual std::optional<std::string> answering_proxy(std::string_view /*url*/) const {
        return std::nullopt;
    }
};

// Whether the answer `status` with `body`, come from a proxy that could answer in its server's
// place (answering_proxy), is the proxy's own: a 407 always is (it asks for the proxy's login);
// a refusal (401, 403) or a failure (5xx) whose body is no JSON document is taken as the
// proxy's, since every service this program speaks answers in JSON while a proxy blocks or fails
// with a page of its own.
bool proxy_answered(int status, std::string_view body);

// "the proxy <proxy> answered HTTP <status with reason>, not <what>", with the start of its
// body (printable characters only, `kProxyBodyShown` bytes at most) after ": " when it has one.
inline constexpr std::size_t kProxyBodyShown = 200;
std::string proxy_answer_text(std::string_view proxy, int status, std::string_view body,
                              std::string_view what);

// What a failed request keeps of its body: the first kErrorBodyShown bytes (whole characters,
// invalid UTF-8 replaced) and, when there was more, "… (N bytes)" with the body's full length.
// The rest is read and dropped (up to kMaxTextBody), so an error page of any size costs no more
// than this; `cancel` ends the read early.
inline constexpr std::size_t kErrorBodyShown = 4096;
Result<std::string, HttpError> read_error_text(HttpResponse& response,
                                               const CancelFlag* cancel = nullptr);

// Reads configured proxy text as a URL: text without "://" gets "http://" in front. Errors name
// what is wrong without repeating the address (it may hold a password).
Result<std::string, HttpError> normalize_proxy_url(std::string_view configured);

// The standard reason phrase of a status code ("Not Found" for 404); empty for a code without one.
std::string_view http_reason_phrase(int status);
// The code, a blank and its reason phrase, or "<unknown status code>" for a code without one.
std::string http_status_with_reason(int status);

// The URL with any "user:password@" part removed, for logs.
std::string redact_url(std::string_view url);

// Overwrites every byte of a text that held a secret, the unused room of its buffer included (a
// write the compiler keeps), then empties it.
void wipe_secret(std::string& s);

namespace test_hooks {
// While set, a client's requests to this machine go through its configured proxy as well: a test
// standing in for the browser, which sends everything to the program's own page proxy.
void proxy_this_machine(bool on);
}  // namespace test_hooks

}  // namespace zv::platform
