// The interface every tool implements, the categories the engine reads for approval, scope checks
// and batching, and the error a tool call can end with.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel.hpp"
#include "runtime/result.hpp"
#include "tools/effect.hpp"

namespace zv::tools {

enum class ToolCategory : std::uint8_t {
    ReadOnly = 0,
    FileWrite = 1,
    SideEffect = 2,
    UserInteraction = 3,
    Governance = 4,
};

class ToolError {
  public:
    enum class Kind { InvalidInput, Execution, PermissionDenied };

    static ToolError invalid_input(std::string text) {
        return {Kind::InvalidInput, std::move(text)};
    }
    static ToolError execution(std::string text) { return {Kind::Execution, std::move(text)}; }
    static ToolError permission_denied(std::string text) {
        return {Kind::PermissionDenied, std::move(text)};
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The kind's prefix and the text: what the model is shown.
    std::string display() const;

    bool operator==(const ToolError&) const = default;

  private:
    ToolError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

using ToolResult = Result<std::string, ToolError>;

// How long the engine lets one call run before it abandons it.
inline constexpr std::chrono::seconds TOOL_CALL_DEADLINE{600};

// A tool. Values are immutable after construction and shared between concurrent calls; state
// that changes lives behind the tool's own lock or in a shared table.
//
// `execute` blocks the calling thread until the call ends; the engine runs it on a thread of its
// own and, to abandon a call (deadline, cancelled turn), sets `cancel`. A tool that waits on a
// child process or a timer watches that flag and stops promptly, leaving no child behind.
class Tool {
  public:
    virtual ~Tool() = default;
    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    // Built afresh on every call; the caller owns its copy.
    virtual nlohmann::json input_schema() const = 0;
    virtual ToolCategory category() const = 0;
    virtual bool daily_disabled() const = 0;
    virtual ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const = 0;
    // What a call with these (parsed, prepared) arguments will do. A tool that cannot say is
    // unknown: the gate asks for it where someone can be asked and refuses it elsewhere.
    virtual Effect effect(const nlohmann::json& args) const {
        (void)args;
        return Effect::unknown_effect();
    }
    // How every caller runs a call: `execute` with `cancel` bound as the call's flag, so that
    // whatever the tool writes stops at it (tools/write_gate.hpp).
    ToolResult run(nlohmann::json args, const CancelFlag& cancel) const;
    // Whether a text `execute` answered normally reports a failure (a few tools answer some
    // failures as their normal text, "Error: …", which the model reads as it stands): such a call
    // is shown and reported as failed.
    virtual bool answers_failure(std::string_view text) const {
        (void)text;
        return false;
    }
    // Whether a call with these arguments answers its own cancel, whenever it comes (a checkpoint
    // restore says what it put back): whoever cancels it waits for that answer and shows it.
    virtual bool answers_its_cancel(const nlohmann::json& args) const {
        (void)args;
        return false;
    }
    // Why a call with these arguments cannot run as its card shows them (a number the tool takes
    // whole that is not one), checked before the card: the call is refused with it.
    virtual std::optional<std::string> argument_fault(const nlohmann::json& args) const {
        (void)args;
        return std::nullopt;
    }
    // Whether the tool reads its arguments by `input_schema` alone, so that a key the schema does
    // not name, or a value of another type, is refused before the card (tools/argument_schema.hpp).
    // A tool whose arguments go on to a reader of their own (an MCP server) says no.
    virtual bool reads_by_its_schema() const { return true; }
    // The time-out a call with these arguments states to the model (exec_shell's `timeout`), if
    // it has one: whoever bounds the call's time leaves it at least this long, so that the tool
    // ends it itself and says so.
    virtual std::optional<std::chrono::milliseconds> stated_timeout(
        const nlohmann::json& args) const {
        (void)args;
        return std::nullopt;
    }
};

// Said by a tool while its call runs (on the call's thread) when the answer it gives as its normal
// text is a failure (a command that exited non-zero): the call is shown and reported as failed.
// `Tool::run` clears it; `call_failed` reads it on the same thread once `run` returned.
void note_call_failed();
bool call_failed();

// A whole-number argument as the card shows it: absent (or null), `fallback`; a number of whole
// value (3, 3.0, 3E0) up to `max`, that number; anything else (a fraction, a negative number, a
// text, a number past `max`) is refused with a reason that names `key`, never read as a default.
Result<std::uint64_t, std::string> whole_number_arg(const nlohmann::json& args,
                                                    std::string_view key, std::uint64_t fallback,
                                                    std::uint64_t max = 1ull << 53);

// The bound a caller puts on a call: its own `bound`, or the tool's stated time-out and a grace
// for the tool to report it, whichever is longer.
std::chrono::milliseconds call_bound(const Tool* tool, const nlohmann::json& args,
                                     std::chrono::milliseconds bound);

}  // namespace zv::tools
