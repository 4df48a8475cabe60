// The engine's skill and persona commands through the real engine: commands in, events out, with
// the profile folder in a temporary place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/locations.hpp"
#include "engine_fixture.hpp"

namespace zv::core::test {
namespace {

namespace fs = std::filesystem;

// Sends skill and persona commands to a running engine and checks the events that answer them,
// along with the files left on disk. HomeInTemp points the home folder at a temporary one and must
// be declared before the harness, because building the engine already creates folders there, and
// being destroyed last it outlives the engine. Replies are read with until(), which drops events
// of other kinds on the way, so the order of the reads matters.
struct HomeInTemp {
    zv::test::TempDir home_tmp;
    // Copies the path of home_tmp and so has to stay declared after it, as members are initialised
    // in that order.
    fs::path home = home_tmp.path();
    HomeInTemp() {
        // The lambda keeps its own copy of the path and does not refer to this object.
        config::set_home_provider([h = home] { return h; });
    }
    // Runs before home_tmp is destroyed, so the provider never names a folder whose owner is gone.
    ~HomeInTemp() { config::set_home_provider(nullptr); }
};

// A request without a system prompt gives an empty string, which fails a comparison cleanly.
std::string system_text(const llm::ChatRequest& r) {
    return r.system_prompt.value_or("");
}

// The steps build on each other's files: deploy and lint are still there when the list is read,
// hello is deleted before it.
TEST(SkillCommands, InstallListShowDelete) {
    HomeInTemp home;
    EngineHarness h;
    h.start();
    h.send(types::op::SkillList{});
    EXPECT_EQ(h.until<types::ev::SkillListResult>().output, "No skills found.");
    // The harness logs the events until() skips, so this finds a status that came before the list
    // result.
    EXPECT_TRUE(h.saw("StatusUpdate"));

    // The colon and the '#' must survive storage: list and show below expect the description
    // whole.
    h.send(types::op::SkillInstall{"deploy", "Ship it: fast # now", "inline", "Run make.", "user"});
    EXPECT_EQ(h.until<types::ev::SkillInstalled>().name, "deploy");
    // Read after SkillInstalled, so this is the status that follows it; the order of the two reads
    // matters.
    auto status = h.until<types::ev::StatusUpdate>();
    EXPECT_TRUE(status.message.starts_with("Skill 'deploy' created at ")) << status.message;
    // The scope "user" puts the file under the home folder; project skills go under the workspace,
    // h.tmp.
    EXPECT_TRUE(fs::exists(home.home / ".zorvinta/skills/deploy.md"));

    // A capital "User" is a project skill.
    h.send(types::op::SkillInstall{"lint", "Lints", "subagent", "Run lint.", "User"});
    h.until<types::ev::SkillInstalled>();
    EXPECT_TRUE(fs::exists(h.tmp.path() / ".zorvinta/skills/lint.md"));
    // Without a description the file gets one, so the index keeps the skill.
    h.send(types::op::SkillInstall{"hello", "", "inline", "", "project"});
    h.until<types::ev::SkillInstalled>();
    EXPECT_NE(zv::test::read_file(h.tmp.path() / ".zorvinta/skills/hello.md")
                  .find("The hello skill (edit this description)"),
              std::string::npos);
    h.send(types::op::SkillDelete{"hello"});
    h.until<types::ev::SkillDeleted>();

    // A taken name is refused, not overwritten: the show below still ends with "Run make." and not
    // with "x".
    h.send(types::op::SkillInstall{"deploy", "again", "inline", "x", "user"});
    EXPECT_EQ(h.until<types::ev::SkillError>().message,
              "Failed to install skill 'deploy': Skill 'deploy' already exists");

    h.send(types::op::SkillList{});
    auto list = h.until<types::ev::SkillListResult>();
    // The bytes E2 80 94 are an em dash in UTF-8.
    EXPECT_EQ(list.output,
              "Available skills:\n  deploy [inline] (user) \xE2\x80\x94 Ship it: fast # now\n"
              "  lint [subagent] (project) \xE2\x80\x94 Lints");
    ASSERT_EQ(list.skills.size(), 2u);
    EXPECT_EQ(list.skills[1].scope, "project");

    h.send(types::op::SkillShow{"deploy"});
    auto shown = h.until<types::ev::SkillShowResult>().output;
    // Only the start and the end are compared, because the path between them depends on the
    // temporary folder.
    EXPECT_TRUE(shown.starts_with("## Skill: deploy\n\n- Mode: inline\n- Scope: User\n- Path: "));
    EXPECT_TRUE(shown.ends_with("- Description: Ship it: fast # now\n\n---\n\nRun make."));
    // An unknown name is answered with a status line here, whereas deleting one gives a
    // SkillError.
    h.send(types::op::SkillShow{"ghost"});
    EXPECT_EQ(h.until<types::ev::StatusUpdate>().message, "Skill 'ghost' not found");

    h.send(types::op::SkillDelete{"deploy"});
    EXPECT_EQ(h.until<types::ev::SkillDeleted>().name, "deploy");
    EXPECT_EQ(h.until<types::ev::StatusUpdate>().message, "Skill 'deploy' deleted");
    h.send(types::op::SkillDelete{"deploy"});
    EXPECT_EQ(h.until<types::ev::SkillError>().message,
              "Failed to delete skill 'deploy': Skill 'deploy' not found");
}

TEST(PersonaCommands, ActivateChangesThePromptAndRestartsTheConversation) {
    HomeInTemp home;
    EngineHarness h;
    auto dir = home.home / ".zorvinta/personas";
    ASSERT_TRUE(fs::is_directory(dir));  // made with the engine
    // Starting from the built-in persona fills the other fields, so only the id, name and prompts
    // need setting.
    auto p = types::builtin_coder_persona();
    p.id = "poet";
    p.name = "Poet";
    p.system_prompt_act = "You write verse.";
    p.system_prompt_plan = "You plan verse.";
    std::ofstream(dir / "poet.toml") << types::persona_to_toml(p);
    // Readable TOML, but the id is a number and the rest is absent, so loading it as a persona
    // fails.
    std::ofstream(dir / "broken.toml") << "id = 1";
    auto agents = home.home / "agents";
    // Set before start(), while no engine thread is running that could read it.
    h.engine->agents_dir = agents;
    h.start();

    // Queued before the prompt is sent; with an empty script the provider would answer "(no
    // script)".
    h.provider->push(Scripted({llm::TextDelta{"hi"}, llm::Done{}}));
    h.send(types::op::SubmitPrompt{"first", types::InteractionMode::Act});
    h.until<types::ev::TurnCompleted>();

    h.send(types::op::PersonaList{});
    auto rows = h.until<types::ev::PersonaListResult>().personas;
    // The broken file is left out of the list without an error; it is reported only when activated
    // by name.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "poet");
    EXPECT_EQ(rows[1].id, "coder");

    h.send(types::op::PersonaActivate{"ghost"});
    auto refused = h.until<types::ev::Error>();
    EXPECT_EQ(refused.message, "Persona activate failed: Persona 'ghost' not found");
    EXPECT_TRUE(refused.recoverable);
    h.send(types::op::PersonaActivate{"broken"});
    EXPECT_TRUE(h.until<types::ev::Error>().message.starts_with(
        "Persona activate failed: Failed to parse persona file 'broken'"));

    h.send(types::op::PersonaActivate{"poet"});
    auto on = h.until<types::ev::PersonaActivated>();
    EXPECT_EQ(on.name, "Poet");
    EXPECT_EQ(on.personas.size(), 2u);
    h.send(types::op::PersonaActivate{"poet"});  // already active: nothing comes back

    h.provider->push(Scripted({llm::TextDelta{"verse"}, llm::Done{}}));
    h.send(types::op::SubmitPrompt{"second", types::InteractionMode::Act});
    h.until<types::ev::TurnCompleted>();
    auto reqs = h.provider->requests();
    // One request for each prompt: the persona commands in between ask the model nothing.
    ASSERT_EQ(reqs.size(), 2u);
    // The prompt was sent in Act mode, so the act text is used and not "You plan verse."
    EXPECT_TRUE(system_text(reqs[1]).starts_with("You write verse.")) << system_text(reqs[1]);
    // The conversation started afresh: the first prompt is not sent again.
    for (const auto& m : reqs[1].messages) EXPECT_EQ(m.content.find("first"), std::string::npos);

    h.send(types::op::PersonaDeactivate{});
    h.until<types::ev::PersonaDeactivated>();
    h.send(types::op::PersonaDeactivate{});  // none active: no event
    h.send(types::op::PersonaActivate{"coder"});
    EXPECT_EQ(h.until<types::ev::PersonaActivated>().name, "Coder");

    h.send(types::op::PersonaDelete{"coder"});
    EXPECT_EQ(h.until<types::ev::Error>().message,
              "Persona delete failed: Cannot modify or delete the built-in coder persona");
    // Demoting removes the persona's file, which leaves only the built-in coder in the list.
    h.send(types::op::PersonaDemote{"poet"});
    EXPECT_EQ(h.until<types::ev::PersonaDemoted>().personas.size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "poet.toml"));
    // An agent file of the user becomes a persona.
    fs::create_directories(agents);
    std::ofstream(agents / "reviewer.toml")
        << "name = \"reviewer\"\ndescription = \"Reviews\"\nsystem_prompt = \"You are a careful "
           "reviewer.\"\n";
    h.send(types::op::PersonaPromote{"reviewer", false});
    auto promoted = h.until<types::ev::PersonaPromoted>();
    // The agent is called "reviewer"; the persona made from it gets a capital letter.
    EXPECT_EQ(promoted.name, "Reviewer");
    EXPECT_EQ(promoted.personas.size(), 2u);
    EXPECT_TRUE(fs::exists(dir / (promoted.id + ".toml")));
    h.send(types::op::PersonaPromote{"nobody", false});
    auto failed = h.until<types::ev::Error>();
    EXPECT_EQ(failed.message, "Persona promote failed: Agent 'nobody' not found");
    // Unlike the refused activation above, a failed promotion is reported as not recoverable.
    EXPECT_FALSE(failed.recoverable);
}

}  // namespace
}  // namespace zv::core::test
