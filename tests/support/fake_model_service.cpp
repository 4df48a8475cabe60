// The fake chat service: one handler for both chat paths, reading the request into a ModelCall
// and writing the scripted answer as a stream.
#include "support/fake_model_service.hpp"

#include <httplib.h>

#include <thread>

namespace zv::test {

// Searches the joined system text first, then each message of whatever role whose content is a
// plain string; content given as a list of parts is skipped. An empty marker matches every call.
bool ModelCall::mentions(std::string_view marker) const {
    if (system.find(marker) != std::string::npos) return true;
    for (const auto& m : messages)
        if (m.contains("content") && m["content"].is_string() &&
            m["content"].get<std::string>().find(marker) != std::string::npos)
            return true;
    return false;
}

namespace {

// The blank line ends the event. dump() escapes line breaks inside strings, so the JSON stays on
// the one data line.
std::string sse(const nlohmann::json& j) {
    return "data: " + j.dump() + "\n\n";
}

// Text comes first, then one chunk per tool call with its arguments whole, then usage with an
// empty choices list, then the end mark. An answer with text and two calls gives five events.
std::string stream_body(const ModelAnswer& a) {
    std::string out;
    if (!a.text.empty()) out += sse({{"choices", {{{"delta", {{"content", a.text}}}}}}});
    for (std::size_t i = 0; i < a.calls.size(); ++i) {
        const auto& c = a.calls[i];
        nlohmann::json call = {{"index", i},
                               {"id", c.id},
                               {"type", "function"},
                               {"function", {{"name", c.name}, {"arguments", c.text()}}}};
        // Erased rather than sent empty, so the client meets a call that lacks the key.
        if (c.without_id) call.erase("id");
        out += sse({{"choices", {{{"delta", {{"tool_calls", nlohmann::json::array({call})}}}}}}});
    }
    out += sse({{"choices", nlohmann::json::array()},
                {"usage",
                 {{"prompt_tokens", a.input_tokens},
                  {"completion_tokens", a.output_tokens},
                  {"total_tokens", a.input_tokens + a.output_tokens}}}});
    out += "data: [DONE]\n\n";
    return out;
}

// The whole answer as one completion, for requests that ask for no stream.
std::string completion_body(const ModelAnswer& a) {
    nlohmann::json message = {{"role", "assistant"}, {"content", a.text}};
    for (const auto& c : a.calls) {
        nlohmann::json call = {{"id", c.id},
                               {"type", "function"},
                               {"function", {{"name", c.name}, {"arguments", c.text()}}}};
        if (c.without_id) call.erase("id");
        // The first push_back turns the missing key into an array, so an answer without calls has
        // no "tool_calls" at all.
        message["tool_calls"].push_back(std::move(call));
    }
    nlohmann::json body = {
        {"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}}},
        {"usage",
         {{"prompt_tokens", a.input_tokens},
          {"completion_tokens", a.output_tokens},
          {"total_tokens", a.input_tokens + a.output_tokens}}}};
    return body.dump();
}

}  // namespace

// Each request is parsed, recorded and shown to the script, whose answer is then sent in the first
// form that fits: failure status, stall, single completion, stream. A fail_status therefore wins
// over stall.
FakeModelService::FakeModelService(Script script) : script_(std::move(script)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        ModelCall call;
        // Parsing does not throw: a body that is not JSON still becomes a recorded call with empty
        // lists, and the script is still asked.
        call.body = nlohmann::json::parse(req.body, nullptr, false);
        if (call.body.is_object() && call.body.contains("messages")) {
            for (const auto& m : call.body["messages"]) {
                call.messages.push_back(m);
                auto role = m.value("role", "");
                auto content = m.contains("content") && m["content"].is_string()
                                   ? m["content"].get<std::string>()
                                   : std::string();
                // Several system messages are joined with nothing between them. A tool message
                // without string content adds an empty entry below, so tool_results keeps one
                // entry per tool message.
                if (role == "system") call.system += content;
                if (role == "tool") call.tool_results.push_back(content);
            }
        }
        if (call.body.is_object() && call.body.contains("tools"))
            for (const auto& t : call.body["tools"])
                if (t.contains("function"))
                    call.tool_names.push_back(t["function"].value("name", ""));
        {
            // Recorded before the script runs, and the lock is let go first, so a script may
            // itself call calls(). Nothing here keeps two scripts from running at once; a script
            // with state must guard it.
            std::lock_guard lk(mu_);
            calls_.push_back(call);
        }
        auto answer = script_(call);
        if (answer.fail_status) {
            res.status = answer.fail_status;
            res.set_content(R"({"error":{"message":"scripted failure"}})", "application/json");
            return;
        }
        if (answer.stall) {
            // The provider runs after this handler has returned, so it takes its own shares of the
            // flag and the counter.
            auto released = released_;
            auto stalled = stalled_;
            res.set_chunked_content_provider(
                "text/event-stream",
                [released, stalled, sent = false](std::size_t, httplib::DataSink& sink) mutable {
                    if (!sent) {
                        sent = true;
                        ++*stalled;
                        auto first = sse({{"choices", {{{"delta", {{"content", "thinking "}}}}}}});
                        sink.write(first.data(), first.size());
                    }
                    // Looks every 10 ms for a release or a client that has left.
                    while (!released->load() && sink.is_writable())
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    --*stalled;
                    return false;  // the connection is dropped
                });
            return;
        }
        // A request without "stream" gets the streamed form.
        auto streamed = call.body.is_object() ? call.body.value("stream", true) : true;
        if (!streamed) {
            res.set_content(completion_body(answer), "application/json");
            return;
        }
        res.set_content(stream_body(answer), "text/event-stream");
    };
    server_.on_handler("POST", "/v1/chat/completions", handler);
    server_.on_handler("POST", "/chat/completions", handler);
}

FakeModelService::~FakeModelService() {
    // server_ is destroyed after this body, and a provider still in its wait loop could hold that
    // up.
    release_stalls();
}

std::vector<ModelCall> FakeModelService::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

void FakeModelService::release_stalls() {
    // Never set back: later stalled answers send their first piece and drop at once.
    released_->store(true);
}

}  // namespace zv::test
