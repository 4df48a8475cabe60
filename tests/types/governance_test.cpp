// Governance plan records: JSON round trips, strict reading, deep trees and task-tree queries;
// and the task plan's JSON form.
#include "types/governance.hpp"

#include <gtest/gtest.h>

#include "types/task_plan.hpp"

namespace zv::types {
namespace {

// Makes a task without children. The level stays at its default whatever place the task gets in a
// tree, so callers that care about it set it themselves.
GovTask leaf(std::string id, GovTaskStatus s = GovTaskStatus::Pending) {
    GovTask t;
    t.id = std::move(id);
    t.status = s;
    return t;
}

// The shared sample for the round-trip, strict and lenient tests. `edited` looks up pieces of its
// compact text, so changing a value here can make an edit miss or hit another place.
GovPlan full_plan() {
    GovPlan p;
    p.id = "0b7e-plan";
    // The title mixes characters with a short escape (tab, quote, backslash, newline), one without
    // (0x01) and text that needs none.
    p.title = "Tab \t quote \" slash \\ line\nend \x01 日本";
    p.requirement = "build it";
    p.deliverable = {"sum",
                     {"a"},
                     {},
                     {"c1", "c2"},
                     {{"src/*.rs", "code", std::nullopt}, {"README", "doc", "t1"}}};
    p.root = leaf("0b7e-plan-root", GovTaskStatus::InProgress);
    GovTask child = leaf("t1", GovTaskStatus::Completed);
    child.level = 1;
    child.detail = "detail";
    child.produced_files = {"a.rs"};
    child.required_artifacts = {{"t0", "x.md", "outline"}};
    child.verification = VerificationResult{true, "ok", "12:00:00.000"};
    child.goal_type = GoalType::Supporting;
    child.agent_assigned = "coder";
    // Copies `child`, so it has to be complete by now; later changes to the local would not reach
    // the plan.
    p.root.children = {child, leaf("t2", GovTaskStatus::Failed)};
    p.dependencies = {{"t2", "t1", DepType::Artifact}};
    // One milestone has no result and the other a failed one, so both the null and the object form
    // are written. `"passed":false` occurs only in the second, which an edit below relies on.
    p.milestones = {{"m1", "first", {"t1"}, {"works"}, {}, std::nullopt},
                    {"m2",
                     "second",
                     {},
                     {},
                     {"a1"},
                     MilestoneResult{false, "gaps", {"g"}, {{"fix", "coder", std::nullopt}}, ""}}};
    p.assignments = {{"t1", "coder", "auto", "fits"}};
    p.artifacts = {
        {"a1", "t1", "coder", "a.rs", ArtifactFileType::SourceCode, "d", "now", std::nullopt}};
    p.phase = GovPhase::Verify;
    p.created_at = "10:00:00.000";
    p.updated_at = "";
    return p;
}

// Reads back both the compact and the indented form and compares whole records, so a field that
// the writer or the reader forgets shows up as a difference.
TEST(GovPlanJson, RoundTripsEveryField) {
    GovPlan p = full_plan();
    std::string text = gov_plan_to_json(p);
    // Nothing before the title's first word contains a space, so a blank or line break between
    // tokens there would be found first and the positions would differ.
    EXPECT_EQ(text.find_first_of(" \n"), text.find(' ', text.find("Tab")));  // only inside texts
    EXPECT_NE(text.find("\\u0001"), std::string::npos);
    EXPECT_NE(text.find("日本"), std::string::npos);
    auto back = gov_plan_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, p);
    auto pretty = gov_plan_from_json(gov_plan_to_pretty_json(p));
    ASSERT_TRUE(pretty.ok());
    EXPECT_EQ(*pretty, p);
}

// Spells out the whole text: empty lists as `[]`, unset optionals as `null`, and the first states
// `pending` and `discuss`. Key order is part of the format, because the array form of a record is
// read by position.
TEST(GovPlanJson, NewPlanWritesEveryKeyInOrder) {
    GovPlan p;
    p.id = "p";
    p.title = "Untitled Plan";
    p.deliverable.summary = "req";
    p.root.id = "p-root";
    EXPECT_EQ(
        gov_plan_to_json(p),
        R"({"id":"p","title":"Untitled Plan","requirement":"","deliverable":{"summary":"req","acceptance_criteria":[],"non_functional":[],"constraints":[],"expected_artifacts":[]},)"
        R"("root":{"id":"p-root","description":"","detail":null,"status":"pending","level":0,"children":[],"deliverable_hint":null,"agent_assigned":null,"agent_job_id":null,"agent_result_ref":null,"produced_files":[],"required_artifacts":[],"verification":null,"goal_type":null},)"
        R"("dependencies":[],"milestones":[],"assignments":[],"artifacts":[],"phase":"discuss","created_at":"","updated_at":""})");
}

// Replaces `from` (which must occur) in the compact form of the full plan.
std::string edited(std::string_view from, std::string_view to) {
    // Starts from a fresh text on each call and changes the first occurrence only.
    // `"children":[],` therefore hits task t1: the root comes earlier, but its list is not empty.
    std::string text = gov_plan_to_json(full_plan());
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// Each row breaks one rule in an otherwise valid plan. Only the refusal is checked, not its
// message, so an edit has to leave well-formed JSON; otherwise the row passes on a syntax error
// and says nothing about the rule it names.
TEST(GovPlanJson, StrictReadingRejects) {
    // Some rows need care. For the null list, the old content moves under the unknown key `x` to
    // keep the brackets balanced. In the two duplicate rows the first value is `null`, which must
    // still count as the key having been seen. 256 is the first level that no longer fits an
    // unsigned byte.
    const std::pair<const char*, std::string> bad[] = {
        {"empty text", ""},
        {"byte-order mark", "\xEF\xBB\xBF" + gov_plan_to_json(full_plan())},
        {"second object", gov_plan_to_json(full_plan()) + " {}"},
        {"missing updated_at", edited(R"(,"updated_at":"")", "")},
        {"null list", edited(R"("dependencies":[{)", R"("dependencies":null,"x":[{)")},
        {"status case", edited(R"("status":"completed")", R"("status":"Completed")")},
        {"status hyphen", edited(R"("status":"in_progress")", R"("status":"in-progress")")},
        {"goal type case", edited(R"("goal_type":"supporting")", R"("goal_type":"Supporting")")},
        {"level too big", edited(R"("level":1)", R"("level":256)")},
        {"level negative", edited(R"("level":1)", R"("level":-1)")},
        {"level fraction", edited(R"("level":1)", R"("level":1.5)")},
        {"duplicate verification",
         edited(R"("verification":{)", R"("verification":null,"verification":{)")},
        {"artifact ref without description", edited(R"(,"description":"outline")", "")},
        {"missing children", edited(R"("children":[],)", "")},
        {"phase case", edited(R"("phase":"verify")", R"("phase":"Verify")")},
        {"dep type null", edited(R"("dep_type":"artifact")", R"("dep_type":null)")},
        {"dep type case", edited(R"("dep_type":"artifact")", R"("dep_type":"Artifact")")},
        {"file type hyphen",
         edited(R"("file_type":"source_code")", R"("file_type":"source-code")")},
        {"file type number", edited(R"("file_type":"source_code")", R"("file_type":3)")},
        {"passed as string", edited(R"("passed":false)", R"("passed":"false")")},
        {"criteria holds a number",
         edited(R"("acceptance_criteria":["a"])", R"("acceptance_criteria":["a",1])")},
        {"constraints missing", edited(R"("constraints":["c1","c2"],)", "")},
        {"milestone without artifact_ids", edited(R"(,"artifact_ids":[])", "")},
        {"assignment without source", edited(R"("source":"auto",)", "")},
        {"artifact without created_at", edited(R"("created_at":"now",)", "")},
        {"suggested_agent twice", edited(R"("suggested_agent":"coder")",
                                         R"("suggested_agent":null,"suggested_agent":"coder")")},
    };
    // `EXPECT` lets the loop go on, so one run names every rule that is not kept.
    for (const auto& [what, text] : bad) EXPECT_FALSE(gov_plan_from_json(text).ok()) << what;
}

TEST(GovPlanJson, MissingKeysAreNamedInDeclarationOrder) {
    std::string text = edited(R"(,"updated_at":"")", "");
    // The 8 characters are `"title":`. Renaming the key to `x` turns its value into that of an
    // unknown key, so the title is missing while the text stays well formed.
    text.replace(text.find(R"("title":)"), 8, R"("x":)");
    // Both title and updated_at are gone: the message names title.
    auto r = gov_plan_from_json(text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("`title`"), std::string::npos) << r.error();
    // The keys that are left stand in reverse order. Order alone is no fault, so the message must
    // name the one key that is really absent.
    auto e = gov_plan_from_json(edited(R"("task_id":"t2","depends_on":"t1","dep_type":"artifact")",
                                       R"("depends_on":"t1","task_id":"t2")"));
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().find("`dep_type`"), std::string::npos) << e.error();
}

// The counterpart to the rejections: what the reader must accept, and that the accepted text gives
// the same plan as the strict form.
TEST(GovPlanJson, LenientWhereAllowed) {
    GovPlan p = full_plan();
    // Unknown keys are skipped; whitespace around tokens is fine; enum object form; keys in any
    // order; optional keys absent or null.
    auto r = gov_plan_from_json(
        "  \n" +
        edited(R"("phase":"verify")", R"("version" : {"a":[1]}, "phase" : {"verify":null})") +
        "\r\n\t");
    ASSERT_TRUE(r.ok()) << r.error();
    // Equality also shows that the unknown `version` key left no trace and that `{"verify":null}`
    // means the same as `"verify"`.
    EXPECT_EQ(*r, p);
    auto no_detail = gov_plan_from_json(edited(R"("detail":"detail",)", ""));
    ASSERT_TRUE(no_detail.ok()) << no_detail.error();
    // Task t1 had a detail before the edit. With the key gone it reads as unset, the same as an
    // explicit `null`.
    EXPECT_FALSE(no_detail->root.children[0].detail);
    auto reordered = gov_plan_from_json(
        edited(R"("task_id":"t2","depends_on":"t1","dep_type":"artifact")",
               R"("dep_type":{"artifact":null},"depends_on":"t1","task_id":"t2")"));
    ASSERT_TRUE(reordered.ok()) << reordered.error();
    // The writer has one fixed key order, so the reordered input comes out in the same bytes as
    // the original plan.
    EXPECT_EQ(gov_plan_to_json(*reordered), gov_plan_to_json(p));
}

// Values in an array are matched to fields by position alone, so a shorter array can't be taken as
// leaving out optional fields.
TEST(GovPlanJson, ArrayFormNeedsExactlyAllValues) {
    {
        // The array replaces the object in place and says `soft` where the plan had `artifact`, so
        // the check below proves that the value was read from the array.
        std::string edge3 = edited(R"({"task_id":"t2","depends_on":"t1","dep_type":"artifact"})",
                                   R"(["t2","t1","soft"])");
        auto r = gov_plan_from_json(edge3);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->dependencies[0].dep_type, DepType::Soft);
        EXPECT_FALSE(
            gov_plan_from_json(edited(R"({"task_id":"t2","depends_on":"t1","dep_type":"artifact"})",
                                      R"(["t2","t1"])"))
                .ok());
    }
    // The whole plan as an array of its twelve values.
    GovPlan p;
    p.root.id = "r";
    // Nests object-form records inside the array, so the two forms may be mixed. The four empty
    // arrays stand for dependencies, milestones, assignments and artifacts, in that order.
    std::string arr =
        R"(["p","t","r",{"summary":"s","acceptance_criteria":[],"non_functional":[],"constraints":[],"expected_artifacts":[]},)" +
        gov_task_to_json(p.root) + R"(,[],[],[],[],"aligned","c","u"])";
    auto r = gov_plan_from_json(arr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->phase, GovPhase::Aligned);
    EXPECT_EQ(r->updated_at, "u");
    // Cuts the last 5 characters, `,"u"]`, and closes the array again, which leaves eleven values
    // in valid JSON.
    arr.replace(arr.rfind(R"(,"u"])"), 5, "]");
    EXPECT_FALSE(gov_plan_from_json(arr).ok());
}

// Builds a single line of tasks under the root: a depth of 2 gives root, t1, t2, with levels 0, 1
// and 2. Each `children` vector is filled once, so the pointer to its last element stays good
// while the chain grows.
GovPlan chain_plan(int depth) {
    GovPlan p;
    p.root.id = "root";
    GovTask* t = &p.root;
    for (int d = 1; d <= depth; ++d) {
        t->children.push_back(leaf("t" + std::to_string(d)));
        t = &t->children.back();
        t->level = static_cast<std::uint8_t>(d);
    }
    return p;
}

// Tests both sides of the limit: a chain of exactly `kGovMaxTaskDepth` reads back equal, and one
// task more is refused.
TEST(GovPlanJson, DeepestReadableTree) {
    GovPlan ok = chain_plan(kGovMaxTaskDepth);
    // Ties the helper to the constant. The depth counts the steps below the root, so the root
    // itself is not included.
    EXPECT_EQ(gov_task_depth(ok.root), kGovMaxTaskDepth);
    auto r = gov_plan_from_json(gov_plan_to_json(ok));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, ok);
    EXPECT_FALSE(gov_plan_from_json(gov_plan_to_json(chain_plan(kGovMaxTaskDepth + 1))).ok());
}

// Builds a small tree with a repeated id and checks the counts and the search order on it.
TEST(TaskTree, LeafCountsAndFind) {
    GovTask root = leaf("root", GovTaskStatus::Completed);
    // A task without children is its own leaf, so a lone root counts as one.
    EXPECT_EQ(root.leaf_count(), 1u);
    EXPECT_EQ(root.completed_leaf_count(), 1u);
    EXPECT_EQ(root.find("root"), &root);

    // A completed parent over pending leaves counts nothing; skipped and failed leaves count
    // only as leaves.
    GovTask a = leaf("a", GovTaskStatus::Completed);
    a.children = {leaf("a1"), leaf("a2")};
    GovTask deep = leaf("a1x");
    deep.children = {leaf("dup", GovTaskStatus::Completed)};
    // Assigning a task copies its whole subtree, so the tree is put together from the bottom up:
    // `deep` is filled before it goes into `a`, and `a` before it goes into the root.
    a.children[0].children = {deep};
    root.children = {a, leaf("dup", GovTaskStatus::Skipped), leaf("f", GovTaskStatus::Failed)};
    // The leaves are the inner `dup`, a2, the outer `dup` and f, which makes 4. The root and `a`
    // are completed as well but have children, so only the inner `dup` counts as completed.
    EXPECT_EQ(root.leaf_count(), 4u);
    EXPECT_EQ(root.completed_leaf_count(), 1u);

    // The search goes depth first: the inner `dup` lies four steps below the root, the outer one
    // directly under it. A search level by level would return the skipped one.
    const GovTask* hit = root.find("dup");
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->status, GovTaskStatus::Completed);  // the first child's subtree wins
    // Ids are compared with case. An empty id finds nothing here because every task in this tree
    // has one.
    EXPECT_EQ(root.find("ROOT"), nullptr);
    EXPECT_EQ(root.find(""), nullptr);
    // The returned pointer refers to the task inside the tree and not to a copy, so completing f
    // raises the count from 1 to 2.
    root.find("f")->status = GovTaskStatus::Completed;  // changed in place through the result
    EXPECT_EQ(root.completed_leaf_count(), 2u);
}

// The ids 3, 1, 1, 7 are out of order and one repeats. The list must come back as it was, neither
// sorted nor merged.
TEST(TaskPlanJson, WritesCompactAndReadsBack) {
    PlanData p{"Say \"hi\"\\\n日本",
               {{3, "a", PlanTaskStatus::Pending},
                {1, "b", PlanTaskStatus::InProgress},
                {1, "c", PlanTaskStatus::Completed},
                {7, "d", PlanTaskStatus::Skipped}}};
    std::string text = plan_data_to_json(p);
    EXPECT_EQ(
        text,
        R"({"title":"Say \"hi\"\\\n日本","tasks":[{"id":3,"description":"a","status":"pending"},)"
        R"({"id":1,"description":"b","status":"in_progress"},{"id":1,"description":"c","status":"completed"},)"
        R"({"id":7,"description":"d","status":"skipped"}]})");
    auto back = plan_data_from_json(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, p);
    // A plan without tasks still writes its list, as `[]`.
    EXPECT_EQ(plan_data_to_json({"T", {}}), R"({"title":"T","tasks":[]})");
}

// Applies the rules of the governance reader to the task plan: array form, object form of a
// status, unknown keys, and no text after the end.
TEST(TaskPlanJson, ReadingRules) {
    // Uses the array form for the plan and for the task inside it, with blanks around the whole.
    auto ok = plan_data_from_json(R"( ["T", [[1, "a", {"skipped": null}]]] )");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->tasks[0].status, PlanTaskStatus::Skipped);
    auto extra = plan_data_from_json(R"({"x":1,"title":"T","tasks":[]})");
    ASSERT_TRUE(extra.ok());
    // `failed` is a valid state for a governance task but not for a task of this plan, so the two
    // sets of names must not be merged. The last rows have text after the closing brace and an
    // array that is one value short.
    for (const char* bad : {
             R"({"title":"T","tasks":[{"id":1,"description":"a","status":"failed"}]})",
             R"({"title":"T","tasks":[{"id":1,"description":"a","status":"done"}]})",
             R"({"title":"T","tasks":[{"id":1,"description":"a","status":"Pending"}]})",
             R"({"title":"T","tasks":[{"id":1,"description":"a"}]})",
             R"({"title":"T","tasks":[{"id":-1,"description":"a","status":"pending"}]})",
             R"({"title":"T","tasks":[{"id":1.5,"description":"a","status":"pending"}]})",
             R"({"title":"T","tasks":[{"id":"1","description":"a","status":"pending"}]})",
             R"({"tasks":[]})",
             R"({"title":"T","title":"U","tasks":[]})",
             R"({"title":"T","tasks":[]} {})",
             R"({"title":"T","tasks":[]}x)",
             R"(["T"])",
         }) {
        EXPECT_FALSE(plan_data_from_json(bad).ok()) << bad;
    }
    auto msg = plan_data_from_json(
        R"({"title":"T","tasks":[{"id":1,"description":"a","status":"done"}]})");
    // The input does not contain `in_progress`, so finding it proves that the message lists the
    // accepted names and does not just repeat the wrong one.
    EXPECT_NE(msg.error().find("in_progress"), std::string::npos) << msg.error();
}

}  // namespace
}  // namespace zv::types
