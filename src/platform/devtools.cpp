// The DevTools WebSocket connection: Boost.Beast on one I/O thread per connection. Writes are
// posted to that thread and queued, so the stream is only ever touched there; callers wait for
// their reply on a condition variable, bounded by the command time-out and their cancel flag.
#include "platform/devtools.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/page_reads_only.hpp"
#include "platform/url_server.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"

namespace zv::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<LoopbackWsAddress> parse_loopback_ws(const std::string& url) {
    constexpr std::string_view scheme = "ws://";
    if (url.rfind(scheme, 0) != 0) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    LoopbackWsAddress a;
    a.path = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string port_text;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        a.host = authority.substr(1, close - 1);
        if (authority.size() <= close + 1 || authority[close + 1] != ':') return std::nullopt;
        port_text = authority.substr(close + 2);
    } else {
        auto colon = authority.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        a.host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (a.host != "127.0.0.1" && a.host != "localhost" && a.host != "::1") return std::nullopt;
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned long port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    a.port = static_cast<std::uint16_t>(port);
    return a;
}

struct DevToolsConnection::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    std::deque<std::string> outbox;  // touched on the I/O thread only
    std::thread thread;

    mutable std::mutex mu;  // guards everything below
    std::condition_variable cv;
    std::int64_t next_id = 0;
    std::map<std::int64_t, std::optional<Result<json, std::string>>> pending;
    // Replies to posted commands that someone listens for, handed over on the reader thread.
    std::map<std::int64_t, std::function<void(const Result<json, std::string>&)>> on_reply;
    struct Listener {
        std::uint64_t id;
        std::string session;
        std::shared_ptr<EventHandler> handler;
    };
    std::vector<Listener> listeners;
    std::uint64_t next_listener = 0;
    bool open = true;
    std::string reason;

    void finish(const std::string& why) {
        {
            std::lock_guard lk(mu);
            if (!open) return;
            open = false;
            reason = why;
            for (auto& [id, slot] : pending)
                if (!slot) slot = Result<json, std::string>(err(why));
        }
        cv.notify_all();
    }

    void read_next() {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                finish("the DevTools connection closed (" + ec.message() + ")");
                beast::error_code ignored;
                beast::get_lowest_layer(ws).socket().close(ignored);
                return;
            }
            dispatch(std::string_view(static_cast<const char*>(buffer.data().data()),
                                      buffer.data().size()));
            buffer.consume(buffer.size());
            read_next();
        });
    }

    void dispatch(std::string_view text) {
        json msg = zv::parse_json_bounded<json>(text);
        if (!msg.is_object()) return;
        if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) {
            std::function<void(const Result<json, std::string>&)> reply;
            {
                std::lock_guard lk(mu);
                if (auto cb = on_reply.find(id->get<std::int64_t>()); cb != on_reply.end()) {
                    reply = std::move(cb->second);
                    on_reply.erase(cb);
                }
            }
            if (reply) {
                if (auto e = msg.find("error"); e != msg.end()) {
                    std::string m = e->is_object() ? e->value("message", std::string("error"))
                                                   : std::string("error");
                    reply(Result<json, std::string>(err(m)));
                } else {
                    auto r = msg.find("result");
                    reply(Result<json, std::string>(r != msg.end() ? *r : json::object()));
                }
                return;
            }
            {
                std::lock_guard lk(mu);
                auto it = pending.find(id->get<std::int64_t>());
                if (it == pending.end()) return;
                if (auto e = msg.find("error"); e != msg.end()) {
                    std::string m = e->is_object() ? e->value("message", std::string("error"))
                                                   : std::string("error");
                    if (e->is_object() && e->contains("data") && (*e)["data"].is_string())
                        m += ": " + (*e)["data"].get<std::string>();
                    it->second = Result<json, std::string>(err(m));
                } else {
                    auto r = msg.find("result");
                    it->second =
                        Result<json, std::string>(r != msg.end() ? std::move(*r) : json::object());
                }
            }
            cv.notify_all();
            return;
        }
        auto method = msg.find("method");
        if (method == msg.end() || !method->is_string()) return;
        std::string session = msg.value("sessionId", std::string());
        std::vector<std::shared_ptr<EventHandler>> targets;
        {
            std::lock_guard lk(mu);
            for (const auto& l : listeners)
                if (l.session == session) targets.push_back(l.handler);
        }
        static const json kEmpty = json::object();
        auto params = msg.find("params");
        for (const auto& h : targets) (*h)(*method, params != msg.end() ? *params : kEmpty);
    }

    void write_next() {
        ws.async_write(asio::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
            outbox.pop_front();
            if (ec) {
                finish("the DevTools connection closed (" + ec.message() + ")");
                return;
            }
            if (!outbox.empty()) write_next();
        });
    }
};

DevToolsConnection::DevToolsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevToolsConnection::~DevToolsConnection() {
    close();
}

Result<std::shared_ptr<DevToolsConnection>, std::string> DevToolsConnection::connect(
    const std::string& ws_url, milliseconds timeout, const CancelFlag* cancel) {
    auto addr = parse_loopback_ws(ws_url);
    if (!addr) return err("not a DevTools address on this machine: " + ws_url);
    auto impl = std::make_shared<Impl>();
    Impl& s = *impl;
    beast::error_code result = asio::error::would_block;
    tcp::resolver resolver(s.ioc);
    beast::get_lowest_layer(s.ws).expires_after(timeout);
    resolver.async_resolve(
        addr->host, std::to_string(addr->port),
        [&](beast::error_code ec, tcp::resolver::results_type found) {
            if (ec) {
                result = ec;
                return;
            }
            beast::get_lowest_layer(s.ws).async_connect(found, [&](beast::error_code ec2,
                                                                   const tcp::endpoint&) {
                if (ec2) {
                    result = ec2;
                    return;
                }
                // Commands over 4 KB go out as two frames; without this the second waits for
                // the peer's delayed acknowledgement, some 40 ms per command.
                beast::error_code ignored;
                beast::get_lowest_layer(s.ws).socket().set_option(tcp::no_delay(true), ignored);
                beast::get_lowest_layer(s.ws).expires_after(timeout);
                std::string host =
                    addr->host.find(':') != std::string::npos ? "[" + addr->host + "]" : addr->host;
                s.ws.async_handshake(host + ":" + std::to_string(addr->port), addr->path,
                                     [&](beast::error_code ec3) { result = ec3; });
            });
        });
    auto deadline = Clock::now() + timeout + milliseconds(100);
    while (result == asio::error::would_block) {
        if (cancel && cancel->is_cancelled()) {
            beast::get_lowest_layer(s.ws).cancel();
            s.ioc.run();
            return err(std::string("cancelled"));
        }
        if (Clock::now() >= deadline) {
            beast::get_lowest_layer(s.ws).cancel();
            s.ioc.run();
            return err(std::string("timed out"));
        }
        if (s.ioc.stopped()) s.ioc.restart();
        s.ioc.run_for(milliseconds(50));
    }
    if (result) {
        if (result == beast::error::timeout) return err(std::string("timed out"));
        return err(result.message());
    }
    beast::get_lowest_layer(s.ws).expires_never();
    s.ws.read_message_max(512u * 1024 * 1024);
    s.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    s.ioc.restart();
    s.read_next();
    // The reader holds its own share: when the last holder lets the connection go inside a
    // listener, on this very thread, the state outlives the handler still running on it.
    s.thread = std::thread([keep = impl] {
        zv::runtime::name_this_thread("zv-devtools");
        auto guard = asio::make_work_guard(keep->ioc);
        keep->ioc.run();
    });
    return std::shared_ptr<DevToolsConnection>(new DevToolsConnection(std::move(impl)));
}

void DevToolsConnection::close() {
    if (!impl_ || !impl_->thread.joinable()) return;
    Impl& s = *impl_;
    s.finish("the DevTools connection was closed");
    auto shut = [&s] {
        beast::error_code ignored;
        beast::get_lowest_layer(s.ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(s.ws).socket().close(ignored);
        s.ioc.stop();
    };
    if (s.thread.get_id() == std::this_thread::get_id()) {
        // On the reader itself: it cannot join itself. It returns from the handler it is in,
        // finds the loop stopped, and lets its share of the state go last.
        shut();
        s.thread.detach();
        return;
    }
    asio::post(s.ioc, shut);
    s.thread.join();
}

bool DevToolsConnection::is_open() const {
    std::lock_guard lk(impl_->mu);
    return impl_->open;
}

std::string DevToolsConnection::close_reason() const {
    std::lock_guard lk(impl_->mu);
    return impl_->reason;
}

std::uint64_t DevToolsConnection::add_listener(const std::string& session_id,
                                               EventHandler handler) {
    std::lock_guard lk(impl_->mu);
    auto id = ++impl_->next_listener;
    impl_->listeners.push_back(
        {id, session_id, std::make_shared<EventHandler>(std::move(handler))});
    return id;
}

void DevToolsConnection::remove_listener(std::uint64_t id) {
    std::lock_guard lk(impl_->mu);
    std::erase_if(impl_->listeners, [&](const Impl::Listener& l) { return l.id == id; });
}

namespace {

// Queues one command for the connection's writer thread.
void send_command(DevToolsConnection::Impl& s, std::int64_t id, const std::string& method,
                  json params, const std::string& session_id) {
    json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session_id.empty()) msg["sessionId"] = session_id;
    std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
    asio::post(s.ioc, [&s, text = std::move(text)]() mutable {
        s.outbox.push_back(std::move(text));
        if (s.outbox.size() == 1) s.write_next();
    });
}

}  // namespace

Result<json, std::string> DevToolsConnection::call(const std::string& method, json params,
                                                   const std::string& session_id,
                                                   milliseconds timeout, const CancelFlag* cancel) {
    Impl& s = *impl_;
    std::int64_t id;
    {
        std::lock_guard lk(s.mu);
        if (!s.open) return err(s.reason);
        id = ++s.next_id;
        s.pending.emplace(id, std::nullopt);
    }
    send_command(s, id, method, std::move(params), session_id);
    auto deadline = Clock::now() + timeout;
    std::unique_lock lk(s.mu);
    for (;;) {
        auto it = s.pending.find(id);
        if (it->second) {
            auto r = std::move(*it->second);
            s.pending.erase(it);
            return r;
        }
        if (cancel && cancel->is_cancelled()) {
            s.pending.erase(it);
            return err(std::string("cancelled"));
        }
        auto now = Clock::now();
        if (now >= deadline) {
            s.pending.erase(it);
            return err(
                method + " timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                "s");
        }
        s.cv.wait_for(lk,
                      std::min<Clock::duration>(deadline - now, milliseconds(cancel ? 50 : 1000)));
    }
}

void DevToolsConnection::post(const std::string& method, json params,
                              const std::string& session_id) {
    post(method, std::move(params), session_id, nullptr);
}

void DevToolsConnection::post(const std::string& method, json params, const std::string& session_id,
                              std::function<void(const Result<json, std::string>&)> on_reply) {
    Impl& s = *impl_;
    std::int64_t id;
    {
        std::lock_guard lk(s.mu);
        if (!s.open) return;
        id = ++s.next_id;
        if (on_reply) s.on_reply.emplace(id, std::move(on_reply));
    }
    send_command(s, id, method, std::move(params), session_id);
}

Result<DevToolsPage, std::string> open_page(const std::shared_ptr<DevToolsConnection>& conn,
                                            const std::string& url, const CancelFlag* cancel) {
    auto target =
        conn->call("Target.createTarget", {{"url", url}}, {}, DEVTOOLS_COMMAND_TIMEOUT, cancel);
    if (!target) return err(target.error());
    DevToolsPage page;
    page.conn = conn;
    page.target_id = target->value("targetId", std::string());
    auto attached =
        conn->call("Target.attachToTarget", {{"targetId", page.target_id}, {"flatten", true}}, {},
                   DEVTOOLS_COMMAND_TIMEOUT, cancel);
    if (!attached) {
        conn->call("Target.closeTarget", {{"targetId", page.target_id}}, {}, milliseconds(2000));
        return err(attached.error());
    }
    page.session_id = attached->value("sessionId", std::string());
    return page;
}

namespace devtools {

namespace {

// Goes to `url` and waits, at most `limit`, for the page's load event, or with a `budget` for the
// page to have had that much of its virtual time. The budget is given to the document the
// navigation committed (the one asked for lives in another renderer than the blank page before
// it, and a budget set earlier runs out in that one at once).
Result<NavigateOutcome, std::string> go_to(const DevToolsPage& page, const std::string& url,
                                           milliseconds limit, const CancelFlag* cancel,
                                           RedirectHold* hold, std::optional<milliseconds> budget,
                                           milliseconds settle = milliseconds(0)) {
    auto deadline = Clock::now() + limit;
    // The top document is held to the origin asked for until the wait ends.
    struct Held {
        RedirectHold* hold;
        ~Held() {
            if (!hold) return;
            std::lock_guard lk(hold->mu);
            if (hold->kept_after_wait) return;
            hold->origin.clear();
            hold->first_origin.clear();
        }
    } held{hold};
    auto refused = [hold]() {
        if (!hold) return false;
        std::lock_guard lk(hold->mu);
        return !hold->refused_to.empty();
    };
    if (hold) {
        std::lock_guard lk(hold->mu);
        hold->origin = redirect_server(url);
        // An http(s) address that reads as two servers is not gone to: the hold would not know
        // which one it holds the page to.
        if (hold->origin.empty() && (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0))
            return err(std::string("the address reads as two different servers; not opened"));
        hold->first_origin.clear();
        hold->refused_to.clear();
    }
    if (auto r = page.call("Page.enable", json::object(), cancel); !r) return err(r.error());
    struct Seen {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> committed;  // the loaders of the top frame's new documents
        bool done = false;
    };
    auto seen = std::make_shared<Seen>();
    const std::string done_event =
        budget ? "Emulation.virtualTimeBudgetExpired" : "Page.loadEventFired";
    auto id = page.conn->add_listener(
        page.session_id, [seen, done_event](const std::string& m, const json& params) {
            const json* frame = nullptr;
            if (m == "Page.frameNavigated" && params.is_object())
                if (auto f = params.find("frame"); f != params.end() && f->is_object())
                    if (!f->contains("parentId")) frame = &*f;
            if (m != done_event && !frame) return;
            {
                std::lock_guard lk(seen->mu);
                if (frame)
                    seen->committed.push_back(frame->value("loaderId", std::string()));
                else
                    seen->done = true;
            }
            seen->cv.notify_all();
        });
    struct Remove {
        const DevToolsPage& p;
        std::uint64_t id;
        ~Remove() { p.conn->remove_listener(id); }
    } remove{page, id};
    auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
    auto nav = page.call(
        "Page.navigate", {{"url", url}}, cancel,
        std::max(milliseconds(1), std::min(left(), milliseconds(DEVTOOLS_COMMAND_TIMEOUT))));
    if (!nav) {
        if (refused()) return NavigateOutcome::RedirectRefused;
        if (Clock::now() >= deadline) return NavigateOutcome::TimedOut;
        return err(nav.error());
    }
    if (refused()) return NavigateOutcome::RedirectRefused;
    if (auto e = nav->find("errorText"); e != nav->end() && e->is_string() && !e->empty())
        return err(e->get<std::string>());
    // A move within the same document loads nothing.
    if (!nav->contains("loaderId") && !budget) return NavigateOutcome::Loaded;
    // Waits until `ready` (asked under the lock): nothing then, else why the wait ended.
    auto wait_for = [&](auto ready) -> std::optional<Result<NavigateOutcome, std::string>> {
        std::unique_lock lk(seen->mu);
        while (!ready()) {
            if (refused()) return NavigateOutcome::RedirectRefused;
            if (cancel && cancel->is_cancelled()) return err(std::string("cancelled"));
            if (!page.conn->is_open()) return err(page.conn->close_reason());
            auto now = Clock::now();
            if (now >= deadline) return NavigateOutcome::TimedOut;
            seen->cv.wait_for(lk, std::min<Clock::duration>(deadline - now, milliseconds(50)));
        }
        return std::nullopt;
    };
    if (budget) {
        const std::string loader = nav->value("loaderId", std::string());
        auto committed = [&] {
            return std::find(seen->committed.begin(), seen->committed.end(), loader) !=
                   seen->committed.end();
        };
        if (auto ended = wait_for(committed)) return *ended;
        // Network waits do not count: time stands still while a request is outstanding.
        auto set = page.call("Emulation.setVirtualTimePolicy",
                             {{"policy", "pauseIfNetworkFetchesPending"},
                              {"budget", static_cast<double>(budget->count())}},
                             cancel, std::max(milliseconds(1), left()));
        if (!set) {
            if (refused()) return NavigateOutcome::RedirectRefused;
            if (Clock::now() >= deadline) return NavigateOutcome::TimedOut;
            return err(set.error());
        }
    }
    if (auto ended = wait_for([&] { return seen->done; })) return *ended;
    if (settle > milliseconds(0)) {
        // The page stays held a moment after its load (where a refresh in its markup goes).
        const auto until = std::min(deadline, Clock::now() + settle);
        std::unique_lock lk(seen->mu);
        for (auto now = Clock::now(); now < until && !refused(); now = Clock::now()) {
            if (cancel && cancel->is_cancelled()) return err(std::string("cancelled"));
            seen->cv.wait_for(lk, std::min<Clock::duration>(until - now, milliseconds(50)));
        }
    }
    if (refused()) return NavigateOutcome::RedirectRefused;
    return NavigateOutcome::Loaded;
}

}  // namespace

Result<NavigateOutcome, std::string> navigate(const DevToolsPage& page, const std::string& url,
                                              milliseconds limit, const CancelFlag* cancel,
                                              RedirectHold* hold, milliseconds settle) {
    return go_to(page, url, limit, cancel, hold, std::nullopt, settle);
}

Result<NavigateOutcome, std::string> run_for(const DevToolsPage& page, const std::string& url,
                                             milliseconds budget, milliseconds limit,
                                             const CancelFlag* cancel, RedirectHold* hold) {
    return go_to(page, url, limit, cancel, hold, budget);
}

namespace {

std::string exception_text(const json& details) {
    if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) {
        if (auto d = ex->find("description"); d != ex->end() && d->is_string())
            return d->get<std::string>();
        if (auto v = ex->find("value"); v != ex->end()) return v->dump();
    }
    return details.value("text", std::string("the script threw"));
}

}  // namespace

Result<std::optional<json>, std::string> evaluate(const DevToolsPage& page,
                                                  const std::string& expression,
                                                  const CancelFlag* cancel) {
    auto r = page.call("Runtime.evaluate",
                       {{"expression", expression},
                        {"awaitPromise", true},
                        {"returnByValue", true},
                        {"userGesture", true}},
                       cancel);
    if (!r) return err(r.error());
    if (auto d = r->find("exceptionDetails"); d != r->end()) return err(exception_text(*d));
    auto result = r->find("result");
    if (result == r->end() || !result->is_object()) return std::optional<json>();
    auto v = result->find("value");
    if (v == result->end()) return std::optional<json>();
    return std::optional<json>(std::move(*v));  // an answer can be a megabyte of text
}

namespace {

std::optional<std::string> base64_decoded(std::string_view in) {
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = i;
        return t;
    }();
    std::string out;
    out.reserve(in.size() / 4 * 3);
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
        if (c == '=') break;
        int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::string base64_encoded(std::string_view in) {
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned n = (unsigned(static_cast<unsigned char>(in[i])) << 16) |
                     (unsigned(static_cast<unsigned char>(in[i + 1])) << 8) |
                     unsigned(static_cast<unsigned char>(in[i + 2]));
        out += a[(n >> 18) & 63];
        out += a[(n >> 12) & 63];
        out += a[(n >> 6) & 63];
        out += a[n & 63];
    }
    if (i < in.size()) {
        unsigned n = unsigned(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size()) n |= unsigned(static_cast<unsigned char>(in[i + 1])) << 8;
        out += a[(n >> 18) & 63];
        out += a[(n >> 12) & 63];
        out += i + 1 < in.size() ? a[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The file name the multipart part whose head ends `body` gives (filename="…", with the
// browser's escapes of '"', CR and LF undone); nothing when the head names none.
std::optional<std::string> part_file_name(std::string_view body) {
    if (!body.ends_with("\r\n\r\n")) return std::nullopt;
    auto head_end = body.size() - 4;
    auto start = body.rfind("\r\n--", head_end);
    if (start == std::string_view::npos) start = 0;
    auto head = body.substr(start, head_end - start);
    // The head is a boundary line and a few header lines: one of them is the disposition.
    auto disposition = head.find("Content-Disposition: form-data;");
    if (disposition == std::string_view::npos) return std::nullopt;
    auto line = head.substr(disposition, head.find("\r\n", disposition) - disposition);
    auto at = line.find("; filename=\"");
    if (at == std::string_view::npos) return std::nullopt;
    auto value = line.substr(at + 12);
    auto close = value.find('"');
    if (close == std::string_view::npos || close + 1 != value.size()) return std::nullopt;
    std::string name;
    value = value.substr(0, close);
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            auto code = value.substr(i + 1, 2);
            if (code == "22" || code == "0A" || code == "0D") {
                name += code == "22" ? '"' : code == "0A" ? '\n' : '\r';
                i += 2;
                continue;
            }
        }
        name += value[i];
    }
    return name;
}

// Whether every part of the multipart `body` that names a file (filename="…", not empty) holds
// exactly the bytes of the file of that name the page was handed by upload.
bool file_parts_chosen(std::string_view body, const std::string& boundary,
                       const RequestGuard& guard) {
    const std::string delimiter = "--" + boundary;
    std::size_t at = body.find(delimiter);
    while (at != std::string_view::npos) {
        std::size_t start = at + delimiter.size();
        if (body.substr(start, 2) == "--") return true;  // the closing delimiter
        std::size_t next = body.find("\r\n" + delimiter, start);
        if (next == std::string_view::npos) return false;
        auto part = body.substr(start, next - start);
        auto head_end = part.find("\r\n\r\n");
        if (head_end == std::string_view::npos) return false;
        auto name = part_file_name(part.substr(0, head_end + 4));
        if (name && !name->empty()) {
            auto chosen = guard.chosen_file ? guard.chosen_file(*name) : std::nullopt;
            if (!chosen || *chosen != part.substr(head_end + 4)) return false;
        }
        at = next + 2;
    }
    return false;
}

// What a paused request would send, for the check: its address, its headers and its body (the
// body's pieces as the browser gives them, base64 decoded), and the body to send in its place
// when one was filled in.
struct Outgoing {
    std::string text;
    std::optional<std::string> filled_body;  // base64, for Fetch.continueRequest
};

// Whether a paused request sends anything beyond asking: a method other than GET or HEAD (a
// POST, a PUT, a form submitted by POST, a beacon), or a body of any kind.
bool sends_something(const json& request) {
    const auto method = ascii_lower(request.value("method", std::string("GET")));
    if (method != "get" && method != "head") return true;
    if (request.value("hasPostData", false)) return true;
    if (auto b = request.find("postData"); b != request.end() && !b->is_null()) return true;
    if (auto e = request.find("postDataEntries"); e != request.end() && !e->is_null()) return true;
    return false;
}

// Nothing when the body is there but not all of it can be read or accounted for.
std::optional<Outgoing> outgoing_text(const json& request, const RequestGuard& guard) {
    Outgoing out;
    std::string& text = out.text;
    text = request.value("url", std::string());
    std::string boundary;  // of a multipart form's body
    if (auto h = request.find("headers"); h != request.end() && h->is_object())
        for (const auto& [name, value] : h->items()) {
            text +=
                "\n" + name + ": " + (value.is_string() ? value.get<std::string>() : value.dump());
            if (!value.is_string() || ascii_lower(name) != "content-type") continue;
            const auto& type = value.get_ref<const std::string&>();
            if (!type.starts_with("multipart/form-data")) continue;
            if (auto at = type.find("boundary="); at != std::string::npos)
                boundary = type.substr(at + 9, type.find(';', at) - (at + 9));
        }
    const bool multipart = !boundary.empty();
    bool has_body = request.value("hasPostData", false);
    bool seen_body = false;
    if (auto b = request.find("postData"); b != request.end() && b->is_string()) {
        text += "\n" + b->get<std::string>();
        seen_body = true;
    }
    // The browser lists a body as its parts: bytes it hands over, and a file, a blob or a stream
    // it names without them (postData then holds only the bytes). A part without bytes is a file
    // the page was handed by upload when the form part around it names one: its checked bytes
    // stand in for it, and the body so filled is what goes out. Any other leaves the body unseen.
    if (auto entries = request.find("postDataEntries");
        entries != request.end() && entries->is_array()) {
        std::string body;
        bool filled = false;
        for (const auto& e : *entries) {
            auto bytes = e.is_object() ? e.find("bytes") : e.end();
            if (e.is_object() && bytes != e.end() && bytes->is_string()) {
                auto decoded = base64_decoded(bytes->get_ref<const std::string&>());
                if (!decoded) return std::nullopt;
                body += *decoded;
                continue;
            }
            if (!multipart || !guard.chosen_file) return std::nullopt;
            auto name = part_file_name(body);
            if (!name) return std::nullopt;
            auto chosen = guard.chosen_file(*name);
            if (!chosen) return std::nullopt;
            body += *chosen;
            filled = true;
        }
        // A file part of a form goes out only as a file handed to the page by upload, with the
        // bytes checked then: a blob a script made, even under a chosen file's name, does not.
        if (multipart && !file_parts_chosen(body, boundary, guard)) return std::nullopt;
        if (filled) {
            // The check reads what will be sent: address, headers and the whole body.
            std::string head = request.value("url", std::string());
            if (auto h = request.find("headers"); h != request.end() && h->is_object())
                for (const auto& [name, value] : h->items())
                    head += "\n" + name + ": " +
                            (value.is_string() ? value.get<std::string>() : value.dump());
            text = head + "\n" + body;
            out.filled_body = base64_encoded(body);
            return out;
        }
        for (const auto& e : *entries) text += "\n" + e["bytes"].get<std::string>();
        seen_body = true;
    }
    if (has_body && !seen_body) return std::nullopt;
    return out;
}

}  // namespace

namespace {

// The guard of one page and of every target it opens, shared by the listeners of their sessions.
struct GuardState {
    RequestGuard guard;
    json patterns;
    std::weak_ptr<DevToolsConnection> conn;
    std::string top_frame;                          // the page's own frame (its target id)
    std::mutex mu;                                  // guards children and answered
    std::map<std::string, std::uint64_t> children;  // session → its listener
    std::set<std::string> answered;                 // requests the login was given to
};

// Whether a challenge for credentials is the login's server asking for them: its request and
// the challenge's origin both read as exactly the login's scheme, host and port, and it is the
// server's own challenge, not a proxy's.
bool login_is_asked(const ServerLogin& login, const json& params) {
    auto challenge = params.find("authChallenge");
    auto request = params.find("request");
    if (challenge == params.end() || !challenge->is_object() || request == params.end() ||
        !request->is_object())
        return false;
    if (challenge->value("source", std::string()) != "Server") return false;
    auto same = [&](const std::string& url) {
        auto read = read_http_url(url);
        return read && read->scheme == login.scheme && read->host == login.host &&
               read->port == login.port;
    };
    return same(request->value("url", std::string())) &&
           same(challenge->value("origin", std::string()));
}

// Answers a challenge for credentials: the login where its server asks, once per request; a
// cancel for every other (unanswered, the request would wait for ever).
void answer_challenge(GuardState& st, DevToolsConnection& conn, const std::string& session,
                      const json& params) {
    const std::string request = params.value("requestId", std::string());
    json answer = {{"response", "CancelAuth"}};
    if (st.guard.login && login_is_asked(*st.guard.login, params)) {
        std::lock_guard lk(st.mu);
        if (st.answered.insert(request).second)
            answer = {{"response", "ProvideCredentials"},
                      {"username", st.guard.login->user},
                      {"password", st.guard.login->password}};
    }
    conn.post("Fetch.continueWithAuth", {{"requestId", request}, {"authChallengeResponse", answer}},
              session);
}

// WebSocket connections are not paused by the Fetch domain, and their address carries whatever a
// script puts in it: every target of a guarded page is taken off the network for them.
json websocket_refusal() {
    json offline = json::array();
    for (const char* pattern : {"ws://*:*", "wss://*:*"})
        offline.push_back({{"urlPattern", pattern},
                           {"offline", true},
                           {"latency", 0},
                           {"downloadThroughput", -1},
                           {"uploadThroughput", -1}});
    return {{"matchedNetworkConditions", offline}};
}

json auto_attach() {
    return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
}

std::uint64_t listen_on(const std::shared_ptr<GuardState>& state, DevToolsConnection& conn,
                        const std::string& session, bool top);

// A target opened by a guarded one (a window, a frame in another process, a worker) waits for
// its debugger: its requests are paused, WebSockets refused and its own targets attached before
// it runs, each step answered without error before the next is sent. A target any step fails
// for is closed and never let run: it stays attached and waiting, since letting it go would let
// it run.
void arm(const std::shared_ptr<GuardState>& state, DevToolsConnection& conn,
         const std::string& session, const std::string& type, const std::string& target_id);

// Whether a command's error says the target has no such method (a domain it does not offer).
bool is_missing_method(const std::string& error, std::string_view method) {
    return error.find("'" + std::string(method) + "' wasn't found") != std::string::npos;
}

// Sends the steps from `step` on, one after the other; the target runs after the last.
void arm_step(const std::weak_ptr<DevToolsConnection>& weak, const json& patterns,
              const std::string& session, const std::string& type, const std::string& target_id,
              std::size_t step) {
    auto c = weak.lock();
    if (!c) return;
    std::pair<const char*, json> steps[] = {
        {"Fetch.enable", {{"patterns", patterns}}},
        {"Network.enable", json::object()},
        {"Network.emulateNetworkConditionsByRule", websocket_refusal()},
        {"Target.setAutoAttach", auto_attach()},
    };
    if (step == std::size(steps)) {
        c->post("Runtime.runIfWaitingForDebugger", json::object(), session);
        return;
    }
    const char* method = steps[step].first;
    c->post(method, steps[step].second, session,
            [weak, patterns, session, type, target_id, step,
             method](const Result<json, std::string>& r) {
                if (r) return arm_step(weak, patterns, session, type, target_id, step + 1);
                // A dedicated worker has no Fetch domain of its own: its requests are its owner
                // frame's, paused and checked in that frame's session like the frame's own.
                if (type == "worker" && step == 0 && is_missing_method(r.error(), method))
                    return arm_step(weak, patterns, session, type, target_id, step + 1);
                zv::log::get("zorvinta_platform::devtools")
                    .warn("DevTools: a {} the page opened is closed unrun: {} failed: {}", type,
                          method, r.error());
                auto c = weak.lock();
                if (c && !target_id.empty())
                    c->post("Target.closeTarget", {{"targetId", target_id}}, "");
            });
}

void arm(const std::shared_ptr<GuardState>& state, DevToolsConnection& conn,
         const std::string& session, const std::string& type, const std::string& target_id) {
    // Only the kinds whose requests and WebSockets are known to be held run: a shared worker,
    // for one, is not taken off the network for WebSockets, so it never starts.
    if (type != "page" && type != "iframe" && type != "worker" && type != "service_worker") {
        zv::log::get("zorvinta_platform::devtools")
            .warn("DevTools: a {} the page opened stays paused: its requests cannot be held", type);
        return;
    }
    listen_on(state, conn, session, false);
    arm_step(state->conn, state->patterns, session, type, target_id, 0);
}

// Answers the paused requests of one session and arms the targets it attaches to. The page's own
// listener (`top`) owns the guard; the others hold it weakly and end with it.
std::uint64_t listen_on(const std::shared_ptr<GuardState>& state, DevToolsConnection& conn,
                        const std::string& session, bool top) {
    std::weak_ptr<GuardState> weak_state = state;
    std::shared_ptr<GuardState> owner = top ? state : nullptr;
    auto id = conn.add_listener(session, [weak_state, owner, session, top](
                                             const std::string& method, const json& params) {
        auto st = weak_state.lock();
        if (!st || !params.is_object()) return;
        auto conn = st->conn.lock();
        if (!conn) return;
        if (method == "Target.attachedToTarget") {
            std::string child = params.value("sessionId", std::string());
            std::string type, target_id;
            if (auto t = params.find("targetInfo"); t != params.end() && t->is_object()) {
                type = t->value("type", std::string());
                target_id = t->value("targetId", std::string());
            }
            if (child.empty()) return;
            arm(st, *conn, child, type, target_id);
            return;
        }
        if (method == "Target.detachedFromTarget") {
            std::string child = params.value("sessionId", std::string());
            std::lock_guard lk(st->mu);
            if (auto it = st->children.find(child); it != st->children.end()) {
                conn->remove_listener(it->second);
                st->children.erase(it);
            }
            return;
        }
        if (method == "Fetch.authRequired") return answer_challenge(*st, *conn, session, params);
        if (method != "Fetch.requestPaused") return;
        const auto& guard = st->guard;
        std::string request = params.value("requestId", std::string());
        bool allowed = false;
        bool file = false;
        std::optional<std::string> body;
        if (auto r = params.find("request"); r != params.end() && r->is_object()) {
            std::string url = r->value("url", std::string());
            // While a navigation asked for is under way, the top frame's documents stay on
            // the origin asked for: a redirect, and a new document the page itself goes to (a
            // refresh in its markup, a script setting its location, a form it submits), to
            // another origin is refused. The navigation's own first request counts as asked,
            // in the form the browser wrote its address in.
            if (top && guard.redirects &&
                params.value("resourceType", std::string()) == "Document" &&
                params.value("frameId", std::string()) == st->top_frame) {
                std::lock_guard lk(guard.redirects->mu);
                auto& hold = *guard.redirects;
                const auto origin = redirect_server(url);
                if (!hold.origin.empty() && hold.first_origin.empty() &&
                    !params.contains("redirectedRequestId"))
                    hold.first_origin = origin;
                if (!hold.origin.empty() && origin != hold.origin &&
                    (origin.empty() || origin != hold.first_origin)) {
                    if (hold.refused_to.empty()) hold.refused_to = url;
                    if (guard.on_refused) guard.on_refused(Refusal::Redirect);
                    conn->post("Fetch.failRequest",
                               {{"requestId", request}, {"errorReason", "BlockedByClient"}},
                               session);
                    return;
                }
            }
            // While pages only read, nothing goes out that sends: whatever the address, a
            // request by another method than GET or HEAD, or with a body, is refused.
            const bool reads_only = guard.reads_only ? guard.reads_only() : pages_read_only();
            if (reads_only && sends_something(*r)) {
                if (guard.on_refused) guard.on_refused(Refusal::Sends);
                conn->post("Fetch.failRequest",
                           {{"requestId", request}, {"errorReason", "BlockedByClient"}}, session);
                return;
            }
            // Any letter case of the scheme reaches the browser as "file:".
            if ((file = url.starts_with("file:"))) {
                allowed = guard.allow_file && guard.allow_file(url);
            } else if (!guard.allow_request) {
                allowed = true;
            } else {
                auto out = outgoing_text(*r, guard);
                allowed = out && guard.allow_request(out->text);
                if (allowed && out) body = std::move(out->filled_body);
                if (!allowed && guard.on_refused)
                    guard.on_refused(out ? Refusal::Secret : Refusal::UnreadBody);
            }
        }
        if (allowed && body)
            // The body checked is the body sent: the chosen files' checked bytes in place.
            conn->post("Fetch.continueRequest", {{"requestId", request}, {"postData", *body}},
                       session);
        else if (allowed)
            conn->post("Fetch.continueRequest", {{"requestId", request}}, session);
        else
            conn->post("Fetch.failRequest",
                       {{"requestId", request},
                        {"errorReason", file ? "AccessDenied" : "BlockedByClient"}},
                       session);
    });
    if (!top) {
        std::lock_guard lk(state->mu);
        state->children[session] = id;
    }
    return id;
}

}  // namespace

std::string refusal_note(const RefusedRequests& refused, RefusalCounts before,
                         std::string_view to_what) {
    return refusal_note(refused.now(), before, to_what);
}

std::string refusal_note(RefusalCounts now, RefusalCounts before, std::string_view to_what) {
    std::string out;
    auto one = [&](int n, std::string_view why) {
        if (n <= 0) return;
        if (!out.empty()) out += "\n";
        out += "[" + std::to_string(n) +
               (n == 1 ? " request of the page was refused: it"
                       : " requests of the page were refused: they") +
               " " + std::string(why) + "]";
    };
    one(now.secret - before.secret,
        "held the value of one of this program's secrets (an API key, a sign-in token or a login "
        "of yours), which is "
        "never sent to " +
            std::string(to_what));
    one(now.unread_body - before.unread_body,
        "carried a body part the browser did not hand over to the secret check and that is no "
        "file handed to the page by upload (a blob or a stream a script made); a page may send "
        "only what can be checked: its text, and the files chosen for it");
    one(now.redirect - before.redirect,
        "was a redirect to another server (another host, or another port of it) than the "
        "address asked for, which is not followed; that address can be asked for by itself");
    one(now.sends - before.sends,
        "would have sent something (a POST or PUT, a form submitted, a beacon, a request with a "
        "body) while in Plan mode, where a page only reads: only GET and HEAD without a body go "
        "out");
    return out;
}

Result<std::uint64_t, std::string> guard_requests(const DevToolsPage& page, RequestGuard guard,
                                                  const CancelFlag* cancel) {
    auto state = std::make_shared<GuardState>();
    const bool every_request = static_cast<bool>(guard.allow_request);
    state->patterns = json::array({{{"urlPattern", every_request ? "*" : "file:*"}}});
    state->guard = std::move(guard);
    state->conn = page.conn;
    state->top_frame = page.target_id;
    auto id = listen_on(state, *page.conn, page.session_id, true);
    auto fail = [&](const std::string& why) -> Result<std::uint64_t, std::string> {
        page.conn->remove_listener(id);
        std::lock_guard lk(state->mu);
        for (const auto& [session, child] : state->children) page.conn->remove_listener(child);
        state->children.clear();
        return err(why);
    };
    json enable = {{"patterns", state->patterns}};
    // The page's own challenges are answered by the guard only when it has a login to give.
    if (state->guard.login) enable["handleAuthRequests"] = true;
    if (auto r = page.call("Fetch.enable", enable, cancel); !r) return fail(r.error());
    if (!every_request) return id;
    // A script of the page can open windows, frames in other processes and workers, and reach
    // out by WebSocket: all of them are held to the same guard.
    if (auto r = page.call("Network.enable", json::object(), cancel); !r) return fail(r.error());
    if (auto r = page.call("Network.emulateNetworkConditionsByRule", websocket_refusal(), cancel);
        !r)
        return fail(r.error());
    if (auto r = page.call("Target.setAutoAttach", auto_attach(), cancel); !r)
        return fail(r.error());
    // Windows it opens are targets of the browser, not of the page: the browser's own session
    // attaches to each new one, which waits until it is armed. Targets that were there before
    // (this page among them) are let go at once.
    auto browser_id =
        page.conn->add_listener("", [weak_state = std::weak_ptr<GuardState>(state)](
                                        const std::string& method, const json& params) {
            if (method != "Target.attachedToTarget" || !params.is_object()) return;
            auto st = weak_state.lock();
            if (!st) return;
            auto conn = st->conn.lock();
            if (!conn) return;
            std::string child = params.value("sessionId", std::string());
            if (child.empty()) return;
            if (!params.value("waitingForDebugger", false)) {
                conn->post("Target.detachFromTarget", {{"sessionId", child}}, "");
                return;
            }
            std::string type, target_id;
            if (auto t = params.find("targetInfo"); t != params.end() && t->is_object()) {
                type = t->value("type", std::string());
                target_id = t->value("targetId", std::string());
            }
            arm(st, *conn, child, type, target_id);
        });
    {
        std::lock_guard lk(state->mu);
        state->children[""] = browser_id;
    }
    if (auto r = page.conn->call("Target.setAutoAttach", auto_attach(), {},
                                 DEVTOOLS_COMMAND_TIMEOUT, cancel);
        !r)
        return fail(r.error());
    return id;
}

Result<std::vector<std::int64_t>, std::string> query_selector_all(const DevToolsPage& page,
                                                                  const std::string& selector,
                                                                  const CancelFlag* cancel) {
    auto doc = page.call("DOM.getDocument", {{"depth", 0}}, cancel);
    if (!doc) return err(doc.error());
    std::int64_t root = 0;
    if (auto n = doc->find("root"); n != doc->end() && n->is_object())
        root = n->value("nodeId", std::int64_t{0});
    auto found =
        page.call("DOM.querySelectorAll", {{"nodeId", root}, {"selector", selector}}, cancel);
    if (!found) return err(found.error());
    std::vector<std::int64_t> ids;
    if (auto n = found->find("nodeIds"); n != found->end() && n->is_array())
        for (const auto& id : *n)
            if (id.is_number_integer()) ids.push_back(id.get<std::int64_t>());
    return ids;
}

Result<std::pair<double, double>, std::string> clickable_point(const DevToolsPage& page,
                                                               std::int64_t node_id,
                                                               const CancelFlag* cancel) {
    auto r = page.call("DOM.getContentQuads", {{"nodeId", node_id}}, cancel);
    if (!r) return err(r.error());
    if (auto quads = r->find("quads"); quads != r->end() && quads->is_array()) {
        for (const auto& q : *quads) {
            if (!q.is_array() || q.size() != 8) continue;
            double x[4], y[4];
            bool numbers = true;
            for (int i = 0; i < 4; ++i) {
                numbers &= q[2 * i].is_number() && q[2 * i + 1].is_number();
                if (!numbers) break;
                x[i] = q[2 * i].get<double>();
                y[i] = q[2 * i + 1].get<double>();
            }
            if (!numbers) continue;
            double area = 0;
            for (int i = 0; i < 4; ++i) {
                int j = (i + 1) % 4;
                area += x[i] * y[j] - x[j] * y[i];
            }
            if (std::abs(area) / 2 <= 1) continue;
            return std::pair{(x[0] + x[1] + x[2] + x[3]) / 4, (y[0] + y[1] + y[2] + y[3]) / 4};
        }
    }
    return err(std::string("Node is either not visible or not an HTMLElement"));
}

Status<std::string> move_mouse(const DevToolsPage& page, double x, double y,
                               const CancelFlag* cancel) {
    auto r =
        page.call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}}, cancel);
    if (!r) return err(r.error());
    return Unit{};
}

Status<std::string> click_at(const DevToolsPage& page, double x, double y,
                             const CancelFlag* cancel) {
    if (auto r = move_mouse(page, x, y, cancel); !r) return r;
    for (const char* type : {"mousePressed", "mouseReleased"}) {
        auto r = page.call("Input.dispatchMouseEvent",
                           {{"type", type},
                            {"x", x},
                            {"y", y},
                            {"button", "left"},
                            {"buttons", 1},
                            {"clickCount", 1}},
                           cancel);
        if (!r) return err(r.error());
    }
    return Unit{};
}

Status<std::string> call_on_node(const DevToolsPage& page, std::int64_t node_id,
                                 const std::string& function_declaration, const CancelFlag* cancel,
                                 bool string_answer_is_error) {
    auto resolved = page.call("DOM.resolveNode", {{"nodeId", node_id}}, cancel);
    if (!resolved) return err(resolved.error());
    std::string object_id;
    if (auto o = resolved->find("object"); o != resolved->end() && o->is_object())
        object_id = o->value("objectId", std::string());
    if (object_id.empty()) return err(std::string("Could not resolve the node"));
    auto r = page.call("Runtime.callFunctionOn",
                       {{"functionDeclaration", function_declaration},
                        {"objectId", object_id},
                        {"awaitPromise", true},
                        {"returnByValue", true}},
                       cancel);
    page.call("Runtime.releaseObject", {{"objectId", object_id}}, cancel);
    if (!r) return err(r.error());
    if (auto d = r->find("exceptionDetails"); d != r->end()) return err(exception_text(*d));
    if (string_answer_is_error) {
        if (auto res = r->find("result"); res != r->end() && res->is_object())
            if (auto v = res->find("value"); v != res->end() && v->is_string())
                return err(v->get<std::string>());
    }
    return Unit{};
}

Status<std::string> focus(const DevToolsPage& page, std::int64_t node_id,
                          const CancelFlag* cancel) {
    return call_on_node(page, node_id, "function() { this.focus(); }", cancel);
}

Status<std::string> scroll_into_view_if_needed(const DevToolsPage& page, std::int64_t node_id,
                                               const CancelFlag* cancel) {
    static const std::string kScript = R"(async function() {
  if (!this.isConnected) return 'Node is detached from document';
  if (this.nodeType !== Node.ELEMENT_NODE) return 'Node is not of type HTMLElement';
  const ratio = await new Promise(resolve => {
    const observer = new IntersectionObserver(entries => {
      resolve(entries[0].intersectionRatio);
      observer.disconnect();
    });
    observer.observe(this);
  });
  if (ratio !== 1.0) this.scrollIntoView({block: 'center', inline: 'center', behavior: 'instant'});
  return false;
})";
    return call_on_node(page, node_id, kScript, cancel, true);
}

std::optional<KeyDefinition> key_for(char32_t c) {
    if (c == '\n' || c == '\r') return KeyDefinition{"Enter", "Enter", 13, "\r"};
    if (c == '\t') return KeyDefinition{"Tab", "Tab", 9, ""};
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    std::string t(1, static_cast<char>(c));
    if (c >= 'a' && c <= 'z')
        return KeyDefinition{t, std::string("Key") + static_cast<char>(c - 32),
                             static_cast<int>(c - 32), t};
    if (c >= 'A' && c <= 'Z') return KeyDefinition{t, "Key" + t, static_cast<int>(c), t};
    if (c >= '0' && c <= '9') return KeyDefinition{t, "Digit" + t, static_cast<int>(c), t};
    if (c == ' ') return KeyDefinition{" ", "Space", 32, " "};
    // Punctuation: the key that carries it on a US keyboard (shifted or not).
    static const struct {
        char ch;
        const char* code;
        int key_code;
    } kPunct[] = {
        {'!', "Digit1", 49},       {'@', "Digit2", 50},        {'#', "Digit3", 51},
        {'$', "Digit4", 52},       {'%', "Digit5", 53},        {'^', "Digit6", 54},
        {'&', "Digit7", 55},       {'*', "Digit8", 56},        {'(', "Digit9", 57},
        {')', "Digit0", 48},       {'-', "Minus", 189},        {'_', "Minus", 189},
        {'=', "Equal", 187},       {'+', "Equal", 187},        {'[', "BracketLeft", 219},
        {'{', "BracketLeft", 219}, {']', "BracketRight", 221}, {'}', "BracketRight", 221},
        {'\\', "Backslash", 220},  {'|', "Backslash", 220},    {';', "Semicolon", 186},
        {':', "Semicolon", 186},   {'\'', "Quote", 222},       {'"', "Quote", 222},
        {',', "Comma", 188},       {'<', "Comma", 188},        {'.', "Period", 190},
        {'>', "Period", 190},      {'/', "Slash", 191},        {'?', "Slash", 191},
        {'`', "Backquote", 192},   {'~', "Backquote", 192},
    };
    for (const auto& p : kPunct)
        if (p.ch == static_cast<char>(c)) return KeyDefinition{t, p.code, p.key_code, t};
    return std::nullopt;
}

Status<std::string> type_text(const DevToolsPage& page, const std::string& text,
                              const CancelFlag* cancel) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Anything beyond ASCII has no key: name the whole character.
            ++i;
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
            return err("Key not found: " + text.substr(start, i - start));
        }
        ++i;
        auto key = key_for(c);
        if (!key) return err("Key not found: " + text.substr(start, 1));
        json down = {{"type", key->text.empty() ? "rawKeyDown" : "keyDown"},
                     {"key", key->key},
                     {"code", key->code},
                     {"windowsVirtualKeyCode", key->key_code}};
        if (!key->text.empty()) {
            down["text"] = key->text;
            down["unmodifiedText"] = key->text;
        }
        if (auto r = page.call("Input.dispatchKeyEvent", down, cancel); !r) return err(r.error());
        json up = {{"type", "keyUp"},
                   {"key", key->key},
                   {"code", key->code},
                   {"windowsVirtualKeyCode", key->key_code}};
        if (auto r = page.call("Input.dispatchKeyEvent", up, cancel); !r) return err(r.error());
    }
    return Unit{};
}

}  // namespace devtools

namespace {
std::atomic<bool> g_pages_read_only{false};
}  // namespace

void set_pages_read_only(bool read_only) {
    g_pages_read_only = read_only;
}

bool pages_read_only() {
    return g_pages_read_only;
}

}  // namespace zv::platform
