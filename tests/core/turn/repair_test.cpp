// Tool-call repair as real models break their calls: markup in the text, cut-off arguments and
// repeated calls. Each table row gives what the model sent and what the turn goes on with.
#include "core/turn/repair.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zv::core {
namespace {

// The tools the scavenger may find. The "unknown tool" row relies on rm_rf being absent: its block
// is well formed, yet it must yield neither a call nor a note.
const std::unordered_set<std::string> kTools = {"read_file", "ls", "Edit", "ask_user",
                                                "write_file"};
const std::string W = "\xEF\xBD\x9C";  // the full-width bar

// Wraps params in an invoke block, with bar on both sides of DSML in both tags. With "|", "ls" and
// no params it gives <|DSML|invoke name="ls"></|DSML|invoke>. params goes in as it stands, so
// several dsml_param results can be joined to make one call.
std::string dsml_invoke(const std::string& bar, const std::string& tool,
                        const std::string& params) {
    return "<" + bar + "DSML" + bar + "invoke name=\"" + tool + "\">" + params + "</" + bar +
           "DSML" + bar + "invoke>";
}
// attr follows the name's closing quote directly, so it must bring its own leading space, as in `
// string="true"`; an empty attr leaves the attribute out. value is not escaped.
std::string dsml_param(const std::string& bar, const std::string& name, const std::string& attr,
                       const std::string& value) {
    return "<" + bar + "DSML" + bar + "parameter name=\"" + name + "\"" + attr + ">" + value +
           "</" + bar + "DSML" + bar + "parameter>";
}

TEST(Scavenge, FindsCallsWrittenIntoText) {
    struct Row {
        std::string name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
        // Shows which form of call was recognised: dsml, raw, openai or r1, the last three
        // followed by the tool's name. Rows that expect no call leave it empty, and it is then not
        // looked at.
        std::string id_prefix;
    };
    auto p = [](const std::string& bar, const std::string& attr, const std::string& v) {
        return dsml_invoke(bar, "read_file", dsml_param(bar, "path", attr, v));
    };
    // Arguments are compared as text, so spacing counts. Parsed values come back compact ([1, 2]
    // gives [1,2]), while arguments that were already a string keep the space after the colon. A
    // string="false" value is read as JSON and falls back to a plain string when it does not
    // parse, as "a b" does.
    std::vector<Row> rows = {
        {"empty", "", {}, ""},
        {"full-width bars",
         "Reading.\n" + p(W, " string=\"true\"", "src/main.rs"),
         {{"read_file", R"({"path":"src/main.rs"})"}},
         "scavenge-dsml-"},
        {"ASCII bars",
         p("|", " string=\"true\"", "src/main.rs"),
         {{"read_file", R"({"path":"src/main.rs"})"}},
         "scavenge-dsml-"},
        {"number when string=false",
         p(W, " string=\"false\"", "42"),
         {{"read_file", R"({"path":42})"}},
         "scavenge-dsml-"},
        {"array when string=false",
         p(W, " string=\"false\"", "[1, 2]"),
         {{"read_file", R"({"path":[1,2]})"}},
         "scavenge-dsml-"},
        {"not JSON when string=false",
         p(W, " string=\"false\"", "a b"),
         {{"read_file", R"({"path":"a b"})"}},
         "scavenge-dsml-"},
        {"text without the attribute",
         p(W, "", "42"),
         {{"read_file", R"({"path":"42"})"}},
         "scavenge-dsml-"},
        {"white space trimmed",
         p(W, "", "\n  x \n"),
         {{"read_file", R"({"path":"x"})"}},
         "scavenge-dsml-"},
        {"later parameter wins, keys sorted",
         dsml_invoke(W, "read_file",
                     dsml_param(W, "path", "", "a") + dsml_param(W, "intent", "", "i") +
                         dsml_param(W, "path", "", "b")),
         {{"read_file", R"({"intent":"i","path":"b"})"}},
         "scavenge-dsml-"},
        {"unknown tool", dsml_invoke(W, "rm_rf", ""), {}, ""},
        {"raw JSON",
         R"(I will call {"name": "read_file", "arguments": {"path": "a.txt"}} now)",
         {{"read_file", R"({"path":"a.txt"})"}},
         "scavenge-raw-read_file-"},
        {"raw JSON, string arguments kept as written",
         R"({"name": "read_file", "arguments": "{\"path\": \"a.txt\"}"})",
         {{"read_file", R"({"path": "a.txt"})"}},
         "scavenge-raw-read_file-"},
        {"fenced JSON",
         "```json\n{\"name\": \"ls\", \"arguments\": {\"path\": \".\"}}\n```",
         {{"ls", R"({"path":"."})"}},
         "scavenge-raw-ls-"},
        {"OpenAI style",
         R"({"type": "function", "function": {"name": "ls", "arguments": "{}"}})",
         {{"ls", "{}"}},
         "scavenge-openai-ls-"},
        {"OpenAI style with another type",
         R"({"type": "tool", "function": {"name": "ls"}})",
         {},
         ""},
        {"tool_name object",
         R"({"tool_name": "ls", "tool_args": {"path": "."}})",
         {{"ls", R"({"path":"."})"}},
         "scavenge-r1-ls-"},
        {"tool_name with string args",
         R"({"tool_name": "ls", "tool_args": "x"})",
         {{"ls", R"("x")"}},
         "scavenge-r1-ls-"},
        {"nested object is not looked at", R"({"wrapper": {"name": "ls"}})", {}, ""},
        {"brace inside a string",
         R"({"name": "ls", "arguments": {"path": "a{b"}})",
         {{"ls", R"({"path":"a{b"})"}},
         "scavenge-raw-ls-"},
        {"lone brace before a call",
         R"(oops { here {"name": "ls", "arguments": {}})",
         {{"ls", "{}"}},
         "scavenge-raw-ls-"},
        {"JSON inside a DSML block is not found twice",
         dsml_invoke(W, "ls",
                     dsml_param(W, "path", "", R"({"name": "read_file", "arguments": {}})")),
         {{"ls", R"({"path":"{\"name\": \"read_file\", \"arguments\": {}}"})"}},
         "scavenge-dsml-"},
    };
    for (const auto& row : rows) {
        // The counter starts afresh for each row, and the limit of 4 is above what any row
        // expects, so neither can decide a row's outcome.
        std::uint64_t counter = 0;
        auto r = scavenge_tool_calls(row.text, kTools, 4, counter);
        // Both sizes are asserted, not just expected, because the loop below uses one index for
        // the calls, the notes and the row.
        ASSERT_EQ(r.calls.size(), row.calls.size()) << row.name;
        ASSERT_EQ(r.notes.size(), row.calls.size()) << row.name;
        for (std::size_t i = 0; i < r.calls.size(); ++i) {
            EXPECT_EQ(r.calls[i].function.name, row.calls[i].first) << row.name;
            EXPECT_EQ(r.calls[i].function.arguments, row.calls[i].second) << row.name;
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test. The rest of the id depends on the counter and is left open.
            EXPECT_EQ(r.calls[i].id.rfind(row.id_prefix, 0), 0u) << row.name << r.calls[i].id;
            EXPECT_NE(r.notes[i].find(row.calls[i].first), std::string::npos) << row.name;
        }
    }
}

TEST(Scavenge, LimitsSizeAndCountAndNeverRepeatsAnId) {
    std::uint64_t counter = 0;
    // One character over the limit is enough to skip the whole text: no part of it is searched,
    // and the note gives the length received.
    auto big = scavenge_tool_calls(std::string(SCAVENGE_MAX_INPUT + 1, 'x'), kTools, 4, counter);
    EXPECT_TRUE(big.calls.empty());
    EXPECT_EQ(big.notes,
              std::vector<std::string>{"scavenge skipped: input too large (102401 chars)"});

    std::string five;
    // Paths "0" to "4" number the blocks, so the arguments tell which calls survived the limit.
    for (int i = 0; i < 5; ++i)
        five += dsml_invoke("|", "ls", dsml_param("|", "path", "", std::to_string(i)));
    // A sixth candidate in another form: the limit of 4 holds for all forms together, not for
    // each.
    five += R"({"name": "read_file", "arguments": {}})";
    auto r = scavenge_tool_calls(five, kTools, 4, counter);
    ASSERT_EQ(r.calls.size(), 4u);
    // The fourth call kept is the block with path "3", so the earliest blocks win and the later
    // candidates are dropped.
    EXPECT_EQ(r.calls[3].function.arguments, R"({"path":"3"})");

    // Two JSON calls of one tool, and the next answer's calls: every id is new.
    std::set<std::string> ids;
    // Both rounds send the same text and share the counter, which must not be reset between
    // answers: four calls have to give four different ids.
    for (int answer = 0; answer < 2; ++answer) {
        auto two = scavenge_tool_calls(
            R"({"name":"read_file","arguments":{"path":"a"}} {"name":"read_file","arguments":{"path":"b"}})",
            kTools, 4, counter);
        ASSERT_EQ(two.calls.size(), 2u);
        for (auto& c : two.calls) EXPECT_TRUE(ids.insert(c.id).second) << c.id;
    }
}

TEST(TruncationRepair, CompletesWhatTheOutputLimitCut) {
    struct Row {
        std::string in;
        std::string out;
        std::vector<std::string> notes;
        // False means the input comes back byte for byte, outer spaces included. Closing a bracket
        // sets it without leaving a note, as the [1, 2 row shows.
        bool changed;
        // False in every row here; the inputs that cannot be mended are in the list after the
        // table.
        bool unrecoverable;
    };
    // Trimming looks at the end of the text even inside an open string, and comes before the
    // closing quote is added. So {"a": "x, loses its comma and becomes {"a": "x"}, with the two
    // notes in that order, and the spaces after hello go as well.
    std::vector<Row> rows = {
        {"", "{}", {"empty input → {}"}, true, false},
        {" \n ", "{}", {"empty input → {}"}, true, false},
        {R"({"a": 1})", R"({"a": 1})", {}, false, false},
        {R"( {"a": 1} )", R"( {"a": 1} )", {}, false, false},
        {"null", "null", {}, false, false},
        {R"({"path": "src/ma)",
         R"({"path": "src/ma"})",
         {"closed unterminated string"},
         true,
         false},
        {R"({"a": 1, "b": [1, 2)", R"({"a": 1, "b": [1, 2]})", {}, true, false},
        {R"({"a": 1,)", R"({"a": 1})", {"trimmed trailing comma"}, true, false},
        {"{\"a\": 1,  \n", R"({"a": 1})", {"trimmed trailing comma"}, true, false},
        {R"({"a": 1, "b":)",
         R"({"a": 1, "b": null})",
         {"filled dangling key with null"},
         true,
         false},
        {R"({"a": 1, "b": )",
         R"({"a": 1, "b": null})",
         {"filled dangling key with null"},
         true,
         false},
        {R"({"a": "x,)",
         R"({"a": "x"})",
         {"trimmed trailing comma", "closed unterminated string"},
         true,
         false},
        {R"({"a": "hello   )", R"({"a": "hello"})", {"closed unterminated string"}, true, false},
        // Cut inside a multi-byte character: the half character goes.
        {"{\"a\": \"\xE4\xBD\xA0\xE5\xA5",
         "{\"a\": \"\xE4\xBD\xA0\"}",
         {"closed unterminated string"},
         true,
         false},
        {"{\"a\": \"\xE4\xBD\xA0\xE5\xA5\xBD",
         "{\"a\": \"\xE4\xBD\xA0\xE5\xA5\xBD\"}",
         {"closed unterminated string"},
         true,
         false},
    };
    for (const auto& row : rows) {
        auto r = repair_truncated_json(row.in);
        EXPECT_EQ(r.repaired, row.out) << row.in;
        EXPECT_EQ(r.notes, row.notes) << row.in;
        EXPECT_EQ(r.changed, row.changed) << row.in;
        EXPECT_EQ(r.unrecoverable, row.unrecoverable) << row.in;
    }
    // Adding closers cannot mend any of these. The final backslash would escape the added quote,
    // "pa would become a key without a value, the ] has no opening bracket, and tr is only part of
    // a literal.
    for (std::string bad : {R"({"a": "x\)", R"({"pa)", R"({"a": 1}])", R"({"a": tr)"}) {
        auto r = repair_truncated_json(bad);
        EXPECT_TRUE(r.unrecoverable) << bad;
        // On failure the original text is returned, not a half-mended one.
        EXPECT_EQ(r.repaired, bad);
        // Without this check, size() - 2 would wrap round on a shorter list and index far out of
        // range. Notes of repairs tried earlier may stand before the last two.
        ASSERT_GE(r.notes.size(), 2u) << bad;
        EXPECT_EQ(r.notes[r.notes.size() - 2].rfind("fallback: ", 0), 0u) << bad;
        EXPECT_EQ(r.notes.back(), "unrecoverable truncation — original args preview: " + bad);
    }
    // The 8 characters of {"a": tr and 1192 more make 1200. The preview shows the first 500, which
    // leaves the 700 named in the note.
    std::string long_bad = "{\"a\": tr" + std::string(1192, 'x');
    auto r = repair_truncated_json(long_bad);
    EXPECT_EQ(r.notes.back(), "unrecoverable truncation — original args preview: " +
                                  long_bad.substr(0, 500) + " …[+700 chars]");
}

// Builds a structured call as the provider would deliver it; fields other than these three keep
// their defaults.
types::ToolCall call(std::string id, std::string name, std::string args) {
    types::ToolCall c;
    c.id = std::move(id);
    c.function.name = std::move(name);
    c.function.arguments = std::move(args);
    return c;
}

TEST(RepairPipeline, RepeatGuardWithinOneAnswer) {
    struct Row {
        std::string name;
        std::vector<std::pair<std::string, std::string>> calls;
        // In each row kept and suppressed add up to the number of calls sent: a call is either
        // passed on or counted as dropped.
        std::size_t kept;
        std::uint64_t suppressed;
    };
    const std::string x = R"({"path":"x"})";
    // Two identical calls pass and the third is dropped. Arguments are compared as text, so
    // another key order or one extra space makes a different call. An edit makes the guard forget
    // earlier reads but not earlier edits, so a third identical Edit is still dropped. In the last
    // row six different ls calls push the first two reads out of the window, and the third read
    // passes.
    std::vector<Row> rows = {
        {"three identical reads", {{"read_file", x}, {"read_file", x}, {"read_file", x}}, 2, 1},
        {"four identical reads",
         {{"read_file", x}, {"read_file", x}, {"read_file", x}, {"read_file", x}},
         2,
         2},
        {"key order differs",
         {{"read_file", R"({"a":1,"b":2})"},
          {"read_file", R"({"b":2,"a":1})"},
          {"read_file", R"({"a": 1,"b":2})"}},
         3,
         0},
        {"an edit clears the reads",
         {{"read_file", x}, {"read_file", x}, {"Edit", "{}"}, {"read_file", x}},
         4,
         0},
        {"identical edits", {{"Edit", x}, {"Edit", x}, {"Edit", x}}, 2, 1},
        {"ask_user is exempt", {{"ask_user", x}, {"ask_user", x}, {"ask_user", x}}, 3, 0},
        {"earlier copies left the window",
         {{"read_file", x},
          {"read_file", x},
          {"ls", "{\"n\":1}"},
          {"ls", "{\"n\":2}"},
          {"ls", "{\"n\":3}"},
          {"ls", "{\"n\":4}"},
          {"ls", "{\"n\":5}"},
          {"ls", "{\"n\":6}"},
          {"read_file", x}},
         9,
         0},
    };
    for (const auto& row : rows) {
        // A new state for each row, so that calls from one row cannot count towards the next.
        RepairState st;
        st.known_tools = kTools;
        std::vector<types::ToolCall> calls;
        // Every call gets its own id, so only the tool name and the arguments can make two calls
        // alike.
        for (std::size_t i = 0; i < row.calls.size(); ++i)
            calls.push_back(call("c" + std::to_string(i), row.calls[i].first, row.calls[i].second));
        std::uint64_t counter = 0;
        auto out = run_repair_pipeline(st, calls, "", "", counter);
        EXPECT_EQ(out.calls.size(), row.kept) << row.name;
        EXPECT_EQ(out.storms_suppressed, row.suppressed) << row.name;
        // One entry for each dropped call, not for each tool: four identical reads give read_file
        // twice.
        EXPECT_EQ(out.suppressed_tools.size(), row.suppressed) << row.name;
    }
    // known_tools stays empty here, and the guard trips all the same. The second note says 4
    // times, so a dropped call still counts towards the next one.
    RepairState st;
    std::uint64_t counter = 0;
    auto four = run_repair_pipeline(st,
                                    {call("1", "read_file", x), call("2", "read_file", x),
                                     call("3", "read_file", x), call("4", "read_file", x)},
                                    "", "", counter);
    EXPECT_EQ(four.notes,
              (std::vector<std::string>{
                  "read_file called with identical args 3 times — repeat-loop guard tripped",
                  "read_file called with identical args 4 times — repeat-loop guard tripped"}));
}

TEST(RepairPipeline, MergesRepairsAndReportsInOrder) {
    RepairState st;
    st.known_tools = kTools;
    std::uint64_t counter = 0;
    // A structured call, the same call scavenged from the text, a new scavenged call, an empty
    // and a cut-off structured call.
    auto out = run_repair_pipeline(
        st,
        {call("s1", "read_file", R"({"path":"a","intent":"x"})"), call("s2", "ls", " "),
         call("s3", "write_file", R"({"path":"b","content":"hal)")},
        R"(thinking {"name":"read_file","arguments":{"intent":"x","path":"a"}})",
        R"(and {"tool_name":"ls","tool_args":{"path":"c"}})", counter);
    // Three structured calls and one scavenged. The scavenged read_file is recognised as s1
    // although its keys come in another order, so this merge, unlike the repeat guard, does not
    // depend on key order.
    ASSERT_EQ(out.calls.size(), 4u);
    EXPECT_EQ(out.scavenged, 1u);
    // Counts the blank arguments of s2 as well as the cut in s3, so it can be larger than
    // repaired_ids.
    EXPECT_EQ(out.truncations_fixed, 2u);
    EXPECT_EQ(out.calls[1].function.arguments, "{}");
    EXPECT_EQ(out.calls[2].function.arguments, R"({"path":"b","content":"hal"})");
    // Scavenged calls come after the structured ones, whose order is kept.
    EXPECT_EQ(out.calls[3].function.name, "ls");
    EXPECT_EQ(out.scavenged_ids, std::unordered_set<std::string>{out.calls[3].id});
    // The empty call is no cut; the write is, and must not run as if whole.
    EXPECT_EQ(out.repaired_ids, std::unordered_set<std::string>{"s3"});
    // Scavenging reports first, and names the read_file call even though the merge then drops it,
    // so there are two such notes but scavenged is 1. Repair notes follow in call order, each with
    // its tool's name in front.
    EXPECT_EQ(out.notes, (std::vector<std::string>{"scavenged call: read_file",
                                                   "scavenged call: ls", "[ls] empty input → {}",
                                                   "[write_file] closed unterminated string"}));

    // Tools not offered are never scavenged.
    st.known_tools = {"ls"};
    // The call is well formed and the state is reused, so only the narrowed tool set can keep it
    // out.
    auto none = run_repair_pipeline(st, {}, "", R"({"name":"write_file","arguments":{}})", counter);
    EXPECT_TRUE(none.calls.empty());
    EXPECT_EQ(none.scavenged, 0u);
    auto empty = run_repair_pipeline(st, {}, "", "", counter);
    // With nothing to do, the pipeline adds no notes of its own.
    EXPECT_TRUE(empty.calls.empty() && empty.notes.empty());
}

}  // namespace
}  // namespace zv::core
