// What a turn leaves behind when it ends: a cancelled turn's calls are gone from the history (the
// screen says its answer was not kept), a prompt sent while the last turn's hook still runs
// hears why it waits, Esc drops such a prompt and stops the hook, and a quit runs no hook for a
// call never approved and ends every hook that runs.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../engine_fixture.hpp"
#include "support/shell.hpp"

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

// The pid a hook wrote to `file`, once it is there (up to 10 s); 0 when it never came.
pid_t hook_pid(const std::filesystem::path& file) {
    for (int i = 0; i < 400; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return 0;
}

// True once the process is gone or a zombie: waits on a pidfd up to 10 s.
bool process_ended(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 10'000);
    ::close(fd);
    return r == 1;
}

// A hook that writes its pid to `file` and sleeps 20 s on the event `type`.
std::string slow_hook(std::string_view type, const std::filesystem::path& file) {
    return "[ {{event_type}} = " + std::string(type) + " ] && { echo $$ > " +
           zv::test::shell_quoted(file.string()) + "; sleep 20; } || true";
}

TEST(TurnEnds, EscDropsThePromptWaitingBehindASlowHookAndStopsTheHook) {
    EngineHarness h;
    const auto pid_file = h.tmp.path() / "hook.pid";
    const auto marker = h.tmp.path() / "written.txt";
    h.engine->hook_commands = {slow_hook("session_start", pid_file)};
    // Were the prompt sent, its answer would write the marker.
    h.provider->push({{call_delta("w1", "write_file",
                                  nlohmann::json{{"path", marker.string()}, {"content", "x"}}.dump()),
                       llm::Done{}}});
    h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
    h.start();
    const pid_t hook = hook_pid(pid_file);
    ASSERT_GT(hook, 0);
    h.send(op::SubmitPrompt{"write it", InteractionMode::Yolo});
    h.send(op::Cancel{});
    bool told = false;
    for (int i = 0; i < 200 && !told; ++i) {
        auto e = h.next();
        if (auto* n = std::get_if<ev::Notification>(&e))
            told = n->message.starts_with("⏹ Not sent: the prompt that waited for");
    }
    EXPECT_TRUE(told);
    EXPECT_TRUE(process_ended(hook));
    // What came after the cancel is served: the loop has passed the place the prompt held.
    h.send(op::ListModels{});
    h.until<ev::ModelList>();
    EXPECT_TRUE(h.provider->requests().empty());
    EXPECT_FALSE(std::filesystem::exists(marker));
    h.stop();
}

TEST(TurnEnds, AQuitRunsNoHookForACallNeverApprovedAndEndsTheHookThatRuns) {
    {
        EngineHarness h;
        const auto log = h.tmp.path() / "hooks.log";
        const auto pid_file = h.tmp.path() / "hook.pid";
        h.engine->hook_commands = {
            "echo {{event_type}} >> " + zv::test::shell_quoted(log.string()),
            slow_hook("turn_complete", pid_file)};
        h.provider->push({{call_delta("c1", "exec_shell", R"({"command":"true"})"), llm::Done{}}});
        h.start();
        h.send(op::SubmitPrompt{"run it", InteractionMode::Act});
        h.until<ev::ToolAwaitingApproval>();
        h.stop();
        std::ifstream in(log);
        std::stringstream told;
        told << in.rdbuf();
        EXPECT_EQ(told.str(), "session_start\n");
        EXPECT_FALSE(std::filesystem::exists(pid_file));
    }
    {
        // A hook that runs when the quit comes is given a moment, then ended.
        EngineHarness h;
        const auto pid_file = h.tmp.path() / "hook.pid";
        h.engine->hook_commands = {slow_hook("session_start", pid_file)};
        h.start();
        const pid_t hook = hook_pid(pid_file);
        ASSERT_GT(hook, 0);
        h.stop();
        EXPECT_TRUE(process_ended(hook));
    }
}

}  // namespace
}  // namespace zv::core::test
