// What a turn leaves behind when it ends: a cancelled turn's calls are gone from the history (the
// screen says its answer was not kept), and a prompt sent while the last turn's hook still runs
// hears why it waits.
#include <gtest/gtest.h>

#include "../engine_fixture.hpp"

namespace zv::core::test {
namespace {

using types::InteractionMode;
namespace ev = types::ev;
namespace op = types::op;

TEST(TurnEnds, ACancelledTurnsCallsAndResultsLeaveTheHistory) {
    EngineHarness h;
    h.provider->push({{call_delta("c1", "block", "{}"), llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"first", InteractionMode::Yolo});
    h.blocking->started.wait();
    h.send(op::Cancel{});
    h.until<ev::TurnCompleted>();
    h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
    h.send(op::SubmitPrompt{"second", InteractionMode::Yolo});
    h.until<ev::TurnCompleted>();
    h.stop();
    const auto sent = h.provider->requests().back().messages;
    std::string prompts;
    for (const auto& m : sent) {
        EXPECT_TRUE(!m.tool_calls || m.tool_calls->empty()) << m.content;
        EXPECT_NE(m.role, llm::ChatRole::Tool) << m.content;
        if (m.role == llm::ChatRole::User) prompts += m.content + "|";
    }
    // The prompts stay: only the cancelled answer went.
    EXPECT_NE(prompts.find("first|"), std::string::npos) << prompts;
    EXPECT_NE(prompts.find("second|"), std::string::npos) << prompts;
}

TEST(TurnEnds, APromptWaitingOnTheLastTurnsSlowHookIsToldSo) {
    EngineHarness h;
    h.engine->hook_commands = {"[ {{event_type}} = turn_complete ] && sleep 3 || true"};
    h.provider->push({{llm::TextDelta{"one"}, llm::Done{}}});
    h.provider->push({{llm::TextDelta{"two"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"a", InteractionMode::Ask});
    h.until<ev::TurnCompleted>();
    h.send(op::SubmitPrompt{"b", InteractionMode::Ask});
    bool told = false;
    for (int i = 0; i < 200; ++i) {
        auto e = h.next();
        if (auto* s = std::get_if<ev::StatusUpdate>(&e);
            s && s->message.starts_with("waiting for hook '"))
            told = true;
        if (auto* t = std::get_if<ev::TextDelta>(&e); t && t->content == "two") break;
    }
    EXPECT_TRUE(told);
    h.until<ev::TurnCompleted>();
    h.stop();
}

}  // namespace
}  // namespace zv::core::test
