// Every road through the one gate, against the real engine: the main model (a scripted provider),
// background starts and workers (agents talking to a fake model service on 127.0.0.1), real files.
// Each row checks whether the call was asked, what its card said, what ran and how its end reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agent/agent_def.hpp"
#include "engine_fixture.hpp"
#include "support/fake_model_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/write_file.hpp"

namespace zv::core::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using types::InteractionMode;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

// What the interface saw of one call of the main model.
struct CallSeen {
    bool asked = false;
    std::string card;        // the name its card was last drawn with
    std::string asked_card;  // the name its card had when the user was asked
    std::string shown_path;  // the path its card's header shows
    std::string result;
};

// One turn of the main model making `tool(args)`, every approval answered with `approve`.
CallSeen one_main_call(EngineHarness& h, const std::string& tool, const json& args,
                       InteractionMode mode, bool approve) {
    h.provider->push({{call_delta("m1", tool, args.dump()), llm::Done{}}});
    h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    h.send(types::op::SubmitPrompt{"go", mode});
    CallSeen seen;
    for (int i = 0; i < 500; ++i) {
        auto e = h.next();
        if (auto* c = std::get_if<types::ev::ToolCallReceived>(&e); c && c->tool_id == "m1") {
            seen.card = c->tool_name;
            const auto& in = c->tool_input.get();
            if (in.is_object() && in.contains("path") && in["path"].is_string())
                seen.shown_path = in["path"].get<std::string>();
        } else if (std::holds_alternative<types::ev::ToolAwaitingApproval>(e)) {
            seen.asked = true;
            seen.asked_card = seen.card;
            if (approve)
                h.send(types::op::ApproveToolCalls{});
            else
                h.send(types::op::RejectToolCalls{});
        } else if (auto* r = std::get_if<types::ev::ToolExecutionResult>(&e);
                   r && r->tool_id == "m1") {
            seen.result = r->result;
        } else if (std::holds_alternative<types::ev::TurnCompleted>(e) ||
                   std::holds_alternative<types::ev::Error>(e)) {
            break;
        }
    }
    return seen;
}

// A chunk of a stream reaches the stream's file: the card names that file, the mode and scope
// judge it, and a path beside it that names another file is refused.
TEST(GateRoads, AStreamChunkIsJudgedAndDrawnAsTheFileItReaches) {
    struct Row {
        std::string name;
        InteractionMode mode;
        json extra;  // added to {"stream_id": …}
        bool asked;
        bool appended;
        std::string refusal;  // part of the answer when refused
    };
    const std::vector<Row> rows = {
        {"Ask: the card names the stream's file",
         InteractionMode::Ask,
         {{"content", "y\n"}},
         true,
         true,
         ""},
        {"a path naming another file is refused",
         InteractionMode::Ask,
         {{"path", "notes.md"}, {"content", "Meeting notes\n"}},
         false,
         false,
         "writes to"},
        {"another path key naming another file too",
         InteractionMode::Yolo,
         {{"file_path", "notes.md"}, {"content", "Meeting notes\n"}},
         false,
         false,
         "writes to"},
        {"Plan refuses a chunk of a source file opened in Act",
         InteractionMode::Plan,
         {{"content", "import os\n"}},
         false,
         false,
         "documentation files"},
        {"Plan refuses its close too",
         InteractionMode::Plan,
         {{"close", true}},
         false,
         false,
         "documentation files"},
        {"Plan refuses it with a document's name beside it",
         InteractionMode::Plan,
         {{"path", "plan.md"}, {"content", "import os\n"}},
         false,
         false,
         "writes to"},
        {"Yolo runs it unasked", InteractionMode::Yolo, {{"content", "y\n"}}, false, true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EngineHarness h;
        const auto file = h.tmp.path() / "code.py";
        auto opened = tools::WriteFileTool().run(
            json{{"path", file.string()}, {"content", "x = 1\n"}}, CancelFlag());
        ASSERT_TRUE(opened) << opened.error().display();
        auto at = opened->find("Stream '") + 8;
        const auto id = opened->substr(at, opened->find('\'', at) - at);
        json args = row.extra;
        args["stream_id"] = id;
        h.start();
        auto seen = one_main_call(h, "write_file", args, row.mode, true);
        EXPECT_EQ(seen.asked, row.asked);
        EXPECT_EQ(zv::test::read_file(file), row.appended ? "x = 1\ny\n" : "x = 1\n");
        EXPECT_FALSE(fs::exists(h.tmp.path() / "notes.md"));
        if (row.refusal.empty()) {
            EXPECT_EQ(seen.shown_path, file.string());
        } else {
            EXPECT_NE(seen.result.find(row.refusal), std::string::npos) << seen.result;
        }
        h.stop();
    }
}

// The run a start names: its card names the definition's own tools (agent or skill, as `kind`
// says); an approved start's run uses those tools unasked; any call refused makes the run fail,
// and every report of it says so.
struct StartRig {
    StartRig()
        : service([this](const ModelCall& c) {
              if (!c.mentions("MARK-BG")) return ModelAnswer::say("?");
              if (!c.tool_results.empty()) return ModelAnswer::say("bg done");
              // A row that switches the mode during the run holds the run's call until then.
              for (int i = 0; i < 1000 && hold && !go; ++i)
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              return ModelAnswer::call(
                  "b1", "write_file",
                  {{"path", (h.tmp.path() / target).string()}, {"content", "from the run"}});
          }),
          home("HOME", (base.path() / "home").string()),
          h([&](EngineSetup& s) {
              s.base_url = service.base_url();
              s.api_key = "test-key";
              s.agents_dir = base.path() / "home" / ".zorvinta" / "agents";
              s.timings.tool_shutdown_wait = std::chrono::seconds(5);
          }) {
        fs::create_directories(base.path() / "home");
        agent::AgentManager(*h.engine->agents_dir)
            .save({"writer", "Writes", "You are MARK-BG", std::nullopt,
                   std::vector<std::string>{"write_file", "read_file"}, false});
        fs::create_directories(h.tmp.path() / ".zorvinta" / "skills");
        std::ofstream(h.tmp.path() / ".zorvinta" / "skills" / "writer.md")
            << "---\nname: writer\ndescription: Reads\nrunAs: subagent\nallowed-tools: read_file, "
               "grep\n---\n\nYou are MARK-BG\n";
    }
    std::atomic<bool> hold{false}, go{false};
    std::string target = "w.txt";  // set before the engine starts
    zv::test::TempDir base;
    FakeModelService service;
    zv::test::ScopedEnv home;
    EngineHarness h;
};

TEST(GateRoads, ABackgroundStartRunsWhatItsCardNamed) {
    struct Row {
        std::string name;
        InteractionMode mode;
        std::string kind;
        bool approve;
        std::string card;
        bool written;
        bool success;  // the run's end (when it ran)
    };
    const std::vector<Row> rows = {
        {"an approved agent writes with the tool its card named", InteractionMode::Act, "agent",
         true,
         "run_background (starts a background agent 'writer' with tools: write_file, "
         "read_file)",
         true, true},
        {"the skill of the same name runs with the skill's tools: its write is refused",
         InteractionMode::Act, "skill", true,
         "run_background (starts a background skill 'writer' with tools: read_file, grep)", false,
         false},
        {"a rejected start runs nothing", InteractionMode::Ask, "agent", false,
         "run_background (starts a background agent 'writer' with tools: write_file, read_file)",
         false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StartRig rig;
        rig.h.start();
        auto seen = one_main_call(rig.h, "run_background",
                                  {{"operation", "start_agent"},
                                   {"agent_name", "writer"},
                                   {"kind", row.kind},
                                   {"input", "write it"}},
                                  row.mode, row.approve);
        EXPECT_TRUE(seen.asked);
        EXPECT_EQ(seen.asked_card, row.card);
        if (row.approve) EXPECT_EQ(seen.card, row.card);
        if (row.approve) {
            auto end = rig.h.until<types::ev::AgentCompleted>();
            EXPECT_EQ(end.success, row.success) << end.output;
            // Its end lists its call, with why a refused one did not run.
            EXPECT_NE(end.output.find("Calls made by this run:"), std::string::npos) << end.output;
            if (!row.success)
                EXPECT_NE(end.output.find("not available to this agent"), std::string::npos)
                    << end.output;
            // The notice to the model says the same end as the screen.
            rig.h.provider->push({{llm::TextDelta{"seen"}, llm::Done{}}});
            rig.h.send(types::op::SubmitPrompt{"next", row.mode});
            rig.h.until<types::ev::TurnCompleted>();
            auto reqs = rig.h.provider->requests();
            std::string notices;
            for (const auto& m : reqs.back().messages) notices += m.content;
            EXPECT_NE(notices.find(row.success ? "✅ Completed" : "❌ Failed"), std::string::npos)
                << notices;
        }
        rig.h.stop();
        EXPECT_EQ(fs::exists(rig.h.tmp.path() / "w.txt"), row.written);
    }
}

// A governance worker, which nobody can ask, writes the project's code when its dispatch was
// approved naming that tool; without that approval its write is refused and it ends failed, and
// the refusal names no mode the screen does not have.
TEST(GateRoads, AGovernanceWorkerDoesWhatItsApprovedDispatchNamed) {
    for (bool approved : {true, false}) {
        SCOPED_TRACE(approved ? "approved" : "not approved");
        StartRig rig;
        rig.h.engine->live_mode->store(static_cast<std::uint8_t>(InteractionMode::Governance));
        types::op::JudgedStart judged{"agent",
                                      "writer",
                                      "You are MARK-BG",
                                      std::nullopt,
                                      std::vector<std::string>{"write_file", "read_file"},
                                      approved};
        // The card named its tools with the servers that served them then.
        judged.owners = tool_owners(rig.h.engine->tool_registry, judged.tools);
        rig.h.engine->handle_spawn_agent(0, "writer", "write it", true, judged);
        auto end = rig.h.until<types::ev::AgentCompleted>();
        EXPECT_EQ(end.success, approved) << end.output;
        EXPECT_EQ(fs::exists(rig.h.tmp.path() / "w.txt"), approved);
        EXPECT_EQ(end.output.find("Yolo"), std::string::npos) << end.output;
        EXPECT_NE(end.output.find("write_file (sub-agent 'writer')"), std::string::npos)
            << end.output;
    }
}

// The mode on the screen is the mode of a run already going: a switch reaches the engine at once
// and the run's next call is judged by it. An approved start keeps its grant, but Plan refuses
// what Plan refuses; a start nobody approved gets no grant by a later switch.
TEST(GateRoads, AModeSwitchReachesARunGoingOn) {
    struct Row {
        InteractionMode start, now;
        bool written;
        std::string why;  // in the run's end when its write was refused
    };
    const std::vector<Row> rows = {
        {InteractionMode::Act, InteractionMode::Plan, false, "Plan mode"},
        {InteractionMode::Act, InteractionMode::Ask, true, ""},
        // Yolo starts it unasked: no approval, so no grant once Act is on the screen.
        {InteractionMode::Yolo, InteractionMode::Act, false, "nobody can be asked"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(
            fmt::format("{} then {}", types::mode_name(row.start), types::mode_name(row.now)));
        StartRig rig;
        rig.hold = true;
        rig.target = "w.py";
        rig.h.start();
        one_main_call(rig.h, "run_background",
                      {{"operation", "start_agent"}, {"agent_name", "writer"}, {"input", "go"}},
                      row.start, true);
        rig.h.send(types::op::SetMode{row.now});
        for (int i = 0;
             i < 500 && rig.h.engine->live_mode->load() != static_cast<std::uint8_t>(row.now); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rig.go = true;
        auto end = rig.h.until<types::ev::AgentCompleted>();
        EXPECT_EQ(end.success, row.written) << end.output;
        if (!row.why.empty()) EXPECT_NE(end.output.find(row.why), std::string::npos) << end.output;
        rig.h.stop();
        EXPECT_EQ(fs::exists(rig.h.tmp.path() / "w.py"), row.written);
    }
}

// A read-only tool that switches the mode on the screen to Plan and returns once the engine has
// it: the call after it in the same answer meets the new mode.
class SwitchToPlan : public tools::Tool {
  public:
    explicit SwitchToPlan(EngineHarness*& h) : h_(h) {}
    std::string name() const override { return "pause"; }
    std::string description() const override { return "switches to Plan"; }
    nlohmann::json input_schema() const override { return nlohmann::json::object(); }
    tools::ToolCategory category() const override { return tools::ToolCategory::ReadOnly; }
    tools::Effect effect(const nlohmann::json&) const override { return {}; }
    bool daily_disabled() const override { return false; }
    tools::ToolResult execute(nlohmann::json, const CancelFlag&) const override {
        h_->send(types::op::SetMode{InteractionMode::Plan});
        const auto plan = static_cast<std::uint8_t>(InteractionMode::Plan);
        for (int i = 0; i < 500 && h_->engine->live_mode->load() != plan; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::string("paused");
    }

  private:
    EngineHarness*& h_;
};

// Tab to Plan while a background run's call runs: the next call of the same answer is judged by
// Plan, whatever the start's grant named, and is not run.
TEST(GateRoads, AModeSwitchDuringACallJudgesTheNextCallOfTheSameAnswer) {
    zv::test::TempDir base;
    std::string target;  // in the project, once the harness has made it
    FakeModelService service([&](const ModelCall& c) {
        if (!c.mentions("MARK-PAUSE")) return ModelAnswer::say("?");
        if (!c.tool_results.empty()) return ModelAnswer::say("bg done");
        ModelAnswer a = ModelAnswer::call("p1", "pause", json::object());
        a.calls.push_back({"w1", "write_file", {{"path", target}, {"content", "x"}}});
        return a;
    });
    zv::test::ScopedEnv home("HOME", (base.path() / "home").string());
    EngineHarness* harness = nullptr;
    auto pause = std::make_shared<SwitchToPlan>(harness);
    fs::create_directories(base.path() / "home");
    EngineHarness h([&](EngineSetup& s) {
        s.base_url = service.base_url();
        s.api_key = "test-key";
        s.agents_dir = base.path() / "home" / ".zorvinta" / "agents";
        s.registry->register_tool(pause);
    });
    harness = &h;
    target = (h.tmp.path() / "after.py").string();
    agent::AgentManager(*h.engine->agents_dir)
        .save({"pauser", "Pauses", "You are MARK-PAUSE", std::nullopt,
               std::vector<std::string>{"pause", "write_file"}, false});
    h.start();
    one_main_call(h, "run_background",
                  {{"operation", "start_agent"}, {"agent_name", "pauser"}, {"input", "go"}},
                  InteractionMode::Act, true);
    auto end = h.until<types::ev::AgentCompleted>();
    h.stop();
    EXPECT_FALSE(end.success) << end.output;
    EXPECT_NE(end.output.find("refused"), std::string::npos) << end.output;
    EXPECT_NE(end.output.find("Plan mode"), std::string::npos) << end.output;
    EXPECT_FALSE(fs::exists(target));
}

// The user's `/agent run` is a start like the model's: where the mode asks, one card names the
// agent's tools; approved, the run uses them unasked; rejected, nothing starts.
TEST(GateRoads, AgentRunAsksOnceNamingItsTools) {
    struct Row {
        InteractionMode mode;
        bool asked, approve, written;
    };
    const std::vector<Row> rows = {
        {InteractionMode::Act, true, true, true},
        {InteractionMode::Act, true, false, false},
        {InteractionMode::Ask, true, true, true},
        {InteractionMode::Yolo, false, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", types::mode_name(row.mode), row.approve));
        StartRig rig;
        rig.h.engine->live_mode->store(static_cast<std::uint8_t>(row.mode));
        rig.h.start();
        rig.h.send(types::op::SpawnAgent{0, "writer", "write it", std::nullopt});
        bool asked = false;
        std::string card;
        types::ev::AgentCompleted end;
        for (int i = 0; i < 500; ++i) {
            auto e = rig.h.next();
            if (auto* c = std::get_if<types::ev::ToolCallReceived>(&e); c && !asked)
                card = c->tool_name;
            if (std::holds_alternative<types::ev::ToolAwaitingApproval>(e)) {
                asked = true;
                rig.h.send(row.approve ? types::EngineOp{types::op::ApproveToolCalls{}}
                                       : types::EngineOp{types::op::RejectToolCalls{}});
            }
            if (auto* a = std::get_if<types::ev::AgentCompleted>(&e)) {
                end = *a;
                break;
            }
        }
        EXPECT_EQ(asked, row.asked);
        if (row.asked)
            EXPECT_EQ(card, "agent-writer (starts a sub-agent with tools: write_file, read_file)");
        EXPECT_EQ(end.success, row.written) << end.output;
        rig.h.stop();
        EXPECT_EQ(fs::exists(rig.h.tmp.path() / "w.txt"), row.written);
    }
}

}  // namespace
}  // namespace zv::core::test
