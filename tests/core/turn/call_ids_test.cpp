// Calls the chat service sends without an id, or with an empty one, over the real OpenAI-wire
// provider (streamed and whole): each gets an id of its own, runs, and its result goes back.
#include <gtest/gtest.h>

#include <fstream>

#include "../engine_fixture.hpp"
#include "llm/openai.hpp"
#include "support/fake_model_service.hpp"

namespace zv::core::test {
namespace {

namespace ev = types::ev;
using zv::test::FakeModelService;
using zv::test::ModelAnswer;
using zv::test::ModelCall;

TEST(CallIds, CallsWithoutAnIdGetTheirOwnAndRun) {
    std::string a_txt, b_txt;  // in the project, once it is made
    FakeModelService service([&](const ModelCall& c) {
        if (!c.tool_results.empty()) return ModelAnswer::say("done");
        ModelAnswer a;
        a.calls.push_back({"", "read_file", {{"path", a_txt}, {"intent", "look"}}});
        a.calls.push_back({"x", "read_file", {{"path", b_txt}, {"intent", "look"}}, "", true});
        return a;
    });
    EngineHarness h([&](EngineSetup& s) {
        s.provider = std::make_shared<llm::OpenAiProvider>(platform::HttpClient::create_default(),
                                                           "sk-test", "gpt-4o", service.base_url());
        s.model = "gpt-4o";
    });
    a_txt = (h.tmp.path() / "a.txt").string();
    b_txt = (h.tmp.path() / "b.txt").string();
    std::ofstream(a_txt) << "alpha\n";
    std::ofstream(b_txt) << "beta\n";
    h.start();
    h.send(types::op::SubmitPrompt{"read both", types::InteractionMode::Act});
    std::set<std::string> ids;
    for (;;) {
        auto e = h.next();
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) {
            EXPECT_EQ(r->outcome, types::ToolOutcome::Succeeded) << r->result;
            EXPECT_FALSE(r->tool_id.empty());
            ids.insert(r->tool_id);
        }
        if (std::holds_alternative<ev::ToolAwaitingApproval>(e))
            h.send(types::op::ApproveToolCalls{});
        if (std::holds_alternative<ev::TurnCompleted>(e) || std::holds_alternative<ev::Error>(e))
            break;
    }
    h.stop();
    EXPECT_EQ(ids.size(), 2u);
    auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].tool_results.size(), 2u);
    EXPECT_NE(calls[1].tool_results[0].find("alpha"), std::string::npos)
        << calls[1].tool_results[0];
    EXPECT_NE(calls[1].tool_results[1].find("beta"), std::string::npos) << calls[1].tool_results[1];
}

}  // namespace
}  // namespace zv::core::test
