// Names and delivery classes of the engine's events.
#include "types/events.hpp"

#include <array>

namespace zv::types {
namespace {

// Gives each engine event its printable name and sorts events into two delivery classes for the
// code that sends them. The name comes from this table by the variant's index, so its order must
// be that of EngineEventVariant; TextDelta, for example, is index 3 in both. The delivery classes
// go by the held type through IsOneOf, so they do not depend on order.
constexpr std::array<std::string_view, std::variant_size_v<EngineEventVariant>> kEventNames = {
    "StateChanged",
    "ModelSwitched",
    "ModelList",
    "TextDelta",
    "TextComplete",
    "TurnStarted",
    "TurnCompleted",
    "Error",
    "StatusUpdate",
    "ToolCallReceived",
    "ToolExecutionResult",
    "SessionCreated",
    "ThinkingDelta",
    "ToolAwaitingApproval",
    "AgentLoaded",
    "AgentStarted",
    "AgentCompleted",
    "AgentResultInjected",
    "PlanUpdated",
    "ContextMetrics",
    "MemoryMetrics",
    "ContextCompressed",
    "CompactThresholdChanged",
    "ScopeInfo",
    "ScopeCreatePrompt",
    "SessionListResult",
    "SessionListStructured",
    "SessionDeleted",
    "SessionRenamed",
    "SessionSwitched",
    "SessionSwitchedUi",
    "McpRegistered",
    "McpRemoved",
    "McpListResult",
    "McpToolsResult",
    "McpError",
    "AgentSaved",
    "AgentDeleted",
    "AgentError",
    "AgentListResult",
    "SkillListResult",
    "SkillShowResult",
    "SkillInstalled",
    "SkillDeleted",
    "SkillError",
    "EventsResult",
    "Notification",
    "AskUserQuestion",
    "RepairReport",
    "UsageReport",
    "BudgetWarning",
    "BudgetExhausted",
    "BackgroundJobStatus",
    "WaitState",
    "YoloRunning",
    "PersonaActivated",
    "PersonaDeactivated",
    "PersonaPromoted",
    "PersonaDemoted",
    "PersonaDeleted",
    "PersonaListResult",
    "GovernanceSessionState",
    "GovernancePlanUpdated",
    "GovernanceTextDelta",
    "GovernanceTextComplete",
    "GovernanceThinkingDelta",
    "GovernanceThinkingComplete",
    "GovernanceTurnStarted",
    "GovernanceTurnComplete",
    "GovernanceToolCallStart",
    "GovernanceToolCallComplete",
    "GovernanceAgentAssigned",
    "GovernanceAgentCompleted",
    "GovernanceMilestone",
    "GovernanceAskUser",
    "GovernanceVisibilityChanged",
    "UnsavedTurns"};

// Tests the listed types one after another and stops at the first match. A listed type that is not
// an alternative of the variant fails to compile.
template <class... Ts>
struct IsOneOf {
    template <class V>
    static bool of(const V& v) {
        return (std::holds_alternative<Ts>(v) || ...);
    }
};

}  // namespace

// Adding or removing a kind stops the build here, a reminder to update kEventNames too: a missing
// last name would otherwise compile as an empty string.
static_assert(std::variant_size_v<EngineEventVariant> == 77);

std::string_view kind_name(const EngineEvent& e) {
    return kEventNames[e.index()];
}

// A kind not listed gives false, so a new event counts as droppable here until it is added.
bool must_deliver(const EngineEvent& e) {
    return IsOneOf<ev::ToolAwaitingApproval, ev::AskUserQuestion, ev::GovernanceAskUser,
                   ev::ScopeCreatePrompt, ev::TextDelta, ev::ThinkingDelta, ev::TextComplete,
                   ev::TurnCompleted, ev::Error, ev::GovernanceTextDelta,
                   ev::GovernanceThinkingDelta, ev::GovernanceTextComplete,
                   ev::GovernanceThinkingComplete, ev::GovernanceTurnComplete, ev::AgentCompleted,
                   ev::SessionSwitched, ev::UnsavedTurns>::of(e);
}

// Overlaps with must_deliver without being part of it: ToolCallReceived and ToolExecutionResult
// are listed only here, so must_deliver alone does not cover them.
bool carries_call(const EngineEvent& e) {
    return IsOneOf<ev::ToolCallReceived, ev::ToolAwaitingApproval, ev::ToolExecutionResult,
                   ev::AskUserQuestion, ev::GovernanceAskUser>::of(e);
}

// A default event holds the first alternative, a StateChanged.
EngineEvent::EngineEvent() = default;
EngineEvent::EngineEvent(const EngineEvent&) = default;
// Being noexcept lets std::vector move events when it grows instead of copying them.
EngineEvent::EngineEvent(EngineEvent&&) noexcept = default;
EngineEvent& EngineEvent::operator=(const EngineEvent&) = default;
EngineEvent& EngineEvent::operator=(EngineEvent&&) noexcept = default;
EngineEvent::~EngineEvent() = default;

}  // namespace zv::types
