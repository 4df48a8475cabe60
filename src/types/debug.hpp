// Debug forms: the one text form of events and commands, `Kind { field: value, … }`, and of the
// records and sets they carry. DebugOut's helpers let other folders print their own records
// (a provider error, say) by the same rules.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/commands.hpp"
#include "types/events.hpp"
#include "types/governance.hpp"
#include "types/json_value.hpp"
#include "types/records.hpp"

namespace zv::types {

class DebugOut {
  public:
    // A record or kind with named fields: begin(name), then field(name) + value per field, end().
    // A kind with no fields prints its name alone.
    void begin(std::string_view name);
    void field(std::string_view name);
    void end();
    // A kind with one unnamed value: open(name), value, close().
    void open(std::string_view name);
    void close() { out_ += ')'; }

    void raw(std::string_view s) { out_ += s; }
    void text(std::string_view s);  // quoted and escaped
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void signed_int(std::int64_t v);
    void unsigned_int(std::uint64_t v);
    void f64(double v);  // shortest round-trip digits, 80.0, 2.5e-5, NaN, inf
    void duration(std::chrono::nanoseconds d);  // 1.5s, 20ms, 250ns

    const std::string& str() const& { return out_; }
    std::string str() && { return std::move(out_); }

  private:
    std::string out_;
    std::vector<bool> has_field_;  // one entry per open record
};

// Scalars and generic shapes.
inline void debug_write(DebugOut& o, const std::string& s) {
    o.text(s);
}
inline void debug_write(DebugOut& o, std::string_view s) {
    o.text(s);
}
inline void debug_write(DebugOut& o, const char* s) {
    o.text(s);
}
inline void debug_write(DebugOut& o, bool b) {
    o.boolean(b);
}
template <std::integral T>
requires(!std::same_as<T, bool>) void debug_write(DebugOut& o, T v) {
    if constexpr (std::is_signed_v<T>) {
        o.signed_int(v);
    } else {
        o.unsigned_int(v);
    }
}
inline void debug_write(DebugOut& o, double v) {
    o.f64(v);
}
template <class Rep, class Period>
void debug_write(DebugOut& o, std::chrono::duration<Rep, Period> d) {
    o.duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
void debug_write(DebugOut& o, std::chrono::steady_clock::time_point t);
void debug_write(DebugOut& o, const JsonValue& v);

template <class T>
void debug_write(DebugOut& o, const std::optional<T>& v) {
    if (!v) {
        o.raw("None");
        return;
    }
    o.open("Some");
    debug_write(o, *v);
    o.close();
}
template <class T>
void debug_write(DebugOut& o, const std::vector<T>& v) {
    o.raw("[");
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) o.raw(", ");
        debug_write(o, v[i]);
    }
    o.raw("]");
}
// A fixed group of unnamed values prints as a tuple: (1, 2, 3, 4).
template <class T, std::size_t N>
void debug_write(DebugOut& o, const std::array<T, N>& v) {
    o.raw("(");
    for (std::size_t i = 0; i < N; ++i) {
        if (i) o.raw(", ");
        debug_write(o, v[i]);
    }
    o.raw(")");
}

// Sets.
void debug_write(DebugOut& o, EngineState v);
void debug_write(DebugOut& o, ErrorKind v);
void debug_write(DebugOut& o, QuestionType v);
void debug_write(DebugOut& o, GcType v);
void debug_write(DebugOut& o, ExtensionKind v);
void debug_write(DebugOut& o, InteractionMode v);
void debug_write(DebugOut& o, MessageRole v);
void debug_write(DebugOut& o, ToolOutcome v);
void debug_write(DebugOut& o, PlanTaskStatus v);
void debug_write(DebugOut& o, GovTaskStatus v);
void debug_write(DebugOut& o, GoalType v);
void debug_write(DebugOut& o, DepType v);
void debug_write(DebugOut& o, ArtifactFileType v);
void debug_write(DebugOut& o, GovPhase v);

// Records.
void debug_write(DebugOut& o, const McpToolInfo& v);
void debug_write(DebugOut& o, const McpServerInfo& v);
void debug_write(DebugOut& o, const AgentInfo& v);
void debug_write(DebugOut& o, const SkillInfo& v);
void debug_write(DebugOut& o, const SessionEntry& v);
void debug_write(DebugOut& o, const MessageCell& v);
void debug_write(DebugOut& o, const PlanTask& v);
void debug_write(DebugOut& o, const PlanData& v);
void debug_write(DebugOut& o, const PersonaTabInfo& v);
void debug_write(DebugOut& o, const MilestoneCheck& v);
void debug_write(DebugOut& o, const AskUserAnswer& v);
void debug_write(DebugOut& o, const AskUserResponse& v);
void debug_write(DebugOut& o, const VerificationResult& v);
void debug_write(DebugOut& o, const ArtifactRef& v);
void debug_write(DebugOut& o, const GovTask& v);
void debug_write(DebugOut& o, const DependencyEdge& v);
void debug_write(DebugOut& o, const ExpectedArtifact& v);
void debug_write(DebugOut& o, const DeliverableSpec& v);
void debug_write(DebugOut& o, const FixSuggestion& v);
void debug_write(DebugOut& o, const MilestoneResult& v);
void debug_write(DebugOut& o, const Milestone& v);
void debug_write(DebugOut& o, const AgentAssignment& v);
void debug_write(DebugOut& o, const ArtifactRecord& v);
void debug_write(DebugOut& o, const GovPlan& v);
void debug_write(DebugOut& o, const SharedGovPlan& v);

// Events and commands.
void debug_write(DebugOut& o, const EngineEvent& v);
void debug_write(DebugOut& o, const EngineOp& v);

template <class T>
std::string debug_string(const T& v) {
    DebugOut o;
    debug_write(o, v);
    return std::move(o).str();
}

// Credential-looking values in a command line ("--api-key X", "--token=X", "sk-…", "Bearer …")
// replaced by "[REDACTED]"; the debug forms of MCP server arguments go through it, so secrets
// never reach a log line.
std::vector<std::string> redact_args(const std::vector<std::string>& args);
// The same for free text, such as a provider's error message.
std::string redact_secrets(std::string_view text);
// Text the program puts into a request to the model from anywhere but a tool (project rules and
// system_prompt, skills, persona and agent prompts, memories, the profile): the program's own
// secrets taken out by the one recognizer the tools' answers go through
// (platform::redact_known_secrets, every disguise it reads), then redact_secrets, and the value
// of every secret-named variable of the environment (OPENAI_API_KEY, GITHUB_TOKEN, DB_PASSWORD,
// …) wherever it appears.
std::string redact_prompt_text(std::string_view text);

}  // namespace zv::types
