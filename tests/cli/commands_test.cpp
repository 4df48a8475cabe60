// The agent, mcp and skill commands run as the real program with HOME at a temporary folder:
// what each prints, on which stream, and its exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace {

// Runs the built program as a child process and compares its output, exit status and the files it
// leaves behind. Home sets up a temporary home folder with a project folder inside, and its run()
// starts the program there and returns a Run with the status and both streams. A test writes
// definition files, then lists, shows and deletes them in that order, so later checks depend on
// what earlier ones left. The last test goes through a shell instead, because it needs the output
// redirected.
struct Run {
    int code;
    std::string out;
    std::string err;
};

// The agents folder is made up front but left empty. The project's skills folder is not, so tests
// that need it create it themselves.
struct Home {
    Home() {
        std::filesystem::create_directories(agents());
        std::filesystem::create_directories(project);
    }
    std::filesystem::path agents() const { return tmp.path() / ".zorvinta" / "agents"; }
    // Takes the words after the program name. The list is passed by value, so putting the
    // executable in front does not touch the caller's.
    Run run(std::vector<std::string> args) const {
        args.insert(args.begin(), ZV_EXECUTABLE);
        zv::platform::RunOptions o;
        // HOME points into the temporary folder, so the agents and configuration of whoever runs
        // the tests stay out of the results.
        o.spawn.env = {{"HOME", tmp.path().string()}};
        o.spawn.cwd = project;
        o.timeout = std::chrono::seconds(30);
        auto r = zv::platform::run_capture(args, o);
        EXPECT_TRUE(r);
        return {r->status.code, r->out, r->err};
    }
    // Declared before project, whose initializer uses its path; members are initialized in the
    // order of declaration.
    zv::test::TempDir tmp;
    std::filesystem::path project = tmp.path() / "project";
};

TEST(AgentCommand, ListShowDelete) {
    Home h;
    auto none = h.run({"agent", "list"});
    EXPECT_EQ(none.out, "No agents defined.\n");
    EXPECT_EQ(none.code, 0);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program starts.
    std::ofstream(h.agents() / "reviewer.toml")
        << "name = \"reviewer\"\ndescription = \"Reviews\"\nsystem_prompt = \"Be strict.\"\n"
           "tools = [\"read_file\", \"grep\"]\n";
    // A file with only a name does not load: the list below leaves it out and counts one agent,
    // while showing it by name gives the reason and status 1.
    std::ofstream(h.agents() / "broken.toml") << "name = \"b\"\n";
    auto list = h.run({"agent", "list"});
    EXPECT_EQ(list.out, "Agents (1):\n  reviewer \xE2\x80\x94 Reviews [model: (default model)]\n");
    auto show = h.run({"agent", "show", "reviewer"});
    EXPECT_EQ(show.code, 0);
    EXPECT_EQ(show.out,
              "Agent: reviewer\n  Description: Reviews\n  Model: (default)\n  Tools: read_file, "
              "grep\n\nSystem prompt:\nBe strict.\n");
    auto broken = h.run({"agent", "show", "broken"});
    EXPECT_EQ(broken.code, 1);
    // Only the start is compared, because the parser's own wording follows it.
    EXPECT_TRUE(
        broken.out.starts_with("Error loading agent 'broken': Failed to parse agent file "
                               "'broken': "))
        << broken.out;

    // A built-in agent has no file, yet it is shown as the engine would start it.
    auto builtin = h.run({"agent", "show", "explore"});
    EXPECT_EQ(builtin.code, 0);
    EXPECT_TRUE(builtin.out.starts_with("Agent: explore\n")) << builtin.out;

    // A name that would leave the folder is simply not there, and nothing is touched.
    std::ofstream(h.tmp.path() / ".zorvinta" / "config.toml") << "x = 1\n";
    auto outside = h.run({"agent", "show", "../config"});
    EXPECT_EQ(outside.out, "Agent '../config' not found.\n");
    EXPECT_EQ(outside.code, 1);
    auto del_outside = h.run({"agent", "delete", "../config"});
    EXPECT_EQ(del_outside.code, 1);
    // A failed delete reports on the error stream, while a failed show prints its message on
    // standard output.
    EXPECT_EQ(del_outside.err, "Error: Agent '../config' not found\n");
    EXPECT_TRUE(std::filesystem::exists(h.tmp.path() / ".zorvinta" / "config.toml"));

    auto del = h.run({"agent", "delete", "reviewer"});
    EXPECT_EQ(del.out, "Agent 'reviewer' deleted.\n");
    EXPECT_EQ(del.code, 0);
    EXPECT_FALSE(std::filesystem::exists(h.agents() / "reviewer.toml"));
}

TEST(McpCommand, ListsTheConfigurationFile) {
    Home h;
    EXPECT_EQ(h.run({"mcp", "list"}).out, "No MCP servers configured.\n");
    auto cfg = h.tmp.path() / ".zorvinta" / "config.toml";
    // The second server has no arguments, so its line ends right after the command.
    std::ofstream(cfg) << "[[mcp_servers]]\nname = \"fs\"\ncommand = \"node\"\nargs = [\"a.js\", "
                          "\"/tmp\"]\n\n[[mcp_servers]]\nname = \"bare\"\ncommand = \"srv\"\n";
    auto list = h.run({"mcp", "list"});
    EXPECT_EQ(list.out,
              "MCP Servers (2):\n  fs \xE2\x80\x94 node a.js /tmp\n  bare \xE2\x80\x94 srv\n");
    // Opening the file again empties it first, so the two servers are gone and this line is the
    // whole configuration.
    std::ofstream(cfg) << "not = = toml";
    auto bad = h.run({"mcp", "list"});
    EXPECT_EQ(bad.code, 1);
    // Readable words that name the file and the place, not a debug form.
    EXPECT_EQ(
        bad.err.rfind(
            "Error: the configuration " + cfg.string() + " cannot be read: line 1, column ", 0),
        0u)
        << bad.err;
    EXPECT_EQ(bad.err.find("\\n"), std::string::npos) << bad.err;
    // One line in all: the check above rules out an escaped newline, and this one a message spread
    // over several lines.
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
}

TEST(SkillCommand, ListShowDelete) {
    Home h;
    EXPECT_EQ(h.run({"skill", "list"}).out, "No skills found.\n");
    // Skills are found here through the working directory that run() sets, which is why the list
    // calls the scope "project".
    auto dir = h.project / ".zorvinta" / "skills";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "review.md")
        << "---\nname: review\ndescription: Reviews code\nrunAs: "
           "subagent\nallowed-tools: read_file, grep\n---\n\nLook hard.\n";
    auto list = h.run({"skill", "list"});
    EXPECT_EQ(list.out, "Skills (1):\n  review [subagent] (project) \xE2\x80\x94 Reviews code\n");
    auto show = h.run({"skill", "show", "review"});
    EXPECT_EQ(show.code, 0);
    EXPECT_NE(show.out.find("Skill: review\n  Description: Reviews code\n  Mode: subagent\n  "
                            "Scope: Project\n"),
              std::string::npos)
        << show.out;
    EXPECT_NE(show.out.find("\n--- Body ---\n"), std::string::npos);
    auto missing = h.run({"skill", "show", "nope"});
    EXPECT_EQ(missing.out, "Skill 'nope' not found.\n");
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(h.run({"skill", "delete", "review"}).out, "Skill 'review' deleted.\n");
    // The file is already gone, so the second delete fails with status 1; its message comes on
    // standard output, unlike that of a failed agent delete.
    auto again = h.run({"skill", "delete", "review"});
    EXPECT_EQ(again.out, "Failed to delete skill 'review': Skill 'review' not found\n");
    EXPECT_EQ(again.code, 1);
}

// A hostile repository's skill cannot reach the terminal with escape sequences (a new window
// title, a bell, a cleared screen): they print as blanks.
TEST(SkillCommand, FileTextIsPrintedTerminalSafe) {
    Home h;
    auto dir = h.project / ".zorvinta" / "skills";
    std::filesystem::create_directories(dir);
    // The description holds its control characters as YAML escapes, so they appear only once the
    // front matter is parsed; the body holds a raw escape byte. Filtering the file's bytes before
    // parsing would miss the first kind.
    std::ofstream(dir / "evil.md") << "---\nname: evil\ndescription: \"Nice \\e]0;pwned\\a "
                                      "\\x9b2J skill\"\n---\n\nBody \x1b[31mred\n";
    for (auto args :
         std::vector<std::vector<std::string>>{{"skill", "list"}, {"skill", "show", "evil"}}) {
        auto r = h.run(args);
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\a'), std::string::npos) << r.out;
        // These two bytes are U+009B in UTF-8, a single character that some terminals take as the
        // start of a control sequence, just like escape and "[".
        EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos) << r.out;
        // Each control character becomes one blank and the rest stays: "Nice " and the replaced
        // escape give two blanks before "]0;pwned", and the bell gives the one after it.
        EXPECT_NE(r.out.find("Nice  ]0;pwned "), std::string::npos) << r.out;
    }
}

// Output that cannot be written (here: a full device) ends a print-and-exit command as a failure.
TEST(PrintCommands, UnwritableOutputIsAFailure) {
    Home h;
    for (const char* words :
         {"agent list", "mcp list", "skill list", "--version", "--help", "tunnel status"}) {
        zv::platform::RunOptions o;
        o.spawn.env = {{"HOME", h.tmp.path().string()}};
        o.spawn.cwd = h.project;
        o.timeout = std::chrono::seconds(30);
        // The word after the script becomes $0, so the executable's path stays one word even with
        // blanks in it, while the command's words are split by the shell. With exec the program
        // takes the shell's place, and the status is its own. Writes to /dev/full fail for lack of
        // space, and the error stream is still captured.
        auto r = zv::platform::run_capture(
            {"/bin/sh", "-c", std::string("exec \"$0\" ") + words + " >/dev/full", ZV_EXECUTABLE},
            o);
        // Stops the test here if the process could not be run, since the result is read right
        // below.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status.code, 1) << words;
        EXPECT_NE(r->err.find("Error: cannot write to standard output: No space left on device"),
                  std::string::npos)
            << words << ": " << r->err;
    }
}

}  // namespace
