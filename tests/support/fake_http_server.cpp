// The fake HTTP service: one cpp-httplib server per instance, every request recorded before it is
// routed.
#include "support/fake_http_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>

#include "support/test_tls.hpp"

namespace zv::test {
namespace {

// Runs a real HTTP server on a thread of its own and answers from a table of routes that tests may
// change while it runs. Each request passes through dispatch(), which records it, picks a route
// under the lock and then answers without the lock. Streamed bodies are produced later by a
// provider that can pause, stall or repeat. One mutex guards the routes, the record and the flags,
// and one condition variable serves paused and stalled streams as well as tests waiting for
// abandoned ones.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// The registering functions fill exactly one of reply, stream and handler, and dispatch() uses the
// one it finds. The catch-all route leaves method and path empty.
struct FakeHttpServer::Route {
    std::string method;
    std::string path;
    std::optional<Reply> reply;
    std::optional<StreamReply> stream;
    Handler handler;
};

std::string RecordedRequest::header(const std::string& name) const {
    // Names are stored in lower case by dispatch(), so the lookup must fold its argument the same
    // way.
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::has_header(const std::string& name) const {
    return headers.count(lower(name)) > 0;
}

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {
    start();
}

FakeHttpServer::FakeHttpServer(const TestTls& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.cert_file.c_str(), tls.key_file.c_str())),
      tls_(true) {
    if (!server_->is_valid()) throw std::runtime_error("fake HTTPS server: bad certificate");
    start();
}

void FakeHttpServer::start() {
    server_->set_keep_alive_timeout(1);
    // A stalled or endless stream keeps its worker for as long as it lasts, so 16 such streams
    // occupy the whole pool. The server takes ownership of the pool.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Catch-all routes (not a pre-routing hook, which runs before the body is read).
    auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_->Get(".*", all);
    server_->Post(".*", all);
    server_->Put(".*", all);
    server_->Patch(".*", all);
    server_->Delete(".*", all);
    server_->Options(".*", all);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake HTTP server: cannot bind 127.0.0.1");
    // listen_after_bind() blocks until the server stops, hence the separate thread. Binding first
    // means port_ is known before the constructor returns.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lk(mu_);
        // Must come before stop() and join(): a stalled stream would otherwise keep its worker
        // waiting and the join would not return.
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::base_url() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Reply reply) {
    auto r = std::make_shared<Route>();
    r->method = method;
    r->path = path;
    r->reply = std::move(reply);
    std::lock_guard lk(mu_);
    // Removal and insertion share one lock, so no request sees the path without a route. A request
    // already being answered keeps the old route alive through its shared_ptr.
    std::erase_if(routes_, [&](auto& x) { return x->method == method && x->path == path; });
    routes_.push_back(std::move(r));
}

void FakeHttpServer::on_stream(const std::string& method, const std::string& path,
                               StreamReply reply) {
    auto r = std::make_shared<Route>();
    r->method = method;
    r->path = path;
    r->stream = std::move(reply);
    std::lock_guard lk(mu_);
    std::erase_if(routes_, [&](auto& x) { return x->method == method && x->path == path; });
    routes_.push_back(std::move(r));
}

void FakeHttpServer::on_handler(const std::string& method, const std::string& path,
                                Handler handler) {
    auto r = std::make_shared<Route>();
    r->method = method;
    r->path = path;
    r->handler = std::move(handler);
    std::lock_guard lk(mu_);
    std::erase_if(routes_, [&](auto& x) { return x->method == method && x->path == path; });
    routes_.push_back(std::move(r));
}

void FakeHttpServer::on_any(Reply reply) {
    auto r = std::make_shared<Route>();
    r->reply = std::move(reply);
    std::lock_guard lk(mu_);
    // Used only when no registered route matches; specific routes still win.
    any_ = std::move(r);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
}

RecordedRequest FakeHttpServer::last_request() const {
    std::lock_guard lk(mu_);
    if (requests_.empty()) {
        // Marks the test as failed but lets it run on with an empty record, as back() on an empty
        // vector is undefined.
        ADD_FAILURE() << "the fake server received no request";
        return {};
    }
    return requests_.back();
}

void FakeHttpServer::release_stalls() {
    {
        std::lock_guard lk(mu_);
        // Stays set, so streams that reach their stall later end at once too.
        released_ = true;
    }
    cv_.notify_all();
}

int FakeHttpServer::abandoned_streams() const {
    std::lock_guard lk(mu_);
    return abandoned_;
}

bool FakeHttpServer::wait_abandoned(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return abandoned_ >= n; });
}

void FakeHttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [k, v] : req.headers) rec.headers.emplace(lower(k), v);
    rec.body = req.body;
    for (const auto& [name, part] : req.files)
        rec.form_parts.push_back({part.name, part.filename, part.content});

    std::shared_ptr<Route> route;
    {
        std::lock_guard lk(mu_);
        // Recorded before the route lookup, so requests that end in 404 are counted as well.
        requests_.push_back(std::move(rec));
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            const auto& r = **it;
            if (r.method == req.method && r.path == req.path) {
                route = *it;
                break;
            }
        }
        if (!route) route = any_;
    }
    if (!route) {
        res.status = 404;
        res.set_content("no route", "text/plain");
        return;
    }
    if (route->handler) {
        // Called without mu_, so a handler may block for long or call this server's own methods
        // without a deadlock.
        route->handler(req, res);
    } else if (route->reply) {
        res.status = route->reply->status;
        for (const auto& [k, v] : route->reply->headers) res.set_header(k, v);
        res.set_content(route->reply->body, route->reply->content_type);
    } else if (route->stream) {
        serve_stream(*route->stream, res);
    }
}

// The provider holds its own copy of s, because the route may be replaced and freed while the body
// is still being sent.
void FakeHttpServer::serve_stream(const StreamReply& s, httplib::Response& res) {
    res.status = s.status;
    // The provider runs on the server's worker thread after this returns; `this` outlives it
    // because the destructor stops the server (and so its workers) first.
    res.set_chunked_content_provider(s.content_type, [this, s](size_t, httplib::DataSink& sink) {
        // Returns true when the full time has passed and false as soon as the server is stopping,
        // which ends the stream early.
        auto pause = [&](std::chrono::milliseconds d) {
            std::unique_lock lk(mu_);
            return !cv_.wait_for(lk, d, [&] { return stopping_; });
        };
        for (const auto& c : s.chunks) {
            if (s.delay.count() > 0 && !pause(s.delay)) return false;
            if (!sink.write(c.data(), c.size())) return false;
        }
        switch (s.end) {
            case StreamReply::End::Finish:
                // Sends the closing chunk of the chunked body. The endings that return false leave
                // it out, so the client sees a broken transfer.
                sink.done();
                return true;
            case StreamReply::End::Cut:
                return false;
            case StreamReply::End::Stall: {
                std::unique_lock lk(mu_);
                cv_.wait(lk, [&] { return stopping_ || released_; });
                return false;
            }
            case StreamReply::End::Endless:
                for (;;) {
                    // The 1 ms minimum keeps a zero delay from becoming a busy loop.
                    if (!pause(std::max(s.delay, std::chrono::milliseconds(1)))) return false;
                    if (!sink.is_writable() ||
                        !sink.write(s.repeat_chunk.data(), s.repeat_chunk.size())) {
                        {
                            std::lock_guard lk(mu_);
                            // Only this loop counts a lost client; a failed write among the
                            // scripted chunks above does not.
                            ++abandoned_;
                        }
                        // Waiters on cv_ wait for different conditions, so all are woken and each
                        // checks its own.
                        cv_.notify_all();
                        return false;
                    }
                }
        }
        return false;
    });
}

}  // namespace zv::test
