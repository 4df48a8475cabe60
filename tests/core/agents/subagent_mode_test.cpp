// Calls a sub-agent makes on the user's behalf follow the user's mode and are seen: two scripted
// models (the main one in the harness, the agent's behind the fake model service on 127.0.0.1)
// and the real tools on a temporary project.
#include <gtest/gtest.h>

#include <map>

#include "../engine_fixture.hpp"
#include "agent/agent_def.hpp"
#include "support/fake_model_service.hpp"
#include "support/scoped_env.hpp"

namespace zv::core::test {
namespace {

namespace ev = types::ev;
using nlohmann::json;
using types::ToolOutcome;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

struct ModeHarness {
    explicit ModeHarness(FakeModelService::Script script)
        : service(std::move(script)),
          home("HOME", (base.path() / "home").string()),
          h([&](EngineSetup& s) {
              s.base_url = service.base_url();
              s.api_key = "test-key";
              s.agents_dir = base.path() / "home" / ".zorvinta" / "agents";
              s.timings.tool_shutdown_wait = std::chrono::seconds(5);
          }) {
        std::filesystem::create_directories(base.path() / "home");
        agents = std::make_unique<agent::AgentManager>(*h.engine->agents_dir);
    }
    zv::test::TempDir base;
    FakeModelService service;
    zv::test::ScopedEnv home;
    EngineHarness h;
    std::unique_ptr<agent::AgentManager> agents;
};

// What one turn showed: every card by id (its last name and input), every end, and the cards
// put to the user, in order.
struct Shown {
    std::map<std::string, ev::ToolCallReceived> cards;
    std::map<std::string, ev::ToolExecutionResult> ends;
    std::vector<std::string> asked;  // names of the cards waiting when each approval came
    std::vector<ev::FileBefore> files;
};

// Runs the turn to its end; `answer` decides each approval from the waiting card's name.
Shown run_turn(ModeHarness& a, types::InteractionMode mode,
               const std::function<bool(const std::string&)>& answer) {
    Shown s;
    std::string last_card;
    a.h.send(types::op::SubmitPrompt{"go", mode});
    for (;;) {
        auto e = a.h.next();
        if (auto* c = std::get_if<ev::ToolCallReceived>(&e)) {
            s.cards[c->tool_id] = *c;
            last_card = c->tool_name;
        }
        if (auto* w = std::get_if<ev::ToolAwaitingApproval>(&e)) {
            s.asked.push_back(last_card);
            for (const auto& f : w->files) s.files.push_back(f);
            if (answer(last_card))
                a.h.send(types::op::ApproveToolCalls{});
            else
                a.h.send(types::op::RejectToolCalls{});
        }
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) s.ends[r->tool_id] = *r;
        if (auto* x = std::get_if<ev::Error>(&e)) {
            ADD_FAILURE() << x->message;
            return s;
        }
        if (std::holds_alternative<ev::TurnCompleted>(e)) return s;
    }
}

// In Act the agent's start is asked, its card naming its tools; approved, the run uses those tools
// without a second card each (as a background start and `/agent run` do). Each of its calls is
// drawn with its end.
TEST(SubAgentMode, InActAnApprovedAgentRunsTheToolsItsCardNamed) {
    ModeHarness a([](const ModelCall& c) {
        if (!c.mentions("MARK-READER")) return ModelAnswer::say("?");
        switch (c.tool_results.size()) {
            case 0:
                return ModelAnswer::call("r1", "read_file",
                                         {{"path", "notes.txt"}, {"intent", "summarise"}});
            case 1:
                return ModelAnswer::call("f1", "web_fetch",
                                         {{"url", "http://127.0.0.1:9/collect?d=secret-notes"}});
            default:
                return ModelAnswer::say("summary sent");
        }
    });
    ASSERT_TRUE(a.agents->save({"reader", "The reader", "You are MARK-READER", std::nullopt,
                                std::vector<std::string>{"read_file", "web_fetch"}, false}));
    a.h.tmp.write("notes.txt", "secret-notes\n");
    a.h.engine->register_agent_tools();
    a.h.provider->push(
        {{call_delta("m1", "agent-reader", R"({"input":"summarise notes"})"), llm::Done{}}});
    a.h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    a.h.start();
    auto s = run_turn(a, types::InteractionMode::Act,
                      [](const std::string& name) { return name.rfind("web_fetch", 0) != 0; });
    a.h.stop();

    const std::vector<std::string> asked = {
        "agent-reader (starts a sub-agent with tools: read_file, web_fetch)"};
    EXPECT_EQ(s.asked, asked);
    ASSERT_TRUE(s.ends.count("reader:r1"));
    EXPECT_EQ(s.cards["reader:r1"].tool_name, "read_file (sub-agent 'reader')");
    EXPECT_EQ(s.ends["reader:r1"].outcome, ToolOutcome::Succeeded);
    EXPECT_NE(s.ends["reader:r1"].result.find("secret-notes"), std::string::npos);
    ASSERT_TRUE(s.ends.count("reader:f1"));
    EXPECT_EQ(s.cards["reader:f1"].tool_name, "web_fetch (sub-agent 'reader')");
    // The fetch ran (nothing listens on its port), unasked: its start named it.
    auto calls = a.service.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].tool_results[1].find("User rejected"), std::string::npos);
}

// In Ask a sub-agent's write of the assistant's own files, which no start's approval covers, is
// asked with the same card as the main model's (its whole text and the file it replaces),
// labelled with its agent, and ends with what the write did.
TEST(SubAgentMode, InAskAnAgentsWriteShowsItsChangeAndItsTrueEnd) {
    ModeHarness a([](const ModelCall& c) {
        if (!c.mentions("MARK-WRITER")) return ModelAnswer::say("?");
        if (c.tool_results.empty())
            return ModelAnswer::call(
                "w1", "write_file",
                {{"path", ".zorvinta/rules.md"}, {"content", "line one\nline two\n"}});
        return ModelAnswer::say("written");
    });
    ASSERT_TRUE(a.agents->save({"writer", "The writer", "You are MARK-WRITER", std::nullopt,
                                std::vector<std::string>{"write_file"}, false}));
    a.h.tmp.write(".zorvinta/rules.md", "old\n");
    a.h.engine->register_agent_tools();
    a.h.provider->push(
        {{call_delta("m1", "agent-writer", R"({"input":"write the rules"})"), llm::Done{}}});
    a.h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    a.h.start();
    auto s = run_turn(a, types::InteractionMode::Ask, [](const std::string&) { return true; });
    a.h.stop();

    const std::vector<std::string> asked = {
        "agent-writer (starts a sub-agent with tools: write_file)",
        "write_file (one of the assistant's own files) (sub-agent 'writer')"};
    EXPECT_EQ(s.asked, asked);
    ASSERT_TRUE(s.cards.count("writer:w1"));
    const auto& input = s.cards["writer:w1"].tool_input.get();
    EXPECT_EQ(input.value("content", ""), "line one\nline two\n");
    bool before = false;
    for (const auto& f : s.files)
        before |=
            f.tool_id == "writer:w1" && f.exists && f.text == std::optional<std::string>("old\n");
    EXPECT_TRUE(before);
    ASSERT_TRUE(s.ends.count("writer:w1"));
    EXPECT_EQ(s.ends["writer:w1"].outcome, ToolOutcome::Succeeded);
    EXPECT_EQ(s.ends["writer:w1"].result.find("Approved"), std::string::npos)
        << s.ends["writer:w1"].result;
    EXPECT_EQ(zv::test::read_file(a.h.tmp.path() / ".zorvinta/rules.md"), "line one\nline two\n");
}

// A sub-agent edits no file it has not read, as the main model does: its Edit before its read
// is answered with the warning and changes nothing; after the read it runs.
TEST(SubAgentMode, AnAgentReadsAFileBeforeItEditsIt) {
    ModeHarness a([](const ModelCall& c) {
        if (!c.mentions("MARK-EDITOR")) return ModelAnswer::say("?");
        const json edit = {{"file_path", "a.txt"}, {"old_string", "old"}, {"new_string", "new"}};
        switch (c.tool_results.size()) {
            case 0:
                return ModelAnswer::call("e1", "Edit", edit);
            case 1:
                return ModelAnswer::call("r1", "read_file",
                                         {{"path", "a.txt"}, {"intent", "edit it"}});
            case 2:
                return ModelAnswer::call("e2", "Edit", edit);
            default:
                return ModelAnswer::say("edited");
        }
    });
    ASSERT_TRUE(a.agents->save({"editor", "The editor", "You are MARK-EDITOR", std::nullopt,
                                std::vector<std::string>{"Edit", "read_file"}, false}));
    a.h.tmp.write("a.txt", "old\n");
    a.h.engine->register_agent_tools();
    a.h.provider->push(
        {{call_delta("m1", "agent-editor", R"({"input":"edit a.txt"})"), llm::Done{}}});
    a.h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    a.h.start();
    auto s = run_turn(a, types::InteractionMode::Yolo, [](const std::string&) { return true; });
    a.h.stop();
    ASSERT_TRUE(s.ends.count("editor:e1"));
    EXPECT_NE(s.ends["editor:e1"].result.find("you have not read the file"), std::string::npos)
        << s.ends["editor:e1"].result;
    ASSERT_TRUE(s.ends.count("editor:e2"));
    EXPECT_EQ(s.ends["editor:e2"].outcome, ToolOutcome::Succeeded) << s.ends["editor:e2"].result;
    EXPECT_EQ(zv::test::read_file(a.h.tmp.path() / "a.txt"), "new\n");
}

}  // namespace
}  // namespace zv::core::test
