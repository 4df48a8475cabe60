// The relay session on Boost.Beast: one thread, one Asio loop, one coroutine that connects,
// serves a connection and reconnects. Outside threads (the shutdown sender, the listener) only
// post into the loop; everything else is touched by the loop's thread alone.
#include "tunnel/session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>

#include "platform/http_client.hpp"
#include "platform/openssl_library.hpp"
#include "platform/url_server.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/utf8.hpp"
#include "tunnel/client.hpp"
#include "tunnel/forward.hpp"
#include "tunnel/message.hpp"
#include "tunnel/relay_out.hpp"
#include "tunnel/tunnel_log.hpp"

namespace zv::tunnel {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
// With this token a co_await hands back its error code as a value in a tuple and does not throw. A
// cancelled timer or a closed socket is thus an ordinary result, and the coroutines here test it
// or drop it.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

spdlog::logger& lg_reconnect() {
    return log::get("zorvinta_tunnel::reconnect");
}

// Where the connect address points; parsed from the built address, never logged.
struct RelayTarget {
    bool tls = false;
    std::string host;  // for resolving, SNI and certificate checks
    std::string port;
    std::string host_header;  // host[:port] as written
    std::string target;       // path and query
    std::string error;        // set when the address cannot be used
};

// Failures go into `error`, not out as an exception. main() does not look at it: attempt() reports
// it anew on each try, so a bad address keeps failing under the back-off until the stop comes.
RelayTarget parse_target(const std::string& address) {
    RelayTarget t;
    auto r = boost::urls::parse_uri(address);
    if (!r) {
        t.error = "the relay address does not read as a URL";
        return t;
    }
    if (r->scheme() == "wss")
        t.tls = true;
    else if (r->scheme() != "ws") {
        t.error = "unsupported relay address scheme \"" + std::string(r->scheme()) + "\"";
        return t;
    }
    t.host = r->host_address();
    if (t.host.empty()) {
        t.error = "the relay address names no host";
        return t;
    }
    t.port = r->has_port() ? std::string(r->port()) : std::string(t.tls ? "443" : "80");
    if (t.port.empty() || t.port.size() > 5 || std::stoul(t.port) == 0 ||
        std::stoul(t.port) > 65535) {
        t.error = "the relay address's port is not one from 1 to 65535";
        return t;
    }
    t.host_header = r->encoded_host_and_port();
    t.target = r->encoded_path().empty() ? std::string("/") : std::string(r->encoded_path());
    if (r->has_query()) t.target += "?" + std::string(r->encoded_query());
    return t;
}

// Where the relay's connection is made: the relay itself, or the user's proxy, asked with
// `tunnel_head` (an HTTP CONNECT) for a tunnel to it. `error` when it is made nowhere: the proxy
// that would carry it cannot; the connection never goes around it.
struct RelayRoute {
    std::string host;
    std::string port;
    std::string tunnel_head;
    std::string proxy_named;  // the proxy, its password taken out
    std::string error;
};

// The target must have parsed without error, because std::stoul throws on an empty port; attempt()
// returns on target_.error before it gets here.
RelayRoute relay_route(const RelayTarget& target, const platform::ProxySettings& proxies) {
    RelayRoute r{target.host, target.port, {}, {}, {}};
    const auto port = static_cast<std::uint16_t>(std::stoul(target.port));
    // The proxy is looked up under the matching web scheme, https for wss and http for ws.
    const auto route =
        platform::route_for(proxies, target.tls ? "https" : "http", target.host, port);
    if (!route.problem.empty()) {
        r.error = route.problem;
        return r;
    }
    if (!route.proxy) return r;
    // Taken before the checks below, so that their error text and later log lines can name the
    // proxy without its password.
    r.proxy_named = platform::redact_url(*route.proxy);
    auto proxy = platform::read_http_url(*route.proxy);
    if (!proxy || proxy->scheme != "http") {
        r.error = "the relay connection goes through an http:// proxy only, and " + r.proxy_named +
                  " is not one; name the relay's host in no_proxy to reach it directly";
        return r;
    }
    r.host = proxy->host;
    // A bracketed IPv6 host is unwrapped for the resolver: "[::1]" becomes "::1". The size test
    // keeps a bare "[]" from turning into an empty name.
    if (r.host.size() > 2 && r.host.front() == '[') r.host = r.host.substr(1, r.host.size() - 2);
    r.port = proxy->port;
    // The reverse for the CONNECT line: a colon in the host marks an IPv6 literal, which needs
    // brackets to keep its own colons apart from the port's, so "::1" and "443" give "[::1]:443".
    const std::string authority = target.host.find(':') != std::string::npos
                                      ? "[" + target.host + "]:" + target.port
                                      : target.host + ":" + target.port;
    r.tunnel_head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (proxy->has_userinfo && proxy->userinfo_readable)
        r.tunnel_head += "Proxy-Authorization: Basic " +
                         base64_encode(proxy->user + ":" + proxy->password) + "\r\n";
    // The blank line that ends the request head; any further header has to be added before this.
    r.tunnel_head += "\r\n";
    return r;
}

// Decides whether the host may go into the TLS server name extension, which takes DNS names and
// not addresses.
bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)net::ip::make_address(host, ec);
    return !ec;
}

// A waker that runs a function: how channels and flags poke the loop.
class FnWaker final : public Waker {
  public:
    explicit FnWaker(std::function<void()> fn) : fn_(std::move(fn)) {}
    // Runs on whichever thread does the waking, so the function given must restrict itself to what
    // is allowed there, such as posting to the loop. It must not throw either: noexcept would turn
    // that into std::terminate.
    void wake() noexcept override { fn_(); }

  private:
    std::function<void()> fn_;
};

// What one connection's pending read left behind, shared with its completion handler.
struct ReadSlot {
    // Held through a shared pointer because serve() may return while a read is still pending; the
    // completion handler then writes into a slot that still exists.
    beast::flat_buffer buffer;
    bool pending = false;
    bool done = false;
    beast::error_code ec;
};

// Stopped ends main()'s loop; Lost sends it round for another connection.
enum class Ended { Stopped, Lost };

class RelaySession {
  public:
    // Settings and options are kept by reference and must outlive the session. run_relay_session()
    // sees to that by blocking until run() returns.
    RelaySession(const TunnelSettings& settings, const ShutdownChannel& shutdown,
                 const SessionOptions& options)
        : settings_(settings),
          shutdown_(shutdown),
          options_(options),
          signal_(ioc_),
          pause_(ioc_),
          attempt_deadline_(ioc_),
          stop_deadline_(ioc_),
          resolver_(ioc_),
          backoff_(options.backoff_first, options.backoff_max,
                   options.jitter_seed.value_or(std::random_device{}())) {
        // An expiry that is not reached: the wait on this timer ends by being cancelled in poke(),
        // not by time.
        signal_.expires_at(Clock::time_point::max());
    }

    // Blocks until main() has finished and no timer or handler is left in the loop.
    void run() {
        // A stop may come from any thread: raise the flag (ends a forward in flight) and wake
        // the loop.
        auto stop_waker = std::make_shared<FnWaker>([this] {
            // Raised on the caller's own thread, not in the post below: forward_request() blocks
            // the loop's thread, so a posted handler could not run until the forward had ended by
            // itself.
            stop_flag_.cancel();
            net::post(ioc_, [this] { on_stop(); });
        });
        {
            WakeOn<ShutdownChannel> on_shutdown(shutdown_, stop_waker);
            net::co_spawn(ioc_, main(), net::detached);
            ioc_.run();
        }
        // A normal end of serve() has already stopped the listener, and this then returns at once.
        stop_listener();
    }

  private:
    // ---- wake-ups -------------------------------------------------------------------------

    void poke() { signal_.cancel(); }
    void tell(const ConnectionNews& news) {
        if (options_.on_news) options_.on_news(news);
    }
    // From other threads: one post at a time, however many events arrive meanwhile.
    void poke_from_outside() {
        // The first event sets the flag and posts; later ones find it set and rely on that post.
        if (!poke_posted_.exchange(true))
            net::post(ioc_, [this] {
                // Cleared before the poke, so an event that arrives from here on posts again. One
                // that came earlier is already in the channel when the woken loop looks there.
                poke_posted_ = false;
                poke();
            });
    }

    // Can be reached twice for one stop, from the posted wake-up and from stop_seen(), hence the
    // first test. While connecting, whatever is in progress is cut off at once; while serving,
    // serve() is woken to close properly.
    void on_stop() {
        if (stopping_) return;
        stopping_ = true;
        poke();
        pause_.cancel();
        if (!serving_) {
            // Empty during a back-off wait, where cancelling pause_ is enough.
            if (abort_) abort_();
            return;
        }
        // Give the close frame a moment; then the connection goes whatever it is doing.
        stop_deadline_.expires_after(options_.close_wait);
        // A cancelled wait arrives with `ec` set and does nothing, and abort_ is empty once
        // serve() has torn the connection down.
        stop_deadline_.async_wait([this](beast::error_code ec) {
            if (!ec && abort_) abort_();
        });
    }

    // Asks the channel directly, so a stop counts even when its posted wake-up has not run yet.
    // Any status but Timeout is taken as a stop. The coroutines call this after their waits, since
    // a stop may have come meanwhile.
    bool stop_seen() {
        if (!stopping_ && shutdown_.try_recv().status != RecvStatus::Timeout) on_stop();
        return stopping_;
    }

    // ---- the connection cycle ---------------------------------------------------------------

    net::awaitable<void> main() {
        lg().info("[Tunnel] Starting tunnel to {}", settings_.relay_url);
        target_ = parse_target(build_relay_url(settings_));
        forward_client_ = build_forward_client(options_.forward_limit, settings_.proxies);
        // When the local address does not parse, local_base_ stays empty and is passed to
        // forward_request() that way; the tunnel itself still connects.
        if (auto base = LocalBase::parse(settings_.local_url))
            local_base_.emplace(std::move(*base));
        for (;;) {
            lg().info("[Tunnel] Connecting...");
            Ended e = target_.tls ? co_await cycle<TlsWs>() : co_await cycle<PlainWs>();
            if (e == Ended::Stopped) break;
        }
        // A timer still armed counts as work and would hold ioc_.run() back until it fired, for
        // instance the full close_wait after a close that went quickly.
        stop_deadline_.cancel();
        attempt_deadline_.cancel();
    }

    template <class Ws>
    net::awaitable<Ended> cycle() {
        // Null means that a stop was seen; failed attempts are retried inside and do not surface
        // here.
        auto ws = co_await connect_with_backoff<Ws>();
        if (!ws) {
            lg_reconnect().info("[Tunnel] Shutdown received during reconnect, exiting");
            lg().info("[Tunnel] Give up reconnecting.");
            co_return Ended::Stopped;
        }
        auto began = Clock::now();
        Ended e = co_await serve(ws);
        if (e == Ended::Lost && !stopping_)
            tell({ConnectionNews::Kind::Lost, "connection lost", {}});
        if (e == Ended::Lost) {
            auto lived = std::chrono::duration_cast<Millis>(Clock::now() - began);
            // A connection that lasted clears the back-off, and the next attempt starts without a
            // wait. With stable_after at 30 s, one lost after 4 s leaves the back-off as it stands
            // and sets lost_quickly_, so the next connect begins by waiting; this keeps a relay
            // that accepts and drops at once from being hammered.
            if (lived >= options_.stable_after) {
                backoff_.reset();
                lost_quickly_.reset();
            } else {
                lost_quickly_ = "connection lost after " + format_wait(lived);
            }
        }
        co_return e;
    }

    // Waits (when the last connection failed or died young), then tries until one attempt
    // succeeds or the stop comes.
    template <class Ws>
    net::awaitable<std::shared_ptr<Ws>> connect_with_backoff() {
        std::optional<std::string> failure = std::move(lost_quickly_);
        // A moved-from optional still holds a value, so without this reset the old failure would
        // be seen again at the next connect.
        lost_quickly_.reset();
        for (;;) {
            if (stop_seen()) co_return nullptr;
            if (failure) {
                Millis wait = backoff_.next_wait();
                lg_reconnect().warn("[Tunnel] Connection failed (retry in {}): {}",
                                    format_wait(wait), *failure);
                tell({ConnectionNews::Kind::Failed, *failure, format_wait(wait)});
                // on_stop() ends this wait early by cancelling the timer. The result is dropped
                // because the stop_seen() that follows tells the two cases apart.
                pause_.expires_after(wait);
                co_await pause_.async_wait(kTuple);
                if (stop_seen()) co_return nullptr;
            }
            std::string error;
            auto ws = co_await attempt<Ws>(error);
            // Tested before `ws`: a connection made just as the stop came is dropped unannounced.
            if (stop_seen()) co_return nullptr;
            if (ws) {
                lg_reconnect().info("[Tunnel] Connected to remote relay");
                tell({ConnectionNews::Kind::Connected, {}, {}});
                co_return ws;
            }
            failure = std::move(error);
        }
    }

    // The TLS context, made once the OpenSSL library is open; false with the reason in `error` when
    // the library cannot be opened.
    bool tls_ready(std::string& error) {
        if (tls_) return true;
        std::string problem;
        // On failure tls_ stays empty, so the next attempt tries to open the library again.
        if (!platform::open_openssl_library(problem)) {
            error = "TLS is unavailable: " + problem;
            return false;
        }
        tls_.emplace(ssl::context::tls_client);
        boost::system::error_code ec;
        // The error is dropped, but verify_peer below still holds: without usable roots the
        // handshake fails instead of going ahead unverified.
        tls_->set_default_verify_paths(ec);  // honours SSL_CERT_FILE and SSL_CERT_DIR
        tls_->set_verify_mode(ssl::verify_peer);
        return true;
    }

    // For TLS, tls_ready() must have succeeded first, as tls_ is dereferenced here.
    template <class Ws>
    std::shared_ptr<Ws> make_stream() {
        if constexpr (std::is_same_v<Ws, TlsWs>)
            return std::make_shared<Ws>(ioc_, *tls_);
        else
            return std::make_shared<Ws>(ioc_);
    }

    // One try, from name lookup to WebSocket handshake, under a single deadline for all steps
    // together. Returns the open stream, or null with the reason in `error`, which the caller
    // passes in empty.
    template <class Ws>
    net::awaitable<std::shared_ptr<Ws>> attempt(std::string& error) {
        if (!target_.error.empty()) {
            error = target_.error;
            co_return nullptr;
        }
        if constexpr (std::is_same_v<Ws, TlsWs>) {
            if (!tls_ready(error)) co_return nullptr;
        }
        auto ws = make_stream<Ws>();
        auto timed_out = std::make_shared<bool>(false);
        // Closing the socket makes a pending connect, proxy exchange or handshake complete with an
        // error; the resolver is cancelled as well because during the lookup no socket is in use
        // yet. The captured `ws` keeps the stream alive until abort_ is cleared.
        abort_ = [this, ws] {
            resolver_.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
        };
        attempt_deadline_.expires_after(options_.attempt_timeout);
        // A deadline that fired just as its attempt ended must not abort the next one.
        const std::uint64_t generation = ++attempt_generation_;
        attempt_deadline_.async_wait([this, timed_out, generation](beast::error_code ec) {
            // Cancelling a timer cannot recall a handler that is already queued. The first attempt
            // runs as generation 1 and its end raises the counter to 2, so its late handler sees 1
            // against 2 and leaves the next attempt, or the connection now being served, alone.
            if (ec || generation != attempt_generation_) return;
            *timed_out = true;
            if (abort_) abort_();
        });
        // After a timeout the error code would merely say that the operation was cancelled, so the
        // deadline is named instead.
        auto fail = [&](std::string what, const beast::error_code& ec) {
            error = *timed_out
                        ? what + ": no answer within " + format_wait(options_.attempt_timeout)
                        : what + ": " + ec.message();
        };
        std::shared_ptr<Ws> result;
        const RelayRoute route = relay_route(target_, settings_.proxies);
        // Returning early needs the same clean-up as the end of the function: the deadline would
        // otherwise stay armed and abort_ would keep the unused stream alive.
        if (!route.error.empty()) {
            error = "not connected: " + route.error;
            attempt_deadline_.cancel();
            ++attempt_generation_;
            abort_ = nullptr;
            co_return nullptr;
        }
        const std::string through =
            route.proxy_named.empty() ? std::string() : " through the proxy " + route.proxy_named;
        auto [rec, endpoints] = co_await resolver_.async_resolve(route.host, route.port, kTuple);
        if (rec) {
            fail(route.proxy_named.empty() ? "resolving the relay host failed"
                                           : "resolving the proxy " + route.proxy_named + " failed",
                 rec);
        } else {
            auto& tcp_layer = beast::get_lowest_layer(*ws);
            beast::error_code cec;
            // A resolve without error yields at least one endpoint, so begin() can be
            // dereferenced.
            std::tie(cec) =
                co_await tcp_layer.socket().async_connect(endpoints.begin()->endpoint(), kTuple);
            // Try the other addresses of the name too, in order.
            for (auto it = ++endpoints.begin();
                 cec && !*timed_out && !stopping_ && it != endpoints.end(); ++it) {
                // Closed first so that async_connect opens a new socket of the right family, say
                // IPv4 after a failed IPv6 address. That reopening is also why the loop tests for
                // timeout and stop: going on would undo the close made by abort_.
                beast::error_code ignored;
                tcp_layer.socket().close(ignored);
                std::tie(cec) = co_await tcp_layer.socket().async_connect(it->endpoint(), kTuple);
            }
            // Comes before TLS, so the handshake below runs through the tunnel with the relay
            // itself and the proxy carries encrypted bytes for a wss address.
            if (!cec && !route.tunnel_head.empty()) {
                std::string tunnel_error;
                std::tie(cec) = co_await open_tunnel(tcp_layer.socket(), route, tunnel_error);
                if (!tunnel_error.empty()) error = tunnel_error;
            }
            if (cec) {
                // The proxy's own message from open_tunnel() is kept, unless the deadline passed,
                // which explains the failure better.
                if (error.empty() || *timed_out)
                    fail("connecting to the relay" + through + " failed", cec);
            } else {
                // Turns off Nagle's algorithm, so small messages are not held back to be joined
                // with later ones.
                tcp_layer.socket().set_option(tcp::no_delay(true));
                beast::error_code hec;
                if constexpr (std::is_same_v<Ws, TlsWs>) {
                    auto& stream = ws->next_layer();
                    if (!is_ip_literal(target_.host))
                        SSL_set_tlsext_host_name(stream.native_handle(), target_.host.c_str());
                    // The certificate must match the relay's name, not route.host, which may be
                    // the proxy. Like the server name above, this has to be set before the
                    // handshake starts.
                    stream.set_verify_callback(ssl::host_name_verification(target_.host));
                    std::tie(hec) =
                        co_await stream.async_handshake(ssl::stream_base::client, kTuple);
                    if (hec) fail("TLS with the relay failed", hec);
                }
                if (!hec) {
                    websocket::stream_base::timeout t{};
                    t.handshake_timeout = options_.attempt_timeout;
                    // With no idle limit and no pings sent from this side, a quiet connection is
                    // left open.
                    t.idle_timeout = websocket::stream_base::none();
                    t.keep_alive_pings = false;
                    ws->set_option(t);
                    // Must be set before async_handshake, since the decorator alters the upgrade
                    // request sent there.
                    ws->set_option(
                        websocket::stream_base::decorator([](websocket::request_type& req) {
                            req.set(beast::http::field::user_agent, "zorvinta/0.1.21");
                        }));
                    std::tie(hec) =
                        co_await ws->async_handshake(target_.host_header, target_.target, kTuple);
                    if (hec)
                        fail("the relay refused the WebSocket handshake", hec);
                    else
                        result = ws;
                }
            }
        }
        attempt_deadline_.cancel();
        ++attempt_generation_;
        // Releases the captured stream; a failed one would otherwise live on through the back-off
        // wait.
        abort_ = nullptr;
        co_return result;
    }

    // Asks the proxy for a tunnel to the relay; an answer other than 2xx is the attempt's
    // failure, named with the proxy (`error`), and nothing is tried around it.
    net::awaitable<std::tuple<beast::error_code>> open_tunnel(tcp::socket& socket,
                                                              const RelayRoute& route,
                                                              std::string& error) {
        auto [wec, written] =
            co_await net::async_write(socket, net::buffer(route.tunnel_head), kTuple);
        (void)written;
        // `error` stays empty here, so attempt() words the failure from the code.
        if (wec) co_return std::tuple{wec};
        std::string head;
        // Reads until the blank line, with the head capped at 16 KiB; a longer one ends in an
        // error. `n` counts the bytes up to and including the blank line, while `head` may hold
        // more.
        auto [rec, n] = co_await net::async_read_until(socket, net::dynamic_buffer(head, 16 * 1024),
                                                       "\r\n\r\n", kTuple);
        if (rec) {
            error = "the proxy " + route.proxy_named +
                    " closed the connection to the relay: " + rec.message();
            co_return std::tuple{rec};
        }
        // "HTTP/1.1 200 Connection established"; anything after the head would be the relay's,
        // which speaks only when spoken to.
        const std::string status = head.size() > 12 ? head.substr(9, 3) : std::string();
        // Bytes after the head would sit in this string and be missing from the stream that TLS or
        // the WebSocket reads next, so such an answer is refused too.
        if (status.empty() || status[0] != '2' || head.size() != n) {
            // The proxy's own words, as printable text only: they reach the terminal.
            std::string line = head.substr(0, std::min(head.find("\r\n"), std::size_t{80}));
            for (auto& c : line)
                if (c < 0x20 || c > 0x7e) c = '?';
            error = "the proxy " + route.proxy_named + " refused the connection to the relay (" +
                    line + ")";
            co_return std::tuple{beast::error_code(net::error::connection_refused)};
        }
        co_return std::tuple{beast::error_code{}};
    }

    // ---- one connection -----------------------------------------------------------------------

    template <class Ws>
    void start_read(const std::shared_ptr<Ws>& ws, const std::shared_ptr<ReadSlot>& slot) {
        // Beast allows one read at a time on a stream, so serve() calls this again only after the
        // previous read has completed and been handled.
        slot->pending = true;
        slot->done = false;
        ws->async_read(slot->buffer, [this, ws, slot](beast::error_code ec, std::size_t) {
            slot->pending = false;
            slot->done = true;
            slot->ec = ec;
            // Has no effect if serve() is busy elsewhere; it then finds `done` set when it next
            // goes round.
            poke();
        });
    }

    // `text` is taken by reference and must stay alive until the write completes, which callers
    // ensure with a named string in their own frame. Sends do not overlap, because the one serving
    // coroutine awaits each before going on.
    template <class Ws>
    net::awaitable<bool> send_text(const std::shared_ptr<Ws>& ws, const std::string& text,
                                   std::string& error) {
        ws->text(true);
        auto [ec, n] = co_await ws->async_write(net::buffer(text), kTuple);
        (void)n;
        if (ec) error = ec.message();
        co_return !ec;
    }

    // Channel and flag are made new for each connection, since stop_listener() closed the one and
    // raised the other.
    void start_listener() {
        events_ = Channel<TunnelMessage>(options_.event_capacity);
        listener_stop_ = CancelFlag();
        events_waker_ = std::make_shared<FnWaker>([this] { poke_from_outside(); });
        // Registered before the thread starts, so its first event already wakes the loop.
        events_->add_waker(events_waker_);
        auto opts = options_.listener;
        opts.proxies = settings_.proxies;
        listener_ = std::jthread([url = settings_.local_url, tx = *events_, stop = listener_stop_,
                                  opts = std::move(opts)] {
            zv::runtime::name_this_thread("zv-tunnel-sse");
            run_sse_listener(url, tx, stop, opts);
        });
    }

    // Ends the connection's listener before another can start: its stream request is cancelled.
    void stop_listener() {
        // events_ holds a value exactly while a listener is set up, which makes a second call
        // harmless.
        if (!events_) return;
        listener_stop_.cancel();
        events_->close();
        // Blocks the loop's thread until the listener returns, so both signals above must come
        // first. The waker and channel go afterwards, when that thread can no longer use them;
        // events still queued are not sent.
        if (listener_.joinable()) listener_.join();
        events_->remove_waker(events_waker_.get());
        events_.reset();
    }

    template <class Ws>
    net::awaitable<Ended> serve(const std::shared_ptr<Ws>& ws) {
        serving_ = true;
        abort_ = [ws] {
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
        };
        start_listener();
        lg().info("[Tunnel] Tunnel established. Processing messages...");
        auto slot = std::make_shared<ReadSlot>();
        start_read(ws, slot);
        Ended ended = Ended::Lost;
        std::string error;
        // Each round looks at the stop first, then at a finished read, then at one event, and
        // waits when there is nothing. Since one event is sent per round, a long queue of them
        // cannot hold up a stop or an incoming message.
        for (;;) {
            if (stop_seen()) {
                lg().info("[Tunnel] Shutdown signal received, exiting");
                // May hang on a relay that does not answer; stop_deadline_, armed in on_stop(),
                // then closes the socket and ends the wait.
                co_await ws->async_close(websocket::close_code::none, kTuple);
                ended = Ended::Stopped;
                break;
            }
            if (slot->done) {
                slot->done = false;
                if (slot->ec == websocket::error::closed || slot->ec == net::error::eof) {
                    lg().info("[Tunnel] WSS connection closed");
                    break;
                }
                if (slot->ec) {
                    lg().error("[Tunnel] WSS read error: {}", slot->ec.message());
                    break;
                }
                std::string text = beast::buffers_to_string(slot->buffer.data());
                // async_read appends to the buffer, so without this the next message would arrive
                // glued to this one.
                slot->buffer.consume(slot->buffer.size());
                // Beast checks the UTF-8 of text frames itself but not that of binary ones, so
                // those are checked here before decoding.
                if (!ws->got_text() && !is_valid_utf8(text)) text.clear();
                auto msg = decode_tunnel_message(text);
                bool keep = true;
                if (msg) {
                    TunnelMessage m = std::move(*msg);
                    // The next read starts after this returns, so requests are answered one at a
                    // time and in the order they came.
                    keep = co_await handle(ws, m);
                }
                if (!keep) break;
                if (stop_seen()) continue;
                start_read(ws, slot);
                continue;
            }
            if (events_) {
                if (auto ev = events_->try_recv(); ev.value) {
                    // Named, not a temporary: g++ 12 mishandles temporaries in co_await lines.
                    auto checked = relay_text(std::move(*ev.value));
                    if (!checked) continue;
                    std::string text = std::move(*checked);
                    // A failed event is logged and dropped without ending the connection here;
                    // that is left to the read and to the sending of answers.
                    if (!co_await send_text(ws, text, error))
                        lg().error("[Tunnel] Failed to send engine event: {}", error);
                    continue;
                }
            }
            signal_.expires_at(Clock::time_point::max());
            // No wake-up is lost between the checks above and this wait: handlers run on this same
            // thread, and nothing in between suspends. The error of a cancelled wait is the normal
            // way out and is ignored.
            co_await signal_.async_wait(kTuple);
        }
        // Teardown: the listener first, then the socket; a read still pending ends with it.
        stop_listener();
        // The pending read completes later with an error; its handler holds the stream and the
        // slot itself, so it does not matter that this frame is gone by then.
        abort_();
        abort_ = nullptr;
        serving_ = false;
        co_return ended;
    }

    // False when the connection is to be given up.
    template <class Ws>
    net::awaitable<bool> handle(const std::shared_ptr<Ws>& ws, TunnelMessage& msg) {
        std::string error;
        if (auto* req = std::get_if<HttpRequest>(&msg.v)) {
            // A plain blocking call: while it runs, no handler, timer or event is served, and
            // stop_flag_ is the way to end it early.
            HttpResponse answer = forward_request(*forward_client_, local_base_, *req, &stop_flag_);
            // The answer is dropped after a stop. True, not false, so that serve() goes round,
            // sees the stop and closes the connection properly instead of counting it as lost.
            if (stop_flag_.is_cancelled()) co_return true;
            // An answer is always sent: one that cannot be cleaned comes back as a 502.
            std::string text = relay_text(TunnelMessage{std::move(answer)}).value_or("");
            if (!co_await send_text(ws, text, error)) {
                lg().error("[Tunnel] Failed to send response: {}", error);
                co_return false;
            }
            co_return true;
        }
        if (std::holds_alternative<Ping>(msg.v)) {
            std::string text = encode_tunnel_message(TunnelMessage{Pong{}});
            (void)co_await send_text(ws, text, error);
            co_return true;
        }
        if (auto* d = std::get_if<Disconnect>(&msg.v)) {
            lg().info("[Tunnel] Server disconnected: {}", d->reason);
            // Treated like any lost connection: the session reconnects, after a wait if this one
            // was short-lived.
            co_return false;
        }
        lg().debug("[Tunnel] Ignored message type");
        co_return true;
    }

    const TunnelSettings& settings_;
    ShutdownChannel shutdown_;
    const SessionOptions& options_;

    // Declared before the timers and the resolver, which are built on it and must be destroyed
    // before it.
    net::io_context ioc_;
    std::optional<ssl::context> tls_;  // made on the first wss:// attempt
    net::steady_timer signal_;         // the loop's wait; cancelled to wake it
    net::steady_timer pause_;          // the back-off wait
    net::steady_timer attempt_deadline_;
    net::steady_timer stop_deadline_;
    tcp::resolver resolver_;
    std::function<void()> abort_;  // closes what the current attempt or connection holds
    std::uint64_t attempt_generation_ = 0;
    std::atomic<bool> poke_posted_{false};
    CancelFlag stop_flag_;  // raised from any thread on stop: ends a forward in flight
    bool stopping_ = false;
    bool serving_ = false;

    RelayTarget target_;
    std::shared_ptr<platform::HttpClient> forward_client_;
    std::optional<LocalBase> local_base_;
    ReconnectBackoff backoff_;
    // Set by cycle() and taken by connect_with_backoff(); while empty, the next connect starts
    // without a wait.
    std::optional<std::string> lost_quickly_;

    std::optional<Channel<TunnelMessage>> events_;
    std::shared_ptr<FnWaker> events_waker_;
    CancelFlag listener_stop_;
    // Declared last and so destroyed first: a std::jthread joins in its destructor, while the
    // members its thread reaches through the waker still exist.
    std::jthread listener_;
};

}  // namespace

// Returns once the session has been stopped; until then the calling thread is the loop's thread.
void run_relay_session(const TunnelSettings& settings, const ShutdownChannel& shutdown,
                       const SessionOptions& options) {
    RelaySession session(settings, shutdown, options);
    session.run();
}

}  // namespace zv::tunnel
