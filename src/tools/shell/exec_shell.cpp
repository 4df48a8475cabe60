// exec_shell. The command runs as `sh -c` in a session of its own; its standard output and error
// are pipes read as it writes and held to a bound (command_output.hpp). When the shell ends, or the
// time-out or a cancel comes first, its whole process group is killed and reaped, and what is left
// in the pipes is read without waiting, so a background process it leaves behind cannot keep the
// call waiting.
#include "tools/shell/exec_shell.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>

#include "platform/fd_io.hpp"
#include "platform/group_run.hpp"
#include "platform/guarded_group.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "tools/effect_args.hpp"
#include "tools/shell/command_output.hpp"
#include "tools/sys_io.hpp"
#include "tools/tool_result_persistence.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex asker_mu;  // guards installed_asker
ApprovalAsker installed_asker;

// Output, then the error text marked as such.
std::string join_output(std::string result, const std::string& err_text) {
    if (!trim_ascii(err_text).empty()) {
        if (!result.empty()) result += '\n';
        result += fmt::format("(stderr: {})", err_text);
    }
    return result;
}

std::string ask_prompt(std::string_view command) {
    return fmt::format("⚠️  命令需要审批：`{}`\n 输入 y 确认执行，n 拒绝。",
                       command);
}

}  // namespace

namespace {

// The length of the white space or ";" that ends `s`, or 0 when it ends in anything else.
std::size_t tail_char_length(std::string_view s) {
    if (s.empty()) return 0;
    // A character after an odd run of backslashes is escaped: part of the last word, not a tail
    // ("find … -exec … \;" keeps its "\;").
    std::size_t slashes = 0;
    while (slashes + 1 < s.size() && s[s.size() - 2 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 1) return 0;
    const auto u = [&](std::size_t back) { return static_cast<unsigned char>(s[s.size() - back]); };
    const unsigned char last = u(1);
    if (last == ';' || last == ' ' || (last >= 0x09 && last <= 0x0d)) return 1;
    if (s.size() >= 2 && u(2) == 0xc2 && (last == 0x85 || last == 0xa0)) return 2;  // NEL, NBSP
    if (s.size() < 3) return 0;
    const unsigned a = u(3), b = u(2), c = last;
    if (a == 0xe1 && b == 0x9a && c == 0x80) return 3;  // U+1680
    if (a == 0xe2 && b == 0x80 && (c <= 0x8a || c == 0xa8 || c == 0xa9 || c == 0xaf))
        return 3;                                       // U+2000–200A, 2028/9, 202F
    if (a == 0xe2 && b == 0x81 && c == 0x9f) return 3;  // U+205F
    if (a == 0xe3 && b == 0x80 && c == 0x80) return 3;  // U+3000
    return 0;
}

}  // namespace

std::string_view trim_command_tail(std::string_view command) {
    while (std::size_t n = tail_char_length(command)) command.remove_suffix(n);
    return command;
}

bool is_approval_answer(std::string_view answer) {
    auto a = ascii_lower(trim_ascii(answer));
    return a == "y" || a == "yes";
}

Approval ask_on_terminal(std::string_view prompt, const CancelFlag& cancel, const char* terminal) {
    int fd = ::open(terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Approval::Unavailable;
    std::string question = fmt::format("\n⚠️  {}\n  [y/N] ", prompt);
    platform::write_all(fd, question);  // an unwritable terminal still gets to answer
    // A terminal in raw mode ends the line with a carriage return instead of a line feed.
    std::string answer;
    while (true) {
        if (cancel.is_cancelled()) {
            ::close(fd);
            return Approval::Refused;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        char c;
        ssize_t got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n' || c == '\r') break;
        answer += c;
    }
    ::close(fd);
    return is_approval_answer(answer) ? Approval::Approved : Approval::Refused;
}

void set_approval_asker(ApprovalAsker asker) {
    std::lock_guard lk(asker_mu);
    installed_asker = std::move(asker);
}

Approval ask_for_approval(std::string_view prompt, const CancelFlag& cancel) {
    ApprovalAsker asker;
    {
        std::lock_guard lk(asker_mu);
        asker = installed_asker;
    }
    return asker ? asker(prompt, cancel) : ask_on_terminal(prompt, cancel);
}

std::optional<ToolError> check_command_policy(const std::string& command, const ExecPolicy& policy,
                                              const ApprovalAsker& asker,
                                              const CancelFlag& cancel) {
    ExecDecision d = evaluate_exec_policy(analyze_command(command), policy);
    if (!d.allowed && !d.needs_approval) return ToolError::execution(d.message);
    if (!d.needs_approval) return std::nullopt;
    Approval answer = Approval::Refused;
    try {
        answer = (asker ? asker : ApprovalAsker(ask_for_approval))(
            d.allowed ? ask_prompt(command) : d.message, cancel);
    } catch (const std::exception& e) {
        log::get("zorvinta_tools::exec_shell").warn("exec_shell: approval failed: {}", e.what());
    }
    if (answer == Approval::Unavailable) {
        log::get("zorvinta_tools::exec_shell")
            .info("exec_shell: refusing command (no terminal for approval): {}", command);
        return ToolError::execution(
            fmt::format("SYSTEM_RUN_DENIED: {} (approval not available)", command));
    }
    if (answer != Approval::Approved)
        return ToolError::execution(
            fmt::format("SYSTEM_RUN_DENIED: {} (rejected by user)", command));
    return std::nullopt;
}

std::string ended_with_command_note(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < 20; ++i) {
        if (!list.empty()) list += ", ";
        list += names[i];
    }
    if (names.size() > 20) list += fmt::format(" and {} more", names.size() - 20);
    return fmt::format(
        "\n\n(ended with the command: {}. Nothing a command starts outlives it, whether "
        "backgrounded, detached or daemonized; start a program that must keep running with "
        "run_background, in the foreground of its command.)",
        list);
}

ExecShellTool::ExecShellTool(ExecPolicy policy, ApprovalAsker asker)
    : policy_(std::move(policy)), asker_(std::move(asker)) {
    if (!asker_) asker_ = ask_for_approval;
}

std::string ExecShellTool::description() const {
    return "Execute a shell command and return its output. Supports optional description, custom "
           "timeout (milliseconds), and temp-file I/O to avoid hanging on background processes. "
           "Large outputs are persisted to temp files. Default timeout: 3600s (60 minutes).\n\n"
           "For **compilation, building, or testing**, prefer using `run_background` instead — it "
           "runs builds in the background and lets you continue working non-blockingly.";
}

json ExecShellTool::input_schema() const {
    return json{
        {"type", "object"},
        {"properties",
         {{"command", {{"type", "string"}, {"description", "The shell command to execute"}}},
          {"description",
           {{"type", "string"},
            {"description",
             "Optional description of what this command does (for logging/permission prompts)"}}},
          {"timeout",
           {{"type", "integer"},
            {"description",
             "Timeout in milliseconds (default: 3600000 = 60 min). Allows overriding the 1-hour "
             "default for long-running or short-lived commands."},
            {"default", DEFAULT_SHELL_TIMEOUT_MS}}}}},
        {"required", {"command"}}};
}

Result<std::uint64_t, std::string> ExecShellTool::timeout_of(const json& args) {
    auto v = whole_number_arg(args, "timeout", DEFAULT_SHELL_TIMEOUT_MS);
    if (!v) return v;
    return std::max<std::uint64_t>(*v, 1000);
}

std::optional<std::string> ExecShellTool::argument_fault(const json& args) const {
    if (auto t = timeout_of(args); !t) return t.error();
    return std::nullopt;
}

ToolResult ExecShellTool::execute(json args, const CancelFlag& cancel) const {
    if (!args.is_object()) return err(ToolError::invalid_input("missing 'command' field"));
    auto cit = args.find("command");
    if (cit == args.end() || !cit->is_string())
        return err(ToolError::invalid_input("missing 'command' field"));
    // Run as the card shows it, byte for byte: the shell gets the command as its own argument.
    const std::string& command = cit->get_ref<const std::string&>();
    const auto timeout = timeout_of(args);
    if (!timeout) return err(ToolError::invalid_input(timeout.error()));
    const std::uint64_t timeout_ms = *timeout;

    if (auto refused = check_command_policy(command, policy_, asker_, cancel))
        return err(std::move(*refused));

    // The output comes through pipes, held to its ends as it comes (command_output.hpp).
    CommandOutput output;
    platform::GroupRunOptions opts;
    opts.on_output = [&output](int stream, std::string_view piece) { output.add(stream, piece); };
    opts.timeout = std::chrono::milliseconds(
        std::min<std::uint64_t>(timeout_ms, std::numeric_limits<std::int64_t>::max()));
    opts.cancel = &cancel;
    // Nothing the command started outlives this program, even when it is killed outright.
    opts.lifeline = true;
    std::vector<std::string> left_running;
    opts.left_running = &left_running;
    bool keeper_lost = false;
    opts.keeper_lost = &keeper_lost;
    std::vector<platform::HeldBack> held;
    opts.held_back = &held;
    auto run = platform::run_in_group(platform::lifeline_shell_argv(command), opts);
    // Which of the user's variables the command went without, and why.
    const std::string held_note =
        held.empty() ? std::string() : "\n\n(" + platform::held_back_note(held) + ".)";

    std::string out = output.out_text();
    std::string err_text = output.err_text();
    if (!run) {
        const auto& e = run.error();
        if (e.kind == platform::RunFailure::StartFailed || e.kind == platform::RunFailure::IoFailed)
            return err(ToolError::execution("shell execution failed: " + e.message));
        std::string note = e.kind == platform::RunFailure::TimedOut
                               ? fmt::format("shell command timed out after {}ms", timeout_ms)
                               : std::string("shell command cancelled");
        const std::size_t out_size = out.size();
        std::string partial = join_output(std::move(out), err_text);
        if (!partial.empty())
            note +=
                "\n\nOutput before it was stopped:\n" +
                output.for_model(partial, std::string_view(partial).substr(out_size), "exec_shell");
        return err(ToolError::execution(std::move(note) + held_note));
    }

    // A shell ended by a signal reports 128 + the signal number, as shells do.
    int code = run.value().signal ? 128 + run.value().signal : run.value().code;
    const std::size_t out_size = out.size();
    std::string result = std::move(out);
    if (code != 0) {
        note_call_failed();
        auto trimmed = trim_ascii(err_text);
        result += trimmed.empty()
                      ? fmt::format("\n\nCommand exited with code {}", code)
                      : fmt::format("\n\nCommand exited with code {}:\n{}", code, trimmed);
    }
    result = join_output(std::move(result), err_text);
    auto answer = output.for_model(result, std::string_view(result).substr(out_size), "exec_shell");
    if (!left_running.empty()) answer += ended_with_command_note(left_running);
    if (keeper_lost) answer += kKeeperLostNote;
    return answer + held_note;
}

Effect ExecShellTool::effect(const nlohmann::json& args) const {
    Effect e;
    e.command = effect_string_arg(args, "command");
    // A command naming one of the assistant's own files is judged as writing it.
    declare_named_own_files(args, e);
    return e;
}

}  // namespace zv::tools
