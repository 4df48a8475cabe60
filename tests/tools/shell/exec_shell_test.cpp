// exec_shell with real shells: the result texts, the time-out and cancel that leave no process
// behind, approval through an injected asker and a real pty, and the capture files' clean-up.
#include "tools/shell/exec_shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../test_util.hpp"
#include "config/config.hpp"
#include "platform/known_secrets.hpp"
#include "support/memory_peak.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/tool_result_persistence.hpp"

namespace zv::tools {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::err_text;
using test::ok_text;
using test::run;

// True once the process is gone or a zombie: waits on a pidfd (never a sleep), up to 10 s.
bool process_ended(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 10'000);
    ::close(fd);
    return r == 1;
}

pid_t first_number(const std::string& text) {
    return static_cast<pid_t>(std::stol(text.substr(text.find_first_of("0123456789"))));
}

TEST(ExecShell, ResultTexts) {
    ExecShellTool tool;
    struct Case {
        const char* command;
        const char* result;
    } cases[] = {
        {"printf 'out\\n'; echo err >&2; exit 2",
         "out\n\n\nCommand exited with code 2:\nerr\n(stderr: err\n)"},
        {"exit 3", "\n\nCommand exited with code 3"},
        {"echo e >&2", "(stderr: e\n)"},
        {"true", ""},
        {"echo hi; ", "hi\n"},
        {"echo hi # a comment", "hi\n"},
        {"cat", ""},  // standard input is /dev/null, never the terminal
        {"kill -9 $$", "\n\nCommand exited with code 137"},
        {"printf 'a\\377b'",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& c : cases) EXPECT_EQ(ok_text(run(tool, {{"command", c.command}})), c.result);
}

TEST(ExecShell, CommandTailTrimming) {
    struct Case {
        std::string_view command, trimmed;
    } cases[] = {
        {"ls -la;", "ls -la"},
        {"make ; ;\n", "make"},
        {" \t\n;; \r\n", ""},
        {"", ""},
        {"echo a; echo b", "echo a; echo b"},
        {"echo 'x;'", "echo 'x;'"},
        {"find . -exec touch {} \\;", "find . -exec touch {} \\;"},  // escaped: the command's own
        {"echo a\\ ", "echo a\\ "},
        {"echo a\\\\;", "echo a\\\\"},  // an escaped backslash, then a tail
        {"echo a\u00a0", "echo a"},
        {"echo a\u3000\u2029\u0085;", "echo a"},
        {"echo \u00e9", "echo \u00e9"},  // a letter that shares its lead byte with NBSP stays
        {";  leading stays", ";  leading stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_command_tail(c.command), c.trimmed) << c.command;
    std::string_view whole = "make;\n";
    EXPECT_EQ(trim_command_tail(whole).data(), whole.data());  // a view of the same text
}

// The command runs as the card shows it, byte for byte, and a command that fails is a failed call.
TEST(ExecShell, RunsAsSentAndAFailureIsAFailedCall) {
    zv::test::TempDir tmp;
    ExecShellTool tool;
    const auto cmd = "cd " + tmp.path().string() +
                     " && touch a.txt && find . -name '*.txt' -exec touch {}.found \\;";
    ok_text(run(tool, {{"command", cmd}}));
    EXPECT_FALSE(call_failed());
    EXPECT_TRUE(fs::exists(tmp / "a.txt.found"));
    auto text = ok_text(run(tool, {{"command", "exit 1"}}));
    EXPECT_NE(text.find("Command exited with code 1"), std::string::npos) << text;
    EXPECT_TRUE(call_failed());
}

// A variable kept from the command for the secret it holds is named in the answer with what it
// holds, on a success and a failure alike; the user's other variables pass without a word, and so
// do the program's own secret settings, which were never the commands'.
TEST(ExecShell, TheAnswerNamesTheVariablesTheCommandWentWithout) {
    const std::string vendor = "sk-ant-api03-HELDBACKd81c0e6b2a7f4c9e3d5b";
    const std::string own = "sk-own-HELDBACK5e2a9c7b1d3f6e8a0c4b";
    platform::forget_secrets();
    platform::remember_secret(vendor, "ANTHROPIC_API_KEY");
    platform::remember_secret(own, "api_key");
    zv::test::ScopedEnv a("ANTHROPIC_API_KEY", vendor);
    zv::test::ScopedEnv b("LLM_TOKEN", "Bearer " + own);
    zv::test::ScopedEnv c("GITHUB_TOKEN", "users-own-github-token");
    // The program's own setting is never a command's: not worth a word.
    zv::test::ScopedEnv d("ZORVINTA_SECONDARY_API_KEY", "sk-secret-own-setting-5678");
    ExecShellTool tool;
    const std::string note =
        "\n\n(not given to the command: ANTHROPIC_API_KEY (it holds this program's "
        "ANTHROPIC_API_KEY), LLM_TOKEN (it holds this program's api_key); their values are kept "
        "from every command, since the keys and sign-in tokens this program holds never reach "
        "one.)";
    EXPECT_EQ(ok_text(run(tool, {{"command", "echo ${ANTHROPIC_API_KEY:-none} $GITHUB_TOKEN"}})),
              "none users-own-github-token\n" + note);
    auto failed = ok_text(run(tool, {{"command", "exit 3"}}));
    EXPECT_TRUE(failed.ends_with("Command exited with code 3" + note)) << failed;
    platform::forget_secrets();
    zv::test::ScopedEnv gone("LLM_TOKEN", "nothing secret");
    EXPECT_EQ(ok_text(run(tool, {{"command", "echo ${LLM_TOKEN}"}})), "nothing secret\n");
}

TEST(ExecShell, TheProgramsOwnStreamsStayUntouched) {
    zv::test::TempDir tmp;
    const fs::path seen = tmp / "seen";
    int sink = ::open(seen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(sink, 0);
    std::fflush(nullptr);
    int saved_out = ::dup(1), saved_err = ::dup(2);
    ::dup2(sink, 1);
    ::dup2(sink, 2);
    ExecShellTool tool;
    auto r = run(tool, {{"command", "echo out; echo err >&2; if"}});
    std::fflush(nullptr);
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    ::close(sink);
    EXPECT_EQ(zv::test::read_file(seen), "");
    // The shell's own complaint lands in the result, not on the terminal.
    auto text = ok_text(r);
    EXPECT_NE(text.find("Command exited with code 2:"), std::string::npos) << text;
    EXPECT_NE(text.find("(stderr: "), std::string::npos) << text;
}

TEST(ExecShell, ArgumentsAndSlots) {
    ExecShellTool tool;
    EXPECT_EQ(err_text(run(tool, json::object())), "Invalid input: missing 'command' field");
    EXPECT_EQ(err_text(run(tool, {{"command", 5}})), "Invalid input: missing 'command' field");
    // The time-out the card shows is the one used: a whole number (1E3 and 1000.0 are), or the
    // call is refused; never the default in its place.
    struct Case {
        json timeout;
        std::uint64_t ms;  // 0: refused
    } cases[] = {{0, 1000},    {500, 1000},
                 {2500, 2500}, {1000.0, 1000},
                 {1E4, 10000}, {json(), 3600000},
                 {-5, 0},      {1.5, 0},
                 {"30000", 0}, {json(std::numeric_limits<std::uint64_t>::max()), 0}};
    for (const auto& c : cases) {
        json args{{"command", "x"}};
        if (!c.timeout.is_null()) args["timeout"] = c.timeout;
        auto t = ExecShellTool::timeout_of(args);
        EXPECT_EQ(t ? *t : 0, c.ms) << c.timeout.dump();
        EXPECT_EQ(tool.argument_fault(args).has_value(), c.ms == 0) << c.timeout.dump();
        if (c.ms == 0)
            EXPECT_NE(err_text(run(tool, args)).find("'timeout' must be a whole number"),
                      std::string::npos);
    }
    EXPECT_EQ(tool.name(), "exec_shell");
    EXPECT_EQ(tool.category(), ToolCategory::SideEffect);
    EXPECT_EQ(tool.input_schema()["required"], json{"command"});
    EXPECT_EQ(tool.input_schema()["properties"]["timeout"]["default"], 3600000);
}

TEST(ExecShell, LargeOutputShowsItsHeadAndTailAndIsPersisted) {
    ExecShellTool tool;
    auto text = ok_text(run(tool, {{"command", "head -c 6000 /dev/zero | tr '\\0' a; echo END"}}));
    EXPECT_EQ(text.substr(0, 5000), std::string(5000, 'a'));
    const std::string notice =
        "\n\n[... exec_shell output truncated at 5000 characters: 0 bytes left out, the last 1004 "
        "characters follow. Full result saved to: ";
    ASSERT_EQ(text.find(notice), 5000u) << text.substr(5000);
    auto file = text.substr(5000 + notice.size());
    file = file.substr(0, file.find(']'));
    EXPECT_EQ(zv::test::read_file(file), std::string(6000, 'a') + "END\n");
    EXPECT_TRUE(text.ends_with("]\n\n" + std::string(1000, 'a') + "END\n")) << text.substr(5000);
    fs::remove(file);
}

// An error-only flood keeps its ends in memory; the file holds those ends, and says so.
TEST(ExecShell, AFloodOfErrorOutputIsNotCalledTheFullResult) {
    ExecShellTool tool;
    auto text = ok_text(run(tool, {{"command", "head -c 3000000 /dev/zero | tr '\\0' e >&2"}}));
    EXPECT_EQ(text.find("Full result"), std::string::npos) << text.substr(5000, 300);
    EXPECT_NE(text.find("Only part of it was kept: the ends of its output, saved to: "),
              std::string::npos)
        << text.substr(5000, 300);
}

std::uintmax_t bytes_below(const fs::path& dir) {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
}

TEST(ExecShell, TwoGigabytesOfOutputCostABoundedShareOfMemoryAndDisk) {
    zv::test::TempDir tmp;
    test::ScopedEnv env("TMPDIR", tmp.path().string());
    ExecShellTool tool;
    const bool measured = zv::test::kMemoryPeaksMeasurable && zv::test::reset_peak_rss();
    auto text = ok_text(run(
        tool,
        {{"command", "head -c 2000000000 /dev/zero | tr '\\0' a; echo; echo END; echo bad >&2"}}));
    if (measured) EXPECT_LT(zv::test::peak_rss_bytes(), std::size_t(256) << 20);
    // What stays on disk is the capped result file and nothing else.
    EXPECT_LE(bytes_below(tmp.path()), RESULT_FILE_LIMIT + (1 << 20));
    EXPECT_EQ(text.substr(0, 5000), std::string(5000, 'a'));
    // The file stops at its cap, and the notice says so rather than calling it the full result.
    EXPECT_NE(text.find("bytes left out, the last 2000 characters follow. Only part of it was "
                        "kept: the first 64 MiB of its output, saved to: "),
              std::string::npos)
        << text.substr(5000, 300);
    EXPECT_TRUE(text.ends_with("a\nEND\n\n(stderr: bad\n)")) << text.substr(text.size() - 100);
    // The count: 2,000,000,000 bytes and the lines after, less what is shown.
    auto at = text.find("characters: ") + 12;
    auto left = std::stoull(text.substr(at));
    EXPECT_GT(left, 1'999'990'000ull);
    EXPECT_LT(left, 2'000'000'000ull);
}

TEST(ExecShell, TimeOutKillsTheWholeGroupAndKeepsThePartialOutput) {
    ExecShellTool tool;
    auto text = err_text(
        run(tool, {{"command", "sleep 30 & echo $!; echo partial; wait"}, {"timeout", 1000}}));
    EXPECT_EQ(
        text.rfind("Execution error: shell command timed out after 1000ms\n\nOutput before it "
                   "was stopped:\n",
                   0),
        0u)
        << text;
    EXPECT_NE(text.find("partial"), std::string::npos);
    EXPECT_TRUE(process_ended(first_number(text.substr(text.find("stopped:")))));
}

TEST(ExecShell, NothingTheCommandStartedOutlivesTheCall) {
    ExecShellTool tool;
    // The shell ends at once; its background child must neither keep the call waiting nor
    // survive it.
    auto text = ok_text(run(tool, {{"command", "sleep 30 & echo $!"}}));
    EXPECT_TRUE(process_ended(first_number(text)));
}

// A command that kills its own keeper outright ends with it, and its answer says that what it
// started apart from itself could no longer be followed, as is true.
TEST(ExecShell, AKeeperKilledFromOutsideIsSaidSo) {
    ExecShellTool tool;
    auto r = run(tool, {{"command", "sleep 31 & echo $!; kill -9 $PPID; sleep 5"}});
    const std::string text = r.ok() ? r.value() : err_text(r);
    EXPECT_NE(text.find("The process that kept this command was ended from outside"),
              std::string::npos)
        << text;
    // Its child outlived the keeper: the answer's word is true. Ended here.
    if (const pid_t left = first_number(text); left > 0) ::kill(left, SIGKILL);
}

TEST(ExecShell, ACancelledCallStopsTheCommand) {
    ExecShellTool tool;
    CancelFlag cancel;
    cancel.cancel();
    auto r = tool.execute({{"command", "sleep 30"}}, cancel);
    EXPECT_EQ(err_text(r), "Execution error: shell command cancelled");
}

TEST(ExecShell, CaptureFilesAreRemovedAndTheirFolderNeedsNoQuoting) {
    zv::test::TempDir tmp;
    fs::path odd = tmp / "a b;$(touch pwned)'x";
    fs::create_directories(odd);
    test::ScopedEnv env("TMPDIR", odd.string());
    ExecShellTool tool;
    EXPECT_EQ(ok_text(run(tool, {{"command", "echo ok"}})), "ok\n");
    (void)run(tool, {{"command", "sleep 30"}, {"timeout", 1000}});
    for (const auto& e : fs::directory_iterator(odd))
        EXPECT_NE(e.path().filename().string().rfind("zvt_", 0), 0u) << e.path();
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(ExecShell, ApprovalComesFromTheAsker) {
    ExecPolicy policy{{"git"}, false, ExecSecurity::Allowlist};
    std::string asked;
    auto tool_with = [&](Approval answer) {
        return ExecShellTool(policy, [&asked, answer](std::string_view prompt, const CancelFlag&) {
            asked = prompt;
            return answer;
        });
    };
    EXPECT_EQ(ok_text(run(tool_with(Approval::Approved), {{"command", "echo yes ;\n\n"}})),
              "yes\n");
    EXPECT_EQ(
        asked,
        "⚠️  命令需要审批：`echo yes ;\n\n`\n 该命令不在白名单中。输入 y "
        "确认执行，n "
        "拒绝。");
    EXPECT_EQ(err_text(run(tool_with(Approval::Refused), {{"command", "echo yes"}})),
              "Execution error: SYSTEM_RUN_DENIED: echo yes (rejected by user)");
    EXPECT_EQ(err_text(run(tool_with(Approval::Unavailable), {{"command", "echo yes"}})),
              "Execution error: SYSTEM_RUN_DENIED: echo yes (approval not available)");
    ExecShellTool throwing(policy, [](std::string_view, const CancelFlag&) -> Approval {
        throw std::runtime_error("no pool");
    });
    EXPECT_EQ(err_text(run(throwing, {{"command", "echo yes"}})),
              "Execution error: SYSTEM_RUN_DENIED: echo yes (rejected by user)");

    // Refusals and allowlisted commands never reach the asker.
    asked.clear();
    EXPECT_EQ(err_text(run(tool_with(Approval::Approved), {{"command", "HOME=/x echo"}})),
              "Execution error: SYSTEM_RUN_DENIED: blocked environment variable `HOME` in command");
    EXPECT_NE(ok_text(run(tool_with(Approval::Refused), {{"command", "git --version"}})), "");
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(err_text(run(tool_with(Approval::Unavailable), {{"command", "git --version; id"}})),
              "Execution error: SYSTEM_RUN_DENIED: git --version; id (approval not available)");

    ExecShellTool deny({{}, false, ExecSecurity::Deny},
                       [](std::string_view, const CancelFlag&) { return Approval::Approved; });
    EXPECT_EQ(err_text(run(deny, {{"command", "true"}})),
              "Execution error: SYSTEM_RUN_DISABLED: security=deny");
}

TEST(ExecShell, AnInstalledAskerReplacesTheTerminal) {
    std::string asked;
    set_approval_asker([&](std::string_view prompt, const CancelFlag&) {
        asked = prompt;
        return Approval::Unavailable;
    });
    ExecShellTool tool({{}, true, ExecSecurity::Full});
    auto text = err_text(run(tool, {{"command", "true"}}));
    set_approval_asker(nullptr);
    EXPECT_EQ(text, "Execution error: SYSTEM_RUN_DENIED: true (approval not available)");
    EXPECT_EQ(asked, "⚠️  命令需要审批：`true`\n 输入 y 确认执行，n 拒绝。");
}

TEST(ExecShell, TheRegistryBuildsThePolicyFromTheConfiguration) {
    struct Case {
        const char* security;
        const char* ask;
        std::vector<std::string> allowlist;
        const char* command;
        const char* refusal;  // nullptr: it runs
    } cases[] = {
        {"relaxed", "on-denied", {}, "true", nullptr},
        {"deny", "on-denied", {}, "true", "Execution error: SYSTEM_RUN_DISABLED: security=deny"},
        {"relaxd", "on-denied", {}, "true", "Execution error: SYSTEM_RUN_DISABLED: security=deny"},
        {"allowlist", "on-denied", {"echo"}, "echo a", nullptr},
        {"allowlist",
         "on-denied",
         {"echo"},
         "echo a; id",
         "Execution error: SYSTEM_RUN_DENIED: echo a; id (approval not available)"},
        {"relaxed",
         "always",
         {},
         "true",
         "Execution error: SYSTEM_RUN_DENIED: true (approval not available)"},
    };
    set_approval_asker([](std::string_view, const CancelFlag&) { return Approval::Unavailable; });
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.tools.security = c.security;
        cfg.tools.ask = c.ask;
        cfg.tools.allowlist = c.allowlist;
        auto reg = builtin_tools(std::make_shared<ActivePlan>(), &cfg);
        auto r = run(*reg.get("exec_shell"), {{"command", c.command}});
        if (c.refusal)
            EXPECT_EQ(err_text(r), c.refusal) << c.security << " " << c.command;
        else
            EXPECT_TRUE(r.ok()) << c.security << " " << c.command;
    }
    set_approval_asker(nullptr);
    set_backup_function(nullptr);
}

TEST(ExecShell, AskSettingMakesFullModeConfirm) {
    int asked = 0;
    ExecShellTool tool({{}, true, ExecSecurity::Full}, [&](std::string_view, const CancelFlag&) {
        ++asked;
        return Approval::Refused;
    });
    EXPECT_EQ(err_text(run(tool, {{"command", "true"}})),
              "Execution error: SYSTEM_RUN_DENIED: true (rejected by user)");
    EXPECT_EQ(asked, 1);
}

TEST(TerminalApproval, ReadsOneLineFromThePty) {
    struct Case {
        const char* typed;
        Approval answer;
    } cases[] = {{"y\n", Approval::Approved}, {"  YES \n", Approval::Approved},
                 {"Y\r", Approval::Approved}, {"yep\n", Approval::Refused},
                 {"n\n", Approval::Refused},  {"\n", Approval::Refused}};
    for (const auto& c : cases) {
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        std::string slave = ::ptsname(master);
        ASSERT_EQ(::write(master, c.typed, std::strlen(c.typed)),
                  static_cast<ssize_t>(std::strlen(c.typed)));
        CancelFlag cancel;
        EXPECT_EQ(ask_on_terminal("run it?", cancel, slave.c_str()), c.answer) << c.typed;
        // The terminal echoes the typed line too; read until the question has come through.
        std::string shown;
        char buf[512];
        pollfd p{master, POLLIN, 0};
        while (shown.find("[y/N] ") == std::string::npos && ::poll(&p, 1, 10'000) == 1) {
            ssize_t got = ::read(master, buf, sizeof buf);
            if (got <= 0) break;
            shown.append(buf, static_cast<size_t>(got));
        }
        // ONLCR turns each line feed into CR LF on the way out.
        EXPECT_NE(shown.find("\r\n⚠️  run it?\r\n  [y/N] "), std::string::npos) << shown;
        ::close(master);
    }
    CancelFlag cancel;
    EXPECT_EQ(ask_on_terminal("x", cancel, "/nonexistent/tty"), Approval::Unavailable);
}

TEST(TerminalApproval, CancelEndsTheWait) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    CancelFlag cancel;
    cancel.cancel();
    EXPECT_EQ(ask_on_terminal("x", cancel, ::ptsname(master)), Approval::Refused);
    ::close(master);
}

}  // namespace
}  // namespace zv::tools
