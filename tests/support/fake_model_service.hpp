// A fake OpenAI-compatible chat service on 127.0.0.1 that answers each request by what it holds
// (a marker in the system prompt, the tool results so far), so concurrent agents get their own
// scripts in any order. Answers stream as server-sent events: text, tool calls and usage (or come
// as one completion when the request asks for no stream); an answer can also fail with a status or
// stall until the client goes away or stalls are released.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_server.hpp"

namespace zv::test {

// What the service read from one request.
struct ModelCall {
    nlohmann::json body;
    std::string system;  // the system message's text
    std::vector<nlohmann::json> messages;
    std::vector<std::string> tool_results;  // contents of the tool messages, in order
    std::vector<std::string> tool_names;    // names of the offered tools
    bool mentions(std::string_view marker) const;
};

struct ModelToolCall {
    std::string id;
    std::string name;
    nlohmann::json arguments;
    // Sent as the arguments' text when set, byte for byte: texts no JSON value prints as.
    std::string raw = {};
    bool without_id = false;  // the "id" key left out
    std::string text() const { return raw.empty() ? arguments.dump() : raw; }
};

struct ModelAnswer {
    std::string text;
    std::vector<ModelToolCall> calls;
    std::uint32_t input_tokens = 10;
    std::uint32_t output_tokens = 5;
    int fail_status = 0;  // non-zero: answer with this status and an error body
    bool stall = false;   // send one text piece, then nothing until released or the client leaves

    static ModelAnswer say(std::string t) {
        ModelAnswer a;
        a.text = std::move(t);
        return a;
    }
    static ModelAnswer call(std::string id, std::string name, nlohmann::json args) {
        ModelAnswer a;
        a.calls.push_back({std::move(id), std::move(name), std::move(args)});
        return a;
    }
};

class FakeModelService {
  public:
    using Script = std::function<ModelAnswer(const ModelCall&)>;
    explicit FakeModelService(Script script);
    ~FakeModelService();

    // The base URL a provider of kind "openai" is pointed at.
    std::string base_url() const { return server_.base_url(); }
    std::vector<ModelCall> calls() const;
    void release_stalls();
    // Requests that are stalled right now.
    int stalled() const { return stalled_->load(); }

  private:
    Script script_;
    mutable std::mutex mu_;  // guards calls_
    std::vector<ModelCall> calls_;
    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> stalled_ = std::make_shared<std::atomic<int>>(0);
    FakeHttpServer server_;  // last: stopped before what its handler uses goes
};

}  // namespace zv::test
