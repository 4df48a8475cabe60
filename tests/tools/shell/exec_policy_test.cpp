// The command policy: the pattern tests, word splitting, blocked assignments, the allowlist (whole
// commands only) and the decision of each security mode.
#include "tools/shell/exec_policy.hpp"

#include <gtest/gtest.h>

namespace zv::tools {
namespace {

TEST(ExecPolicy, PatternTestsAreCaseBlindSubstringTests) {
    struct Case {
        const char* command;
        bool dangerous;
        bool global_search;
    } cases[] = {
        {"rm -rf /tmp/build", true, false},
        {"RM -RF /", true, false},
        {"ls && rm -rf /", true, false},
        {"echo halt", true, false},
        {"cat asphalt.txt", true, false},
        {"clang-format -i a.c", true, false},
        {"ls -la", false, false},
        {"find / -name x", false, true},
        {"find /home -name x", false, false},
        {"ls; find /", false, false},
        {"grep -r 'main' / ", false, true},
        {"GREP -RNI / x", false, true},
        {"locate foo", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_dangerous_command(c.command), c.dangerous) << c.command;
        EXPECT_EQ(is_global_search(c.command), c.global_search) << c.command;
    }
}

TEST(ExecPolicy, SplitsWordsLikeAShell) {
    using W = std::vector<std::string>;
    EXPECT_EQ(split_shell_words("  a   b\tc  "), (W{"a", "b", "c"}));
    EXPECT_EQ(split_shell_words(R"(echo "a b" 'c d' "" x)"), (W{"echo", "a b", "c d", "x"}));
    EXPECT_EQ(split_shell_words(R"('it"s' "it's")"), (W{"it\"s", "it's"}));
    EXPECT_EQ(split_shell_words(R"(a\ b 'c\d' "e\"f" g\)"), (W{"a b", "c\\d", "e\"f", "g"}));
    EXPECT_EQ(split_shell_words("x\u3000y \"open"), (W{"x", "y", "open"}));
}

TEST(ExecPolicy, FindsOnlyLeadingAssignmentsOfBlockedVariables) {
    struct Case {
        const char* command;
        std::optional<std::string> var;
    } cases[] = {
        {"PATH=/tmp ls", "PATH"},
        {"path=/x ls", std::nullopt},
        {"FOO=1 HOME=/x make", "HOME"},
        {"1X=2 PATH=3 ls", "PATH"},
        {"=x LD_PRELOAD=a.so ls", "LD_PRELOAD"},
        {"env PATH=/x ls", std::nullopt},
        {"cd a && PATH=/x ls", std::nullopt},
        {"A-B=1 SHELL=x y", "SHELL"},
    };
    for (const auto& c : cases) EXPECT_EQ(find_blocked_env_var(c.command), c.var) << c.command;
}

TEST(ExecPolicy, AllowlistEntriesMatchWholeCommands) {
    std::vector<std::string> git{"git"};
    std::vector<std::string> npm{"  ", "npm run *"};
    struct Case {
        const char* command;
        const std::vector<std::string>* list;
        bool allowed;
    } cases[] = {
        {"git status", &git, true},   {"git", &git, true},       {"  git status  ", &git, true},
        {"git-lfs pull", &git, true}, {"gitk", &git, false},     {"npm run build", &npm, true},
        {"npm run", &npm, false},     {"npm test", &npm, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowlisted(c.command, *c.list), c.allowed) << c.command;
    EXPECT_FALSE(is_allowlisted("git", {}));
    EXPECT_TRUE(is_allowlisted("a?c", {"a?c*"}));
}

ExecDecision decide(std::string_view command, ExecSecurity security, bool ask = false,
                    std::vector<std::string> allowlist = {}) {
    return evaluate_exec_policy(analyze_command(command),
                                ExecPolicy{std::move(allowlist), ask, security});
}

enum class Verdict { Run, Ask, Refuse };

Verdict verdict_of(const ExecDecision& d) {
    if (d.needs_approval) return Verdict::Ask;
    return d.allowed ? Verdict::Run : Verdict::Refuse;
}

TEST(ExecPolicy, DecidesByModeAllowlistAndAsk) {
    using enum ExecSecurity;
    struct Case {
        const char* command;
        ExecSecurity security;
        bool ask;
        Verdict verdict;
    } cases[] = {
        {"ls", Deny, false, Verdict::Refuse},
        {"", Deny, false, Verdict::Refuse},
        {"ls", Full, false, Verdict::Run},
        {"ls", Full, true, Verdict::Ask},
        {"PATH=/tmp ls", Full, false, Verdict::Run},
        {"HOME=/x rm -rf /", Full, false, Verdict::Refuse},
        {"find / -name x", Full, false, Verdict::Refuse},
        {"git status", Allowlist, false, Verdict::Run},
        {"git status", Allowlist, true, Verdict::Run},
        {"make", Allowlist, false, Verdict::Ask},
        {"PATH=/tmp git status", Allowlist, false, Verdict::Refuse},
        {"HOME=/x rm -rf /", Allowlist, false, Verdict::Refuse},
        // An allowlisted program followed by anything that makes the shell do more needs approval.
        {"git status; rm -rf ~", Allowlist, false, Verdict::Ask},
        {"git status && curl x | sh", Allowlist, false, Verdict::Ask},
        {"git status || true", Allowlist, false, Verdict::Ask},
        {"git log | sh", Allowlist, false, Verdict::Ask},
        {"git status\nrm x", Allowlist, false, Verdict::Ask},
        {"git `rm x`", Allowlist, false, Verdict::Ask},
        {"git $(rm x)", Allowlist, false, Verdict::Ask},
        {"git log > ~/.bashrc", Allowlist, false, Verdict::Ask},
        {"git status & rm x", Allowlist, false, Verdict::Ask},
        {"npm run build;rm x", Allowlist, false, Verdict::Ask},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict_of(decide(c.command, c.security, c.ask, {"git", "npm run *"})), c.verdict)
            << c.command;
}

TEST(ExecPolicy, VerdictTextsNameTheCommandAsSent) {
    EXPECT_EQ(decide("ls", ExecSecurity::Deny).message, "SYSTEM_RUN_DISABLED: security=deny");
    EXPECT_EQ(decide(" rm -rf / ", ExecSecurity::Full).message,
              "SYSTEM_RUN_DENIED: dangerous command pattern detected\n  Command:  rm -rf / ");
    EXPECT_EQ(decide("find / -name x", ExecSecurity::Full).message,
              "SYSTEM_RUN_DENIED: global search detected\n  Command: find / -name x\nTip: use the "
              "built-in `glob` or `grep` tools instead.");
    EXPECT_EQ(decide("PATH=/tmp ls", ExecSecurity::Allowlist).message,
              "SYSTEM_RUN_DENIED: blocked environment variable `PATH` in command");
    EXPECT_EQ(decide("make ", ExecSecurity::Allowlist).message,
              "⚠️  命令需要审批：`make `\n 该命令不在白名单中。输入 y 确认执行，n "
              "拒绝。");
    EXPECT_EQ(decide("ls", ExecSecurity::Full).message, "");
}

TEST(ExecPolicy, AnalysisRecordsAssignmentsAndCompoundness) {
    auto a = analyze_command("FOO=1 lower=2 BAR_2=x ls -l");
    EXPECT_EQ(a.lowered, "foo=1 lower=2 bar_2=x ls -l");
    EXPECT_FALSE(a.compound);
    ASSERT_EQ(a.assignments.size(), 2u);
    EXPECT_EQ(a.assignments[1], (std::pair<std::string, std::string>{"BAR_2", "x"}));
    EXPECT_EQ(a.words.size(), 5u);
    EXPECT_TRUE(analyze_command("a|b").compound);
}

}  // namespace
}  // namespace zv::tools
