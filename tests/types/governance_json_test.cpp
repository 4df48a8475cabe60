// The plan file's JSON at the byte level: the writer against the document-tree dump it replaced
// (kept here as the reference), and the reader's strictness against the JSON library's own
// syntax check, with the error texts the plan-file reports show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "types/governance.hpp"

namespace zv::types {
namespace {

// ---- The reference: records as ordered trees, dumped by the JSON library. ----

using OJ = nlohmann::ordered_json;

// An absent value still gets its key, with `null` as the value. An empty string is a present value
// and stays `""`.
OJ opt_text(const std::optional<std::string>& v) {
    return v ? OJ(*v) : OJ(nullptr);
}

// `ordered_json` dumps keys in the order they were inserted, so the order of the assignments in
// each `tree` overload is the key order the writer is held to. Moving a line here changes the
// expected bytes.
OJ tree(const VerificationResult& v) {
    OJ j = OJ::object();
    j["passed"] = v.passed;
    j["summary"] = v.summary;
    j["checked_at"] = v.checked_at;
    return j;
}

OJ tree(const ArtifactRef& v) {
    OJ j = OJ::object();
    j["from_task_id"] = v.from_task_id;
    j["file_path"] = v.file_path;
    j["description"] = v.description;
    return j;
}

// `tree_list` calls `tree` on a template argument. Argument-dependent lookup searches `zv::types`
// but does not look into the unnamed namespace, so only overloads declared above the template are
// found. A new record type that is kept in a list needs its declaration here.
OJ tree(const GovTask& t);
OJ tree(const DependencyEdge& e);
OJ tree(const ExpectedArtifact& e);
OJ tree(const FixSuggestion& f);
OJ tree(const Milestone& m);
OJ tree(const AgentAssignment& a);
OJ tree(const ArtifactRecord& a);

// Starts from an explicit array because a default-constructed JSON value is null: an empty list
// would then dump as `null` instead of `[]`.
template <class T>
OJ tree_list(const std::vector<T>& items) {
    OJ a = OJ::array();
    for (const auto& i : items) a.push_back(tree(i));
    return a;
}

// Recurses through `tree_list` for the children, so the tree dumps depth first with each child
// complete inside its parent.
OJ tree(const GovTask& t) {
    OJ j = OJ::object();
    j["id"] = t.id;
    j["description"] = t.description;
    j["detail"] = opt_text(t.detail);
    // The name is taken from `serialised_name` and not spelled out, so this reference follows that
    // function and does not pin the spelling itself.
    j["status"] = std::string(serialised_name(t.status));
    // The level is an unsigned byte, which the library stores as a number: level 2 dumps as `2`
    // and not as a control character.
    j["level"] = t.level;
    j["children"] = tree_list(t.children);
    j["deliverable_hint"] = opt_text(t.deliverable_hint);
    j["agent_assigned"] = opt_text(t.agent_assigned);
    j["agent_job_id"] = opt_text(t.agent_job_id);
    j["agent_result_ref"] = opt_text(t.agent_result_ref);
    // A vector of strings converts to a JSON array directly, and an empty one gives `[]`, so no
    // `tree_list` is needed.
    j["produced_files"] = t.produced_files;
    j["required_artifacts"] = tree_list(t.required_artifacts);
    j["verification"] = t.verification ? tree(*t.verification) : OJ(nullptr);
    // Both arms must have the same type for the conditional to compile, hence the `OJ` around the
    // name.
    j["goal_type"] = t.goal_type ? OJ(std::string(serialised_name(*t.goal_type))) : OJ(nullptr);
    return j;
}

OJ tree(const DependencyEdge& e) {
    OJ j = OJ::object();
    j["task_id"] = e.task_id;
    j["depends_on"] = e.depends_on;
    j["dep_type"] = std::string(serialised_name(e.dep_type));
    return j;
}

OJ tree(const ExpectedArtifact& e) {
    OJ j = OJ::object();
    j["path_pattern"] = e.path_pattern;
    j["description"] = e.description;
    j["produced_by_task"] = opt_text(e.produced_by_task);
    return j;
}

// A plan holds one deliverable and no list of them, so this overload needs no declaration ahead of
// `tree_list`; it only has to stand before the `GovPlan` overload that calls it.
OJ tree(const DeliverableSpec& d) {
    OJ j = OJ::object();
    j["summary"] = d.summary;
    j["acceptance_criteria"] = d.acceptance_criteria;
    j["non_functional"] = d.non_functional;
    j["constraints"] = d.constraints;
    j["expected_artifacts"] = tree_list(d.expected_artifacts);
    return j;
}

OJ tree(const FixSuggestion& f) {
    OJ j = OJ::object();
    j["action"] = f.action;
    j["suggested_agent"] = opt_text(f.suggested_agent);
    j["target_artifact"] = opt_text(f.target_artifact);
    return j;
}

// Must stand before the `Milestone` overload, which calls it for a milestone that has a result.
OJ tree(const MilestoneResult& r) {
    OJ j = OJ::object();
    j["passed"] = r.passed;
    j["summary"] = r.summary;
    j["gaps"] = r.gaps;
    j["fix_suggestions"] = tree_list(r.fix_suggestions);
    j["verified_at"] = r.verified_at;
    return j;
}

OJ tree(const Milestone& m) {
    OJ j = OJ::object();
    j["id"] = m.id;
    j["label"] = m.label;
    j["prerequisite_tasks"] = m.prerequisite_tasks;
    j["verification_criteria"] = m.verification_criteria;
    j["artifact_ids"] = m.artifact_ids;
    // A milestone without a result keeps the key with `null`, so a reader can tell it from one
    // whose result has `passed` set to false.
    j["result"] = m.result ? tree(*m.result) : OJ(nullptr);
    return j;
}

OJ tree(const AgentAssignment& a) {
    OJ j = OJ::object();
    j["task_id"] = a.task_id;
    j["agent_name"] = a.agent_name;
    j["source"] = a.source;
    j["reasoning"] = a.reasoning;
    return j;
}

OJ tree(const ArtifactRecord& a) {
    OJ j = OJ::object();
    j["id"] = a.id;
    j["task_id"] = a.task_id;
    j["agent_name"] = a.agent_name;
    j["file_path"] = a.file_path;
    j["file_type"] = std::string(serialised_name(a.file_type));
    j["description"] = a.description;
    j["created_at"] = a.created_at;
    j["verification_summary"] = opt_text(a.verification_summary);
    return j;
}

// Joins the other overloads into the full document of twelve keys. A field added to the plan and
// its writer has to be added here at the same position, or the byte comparison fails.
OJ tree(const GovPlan& p) {
    OJ j = OJ::object();
    j["id"] = p.id;
    j["title"] = p.title;
    j["requirement"] = p.requirement;
    j["deliverable"] = tree(p.deliverable);
    j["root"] = tree(p.root);
    j["dependencies"] = tree_list(p.dependencies);
    j["milestones"] = tree_list(p.milestones);
    j["assignments"] = tree_list(p.assignments);
    j["artifacts"] = tree_list(p.artifacts);
    j["phase"] = std::string(serialised_name(p.phase));
    j["created_at"] = p.created_at;
    j["updated_at"] = p.updated_at;
    return j;
}

template <class T>
std::string reference(const T& v, int indent = -1) {
    return tree(v).dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Texts that stress the escapes: every control character, quotes, slashes, non-ASCII text and
// byte sequences that are not UTF-8 (replaced on writing).
std::vector<std::string> odd_texts() {
    // The text with the NUL passes its length, 12, because construction from a plain literal would
    // stop at the NUL. The broken sequences differ in kind: a byte UTF-8 never uses, sequences cut
    // short, the surrogate U+D800, U+110000 just above the last code point, an overlong slash, and
    // bad bytes between good ones.
    std::vector<std::string> out = {"",
                                    "plain",
                                    "quote \" backslash \\ slash / tab \t",
                                    std::string("nul \0 inside", 12),
                                    "\x7f delete",
                                    "日本語 ü 😀 \u2028",
                                    "\xff",
                                    "a\xc3",
                                    "\xe2\x82 cut",
                                    "\xed\xa0\x80 surrogate",
                                    "\xf4\x90\x80\x80 too high",
                                    "\xc0\xaf overlong",
                                    "ok\xffok\xc3\xa9\x80"};
    std::string controls;
    // Adds the 31 characters 0x01 to 0x1F in one text. NUL has its own entry above.
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    out.push_back(controls);
    return out;
}

// Puts the text into required and optional fields alike. `agent_assigned` and `agent_result_ref`
// stay unset, so one task shows both the null and the filled form of an optional.
GovTask task_with(const std::string& s, int level) {
    GovTask t;
    t.id = "t-" + s;
    t.description = s;
    t.detail = s;
    t.status = GovTaskStatus::InProgress;
    t.level = static_cast<std::uint8_t>(level);
    t.deliverable_hint = s;
    t.agent_job_id = s;
    t.produced_files = {s, "b"};
    t.required_artifacts = {{s, s, s}};
    t.verification = VerificationResult{true, s, s};
    t.goal_type = GoalType::Core;
    return t;
}

// Gives 16 plans: the default one, one for each of the 14 odd texts, and one with the deepest task
// chain. The writer test numbers its traces in this order.
std::vector<GovPlan> plans() {
    std::vector<GovPlan> out;
    out.emplace_back();  // every field empty
    for (const auto& s : odd_texts()) {
        GovPlan p;
        p.id = s;
        p.title = s;
        p.requirement = s;
        // Filled by position. Neighbouring fields of the same type, such as the lists of strings,
        // could swap places in the struct without a compile error here. The empty third value and
        // the `nullopt` keep an empty list and a null among the filled fields.
        p.deliverable = {s, {s, s}, {}, {s}, {{s, s, s}, {s, s, std::nullopt}}};
        p.root = task_with(s, 0);
        p.root.children = {task_with(s, 1), GovTask{}};
        // Has to follow the line above, which creates `children[0]`. The result is a tree with
        // levels 0, 1 and 2, next to a sibling that is entirely default.
        p.root.children[0].children = {task_with(s, 2)};
        p.dependencies = {{s, s, DepType::Soft}};
        p.milestones = {{s, s, {s}, {}, {s}, MilestoneResult{true, s, {s}, {{s, s, s}}, s}},
                        {s, s, {}, {}, {}, std::nullopt}};
        p.assignments = {{s, s, s, s}};
        p.artifacts = {{s, s, s, s, ArtifactFileType::TestOutput, s, s, s},
                       {s, s, s, s, ArtifactFileType::Other, s, s, std::nullopt}};
        p.phase = GovPhase::Remediate;
        p.created_at = s;
        p.updated_at = s;
        out.push_back(std::move(p));
    }
    GovPlan deep;
    // `t` points at the current end of the chain. Each `children` vector gets exactly one element,
    // so no later `push_back` moves a task that `t` points into.
    GovTask* t = &deep.root;
    // A task at depth d already sits inside 2d + 2 nested JSON levels: the plan, the root, and an
    // array plus an object for each step down. A filled `required_artifacts` list would add two
    // more levels, an empty one only one.
    for (int d = 1; d <= kGovMaxTaskDepth; ++d) {
        t->children.push_back(task_with(std::to_string(d), d));
        t = &t->children.back();
        t->required_artifacts.clear();  // no tool sets them; at this depth they would not read
    }
    out.push_back(std::move(deep));
    return out;
}

// Checks three writers against the reference: the compact plan, the indented plan and a single
// task.
TEST(GovPlanWriter, SameBytesAsTheTreeDump) {
    int n = 0;
    for (const auto& p : plans()) {
        // Names the failing plan by its index: 0 is the default plan, 1 the empty text, 2 `plain`
        // and 15 the deep chain.
        SCOPED_TRACE(n++);
        EXPECT_EQ(gov_plan_to_json(p), reference(p));
        EXPECT_EQ(gov_plan_to_pretty_json(p), reference(p, 2));
        EXPECT_EQ(gov_task_to_json(p.root), reference(p.root));
        // What is valid UTF-8 reads back as it was.
        auto back = gov_plan_from_json(gov_plan_to_json(p));
        ASSERT_TRUE(back.ok()) << back.error();
        // Compares the written texts and not the records, because bad bytes became U+FFFD in the
        // first writing and the record read back differs from `p`. Writing it a second time must
        // change nothing more.
        EXPECT_EQ(gov_plan_to_json(*back), gov_plan_to_json(p));
        // Holds for the default plan, the empty text, `plain` and the deep chain, whose title is
        // empty too. For these the records themselves must be equal.
        if (p.title.empty() || p.title == "plain") {
            EXPECT_EQ(*back, p);
        }
    }
}

// A plan whose text carries `fragment` as the value of an unknown key, so that only the
// fragment's syntax decides.
std::string with_unknown(std::string_view fragment) {
    GovPlan p;
    p.root.id = "r";
    // `substr(1)` drops the plan's own opening brace so that the unknown key comes first: the
    // fragment `1` gives `{"x":1,"id":"",` and then the rest of the plan.
    return "{\"x\":" + std::string(fragment) + "," + gov_plan_to_json(p).substr(1);
}

// The table holds no expected results: the library's `accept` decides for each fragment, so the
// reader fails for being too lax as well as too strict.
TEST(GovPlanReader, SyntaxAsStrictAsTheJsonLibrary) {
    // Some rows test more than grammar: `1e400` overflows a double and `1e-400` underflows to
    // zero. Others reach out of their place: `[1]]` closes more than it opened, `1 // c` would
    // swallow the rest of the plan if comments were allowed, and the empty fragment leaves the key
    // without a value.
    const char* fragments[] = {
        "1",
        "-0",
        "0.5",
        "-1.5e-3",
        "1E+2",
        "1e400",
        "-1e400",
        "1e-400",
        "01",
        "+1",
        ".5",
        "1.",
        "1e",
        "1e+",
        "-",
        "--1",
        "0x10",
        "NaN",
        "Infinity",
        "123456789012345678901234567890",
        "true",
        "false",
        "null",
        "tru",
        "nul",
        "TRUE",
        "\"\"",
        "\"a\\/b\\\\c\\\"d\"",
        "\"\\u00e9\\u00E9\"",
        "\"\\ud83d\\ude00\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\ud800x\"",
        "\"\\u12\"",
        "\"\\x41\"",
        "\"\\'\"",
        "'a'",
        "\"tab\there\"",
        "\"nl\nhere\"",
        "\"\\u0000\"",
        "\"\xc3\xa9\"",
        "\"\xff\"",
        "\"\xc3\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xe0\x80\xaf\"",
        "\"\xf0\x9f\x98\x80\"",
        "\"unterminated",
        "[]",
        "[1,]",
        "[,1]",
        "[1 2]",
        "[1,,2]",
        "{}",
        "{\"a\":1,}",
        "{\"a\" 1}",
        "{a:1}",
        "{\"a\":1 \"b\":2}",
        "{1:2}",
        "[{\"a\":[{\"b\":{}}]}]",
        "/* c */ 1",
        "1 // c",
        " \t\r\n 1 \t\r\n ",
        "\f1",
        "[1]]",
        "{\"a\":1}}",
        "",
    };
    for (const char* f : fragments) {
        auto text = with_unknown(f);
        // Both sides get the whole text. The plan around the fragment is well formed and complete,
        // so a difference can only come from the fragment.
        EXPECT_EQ(gov_plan_from_json(text).ok(), OJ::accept(text)) << "fragment: " << f;
    }
}

// These rules go beyond the library's syntax check, which lets duplicate keys and a leading
// byte-order mark pass, so they can't be tested against `accept` and have their messages spelled
// out.
TEST(GovPlanReader, DuplicatesDepthAndByteOrderMarks) {
    // Duplicates count inside skipped values as well, at any of the depths shown. In the depth row
    // the 127 brackets stand inside the plan's object, which makes 128 levels, one more than
    // allowed.
    const std::pair<std::string, const char*> bad[] = {
        {with_unknown(R"({"a":1,"a":2})"), "duplicate field `a`"},
        {with_unknown(R"([{"b":{"a":1,"a":2}}])"), "duplicate field `a`"},
        {"{\"x\":1,\"x\":2," + with_unknown("1").substr(1), "duplicate field `x`"},
        {with_unknown(std::string(127, '[') + std::string(127, ']')),
         "nesting deeper than 127 levels"},
        {"\xEF\xBB\xBF" + with_unknown("1"), "a byte-order mark is not allowed"},
    };
    for (const auto& [text, message] : bad) {
        auto r = gov_plan_from_json(text);
        ASSERT_FALSE(r.ok()) << message;
        EXPECT_EQ(r.error(), message);
    }
    // 126 levels inside the plan's own object is the deepest that reads.
    EXPECT_TRUE(
        gov_plan_from_json(with_unknown(std::string(126, '[') + std::string(126, ']'))).ok());
}

// Each case makes one edit to a valid text and expects the complete message, so rewording a
// message in the reader means changing it here.
TEST(GovPlanReader, ErrorTexts) {
    GovPlan p;
    p.root.id = "r";
    p.root.children = {GovTask{}};
    // The root keeps level 0, so `"level":1` occurs only in the child and the edits below hit that
    // task.
    p.root.children[0].level = 1;
    p.dependencies = {{"a", "b", DepType::Hard}};
    p.assignments = {{"t", "coder", "auto", "fits"}};
    const auto good = gov_plan_to_json(p);
    // Works on a copy and replaces the first occurrence only. `children` is written before
    // `verification` and `produced_files`, so for those keys the first match is the child's and
    // not the root's. The check is an `EXPECT` because gtest's `ASSERT` macros can't be used in a
    // function that returns a value.
    auto edit = [&](std::string_view from, std::string_view to) {
        auto text = good;
        auto pos = text.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        if (pos != std::string::npos) text.replace(pos, from.size(), to);
        return text;
    };
    // Some edits carry extra text for a reason. The status row includes `"level":1` because the
    // root has the same status and comes first. The `dependencies` row moves the old list under an
    // unknown key `y`, so the text stays well formed and only the `null` is wrong. `1e2` is named
    // as `100.0` because a number with an exponent is read as floating point.
    const std::pair<std::string, const char*> cases[] = {
        {edit(R"("title":"",)", ""), "missing field `title`"},
        {edit(R"("title":"")", R"("title":1)"), "invalid type: number, expected a string"},
        {edit(R"("level":1)", R"("level":-1)"),
         "invalid type: number, expected an unsigned integer (-1)"},
        {edit(R"("level":1)", R"("level":1.5)"),
         "invalid type: number, expected an unsigned integer (1.5)"},
        {edit(R"("level":1)", R"("level":1e2)"),
         "invalid type: number, expected an unsigned integer (100.0)"},
        {edit(R"("level":1)", R"("level":"1")"),
         "invalid type: string, expected an unsigned integer"},
        {edit(R"("level":1)", R"("level":256)"), "invalid value: integer `256`, out of range"},
        {edit(R"("status":"pending","level":1)", R"("status":"Pending","level":1)"),
         "unknown variant `Pending`, expected one of `pending`, `in_progress`, `completed`, "
         "`skipped`, `failed`"},
        {edit(R"("phase":"discuss")", R"("phase":{"discuss":1})"),
         "invalid type: object, expected GovPhase"},
        {edit(R"("phase":"discuss")", R"("phase":{})"), "invalid type: object, expected GovPhase"},
        {edit(R"("phase":"discuss")", R"("phase":{"discuss":null,"aligned":null})"),
         "invalid type: object, expected GovPhase"},
        {edit(R"("phase":"discuss")", R"("phase":["discuss"])"),
         "invalid type: array, expected GovPhase"},
        {edit(R"("dependencies":[)", R"("dependencies":null,"y":[)"),
         "invalid type: null, expected a sequence"},
        {edit(R"({"task_id":"a","depends_on":"b","dep_type":"hard"})", R"(["a","b"])"),
         "invalid length 2, expected DependencyEdge with 3 elements"},
        {edit(R"({"task_id":"a","depends_on":"b","dep_type":"hard"})", R"(["a","b","hard",1])"),
         "invalid length 4, expected DependencyEdge with 3 elements"},
        {edit(R"({"task_id":"t","agent_name")", R"("x",{"task_id":"t","agent_name")"),
         "invalid type: string, expected AgentAssignment"},
        {edit(R"("verification":null)", R"("verification":true)"),
         "invalid type: boolean, expected VerificationResult"},
        {edit(R"("verification":null)", R"("verification":{"passed":"yes"})"),
         "invalid type: string, expected a boolean"},
        {edit(R"("produced_files":[])", R"("produced_files":["a",null])"),
         "invalid type: null, expected a string"},
    };
    for (const auto& [text, message] : cases) {
        auto r = gov_plan_from_json(text);
        // An edit that found nothing leaves the valid text, which reads without error and stops
        // the test here.
        ASSERT_FALSE(r.ok()) << message;
        EXPECT_EQ(r.error(), message);
    }
    // A broken text is named before a wrong value that comes earlier in it.
    auto both = edit(R"("title":"")", R"("title":1)");
    // Removes the plan's closing brace. The text now has a wrong type near its start and a syntax
    // error at its very end, and the message must be about the latter.
    both.pop_back();
    auto r = gov_plan_from_json(both);
    ASSERT_FALSE(r.ok());
    // The column is left open, since it depends on the length of the whole plan.
    EXPECT_NE(r.error().find("parse error at line 1, column "), std::string::npos) << r.error();
}

}  // namespace
}  // namespace zv::types
