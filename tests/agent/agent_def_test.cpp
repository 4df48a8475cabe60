// Agent files on a real folder: reading, the written form, the name rule on every road, listing
// with bad files, and the proxies that stand for agents in the tool list.
#include "agent/agent_def.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/tool_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zv::agent {
namespace {

using zv::test::TempDir;

// Drives AgentManager against real temporary folders, checking both what it returns and the exact
// bytes it leaves on disk, which this helper reads back. Files are either planted by hand, to
// control their layout, or produced by save, to pin the written form. The closing tests turn to
// the default folder and to the proxy built from a definition, which needs no folder at all.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The file's stem is the key for load and remove, while list reports the name written inside: here
// "scout" finds the agent and "reviewer" does not.
TEST(AgentDef, FileNameAndNameKeyAreIndependent) {
    TempDir tmp;
    AgentManager m(tmp.path());
    // The unknown key `extra` must not stop the file from being read, and the optional keys left
    // out must come back unset.
    tmp.write("scout.toml",
              "name = \"reviewer\"\ndescription = \"d\"\nsystem_prompt = \"p\"\nextra = 1\n");
    auto all = m.list();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().name, "reviewer");
    EXPECT_FALSE(all->front().model);
    EXPECT_FALSE(all->front().tools);
    EXPECT_FALSE(all->front().daily_disabled);
    // load returns a result holding an optional: an absent agent is a success with nothing in it,
    // not an error.
    EXPECT_FALSE(m.load("reviewer").value());
    EXPECT_EQ(m.load("scout").value()->name, "reviewer");
    EXPECT_TRUE(m.remove("scout"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "scout.toml"));
    // Unlike load, remove reports an absent agent as an error, so a second removal fails.
    auto gone = m.remove("scout");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "Agent 'scout' not found");
    EXPECT_EQ(gone.error().debug(), "NotFound(\"scout\")");
}

// The dashboard's edit: saved unchanged, the file is the same byte for byte (tools, comments,
// literal strings and unknown keys included); a changed field changes only its value; a new name
// renames the file, and never over another agent's.
TEST(AgentDef, AnEditKeepsWhatTheFormDoesNotShow) {
    TempDir tmp;
    AgentManager m(tmp.path());
    // Mixes basic, literal and multi-line strings with comments and an unknown key, so an update
    // that rebuilt the file from the parsed fields would not give back the same bytes.
    const std::string text =
        "# a read-only reviewer\n"
        "name = \"reviewer\"\n"
        "description = 'reads'  # short\n"
        "system_prompt = \"\"\"\nYou review.\nNever write.\"\"\"\n"
        "tools = [\"read_file\", \"grep\"]\n"
        "extra = 1\n";
    tmp.write("reviewer.toml", text);
    auto shown = m.load("reviewer").value().value();
    ASSERT_TRUE(m.update("reviewer", shown));
    EXPECT_EQ(slurp(tmp.path() / "reviewer.toml"), text);

    shown.description = "reads code";
    // The file had no model, so this edit has to add a key as well as replace a value.
    shown.model = "m-1";
    ASSERT_TRUE(m.update("reviewer", shown));
    auto back = m.load("reviewer").value().value();
    EXPECT_EQ(back.description, "reads code");
    EXPECT_EQ(back.model, std::optional<std::string>("m-1"));
    EXPECT_EQ(back.tools, (std::optional<std::vector<std::string>>{{"read_file", "grep"}}));
    auto edited = slurp(tmp.path() / "reviewer.toml");
    EXPECT_NE(edited.find("# a read-only reviewer\n"), std::string::npos) << edited;
    EXPECT_NE(edited.find("extra = 1\n"), std::string::npos) << edited;
    // The flag was absent and is still false, so the edit must not write it out.
    EXPECT_EQ(edited.find("daily_disabled"), std::string::npos) << edited;

    tmp.write("other.toml", "name = \"other\"\ndescription = \"\"\nsystem_prompt = \"p\"\n");
    shown = back;
    // Changing the name asks for a rename. The first target is taken and must be refused; the
    // second is free.
    shown.name = "other";
    auto taken = m.update("reviewer", shown);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().display(), "Agent 'other' already exists");
    shown.name = "critic";
    ASSERT_TRUE(m.update("reviewer", shown));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "reviewer.toml"));
    auto renamed = m.load("critic").value().value();
    // The tools list has to travel with the rename, and the check after it shows that the refused
    // attempt left the other agent's file untouched.
    EXPECT_EQ(renamed.tools, back.tools);
    EXPECT_EQ(slurp(tmp.path() / "other.toml"),
              "name = \"other\"\ndescription = \"\"\nsystem_prompt = \"p\"\n");
}

TEST(AgentDef, SaveWritesTheFixedFormAndReadsBack) {
    TempDir tmp;
    AgentManager m(tmp.path());
    // The spaces around the name are deliberate: the file name is trimmed to "reviewer.toml",
    // while the name key keeps them, so the loaded definition still equals `d`.
    AgentDef d{" reviewer ",
               "Reviews \"code\"",
               "line one\nline two",
               "gpt-x",
               std::vector<std::string>{"read_file", "grep"},
               true};
    ASSERT_TRUE(m.save(d));
    auto text = slurp(tmp.path() / "reviewer.toml");
    // Each value shows a string form: double quotes inside lead to a literal string, a line break
    // to a multi-line one. TOML drops the newline right after the opening quotes, so it does not
    // become part of the prompt.
    EXPECT_EQ(text,
              "name = \" reviewer \"\n"
              "description = 'Reviews \"code\"'\n"
              "system_prompt = \"\"\"\nline one\nline two\"\"\"\n"
              "model = \"gpt-x\"\n"
              "tools = [\n    \"read_file\",\n    \"grep\",\n]\n"
              "daily_disabled = true\n");
    EXPECT_EQ(m.load("reviewer").value(), d);
    // The file is the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat((tmp.path() / "reviewer.toml").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty tools list differs from an unset one: it is written as `tools = []` and must read
    // back as present but empty, whereas the unset model gets no line.
    AgentDef minimal{"plain", "d", "p", std::nullopt, std::vector<std::string>{}, false};
    ASSERT_TRUE(m.save(minimal));
    EXPECT_EQ(slurp(tmp.path() / "plain.toml"),
              "name = \"plain\"\ndescription = \"d\"\nsystem_prompt = \"p\"\ntools = []\n"
              "daily_disabled = false\n");
    auto back = m.load("plain").value();
    ASSERT_TRUE(back && back->tools);
    EXPECT_TRUE(back->tools->empty());
}

// Every string form the writer picks must read back unchanged through the TOML reader, control
// characters included (TOML knows only \b \t \n \f \r, \uXXXX and \UXXXXXXXX for them).
TEST(AgentDef, ControlCharactersSurviveTheRoundTrip) {
    TempDir tmp;
    AgentManager m(tmp.path());
    // The NUL is appended as a char because a string built from a C literal would end at it.
    AgentDef d{"ctl",
               std::string("bell\a del\x7F esc\x1B nul") + '\0' + " tab\t \"q\" \\ 'a'",
               "first\r\nsecond \"\"\" third\x1B[0m\b\f\\end\"",
               "C:\\models\\\"x\"",
               std::vector<std::string>{"back\\slash", "ctl\x01", "multi\nline"},
               false};
    ASSERT_TRUE(m.save(d));
    auto text = slurp(tmp.path() / "ctl.toml");
    EXPECT_NE(text.find("\\u001B"), std::string::npos) << text;
    EXPECT_NE(text.find("\\u0000"), std::string::npos) << text;
    // The braced escape is not TOML, so a reader would reject it.
    EXPECT_EQ(text.find("\\u{"), std::string::npos) << text;
    // Backslashes and double quotes alone need no escapes in a literal string, so the path appears
    // as it is.
    EXPECT_NE(text.find("model = 'C:\\models\\\"x\"'"), std::string::npos) << text;
    auto back = m.load("ctl");
    ASSERT_TRUE(back) << back.error().display() << "\n" << text;
    ASSERT_TRUE(back.value());
    EXPECT_EQ(*back.value(), d);
}

TEST(AgentDef, NameRuleOnEveryRoad) {
    TempDir tmp;
    auto dir = tmp.path() / "home" / ".zorvinta" / "agents";
    AgentManager m(dir);
    // A file outside the folder that a traversal would reach.
    auto config = tmp.path() / "home" / ".zorvinta" / "config.toml";
    // It has every key an agent needs, so a load that followed "../config" would return a
    // definition and fail the test instead of stopping at a parse error.
    std::ofstream(config) << "name = \"x\"\ndescription = \"d\"\nsystem_prompt = \"secret\"\n";
    for (std::string bad : {"", " ", "a.b", "a b", "a/b", "../config", "..", "x!", "/etc/passwd"}) {
        SCOPED_TRACE(bad);
        auto saved = m.save({bad, "d", "p", {}, {}, false});
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind, AgentDefError::Kind::InvalidName);
        EXPECT_EQ(saved.error().name, bad);
        // The same bad name gives a different answer on each road: save calls it invalid, load
        // finds nothing, and remove reports it as not found.
        auto loaded = m.load(bad);
        ASSERT_TRUE(loaded);
        EXPECT_FALSE(*loaded);
        auto removed = m.remove(bad);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, AgentDefError::Kind::NotFound);
    }
    // A remove that followed "../config" would have deleted this file.
    EXPECT_TRUE(std::filesystem::exists(config));
    // Names outside ASCII, given here as UTF-8 bytes, are accepted, as are the hyphen, underscore
    // and digit.
    for (std::string good :
         {"\xD0\xB0\xD0\xB3\xD0\xB5\xD0\xBD\xD1\x82", "code-review_2", "\xE5\xAE\xA1"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(m.save({good, "d", "p", {}, {}, false}));
        EXPECT_TRUE(m.load(good).value());
    }
}

TEST(AgentDef, ListSkipsBadFilesWithAWarning) {
    TempDir tmp;
    zv::test::LogCapture logs;
    AgentManager m(tmp.path());
    tmp.write("good.toml", "name = \"good\"\ndescription = \"d\"\nsystem_prompt = \"p\"\n");
    tmp.write("noprompt.toml", "name = \"n\"\ndescription = \"d\"\n");
    tmp.write("badtype.toml", "name = \"n\"\ndescription = \"d\"\nsystem_prompt = 3\n");
    // None of these three counts as an agent file: the suffix is matched by case, must come last,
    // and needs a stem before it.
    tmp.write("x.TOML", "not read");
    tmp.write("x.toml.bak", "not read");
    tmp.write(".toml", "not read");
    // A folder with a matching name is not passed over silently; it gets a warning like an
    // unreadable file.
    std::filesystem::create_directory(tmp.path() / "dir.toml");
    auto all = m.list();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().name, "good");
    EXPECT_TRUE(logs.has("AgentManager: skipping bad agent file"));
    EXPECT_TRUE(logs.has("noprompt.toml"));
    EXPECT_TRUE(logs.has("dir.toml"));
    EXPECT_FALSE(logs.has("x.TOML"));
    // Loaded by name, the file that list merely skips gives its parse error to the caller.
    auto bad = m.load("noprompt");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, AgentDefError::Kind::Parse);
    EXPECT_NE(bad.error().display().find("Failed to parse agent file 'noprompt': "),
              std::string::npos);
    // A folder that does not exist lists empty.
    std::filesystem::remove_all(tmp.path());
    EXPECT_TRUE(AgentManager(tmp.path() / "gone").list().value().size() == 0);
}

TEST(AgentDef, NoProfileFolderMeansNoAgentsFolder) {
    zv::test::ScopedEnv home("HOME", "relative/not-absolute");
    // Either the account's entry is used or nothing: never a folder named "~".
    auto dir = default_agents_dir();
    // Whether a folder comes back depends on the machine's account entry, so only its form can be
    // checked.
    if (dir) {
        EXPECT_TRUE(dir->is_absolute());
    }
}

TEST(AgentProxy, StandsForTheAgentAndNeverRuns) {
    auto p = agent_tool_proxies(
        {"explore", "Finds code", "p", {}, std::vector<std::string>{"grep"}, true});
    EXPECT_EQ(p->name(), "agent-explore");
    EXPECT_EQ(p->agent_name(), "explore");
    EXPECT_EQ(p->description(), "Finds code");
    EXPECT_TRUE(p->daily_disabled());
    EXPECT_EQ(p->category(), tools::ToolCategory::SideEffect);
    // nlohmann::json sorts object keys, so the dump is stable and can be compared as text.
    EXPECT_EQ(
        p->input_schema().dump(),
        R"({"properties":{"input":{"description":"The input or task description for the agent","type":"string"}},"required":["input"],"type":"object"})");
    // Missing, well-formed and non-object arguments all get the same refusal, so the answer does
    // not depend on what was passed.
    for (auto args :
         {nlohmann::json::object(), nlohmann::json{{"input", "x"}}, nlohmann::json(3)}) {
        auto r = p->execute(args, CancelFlag());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "Execution error: Agent tools are handled by the engine, not executed directly");
    }
    // Compares addresses: the lookup must hand back this very object, not a copy.
    EXPECT_EQ(as_agent_proxy(p.get()), p.get());
}

}  // namespace
}  // namespace zv::agent
