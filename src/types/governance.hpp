// The governance plan records: the task tree, deliverable, dependencies, milestones, assignments
// and artifacts, with their JSON form and the read-only queries over the task tree.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zv::types {

// Enumerations carry a serialised name (lower case, "in_progress") and a display name
// ("InProgress"); the order below is the declaration order.
enum class GovTaskStatus : std::uint8_t { Pending, InProgress, Completed, Skipped, Failed };
enum class GoalType : std::uint8_t { Core, Supporting };
enum class DepType : std::uint8_t { Hard, Soft, Artifact };
enum class ArtifactFileType : std::uint8_t {
    SourceCode,
    Config,
    Document,
    Binary,
    TestOutput,
    Other
};
enum class GovPhase : std::uint8_t {
    Discuss,
    Decompose,
    Scan,
    Elaborate,
    Execute,
    Verify,
    Remediate,
    Aligned
};

std::string_view serialised_name(GovTaskStatus v);
std::string_view serialised_name(GoalType v);
std::string_view serialised_name(DepType v);
std::string_view serialised_name(ArtifactFileType v);
std::string_view serialised_name(GovPhase v);
std::string_view display_name(GovTaskStatus v);
std::string_view display_name(GoalType v);
std::string_view display_name(DepType v);
std::string_view display_name(ArtifactFileType v);
std::string_view display_name(GovPhase v);

struct VerificationResult {
    bool passed = false;
    std::string summary;
    std::string checked_at;
    bool operator==(const VerificationResult&) const = default;
};

struct ArtifactRef {
    std::string from_task_id;
    std::string file_path;
    std::string description;
    bool operator==(const ArtifactRef&) const = default;
};

struct GovTask {
    std::string id;
    std::string description;
    std::optional<std::string> detail;
    GovTaskStatus status = GovTaskStatus::Pending;
    std::uint8_t level = 0;
    std::vector<GovTask> children;
    std::optional<std::string> deliverable_hint;
    std::optional<std::string> agent_assigned;
    std::optional<std::string> agent_job_id;
    std::optional<std::string> agent_result_ref;
    std::vector<std::string> produced_files;
    std::vector<ArtifactRef> required_artifacts;
    std::optional<VerificationResult> verification;
    std::optional<GoalType> goal_type;

    bool operator==(const GovTask&) const = default;

    // Leaves below this task (a leaf counts itself); at least 1.
    std::uint64_t leaf_count() const;
    // Leaves below this task whose status is Completed.
    std::uint64_t completed_leaf_count() const;
    // Pre-order search by exact id; the first match wins.
    const GovTask* find(std::string_view task_id) const;
    GovTask* find(std::string_view task_id);
};

struct DependencyEdge {
    std::string task_id;
    std::string depends_on;
    DepType dep_type = DepType::Hard;
    bool operator==(const DependencyEdge&) const = default;
};

struct ExpectedArtifact {
    std::string path_pattern;
    std::string description;
    std::optional<std::string> produced_by_task;
    bool operator==(const ExpectedArtifact&) const = default;
};

struct DeliverableSpec {
    std::string summary;
    std::vector<std::string> acceptance_criteria;
    std::vector<std::string> non_functional;
    std::vector<std::string> constraints;
    std::vector<ExpectedArtifact> expected_artifacts;
    bool operator==(const DeliverableSpec&) const = default;
};

struct FixSuggestion {
    std::string action;
    std::optional<std::string> suggested_agent;
    std::optional<std::string> target_artifact;
    bool operator==(const FixSuggestion&) const = default;
};

struct MilestoneResult {
    bool passed = false;
    std::string summary;
    std::vector<std::string> gaps;
    std::vector<FixSuggestion> fix_suggestions;
    std::string verified_at;
    bool operator==(const MilestoneResult&) const = default;
};

struct Milestone {
    std::string id;
    std::string label;
    std::vector<std::string> prerequisite_tasks;
    std::vector<std::string> verification_criteria;
    std::vector<std::string> artifact_ids;
    std::optional<MilestoneResult> result;
    bool operator==(const Milestone&) const = default;
};

struct AgentAssignment {
    std::string task_id;
    std::string agent_name;
    std::string source;
    std::string reasoning;
    bool operator==(const AgentAssignment&) const = default;
};

struct ArtifactRecord {
    std::string id;
    std::string task_id;
    std::string agent_name;
    std::string file_path;
    ArtifactFileType file_type = ArtifactFileType::Other;
    std::string description;
    std::string created_at;
    std::optional<std::string> verification_summary;
    bool operator==(const ArtifactRecord&) const = default;
};

struct GovPlan {
    std::string id;
    std::string title;
    std::string requirement;
    DeliverableSpec deliverable;
    GovTask root;
    std::vector<DependencyEdge> dependencies;
    std::vector<Milestone> milestones;
    std::vector<AgentAssignment> assignments;
    std::vector<ArtifactRecord> artifacts;
    GovPhase phase = GovPhase::Discuss;
    std::string created_at;
    std::string updated_at;
    bool operator==(const GovPlan&) const = default;
};

// The reader accepts JSON nested at most this deep (the plan's object is level 1), so a task
// more than this many levels below the root does not read back. Whoever adds tasks checks it.
inline constexpr int kGovMaxJsonDepth = 127;
inline constexpr int kGovMaxTaskDepth = 62;
// Depth of the deepest task below `root` (0 for a root without children).
int gov_task_depth(const GovTask& root);

// Compact JSON (the plan file) and the pretty layout (two-blank indent) the governance tools
// show the model. Writing cannot fail.
std::string gov_plan_to_json(const GovPlan& plan);
std::string gov_plan_to_pretty_json(const GovPlan& plan);
std::string gov_task_to_json(const GovTask& task);
// Strict reading: the whole plan or a message saying why not.
Result<GovPlan> gov_plan_from_json(std::string_view text);
Result<GovTask> gov_task_from_json(std::string_view text);

// A plan that the engine, its events and the interface share read-only, held as the plan file's
// compact text and decoded on first use (at most once, from any thread): the engine makes one
// after every governance call without copying the plan's tree, and only a reader that looks at
// the tasks pays for them. Copies share one value.
class SharedGovPlan {
  public:
    SharedGovPlan(GovPlan plan);  // NOLINT: implicit, as a plan value is one
    // `text` is a plan's compact JSON whose `id` is `id`.
    static SharedGovPlan from_text(std::string id, std::string text);

    const std::string& id() const;
    const GovPlan& plan() const;
    const std::string& text() const;
    const GovPlan& operator*() const { return plan(); }
    const GovPlan* operator->() const { return &plan(); }
    bool operator==(const SharedGovPlan& other) const;

  private:
    struct Value;
    explicit SharedGovPlan(std::shared_ptr<Value> v) : v_(std::move(v)) {}
    std::shared_ptr<Value> v_;
};

}  // namespace zv::types
