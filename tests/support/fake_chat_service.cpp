// The fake chat service: each request is read, checked, given its kind and answered from that
// kind's script, streamed as server-sent events or sent whole, as the request asked.
#include "support/fake_chat_service.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace zv::test {

using nlohmann::json;

namespace {

// Plays the server side of a chat completions service for tests. A POST is parsed into a ChatCall
// and checked for conversation mistakes; handle then gives it a kind, takes an answer from that
// kind's script, records the call and sends the answer or acts out its fault. Test code and
// request handlers meet in State, under one mutex, with one condition variable to wake waiters.
// Bodies are written by callbacks that run after handle has returned, so these hold State through
// a shared pointer. An answer has to be scripted before its request arrives, otherwise the kind's
// default is sent.
bool starts_with(const std::string& s, std::string_view p) {
    return s.compare(0, p.size(), p) == 0;
}

// Null content, as in an assistant message that only calls tools, gives an empty string. Parts are
// joined without a separator, so "ab" and "c" give "abc", and parts of another type are skipped.
std::string text_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    // Content given as parts: the text parts joined.
    std::string out;
    if (v.is_array())
        for (const auto& p : v)
            if (p.is_object() && p.value("type", "") == "text") out += p.value("text", "");
    return out;
}

}  // namespace

ChatAnswer ChatAnswer::reply(std::string text) {
    ChatAnswer a;
    a.text = std::move(text);
    return a;
}

// Leaves finish_reason unset; finish_of then derives "tool_calls" from the list, or "stop" if the
// list is empty.
ChatAnswer ChatAnswer::calls(std::vector<WireToolCall> calls, std::string text) {
    ChatAnswer a;
    a.text = std::move(text);
    a.tool_calls = std::move(calls);
    return a;
}

// An empty body is filled in by handle with a JSON error naming the status.
ChatAnswer ChatAnswer::http_error(int status, std::string body) {
    ChatAnswer a;
    a.fault = Fault::HttpError;
    a.status = status;
    a.error_body = std::move(body);
    return a;
}

// The partial text goes out first only on a streamed request; a whole answer stalls before any of
// its body is sent.
ChatAnswer ChatAnswer::stall(std::string partial_text) {
    ChatAnswer a;
    a.fault = Fault::Stall;
    a.text = std::move(partial_text);
    return a;
}

ChatAnswer ChatAnswer::cut(std::string partial_text) {
    ChatAnswer a;
    a.fault = Fault::Cut;
    a.text = std::move(partial_text);
    return a;
}

struct FakeChatService::State {
    // The three sources of an answer for one kind, tried in this order: the queue, whose entries
    // are used up one by one, then the responder, then the standing answer, which can be used
    // again and again.
    struct Script {
        std::deque<ChatAnswer> once;
        Responder responder;
        std::optional<ChatAnswer> standing;
    };

    mutable std::mutex mu;  // guards everything below
    // Shared by three kinds of waiter: pauses and holds, wait_for, and wait_stalled. Each of them
    // rechecks its own condition on waking, so changes are announced with notify_all; notify_one
    // could wake only a waiter whose condition still fails.
    mutable std::condition_variable cv;
    std::map<std::string, Script> scripts;
    std::vector<std::pair<std::string, Matcher>> kinds;
    std::vector<ChatCall> calls;
    bool stopping = false;
    bool released = false;
    int stalled = 0;

    // Waits `d` unless the service stops first; false when it stopped.
    bool is_stopping() {
        std::lock_guard lk(mu);
        return stopping;
    }
    // A zero or negative delay returns true without looking at stopping, so a loop that may run
    // without a delay has to ask is_stopping itself.
    bool pause(std::chrono::milliseconds d) {
        if (d.count() <= 0) return true;
        std::unique_lock lk(mu);
        return !cv.wait_for(lk, d, [&] { return stopping; });
    }
    // Holds until released, stopped or the client left.
    void hold(httplib::DataSink& sink) {
        std::unique_lock lk(mu);
        ++stalled;
        cv.notify_all();
        // A client that leaves does not signal the condition variable, so the wait wakes at least
        // every 20 ms to ask the sink. As released is never reset, a stall that begins after
        // release_stalls passes straight through.
        while (!stopping && !released) {
            cv.wait_for(lk, std::chrono::milliseconds(20));
            if (!sink.is_writable()) break;
        }
        --stalled;
        cv.notify_all();
    }
};

FakeChatService::FakeChatService() : state_(std::make_shared<State>()) {
    server_.on_handler(
        "POST", "/v1/chat/completions",
        [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

FakeChatService::~FakeChatService() {
    {
        std::lock_guard lk(state_->mu);
        // Set under the lock so that a waiter cannot check the flag, miss the change and then
        // sleep through the notification. Pauses and holds wake at once instead of running out
        // their time.
        state_->stopping = true;
    }
    state_->cv.notify_all();
}

std::string FakeChatService::base_url() const {
    return server_.base_url();
}

void FakeChatService::push_answer(const std::string& kind, ChatAnswer answer) {
    std::lock_guard lk(state_->mu);
    state_->scripts[kind].once.push_back(std::move(answer));
}

void FakeChatService::set_answer(const std::string& kind, ChatAnswer answer) {
    std::lock_guard lk(state_->mu);
    // Replaces the previous standing answer, while push_answer adds to a queue. Queued answers are
    // still used first, even if they were pushed later.
    state_->scripts[kind].standing = std::move(answer);
}

void FakeChatService::set_responder(const std::string& kind, Responder responder) {
    std::lock_guard lk(state_->mu);
    state_->scripts[kind].responder = std::move(responder);
}

void FakeChatService::add_kind(const std::string& kind, Matcher matcher) {
    std::lock_guard lk(state_->mu);
    // Order matters: handle takes the first matcher that accepts the call, so a narrow matcher has
    // to be added before a broad one that would also accept it.
    state_->kinds.emplace_back(kind, std::move(matcher));
}

FakeChatService::Matcher FakeChatService::prompt_starts_with(std::string prefix) {
    return [prefix = std::move(prefix)](const ChatCall& c) {
        return starts_with(c.first_user, prefix);
    };
}

FakeChatService::Matcher FakeChatService::prompt_contains(std::string text) {
    return [text = std::move(text)](const ChatCall& c) {
        return c.first_user.find(text) != std::string::npos;
    };
}

std::vector<ChatCall> FakeChatService::calls() const {
    std::lock_guard lk(state_->mu);
    return state_->calls;
}

std::vector<ChatCall> FakeChatService::calls(const std::string& kind) const {
    std::lock_guard lk(state_->mu);
    std::vector<ChatCall> out;
    for (const auto& c : state_->calls)
        if (c.kind == kind) out.push_back(c);
    return out;
}

std::size_t FakeChatService::count(const std::string& kind) const {
    std::lock_guard lk(state_->mu);
    std::size_t n = 0;
    for (const auto& c : state_->calls) n += c.kind == kind;
    return n;
}

// Counts the calls recorded since the service was created, not since this wait began: with two
// already there, waiting for n = 2 returns at once. A call is recorded before its answer is sent,
// so true means the request arrived, not that it was answered.
bool FakeChatService::wait_for(const std::string& kind, std::size_t n,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, timeout, [&] {
        std::size_t k = 0;
        for (const auto& c : state_->calls) k += c.kind == kind;
        return k >= n;
    });
}

// Counts streams held at this moment, so the number falls again when a client leaves or the stalls
// are released.
bool FakeChatService::wait_stalled(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, timeout, [&] { return state_->stalled >= n; });
}

std::vector<std::string> FakeChatService::problems() const {
    std::lock_guard lk(state_->mu);
    std::vector<std::string> out;
    // The number is the call's position in calls() counted from 0, so a problem marked "#2"
    // belongs to the third request.
    for (std::size_t i = 0; i < state_->calls.size(); ++i)
        for (const auto& p : state_->calls[i].problems)
            out.push_back("#" + std::to_string(i) + " " + state_->calls[i].kind + ": " + p);
    return out;
}

void FakeChatService::release_stalls() {
    {
        std::lock_guard lk(state_->mu);
        // Lets go of the held answers, but does not complete them: their callbacks return false
        // after hold, so the client sees a broken body without the closing chunks.
        state_->released = true;
    }
    state_->cv.notify_all();
}

// The answers for kinds that parse JSON keep the shape of such a reply, so a test that scripts
// nothing still gets something readable. A kind added with add_kind falls through to the last
// line.
ChatAnswer FakeChatService::default_answer(const std::string& kind) {
    if (kind == chat_kind::Turn) return ChatAnswer::reply("Done.");
    if (kind == chat_kind::Classification)
        return ChatAnswer::reply(R"({"domain":"Coding","confidence":0.9})");
    if (kind == chat_kind::Compression)
        return ChatAnswer::reply(R"([{"domain":"Coding","confidence":0.9,"keywords":["history"],)"
                                 R"("summary":"Earlier work on the project, compressed."}])");
    if (kind == chat_kind::TurnSummary)
        return ChatAnswer::reply(R"({"domain":"Coding","confidence":0.8,"keywords":["turn"],)"
                                 R"("summary":"The turn was summarised."})");
    if (kind == chat_kind::WebSummary) return ChatAnswer::reply("Summary of the page.");
    if (kind == chat_kind::Introduction)
        return ChatAnswer::reply(
            "A small test project written in C++. Primary tech stack: C++. Stage: Prototype. "
            "Role: Independent Developer.");
    return ChatAnswer::reply("OK.");
}

std::vector<std::string> FakeChatService::check_conversation(
    const std::vector<WireMessage>& messages) {
    std::vector<std::string> out;
    if (messages.empty()) {
        out.emplace_back("no messages");
        return out;
    }
    // Looks only at the first message that is not a system one, then stops. A conversation of
    // system messages alone passes this check.
    for (const auto& m : messages) {
        if (m.role == "system") continue;
        if (m.role != "user")
            out.push_back("the first message after the system ones is a " + m.role + " message");
        break;
    }
    // Ids are collected over the whole conversation, so reusing one in a later assistant message
    // is reported too, not just a repeat within one message.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& m = messages[i];
        const std::string at = "message " + std::to_string(i);
        if (m.role == "tool") {
            // Only reached when not inside the block of an assistant message (skipped below).
            out.push_back(at + ": tool result '" + m.tool_call_id + "' without its call");
            continue;
        }
        if (m.role != "assistant" || m.tool_calls.empty()) continue;
        // Counts the results still owed per id. Should one message use "a" twice, pending["a"] is
        // 2 and two results are needed to settle it.
        std::map<std::string, int> pending;
        for (const auto& c : m.tool_calls) {
            if (c.id.empty()) out.push_back(at + ": tool call '" + c.name + "' without an id");
            if (!ids.insert(c.id).second)
                out.push_back(at + ": tool call id '" + c.id + "' used twice");
            ++pending[c.id];
            auto args = json::parse(c.arguments, nullptr, false);
            if (args.is_discarded() || !args.is_object())
                out.push_back(at + ": arguments of '" + c.id + "' are not a JSON object");
        }
        // Results have to follow their assistant message directly; the block ends at the first
        // message with another role. A result whose id is unknown or already settled is reported,
        // but does not end the block.
        std::size_t j = i + 1;
        for (; j < messages.size() && messages[j].role == "tool"; ++j) {
            auto it = pending.find(messages[j].tool_call_id);
            if (it == pending.end() || it->second == 0) {
                out.push_back("message " + std::to_string(j) + ": tool result '" +
                              messages[j].tool_call_id + "' without its call");
                continue;
            }
            --it->second;
        }
        for (const auto& [id, n] : pending)
            if (n > 0) out.push_back(at + ": tool call '" + id + "' has no result");
        // Jumps to the last result of the block, since the loop adds one. With calls at message 3
        // and results at 4 and 5, j stops at 6, i becomes 5 and the loop goes on at 6. Without
        // results j is i + 1 and i stays as it was.
        i = j - 1;
    }
    return out;
}

namespace {

ChatCall read_call(const std::string& body) {
    ChatCall c;
    c.body = body;
    // Parsing without exceptions yields a discarded value on bad input, so a broken body becomes a
    // recorded problem and the request is still answered.
    auto j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        c.problems.emplace_back("the body is not a JSON object");
        return c;
    }
    c.model = j.value("model", "");
    c.stream = j.value("stream", false);
    // A negative or fractional limit is not an unsigned number and leaves max_tokens unset.
    if (j.contains("max_tokens") && j["max_tokens"].is_number_unsigned())
        c.max_tokens = j["max_tokens"].get<std::uint64_t>();
    if (j.contains("thinking") && j["thinking"].is_object())
        c.thinking_disabled = j["thinking"].value("type", "") == "disabled";
    if (j.contains("tools") && j["tools"].is_array())
        for (const auto& t : j["tools"])
            if (t.contains("function")) c.tool_names.push_back(t["function"].value("name", ""));
    if (!j.contains("messages") || !j["messages"].is_array()) {
        c.problems.emplace_back("no messages array");
        return c;
    }
    bool seen_user = false;
    for (const auto& m : j["messages"]) {
        WireMessage w;
        w.role = m.value("role", "");
        if (m.contains("content")) w.content = text_of(m["content"]);
        w.tool_call_id = m.value("tool_call_id", "");
        if (m.contains("tool_calls") && m["tool_calls"].is_array())
            for (const auto& tc : m["tool_calls"]) {
                WireToolCall call;
                call.id = tc.value("id", "");
                if (tc.contains("function") && tc["function"].is_object()) {
                    call.name = tc["function"].value("name", "");
                    call.arguments = tc["function"].value("arguments", "");
                }
                w.tool_calls.push_back(std::move(call));
            }
        if (w.role == "user") {
            // A flag rather than a test for empty text: a first user message with empty content
            // still counts as the first.
            if (!seen_user) c.first_user = w.content;
            seen_user = true;
            c.last_user = w.content;
        }
        c.messages.push_back(std::move(w));
    }
    // Runs on the parsed messages, so its problems are stored with the call and later come out of
    // problems() under that call's number.
    auto problems = FakeChatService::check_conversation(c.messages);
    c.problems.insert(c.problems.end(), problems.begin(), problems.end());
    return c;
}

// Used only when no added matcher accepted the call. The classifier is known by its system
// message, whether or not tools are offered; the other prompts are compared only when the request
// offers no tools, so a user turn with tools that happens to begin the same way remains a Turn.
std::string builtin_kind(const ChatCall& c) {
    for (const auto& m : c.messages)
        if (m.role == "system" && starts_with(m.content, "You are a domain classifier"))
            return chat_kind::Classification;
    if (c.tool_names.empty()) {
        const auto& p = c.first_user;
        if (starts_with(p, "You are a conversation compressor.")) return chat_kind::Compression;
        if (starts_with(p, "You are a conversation summarizer.")) return chat_kind::TurnSummary;
        if (starts_with(p, "Web page content:")) return chat_kind::WebSummary;
        if (starts_with(p, "Generate a project introduction")) return chat_kind::Introduction;
    }
    return chat_kind::Turn;
}

std::string sse(const std::string& data) {
    return "data: " + data + "\n\n";
}

json delta_chunk(json delta, const std::string& finish = {}) {
    json choice = {{"index", 0}, {"delta", std::move(delta)}};
    // Null on the content chunks; only the closing chunk built in plan_stream passes a reason.
    choice["finish_reason"] = finish.empty() ? json(nullptr) : json(finish);
    return {{"id", "chatcmpl-fake"},
            {"object", "chat.completion.chunk"},
            {"choices", json::array({std::move(choice)})}};
}

std::string finish_of(const ChatAnswer& a) {
    if (!a.finish_reason.empty()) return a.finish_reason;
    return a.tool_calls.empty() ? "stop" : "tool_calls";
}

// Without scripted usage, estimates a token per four bytes plus one, so neither count is zero: a
// body of 400 bytes gives 101 prompt tokens, and an answer of 10 bytes gives 3 completion tokens.
std::pair<std::uint32_t, std::uint32_t> usage_of(const ChatAnswer& a, const ChatCall& c) {
    if (a.usage) return *a.usage;
    std::size_t out = a.text.size() + a.reasoning.size();
    for (const auto& t : a.tool_calls) out += t.arguments.size() + t.name.size();
    return {static_cast<std::uint32_t>(c.body.size() / 4 + 1),
            static_cast<std::uint32_t>(out / 4 + 1)};
}

json usage_json(const ChatAnswer& a, const ChatCall& c) {
    auto u = usage_of(a, c);
    json out = {{"prompt_tokens", u.first}, {"completion_tokens", u.second}};
    if (!a.usage_without_total) out["total_tokens"] = u.first + u.second;
    return out;
}

// The streamed body: content chunks first, then the closing ones (finish, usage, [DONE]).
struct StreamPlan {
    std::vector<std::string> content;
    std::vector<std::string> closing;
};

StreamPlan plan_stream(const ChatAnswer& a, const ChatCall& c) {
    StreamPlan p;
    // Raw chunks replace the whole plan, with no finish, usage or [DONE] added. A script that
    // wants the stream to end properly has to include "[DONE]" as its last raw chunk.
    if (!a.raw_chunks.empty()) {
        for (const auto& d : a.raw_chunks) p.content.push_back(sse(d));
        return p;
    }
    if (!a.reasoning.empty())
        p.content.push_back(sse(delta_chunk({{"reasoning_content", a.reasoning}}).dump()));
    if (!a.text.empty()) {
        // A text_piece of 0 means one chunk; it also must not become the step, or the loop would
        // never advance. With "abcdef" and a piece of 4 the chunks carry "abcd" and "ef". Sizes
        // are in bytes.
        std::size_t step = a.text_piece ? a.text_piece : a.text.size();
        for (std::size_t at = 0; at < a.text.size(); at += step)
            p.content.push_back(sse(
                delta_chunk({{"role", "assistant"}, {"content", a.text.substr(at, step)}}).dump()));
    }
    for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
        const auto& t = a.tool_calls[i];
        // Only this first chunk carries the id and the name. The argument pieces that follow have
        // just the index, which is what a client must join them by.
        json head = {{"index", i},
                     {"id", t.id},
                     {"type", "function"},
                     {"function", {{"name", t.name}, {"arguments", ""}}}};
        p.content.push_back(sse(delta_chunk({{"tool_calls", json::array({head})}}).dump()));
        // The arguments in two pieces, as services send them.
        std::size_t half = t.arguments.size() / 2;
        for (auto piece : {t.arguments.substr(0, half), t.arguments.substr(half)}) {
            if (piece.empty()) continue;
            json more = {{"index", i}, {"function", {{"arguments", piece}}}};
            p.content.push_back(sse(delta_chunk({{"tool_calls", json::array({more})}}).dump()));
        }
    }
    p.closing.push_back(sse(delta_chunk(json::object(), finish_of(a)).dump()));
    // Usage comes in a chunk of its own after the finish reason, with an empty choices array, so a
    // client must not take the first choice without checking.
    json usage = {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion.chunk"},
                  {"choices", json::array()},
                  {"usage", usage_json(a, c)}};
    p.closing.push_back(sse(usage.dump()));
    p.closing.push_back(sse("[DONE]"));
    return p;
}

std::string whole_body(const ChatAnswer& a, const ChatCall& c) {
    json message = {{"role", "assistant"}, {"content", a.text}};
    if (!a.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& t : a.tool_calls)
            calls.push_back({{"id", t.id},
                             {"type", "function"},
                             {"function", {{"name", t.name}, {"arguments", t.arguments}}}});
        message["tool_calls"] = std::move(calls);
    }
    json choice = {{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish_of(a)}};
    return json{{"id", "chatcmpl-fake"},
                {"object", "chat.completion"},
                {"model", c.model},
                {"choices", json::array({std::move(choice)})},
                {"usage", usage_json(a, c)}}
        .dump();
}

}  // namespace

void FakeChatService::handle(const httplib::Request& req, httplib::Response& res) {
    ChatCall call = read_call(req.body);
    ChatAnswer answer;
    {
        std::unique_lock lk(state_->mu);
        std::string kind;
        // Matchers run with the lock held and before the call has a kind. One that calls back into
        // a locking method of the service, such as count, would deadlock; a responder may do so.
        for (const auto& [name, matcher] : state_->kinds)
            if (matcher && matcher(call)) {
                kind = name;
                break;
            }
        call.kind = kind.empty() ? builtin_kind(call) : kind;
        auto& script = state_->scripts[call.kind];
        std::optional<ChatAnswer> picked;
        Responder responder;
        if (!script.once.empty()) {
            // Moved out and popped under the lock, so two requests arriving together cannot get
            // the same queued answer. The standing answer below is copied because it has to serve
            // again.
            picked = std::move(script.once.front());
            script.once.pop_front();
        } else if (script.responder) {
            // Copied so that it can run after the unlock, even if set_responder replaces the
            // original meanwhile.
            responder = script.responder;
        } else if (script.standing) {
            picked = *script.standing;
        }
        // Recorded before the responder runs, so a responder that asks for count or calls finds
        // its own request already included.
        state_->calls.push_back(call);
        state_->cv.notify_all();
        lk.unlock();
        // A responder runs unlocked so that it may look at the service itself.
        answer = picked      ? std::move(*picked)
                 : responder ? responder(call)
                             : default_answer(call.kind);
    }

    auto state = state_;
    // Decided before the stream flag is looked at, so a scripted HTTP error is sent as a plain
    // JSON response to a streamed request as well.
    if (answer.fault == ChatAnswer::Fault::HttpError) {
        if (!state->pause(answer.delay)) return;
        res.status = answer.status;
        std::string body = answer.error_body;
        if (body.empty())
            body = json{{"error",
                         {{"message", "fake failure " + std::to_string(answer.status)},
                          {"type", "server_error"},
                          {"code", answer.status}}}}
                       .dump();
        res.set_content(body, "application/json");
        return;
    }

    if (call.stream) {
        // The plan has to be built before the answer is moved into the callback. The callback
        // keeps its own copy of State because it may still be running while the service is being
        // destroyed.
        auto plan = plan_stream(answer, call);
        res.status = 200;
        res.set_chunked_content_provider(
            "text/event-stream", [state, plan = std::move(plan), answer = std::move(answer)](
                                     size_t, httplib::DataSink& sink) {
                if (!state->pause(answer.delay)) return false;
                bool first = true;
                for (const auto& c : plan.content) {
                    // The first pause was taken above, so it is skipped here. With a delay of 10
                    // ms, three chunks go out after about 10, 20 and 30 ms, and the closing ones
                    // follow the last without a pause.
                    if (!first && !state->pause(answer.delay)) return false;
                    first = false;
                    if (!sink.write(c.data(), c.size())) return false;
                }
                // Faults take effect after the content was sent and before the closing chunks, so
                // the client has the partial text but no finish reason, usage or [DONE]. Returning
                // false makes httplib drop the connection rather than end the body normally.
                switch (answer.fault) {
                    case ChatAnswer::Fault::Stall:
                        state->hold(sink);
                        return false;
                    case ChatAnswer::Fault::Cut:
                        return false;
                    case ChatAnswer::Fault::Endless:
                        // The loop repeats the last content chunk, so there has to be one; an
                        // answer without content is cut instead.
                        if (plan.content.empty()) return false;
                        for (;;) {
                            // The second test ends the loop when the delay is zero, where pause
                            // returns true even if the service is stopping.
                            if (!state->pause(answer.delay) || state->is_stopping()) return false;
                            const auto& c = plan.content.back();
                            if (!sink.write(c.data(), c.size())) return false;
                        }
                    default:
                        break;
                }
                for (const auto& c : plan.closing)
                    if (!sink.write(c.data(), c.size())) return false;
                // Ends the chunked body properly, which tells the client that the answer is
                // complete.
                sink.done();
                return true;
            });
        return;
    }

    auto body = whole_body(answer, call);
    res.status = 200;
    res.set_content_provider(
        body.size(), "application/json",
        [state, body, answer = std::move(answer)](size_t offset, size_t, httplib::DataSink& sink) {
            // httplib may call again with a higher offset until the whole length is written, so
            // the delay is applied only at the start.
            if (offset == 0 && !state->pause(answer.delay)) return false;
            switch (answer.fault) {
                case ChatAnswer::Fault::Stall:
                    state->hold(sink);
                    return false;
                case ChatAnswer::Fault::Cut:
                    // The response announced the full length, so half a body makes the client see
                    // a broken transfer: of 200 bytes it gets 100.
                    if (offset == 0) sink.write(body.data(), body.size() / 2);
                    return false;
                default:
                    break;
            }
            // Reached by Endless too, which has no case of its own here: a whole answer is then
            // sent normally.
            return sink.write(body.data() + offset, body.size() - offset);
        });
}

}  // namespace zv::test
