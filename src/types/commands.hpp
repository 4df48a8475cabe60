// EngineOp: every request the interface (and a few engine-side parts) make of the engine, one
// struct per kind in the fixed declaration order. Never serialised; printed in debug form only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/records.hpp"

namespace zv::types {
namespace op {

using Text = std::string;
using TextList = std::vector<std::string>;

struct SubmitPrompt {
    Text content;
    InteractionMode mode{};
    bool operator==(const SubmitPrompt&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
struct SetMode {
    InteractionMode mode{};
    bool operator==(const SetMode&) const = default;
};
struct SwitchModel {
    Text model;
    bool operator==(const SwitchModel&) const = default;
};
struct ListModels {
    bool operator==(const ListModels&) const = default;
};
struct Shutdown {
    bool operator==(const Shutdown&) const = default;
};
// Asked before the quit question: the turns that wait to be saved are tried once more at once,
// and the answer is an UnsavedTurns with what is still unsaved.
struct SaveNow {
    bool operator==(const SaveNow&) const = default;
};
struct ApproveToolCalls {
    bool operator==(const ApproveToolCalls&) const = default;
};
struct RejectToolCalls {
    bool operator==(const RejectToolCalls&) const = default;
};
struct RunAgent {
    Text name;
    Text input;
    bool operator==(const RunAgent&) const = default;
};
struct WatchAgent {
    std::optional<Text> run_id;
    bool operator==(const WatchAgent&) const = default;
};
struct AgentList {
    bool operator==(const AgentList&) const = default;
};
struct SkillList {
    bool operator==(const SkillList&) const = default;
};
struct SkillShow {
    Text name;
    bool operator==(const SkillShow&) const = default;
};
struct SkillInstall {
    Text name;
    Text description;
    Text run_as;
    Text content;
    Text scope;
    bool operator==(const SkillInstall&) const = default;
};
struct SkillDelete {
    Text name;
    bool operator==(const SkillDelete&) const = default;
};
struct AgentDelete {
    Text name;
    bool operator==(const AgentDelete&) const = default;
};
struct AgentSave {
    Text name;
    Text description;
    Text system_prompt;
    Text model;
    Text original;  // the agent an edit started from; empty for a new agent
    bool operator==(const AgentSave&) const = default;
};
struct AgentLoad {
    Text name;
    bool operator==(const AgentLoad&) const = default;
};
// The definition a start was judged on, as it runs: its prompt, model and tools. `approved`: the
// user approved the start's card, which named these tools; the run may use them unasked.
struct JudgedStart {
    Text kind;  // "agent" or "skill"
    Text name;
    Text system_prompt;
    std::optional<Text> model;
    std::optional<TextList> tools;  // none: every tool
    bool approved = false;
    // Whose each tool was when the card was drawn (an MCP tool's server; "" for the program's).
    std::map<Text, Text> owners;
    bool operator==(const JudgedStart&) const = default;
};
struct SpawnAgent {
    std::uint64_t result_num = 0;
    Text name;
    Text input;
    // A worker of a dispatch the gate judged: the definition its card named, approved or not.
    // Only the runs that dispatch started carry it, so no other run of the name gets its grant.
    std::optional<JudgedStart> judged;
    bool operator==(const SpawnAgent&) const = default;
};
struct RunBackgroundAgent {
    Text job_id;
    Text name;
    Text input;
    Text kind;
    // What the call's gate resolved and judged; the run takes this definition, not a fresh read.
    std::optional<JudgedStart> judged;
    bool operator==(const RunBackgroundAgent&) const = default;
};
struct KillBackgroundAgent {
    Text job_id;
    bool operator==(const KillBackgroundAgent&) const = default;
};
struct InjectAgentResult {
    std::uint64_t result_num = 0;
    Text agent_name;
    Text formatted_output;
    bool operator==(const InjectAgentResult&) const = default;
};
struct SetScope {
    TextList paths;
    bool operator==(const SetScope&) const = default;
};
struct GetScope {
    bool operator==(const GetScope&) const = default;
};
struct ScopeCreateApprove {
    bool operator==(const ScopeCreateApprove&) const = default;
};
struct ScopeCreateReject {
    bool operator==(const ScopeCreateReject&) const = default;
};
struct SessionList {
    bool operator==(const SessionList&) const = default;
};
struct SessionDelete {
    Text id;
    bool operator==(const SessionDelete&) const = default;
};
struct SessionRename {
    Text id;
    Text title;
    bool operator==(const SessionRename&) const = default;
};
struct SessionName {
    Text title;
    bool operator==(const SessionName&) const = default;
};
struct SessionSwitch {
    Text id;
    bool operator==(const SessionSwitch&) const = default;
};
struct EngineSessionSwitch {
    Text session_id;
    bool operator==(const EngineSessionSwitch&) const = default;
};
struct ResumeGovernanceSession {
    Text session_id;
    bool operator==(const ResumeGovernanceSession&) const = default;
};
struct SessionDeleteBatch {
    TextList ids;
    bool operator==(const SessionDeleteBatch&) const = default;
};
struct UpdatePlanTask {
    std::uint32_t task_id = 0;
    Text status;
    bool operator==(const UpdatePlanTask&) const = default;
};
struct SessionDeleteMessages {
    std::uint64_t max_messages = 0;
    bool operator==(const SessionDeleteMessages&) const = default;
};
struct McpRegister {
    Text name;
    Text command;
    TextList args;
    bool operator==(const McpRegister&) const = default;
};
struct McpRemove {
    Text name;
    bool operator==(const McpRemove&) const = default;
};
struct McpList {
    bool operator==(const McpList&) const = default;
};
struct McpListTools {
    Text name;
    bool operator==(const McpListTools&) const = default;
};
struct McpUpdate {
    Text name;
    Text command;
    TextList args;
    // The server's name before an edit that renames it; empty when the name stays.
    Text renamed_from;
    bool operator==(const McpUpdate&) const = default;
};
struct AskUserResponse {
    Text tool_id;
    types::AskUserResponse response;
    bool operator==(const AskUserResponse&) const = default;
};
struct SetBudget {
    std::optional<double> usd;  // a cap only when present and > 0
    bool operator==(const SetBudget&) const = default;
};
struct SetCompactThreshold {
    double threshold = 0;
    bool operator==(const SetCompactThreshold&) const = default;
};
struct AgentUsageReport {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    Text model_id;
    Text scenario;
    bool operator==(const AgentUsageReport&) const = default;
};
struct GenerateProjectIntro {
    Text project_id;
    Text project_name;
    Text project_path;
    bool operator==(const GenerateProjectIntro&) const = default;
};
struct Events {
    Text command;
    TextList args;
    bool operator==(const Events&) const = default;
};
struct Wait {
    std::uint64_t duration_secs = 0;
    Text reason;
    bool operator==(const Wait&) const = default;
};
struct PersonaActivate {
    Text id;
    bool operator==(const PersonaActivate&) const = default;
};
struct PersonaDeactivate {
    bool operator==(const PersonaDeactivate&) const = default;
};
struct PersonaPromote {
    Text agent_name;
    bool refine = false;
    bool operator==(const PersonaPromote&) const = default;
};
struct PersonaDemote {
    Text id;
    bool operator==(const PersonaDemote&) const = default;
};
struct PersonaDelete {
    Text id;
    bool operator==(const PersonaDelete&) const = default;
};
struct PersonaList {
    bool operator==(const PersonaList&) const = default;
};
struct AgentGovernanceCreated {
    Text name;
    bool operator==(const AgentGovernanceCreated&) const = default;
};
struct SetGovernanceVisibility {
    ExtensionKind target{};
    Text name;
    bool daily_disabled = false;
    bool operator==(const SetGovernanceVisibility&) const = default;
};

}  // namespace op

using EngineOpVariant = std::variant<
    op::SubmitPrompt, op::Cancel, op::SetMode, op::SwitchModel, op::ListModels, op::Shutdown,
    op::ApproveToolCalls, op::RejectToolCalls, op::RunAgent, op::WatchAgent, op::AgentList,
    op::SkillList, op::SkillShow, op::SkillInstall, op::SkillDelete, op::AgentDelete, op::AgentSave,
    op::AgentLoad, op::SpawnAgent, op::RunBackgroundAgent, op::KillBackgroundAgent,
    op::InjectAgentResult, op::SetScope, op::GetScope, op::ScopeCreateApprove,
    op::ScopeCreateReject, op::SessionList, op::SessionDelete, op::SessionRename, op::SessionName,
    op::SessionSwitch, op::EngineSessionSwitch, op::ResumeGovernanceSession, op::SessionDeleteBatch,
    op::UpdatePlanTask, op::SessionDeleteMessages, op::McpRegister, op::McpRemove, op::McpList,
    op::McpListTools, op::McpUpdate, op::AskUserResponse, op::SetBudget, op::SetCompactThreshold,
    op::AgentUsageReport, op::GenerateProjectIntro, op::Events, op::Wait, op::PersonaActivate,
    op::PersonaDeactivate, op::PersonaPromote, op::PersonaDemote, op::PersonaDelete,
    op::PersonaList, op::AgentGovernanceCreated, op::SetGovernanceVisibility, op::SaveNow>;

// Like EngineEvent: the variant's copy, move and destruction are compiled once, in commands.cpp.
struct EngineOp : EngineOpVariant {
    using EngineOpVariant::EngineOpVariant;
    using EngineOpVariant::operator=;
    EngineOp();
    EngineOp(const EngineOp&);
    EngineOp(EngineOp&&) noexcept;
    EngineOp& operator=(const EngineOp&);
    EngineOp& operator=(EngineOp&&) noexcept;
    ~EngineOp();
};

// The kind's name ("SubmitPrompt").
std::string_view kind_name(const EngineOp& o);

// Commands whose loss hangs a turn or silently drops the user's answer: the approval, question
// and scope answers, Cancel, Shutdown and the save before quitting. The interface sends these with
// a waiting send (or tells the user they were not delivered) rather than dropping them on a full
// channel.
bool is_control_op(const EngineOp& o);

// The session commands the interface loop carries out itself.
bool is_session_op(const EngineOp& o);

}  // namespace zv::types
