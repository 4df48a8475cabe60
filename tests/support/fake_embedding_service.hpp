// A fake embedding service on 127.0.0.1 for tests: the Ollama ("/api/embed") and OpenAI-compatible
// ("/embeddings", "/embeddings/multimodal") routes, answering with deterministic vectors: a hashed
// bag of words in which a small synonym table is folded together, so a text said in other words
// of the same meaning lands close. Answers can be scripted (status, raw or non-JSON bodies, delays,
// stalls); every request is recorded with its headers and body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http_server.hpp"

namespace zv::test {

class FakeEmbeddingService {
  public:
    struct Script {
        int status = 200;
        // The body as sent; absent: the vector of the request's text in the route's shape.
        std::optional<std::string> body = std::nullopt;
        std::string content_type = "application/json";
        std::chrono::milliseconds delay{0};
        // Answers nothing until release_stalls() or the service's end.
        bool stall = false;
        // OpenAI routes: "data" as an object instead of an array of one.
        bool data_as_object = false;
    };

    explicit FakeEmbeddingService(std::size_t dimension = 64);
    ~FakeEmbeddingService();
    FakeEmbeddingService(const FakeEmbeddingService&) = delete;
    FakeEmbeddingService& operator=(const FakeEmbeddingService&) = delete;

    // "http://127.0.0.1:<port>"
    std::string base_url() const { return server_.base_url(); }
    // A base URL that holds `host` as its first path part ("…/<host>/v1"), served as well.
    std::string base_url_with(std::string_view host);

    // The next requests answer with these scripts, in order; after them, `fallback`.
    void push(Script s);
    void set_fallback(Script s);
    void release_stalls();
    // Requests that arrived (whole) and requests now held by a stall.
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    int stalled_now() const;
    // Waits until `n` requests arrived; false when `timeout` passes first.
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout) const;

    // The vector the service gives a text (unit length).
    std::vector<float> vector_for(std::string_view text) const;
    static double cosine(const std::vector<float>& a, const std::vector<float>& b);

  private:
    void answer(const std::string& route, const std::string& body, std::string& out_body,
                int& status, std::string& content_type);
    FakeHttpServer server_;
    std::size_t dimension_;
    mutable std::mutex mu_;  // guards scripts_, fallback_, released_, stopping_, stalled_
    mutable std::condition_variable cv_;
    std::deque<Script> scripts_;
    Script fallback_;
    bool released_ = false;
    bool stopping_ = false;
    int stalled_ = 0;
};

}  // namespace zv::test
