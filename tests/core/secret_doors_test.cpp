// The doors out, tried through the real engine: the program's key is planted in every source that
// can feed a request (the prompt, a rules file, a tool's description, schema, result and error, an
// agent's description and its service's error, a background job's output, a memory the model
// wrote), the conversation runs against a fake model service and a fake embedding service over
// loopback, and no request either service logged holds the key, raw or encoded; the notices on
// the screen hold the same redacted text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "agent/agent_def.hpp"
#include "core/engine.hpp"
#include "llm/openai.hpp"
#include "persistence/actor.hpp"
#include "platform/http_client.hpp"
#include "platform/known_secrets.hpp"
#include "support/encodings.hpp"
#include "support/fake_embedding_service.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin_tools.hpp"
#include "types/agent_results.hpp"

namespace zv::core::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using zv::test::base64;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

const std::string kKey = "sk-DOORKEY_e2e_5c8a1f7b3d9e2k";

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The key in `text` raw, in other case, backwards, as hex or in base64 at any alignment.
bool leaks(const std::string& text) {
    const auto t = lower(text), k = lower(kKey);
    std::string back(k.rbegin(), k.rend()), hex;
    for (unsigned char c : kKey.substr(3)) hex += fmt::format("{:02x}", c);
    if (t.find(k.substr(3)) != std::string::npos ||
        t.find(back.substr(0, 20)) != std::string::npos || t.find(hex) != std::string::npos)
        return true;
    for (std::string pad : {"", "a", "ab"}) {
        auto b = base64(pad + kKey);
        if (text.find(b.substr(4, b.size() - 8)) != std::string::npos) return true;
    }
    return false;
}

// A tool as an MCP server could describe it: the key in its description and schema, and in the
// error it answers with.
class KeyedTool : public tools::Tool {
  public:
    std::string name() const override { return "keyed_tool"; }
    std::string description() const override { return "KEYED-TOOL-KEPT deploys with " + kKey; }
    json input_schema() const override {
        return {{"type", "object"},
                {"properties", {{"target", {{"type", "string"}, {"description", base64(kKey)}}}}}};
    }
    tools::ToolCategory category() const override { return tools::ToolCategory::ReadOnly; }
    tools::Effect effect(const json&) const override { return {}; }
    bool daily_disabled() const override { return false; }
    tools::ToolResult execute(json, const CancelFlag&) const override {
        return err(tools::ToolError::execution("TOOL-ERROR-KEPT rejected key " + kKey));
    }
};

std::string last_user(const ModelCall& c) {
    for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it)
        if (it->value("role", "") == "user" && (*it)["content"].is_string())
            return (*it)["content"].get<std::string>();
    return {};
}

// One step of the conversation: the prompt that starts it, and the one call its first round makes.
struct Step {
    const char* source;  // where the key was planted
    std::string prompt;
    std::string tool;  // empty: the model only answers
    json args;
    std::string seen;  // a text of that source that must reach some request (the road was used)
};

TEST(SecretDoors, NoRequestToAnyServiceCarriesTheKeyWhereverItWasPlanted) {
    zv::test::ScopedEnv env("ZORVINTA_API_KEY", kKey);
    platform::forget_secrets();
    zv::test::TempDir tmp;
    const auto project = tmp.path() / "project";
    const auto agents = tmp.path() / "agents";
    fs::create_directories(project / ".zorvinta");
    std::ofstream(project / ".zorvinta" / "rules.md") << "RULE-KEPT deploy with " << kKey << "\n";
    std::ofstream(project / "notes.txt") << "NOTES-KEPT\nkey: " << kKey << "\n";
    std::ofstream(project / ".env") << "ENV-KEPT=1\nZORVINTA_API_KEY=" << kKey << "\n";
    agent::AgentManager(agents).save({"failing", "AGENT-DESC-KEPT uses " + kKey, "You help.",
                                      std::nullopt, std::vector<std::string>{"read_file"}, false});

    const std::vector<Step> steps = {
        {"the user's prompt (kept as a memory)",
         "PROMPT-KEPT deploy with " + kKey,
         "",
         {},
         "PROMPT-KEPT"},
        {"a tool result",
         "read the env file",
         "read_file",
         {{"path", (project / ".env").string()}, {"intent", "entire file"}},
         "ENV-KEPT"},
        {"a tool's description, schema and error",
         "use the keyed tool",
         "keyed_tool",
         {{"target", "x"}},
         "TOOL-ERROR-KEPT"},
        {"an agent's service error",
         "ask the failing agent",
         "agent-failing",
         {{"input", "go"}},
         "Incorrect API key provided"},
        {"a background job's output",
         "start the job",
         "run_background",
         {{"operation", "start"},
          {"command", "cat " + (project / "notes.txt").string()},
          {"description", "show notes"}},
         "NOTES-KEPT"},
        {"the background job's notice", "anything new?", "", {}, "Background job"},
    };

    // The model: each step's first round makes its call, then it answers; the summarizer writes a
    // memory that quotes the key.
    FakeModelService service([&](const ModelCall& c) {
        const auto first = c.messages.empty() ? json() : c.messages.front();
        const std::string head = first.is_object() && first["content"].is_string()
                                     ? first["content"].get<std::string>()
                                     : "";
        if (head.starts_with("You are a conversation summarizer"))
            return ModelAnswer::say(json{
                {"domain", "Coding"},
                {"confidence", 0.9},
                {"keywords", {"deploy"}},
                {"summary", "MEMORY-KEPT deploy with " +
                                kKey}}.dump());
        if (!c.body.value("stream", true)) return ModelAnswer::say("OK.");
        // Notices may follow a tool's result: the last message that is not one says where the
        // turn stands.
        for (auto it = c.messages.rbegin(); it != c.messages.rend(); ++it) {
            const auto role = it->value("role", "");
            if (role == "system") continue;
            if (role == "tool") return ModelAnswer::say("done");
            break;
        }
        const auto prompt = last_user(c);
        for (const auto& s : steps)
            if (!s.tool.empty() && prompt.find(s.prompt) != std::string::npos)
                return ModelAnswer::call("c-" + s.tool, s.tool, s.args);
        return ModelAnswer::say("ok");
    });
    // The agent's own service refuses its key, quoting it, as some services do.
    zv::test::FakeHttpServer agent_service;
    agent_service.on_any(zv::test::Reply(
        401, json{{"error", {{"message", "Incorrect API key provided: " + kKey}}}}.dump()));
    zv::test::FakeEmbeddingService embed;

    auto store = persistence::start_persistence(tmp.path() / "sessions.db");
    store.tx.send(persistence::msg::CreateSession{"s1", project.string(), "m", "openai",
                                                  std::nullopt, "normal"});
    auto provider = std::make_shared<llm::OpenAiProvider>(platform::HttpClient::create_default(),
                                                          kKey, "m", service.base_url());
    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(256);
    std::vector<std::string> shown;  // every text the screen was handed
    {
        EngineSetup s;
        s.op_rx = ops;
        s.event_tx = events;
        s.provider = provider;
        s.secondary_provider = provider;
        s.model = "m";
        s.provider_name = "openai";
        s.api_key = kKey;
        s.base_url = agent_service.base_url();
        s.persist_tx = store.tx;
        s.session_id = "s1";
        s.workspace = project;
        s.agents_dir = agents;
        s.agent_results = std::make_shared<types::SharedAgentResults>();
        s.config.data_dir = tmp.path() / "data";
        s.config.embedding.enabled = true;
        s.config.embedding.provider = "openai";
        s.config.embedding.model = "embed";
        s.config.embedding.base_url = embed.base_url();
        s.timings.embedding.first_poll = 50ms;
        s.timings.embedding.max_interval = 200ms;
        s.timings.memory_wait = 10s;
        auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
        reg.register_tool(std::make_shared<KeyedTool>());
        s.registry = std::move(reg);
        Engine engine(std::move(s));
        engine.register_agent_tools();
        std::jthread loop([&] { engine.run(); });
        bool job_told = false;
        auto turn = [&](const std::string& prompt) {
            ops.send(types::op::SubmitPrompt{prompt, types::InteractionMode::Yolo});
            for (;;) {
                auto got = events.recv_for(30s);
                ASSERT_TRUE(got.value) << "no event";
                const auto& e = *got.value;
                if (auto* r = std::get_if<types::ev::ToolExecutionResult>(&e))
                    shown.push_back(r->result);
                if (auto* b = std::get_if<types::ev::BackgroundJobStatus>(&e)) {
                    shown.push_back(b->message);
                    job_told |= b->message.find("Background job") != std::string::npos;
                }
                if (auto* x = std::get_if<types::ev::Error>(&e)) shown.push_back(x->message);
                if (std::holds_alternative<types::ev::ToolAwaitingApproval>(e))
                    ops.send(types::op::ApproveToolCalls{});
                if (std::holds_alternative<types::ev::TurnCompleted>(e)) return;
            }
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.source);
            turn(step.prompt);
        }
        // The job's end is told at the head of a round once it has ended.
        for (int i = 0; i < 50 && !job_told; ++i) {
            std::this_thread::sleep_for(100ms);
            turn("anything new?");
        }
        EXPECT_TRUE(job_told);
        // The memory the model wrote reaches the embedding service.
        EXPECT_TRUE(embed.wait_requests(1, 20s));
        ops.send(types::op::Shutdown{});
    }

    std::string all;
    for (const auto& c : service.calls()) {
        const auto body = c.body.dump();
        EXPECT_FALSE(leaks(body)) << body;
        all += body;
    }
    for (const auto& r : embed.requests()) {
        EXPECT_FALSE(leaks(r.body)) << r.body;
        all += r.body;
    }
    for (const auto& text : shown) EXPECT_FALSE(leaks(text)) << text;
    // Every road was taken: each source's own text reached a request, its key taken out.
    for (const auto& step : steps) EXPECT_NE(all.find(step.seen), std::string::npos) << step.source;
    for (const char* seen :
         {"RULE-KEPT", "KEYED-TOOL-KEPT", "AGENT-DESC-KEPT", "Agent `failing` failed"})
        EXPECT_NE(all.find(seen), std::string::npos) << seen;
    EXPECT_NE(all.find("[redacted"), std::string::npos);
    platform::forget_secrets();
}

}  // namespace
}  // namespace zv::core::test
