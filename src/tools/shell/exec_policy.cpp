// The command policy. The pattern tests are plain substring tests and advisory only; what keeps a
// command from running unseen is the security mode, the allowlist (whole commands only) and the
// approval that the shell tool asks for.
#include "tools/shell/exec_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "runtime/ascii_text.hpp"
#include "runtime/utf8.hpp"

namespace zv::tools {
namespace {

// Decides whether a shell command is refused, run, or put to the user first. evaluate_exec_policy
// takes the command text from a CommandAnalysis and, by security mode, runs it through the pattern
// tests, the check for blocked variables and the allowlist; the first test that settles the matter
// returns. The word splitter serves both that variable check and analyze_command, which must agree
// on what a leading assignment is. The dangerous and global-search patterns are compared with
// lowered text, so their entries have to be in lower case.
constexpr std::array<std::string_view, 14> DANGEROUS_PATTERNS{"rm -rf /",
                                                              "rm -rf --no-preserve-root",
                                                              ":(){ :|:& };:",
                                                              "> /dev/sda",
                                                              "dd if=/dev/zero of=",
                                                              "mkfs.",
                                                              "format ",
                                                              "mkswap ",
                                                              "shutdown",
                                                              "reboot",
                                                              "halt",
                                                              "poweroff",
                                                              "init 0",
                                                              "init 6"};

// The closing space or mark limits a pattern to the root itself: "find / -name x" matches "find /
// ", while "find /usr -name x" matches none of the find entries.
constexpr std::array<std::string_view, 11> GLOBAL_SEARCH_PATTERNS{
    "find / ", "find /\"", "find /-", "grep -r / ", "grep -rn / ", "grep -rni / ",
    "\" / ",   "' / ",     "locate ", "mdfind ",    "mlocate "};

// Compared whole and with case, so "path" is not "PATH".
constexpr std::array<std::string_view, 14> BLOCKED_ENV_VARS{"PATH",
                                                            "LD_PRELOAD",
                                                            "LD_LIBRARY_PATH",
                                                            "DYLD_INSERT_LIBRARIES",
                                                            "DYLD_LIBRARY_PATH",
                                                            "BASH_ENV",
                                                            "PYTHONPATH",
                                                            "PERL5LIB",
                                                            "RUBYLIB",
                                                            "NODE_PATH",
                                                            "LD_AUDIT",
                                                            "LD_DEBUG",
                                                            "SHELL",
                                                            "HOME"};

// Anything that makes the shell run or touch more than the first word's program.
constexpr std::array<std::string_view, 9> COMPOUND_MARKS{";", "|",  "&", "\n", "\r",
                                                         "`", "$(", ">", "<"};

// The character at `i` and its length in bytes; a broken sequence is one ordinary byte.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t i) {
    auto lead = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xE3 shifted right by 4 is 14, so 3 bytes.
    std::size_t len = lead < 0x80         ? 1
                      : (lead >> 5) == 6  ? 2
                      : (lead >> 4) == 14 ? 3
                      : (lead >> 3) == 30 ? 4
                                          : 0;
    // Callers advance by the returned length, so a bad lead or a sequence running past the end
    // must still yield 1, or their loops would never finish.
    if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
    char32_t cp = len == 1   ? lead
                  : len == 2 ? (lead & 0x1F)
                  : len == 3 ? (lead & 0x0F)
                             : (lead & 0x07);
    // Each following byte adds 6 bits: E3 80 80 starts at 3, becomes 0xC0, then 0x3000, the
    // ideographic space, which counts as white space.
    for (std::size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        auto [c, len] = char_at(s, start);
        if (!is_unicode_white_space(c)) break;
        start += len;
    }
    std::size_t end = start, last_end = start;
    // Scans forward, since char_at decodes from a lead byte; last_end remembers where the last
    // visible character ended. For " ls  " start is 1 and last_end 3; for blank text they are
    // equal and the result is empty.
    while (end < s.size()) {
        auto [c, len] = char_at(s, end);
        end += len;
        if (!is_unicode_white_space(c)) last_end = end;
    }
    return s.substr(start, last_end - start);
}

bool contains_any(std::string_view text, auto const& patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// "*" any run of bytes, "?" one byte, over the whole text.
bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Two rows replace a full table: prev[j] says whether the pattern bytes handled so far match
    // the first j bytes of text. The work is bounded by pattern size times text size, however many
    // stars there are.
    std::vector<char> prev(text.size() + 1, 0), cur(text.size() + 1, 0);
    prev[0] = 1;
    for (std::size_t i = 1; i <= pattern.size(); ++i) {
        char p = pattern[i - 1];
        // Empty text matches only while the pattern so far is all stars.
        cur[0] = p == '*' && prev[0];
        for (std::size_t j = 1; j <= text.size(); ++j) {
            // A star either takes nothing (prev[j]) or one more byte (cur[j - 1]). With "git *"
            // and "git log", the star's row turns true at "git " and stays true to the end.
            if (p == '*')
                cur[j] = prev[j] || cur[j - 1];
            else if (p == '?')
                cur[j] = prev[j - 1];
            else
                cur[j] = prev[j - 1] && p == text[j - 1];
        }
        std::swap(prev, cur);
    }
    // The last swap moved the finished row into prev.
    return prev[text.size()];
}

std::string approval_prompt(std::string_view command) {
    return fmt::format(
        "⚠️  命令需要审批：`{}`\n 该命令不在白名单中。输入 y "
        "确认执行，n "
        "拒绝。",
        command);
}

ExecDecision refuse(std::string message) {
    // Neither flag is set, which sets a refusal apart from an allowlist miss: that one returns the
    // prompt with the last flag true.
    return {std::move(message), false, false};
}

ExecDecision dangerous(std::string_view command) {
    return refuse(fmt::format(
        "SYSTEM_RUN_DENIED: dangerous command pattern detected\n  Command: {}", command));
}

}  // namespace

std::vector<std::string> split_shell_words(std::string_view text) {
    text = trim_unicode(text);
    std::vector<std::string> words;
    std::string word;
    bool in_double = false, in_single = false, escaped = false;
    for (std::size_t i = 0; i < text.size();) {
        auto [c, len] = char_at(text, i);
        std::string_view raw = text.substr(i, len);
        i += len;
        if (escaped) {
            word += raw;
            escaped = false;
        } else if (c == '\\' && !in_single) {
            escaped = true;
        } else if (c == '"' && !in_single) {
            in_double = !in_double;
        } else if (c == '\'' && !in_double) {
            in_single = !in_single;
        } else if (is_unicode_white_space(c) && !in_double && !in_single) {
            // Empty words are not kept, so a bare "" adds nothing to the list.
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word += raw;
        }
    }
    // Text that ends inside a quote still yields its last word.
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

std::optional<std::string> find_blocked_env_var(std::string_view command) {
    for (const auto& w : split_shell_words(command)) {
        auto eq = w.find('=');
        // Assignments count only before the program's name, so the first word without "=" ends the
        // search. In "FOO=1 PATH=/x ls", FOO passes and PATH is returned; in "make PATH=/x",
        // "make" stops it at once.
        if (eq == std::string::npos) return std::nullopt;
        if (eq == 0) continue;
        std::string_view name(w.data(), eq);
        // A word whose left side is no plain name is passed over, and the search goes on with the
        // next.
        if (!std::all_of(name.begin(), name.end(), is_name_char)) continue;
        for (auto blocked : BLOCKED_ENV_VARS)
            if (name == blocked) return std::string(blocked);
    }
    return std::nullopt;
}

bool is_dangerous_command(std::string_view command) {
    return contains_any(ascii_lower(command), DANGEROUS_PATTERNS);
}

bool is_global_search(std::string_view command) {
    return contains_any(ascii_lower(command), GLOBAL_SEARCH_PATTERNS);
}

bool is_compound_command(std::string_view command) {
    // Quotes are not considered: echo "a;b" counts as compound and, in allowlist mode, goes to
    // approval.
    return contains_any(command, COMPOUND_MARKS);
}

bool is_allowlisted(std::string_view command, const std::vector<std::string>& allowlist) {
    std::string_view cmd = trim_unicode(command);
    for (const auto& raw : allowlist) {
        std::string_view entry = trim_unicode(raw);
        // A blank entry would otherwise equal an empty command and be a prefix of one starting
        // with "-".
        if (entry.empty()) continue;
        // A "*" anywhere makes the entry a pattern for the whole command; "?" is special only in
        // such an entry. One that fails is not tried again as a prefix.
        if (entry.find('*') != std::string_view::npos) {
            if (wildcard_match(entry, cmd)) return true;
            continue;
        }
        if (cmd == entry) return true;
        // The next character must end the word: "git" admits "git status" and "git-lfs", but not
        // "gitk".
        if (cmd.size() > entry.size() && cmd.starts_with(entry) &&
            (cmd[entry.size()] == ' ' || cmd[entry.size()] == '-'))
            return true;
    }
    return false;
}

CommandAnalysis analyze_command(std::string_view command) {
    CommandAnalysis a;
    a.command = std::string(command);
    a.lowered = ascii_lower(command);
    a.compound = is_compound_command(command);
    a.words = split_shell_words(command);
    // Collects the leading assignments and stops at the first word without "=": "CC=gcc CFLAGS=-O2
    // make X=1" gives CC and CFLAGS.
    for (const auto& w : a.words) {
        auto eq = w.find('=');
        if (eq == std::string::npos) break;
        // Also guarantees that name[0] below exists.
        if (eq == 0) continue;
        std::string_view name(w.data(), eq);
        // Stricter than find_blocked_env_var: the name must begin with a capital letter, so
        // "foo=1" is skipped without ending the loop.
        if (!(name[0] >= 'A' && name[0] <= 'Z') ||
            !std::all_of(name.begin(), name.end(), is_name_char))
            continue;
        // Split at the first "=", so "A=b=c" has the value "b=c"; the splitter has already removed
        // the quotes.
        a.assignments.emplace_back(std::string(name), w.substr(eq + 1));
    }
    return a;
}

ExecDecision evaluate_exec_policy(const CommandAnalysis& analysis, const ExecPolicy& policy) {
    const std::string& cmd = analysis.command;
    switch (policy.security) {
        case ExecSecurity::Deny:
            return refuse("SYSTEM_RUN_DISABLED: security=deny");
        case ExecSecurity::Allowlist:
            // Tested before the allowlist, so that no entry can let a dangerous pattern through.
            if (is_dangerous_command(cmd)) return dangerous(cmd);
            if (auto var = find_blocked_env_var(cmd))
                return refuse(fmt::format(
                    "SYSTEM_RUN_DENIED: blocked environment variable `{}` in command", *var));
            // The allowlist accepts prefixes, so "git status; ls" would pass on an entry "git";
            // the compound test sends it to approval instead.
            if (!is_compound_command(cmd) && is_allowlisted(cmd, policy.allowlist))
                return {std::string(), true, false};
            return {approval_prompt(cmd), false, true};
        case ExecSecurity::Full:
            break;
    }
    // Full mode still refuses dangerous patterns and global searches, whatever policy.ask says.
    if (is_dangerous_command(cmd)) return dangerous(cmd);
    if (is_global_search(cmd))
        return refuse(fmt::format(
            "SYSTEM_RUN_DENIED: global search detected\n  Command: {}\nTip: use the built-in "
            "`glob` or `grep` tools instead.",
            cmd));
    // Unlike in allowlist mode, a blocked variable does not refuse the command: the message
    // carries a warning, and policy.ask decides the last flag.
    if (auto var = find_blocked_env_var(cmd))
        return {fmt::format("⚠️  警告：命令使用了被阻止的环境变量 "
                            "`{}`，已自动拦截该覆盖。\n可通过设置 "
                            "[tools.exec.security=\"relaxed\"] 关闭此保护。",
                            *var),
                true, policy.ask};
    return {std::string(), true, policy.ask};
}

}  // namespace zv::tools
