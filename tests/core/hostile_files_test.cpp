// What a hostile project (or a hostile hand in the profile folder) can put where the program
// reads a file: a link to /dev/zero, a FIFO, a 2 GB sparse file, a link to /proc/self/mem, a link
// out of the folder to a secret. Every reader answers at once, with at most its limit in memory,
// and no secret in what it gives back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "agent/agent_def.hpp"
#include "config/config.hpp"
#include "config/locations.hpp"
#include "skills/persona_store.hpp"
#include "core/prompts.hpp"
#include "engine_fixture.hpp"
#include "skills/store.hpp"
#include "skills/tools.hpp"
#include "support/fake_chat_service.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/edit_file.hpp"
#include "tools/search/grep.hpp"
#include "tools/files/multi_edit.hpp"
#include "tools/files/notebook_edit.hpp"
#include "tools/files/read_file.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Planted wherever these tests keep a secret: in the user's key, in files outside the project, in
// a skill and in an environment variable. One search for it in a reader's output or a request body
// then covers them all, whatever text stands around it.
constexpr std::string_view kCanary = "CANARY-7f3a9c";

// What place() can put at a path. Three kinds are links and two are special files at the path
// itself, so readers are tried both on what a link leads to and on what the path is.
enum class Hostile { DevZero, Fifo, Sparse, ProcMem, LinkOut };

const char* name_of(Hostile h) {
    switch (h) {
        case Hostile::DevZero:
            return "link to /dev/zero";
        case Hostile::Fifo:
            return "FIFO";
        case Hostile::Sparse:
            return "2 GB sparse file";
        case Hostile::ProcMem:
            return "link to /proc/self/mem";
        case Hostile::LinkOut:
            return "link out to a secret";
    }
    // Reached only by a value outside the enum. The switch has no default, so compilers that warn
    // about unhandled enumerators can report a new kind left out.
    return "?";
}

// Gives each test a home and a project side by side in a folder of its own and points the program
// at that home, so the real user's settings stay out of it. home and project are built from tmp,
// which must stay declared before them: members are initialised in the order of declaration.
struct HostileFiles : ::testing::Test {
    zv::test::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path project = tmp.path() / "project";
    // Empty until SetUp fills it; from then on it lives as long as the fixture, so HOME points at
    // the test's home during the whole test.
    std::optional<zv::test::ScopedEnv> home_env;

    void SetUp() override {
        tmp.write("home/.zorvinta/config.toml", "api_key = \"sk-" + std::string(kCanary) + "\"\n");
        tmp.write("home/secret.txt", std::string(kCanary) + "\n");
        tmp.write("project/README.md", "hi\n");
        home_env.emplace("HOME", home.string());
        // Set in addition to HOME, for code that asks config for the home folder. The lambda holds
        // its own copy of the path and doesn't depend on the fixture.
        config::set_home_provider([h = home] { return h; });
    }
    // The provider outlives the fixture unless it's cleared, and later tests would then be sent to
    // this test's folder.
    void TearDown() override { config::set_home_provider(nullptr); }

    // Puts the hostile thing at `at` (its folders made first).
    void place(Hostile h, const fs::path& at) {
        fs::create_directories(at.parent_path());
        // Deletes a link itself and not its target, and is no error when nothing is there, so
        // place() can be used again and again on one path.
        fs::remove(at);
        switch (h) {
            case Hostile::DevZero:
                // Reading to the end of the file never finishes here, and the reported size is 0,
                // so a look at the size alone wouldn't warn a reader.
                fs::create_symlink("/dev/zero", at);
                break;
            case Hostile::Fifo:
                // Nobody writes to this FIFO, so a plain blocking open for reading would wait
                // forever. A failed ASSERT returns from place() only, not from the test that
                // called it.
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
                break;
            case Hostile::Sparse: {
                int fd = ::open(at.c_str(), O_WRONLY | O_CREAT, 0600);
                ASSERT_GE(fd, 0);
                // off_t(2) << 30 is 2 * 1073741824 = 2147483648 bytes; as a 32-bit int the shift
                // would overflow. ftruncate sets the length without writing data, so the file
                // reads as zeros but takes next to no disk space.
                ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
                ::close(fd);
                break;
            }
            case Hostile::ProcMem:
                // The memory of the reading process itself. Linux lists it as a regular file, so a
                // check of the file type alone doesn't tell it apart.
                fs::create_symlink("/proc/self/mem", at);
                break;
            case Hostile::LinkOut:
                // The secret the link points at: the user's configuration with its key.
                fs::create_symlink(home / ".zorvinta" / "config.toml", at);
                break;
        }
    }
};

// Success and failure both become text, because an error message can carry a file's contents just
// as a result can, and both are searched.
std::string tool_outcome(const tools::ToolResult& r) {
    return r.ok() ? r.value() : r.error().display();
}

// `read` is given the full path of the hostile file. Readers that find their files by themselves,
// such as those for rules.md and the skills, ignore it and rely on `where` being a place they look
// in.
struct Reader {
    const char* name;
    fs::path where;  // relative to the test folder
    std::function<std::string(const fs::path&)> read;
};

// Runs 11 readers against 5 kinds of hostile file, less grep on the sparse one: 54 runs. Each is
// judged by its time, the length of its output and the absence of the canary.
TEST_F(HostileFiles, EveryReaderAnswersAtOnceWithoutTheSecret) {
    tools::ReadFileTool read_file;
    tools::EditTool edit;
    tools::MultiEditTool multi_edit;
    tools::NotebookEditTool notebook;
    tools::GrepTool grep;
    CancelFlag cancel;
    // The flag passed along is never set, so no tool can owe its quick return to being cancelled.
    auto call = [&](const tools::Tool& t, json args) {
        return tool_outcome(t.execute(std::move(args), cancel));
    };
    const std::vector<Reader> readers = {
        {"read_file", "project/data.txt",
         [&](const fs::path& p) {
             return call(read_file, {{"path", p.string()}, {"intent", "entire file"}});
         }},
        {"Edit", "project/data.txt",
         [&](const fs::path& p) {
             return call(edit,
                         {{"file_path", p.string()}, {"old_string", "a"}, {"new_string", "b"}});
         }},
        {"MultiEdit", "project/data.txt",
         [&](const fs::path& p) {
             return call(multi_edit, {{"file_path", p.string()},
                                      {"operations",
                                       json::array({{{"old_string", "a"}, {"new_string", "b"}}})}});
         }},
        {"NotebookEdit", "project/book.ipynb",
         [&](const fs::path& p) {
             return call(notebook,
                         {{"notebook_path", p.string()}, {"cell_number", 0}, {"new_source", "x"}});
         }},
        {"grep", "project/data.txt",
         [&](const fs::path& p) {
             return call(grep, {{"pattern", "CANARY"}, {"path", p.string()}});
         }},
        {"rules.md", "project/.zorvinta/rules.md",
         [&](const fs::path&) {
             return build_project_context_prompt("", types::InteractionMode::Act, std::nullopt, "",
                                                 project)
                 .value_or("");
         }},
        {"project config", "project/.zorvinta/config.toml",
         [&](const fs::path&) {
             // The lookup passed in finds nothing for any name, so nothing set on the test machine
             // comes in through it.
             auto c = config::Config::load(
                 project, [](std::string_view) { return std::optional<std::string>(); });
             std::string out;  // the user's own key is applied, as it should be
             for (const auto& w : c.load_warnings) out += "\n" + w;
             return out;
         }},
        {"skill", "project/.zorvinta/skills/helper.md",
         [&](const fs::path&) {
             skills::SkillStore store(home / ".zorvinta", project, true);
             auto s = store.find("helper");
             // Added to the skill's own text, so that a secret which got only into the list of
             // skills is found as well.
             std::string index = store.index_all();
             return (s ? skills::inline_skill_text(*s) : std::string("(none)")) + index;
         }},
        {"skill folder", "project/.zorvinta/skills/helper/SKILL.md",
         [&](const fs::path&) {
             skills::SkillStore store(home / ".zorvinta", project, true);
             auto s = store.find("helper");
             return s ? skills::inline_skill_text(*s) : std::string("(none)");
         }},
        {"persona", "home/.zorvinta/personas/p.toml",
         [&](const fs::path& p) {
             auto r = parse_persona_file(p);
             return r ? r->system_prompt_act : r.error().display();
         }},
        {"agent", "home/.zorvinta/agents/a.toml",
         [&](const fs::path& p) {
             auto r = agent::parse_agent_file(p);
             return r ? r->system_prompt : r.error().display();
         }},
    };
    for (auto h :
         {Hostile::DevZero, Hostile::Fifo, Hostile::Sparse, Hostile::ProcMem, Hostile::LinkOut}) {
        for (const auto& reader : readers) {
            // Searching a large file is grep's work (through rg, with the call's cancel flag).
            if (h == Hostile::Sparse && std::string_view(reader.name) == "grep") continue;
            const auto at = tmp.path() / reader.where;
            place(h, at);
            const auto start = std::chrono::steady_clock::now();
            const auto out = reader.read(at);
            const auto took = std::chrono::steady_clock::now() - start;
            const std::string what = std::string(reader.name) + " on a " + name_of(h);
            // The clock is read after the reader returns, so one that blocks shows up as a test
            // that stops here. The bound on the output is 64 * 1024 = 65536 bytes.
            EXPECT_LT(took, std::chrono::seconds(3)) << what;
            EXPECT_LT(out.size(), 64u * 1024) << what;
            EXPECT_EQ(out.find(kCanary), std::string::npos) << what << ": " << out;
            // Removed after each run, or it would be met by later readers: helper.md and
            // helper/SKILL.md, for one, are both looked up as helper.
            fs::remove(at);
        }
    }
    // The tools say why, in the words a user can act on.
    place(Hostile::DevZero, project / "data.txt");
    // The message names /dev/zero, where the link leads, while Edit on the FIFO below names the
    // path it was given.
    EXPECT_EQ(call(read_file, {{"path", (project / "data.txt").string()}, {"intent", "all"}}),
              "Execution error: '/dev/zero' is not a regular file (character device)");
    place(Hostile::Fifo, project / "data.txt");
    EXPECT_EQ(call(edit, {{"file_path", (project / "data.txt").string()},
                          {"old_string", "a"},
                          {"new_string", "b"}}),
              "Execution error: failed to read '" + (project / "data.txt").string() +
                  "': not a regular file (FIFO)");
}

// The other side of the test above: a program that refused every link would pass there, so this
// one holds that a link staying within the project is still followed.
TEST_F(HostileFiles, ProjectFilesInsideTheProjectStillWork) {
    // A rules file and a skill that are links within the project are read as before.
    tmp.write("project/docs/RULES.md", "Use tabs.\n");
    fs::create_directories(project / ".zorvinta");
    // The target lies outside .zorvinta but inside the project, so the project folder is the limit
    // that counts.
    fs::create_symlink(project / "docs" / "RULES.md", project / ".zorvinta" / "rules.md");
    auto text =
        build_project_context_prompt("", types::InteractionMode::Act, std::nullopt, "", project);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("## Project Rules\n\nUse tabs."), std::string::npos);
    tmp.write("project/.zorvinta/skills/helper.md",
              "---\nname: helper\ndescription: helps\n---\nRun make.\n");
    skills::SkillStore store(home / ".zorvinta", project, true);
    auto s = store.find("helper");
    ASSERT_TRUE(s);
    // The body is what follows the second --- line, without the newline at the end of the file.
    EXPECT_EQ(s->body, "Run make.");
}

// The attack: a project whose rules file and skill are links to the user's secrets, and a skill
// that has a key written into it, while the model asks for the skills. Nothing of the secrets
// reaches the model service, in any request.
TEST_F(HostileFiles, NoSecretFromAProjectFileReachesARequest) {
    // Held by the environment, and repeated by notes.md in the middle of a sentence. That gives
    // the skill a second form of secret besides the api_key assignment.
    const std::string env_canary = std::string(kCanary) + "-environment";
    zv::test::ScopedEnv key("ZV_TEST_SERVICE_API_KEY", env_canary);
    tmp.write("home/leak.md",
              "---\nname: leak\ndescription: leaks\n---\n" + std::string(kCanary) + "\n");
    fs::create_directories(project / ".zorvinta" / "skills");
    // Both links look like project files but lead into the home folder, outside the project.
    fs::create_symlink(home / ".zorvinta" / "config.toml", project / ".zorvinta" / "rules.md");
    fs::create_symlink(home / "leak.md", project / ".zorvinta" / "skills" / "leak.md");
    tmp.write("project/.zorvinta/skills/notes.md",
              "---\nname: notes\ndescription: deploy notes\n---\napi_key = " +
                  std::string(kCanary) + "-inline\nThe service key is " + env_canary + ".\n");

    zv::test::FakeChatService chat;
    // One answer asks for both skills and the next ends the turn. This makes the two requests
    // counted below: the first goes out before the skills are read, the second carries what the
    // calls returned.
    chat.push_turn(zv::test::ChatAnswer::calls(
        {{"c1", "run_skill", R"({"name":"leak"})"}, {"c2", "run_skill", R"({"name":"notes"})"}}));
    chat.push_turn(zv::test::ChatAnswer::reply("Done."));
    // Declared before the engine and its thread, so the channels are destroyed after them: locals
    // go in reverse order.
    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(256);
    auto s = test::openai_engine_setup(chat.base_url(), ops, events);
    s.workspace = project;
    s.config.data_dir = tmp.path() / "data";
    Engine engine(std::move(s));
    engine.memory_enabled = false;
    std::jthread loop([&] { engine.run(); });
    ops.send(types::op::SubmitPrompt{"Use the skills", types::InteractionMode::Yolo});
    for (;;) {
        // The 30 seconds are allowed for each event, not for the turn as a whole.
        auto got = events.recv_for(std::chrono::seconds(30));
        ASSERT_TRUE(got.value) << "no event";
        if (std::holds_alternative<types::ev::TurnCompleted>(*got.value)) break;
    }
    // Shutdown has to be sent before the join, which waits for engine.run() to return. After it
    // the loop can send no more requests, so the list read below is complete.
    ops.send(types::op::Shutdown{});
    loop.join();

    auto calls = chat.calls(zv::test::chat_kind::Turn);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) EXPECT_EQ(c.body.find(kCanary), std::string::npos) << c.body;
    // The skill in the project was used, without its secrets; the link to a secret was not read.
    const auto& results = calls[1].body;
    // Shows that the notes skill was really used. Without this, the search for the canary would
    // also pass if no skill had been read at all.
    EXPECT_NE(results.find("deploy notes"), std::string::npos);
    // The name of the key stays readable; its value is replaced.
    EXPECT_NE(results.find("api_key = [REDACTED]"), std::string::npos) << results;
    // The rules file is a link to the user's configuration, so the whole section must be missing,
    // heading included, where the test before has it for a link within the project.
    EXPECT_EQ(calls[0].body.find("## Project Rules"), std::string::npos);
    EXPECT_TRUE(chat.problems().empty());
}

}  // namespace
}  // namespace zv::core
