// Argument texts the one strict reader refuses, on the main model's road and a sub-agent's: each
// call is answered as refused with the reason, before any card is put to the user, nothing it
// names is written, and the session goes on answering.
#include <gtest/gtest.h>

#include <filesystem>

#include "../engine_fixture.hpp"
#include "agent/agent_def.hpp"
#include "core/turn/tool_args.hpp"
#include "mcp/tool_proxy.hpp"
#include "support/fake_model_service.hpp"
#include "support/scoped_env.hpp"

namespace zv::core::test {
namespace {

namespace fs = std::filesystem;
namespace ev = types::ev;
using types::InteractionMode;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

struct Row {
    std::string what;
    std::string tool;
    std::string text;    // the arguments as sent; "@" stands for the target file's path
    std::string reason;  // found in the refusal
};

const std::vector<Row>& rows() {
    static const std::vector<Row> r = {
        {"a number past any double", "glob", R"({"pattern":"*.md","limit":1e400})",
         "number overflow"},
        {"a negative one", "glob", R"({"pattern":"*.md","limit":-1e400})", "number overflow"},
        {"sent double-encoded", "glob", R"("{\"pattern\":\"*.md\",\"limit\":1e400}")",
         "number overflow"},
        {"a key given twice", "write_file", R"({"path":"@","content":"a","content":"b"})",
         "\"content\" is given twice"},
        {"a key given twice, nested", "write_file",
         R"({"path":"@","content":"a","meta":{"k":1.50,"k":1000000}})", "\"k\" is given twice"},
        {"an integer a double cannot keep", "write_file",
         R"({"path":"@","content":"a","n":123456789012345678901234567890})",
         "123456789012345678901234567890 is too large to keep exactly"},
        {"a fraction too precise to keep", "pay",
         R"({"x":"to alice","amount":1.0000000000000000000000001e2,"fee":0.25})",
         "1.0000000000000000000000001e2 cannot be kept exactly"},
        {"a whole number written with a fraction", "pay",
         R"({"x":"to bob","fee":[[123456789012345678901234567890.0]]})",
         "cannot be kept exactly: it would be read as 1.2345678901234568e+29"},
        {"a number that would be 0", "pay", R"({"x":"to carol","amount":1e-400})",
         "too small to keep"},
        {"text that is no JSON", "write_file", R"({"path":"@" "content":"a"})", "syntax error"},
        {"an MCP server's tool", "pay", R"({"x":"to alice","amount":1.50,"amount":1000000})",
         "\"amount\" is given twice"},
    };
    return r;
}

std::string with_target(std::string text, const fs::path& target) {
    auto at = text.find('@');
    if (at != std::string::npos) text.replace(at, 1, target.string());
    return text;
}

TEST(BadArguments, RefusedOnTheMainRoadBeforeAnyCardAndTheSessionGoesOn) {
    // Each row also with a sound call beside it, which runs: one bad call ends only itself.
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.what);
        // No server behind it: a call that reached it would fail, not be refused.
        EngineHarness h([](EngineSetup& s) {
            s.registry->register_tool(std::make_shared<mcp::McpToolProxy>(
                "bank", "pay", "pays", nlohmann::json::object(), nullptr));
        });
        h.start();
        const auto target = h.tmp.path() / "out.txt";
        const nlohmann::json good = {{"pattern", "*.none"}, {"path", h.tmp.path().string()}};
        h.provider->push({{call_delta("bad", row.tool, with_target(row.text, target), 0),
                           call_delta("good", "glob", good.dump(), 1), llm::Done{}}});
        h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
        h.send(types::op::SubmitPrompt{"go", InteractionMode::Act});
        std::map<std::string, ev::ToolExecutionResult> results;
        bool asked = false;
        for (;;) {
            auto e = h.next();
            if (auto* a = std::get_if<ev::ToolAwaitingApproval>(&e)) {
                for (const auto& id : a->tool_ids) asked |= id == "bad";
                h.send(types::op::ApproveToolCalls{});
            }
            if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) results[r->tool_id] = *r;
            if (std::holds_alternative<ev::TurnCompleted>(e) ||
                std::holds_alternative<ev::Error>(e))
                break;
        }
        EXPECT_FALSE(asked);
        EXPECT_EQ(results["bad"].outcome, types::ToolOutcome::Failed);
        EXPECT_NE(results["bad"].result.find("its arguments cannot be read"), std::string::npos)
            << results["bad"].result;
        EXPECT_NE(results["bad"].result.find(row.reason), std::string::npos)
            << results["bad"].result;
        EXPECT_EQ(results["good"].outcome, types::ToolOutcome::Succeeded) << results["good"].result;
        EXPECT_FALSE(fs::exists(target));
        // The next prompt is answered.
        h.provider->push({{llm::TextDelta{"still here"}, llm::Done{}}});
        h.send(types::op::SubmitPrompt{"again", InteractionMode::Act});
        h.until<ev::TurnCompleted>();
        h.stop();
    }
}

TEST(BadArguments, RefusedOnASubAgentsRoadAndItsRunEndsSayingWhy) {
    for (const auto& row : rows()) {
        // The agent has two tools; any other is refused as not its own before it is read.
        if (row.tool != "glob" && row.tool != "write_file") continue;
        SCOPED_TRACE(row.what);
        zv::test::TempDir base;
        fs::path target;
        FakeModelService service([&](const ModelCall& c) {
            if (!c.mentions("MARK-SUB")) return ModelAnswer::say("?");
            if (!c.tool_results.empty()) return ModelAnswer::say("sub done");
            ModelAnswer a;
            a.calls.push_back({"s1", row.tool, {}, with_target(row.text, target)});
            return a;
        });
        zv::test::ScopedEnv home("HOME", (base.path() / "home").string());
        fs::create_directories(base.path() / "home");
        EngineHarness h([&](EngineSetup& s) {
            s.base_url = service.base_url();
            s.api_key = "test-key";
            s.agents_dir = base.path() / "home" / ".zorvinta" / "agents";
        });
        target = h.tmp.path() / "out.txt";
        agent::AgentManager(*h.engine->agents_dir)
            .save({"writer", "Writes", "You are MARK-SUB", std::nullopt,
                   std::vector<std::string>{"write_file", "glob"}, false});
        h.engine->live_mode->store(static_cast<std::uint8_t>(InteractionMode::Yolo));
        h.start();
        h.send(types::op::SpawnAgent{0, "writer", "go", std::nullopt});
        auto end = h.until<ev::AgentCompleted>();
        EXPECT_NE(end.output.find("its arguments cannot be read"), std::string::npos) << end.output;
        EXPECT_NE(end.output.find(row.reason), std::string::npos) << end.output;
        EXPECT_FALSE(fs::exists(target));
        h.provider->push({{llm::TextDelta{"still here"}, llm::Done{}}});
        h.send(types::op::SubmitPrompt{"again", InteractionMode::Act});
        h.until<ev::TurnCompleted>();
        h.stop();
    }
}

// The cut-text repair reads with the same reader: a whole text it refuses is left as sent (and
// refused with its reason), never "completed" into another.
TEST(BadArguments, TheRepairLeavesAWholeTextItsReaderRefuses) {
    for (std::string text : {R"({"limit":1e400})", R"({"a":1,"a":2})", R"({"n":1e400)"}) {
        SCOPED_TRACE(text);
        auto fix = repair_truncated_json(text);
        if (text.back() == '}') {
            EXPECT_FALSE(fix.changed);
        }
        auto read = read_tool_arguments("glob", fix.repaired);
        EXPECT_TRUE(read.fault.has_value());
        EXPECT_TRUE(read.args.is_null());
    }
}

}  // namespace
}  // namespace zv::core::test
