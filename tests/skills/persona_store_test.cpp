// Personas: prompt generation from an agent's prompt, and the store on real folders (listing,
// the id rule, save, delete, demote, promotion).
#include "skills/persona_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "skills/prompt_generator.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;

// The name stays "reviewer", so a test varies just prompt, description and tools. Leaving tools
// out gives nullopt, meaning the agent names no tools, which is a different input from an empty
// list.
PersonaSource agent(std::string prompt, std::string description = "Does things",
                    std::optional<std::vector<std::string>> tools = std::nullopt) {
    PersonaSource a;
    a.name = "reviewer";
    a.description = std::move(description);
    a.system_prompt = std::move(prompt);
    a.tools = std::move(tools);
    return a;
}

// The identity is the prompt's first line with an opening such as "You are a" removed and the ends
// trimmed; the domain is a capitalised word picked from that identity.
TEST(PersonaPrompts, IdentityAndDomainWord) {
    // Traced rows: "senior security engineer." gives Security, because "senior" is passed over,
    // and "expert in data analysis." gives Data. "the" stays in the identity but is not taken as
    // the domain, and the full stop in "Reviewer." is kept. An empty prompt falls back to "a
    // specialist", whose domain is "A", while an empty first line gives an empty identity and the
    // domain "General".
    struct Case {
        std::string prompt, identity, domain;
    } cases[] = {
        {"You are a senior security engineer.\n\n## Rules\nBe careful.",
         "senior security engineer.", "Security"},
        {"You are an expert in data analysis.", "expert in data analysis.", "Data"},
        {"You are the lead reviewer.", "the lead reviewer.", "Reviewer."},
        {"\xE4\xBD\xA0\xE6\x98\xAF\xE4\xB8\x80\xE4\xB8\xAA\xE5\x8A\xA9\xE6\x89\x8B",
         "\xE5\x8A\xA9\xE6\x89\x8B", "\xE5\x8A\xA9\xE6\x89\x8B"},
        {"\xE4\xBD\xA0\xE6\x98\xAF\xE8\x80\x81\xE5\xB8\x88", "\xE8\x80\x81\xE5\xB8\x88",
         "\xE8\x80\x81\xE5\xB8\x88"},
        {"", "a specialist", "A"},
        {"## Heading first\nbody", "## Heading first", "##"},
        {"\n## Heading\nbody", "", "General"},
        {"  You are a writer of docs  \r\n## Tools\nnone", "writer of docs", "Writer"},
    };
    for (const auto& c : cases) {
        auto v = persona_prompt_values(agent(c.prompt));
        EXPECT_EQ(v.identity, c.identity) << c.prompt;
        EXPECT_EQ(v.domain, c.domain) << c.prompt;
    }
}

// Each heading decides where its body goes: output format, constraints, core instructions, or
// nowhere. "Information" contains the letters of "format" and its body lands in the output format.
// "Tools" and "Examples" are dropped as whole headings, yet "Tool rules" is kept as a constraint.
TEST(PersonaPrompts, SectionsAreSortedByTheirHeadings) {
    auto v =
        persona_prompt_values(agent("You are a planner.\n"
                                    "## Output Format\nJSON only\n"
                                    "## \xE8\xBE\x93\xE5\x87\xBA\xE6\xA0\xBC\xE5\xBC\x8F\nzh\n"
                                    "## Information\ninfo body\n"
                                    "## Tools\ndropped\n"
                                    "## Examples\ndropped too\n"
                                    "## Tool rules\nrule body\n"
                                    "## Never guess\nnever body\n"
                                    "## ## Workflow\n\n\nstep one\n### sub\n\nstep two\n"));
    // Bodies of the same kind are joined in prompt order with a single line break and without
    // their headings.
    EXPECT_EQ(v.output_format, "JSON only\nzh\ninfo body");
    EXPECT_EQ(v.constraints, "rule body\nnever body");
    // Core instructions keep their heading, unlike the two kinds above. Blank lines right after
    // the heading go, but the one after "### sub" stays, so inner spacing survives. The doubled
    // "## ##" loses just its first mark.
    EXPECT_EQ(v.core_instructions, "## Workflow\nstep one\n### sub\n\nstep two");
    EXPECT_EQ(v.tools, "- All available tools");
    auto with_tools =
        persona_prompt_values(agent("x", "d", std::vector<std::string>{"read_file", "grep"}));
    EXPECT_EQ(with_tools.tools, "- `read_file`\n- `grep`");
    // An empty tool list reads the same as no list, so the prompt never shows an empty tools
    // section.
    EXPECT_EQ(persona_prompt_values(agent("x", "d", std::vector<std::string>{})).tools,
              "- All available tools");
}

TEST(PersonaPrompts, TemplatesAndDomainTexts) {
    // The description is exactly 120 bytes, the longest that is still taken over uncut; the check
    // of domain_description below relies on that.
    auto g = generate_persona_prompts(
        agent("You are a senior security engineer.\n## Rules\nNo secrets.", std::string(120, 'd')));
    // The identity goes into the template as it is, so its full stop ends up before "in **Plan**
    // mode".
    EXPECT_TRUE(
        g.plan.starts_with("senior security engineer. in **Plan** mode.\n\n## Your Role\n"
                           "You are a professional Security expert responsible for "
                           "research, analysis, and solution design."));
    // The agent has no output-format section, so the Plan prompt ends right after that heading.
    // The heading belongs to the template and stays even with nothing under it.
    EXPECT_TRUE(g.plan.ends_with("No secrets.\n\n## Output Format\n"));
    EXPECT_TRUE(g.act.find("## Available Tools\n- All available tools\n") != std::string::npos);
    // Without output-format sections the Ask prompt ends with the empty placeholder lines.
    EXPECT_TRUE(g.ask.ends_with("No secrets.\n\n"));
    EXPECT_EQ(g.domain_label, "Security");
    EXPECT_EQ(g.domain_description, "Security \xE2\x80\x94 " + std::string(120, 'd'));

    // 60 + 1 + 60 makes 121 bytes, one over the limit. The cut goes back to the space, so the 60
    // letters "a" remain and the ellipsis follows them without a blank.
    auto longer =
        generate_persona_prompts(agent("x", std::string(60, 'a') + " " + std::string(60, 'b')));
    EXPECT_EQ(longer.domain_description, "X \xE2\x80\x94 " + std::string(60, 'a') + "\xE2\x80\xA6");
    // A cut that falls inside a character moves back to its start.
    auto wide = generate_persona_prompts(agent("x", std::string(119, 'a') + "\xC3\xA9zz"));
    // 119 + 2 + 2 makes 123 bytes with no space to go back to. Byte 120 is the first half of a
    // two-byte character, so 119 bytes are kept; a plain cut at 120 would leave invalid UTF-8.
    EXPECT_EQ(wide.domain_description, "X \xE2\x80\x94 " + std::string(119, 'a') + "\xE2\x80\xA6");
}

// Values must be filled in without scanning the inserted text again. The identity here is
// "{domain} fan.", so replacing one placeholder after another over the whole text would rewrite
// the agent's own words.
TEST(PersonaPrompts, PlaceholdersInsideTheAgentPromptStayAsWritten) {
    auto g = generate_persona_prompts(
        agent("You are a {domain} fan.\n## Workflow\nUse {tools} and {identity}.", "d",
              std::vector<std::string>{"grep"}));
    EXPECT_TRUE(g.act.starts_with("{domain} fan. in **Act** mode."));
    EXPECT_NE(g.act.find("## Workflow\nUse {tools} and {identity}."), std::string::npos);
    // The template's own tools slot is still filled, although the workflow text carries the same
    // placeholder.
    EXPECT_NE(g.act.find("- `grep`"), std::string::npos);
}

TEST(PersonaNames, IdRuleCapitalisationAndColour) {
    // Letters outside ASCII are accepted along with digits, "-" and "_".
    for (std::string_view ok : {"work", "a-b_c", "\xD0\xBF\xD1\x80\xD0\xB8_1", "x9"})
        EXPECT_TRUE(is_valid_persona_id(ok)) << ok;
    // An id becomes a file name, so dots and slashes are refused; that rules out ".." and paths
    // into other folders. The last entry is a lone byte that is not valid UTF-8.
    for (std::string_view bad : {"", "a b", "a.b", "..", "../agents/x", "a/b", "\xFF"})
        EXPECT_FALSE(is_valid_persona_id(bad)) << bad;
    EXPECT_EQ(capitalize_first("reviewer"), "Reviewer");
    // The upper case of this one character is two letters, so the result can differ from the input
    // in more than its first byte.
    EXPECT_EQ(capitalize_first("\xC3\x9F"
                               "x"),
              "SSx");
    // Only the first character changes; the same letter at the end stays lower case.
    EXPECT_EQ(capitalize_first("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");
    EXPECT_EQ(capitalize_first(""), "");
    // The colour is derived from the name, so asking twice has to give the same one. Its form is
    // "#" and six lower-case hex digits, seven characters in total.
    auto c = persona_color("reviewer");
    EXPECT_EQ(c, persona_color("reviewer"));
    ASSERT_EQ(c.size(), 7u);
    EXPECT_EQ(c[0], '#');
    // The search starts at index 1 to step over the "#".
    EXPECT_EQ(c.find_first_not_of("0123456789abcdef", 1), std::string::npos);
    EXPECT_NE(persona_color("qa"), persona_color("reviewer"));
}

// tmp must stay above dir: members are initialised in the order they are declared, and dir is
// built from tmp. Keeping the personas one level down leaves room for files beside the folder,
// which the path tests need.
struct PersonaFolder {
    test::TempDir tmp;
    fs::path dir = tmp / "personas";
    PersonaFolder() { fs::create_directories(dir); }
    // Writes raw text past save_persona, so a test can store broken content or a file whose name
    // differs from the id inside. The stream is a temporary that closes at the end of the
    // statement, so the text is written out before the next call reads it.
    void put(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name) << text;
    }
    // Starting from the built-in persona gives the fields valid values, so id and name are the
    // parts that vary.
    static types::PersonaDef persona(std::string id) {
        auto p = types::builtin_coder_persona();
        p.id = std::move(id);
        p.name = "N " + p.id;
        return p;
    }
};

TEST(PersonaStore, ListingSkipsWhatIsNotAPersona) {
    test::LogCapture logs;
    PersonaFolder f;
    // A folder that does not exist is no error: the listing then holds one entry, the built-in
    // persona.
    EXPECT_EQ(list_personas(f.tmp / "missing")->size(), 1u);
    ASSERT_TRUE(save_persona(f.dir, PersonaFolder::persona("good")));
    f.put("work.toml", types::persona_to_toml(PersonaFolder::persona("other")));
    f.put("broken.toml", "id = 3");
    f.put("notes.txt", "x");
    // The extension match is case-sensitive, so "upper" must not show up in the rows.
    f.put("Work.TOML", types::persona_to_toml(PersonaFolder::persona("upper")));
    // A directory with a matching name is passed over and logged; it must not end the listing.
    fs::create_directories(f.dir / "x.toml");
    auto rows = persona_tab_infos(f.dir);
    ASSERT_TRUE(rows);
    std::vector<std::string> ids;
    for (auto& r : *rows) ids.push_back(r.id);
    // Directory order is unspecified, so the ids are sorted before comparing. The last one is left
    // out of the sort because the built-in row has to come last.
    std::sort(ids.begin(), ids.end() - 1);
    EXPECT_EQ(ids, (std::vector<std::string>{"good", "other", "coder"}));
    EXPECT_TRUE(rows->back().is_builtin);
    EXPECT_FALSE(rows->back().is_active);
    EXPECT_TRUE(logs.has("Failed to parse persona file"));
    EXPECT_NE(logs.text().find("broken.toml"), std::string::npos);
    EXPECT_NE(logs.text().find("x.toml"), std::string::npos);
    // Loading goes by file name, not by the id stored inside.
    EXPECT_FALSE(load_persona(f.dir, "other")->has_value());
    EXPECT_EQ((*load_persona(f.dir, "work"))->id, "other");
    // No coder.toml exists here, so the built-in persona is returned without a file.
    EXPECT_EQ((*load_persona(f.dir, "coder"))->name, "Coder");
    EXPECT_FALSE(load_persona(f.dir, "broken"));
}

TEST(PersonaStore, IdRuleGuardsEveryFileOperation) {
    PersonaFolder f;
    using K = types::PersonaError::Kind;
    // Saving under the built-in id is refused with its own kind, not as an invalid id.
    EXPECT_EQ(save_persona(f.dir, PersonaFolder::persona("coder")).error().kind,
              K::CannotModifyBuiltin);
    for (std::string id : {"", "a b", "a.b"})
        EXPECT_EQ(save_persona(f.dir, PersonaFolder::persona(id)).error().kind, K::InvalidId);
    // The built-in id is checked before the file is looked for: there is no coder.toml, yet the
    // answer is not NotFound.
    EXPECT_EQ(delete_persona_file(f.dir, "coder").error().kind, K::CannotModifyBuiltin);
    EXPECT_EQ(demote_persona(f.dir, "coder").error().kind, K::CannotDemoteBuiltin);
    EXPECT_EQ(delete_persona_file(f.dir, "nope").error().kind, K::NotFound);
    EXPECT_EQ(demote_persona(f.dir, "nope").error().kind, K::NotFound);

    // A file beside the folder stays out of reach of every operation.
    fs::create_directories(f.tmp / "agents");
    std::ofstream(f.tmp / "agents/x.toml") << types::persona_to_toml(PersonaFolder::persona("x"));
    // Load, delete and demote treat an id that breaks the rule as one that does not exist, whereas
    // save names it InvalidId.
    EXPECT_FALSE(load_persona(f.dir, "../agents/x")->has_value());
    EXPECT_EQ(delete_persona_file(f.dir, "../agents/x").error().kind, K::NotFound);
    EXPECT_EQ(demote_persona(f.dir, "../agents/x").error().kind, K::NotFound);
    EXPECT_TRUE(fs::exists(f.tmp / "agents/x.toml"));

    // A file holding the built-in id: listed besides it, not demotable, deletable.
    f.put("mine.toml", types::persona_to_toml(PersonaFolder::persona("coder")));
    // Demote looks at the id stored in the file, while delete goes by the file name "mine". That
    // leaves a way to remove a file which claims the built-in id.
    EXPECT_EQ(demote_persona(f.dir, "mine").error().kind, K::CannotDemoteBuiltin);
    EXPECT_TRUE(delete_persona_file(f.dir, "mine"));
    EXPECT_FALSE(fs::exists(f.dir / "mine.toml"));
}

TEST(PersonaStore, PromotionBuildsAndSavesANewPersona) {
    PersonaFolder f;
    // Counts loader calls, so the end of the test can show that a bad name never reaches the
    // loader.
    int loads = 0;
    // The loader has three outcomes to tell apart: an error for an unreadable agent, an empty
    // optional for an unknown one, and a source.
    AgentLoader loader =
        [&](std::string_view name) -> Result<std::optional<PersonaSource>, std::string> {
        ++loads;
        if (name == "broken") return err(std::string("Failed to parse agent file 'broken': bad"));
        if (name != "reviewer" && name != "qa") return std::optional<PersonaSource>();
        auto a = agent("You are a careful reviewer.", "Reviews code",
                       std::vector<std::string>{"read_file"});
        a.name = std::string(name);
        a.model = "m1";
        return std::optional(a);
    };
    auto p = promote_agent_to_persona(f.dir, "reviewer", loader);
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ(p->name, "Reviewer");
    EXPECT_EQ(p->source_agent, "reviewer");
    // The tab label is the first three letters of the agent's name; a shorter name such as "qa" is
    // used whole.
    EXPECT_EQ(p->tab_label, "rev");
    EXPECT_EQ(p->domain_label, "Careful");
    EXPECT_EQ(p->domain_priority, 4);
    EXPECT_EQ(p->default_mode, types::InteractionMode::Act);
    EXPECT_EQ(p->model, "m1");
    EXPECT_EQ(p->tool_whitelist, (std::vector<std::string>{"read_file"}));
    EXPECT_EQ(p->created_at, p->updated_at);
    EXPECT_EQ(p->id.size(), 36u);
    // Reading the persona back by its new id proves that promotion also wrote the file.
    EXPECT_EQ((*load_persona(f.dir, p->id))->system_prompt_act, p->system_prompt_act);

    auto again = promote_agent_to_persona(f.dir, "reviewer", loader);
    ASSERT_TRUE(again);
    // Promoting one agent twice makes two personas. The new id keeps them apart, so the second
    // save does not replace the first.
    EXPECT_NE(again->id, p->id);
    EXPECT_EQ(promote_agent_to_persona(f.dir, "qa", loader)->tab_label, "qa");

    using K = types::PersonaError::Kind;
    EXPECT_EQ(promote_agent_to_persona(f.dir, "ghost", loader).error().kind, K::AgentNotFound);
    auto broken = promote_agent_to_persona(f.dir, "broken", loader);
    // The loader's message is kept whole inside the parse error, which names the agent and not a
    // persona file.
    EXPECT_EQ(broken.error().display(),
              "Failed to parse persona file 'broken': Failed to parse agent file 'broken': bad");
    int before = loads;
    EXPECT_EQ(promote_agent_to_persona(f.dir, "../x", loader).error().kind, K::Parse);
    EXPECT_EQ(loads, before);  // refused before anything was read
}

}  // namespace
}  // namespace zv::core
