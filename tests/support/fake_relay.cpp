// The fake relay: Boost.Beast on one Asio thread; tests talk to it by posting into that thread.
#include "support/fake_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "support/test_tls.hpp"

namespace zv::test {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
// Makes co_await hand back the error code in a tuple instead of throwing, so the loops below can
// end quietly on an error.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// One open connection, as the test side sees it: queue a frame, or close.
struct Peer {
    // The flag is true for a binary frame. These closures hide whether the stream is TLS or plain,
    // and run on the io thread.
    std::function<void(std::string, bool)> send;
    std::function<void()> close;
    std::function<void()> drop;
};

}  // namespace

// Coroutines on the single io thread do all network work. Test threads reach the acceptor and the
// peers through on_io, and read the counters and lists under mu, waiting on cv for changes.
struct FakeRelay::Impl {
    net::io_context ioc;
    // Keeps ioc.run() going while nothing is pending, as after stop(), so that a later start()
    // still has a thread to run on.
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    std::optional<ssl::context> tls;
    std::shared_ptr<tcp::acceptor> acceptor;
    std::vector<std::shared_ptr<tcp::acceptor>>
        old_acceptors;  // closed, kept for their last accept
    // 0 asks the system for a free port. listen() stores the real one, so a restart comes back at
    // the same URL.
    int port = 0;
    std::thread thread;

    // Touched on the io thread only.
    std::vector<std::shared_ptr<Peer>> peers;

    mutable std::mutex mu;  // guards everything below
    mutable std::condition_variable cv;
    Mode mode = Mode::Accept;
    int connections = 0;
    int attempts = 0;
    int open = 0;
    std::vector<std::string> targets;
    std::vector<RelayFrame> frames;
    std::vector<std::chrono::steady_clock::time_point> attempt_times;
    std::function<void(const RelayFrame&)> on_frame;
    bool keep_frames = true;

    // Called by the constructor before the io thread exists, and later by start() on that thread.
    void listen() {
        acceptor = std::make_shared<tcp::acceptor>(ioc);
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        acceptor->open(ep.protocol());
        acceptor->set_option(net::socket_base::reuse_address(true));
        // Sockets of the last run on this port may take a moment to let it go.
        boost::system::error_code ec;
        // Only "address in use" is tried again, for about 2 s at most (100 times 20 ms); the
        // calling thread is blocked meanwhile. Other errors leave the loop and are thrown below.
        for (int i = 0; i < 100; ++i) {
            acceptor->bind(ep, ec);
            if (ec != net::error::address_in_use) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ec) throw boost::system::system_error(ec);
        acceptor->listen();
        port = acceptor->local_endpoint().port();
        net::co_spawn(ioc, accept_loop(acceptor), net::detached);
    }

    // Holds its own share of the acceptor, because stop() takes the member away while an accept is
    // still pending; that accept then fails and ends the loop. Each connection gets its own
    // coroutine, so a slow handshake does not hold up the next accept.
    net::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acc) {
        for (;;) {
            if (!acc->is_open()) co_return;
            auto [ec, sock] = co_await acc->async_accept(kTuple);
            if (ec) co_return;
            {
                std::lock_guard lk(mu);
                // Counted at the TCP accept, before TLS and HTTP, so refused and broken handshakes
                // are attempts too.
                ++attempts;
                attempt_times.push_back(std::chrono::steady_clock::now());
            }
            cv.notify_all();
            if (tls) {
                auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
                    std::move(sock), *tls);
                net::co_spawn(ioc, serve_tls(ws), net::detached);
            } else {
                auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(sock));
                net::co_spawn(ioc, serve(ws), net::detached);
            }
        }
    }

    template <class Ws>
    net::awaitable<void> serve_tls(std::shared_ptr<Ws> ws) {
        auto [ec] = co_await ws->next_layer().async_handshake(ssl::stream_base::server, kTuple);
        // A failed TLS handshake leaves an attempt but no target and no connection.
        if (ec) co_return;
        co_await serve(ws);
    }

    // Reads the HTTP upgrade request itself instead of leaving it to the websocket stream, so that
    // the target can be noted and the request refused with a plain HTTP answer. After the upgrade
    // it registers a peer and reads frames until the connection ends.
    template <class Ws>
    net::awaitable<void> serve(std::shared_ptr<Ws> ws) {
        beast::flat_buffer buf;
        beast::http::request<beast::http::string_body> req;
        auto [rec, n] = co_await beast::http::async_read(ws->next_layer(), buf, req, kTuple);
        (void)n;
        if (rec) co_return;
        Mode m;
        {
            std::lock_guard lk(mu);
            // The mode is taken once per request; a later set_mode() does not touch a connection
            // already past this point.
            m = mode;
            targets.emplace_back(req.target());
        }
        if (m == Mode::Refuse) {
            beast::http::response<beast::http::string_body> res{beast::http::status::forbidden,
                                                                req.version()};
            res.body() = "refused";
            res.prepare_payload();
            co_await beast::http::async_write(ws->next_layer(), res, kTuple);
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        // Takes the request already read; the overload without it would wait for another one.
        auto [aec] = co_await ws->async_accept(req, kTuple);
        if (aec) co_return;
        int id;
        {
            std::lock_guard lk(mu);
            // Ids start at 1 and go into each RelayFrame, so frames of different connections can
            // be told apart.
            id = ++connections;
            ++open;
        }
        cv.notify_all();
        // Counts as a connection but never enters peers, so the send methods cannot pick it.
        if (m == Mode::AcceptAndClose) {
            co_await ws->async_close(websocket::close_code::normal, kTuple);
            finish();
            co_return;
        }
        auto peer = std::make_shared<Peer>();
        // A websocket stream allows one async_write at a time, so frames wait here and a single
        // writer drains them in order. Three sends in a row start one writer; the other two just
        // add to the queue. No lock is needed, as all of it runs on the io thread.
        auto queue = std::make_shared<std::deque<std::pair<std::string, bool>>>();
        auto writing = std::make_shared<bool>(false);
        std::weak_ptr<Peer> weak = peer;
        peer->send = [this, ws, queue, writing](std::string text, bool binary) {
            queue->emplace_back(std::move(text), binary);
            if (*writing) return;
            *writing = true;
            // co_spawn is given the lambda, not the result of calling it, so the captures live as
            // long as the coroutine.
            net::co_spawn(
                ioc,
                [ws, queue, writing]() -> net::awaitable<void> {
                    while (!queue->empty()) {
                        // Moved into the coroutine first, since the write only refers to the bytes
                        // and they must last until it is done.
                        auto [text, binary] = std::move(queue->front());
                        queue->pop_front();
                        // Set before each write, because text and binary frames share the queue.
                        ws->binary(binary);
                        auto [ec, n] = co_await ws->async_write(net::buffer(text), kTuple);
                        (void)n;
                        if (ec) break;
                    }
                    *writing = false;
                },
                net::detached);
        };
        // Starts the closing handshake; the handler holds ws until it is over. The pending read
        // then fails and serve() cleans up.
        peer->close = [ws] {
            ws->async_close(websocket::close_code::normal, [ws](beast::error_code) {});
        };
        // Closes the TCP socket with no close frame, as a lost connection would look to the
        // client.
        peer->drop = [ws] {
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).socket().close(ignored);
        };
        // No co_await stands between the notify above and this line, so a test woken by
        // wait_connections() that then posts a send finds the peer listed. Keep it that way.
        peers.push_back(peer);
        for (;;) {
            beast::flat_buffer data;
            auto [ec, len] = co_await ws->async_read(data, kTuple);
            (void)len;
            if (ec) break;
            RelayFrame f{beast::buffers_to_string(data.data()), !ws->got_text(), id};
            std::function<void(const RelayFrame&)> cb;
            {
                std::lock_guard lk(mu);
                if (keep_frames) frames.push_back(f);
                // Copied under the lock and called without it, so the callback may use the locking
                // getters. The frame is stored first, so frames() already holds it then.
                cb = on_frame;
            }
            cv.notify_all();
            if (cb) cb(f);
        }
        // Done before finish(), so once wait_open(false) returns true the send methods find no
        // peer left from the closed connections.
        std::erase(peers, peer);
        finish();
    }

    void finish() {
        {
            std::lock_guard lk(mu);
            --open;
        }
        cv.notify_all();
    }

    // Runs `fn` on the io thread and waits for it.
    template <class F>
    auto on_io(F fn) -> decltype(fn()) {
        // The task carries the result, or an exception such as a failed bind in start(), back to
        // the caller. Must not be called on the io thread, and so not from an on_frame callback:
        // get() would wait for a task that cannot run.
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto fut = task.get_future();
        net::post(ioc, [&task] { task(); });
        return fut.get();
    }
};

FakeRelay::FakeRelay(const TestTls* tls, int port) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain_file(tls->cert_file.string());
        impl_->tls->use_private_key_file(tls->key_file.string(), ssl::context::pem);
    }
    impl_->port = port;
    // Listening before the thread starts means that a bind error leaves the constructor with no
    // thread to join, and that port() and url() are valid once it returns.
    impl_->listen();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeRelay::~FakeRelay() {
    // Needs the io thread still running, so it comes before ioc.stop(); the join comes before
    // impl_ is destroyed.
    stop();
    impl_->work.reset();
    impl_->ioc.stop();
    impl_->thread.join();
}

int FakeRelay::port() const {
    return impl_->port;
}

std::string FakeRelay::url(const std::string& host) const {
    return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(impl_->port) +
           "/api/v1/tunnel/ws";
}

void FakeRelay::set_mode(Mode mode) {
    std::lock_guard lk(impl_->mu);
    impl_->mode = mode;
}

// A second call finds no acceptor and closes nothing new. The reading coroutines notice the closed
// sockets only afterwards, so connections may still count as open on return; wait_open(false)
// waits for that.
void FakeRelay::stop() {
    impl_->on_io([this] {
        if (impl_->acceptor) {
            beast::error_code ignored;
            impl_->acceptor->close(ignored);
            impl_->old_acceptors.push_back(std::move(impl_->acceptor));
            impl_->acceptor.reset();
        }
        for (auto& p : impl_->peers) p->drop();
    });
}

void FakeRelay::start() {
    impl_->on_io([this] {
        if (!impl_->acceptor) impl_->listen();
    });
}

// Goes to the newest open connection. True means the frame was queued, not that it arrived; false
// means there is no peer.
bool FakeRelay::send_text(const std::string& text) {
    return impl_->on_io([&] {
        if (impl_->peers.empty()) return false;
        impl_->peers.back()->send(text, false);
        return true;
    });
}

bool FakeRelay::send_binary(const std::string& bytes) {
    return impl_->on_io([&] {
        if (impl_->peers.empty()) return false;
        impl_->peers.back()->send(bytes, true);
        return true;
    });
}

// Returns once the close has been started, not when it is finished.
bool FakeRelay::close_connection() {
    return impl_->on_io([&] {
        if (impl_->peers.empty()) return false;
        impl_->peers.back()->close();
        return true;
    });
}

// The total so far; it does not go down when a connection ends.
int FakeRelay::connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->connections;
}

int FakeRelay::attempts() const {
    std::lock_guard lk(impl_->mu);
    return impl_->attempts;
}

std::vector<std::string> FakeRelay::handshake_targets() const {
    std::lock_guard lk(impl_->mu);
    return impl_->targets;
}

std::vector<RelayFrame> FakeRelay::frames() const {
    std::lock_guard lk(impl_->mu);
    return impl_->frames;
}

std::vector<std::chrono::steady_clock::time_point> FakeRelay::attempt_times() const {
    std::lock_guard lk(impl_->mu);
    return impl_->attempt_times;
}

// The predicate runs with mu held, so it must not call the getters that lock it. It sees all kept
// frames since the relay was made, across restarts.
bool FakeRelay::wait_frames(const std::function<bool(const std::vector<RelayFrame>&)>& pred,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return pred(impl_->frames); });
}

bool FakeRelay::wait_connections(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->connections >= n; });
}

// True waits for at least one open connection, false for none: with two open, closing one does not
// satisfy wait_open(false).
bool FakeRelay::wait_open(bool open, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return (impl_->open > 0) == open; });
}

// Replaces the earlier callback; an empty function turns it off.
void FakeRelay::on_frame(std::function<void(const RelayFrame&)> fn) {
    std::lock_guard lk(impl_->mu);
    impl_->on_frame = std::move(fn);
}

}  // namespace zv::test

namespace zv::test {

// Switched off, new frames still reach on_frame but are no longer stored, so wait_frames() does
// not see them. Frames already kept stay.
void FakeRelay::keep_frames(bool keep) {
    std::lock_guard lk(impl_->mu);
    impl_->keep_frames = keep;
}

}  // namespace zv::test
