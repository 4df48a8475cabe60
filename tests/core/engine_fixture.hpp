// What the engine tests share: a scripted in-process provider, and a running engine with its
// command and event channels on a temporary project.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "core/engine.hpp"
#include "llm/chat.hpp"
#include "llm/openai.hpp"
#include "platform/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/threads.hpp"
#include "tools/builtin_tools.hpp"

namespace zv::core::test {

// One scripted answer: stream events, a failure of the call, or a stall until cancelled. A gate,
// when set, holds the answer back until the test raises it.
struct Scripted {
    Scripted() = default;
    Scripted(std::vector<llm::StreamEvent> e,  // NOLINT: braces in tests read best
             std::optional<llm::LlmError> f = std::nullopt, bool s = false)
        : events(std::move(e)), fail(std::move(f)), stall(s) {}
    std::vector<llm::StreamEvent> events;
    std::optional<llm::LlmError> fail;
    bool stall = false;
    std::optional<CancelFlag> gate;
};

class ScriptedProvider : public llm::LlmProvider {
  public:
    void push(Scripted s) {
        std::lock_guard lk(mu_);
        script_.push_back(std::move(s));
    }
    std::vector<llm::ChatRequest> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }
    std::string name() const override { return "scripted"; }
    std::uint64_t context_window() const override { return 100000; }
    llm::CreateResult create_message(llm::ChatRequest req, CancelFlag cancel) const override {
        Scripted s;
        {
            std::lock_guard lk(mu_);
            requests_.push_back(req);
            if (!script_.empty()) {
                s = std::move(script_.front());
                script_.pop_front();
            } else {
                s.events = {llm::TextDelta{"(no script)"}, llm::Done{}};
            }
        }
        if (s.gate) s.gate->wait();
        if (s.stall) {
            cancel.wait();
            return llm::CreateResult(err(llm::LlmError::cancelled()));
        }
        if (s.fail) return llm::CreateResult(err(*s.fail));
        return llm::CreateResult(
            std::unique_ptr<llm::ChatStream>(std::make_unique<llm::FixedChatStream>(s.events)));
    }

  private:
    mutable std::mutex mu_;  // guards script_ and requests_
    mutable std::deque<Scripted> script_;
    mutable std::vector<llm::ChatRequest> requests_;
};

inline llm::ToolCallDelta call_delta(std::string id, std::string name, std::string args,
                                     std::uint64_t index = 0) {
    return llm::ToolCallDelta{std::move(args), std::move(id), std::move(name), index};
}

// A read-only tool that blocks until its call is abandoned.
class BlockingTool : public tools::Tool {
  public:
    std::string name() const override { return "block"; }
    std::string description() const override { return "blocks"; }
    nlohmann::json input_schema() const override { return nlohmann::json::object(); }
    tools::ToolCategory category() const override { return tools::ToolCategory::ReadOnly; }
    // Changes nothing outside the test.
    tools::Effect effect(const nlohmann::json&) const override { return {}; }
    bool daily_disabled() const override { return false; }
    tools::ToolResult execute(nlohmann::json, const CancelFlag& cancel) const override {
        started.cancel();  // used as a one-way signal
        cancel.wait();
        return std::string("stopped");
    }
    CancelFlag started;
};

// Stands in for the ask_user tool, which the turn intercepts by name and never runs.
class AskUserStub : public tools::Tool {
  public:
    std::string name() const override { return "ask_user"; }
    std::string description() const override { return "asks the user"; }
    nlohmann::json input_schema() const override { return nlohmann::json::object(); }
    tools::ToolCategory category() const override { return tools::ToolCategory::UserInteraction; }
    tools::Effect effect(const nlohmann::json&) const override {
        tools::Effect e;
        e.asks_user = true;
        return e;
    }
    bool daily_disabled() const override { return false; }
    tools::ToolResult execute(nlohmann::json, const CancelFlag&) const override {
        return std::string("not intercepted");
    }
};

// The setup of an engine that talks to the chat service at `base_url` through the real
// OpenAI-compatible provider, as model gpt-4o, over the test's channels.
inline EngineSetup openai_engine_setup(const std::string& base_url,
                                       const Channel<types::EngineOp>& ops,
                                       const Channel<types::EngineEvent>& events) {
    EngineSetup s;
    s.op_rx = ops;
    s.event_tx = events;
    s.provider = std::make_shared<llm::OpenAiProvider>(platform::HttpClient::create_default(),
                                                       "sk-test", "gpt-4o", base_url);
    s.model = "gpt-4o";
    s.provider_name = "openai";
    return s;
}

class EngineHarness {
  public:
    explicit EngineHarness(std::function<void(EngineSetup&)> adjust = {}) {
        provider = std::make_shared<ScriptedProvider>();
        EngineSetup s;
        s.op_rx = ops;
        s.event_tx = events;
        s.provider = provider;
        s.model = "test-model";
        s.models = {"test-model", "other-model"};
        s.provider_name = "openai";
        s.workspace = tmp.path();
        s.config.data_dir = tmp.path() / "data";
        auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
        reg.register_tool(blocking);
        reg.register_tool(std::make_shared<AskUserStub>());
        s.registry = std::move(reg);
        s.timings.retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(1)};
        if (adjust) adjust(s);
        engine = std::make_unique<Engine>(std::move(s));
    }
    ~EngineHarness() { stop(); }

    void start() {
        thread = std::jthread([this] {
            {
                std::lock_guard lk(tid_mu);
                engine_tid = static_cast<long>(::gettid());
            }
            engine->run();
            ended = true;
        });
    }
    // The engine thread's voluntary context switches so far: one per wake-up from a wait.
    long engine_wakeups() {
        long tid = 0;
        for (int i = 0; i < 2000 && !tid; ++i) {
            {
                std::lock_guard lk(tid_mu);
                tid = engine_tid;
            }
            if (!tid) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return zv::test::voluntary_switches(tid);
    }
    void stop() {
        if (!thread.joinable()) return;
        ops.send(types::op::Shutdown{});
        // The engine waits for room to hand over a call's events: what the test left unread is
        // taken aside (and read by next() first) until the engine has ended.
        while (!ended) {
            if (events.size() >= 256)
                if (auto got = events.try_recv(); got.value) leftover.push_back(std::move(*got.value));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        thread.join();
    }
    void send(types::EngineOp op) { ops.send(std::move(op)); }

    // The next event; fails the test after 20 s without one.
    types::EngineEvent next() {
        if (!leftover.empty()) {
            auto e = std::move(leftover.front());
            leftover.pop_front();
            log.push_back(std::string(types::kind_name(e)));
            return e;
        }
        auto got = events.recv_for(std::chrono::seconds(20));
        if (!got.value) {
            ADD_FAILURE() << "no event within 20 s";
            return types::ev::Error{types::ErrorKind::Internal, "timeout", false};
        }
        log.push_back(std::string(types::kind_name(*got.value)));
        return std::move(*got.value);
    }
    // Events up to and including the first of kind E.
    template <class E>
    E until() {
        for (int i = 0; i < 2000; ++i) {
            auto e = next();
            if (auto* x = std::get_if<E>(&e)) return *x;
            if (auto* err = std::get_if<types::ev::Error>(&e); err && err->message == "timeout")
                break;
        }
        ADD_FAILURE() << "event never came";
        return E{};
    }
    bool saw(std::string_view kind) const {
        return std::find(log.begin(), log.end(), kind) != log.end();
    }

    zv::test::TempDir tmp;
    Channel<types::EngineOp> ops{32};
    Channel<types::EngineEvent> events{256};
    std::shared_ptr<ScriptedProvider> provider;
    std::shared_ptr<BlockingTool> blocking = std::make_shared<BlockingTool>();
    std::unique_ptr<Engine> engine;
    std::mutex tid_mu;  // guards engine_tid
    long engine_tid = 0;
    std::atomic<bool> ended{false};
    std::deque<types::EngineEvent> leftover;  // events taken aside while stopping
    std::jthread thread;
    std::vector<std::string> log;
};

}  // namespace zv::core::test
