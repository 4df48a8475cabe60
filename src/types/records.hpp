// The small sets and rows that engine events and commands carry, and the list conversions the
// interface applies to them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zv::types {

// ---- Small sets; the declaration order gives each member its ordinal. ----

enum class EngineState : std::uint8_t { Idle, Connecting, Streaming, Thinking, Error };
enum class ErrorKind : std::uint8_t {
    Network,
    Authentication,
    RateLimit,
    Timeout,
    Parse,
    Tool,
    Internal
};
enum class QuestionType : std::uint8_t { Text, Choice, Confirm };
enum class GcType : std::uint8_t { MinorGC, MajorGC };
enum class ExtensionKind : std::uint8_t { MCP, Agent, Skill };
enum class InteractionMode : std::uint8_t { Plan, Ask, Act, Yolo, Governance };
enum class MessageRole : std::uint8_t { User, Assistant, System, Tool, Thinking };
enum class PlanTaskStatus : std::uint8_t { Pending, InProgress, Completed, Skipped };
// How a tool call ended: it ran and succeeded; it failed or the program answered in its place
// (an error, a refusal, a rejection); or it was cancelled.
enum class ToolOutcome : std::uint8_t { Succeeded, Failed, Cancelled };

// The name used in debug forms and files ("Yolo") and the one shown to people ("YOLO").
std::string_view mode_name(InteractionMode m);
std::string_view mode_display(InteractionMode m);
// Exact, case-sensitive match against mode_name.
std::optional<InteractionMode> mode_from_name(std::string_view name);

// ---- Rows of the lists the interface shows. ----

struct McpToolInfo {
    std::string name;
    std::string description;
    // Why the tool is not offered to the model (a built-in has its name…); empty when it is.
    std::string refused = {};
    bool operator==(const McpToolInfo&) const = default;
};

struct McpServerInfo {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    bool connected = false;
    std::uint64_t tool_count = 0;
    bool daily_disabled = false;
    // "connected", "starting", "failed: <reason>" or "disconnected"; empty: from `connected`.
    // Kept beside `connected` so a list shows a server still starting or why one failed.
    std::string state;
    bool operator==(const McpServerInfo&) const = default;
};

struct AgentInfo {
    std::string name;
    std::string description;
    std::optional<std::string> model;
    std::uint64_t run_count = 0;
    bool daily_disabled = false;
    bool operator==(const AgentInfo&) const = default;
};

struct SkillInfo {
    std::string name;
    std::string description;
    std::string scope;
    std::string run_as;
    std::string path;
    std::optional<std::string> model;
    std::optional<std::vector<std::string>> allowed_tools;
    bool daily_disabled = false;
    // The files (or "built-in") of skills of the same name this one hides.
    std::vector<std::string> hides = {};
    bool operator==(const SkillInfo&) const = default;
};

struct SessionEntry {
    std::string id;
    std::string title;
    std::string updated_at;
    std::int32_t message_count = 0;
    std::string session_type;
    bool operator==(const SessionEntry&) const = default;
};

struct MessageCell {
    MessageRole role = MessageRole::User;
    std::string content;
    std::chrono::steady_clock::time_point timestamp{};
    std::uint64_t revision = 0;
    std::string id;
    bool collapsed = false;
    // Tool cells: how the call ended, when known (cells read back from storage do not say), so
    // a failed call is drawn as failed.
    std::optional<ToolOutcome> outcome;
    bool operator==(const MessageCell&) const = default;
};

struct PlanTask {
    std::uint64_t id = 0;
    std::string description;
    PlanTaskStatus status = PlanTaskStatus::Pending;
    bool operator==(const PlanTask&) const = default;
};

struct PlanData {
    std::string title;
    std::vector<PlanTask> tasks;
    bool operator==(const PlanData&) const = default;
};

struct PersonaTabInfo {
    std::string id;
    std::string name;
    std::string tab_label;
    std::string color;
    bool is_active = false;
    bool is_builtin = false;
    std::string description;
    bool operator==(const PersonaTabInfo&) const = default;
};

struct MilestoneCheck {
    std::string label;
    bool passed = false;
    bool operator==(const MilestoneCheck&) const = default;
};

// ---- The user's answer to an ask_user question. ----

namespace answer {
struct Text {
    std::string value;
    bool operator==(const Text&) const = default;
};
struct Choice {
    std::uint64_t index = 0;  // position in the question's choices, from 0
    std::string label;
    bool operator==(const Choice&) const = default;
};
struct Confirm {
    bool value = false;
    bool operator==(const Confirm&) const = default;
};
}  // namespace answer

using AskUserAnswer = std::variant<answer::Text, answer::Choice, answer::Confirm>;

struct AskUserResponse {
    AskUserAnswer answer;
    std::string supplementary_info;  // empty when the user added nothing
    bool operator==(const AskUserResponse&) const = default;
};

// ---- Rows the interface keeps for its screens. ----

// One row of the dashboard's Skills tab.
struct SkillRow {
    std::string name;
    std::string description;
    std::string run_as;
    std::string content;  // the skill's body; empty in rows built from a skill list
    bool daily_disabled = false;
    bool operator==(const SkillRow&) const = default;
};

std::vector<SkillRow> skill_rows_from_infos(std::vector<SkillInfo> skills);
// "a.md, built-in": what a skill hides, as the lists show it.
std::string hides_text(const std::vector<std::string>& hides);
// A governance session has session_type exactly "governance"; the ordinary ones are the rest.
bool is_governance_session(const SessionEntry& s);
std::vector<SessionEntry> ordinary_sessions(std::vector<SessionEntry> sessions);
// The two halves of a session list, each in the list's order: every entry is in exactly one.
std::vector<SessionEntry> governance_sessions(std::vector<SessionEntry> sessions);

}  // namespace zv::types
