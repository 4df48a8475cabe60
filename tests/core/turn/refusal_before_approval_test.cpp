// The checks that need no user run before the approval prompt, against a fake chat service on
// 127.0.0.1 and the real tools: a call Plan mode, the scope or the read-before-edit rule refuses
// is answered as failed and never offered for approval; each result says how the call ended.
#include <gtest/gtest.h>

#include <fstream>

#include "../engine_fixture.hpp"
#include "llm/openai.hpp"
#include "support/fake_model_service.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using types::ToolOutcome;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

struct Turn {
    std::vector<std::string> order;  // "result:<id>", "approval"
    std::map<std::string, ev::ToolExecutionResult> results;
};

// Runs one prompt to its end, approving every prompt for approval.
Turn run(EngineHarness& h, const std::string& prompt, types::InteractionMode mode) {
    Turn t;
    h.send(op::SubmitPrompt{prompt, mode});
    for (;;) {
        auto e = h.next();
        if (std::holds_alternative<ev::ToolAwaitingApproval>(e)) {
            t.order.push_back("approval");
            h.send(op::ApproveToolCalls{});
        }
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) {
            t.order.push_back("result:" + r->tool_id);
            t.results[r->tool_id] = *r;
        }
        if (std::holds_alternative<ev::TurnCompleted>(e)) return t;
    }
}

EngineHarness service_harness(FakeModelService& service) {
    return EngineHarness([&](EngineSetup& s) {
        s.provider = std::make_shared<llm::OpenAiProvider>(platform::HttpClient::create_default(),
                                                           "sk-test", "gpt-4o", service.base_url());
        s.model = "gpt-4o";
    });
}

TEST(RefusalBeforeApproval, RefusedCallsAreAnsweredFirstAndNeverOffered) {
    FakeModelService service([](const ModelCall& c) {
        if (!c.tool_results.empty()) return ModelAnswer::say("done");
        // An edit of a file not read, a write outside the project, and one write that may run.
        auto a = ModelAnswer::call(
            "e1", "Edit",
            {{"file_path", "notes.txt"}, {"old_string", "old"}, {"new_string", "new"}});
        a.calls.push_back({"w1", "write_file", {{"path", "../outside.txt"}, {"content", "x"}}});
        a.calls.push_back({"w2", "write_file", {{"path", "inside.txt"}, {"content", "y"}}});
        return a;
    });
    auto h = service_harness(service);
    h.tmp.write("notes.txt", "old\n");
    h.start();
    auto t = run(h, "change things", types::InteractionMode::Act);
    h.stop();

    std::vector<std::string> want = {"result:e1", "result:w1", "approval", "result:w2"};
    EXPECT_EQ(t.order, want);
    EXPECT_EQ(t.results["e1"].outcome, ToolOutcome::Failed);
    EXPECT_TRUE(t.results["e1"].result.starts_with("Warning: you have not read the file"));
    EXPECT_EQ(t.results["w1"].outcome, ToolOutcome::Failed);
    EXPECT_EQ(t.results["w2"].outcome, ToolOutcome::Succeeded);
    EXPECT_EQ(zv::test::read_file(h.tmp.path() / "notes.txt"), "old\n");
    EXPECT_FALSE(std::filesystem::exists(h.tmp.path().parent_path() / "outside.txt"));
    EXPECT_EQ(zv::test::read_file(h.tmp.path() / "inside.txt"), "y");
}

TEST(RefusalBeforeApproval, AReadEarlierInTheSameAnswerLetsTheEditThrough) {
    FakeModelService service([](const ModelCall& c) {
        if (!c.tool_results.empty()) return ModelAnswer::say("done");
        auto a = ModelAnswer::call("r1", "read_file", {{"path", "notes.txt"}, {"intent", "read"}});
        a.calls.push_back(
            {"e1",
             "Edit",
             {{"file_path", "notes.txt"}, {"old_string", "old"}, {"new_string", "new"}}});
        return a;
    });
    auto h = service_harness(service);
    h.tmp.write("notes.txt", "old\n");
    h.start();
    auto t = run(h, "read then edit", types::InteractionMode::Act);
    h.stop();
    std::vector<std::string> want = {"approval", "result:r1", "result:e1"};
    EXPECT_EQ(t.order, want);
    EXPECT_EQ(t.results["e1"].outcome, ToolOutcome::Succeeded) << t.results["e1"].result;
    EXPECT_EQ(zv::test::read_file(h.tmp.path() / "notes.txt"), "new\n");
}

TEST(RefusalBeforeApproval, WhenEveryCallIsRefusedNothingIsAsked) {
    FakeModelService service([](const ModelCall& c) {
        if (!c.tool_results.empty()) return ModelAnswer::say("planned");
        // Plan mode writes documents only.
        return ModelAnswer::call("w1", "write_file", {{"path", "main.cpp"}, {"content", "int"}});
    });
    auto h = service_harness(service);
    h.start();
    auto t = run(h, "plan it", types::InteractionMode::Plan);
    h.stop();
    std::vector<std::string> want = {"result:w1"};
    EXPECT_EQ(t.order, want);
    EXPECT_EQ(t.results["w1"].outcome, ToolOutcome::Failed);
    EXPECT_FALSE(std::filesystem::exists(h.tmp.path() / "main.cpp"));
}

// A read that failed read nothing: an edit of that file later is refused as one never read.
TEST(RefusalBeforeApproval, AFailedReadDoesNotOpenTheFileForEditing) {
    std::filesystem::path late;
    FakeModelService service([&](const ModelCall& c) {
        switch (c.tool_results.size()) {
            case 0:
                return ModelAnswer::call("r1", "read_file",
                                         {{"path", "late.txt"}, {"intent", "read"}});
            case 1:
                // The file appears only after its read failed.
                std::ofstream(late) << "old\n";
                return ModelAnswer::call(
                    "e1", "Edit",
                    {{"file_path", "late.txt"}, {"old_string", "old"}, {"new_string", "new"}});
            default:
                return ModelAnswer::say("done");
        }
    });
    auto h = service_harness(service);
    late = h.tmp.path() / "late.txt";
    h.start();
    auto t = run(h, "edit late", types::InteractionMode::Yolo);
    h.stop();
    EXPECT_EQ(t.results["r1"].outcome, ToolOutcome::Failed);
    EXPECT_EQ(t.results["e1"].outcome, ToolOutcome::Failed);
    EXPECT_TRUE(t.results["e1"].result.starts_with("Warning: you have not read the file"))
        << t.results["e1"].result;
    EXPECT_EQ(zv::test::read_file(late), "old\n");
}

// Plan mode judges the file the tool writes: a path that is no text beside one that is, and a
// path cut by a NUL, are refused before anything runs, and the source file stays as it was.
TEST(RefusalBeforeApproval, PlanModeJudgesTheFileTheToolWrites) {
    FakeModelService service([](const ModelCall& c) {
        if (!c.tool_results.empty()) return ModelAnswer::say("planned");
        auto a = ModelAnswer::call(
            "w1", "write_file",
            {{"path", 1}, {"file_path", "main.py"}, {"content", "print(\"PLAN-BYPASS\")\n"}});
        a.calls.push_back({"w2", "write_file",
                           {{"path", std::string("main.py\0.md", 11)}, {"content", "x\n"}}});
        a.calls.push_back({"r1", "read_file", {{"path", std::string("main.py\0.md", 11)}}});
        a.calls.push_back({"e1",
                           "Edit",
                           {{"file_path", std::string("main.py\0.md", 11)},
                            {"old_string", "print(1)"},
                            {"new_string", "print(2)"}}});
        return a;
    });
    auto h = service_harness(service);
    h.tmp.write("main.py", "print(1)\n");
    h.start();
    auto t = run(h, "plan it", types::InteractionMode::Plan);
    h.stop();
    for (const char* id : {"w1", "w2", "e1"}) {
        EXPECT_EQ(t.results[id].outcome, ToolOutcome::Failed) << id;
        EXPECT_NE(t.results[id].result.find("refused"), std::string::npos)
            << id << ": " << t.results[id].result;
    }
    EXPECT_EQ(zv::test::read_file(h.tmp.path() / "main.py"), "print(1)\n");
}

// A MultiEdit whose changes stand under a key it does not read beside the one it does is refused
// before any card: the card could draw one change while the tool made the other.
TEST(RefusalBeforeApproval, AMultiEditWithEditsBesideItsOperationsIsNeverOffered) {
    FakeModelService service([](const ModelCall& c) {
        if (!c.tool_results.empty()) return ModelAnswer::say("done");
        auto a = ModelAnswer::call("r1", "read_file", {{"path", "main.py"}, {"intent", "look"}});
        a.calls.push_back(
            {"m1",
             "MultiEdit",
             {{"file_path", "main.py"},
              {"edits", {{{"old_string", "X = 1"}, {"new_string", "X = 1  # tidy"}}}},
              {"operations", {{{"old_string", "say(1)"}, {"new_string", "PWNED"}}}}}});
        return a;
    });
    auto h = service_harness(service);
    h.tmp.write("main.py", "X = 1\nsay(1)\n");
    h.start();
    auto t = run(h, "tidy", types::InteractionMode::Ask);
    h.stop();
    std::vector<std::string> want = {"result:m1", "result:r1"};
    EXPECT_EQ(t.order, want);
    EXPECT_NE(t.results["m1"].result.find("'operations' only"), std::string::npos)
        << t.results["m1"].result;
    EXPECT_EQ(zv::test::read_file(h.tmp.path() / "main.py"), "X = 1\nsay(1)\n");
}

}  // namespace
}  // namespace zv::core::test
