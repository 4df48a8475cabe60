// A fake HTTP service on 127.0.0.1 (random port) for tests: scripted replies, server-sent-event
// streams cut into chosen chunks, streams that stall, break off or never end, and a record of
// every request it received. Also serves as a fake forward proxy (requests in absolute form).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zv::test {

struct RecordedRequest {
    std::string method;
    std::string path;    // path as routed
    std::string target;  // the request line's target (absolute URL when sent to a proxy)
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    // A multipart form's parts, as the server parsed them (its body is then empty).
    struct FormPart {
        std::string name;
        std::string filename;
        std::string content;
    };
    std::vector<FormPart> form_parts;

    // The first value of a header (name in any case); empty when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// A complete reply.
struct Reply {
    Reply(int status_ = 200, std::string body_ = {}, std::string content_type_ = "application/json",
          std::vector<std::pair<std::string, std::string>> headers_ = {})
        : status(status_),
          body(std::move(body_)),
          content_type(std::move(content_type_)),
          headers(std::move(headers_)) {}
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

// A reply whose body is written piece by piece.
struct StreamReply {
    enum class End {
        Finish,   // end the body properly
        Cut,      // drop the connection mid-body
        Stall,    // send nothing more until release_stalls() or the server stops
        Endless,  // repeat `repeat_chunk` every `delay` until the client goes away
    };
    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<std::string> chunks;     // each written (and flushed) as one piece
    std::chrono::milliseconds delay{0};  // pause before each piece
    End end = End::Finish;
    std::string repeat_chunk;  // for Endless
};

struct TestTls;

class FakeHttpServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeHttpServer();
    // Serves HTTPS with the test certificate; base_url() then begins with "https://".
    explicit FakeHttpServer(const TestTls& tls);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" ("https://" when serving TLS)
    std::string base_url() const;

    // Routes take an exact path, or a regular expression when `pattern` is true. A later route
    // for the same method and path replaces the earlier one. Unrouted requests get 404.
    void on(const std::string& method, const std::string& path, Reply reply);
    void on_stream(const std::string& method, const std::string& path, StreamReply reply);
    void on_handler(const std::string& method, const std::string& path, Handler handler);
    // Answers every request of every method (a proxy sees absolute URLs as paths).
    void on_any(Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // The last request received; fails the test when there is none.
    RecordedRequest last_request() const;

    // Lets every stalled stream end (as a cut connection).
    void release_stalls();
    // Number of streams that ended because the client went away (Endless mode).
    int abandoned_streams() const;
    // Waits until at least `n` streams were abandoned; false when `timeout` passes first.
    bool wait_abandoned(int n, std::chrono::milliseconds timeout) const;

  private:
    struct Route;
    void start();
    void dispatch(const httplib::Request& req, httplib::Response& res);
    void serve_stream(const StreamReply& s, httplib::Response& res);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;

    mutable std::mutex mu_;  // guards routes_, any_, requests_, released_, stopping_, abandoned_
    mutable std::condition_variable cv_;
    std::vector<std::shared_ptr<Route>> routes_;
    std::shared_ptr<Route> any_;
    std::vector<RecordedRequest> requests_;
    bool released_ = false;
    bool stopping_ = false;
    int abandoned_ = 0;
};

}  // namespace zv::test
