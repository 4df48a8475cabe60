// The system texts and the history upkeep functions.
#include <gtest/gtest.h>

#include "core/engine.hpp"
#include "core/conversation/history.hpp"
#include "core/prompts.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace zv::core {
namespace {

using types::InteractionMode;

// Separators divide the text, so the count starts at 1: a text without one, even an empty one, is
// one section, and four separators give five.
std::size_t sections(const std::string& s) {
    std::size_t n = 1;
    for (auto p = s.find(SECTION_SEPARATOR); p != std::string::npos;
         p = s.find(SECTION_SEPARATOR, p + 1))
        ++n;
    return n;
}

TEST(Prompts, BasePromptSectionsAndPersona) {
    auto act =
        build_base_prompt({}, InteractionMode::Act, std::nullopt, false, std::nullopt, nullptr, 4);
    EXPECT_EQ(sections(act), 5u);
    EXPECT_TRUE(act.starts_with("You are Zorvinta"));
    EXPECT_NE(act.find("You are now in Act Mode"), std::string::npos);
    EXPECT_NE(act.find("(last ~4)"), std::string::npos);

    types::PersonaDef p;
    p.name = "Reviewer";
    p.system_prompt_yolo = "Yolo persona text";
    // The persona carries only a yolo text, so the Ask opening is put together from its name and
    // the mode. A profile and a true flag are passed too, yet neither the profile heading nor the
    // Chinese language heading may appear.
    auto ask = build_base_prompt({{"grep", "search", {}}}, InteractionMode::Ask, "profile", true,
                                 "extra", &p);
    EXPECT_TRUE(ask.starts_with("You are Reviewer in **Ask** mode."));
    EXPECT_EQ(ask.find("Your User Profile"), std::string::npos);
    EXPECT_EQ(ask.find("语言要求"), std::string::npos);
    EXPECT_NE(ask.find("- `grep`: search"), std::string::npos);
    EXPECT_NE(ask.find("extra"), std::string::npos);
    // The same persona in Governance mode opens with its yolo text instead of a generated
    // sentence.
    auto gov =
        build_base_prompt({}, InteractionMode::Governance, std::nullopt, false, std::nullopt, &p);
    EXPECT_TRUE(gov.starts_with("Yolo persona text"));
}

TEST(Prompts, ChinesePreference) {
    // A language named in the profile outranks the message: English wins over Chinese text, and
    // "ZH" over English text. With a profile that is not JSON, a single Chinese character in the
    // message decides.
    EXPECT_FALSE(prefers_chinese(R"({"language":"English"})", "修复这个"));
    EXPECT_TRUE(prefers_chinese(R"({"language":"ZH"})", "fix this"));
    EXPECT_TRUE(prefers_chinese("plain prose", "fix 这"));
    EXPECT_FALSE(prefers_chinese(std::nullopt, "fix this"));
}

TEST(Prompts, ProjectContext) {
    zv::test::TempDir tmp;
    // With nothing to report the result is nullopt, not an empty string.
    EXPECT_FALSE(
        build_project_context_prompt("", InteractionMode::Governance, std::nullopt, "", tmp.path())
            .has_value());
    // A rules file of nothing but whitespace counts as no rules.
    tmp.write(".zorvinta/rules.md", "\n\n  \n");
    EXPECT_FALSE(
        build_project_context_prompt("", InteractionMode::Governance, std::nullopt, "", tmp.path())
            .has_value());
    tmp.write(".zorvinta/rules.md", "  Use tabs.\n");
    types::PlanData plan{"Ship",
                         {{1, "done", types::PlanTaskStatus::Completed},
                          {2, "todo", types::PlanTaskStatus::Pending}}};
    auto text = *build_project_context_prompt("## Context Memory", InteractionMode::Act, plan,
                                              "# Skills", tmp.path());
    // Memory, rules, plan and skills make the four sections.
    EXPECT_EQ(sections(text), 4u);
    EXPECT_NE(text.find("## Project Rules\n\nUse tabs."), std::string::npos);
    EXPECT_NE(text.find("1. [completed] done\n2. [pending] todo"), std::string::npos);
    EXPECT_EQ(text.find("## Task Planning"), std::string::npos);
}

TEST(Prompts, ScopeAndDelegation) {
    auto plan = build_delegation_prompt(InteractionMode::Plan, {}, {});
    EXPECT_EQ(sections(plan), 2u);
    EXPECT_NE(plan.find("No perception scope is currently set."), std::string::npos);
    auto ask = build_delegation_prompt(InteractionMode::Ask, {"/f"}, {"/w"});
    EXPECT_EQ(sections(ask), 3u);
    EXPECT_NE(ask.find("Your current perception scope is: `/f`"), std::string::npos);
    EXPECT_NE(ask.find("**Whitelisted directories**: /w"), std::string::npos);
    // The numbering is zero-based and the last directory is the primary one, so `/c` of three is
    // `[2]`.
    auto yolo = build_delegation_prompt(InteractionMode::Yolo, {"/a", "/b", "/c"}, {});
    EXPECT_EQ(sections(yolo), 1u);
    EXPECT_NE(yolo.find("contains 3 directories"), std::string::npos);
    EXPECT_NE(yolo.find("   [2] (primary) `/c`"), std::string::npos);

    // An empty agent list falls back to a built-in one; a supplied agent, as below, fills the
    // placeholder, which must not survive in the text.
    auto gov = build_governance_system_prompt({});
    EXPECT_NE(gov.find("- agent-web_search — deep research on human solutions\n- agent-explore — "
                       "codebase exploration"),
              std::string::npos);
    auto gov2 = build_governance_system_prompt({{"agent-qa", "tests", {}}});
    EXPECT_NE(gov2.find("- agent-qa — tests"), std::string::npos);
    EXPECT_EQ(gov2.find("{AGENT_LIST}"), std::string::npos);
}

TEST(History, MinorGcOrphansAndFragments) {
    // Nine lines is the shortest text that gets cut: the first three and last three stay, and 9 -
    // 6 = 3 are reported as truncated. Eight lines pass unchanged.
    std::string nine = "1\n2\n3\n4\n5\n6\n7\n8\n9";
    EXPECT_EQ(elide_middle_lines("1\n2\n3\n4\n5\n6\n7\n8"), "1\n2\n3\n4\n5\n6\n7\n8");
    EXPECT_EQ(elide_middle_lines(nine), "1\n2\n3\n... [truncated 3 lines] ...\n7\n8\n9");
    // Empty lines count, a final line break ends an empty last line.
    EXPECT_EQ(elide_middle_lines("1\n2\n3\n4\n5\n6\n7\n8\n"),
              "1\n2\n3\n... [truncated 3 lines] ...\n7\n8\n");
    EXPECT_EQ(elide_middle_lines("\n\n\n\n\n\n\n\n"), "\n\n\n... [truncated 3 lines] ...\n\n\n");
    // The shortened text has 3 + 1 + 3 = 7 lines, under the limit, so a second pass leaves it
    // alone and repeated upkeep cannot eat further into it.
    EXPECT_EQ(elide_middle_lines(elide_middle_lines(nine)), elide_middle_lines(nine));

    std::vector<llm::ChatMessage> h = {
        llm::ChatMessage::tool("c0", nine), llm::ChatMessage::user("u"),
        llm::ChatMessage::assistant("a"), llm::ChatMessage::user("u2"),
        llm::ChatMessage::tool("c9", nine)};
    // Both tool results hold the same nine lines, so their place in the history decides: the
    // oldest is shortened in place, the newest stays whole.
    run_minor_gc(h, 2);
    EXPECT_NE(h[0].content, nine);
    EXPECT_EQ(h[4].content, nine);

    auto a = llm::ChatMessage::assistant("");
    a.tool_calls = std::vector<types::ToolCall>{{"c1", "function", {"ls", "{}"}}};
    std::vector<llm::ChatMessage> o = {a, llm::ChatMessage::tool("c1", "ok"),
                                       llm::ChatMessage::tool("c2", "orphan")};
    // Only "c1" matches a call made by the assistant message. The result for "c2" is erased from
    // the vector itself, and the return value is the number removed.
    EXPECT_EQ(drop_orphan_tool_results(o), 1u);
    EXPECT_EQ(o.size(), 2u);

    // The code fence is stripped first. An entry without a domain is dropped, one without a
    // summary is kept, and the number among the keywords is skipped.
    auto frags = parse_compaction_fragments(
        "```json\n[{\"domain\":\"Coding\",\"summary\":\"s\",\"keywords\":[\"k\",1]},"
        "{\"domain\":\"ops\"},{\"summary\":\"no domain\"}]\n```");
    ASSERT_EQ(frags.size(), 2u);
    EXPECT_EQ(frags[0].keywords, std::vector<std::string>{"k"});
    EXPECT_FLOAT_EQ(frags[0].confidence, 0.5f);
    // Lower-case "ops" is not taken for Ops; an unmatched domain name becomes Knowledge.
    EXPECT_EQ(frags[1].domain, context::Domain::Knowledge);
    EXPECT_TRUE(parse_compaction_fragments("[compression failed]").empty());
    // Prose that is not JSON still yields one fragment, marked by zero confidence, whereas the
    // failure marker above yields none.
    auto prose = parse_compaction_fragments("just prose");
    ASSERT_EQ(prose.size(), 1u);
    EXPECT_FLOAT_EQ(prose[0].confidence, 0.0f);
    EXPECT_EQ(build_gc_prompt(nullptr, {}), "## Recent turn summaries (to be merged):\n  (none)\n");
    std::vector<SummaryFragment> recent = {{"sum", {"a\"b"}, 0.5f, context::Domain::Ops}};
    // Keywords are written as JSON strings, so the quote in `a"b` comes out escaped.
    EXPECT_EQ(build_gc_prompt(nullptr, recent),
              "## Recent turn summaries (to be merged):\n  [0] domain=Ops keywords=[\"a\\\"b\"]\n  "
              "  sum\n");
}

TEST(ProjectDiscovery, MarkerFiles) {
    zv::test::TempDir tmp;
    EXPECT_EQ(detect_project_type(tmp.path()), "unknown");
    tmp.write("Cargo.toml", "");
    tmp.write("package.json", "");
    tmp.write("pyproject.toml", "");
    tmp.write("requirements.txt", "");
    tmp.write("build.gradle", "");
    // Empty marker files are enough, and Python is named once although two of its markers exist.
    EXPECT_EQ(detect_project_type(tmp.path()), "Rust, Node.js, Python, Java");
    EXPECT_FALSE(git_remote_origin(tmp.path().string()).has_value());
}

TEST(ProjectDiscovery, TheOriginRemoteWithoutItsNewlineAndNeverBytesThatAreNotText) {
    zv::test::TempDir tmp;
    // The path is quoted but the arguments are not, so the shell still expands the `$(printf ...)`
    // used below.
    auto git = [&](const std::string& args) {
        return zv::test::shell_output("git -C " + zv::test::shell_quoted(tmp.path().string()) +
                                      " " + args + " 2>&1");
    };
    git("init -q");
    git("remote add origin https://example.org/team/app.git");
    EXPECT_EQ(git_remote_origin(tmp.path().string()), "https://example.org/team/app.git");
    // Octal 377 is the byte 0xFF, which never occurs in valid UTF-8, so the whole remote is
    // refused rather than passed on with a broken character.
    git("remote set-url origin \"$(printf 'https://example.org/\\377.git')\"");
    EXPECT_FALSE(git_remote_origin(tmp.path().string()).has_value());
}

}  // namespace
}  // namespace zv::core
