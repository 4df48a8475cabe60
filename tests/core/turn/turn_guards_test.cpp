// Whole turns against the fake chat service over HTTP: answers in the shapes different compatible
// services stream, a model that repeats a failing call, the tools that write only into folders
// of their own, the browser agent in Plan mode, and streamed text on its way to the interface.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../engine_fixture.hpp"
#include "config/locations.hpp"
#include "support/fake_chat_service.hpp"

namespace zv::core::test {
namespace {

namespace fs = std::filesystem;
namespace ev = types::ev;
namespace op = types::op;
using types::InteractionMode;
using zv::test::ChatAnswer;
using zv::test::FakeChatService;
namespace kind = zv::test::chat_kind;

std::shared_ptr<llm::OpenAiProvider> provider_for(const FakeChatService& chat) {
    return std::make_shared<llm::OpenAiProvider>(platform::HttpClient::create_default(), "sk-test",
                                                 "gpt-4o", chat.base_url());
}

// The engine on a temporary project and profile folder, talking to `chat`.
struct Rig {
    explicit Rig(std::function<void(EngineSetup&)> more = {})
        : harness([this, more](EngineSetup& s) {
              s.provider = provider_for(chat);
              s.secondary_provider = provider_for(chat);
              s.model = "gpt-4o";
              if (more) more(s);
          }) {
        config::set_home_provider([h = home.path()] { return h; });
        harness.start();
    }
    ~Rig() {
        harness.stop();
        config::set_home_provider(nullptr);
    }

    // The events of one turn; each approval is answered by `approve`.
    std::vector<types::EngineEvent> turn(const std::string& prompt, InteractionMode mode,
                                         bool approve = true) {
        harness.send(op::SubmitPrompt{prompt, mode});
        std::vector<types::EngineEvent> out;
        for (int i = 0; i < 5000; ++i) {
            auto e = harness.next();
            if (std::holds_alternative<ev::ToolAwaitingApproval>(e)) {
                ++approvals;
                if (approve)
                    harness.send(op::ApproveToolCalls{});
                else
                    harness.send(op::RejectToolCalls{});
            }
            bool end = std::holds_alternative<ev::TurnCompleted>(e);
            out.push_back(std::move(e));
            if (end) break;
        }
        return out;
    }

    zv::test::TempDir home;
    FakeChatService chat;
    EngineHarness harness;
    int approvals = 0;
};

template <class E>
std::vector<E> all_of(const std::vector<types::EngineEvent>& evs) {
    std::vector<E> out;
    for (const auto& e : evs)
        if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
}

std::string chunk(const std::string& delta) {
    return R"({"choices":[{"delta":)" + delta + "}]}";
}

// What a turn showed: its thinking and its text, each joined.
std::pair<std::string, std::string> shown(const std::vector<types::EngineEvent>& evs) {
    std::string thinking, text;
    for (const auto& t : all_of<ev::ThinkingDelta>(evs)) thinking += t.content;
    for (const auto& t : all_of<ev::TextDelta>(evs)) text += t.content;
    return {thinking, text};
}

TEST(ServiceShapes, ReasoningKeyAndTypedContentPartsAreShown) {
    Rig rig;
    ChatAnswer a;
    a.raw_chunks = {chunk(R"({"role":"assistant","content":null,"reasoning":"Adding up."})"),
                    chunk(R"({"content":[{"type":"thinking","thinking":" Two and two."}]})"),
                    chunk(R"({"content":[{"type":"text","text":"It is "}]})"),
                    chunk(R"({"content":[{"type":"text","text":"4."}]})"),
                    R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
                    "[DONE]"};
    rig.chat.push_turn(a);
    auto evs = rig.turn("2+2?", InteractionMode::Act);
    auto [thinking, text] = shown(evs);
    EXPECT_EQ(thinking, "Adding up. Two and two.");
    EXPECT_EQ(text, "It is 4.");
    ASSERT_FALSE(rig.harness.engine->messages.empty());
    EXPECT_EQ(rig.harness.engine->messages.back().content, "It is 4.");
}

TEST(ServiceShapes, WholeCallsWithoutIndexAllRun) {
    Rig rig;
    std::ofstream(rig.harness.tmp.path() / "a.txt") << "alpha";
    std::ofstream(rig.harness.tmp.path() / "b.txt") << "beta";
    auto call = [&](const std::string& id, const std::string& file, const std::string& name) {
        nlohmann::json args{{"path", (rig.harness.tmp.path() / file).string()},
                            {"intent", "entire file"}};
        return chunk(R"({"tool_calls":[{"id":")" + id +
                     R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" +
                     nlohmann::json(args.dump()).dump() + "}}]}");
    };
    ChatAnswer a;
    // The second piece of the first call repeats the keys empty, as some services do.
    a.raw_chunks = {call("c1", "a.txt", "read_file"),
                    chunk(R"({"tool_calls":[{"index":0,"id":"","function":{"name":""}}]})"),
                    call("c2", "b.txt", "read_file"),
                    R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"};
    rig.chat.push_turn(a);
    rig.chat.push_turn(ChatAnswer::reply("Read both."));
    auto evs = rig.turn("read a and b", InteractionMode::Yolo);
    auto results = all_of<ev::ToolExecutionResult>(evs);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0].result.find("alpha"), std::string::npos) << results[0].result;
    EXPECT_NE(results[1].result.find("beta"), std::string::npos) << results[1].result;
    // The next request carries both calls, each answered.
    auto turns = rig.chat.calls(kind::Turn);
    ASSERT_EQ(turns.size(), 2u);
    const auto& m = turns[1].messages;
    auto it = std::find_if(m.begin(), m.end(), [](const auto& x) { return !x.tool_calls.empty(); });
    ASSERT_NE(it, m.end());
    const auto& asked = *it;
    ASSERT_EQ(asked.tool_calls.size(), 2u);
    EXPECT_EQ(asked.tool_calls[0].name, "read_file");
    EXPECT_EQ(asked.tool_calls[1].id, "c2");
    EXPECT_TRUE(rig.chat.problems().empty()) << rig.chat.problems().front();
}

TEST(RepeatGuard, TheSameFailingCallThreeRoundsInARowEndsTheTurn) {
    Rig rig;
    int round = 0;
    rig.chat.set_responder(kind::Turn, [&](const zv::test::ChatCall&) {
        return ChatAnswer::calls({{"x" + std::to_string(++round), "no_such_tool", R"({"a":1})"}});
    });
    auto evs = rig.turn("go", InteractionMode::Yolo);
    EXPECT_EQ(rig.chat.count(kind::Turn), 3u);
    // The turn ends with its cards on screen, then the notice says why it stopped.
    evs.push_back(rig.harness.next());
    auto notes = all_of<ev::Notification>(evs);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].level, "notice");
    EXPECT_EQ(notes[0].message,
              "Stopped: the model made the same failing call to 'no_such_tool' 3 times in a row.");
    EXPECT_EQ(all_of<ev::TurnCompleted>(evs).size(), 1u);

    // Arguments that change each round are not a repeat: the turn goes on until the model stops.
    int n = 0;
    rig.chat.set_responder(kind::Turn, [&](const zv::test::ChatCall&) {
        if (++n > 4) return ChatAnswer::reply("I give up.");
        return ChatAnswer::calls(
            {{"y" + std::to_string(n), "no_such_tool", nlohmann::json{{"a", n}}.dump()}});
    });
    evs = rig.turn("again", InteractionMode::Yolo);
    EXPECT_EQ(n, 5);
    EXPECT_TRUE(all_of<ev::Notification>(evs).empty());
    EXPECT_TRUE(rig.chat.problems().empty()) << rig.chat.problems().front();
}

// install_skill and undo_file name no file: they write only into the skills folders and the
// backup store, so the path check lets them run once approved.
TEST(OwnFolders, InstallSkillAndUndoCleanRunInATurn) {
    Rig rig;
    const auto project = rig.harness.tmp.path();
    rig.chat.push_turn(ChatAnswer::calls({{"s1", "install_skill",
                                           nlohmann::json{{"name", "deploy"},
                                                          {"description", "Ship it"},
                                                          {"content", "Run make."},
                                                          {"scope", "project"}}
                                               .dump()}}));
    rig.chat.push_turn(
        ChatAnswer::calls({{"u1", "undo_file", nlohmann::json{{"operation", "clean"}}.dump()}}));
    rig.chat.push_turn(ChatAnswer::reply("Done."));
    auto evs = rig.turn("make a deploy skill, then clear backups", InteractionMode::Act);
    auto results = all_of<ev::ToolExecutionResult>(evs);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].result.starts_with("Skill 'deploy' created at:")) << results[0].result;
    EXPECT_TRUE(fs::exists(project / ".zorvinta/skills/deploy.md"));
    EXPECT_EQ(results[1].result, "\u2705 All backups cleared.");
    EXPECT_EQ(rig.approvals, 2);

    // A name that would leave the skills folder is still refused, by the tool.
    rig.chat.push_turn(ChatAnswer::calls(
        {{"s2", "install_skill",
          nlohmann::json{{"name", "../escape"}, {"content", "x"}, {"scope", "project"}}.dump()}}));
    rig.chat.push_turn(ChatAnswer::reply("No."));
    evs = rig.turn("again", InteractionMode::Act);
    results = all_of<ev::ToolExecutionResult>(evs);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].result.find("Invalid skill name"), std::string::npos) << results[0].result;
    EXPECT_FALSE(fs::exists(project / ".zorvinta/escape.md"));
}

// Plan mode looks at pages but acts in none: the browser agent's click is refused, not asked.
TEST(PlanMode, TheBrowserAgentActsInNoPage) {
    Rig rig;
    rig.chat.push_turn(ChatAnswer::calls(
        {{"b1", "chrome_agent", nlohmann::json{{"action", "click"}, {"ref", "e1"}}.dump()}}));
    rig.chat.push_turn(ChatAnswer::reply("I will only look."));
    auto evs = rig.turn("press the button", InteractionMode::Plan, false);
    EXPECT_EQ(rig.approvals, 0);
    auto ends = all_of<ev::ToolExecutionResult>(evs);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NE(ends[0].result.find("Plan mode does not allow running a script or acting in a page"),
              std::string::npos)
        << ends[0].result;
    auto turns = rig.chat.calls(kind::Turn);
    ASSERT_FALSE(turns.empty());
    bool offered = std::find(turns[0].tool_names.begin(), turns[0].tool_names.end(),
                             "chrome_agent") != turns[0].tool_names.end();
    EXPECT_TRUE(offered);
}

// A fast stream reaches the interface whole and in order, in fewer and larger pieces than the
// service sent: reasoning first, then the text, cut by the service into 2,000 pieces.
TEST(StreamedText, ManySmallPiecesArriveWholeInOrderAndGathered) {
    Rig rig;
    ChatAnswer a;
    a.reasoning = "Counting first.";
    for (int i = 0; i < 2000; ++i) a.text += fmt::format("{:09d} ", i);
    a.text_piece = 10;
    rig.chat.push_turn(a);
    auto evs = rig.turn("count", InteractionMode::Act);
    auto [thinking, text] = shown(evs);
    EXPECT_EQ(thinking, "Counting first.");
    EXPECT_EQ(text, a.text);
    // Every piece its own event would be 2,000 wake-ups of the interface.
    EXPECT_LT(all_of<ev::TextDelta>(evs).size(), 1000u);
    ASSERT_FALSE(rig.harness.engine->messages.empty());
    EXPECT_EQ(rig.harness.engine->messages.back().content, a.text);
}

// Text that met a full event channel goes out on its own though the stream stalls right after it
// and no other event follows.
TEST(StreamedText, TheLastPieceIsShownThoughNothingFollowsIt) {
    using namespace std::chrono_literals;
    Rig rig;
    auto events = rig.harness.events;
    rig.chat.set_responder(kind::Turn, [events](const zv::test::ChatCall&) {
        // The interface lags: its channel is full when the answer comes.
        while (events.try_send(ev::StatusUpdate{"filler"}) == TrySend::Ok) {
        }
        return ChatAnswer::stall("the answer's last piece");
    });
    rig.harness.send(op::SubmitPrompt{"go", InteractionMode::Act});
    ASSERT_TRUE(rig.chat.wait_stalled(1, 20s));
    // The piece meets the full channel meanwhile; the interface then catches up.
    std::this_thread::sleep_for(300ms);
    std::string text;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (text.size() < 23 && std::chrono::steady_clock::now() < give_up)
        if (auto got = events.recv_for(100ms); got.value)
            if (auto* t = std::get_if<ev::TextDelta>(&*got.value)) text += t->content;
    EXPECT_EQ(text, "the answer's last piece");
    rig.harness.send(op::Cancel{});
    rig.chat.release_stalls();
}

}  // namespace
}  // namespace zv::core::test
