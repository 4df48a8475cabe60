// Governance plan records: enum names, the compact and pretty JSON writers, the strict reader
// and the task-tree queries.
#include "types/governance.hpp"

#include <algorithm>
#include <array>

#include "types/json_strict.hpp"

namespace zv::types {
namespace {

using OJ = nlohmann::ordered_json;
using strict::json;

// Turns plan and task records into JSON text through an ordered nlohmann document, and reads such
// text back into records. Going out, a write overload builds the document of its record and nests
// those of the records below it, then strict::dump makes the text. Coming in, read_text parses the
// text with the depth limit and hands the document to read_plan or read_task, and an exception on
// the way becomes an error result. The serialised name tables serve both directions, so they fix
// what enum values look like in a plan file. The tree queries recurse over children.
constexpr std::array<std::string_view, 5> kTaskStatus = {"pending", "in_progress", "completed",
                                                         "skipped", "failed"};
// Runs parallel to kTaskStatus: index i in both belongs to the enumerator with value i. A new
// status needs an entry at the same place in each table, or names shift to the wrong value.
constexpr std::array<std::string_view, 5> kTaskStatusDisplay = {"Pending", "InProgress",
                                                                "Completed", "Skipped", "Failed"};
constexpr std::array<std::string_view, 2> kGoal = {"core", "supporting"};
constexpr std::array<std::string_view, 2> kGoalDisplay = {"Core", "Supporting"};
constexpr std::array<std::string_view, 3> kDep = {"hard", "soft", "artifact"};
constexpr std::array<std::string_view, 3> kDepDisplay = {"Hard", "Soft", "Artifact"};
constexpr std::array<std::string_view, 6> kFileType = {"source_code", "config",      "document",
                                                       "binary",      "test_output", "other"};
constexpr std::array<std::string_view, 6> kFileTypeDisplay = {
    "SourceCode", "Config", "Document", "Binary", "TestOutput", "Other"};
// The index is the enumerator's value, so GovPhase::Execute, which is 4, gives "execute";
// reordering the enum without this table would change what is written.
constexpr std::array<std::string_view, 8> kPhase = {
    "discuss", "decompose", "scan", "elaborate", "execute", "verify", "remediate", "aligned"};
constexpr std::array<std::string_view, 8> kPhaseDisplay = {
    "Discuss", "Decompose", "Scan", "Elaborate", "Execute", "Verify", "Remediate", "Aligned"};

// Indexes the table with the enumerator's number and does no bounds check, so v must be a declared
// enumerator. The view it returns points at a string literal and stays valid for the whole run.
template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<std::size_t>(v)];
}

// ---- Writing: records become ordered objects, keys in declaration order. ----

OJ opt_text(const std::optional<std::string>& v) {
    // None is written as null instead of dropping the key, so a record has the same keys whatever
    // its data. An empty string stays "" and is distinct from none.
    return v ? OJ(*v) : OJ(nullptr);
}

// ordered_json keeps keys in the order they are first assigned, so the order of these statements
// is the order in the text. The same holds for the other overloads.
OJ write(const VerificationResult& v) {
    OJ j = OJ::object();
    j["passed"] = v.passed;
    j["summary"] = v.summary;
    j["checked_at"] = v.checked_at;
    return j;
}

OJ write(const ArtifactRef& v) {
    OJ j = OJ::object();
    j["from_task_id"] = v.from_task_id;
    j["file_path"] = v.file_path;
    j["description"] = v.description;
    return j;
}

// These must stand ahead of write_list. Its call to write sees the overloads declared before it,
// and the later lookup by argument type searches zv::types, where the records live, not the
// unnamed namespace that holds these functions.
OJ write(const GovTask& t);
OJ write(const DependencyEdge& e);
OJ write(const ExpectedArtifact& e);
OJ write(const FixSuggestion& f);
OJ write(const Milestone& m);
OJ write(const AgentAssignment& a);
OJ write(const ArtifactRecord& a);

template <class T>
OJ write_list(const std::vector<T>& items) {
    // A default OJ is null, so without array() an empty list would be written as null instead of
    // [].
    OJ a = OJ::array();
    for (const auto& i : items) a.push_back(write(i));
    return a;
}

// Recurses through write_list for the children, so the document holds the whole subtree and the
// call depth grows with the depth of the tree.
OJ write(const GovTask& t) {
    OJ j = OJ::object();
    j["id"] = t.id;
    j["description"] = t.description;
    j["detail"] = opt_text(t.detail);
    j["status"] = pick(kTaskStatus, t.status);
    j["level"] = t.level;
    j["children"] = write_list(t.children);
    j["deliverable_hint"] = opt_text(t.deliverable_hint);
    j["agent_assigned"] = opt_text(t.agent_assigned);
    j["agent_job_id"] = opt_text(t.agent_job_id);
    j["agent_result_ref"] = opt_text(t.agent_result_ref);
    j["produced_files"] = t.produced_files;
    j["required_artifacts"] = write_list(t.required_artifacts);
    j["verification"] = t.verification ? write(*t.verification) : OJ(nullptr);
    // Wrapping both arms in OJ gives the conditional one type for a name or a null.
    j["goal_type"] = t.goal_type ? OJ(pick(kGoal, *t.goal_type)) : OJ(nullptr);
    return j;
}

OJ write(const DependencyEdge& e) {
    OJ j = OJ::object();
    j["task_id"] = e.task_id;
    j["depends_on"] = e.depends_on;
    j["dep_type"] = pick(kDep, e.dep_type);
    return j;
}

OJ write(const ExpectedArtifact& e) {
    OJ j = OJ::object();
    j["path_pattern"] = e.path_pattern;
    j["description"] = e.description;
    j["produced_by_task"] = opt_text(e.produced_by_task);
    return j;
}

OJ write(const DeliverableSpec& d) {
    OJ j = OJ::object();
    j["summary"] = d.summary;
    j["acceptance_criteria"] = d.acceptance_criteria;
    j["non_functional"] = d.non_functional;
    j["constraints"] = d.constraints;
    j["expected_artifacts"] = write_list(d.expected_artifacts);
    return j;
}

OJ write(const FixSuggestion& f) {
    OJ j = OJ::object();
    j["action"] = f.action;
    j["suggested_agent"] = opt_text(f.suggested_agent);
    j["target_artifact"] = opt_text(f.target_artifact);
    return j;
}

OJ write(const MilestoneResult& r) {
    OJ j = OJ::object();
    j["passed"] = r.passed;
    j["summary"] = r.summary;
    j["gaps"] = r.gaps;
    j["fix_suggestions"] = write_list(r.fix_suggestions);
    j["verified_at"] = r.verified_at;
    return j;
}

OJ write(const Milestone& m) {
    OJ j = OJ::object();
    j["id"] = m.id;
    j["label"] = m.label;
    j["prerequisite_tasks"] = m.prerequisite_tasks;
    j["verification_criteria"] = m.verification_criteria;
    j["artifact_ids"] = m.artifact_ids;
    j["result"] = m.result ? write(*m.result) : OJ(nullptr);
    return j;
}

OJ write(const AgentAssignment& a) {
    OJ j = OJ::object();
    j["task_id"] = a.task_id;
    j["agent_name"] = a.agent_name;
    j["source"] = a.source;
    j["reasoning"] = a.reasoning;
    return j;
}

OJ write(const ArtifactRecord& a) {
    OJ j = OJ::object();
    j["id"] = a.id;
    j["task_id"] = a.task_id;
    j["agent_name"] = a.agent_name;
    j["file_path"] = a.file_path;
    j["file_type"] = pick(kFileType, a.file_type);
    j["description"] = a.description;
    j["created_at"] = a.created_at;
    j["verification_summary"] = opt_text(a.verification_summary);
    return j;
}

// The plan's object is nesting level 1 and the root task's is level 2. Each generation adds a
// children array and an object, so a task d levels below the root opens at level 2d + 2, which is
// what the reader's depth limit has to cover.
OJ write(const GovPlan& p) {
    OJ j = OJ::object();
    j["id"] = p.id;
    j["title"] = p.title;
    j["requirement"] = p.requirement;
    j["deliverable"] = write(p.deliverable);
    j["root"] = write(p.root);
    j["dependencies"] = write_list(p.dependencies);
    j["milestones"] = write_list(p.milestones);
    j["assignments"] = write_list(p.assignments);
    j["artifacts"] = write_list(p.artifacts);
    j["phase"] = pick(kPhase, p.phase);
    j["created_at"] = p.created_at;
    j["updated_at"] = p.updated_at;
    return j;
}

// ---- Reading: every field in declaration order, object or array form. ----

using strict::Record;

// The 3 is the number of fields taken below, so a new field has to raise it as well as add its req
// or opt call. The other readers follow the same pattern.
VerificationResult read_verification(const json& j) {
    Record r(j, "VerificationResult", 3);
    VerificationResult v;
    v.passed = strict::boolean(r.req("passed"));
    v.summary = strict::str(r.req("summary"));
    v.checked_at = strict::str(r.req("checked_at"));
    return v;
}

ArtifactRef read_artifact_ref(const json& j) {
    Record r(j, "ArtifactRef", 3);
    ArtifactRef a;
    a.from_task_id = strict::str(r.req("from_task_id"));
    a.file_path = strict::str(r.req("file_path"));
    a.description = strict::str(r.req("description"));
    return a;
}

// Takes the same keys in the same order as write(const GovTask&). Passing read_task itself as the
// element reader makes it recursive over the children.
GovTask read_task(const json& j) {
    Record r(j, "GovTask", 14);
    GovTask t;
    t.id = strict::str(r.req("id"));
    t.description = strict::str(r.req("description"));
    t.detail = strict::opt_str(r.opt("detail"));
    t.status = strict::enumeration<GovTaskStatus>(r.req("status"), kTaskStatus, "GovTaskStatus");
    // 255 is the largest value a uint8_t holds; it is passed as the bound so that the cast has
    // nothing to cut off.
    t.level = static_cast<std::uint8_t>(strict::u64(r.req("level"), 255));
    t.children = strict::list<GovTask>(r.req("children"), read_task);
    t.deliverable_hint = strict::opt_str(r.opt("deliverable_hint"));
    t.agent_assigned = strict::opt_str(r.opt("agent_assigned"));
    t.agent_job_id = strict::opt_str(r.opt("agent_job_id"));
    t.agent_result_ref = strict::opt_str(r.opt("agent_result_ref"));
    t.produced_files = strict::str_list(r.req("produced_files"));
    t.required_artifacts =
        strict::list<ArtifactRef>(r.req("required_artifacts"), read_artifact_ref);
    // A null pointer from opt means there is no value, and verification then stays empty as
    // constructed.
    if (const json* v = r.opt("verification")) t.verification = read_verification(*v);
    if (const json* v = r.opt("goal_type"))
        t.goal_type = strict::enumeration<GoalType>(*v, kGoal, "GoalType");
    return t;
}

DependencyEdge read_edge(const json& j) {
    Record r(j, "DependencyEdge", 3);
    DependencyEdge e;
    e.task_id = strict::str(r.req("task_id"));
    e.depends_on = strict::str(r.req("depends_on"));
    e.dep_type = strict::enumeration<DepType>(r.req("dep_type"), kDep, "DepType");
    return e;
}

ExpectedArtifact read_expected(const json& j) {
    Record r(j, "ExpectedArtifact", 3);
    ExpectedArtifact e;
    e.path_pattern = strict::str(r.req("path_pattern"));
    e.description = strict::str(r.req("description"));
    e.produced_by_task = strict::opt_str(r.opt("produced_by_task"));
    return e;
}

DeliverableSpec read_deliverable(const json& j) {
    Record r(j, "DeliverableSpec", 5);
    DeliverableSpec d;
    d.summary = strict::str(r.req("summary"));
    d.acceptance_criteria = strict::str_list(r.req("acceptance_criteria"));
    d.non_functional = strict::str_list(r.req("non_functional"));
    d.constraints = strict::str_list(r.req("constraints"));
    d.expected_artifacts =
        strict::list<ExpectedArtifact>(r.req("expected_artifacts"), read_expected);
    return d;
}

FixSuggestion read_fix(const json& j) {
    Record r(j, "FixSuggestion", 3);
    FixSuggestion f;
    f.action = strict::str(r.req("action"));
    f.suggested_agent = strict::opt_str(r.opt("suggested_agent"));
    f.target_artifact = strict::opt_str(r.opt("target_artifact"));
    return f;
}

MilestoneResult read_milestone_result(const json& j) {
    Record r(j, "MilestoneResult", 5);
    MilestoneResult m;
    m.passed = strict::boolean(r.req("passed"));
    m.summary = strict::str(r.req("summary"));
    m.gaps = strict::str_list(r.req("gaps"));
    m.fix_suggestions = strict::list<FixSuggestion>(r.req("fix_suggestions"), read_fix);
    m.verified_at = strict::str(r.req("verified_at"));
    return m;
}

Milestone read_milestone(const json& j) {
    Record r(j, "Milestone", 6);
    Milestone m;
    m.id = strict::str(r.req("id"));
    m.label = strict::str(r.req("label"));
    m.prerequisite_tasks = strict::str_list(r.req("prerequisite_tasks"));
    m.verification_criteria = strict::str_list(r.req("verification_criteria"));
    m.artifact_ids = strict::str_list(r.req("artifact_ids"));
    if (const json* v = r.opt("result")) m.result = read_milestone_result(*v);
    return m;
}

AgentAssignment read_assignment(const json& j) {
    Record r(j, "AgentAssignment", 4);
    AgentAssignment a;
    a.task_id = strict::str(r.req("task_id"));
    a.agent_name = strict::str(r.req("agent_name"));
    a.source = strict::str(r.req("source"));
    a.reasoning = strict::str(r.req("reasoning"));
    return a;
}

ArtifactRecord read_artifact(const json& j) {
    Record r(j, "ArtifactRecord", 8);
    ArtifactRecord a;
    a.id = strict::str(r.req("id"));
    a.task_id = strict::str(r.req("task_id"));
    a.agent_name = strict::str(r.req("agent_name"));
    a.file_path = strict::str(r.req("file_path"));
    a.file_type =
        strict::enumeration<ArtifactFileType>(r.req("file_type"), kFileType, "ArtifactFileType");
    a.description = strict::str(r.req("description"));
    a.created_at = strict::str(r.req("created_at"));
    a.verification_summary = strict::opt_str(r.opt("verification_summary"));
    return a;
}

// A field that cannot be read leaves by exception, so the caller gets a complete plan or none.
GovPlan read_plan(const json& j) {
    Record r(j, "GovPlan", 12);
    GovPlan p;
    p.id = strict::str(r.req("id"));
    p.title = strict::str(r.req("title"));
    p.requirement = strict::str(r.req("requirement"));
    p.deliverable = read_deliverable(r.req("deliverable"));
    p.root = read_task(r.req("root"));
    p.dependencies = strict::list<DependencyEdge>(r.req("dependencies"), read_edge);
    p.milestones = strict::list<Milestone>(r.req("milestones"), read_milestone);
    p.assignments = strict::list<AgentAssignment>(r.req("assignments"), read_assignment);
    p.artifacts = strict::list<ArtifactRecord>(r.req("artifacts"), read_artifact);
    p.phase = strict::enumeration<GovPhase>(r.req("phase"), kPhase, "GovPhase");
    p.created_at = strict::str(r.req("created_at"));
    p.updated_at = strict::str(r.req("updated_at"));
    return p;
}

// Parsing and reading share one try block, so a std::exception from either becomes an error result
// holding its what() text, and the readers can throw from any depth. T occurs only in the return
// type, so callers have to name it.
template <class T, class F>
Result<T> read_text(std::string_view text, F&& reader) {
    try {
        return reader(strict::parse(text, kGovMaxJsonDepth));
    } catch (const std::exception& e) {
        return zv::err(std::string(e.what()));
    }
}

}  // namespace

std::string_view serialised_name(GovTaskStatus v) {
    return pick(kTaskStatus, v);
}
std::string_view serialised_name(GoalType v) {
    return pick(kGoal, v);
}
std::string_view serialised_name(DepType v) {
    return pick(kDep, v);
}
std::string_view serialised_name(ArtifactFileType v) {
    return pick(kFileType, v);
}
std::string_view serialised_name(GovPhase v) {
    return pick(kPhase, v);
}
std::string_view display_name(GovTaskStatus v) {
    return pick(kTaskStatusDisplay, v);
}
std::string_view display_name(GoalType v) {
    return pick(kGoalDisplay, v);
}
std::string_view display_name(DepType v) {
    return pick(kDepDisplay, v);
}
std::string_view display_name(ArtifactFileType v) {
    return pick(kFileTypeDisplay, v);
}
std::string_view display_name(GovPhase v) {
    return pick(kPhaseDisplay, v);
}

// Only tasks without children are counted. A root with one leaf and one child that has two leaves
// gives 1 + 2 = 3.
std::uint64_t GovTask::leaf_count() const {
    if (children.empty()) return 1;
    std::uint64_t n = 0;
    for (const auto& c : children) n += c.leaf_count();
    return n;
}

// The status of a task with children is ignored: a parent marked Completed over two pending leaves
// adds 0.
std::uint64_t GovTask::completed_leaf_count() const {
    if (children.empty()) return status == GovTaskStatus::Completed ? 1 : 0;
    std::uint64_t n = 0;
    for (const auto& c : children) n += c.completed_leaf_count();
    return n;
}

// Tests the task itself before its children, and each child's subtree before the next sibling.
// Returns null when no id matches; the pointer refers into this tree and dies with the vector
// element it points to.
const GovTask* GovTask::find(std::string_view task_id) const {
    if (id == task_id) return this;
    for (const auto& c : children) {
        if (const GovTask* hit = c.find(task_id)) return hit;
    }
    return nullptr;
}

// Runs the const search and casts the constness off again. That is allowed because this overload
// is only called on a task the caller may modify.
GovTask* GovTask::find(std::string_view task_id) {
    return const_cast<GovTask*>(static_cast<const GovTask*>(this)->find(task_id));
}

// Each step down adds 1 and the deepest branch wins: a root with a child and a grandchild gives 2.
int gov_task_depth(const GovTask& root) {
    int deepest = 0;
    for (const auto& c : root.children) deepest = std::max(deepest, 1 + gov_task_depth(c));
    return deepest;
}

std::string gov_plan_to_json(const GovPlan& plan) {
    return strict::dump(write(plan));
}
std::string gov_plan_to_pretty_json(const GovPlan& plan) {
    return strict::dump(write(plan), 2);
}
std::string gov_task_to_json(const GovTask& task) {
    return strict::dump(write(task));
}

Result<GovPlan> gov_plan_from_json(std::string_view text) {
    return read_text<GovPlan>(text, read_plan);
}

Result<GovTask> gov_task_from_json(std::string_view text) {
    return read_text<GovTask>(text, read_task);
}

}  // namespace zv::types
