// Hook commands: the user's shell commands run on four moments of the engine's work, each told
// the event by name and as JSON through environment variables. Hooks cannot steer: nothing they
// do reaches the engine, though it waits for each; a failure is logged, and one that hangs is
// killed with its group.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::hooks {

struct HookEvent {
    enum class Kind { PreToolExecution, PostToolExecution, TurnComplete, SessionStart };
    Kind kind = Kind::SessionStart;
    std::string tool_name;
    std::string args_json = "null";  // pre: the call's arguments as JSON text
    bool success = true;             // post
    std::string result;              // post
    std::string turn_id;             // turn_complete
    std::string session_id;          // session_start

    static HookEvent pre_tool(std::string tool_name, std::string args_json);
    static HookEvent post_tool(std::string tool_name, bool success, std::string result);
    static HookEvent turn_complete(std::string turn_id);
    static HookEvent session_start(std::string session_id);

    std::string_view type_name() const;
};

// The byte length ZORVINTA_HOOK_DATA stays below, so the kernel accepts it as one variable.
inline constexpr std::size_t HOOK_DATA_LIMIT = 128 * 1024 - 64;

// The event's compact JSON: {"<type>":{<fields in order>}}. When it is not shorter than `limit`
// bytes, every string past one common length is cut to it (with "…"), the longest length that
// fits; empty when even a few bytes each do not fit.
std::string event_json(const HookEvent& event, std::size_t limit = HOOK_DATA_LIMIT);

// The command line with "{{event_type}}" replaced by the type name and every "{{event_json}}"
// by a reference to $ZORVINTA_HOOK_DATA that fits the quoting around it, so the event's text is
// never read as shell syntax.
std::string expand_placeholders(std::string_view line, std::string_view type_name);

struct HookRunOptions {
    std::chrono::milliseconds timeout{30000};
    // Polled while a hook runs; true ends the wait (the hook's group is killed, later hooks
    // skipped).
    std::function<bool()> cancelled;
    // Told once about a hook that is still running after `slow_after` (its command), and told
    // again with nothing when that hook has ended.
    std::function<void(const std::string* command)> waiting;
    std::chrono::milliseconds slow_after{1000};
};

// Runs every command in order through `sh -c`, each in a session and process group of its own
// with standard input from /dev/null and standard output discarded, ended with this program
// however it ends (a lifeline, see guarded_group.hpp). Never fails.
void run_hooks(const HookEvent& event, const std::vector<std::string>& commands,
               const HookRunOptions& options = {});

}  // namespace zv::hooks
