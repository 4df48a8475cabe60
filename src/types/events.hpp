// EngineEvent: everything the engine tells the interface, one struct per kind in the fixed
// declaration order. Events are plain owned values; their only text form is the debug form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/governance.hpp"
#include "types/json_value.hpp"
#include "types/records.hpp"

namespace zv::types {
namespace ev {

using Text = std::string;
using TextList = std::vector<std::string>;

struct StateChanged {
    EngineState from{};
    EngineState to{};
    bool operator==(const StateChanged&) const = default;
};
struct ModelSwitched {
    Text model;
    std::uint64_t context_window = 0;
    bool operator==(const ModelSwitched&) const = default;
};
struct ModelList {
    TextList models;
    Text active;
    std::optional<Text> secondary;
    bool operator==(const ModelList&) const = default;
};
struct TextDelta {
    Text content;
    bool operator==(const TextDelta&) const = default;
};
struct TextComplete {
    // Why the service ended the final answer ("refusal", "length", ...), when it said: an empty
    // answer is then explained to the user instead of leaving a blank reply.
    std::optional<Text> stop_reason;
    bool operator==(const TextComplete&) const = default;
};
struct TurnStarted {
    Text turn_id;
    // Where the turn's user message is stored: its session and number (0: it is not stored).
    Text session_id;
    std::int32_t seq = 0;
    bool operator==(const TurnStarted&) const = default;
};
struct TurnCompleted {
    bool operator==(const TurnCompleted&) const = default;
};
struct Error {
    ErrorKind kind{};
    Text message;
    bool recoverable = false;
    bool operator==(const Error&) const = default;
};
struct StatusUpdate {
    Text message;
    bool operator==(const StatusUpdate&) const = default;
};
// What a write over a whole file would replace, read when its approval is asked, so the user
// approves a diff against the file as it is rather than a blind overwrite.
struct FileBefore {
    Text tool_id;              // the write_file call's id
    bool exists = false;       // false: the write makes a new file
    std::optional<Text> text;  // the file as it is; none when it cannot be shown
    Text why_not_shown;        // with no text: why ("larger than the 1 MiB limit", …)
    // With no text: the file's device, inode, size and change time, so that a change made while
    // the card waits is seen in a file the card could not show.
    Text stamp;
    // Edit, MultiEdit, write_file: the file ends its lines with CR LF, and the change is written
    // so (the text the model sent ends its lines with LF alone).
    bool crlf = false;
    // undo_file's restore: the text it writes (the saved version, as saved), diffed on its card
    // against the file as it is.
    std::optional<Text> restores;
    bool operator==(const FileBefore&) const = default;
};
struct ToolCallReceived {
    Text tool_name;
    JsonValue tool_input;
    Text tool_id;
    bool operator==(const ToolCallReceived&) const = default;
};
struct ToolExecutionResult {
    Text tool_id;
    Text result;
    // Said by the engine, so the transcript marks a failed call without guessing from its text.
    ToolOutcome outcome = ToolOutcome::Succeeded;
    bool operator==(const ToolExecutionResult&) const = default;
};
struct SessionCreated {
    Text session_id;
    bool operator==(const SessionCreated&) const = default;
};
struct ThinkingDelta {
    Text content;
    bool operator==(const ThinkingDelta&) const = default;
};
struct ToolAwaitingApproval {
    // The files the waiting write_file calls would write over, by call id.
    std::vector<FileBefore> files;
    // The calls that wait for the answer (none listed: every call without a result).
    std::vector<std::string> tool_ids;
    // Those calls themselves, each under its own id with the arguments its card shows: the card
    // is drawn from these, never from what the screen happened to receive before.
    std::vector<ToolCallReceived> calls;
    bool operator==(const ToolAwaitingApproval&) const = default;
};
struct AgentLoaded {
    Text name;
    Text description;
    Text system_prompt;
    std::optional<Text> model;
    std::optional<TextList> tools;
    bool operator==(const AgentLoaded&) const = default;
};
struct AgentStarted {
    std::uint64_t result_num = 0;
    Text name;
    Text input;
    bool operator==(const AgentStarted&) const = default;
};
struct AgentCompleted {
    std::uint64_t result_num = 0;
    Text name;
    Text output;
    bool success = false;
    bool operator==(const AgentCompleted&) const = default;
};
struct AgentResultInjected {
    std::uint64_t result_num = 0;
    Text agent_name;
    Text formatted_output;
    bool operator==(const AgentResultInjected&) const = default;
};
struct PlanUpdated {
    std::optional<PlanData> plan;  // absent: the plan was removed
    bool operator==(const PlanUpdated&) const = default;
};
struct ContextMetrics {
    double usage_pct = 0;  // at most 100
    bool operator==(const ContextMetrics&) const = default;
};
struct MemoryMetrics {
    std::uint64_t memory_count = 0;
    std::uint64_t retrieval_ms = 0;
    std::array<std::uint64_t, 4> freshness_counts{};  // one group of four counts, not a list
    bool did_switch = false;
    bool operator==(const MemoryMetrics&) const = default;
};
struct ContextCompressed {
    std::uint64_t before_tokens = 0;
    std::uint64_t after_tokens = 0;
    GcType gc_type{};
    bool operator==(const ContextCompressed&) const = default;
};
struct CompactThresholdChanged {
    double threshold = 0;
    bool operator==(const CompactThresholdChanged&) const = default;
};
struct ScopeInfo {
    TextList paths;
    bool operator==(const ScopeInfo&) const = default;
};
struct ScopeCreatePrompt {
    TextList paths;
    bool operator==(const ScopeCreatePrompt&) const = default;
};
struct SessionListResult {
    Text output;
    bool operator==(const SessionListResult&) const = default;
};
struct SessionListStructured {
    std::vector<SessionEntry> sessions;
    bool operator==(const SessionListStructured&) const = default;
};
struct SessionDeleted {
    Text id;
    bool success = false;
    bool operator==(const SessionDeleted&) const = default;
};
struct SessionRenamed {
    Text id;
    Text title;
    bool operator==(const SessionRenamed&) const = default;
};
struct SessionSwitched {
    Text id;
    bool operator==(const SessionSwitched&) const = default;
};
struct SessionSwitchedUi {
    Text id;
    std::vector<MessageCell> cells;
    bool operator==(const SessionSwitchedUi&) const = default;
};
struct McpRegistered {
    Text name;
    bool operator==(const McpRegistered&) const = default;
};
struct McpRemoved {
    Text name;
    bool operator==(const McpRemoved&) const = default;
};
struct McpListResult {
    std::vector<McpServerInfo> servers;
    bool operator==(const McpListResult&) const = default;
};
struct McpToolsResult {
    Text server_name;
    std::vector<McpToolInfo> tools;
    bool operator==(const McpToolsResult&) const = default;
};
struct McpError {
    Text message;
    bool operator==(const McpError&) const = default;
};
struct AgentSaved {
    Text name;
    bool operator==(const AgentSaved&) const = default;
};
struct AgentDeleted {
    Text name;
    bool success = false;
    bool operator==(const AgentDeleted&) const = default;
};
struct AgentError {
    Text message;
    bool operator==(const AgentError&) const = default;
};
struct AgentListResult {
    Text output;
    std::vector<AgentInfo> agents;
    bool operator==(const AgentListResult&) const = default;
};
struct SkillListResult {
    Text output;
    std::vector<SkillInfo> skills;
    bool operator==(const SkillListResult&) const = default;
};
struct SkillShowResult {
    Text output;
    bool operator==(const SkillShowResult&) const = default;
};
struct SkillInstalled {
    Text name;
    bool operator==(const SkillInstalled&) const = default;
};
struct SkillDeleted {
    Text name;
    bool operator==(const SkillDeleted&) const = default;
};
struct SkillError {
    Text message;
    bool operator==(const SkillError&) const = default;
};
struct EventsResult {
    Text output;
    Text command;
    bool operator==(const EventsResult&) const = default;
};
// How many turns wait to be saved (0 once all are), and why the last save failed: a user is
// told while the conversation is not on disk, not after it is lost.
struct UnsavedTurns {
    std::uint64_t count = 0;
    Text reason;
    // Why they could not be kept for the next start either (the journal cannot be written):
    // quitting now loses them. Empty while they can be kept.
    Text lost_why;
    bool operator==(const UnsavedTurns&) const = default;
};
struct Notification {
    Text level;
    Text message;
    bool operator==(const Notification&) const = default;
};
struct AskUserQuestion {
    Text question;
    QuestionType question_type{};
    TextList choices;
    std::optional<Text> context;
    Text tool_id;
    bool operator==(const AskUserQuestion&) const = default;
};
struct RepairReport {
    std::uint64_t scavenged = 0;
    std::uint64_t truncations_fixed = 0;
    std::uint64_t storms_suppressed = 0;
    TextList notes;
    bool operator==(const RepairReport&) const = default;
};
struct UsageReport {
    std::uint32_t turn_input = 0;
    std::uint32_t turn_output = 0;
    std::uint64_t session_input = 0;
    std::uint64_t session_output = 0;
    std::optional<double> cost_usd;
    bool operator==(const UsageReport&) const = default;
};
struct BudgetWarning {
    double spent = 0;
    double cap = 0;
    bool operator==(const BudgetWarning&) const = default;
};
struct BudgetExhausted {
    double spent = 0;
    double cap = 0;
    bool operator==(const BudgetExhausted&) const = default;
};
struct BackgroundJobStatus {
    Text icon;
    Text message;
    Text job_id;
    std::uint64_t duration_secs = 0;
    bool is_finished = false;
    bool operator==(const BackgroundJobStatus&) const = default;
};
struct WaitState {
    Text reason;
    std::uint64_t elapsed_secs = 0;
    std::uint64_t max_secs = 0;
    bool is_active = false;
    bool operator==(const WaitState&) const = default;
};
struct YoloRunning {
    bool locked = false;
    bool operator==(const YoloRunning&) const = default;
};
struct PersonaActivated {
    Text id;
    Text name;
    std::vector<PersonaTabInfo> personas;
    bool operator==(const PersonaActivated&) const = default;
};
struct PersonaDeactivated {
    std::vector<PersonaTabInfo> personas;
    bool operator==(const PersonaDeactivated&) const = default;
};
struct PersonaPromoted {
    Text id;
    Text name;
    std::vector<PersonaTabInfo> personas;
    bool operator==(const PersonaPromoted&) const = default;
};
struct PersonaDemoted {
    Text id;
    std::vector<PersonaTabInfo> personas;
    bool operator==(const PersonaDemoted&) const = default;
};
struct PersonaDeleted {
    Text id;
    std::vector<PersonaTabInfo> personas;
    bool operator==(const PersonaDeleted&) const = default;
};
struct PersonaListResult {
    std::vector<PersonaTabInfo> personas;
    bool operator==(const PersonaListResult&) const = default;
};
struct GovernanceSessionState {
    Text session_id;
    Text session_name;
    std::vector<MessageCell> transcript;
    std::optional<SharedGovPlan> gov_plan;
    bool operator==(const GovernanceSessionState&) const = default;
};
struct GovernancePlanUpdated {
    std::optional<SharedGovPlan> gov_plan;
    bool operator==(const GovernancePlanUpdated&) const = default;
};
struct GovernanceTextDelta {
    Text content;
    bool operator==(const GovernanceTextDelta&) const = default;
};
struct GovernanceTextComplete {
    bool operator==(const GovernanceTextComplete&) const = default;
};
struct GovernanceThinkingDelta {
    Text content;
    Text turn_id;
    bool operator==(const GovernanceThinkingDelta&) const = default;
};
struct GovernanceThinkingComplete {
    Text turn_id;
    std::uint64_t duration_ms = 0;
    bool operator==(const GovernanceThinkingComplete&) const = default;
};
struct GovernanceTurnStarted {
    Text turn_id;
    Text user_message;
    bool operator==(const GovernanceTurnStarted&) const = default;
};
struct GovernanceTurnComplete {
    Text turn_id;
    Text status;
    bool operator==(const GovernanceTurnComplete&) const = default;
};
struct GovernanceToolCallStart {
    Text turn_id;
    Text tool_name;
    JsonValue tool_input;
    bool operator==(const GovernanceToolCallStart&) const = default;
};
struct GovernanceToolCallComplete {
    Text turn_id;
    Text tool_name;
    Text output;
    Text status;
    std::uint64_t duration_ms = 0;
    bool operator==(const GovernanceToolCallComplete&) const = default;
};
struct GovernanceAgentAssigned {
    Text turn_id;
    Text agent_name;
    Text task_id;
    Text task_desc;
    bool operator==(const GovernanceAgentAssigned&) const = default;
};
struct GovernanceAgentCompleted {
    Text task_id;
    Text agent_name;
    bool success = false;
    std::optional<Text> output_summary;
    TextList produced_files;
    bool operator==(const GovernanceAgentCompleted&) const = default;
};
struct GovernanceMilestone {
    Text turn_id;
    Text milestone_name;
    Text status;
    std::vector<MilestoneCheck> checks;
    bool operator==(const GovernanceMilestone&) const = default;
};
struct GovernanceAskUser {
    Text question;
    QuestionType question_type{};
    TextList choices;
    std::optional<Text> context;
    Text tool_id;
    bool operator==(const GovernanceAskUser&) const = default;
};
struct GovernanceVisibilityChanged {
    ExtensionKind target{};
    Text name;
    bool daily_disabled = false;
    bool operator==(const GovernanceVisibilityChanged&) const = default;
};

}  // namespace ev

using EngineEventVariant = std::variant<
    ev::StateChanged, ev::ModelSwitched, ev::ModelList, ev::TextDelta, ev::TextComplete,
    ev::TurnStarted, ev::TurnCompleted, ev::Error, ev::StatusUpdate, ev::ToolCallReceived,
    ev::ToolExecutionResult, ev::SessionCreated, ev::ThinkingDelta, ev::ToolAwaitingApproval,
    ev::AgentLoaded, ev::AgentStarted, ev::AgentCompleted, ev::AgentResultInjected, ev::PlanUpdated,
    ev::ContextMetrics, ev::MemoryMetrics, ev::ContextCompressed, ev::CompactThresholdChanged,
    ev::ScopeInfo, ev::ScopeCreatePrompt, ev::SessionListResult, ev::SessionListStructured,
    ev::SessionDeleted, ev::SessionRenamed, ev::SessionSwitched, ev::SessionSwitchedUi,
    ev::McpRegistered, ev::McpRemoved, ev::McpListResult, ev::McpToolsResult, ev::McpError,
    ev::AgentSaved, ev::AgentDeleted, ev::AgentError, ev::AgentListResult, ev::SkillListResult,
    ev::SkillShowResult, ev::SkillInstalled, ev::SkillDeleted, ev::SkillError, ev::EventsResult,
    ev::Notification, ev::AskUserQuestion, ev::RepairReport, ev::UsageReport, ev::BudgetWarning,
    ev::BudgetExhausted, ev::BackgroundJobStatus, ev::WaitState, ev::YoloRunning,
    ev::PersonaActivated, ev::PersonaDeactivated, ev::PersonaPromoted, ev::PersonaDemoted,
    ev::PersonaDeleted, ev::PersonaListResult, ev::GovernanceSessionState,
    ev::GovernancePlanUpdated, ev::GovernanceTextDelta, ev::GovernanceTextComplete,
    ev::GovernanceThinkingDelta, ev::GovernanceThinkingComplete, ev::GovernanceTurnStarted,
    ev::GovernanceTurnComplete, ev::GovernanceToolCallStart, ev::GovernanceToolCallComplete,
    ev::GovernanceAgentAssigned, ev::GovernanceAgentCompleted, ev::GovernanceMilestone,
    ev::GovernanceAskUser, ev::GovernanceVisibilityChanged, ev::UnsavedTurns>;

// The variant's copy, move and destruction are compiled once, in events.cpp: with 77 kinds they
// are costly to instantiate, and nearly every file moves events around.
struct EngineEvent : EngineEventVariant {
    using EngineEventVariant::EngineEventVariant;
    using EngineEventVariant::operator=;
    EngineEvent();
    EngineEvent(const EngineEvent&);
    EngineEvent(EngineEvent&&) noexcept;
    EngineEvent& operator=(const EngineEvent&);
    EngineEvent& operator=(EngineEvent&&) noexcept;
    ~EngineEvent();
};

// The kind's name ("TextDelta").
std::string_view kind_name(const EngineEvent& e);

// Events that must never be dropped on a full channel: those the engine then waits on for an
// answer, those that end a turn or an answer, and streamed text, whose loss corrupts what the
// user reads. Senders wait for room for these (honouring cancellation); others may be dropped.
bool must_deliver(const EngineEvent& e);

// Events that carry a tool call, its approval or its end (ToolCallReceived, ToolAwaitingApproval,
// ToolExecutionResult, the questions): the screen's record of what was asked and what ran. They
// wait for room for as long as the channel is open, never dropped.
bool carries_call(const EngineEvent& e);

}  // namespace zv::types
