// The exec_shell tool: one shell command in the foreground under the command policy, with its
// output and errors captured apart, a time-out that ends everything the command started, and an
// approval asker that refuses when nobody can be asked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/shell/exec_policy.hpp"
#include "tools/tool.hpp"

namespace zv::tools {

enum class Approval { Approved, Refused, Unavailable };

// Puts the prompt to the user and blocks until an answer or the flag is set (then Refused).
// Unavailable: there is nobody to ask, so the command must not run.
using ApprovalAsker = std::function<Approval(std::string_view prompt, const CancelFlag& cancel)>;

// The command without its tail of white space (Unicode White_Space) and semicolons: a view of
// `command`'s prefix. A character escaped by a backslash ("\;" of find's -exec) is the command's
// own and stays. The shell tools run a command as sent (the shell gets it as an argument of its
// own, so a tail costs nothing); this names the command's meaningful end.
std::string_view trim_command_tail(std::string_view command);

// "y" or "yes" in any letter case, blanks around it allowed.
bool is_approval_answer(std::string_view answer);

// The prompt on a terminal (by default the controlling one): the question, then one line read.
// Unavailable when the terminal cannot be opened.
Approval ask_on_terminal(std::string_view prompt, const CancelFlag& cancel,
                         const char* terminal = "/dev/tty");

// The asker the built-in shell tool uses: the one installed here (the application routes the
// question through its own interface), else the prompt on the controlling terminal. An empty
// function restores that default.
void set_approval_asker(ApprovalAsker asker);
Approval ask_for_approval(std::string_view prompt, const CancelFlag& cancel);

// The command policy as the shell tool applies it: nothing when the command may run (asking the
// user through `asker`, or ask_for_approval when it is empty, where the policy wants that), else
// the refusal the model is shown.
std::optional<ToolError> check_command_policy(const std::string& command, const ExecPolicy& policy,
                                              const ApprovalAsker& asker, const CancelFlag& cancel);

inline constexpr std::uint64_t DEFAULT_SHELL_TIMEOUT_MS = 3'600'000;

// What a command's answer says when processes it left running were ended with it (their names).
std::string ended_with_command_note(const std::vector<std::string>& names);

// What a command's answer says when its keeper was ended from outside before it: the command
// ended with it, and what it started apart from its own process is no longer followed.
inline constexpr const char* kKeeperLostNote =
    "\n\n(The process that kept this command was ended from outside before the command, so the "
    "command ended with it; what the command started apart from its own process could no longer "
    "be followed, and may still be running.)";

class ExecShellTool final : public Tool {
  public:
    // Without an asker the tool asks through ask_for_approval.
    explicit ExecShellTool(ExecPolicy policy = {}, ApprovalAsker asker = {});

    std::string name() const override { return "exec_shell"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    ToolCategory category() const override { return ToolCategory::SideEffect; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;

    // The time-out a `timeout` argument gives, in milliseconds, or why it is not one.
    static Result<std::uint64_t, std::string> timeout_of(const nlohmann::json& args);
    std::optional<std::string> argument_fault(const nlohmann::json& args) const override;
    std::optional<std::chrono::milliseconds> stated_timeout(
        const nlohmann::json& args) const override {
        return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
            timeout_of(args).value_or(DEFAULT_SHELL_TIMEOUT_MS), std::uint64_t(1) << 50)));
    }

  private:
    ExecPolicy policy_;
    ApprovalAsker asker_;
};

}  // namespace zv::tools
