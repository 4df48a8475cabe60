// Names and delivery classes of the engine's commands.
#include "types/commands.hpp"

#include <array>

namespace zv::types {
namespace {

// Gives a command its printed name and tells which delivery class it falls in, both from the
// alternative the variant holds. The name is found by the variant's index, so this table must
// follow the order of EngineOpVariant. The two class tests go by type, so the order does not
// matter to them.
constexpr std::array<std::string_view, std::variant_size_v<EngineOpVariant>> kOpNames = {
    "SubmitPrompt",
    "Cancel",
    "SetMode",
    "SwitchModel",
    "ListModels",
    "Shutdown",
    "ApproveToolCalls",
    "RejectToolCalls",
    "RunAgent",
    "WatchAgent",
    "AgentList",
    "SkillList",
    "SkillShow",
    "SkillInstall",
    "SkillDelete",
    "AgentDelete",
    "AgentSave",
    "AgentLoad",
    "SpawnAgent",
    "RunBackgroundAgent",
    "KillBackgroundAgent",
    "InjectAgentResult",
    "SetScope",
    "GetScope",
    "ScopeCreateApprove",
    "ScopeCreateReject",
    "SessionList",
    "SessionDelete",
    "SessionRename",
    "SessionName",
    "SessionSwitch",
    "EngineSessionSwitch",
    "ResumeGovernanceSession",
    "SessionDeleteBatch",
    "UpdatePlanTask",
    "SessionDeleteMessages",
    "McpRegister",
    "McpRemove",
    "McpList",
    "McpListTools",
    "McpUpdate",
    "AskUserResponse",
    "SetBudget",
    "SetCompactThreshold",
    "AgentUsageReport",
    "GenerateProjectIntro",
    "Events",
    "Wait",
    "PersonaActivate",
    "PersonaDeactivate",
    "PersonaPromote",
    "PersonaDemote",
    "PersonaDelete",
    "PersonaList",
    "AgentGovernanceCreated",
    "SetGovernanceVisibility",
    "SaveNow"};

template <class... Ts>
bool holds_one_of(const EngineOp& o) {
    // The fold stops at the first type that matches.
    return (std::holds_alternative<Ts>(o) || ...);
}

}  // namespace

// Adding or removing a command stops the build until this count is changed. It checks the number
// only: a name put at the wrong place in the table still compiles.
static_assert(std::variant_size_v<EngineOpVariant> == 57);

std::string_view kind_name(const EngineOp& o) {
    // RunAgent is the ninth alternative, so its index is 8 and kOpNames[8] gives "RunAgent".
    return kOpNames[o.index()];
}

bool is_control_op(const EngineOp& o) {
    return holds_one_of<op::Cancel, op::Shutdown, op::ApproveToolCalls, op::RejectToolCalls,
                        op::AskUserResponse, op::ScopeCreateApprove, op::ScopeCreateReject,
                        op::SaveNow>(o);
}

bool is_session_op(const EngineOp& o) {
    // EngineSessionSwitch and ResumeGovernanceSession are not in this list, so they give false.
    return holds_one_of<op::SessionList, op::SessionDelete, op::SessionRename, op::SessionName,
                        op::SessionSwitch, op::SessionDeleteBatch, op::SessionDeleteMessages>(o);
}

// Holds the first alternative, a SubmitPrompt with no content.
EngineOp::EngineOp() = default;
EngineOp::EngineOp(const EngineOp&) = default;
EngineOp::EngineOp(EngineOp&&) noexcept = default;
EngineOp& EngineOp::operator=(const EngineOp&) = default;
EngineOp& EngineOp::operator=(EngineOp&&) noexcept = default;
EngineOp::~EngineOp() = default;

}  // namespace zv::types
