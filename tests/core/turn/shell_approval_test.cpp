// The shell tool inside engine turns: a command its policy sends to approval runs only on the
// user's approval of the round, and file backups land under the workspace the engine serves.
#include <gtest/gtest.h>

#include "../engine_fixture.hpp"
#include "support/temp_dir.hpp"
#include "tools/shell/exec_shell.hpp"
#include "tools/files/file_backup.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
namespace fs = std::filesystem;
using types::InteractionMode;

// The shell under an empty allowlist: every command needs the user's approval.
void strict_shell(EngineSetup& s) {
    tools::ExecPolicy policy;
    policy.security = tools::ExecSecurity::Allowlist;
    s.registry->register_tool(std::make_shared<tools::ExecShellTool>(policy));
}

// What the test does as the user. NoneAsked also means it must not wait for an approval event,
// since none is due.
enum class Answer { Approve, Reject, NoneAsked };

TEST(ShellApproval, PolicyApprovalFollowsTheUsersAnswerToTheRound) {
    struct Case {
        const char* name;
        InteractionMode mode;
        Answer answer;
        // Judged by whether the marker file exists, not by what the result text says.
        bool runs;
        std::string_view result_has;
    };
    const Case cases[] = {
        {"approved", InteractionMode::Act, Answer::Approve, true, "shell-ran"},
        {"rejected", InteractionMode::Act, Answer::Reject, false, "User rejected this tool call."},
        // Yolo asks nobody: the policy's question has no answer, so the command is refused.
        {"unasked", InteractionMode::Yolo, Answer::NoneAsked, false, "(approval not available)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness, and so a new folder, for each case: a marker left by the approved run
        // cannot be taken for one of a refused run.
        EngineHarness h(strict_shell);
        auto marker = h.tmp.path() / "marker";
        // tee sends the text both to the output and to the marker, so one command shows what the
        // model is told and whether anything really ran.
        auto command = "printf shell-ran | tee '" + marker.string() + "'";
        h.provider->push(
            {{call_delta("s1", "exec_shell", nlohmann::json({{"command", command}}).dump()),
              llm::Done{}}});
        // The turn goes on after the tool's answer, even a refusal, so a second scripted reply is
        // needed to end it.
        h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
        h.start();
        h.send(op::SubmitPrompt{"run the command", c.mode});
        if (c.answer != Answer::NoneAsked) {
            h.until<ev::ToolAwaitingApproval>();
            // The two ops are different types; wrapping each in EngineOp gives the conditional one
            // common type.
            h.send(c.answer == Answer::Approve ? types::EngineOp(op::ApproveToolCalls{})
                                               : types::EngineOp(op::RejectToolCalls{}));
        }
        h.until<ev::TurnCompleted>();
        h.stop();

        // The last request is the one made after the tool call, so its last message is the tool's
        // result as the model sees it.
        auto last = h.provider->requests().back().messages.back();
        ASSERT_EQ(last.role, llm::ChatRole::Tool);
        EXPECT_NE(last.content.find(c.result_has), std::string::npos) << last.content;
        EXPECT_EQ(fs::exists(marker), c.runs);
        if (c.answer == Answer::NoneAsked) {
            EXPECT_NE(last.content.find("SYSTEM_RUN_DENIED: " + command), std::string::npos);
        }
    }
}

TEST(ShellApproval, BackupsLandUnderTheWorkspace) {
    zv::test::TempDir elsewhere;
    // Set before the harness is built, so that the test passes only if the engine replaces this
    // root with its own workspace.
    tools::backups::set_backup_root(elsewhere.path());
    EngineHarness h;
    // The file must exist before the write: its old text is what the backup has to hold.
    auto target = h.tmp.write("notes.txt", "old text");
    h.provider->push(
        {{call_delta("w1", "write_file",
                     nlohmann::json({{"path", target.string()}, {"content", "new text"}}).dump()),
          llm::Done{}}});
    h.provider->push({{llm::TextDelta{"done"}, llm::Done{}}});
    h.start();
    h.send(op::SubmitPrompt{"rewrite the notes", InteractionMode::Yolo});
    h.until<ev::TurnCompleted>();
    h.stop();

    EXPECT_EQ(zv::test::read_file(target), "new text");
    EXPECT_FALSE(fs::exists(elsewhere.path() / ".zorvinta"));
    auto dir = *tools::backups::backup_dir_for(target);
    // Snapshots of one file share a folder of their own, directly under backups.
    EXPECT_EQ(dir.parent_path(), h.tmp.path() / ".zorvinta" / "backups");
    std::vector<std::string> snapshots;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "meta.json") snapshots.push_back(zv::test::read_file(e.path()));
    // One write leaves exactly one snapshot, holding the text from before it.
    EXPECT_EQ(snapshots, std::vector<std::string>{"old text"});
}

}  // namespace
}  // namespace zv::core::test
