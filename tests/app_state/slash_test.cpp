// Every slash command: its notice, its engine command and its errors, as one table per family.
#include <gtest/gtest.h>

#include "state_fixture.hpp"

namespace zv::app_state {
namespace {

using namespace testing;

// One row of a command table. `ops` is the complete list of engine ops the line must produce, in
// order, so `{}` demands that nothing is sent to the engine.
struct Case {
    std::string line;
    std::vector<EngineOp> ops;
    std::string notice;  // the last cell's text; "" = the typed line is the last cell
    // Compared only when `notice` is non-empty; on a row whose last cell is the typed line it has
    // no effect.
    bool folded = false;
};

// Gives each row a fresh Driver, so a mode, cap or run number set by one row can't reach the next.
// An ASSERT returns from this function only: the first fatal failure skips the remaining rows, yet
// the calling test carries on after the call. `setup` is a plain function pointer, so a lambda
// with captures can't be passed.
void run_cases(const std::vector<Case>& cases, void (*setup)(ReadyState&) = nullptr) {
    for (const auto& c : cases) {
        Driver d;
        // Has to come before the submit, since the commands under test read the state it edits.
        if (setup) setup(d.ready());
        d.submit(c.line);
        // A line that reaches the engine as a prompt starts a running turn at once.
        bool prompt_sent = !d.ops().empty() && std::holds_alternative<op::SubmitPrompt>(d.ops()[0]);
        // Only the first op decides which state is expected. The else pairs with this `if` even
        // without braces, because the gtest macros are built to prevent a dangling else.
        if (prompt_sent)
            ASSERT_NE(d.st.as<StreamingState>(), nullptr) << c.line;
        else
            ASSERT_NE(d.st.as<ReadyState>(), nullptr) << c.line;
        // Fatal on purpose: the next line indexes `fx[0]`, which would be undefined on an empty
        // list.
        ASSERT_FALSE(d.fx.empty()) << c.line;
        // Holds for every row, so a command that yields another effect can't go in a table. That
        // is why quitting is tested by itself in ClearAndExit, while `/exit now`, which goes out
        // as a prompt, fits here.
        EXPECT_TRUE(std::holds_alternative<effect::None>(d.fx[0])) << c.line;
        // Whole-vector equality: an extra, missing or reordered op fails just as a wrong value
        // does.
        EXPECT_EQ(d.ops(), c.ops) << c.line;
        const auto& last = d.last_cell();
        if (c.notice.empty()) {
            // Checks the role and not the text. With a User cell last, no system notice was added
            // after the typed line.
            EXPECT_EQ(last.role, MessageRole::User) << c.line;
        } else {
            EXPECT_EQ(last.role, MessageRole::System) << c.line;
            // The full text must match, so rewording a notice means changing its row as well.
            EXPECT_EQ(last.content, c.notice) << c.line;
            EXPECT_EQ(last.collapsed, c.folded) << c.line;
        }
    }
}

// Fixes the mode to Act, which is what a fresh Driver starts in, as the bare `/mode` row shows. A
// prompt expected in another mode has to spell out its op, as ModeChangesWhatTheNextPromptCarries
// does.
EngineOp prompt(std::string s) {
    return op::SubmitPrompt{std::move(s), InteractionMode::Act};
}

// These lines go to the engine as prompts with their slash and text unchanged. A command word must
// match in full (`/mod` is not `/mode`), and `/exit` and `/?` count as commands only without an
// argument: `/? mode` is a prompt, although `/?` alone prints the listing.
TEST(SlashDispatch, RecognisesCommandWordsAndPassesTheRestOn) {
    run_cases({
        {"/? mode", {prompt("/? mode")}, ""},
        {"/foo bar", {prompt("/foo bar")}, ""},
        {"/tools", {prompt("/tools")}, ""},
        {"/exit now", {prompt("/exit now")}, ""},
        {"/mod", {prompt("/mod")}, ""},
    });
}

// Help accepts an alias and answers with the main command's page, so `quit` gives `/exit`. Extra
// blanks before the argument are skipped, and mode names match in any case: `YOLO` sends
// `InteractionMode::Yolo`. A refused mode sends no op, and its notice is not folded.
TEST(SlashBasic, HelpClearExitModeStatus) {
    run_cases({
        {"/help quit", {}, "# /exit\n\n/exit — gracefully shut down and exit\nAliases: /quit\n"},
        {"/help  mode",
         {},
         "# /mode\n\n/mode [plan|ask|act|yolo] — show current mode or switch to a specific one\n"},
        {"/help foo", {}, "Unknown command '/foo'. Use /help to see all commands."},
        {"/help /foo", {}, "Unknown command '//foo'. Use /help to see all commands."},
        {"/mode",
         {},
         "Current mode: **Act**\n\nAvailable modes: plan, ask, act, yolo\nUse /mode <mode> to "
         "switch.",
         true},
        {"/modes",
         {},
         "Current mode: **Act**\n\nAvailable modes: plan, ask, act, yolo\nUse /mode <mode> to "
         "switch.",
         true},
        {"/mode plan", {op::SetMode{InteractionMode::Plan}}, "Switching to mode: **Plan**", true},
        {"/mode YOLO", {op::SetMode{InteractionMode::Yolo}}, "Switching to mode: **YOLO**", true},
        {"/mode governance", {}, "Unknown mode 'governance'. Available: plan, ask, act, yolo"},
        {"/status",
         {},
         "## System Status\n\n**Mode:**    Act\n**Model:**   not connected (secondary: "
         "none)\n**Scope:**   nothing set (full access)\n**Budget:**  no cap, $0.00 "
         "spent\n**Session "
         "tokens:** 0 "
         "in / 0 out"},
    });
}

TEST(SlashBasic, HelpListingShowsBasicTwice) {
    Driver d;
    d.submit("/?");
    // `auto` makes this a copy, so the text outlives the second submit and can be compared with
    // the last cell that one produces.
    const auto text = d.last_cell().content;
    EXPECT_TRUE(text.starts_with("# Slash Commands\n\n\n── Basic ──\n  /help     Show help"));
    EXPECT_TRUE(
        text.ends_with("── Basic ──\n  /clear    Clear the transcript display\n\nUse /help "
                       "<command> for detailed usage.\n"));
    // Looks for one entry from the middle, since the two checks above pin only the start and the
    // end of the listing.
    EXPECT_NE(text.find("  /compact  View or set context compact threshold\n"), std::string::npos);
    // Trailing blanks count as no argument, so this must print the same listing as `/?`.
    d.submit("/help   ");
    EXPECT_EQ(d.last_cell().content, text);
}

TEST(SlashBasic, ModeChangesWhatTheNextPromptCarries) {
    Driver d;
    d.submit("/mode plan");
    // The mode changes in the local state as soon as the line is submitted; no engine event is fed
    // in first.
    EXPECT_EQ(d.ready().mode, InteractionMode::Plan);
    d.submit("go");
    // Only the prompt is expected here, not the SetMode from the earlier line, so `ops()` reflects
    // the latest submit and does not accumulate.
    EXPECT_EQ(d.ops(), (std::vector<EngineOp>{op::SubmitPrompt{"go", InteractionMode::Plan}}));
}

TEST(SlashBasic, ClearAndExit) {
    Driver d;
    // The first prompt leaves something to clear. Afterwards the notice must be the sole cell, so
    // the typed `/clear` is gone as well.
    d.submit("hello").submit("/clear");
    ASSERT_EQ(d.ready().transcript.cells.size(), 1u);
    EXPECT_EQ(d.last_cell().content, "— Transcript cleared —");
    // The trailing blank is deliberate: it still quits, whereas a real argument would turn the
    // line into a prompt.
    d.submit("/exit ");
    ASSERT_EQ(d.fx.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<effect::Quit>(d.fx[0]));
    // Quitting is merely an effect handed back to the caller, so the same Driver can take another
    // line and check the alias.
    d.submit("/quit");
    EXPECT_TRUE(std::holds_alternative<effect::Quit>(d.fx[0]));
}

// A name made only of blanks counts as missing and gets the usage text. `gpt-x` is sent although
// the available list is empty, so the name is not checked against that list here. The direct form
// `/model gpt-x` sends nothing and only points to `/model set`.
TEST(SlashModel, ShowListSetAndDeprecation) {
    run_cases({
        {"/model", {}, "Active model: not connected\nSecondary model: none\nAvailable: []", true},
        {"/model list", {}, "No models configured. Active model: not connected"},
        {"/model set   ", {}, "Usage: /model set <name> — switch to a specific model"},
        {"/model set gpt-x", {op::SwitchModel{"gpt-x"}}, "Switching model to: gpt-x", true},
        {"/model gpt-x",
         {},
         "Use `/model set gpt-x` to switch models (direct `/model <name>` is deprecated)."},
    });
    Driver d;
    d.submit("/model set m2");
    // The stored name is already the new one, with no engine event in between.
    EXPECT_EQ(d.ready().model, "m2");
}

// A cap must be above zero, so 0, -5 and x all get the same usage text. The compact threshold
// excludes 0 but includes 1: 1 is accepted, 1.01 refused. Notices show two decimals, so 12.5 reads
// `$12.50`. `/budget off` sends `nullopt`, which keeps "no cap" distinct from an amount.
TEST(SlashBudgetCompact, ValuesAndUsage) {
    const std::string budget_usage = "Usage: /budget set <usd> — set a positive budget amount";
    const std::string compact_usage =
        "Usage: /compact set <0.0-1.0> — set a compact threshold between 0.0 and 1.0";
    run_cases({
        {"/budget",
         {},
         "Current session cost: none\nBudget cap: none (no spending limit)\nUse /budget set <usd> "
         "to set a budget cap.",
         true},
        {"/budget  show",
         {},
         "Current session cost: none\nBudget cap: none (no spending limit)\nUse /budget set <usd> "
         "to set a budget cap.",
         true},
        {"/budget set 12.5", {op::SetBudget{12.5}}, "Setting budget cap to $12.50", true},
        {"/budget set 0", {}, budget_usage},
        {"/budget set -5", {}, budget_usage},
        {"/budget set x", {}, budget_usage},
        {"/budget off",
         {op::SetBudget{std::nullopt}},
         "Removing budget cap (no spending limit)",
         true},
        {"/budget raise", {}, "Unknown subcommand 'raise'. Use /budget [show|set <usd>|off]"},
        {"/compact",
         {},
         "Context usage: unknown\nUse /compact set <threshold> to change the compact threshold.",
         true},
        {"/compact set 0.5",
         {op::SetCompactThreshold{0.5}},
         "Setting compact threshold to 0.50",
         true},
        {"/compact set 1",
         {op::SetCompactThreshold{1.0}},
         "Setting compact threshold to 1.00",
         true},
        {"/compact set 1.01", {}, compact_usage},
        {"/compact set 0", {}, compact_usage},
        {"/compact x", {}, "Unknown subcommand 'x'. Use /compact [show|set <threshold>]"},
    });
    // The same commands once figures are known. Without the setup they read `unknown` and `none`,
    // as the first table shows.
    run_cases(
        {{"/compact",
          {},
          "Context usage: 42.5%\nUse /compact set <threshold> to change the compact threshold.",
          true},
         {"/budget",
          {},
          "Current session cost: $1.25\nBudget cap: none (no spending limit)\nUse /budget set "
          "<usd> to set a budget cap.",
          true}},
        [](ReadyState& r) {
            // Already a percentage: 42.5 prints as `42.5%`. The compact threshold, by contrast, is
            // a fraction, where 0.5 means half.
            r.context_usage_pct = 42.5;
            r.session_cost_usd = 1.25;
        });
    // A cap set is shown by /budget show and /status until /budget off.
    Driver d;
    // The cap is kept locally on submit, so the next command can show it without an engine event.
    d.submit("/budget set 5");
    d.submit("/budget show");
    EXPECT_EQ(d.last_cell().content,
              "Current session cost: none\nBudget cap: $5.00\nUse /budget set <usd> to change the "
              "cap, /budget off to remove it.");
    d.submit("/status");
    // With no cost known, `/status` prints `$0.00 spent` where `/budget` says `none`.
    EXPECT_NE(d.last_cell().content.find("**Budget:**  $5.00 cap, $0.00 spent"), std::string::npos)
        << d.last_cell().content;
    d.submit("/budget off");
    d.submit("/status");
    EXPECT_NE(d.last_cell().content.find("**Budget:**  no cap, $0.00 spent"), std::string::npos);
}

// `delete` with one id sends SessionDelete, with several a single batch op. The word `messages` is
// tested before ids, so `delete messages 3` deletes by message count and is not a batch of two
// ids. `prune` sends the same op under a different notice and refuses -1, x and a missing number.
// `name` takes the whole rest as the title; `rename` takes the first word as the id and the rest
// as the title.
TEST(SlashSession, Subcommands) {
    const std::string prune_usage =
        "Usage: /session prune <n> — deletes sessions with ≤ n messages";
    run_cases({
        {"/session", {op::SessionList{}}, ""},
        {"/sessions", {op::SessionList{}}, ""},
        {"/session  list", {op::SessionList{}}, ""},
        {"/session name My Project",
         {op::SessionName{"My Project"}},
         "Naming current session: 'My Project'"},
        {"/session name", {}, "Usage: /session name <title>"},
        {"/session rename 42 My Project", {op::SessionRename{"42", "My Project"}}, ""},
        {"/session rename 42", {}, "Usage: /session rename <id> <title>"},
        {"/session delete abc", {op::SessionDelete{"abc"}}, ""},
        {"/session delete abc def ghi", {op::SessionDeleteBatch{{"abc", "def", "ghi"}}}, ""},
        {"/session rm abc def", {op::SessionDeleteBatch{{"abc", "def"}}}, ""},
        {"/session delete",
         {},
         "Usage: /session delete <id> [<id2> ...] | /session delete messages <n>"},
        {"/session delete messages 3",
         {op::SessionDeleteMessages{3}},
         "Deleting sessions with ≤ 3 messages...",
         true},
        {"/session delete messages",
         {},
         "Usage: /session delete messages <n> — deletes sessions with ≤ n messages"},
        {"/session prune 3",
         {op::SessionDeleteMessages{3}},
         "Pruning sessions with ≤ 3 messages...",
         true},
        {"/session prune -1", {}, prune_usage},
        {"/session prune x", {}, prune_usage},
        {"/session prune", {}, prune_usage},
        {"/session switch s1", {op::SessionSwitch{"s1"}}, "Switching to session 's1'..."},
        {"/session switch", {}, "Usage: /session switch <id>"},
    });
    Driver d;
    d.submit("/session open 3");
    // Only the beginning is pinned, so the usage list can grow at its end without breaking this.
    EXPECT_TRUE(
        d.last_cell().content.starts_with("Unknown /session command. Usage:\n/session list "));
}

// Names that go to `edit` and `delete` may hold only letters, digits, '-' and '_', so `../etc` and
// `a/b` are refused before any op is made. `run` takes the first word as the name and the rest as
// input, empty if absent. The 1 in SpawnAgent is the run number, which starts again with each
// row's new Driver.
TEST(SlashAgent, Subcommands) {
    run_cases({
        {"/agent list", {op::AgentList{}}, ""},
        {"/agent edit", {}, "Usage: /agent edit <name>"},
        {"/agent edit coder", {op::AgentLoad{"coder"}}, "Loading agent 'coder' for editing..."},
        {"/agent edit ../etc", {}, "Invalid name '../etc': use only letters, digits, '-' and '_'."},
        {"/agent rm", {}, "Usage: /agent rm <name>"},
        {"/agent rm coder", {op::AgentDelete{"coder"}}, ""},
        {"/agent delete a/b", {}, "Invalid name 'a/b': use only letters, digits, '-' and '_'."},
        {"/agent watch", {op::WatchAgent{std::nullopt}}, ""},
        {"/agent watch 7", {op::WatchAgent{"7"}}, ""},
        {"/agent run", {}, "Usage: /agent run <name> [input]"},
        {"/agent run reviewer check the parser",
         {op::SpawnAgent{1, "reviewer", "check the parser"}},
         ""},
        {"/agent run reviewer", {op::SpawnAgent{1, "reviewer", ""}}, ""},
        {"/agent reviewer",
         {},
         "`/agent reviewer` is deprecated. Use `/agent run reviewer` to run an agent."},
    });
    Driver d;
    d.submit("/agent");
    EXPECT_TRUE(d.last_cell().content.starts_with("## Agent Commands\n\n/agent list"));
    d.submit("/agent help");
    EXPECT_TRUE(
        d.last_cell().content.ends_with("Agents are stored as TOML files in ~/.zorvinta/agents/"));
}

TEST(SlashAgent, RunsAreNumberedAndListed) {
    Driver d;
    // The middle line has no name and gets only the usage text. It must neither add a run nor use
    // up a number, so `b` becomes run 2 and the next number is 3.
    d.submit("/agent run a x").submit("/agent run").submit("/agent run b");
    // Fatal, because the lines below index both runs.
    ASSERT_EQ(d.ready().agent_runs.size(), 2u);
    EXPECT_EQ(d.ready().agent_runs[0].result_num, 1u);
    EXPECT_EQ(d.ready().agent_runs[1].result_num, 2u);
    EXPECT_EQ(d.ready().agent_runs[1].status, RunStatus::Running);
    EXPECT_EQ(d.ready().next_result_num, 3u);
    // "started..." once the engine says so; an agent that does not exist never reads as started.
    d.event(ev::AgentStarted{2, "b", ""});
    EXPECT_EQ(d.last_cell().content, "Agent 'b' [#2] started...");
    // Run 1 fails without ever having had a started event, so its reason arrives in the completion
    // alone.
    d.event(ev::AgentCompleted{1, "a", "Agent 'a' not found", false});
    for (const auto& cell : d.ready().transcript.cells)
        EXPECT_NE(cell.content, "Agent 'a' [#1] started...");
    d.event(ev::AgentCompleted{2, "b", "done", true});
    // Run numbers start at 1 and the list at 0, so run 2 sits at index 1.
    EXPECT_EQ(d.ready().agent_runs[1].output, "done");
    // The mention names the agent and the run number. It is replaced by that run's stored output
    // between marker lines, while `use ` before it and ` now` after it stay as typed. This needs
    // the completion event above, which supplies `done`.
    d.submit("use @agent b 2 now");
    EXPECT_EQ(d.ops(),
              (std::vector<EngineOp>{prompt("use \n── Agent 'b' [#2] ──\ndone\n── End ──\n now")}));
}

TEST(SlashAgent, NewOpensTheWizard) {
    Driver d;
    d.submit("/agent new");
    auto* w = d.st.as<WizardState>();
    // Stops the test before `w` is dereferenced, since `as` yields null when another state is
    // active.
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->step, WizardStep::Name);
    // The typed command must not spill over into the wizard's first field.
    EXPECT_TRUE(w->input.empty());
    EXPECT_TRUE(is_none(d.fx));
}

// `run` has no op of its own: it sends a prompt asking for run_skill, so those rows end in a
// running turn. For `install` the options may come in either order, and `--run-as` falls back to
// `inline`. A quoted description ends at its closing quote or, without one, at the end of the
// line; `--desc` with no value gives an empty description.
TEST(SlashSkill, Subcommands) {
    run_cases({
        {"/skill list", {op::SkillList{}}, ""},
        {"/skill show", {}, "Usage: /skill show <name>"},
        {"/skill show lint", {op::SkillShow{"lint"}}, ""},
        {"/skill delete", {}, "Usage: /skill delete <name>"},
        {"/skill delete lint", {op::SkillDelete{"lint"}}, ""},
        {"/skill delete ../x", {}, "Invalid name '../x': use only letters, digits, '-' and '_'."},
        {"/skill run", {prompt("Use run_skill to execute the '' skill")}, ""},
        {"/skill run lint src/",
         {prompt("Use run_skill to execute the 'lint' skill with: src/")},
         ""},
        {"/skill install",
         {},
         "Usage: /skill install <name> [--desc \"...\"] [--run-as inline|subagent]\nContent is "
         "added by editing the file after creation."},
        // The engine answers once, with the file's place; a quoted description is whole.
        {"/skill install docs --run-as subagent --desc notes",
         {op::SkillInstall{"docs", "notes", "subagent", "", "project"}},
         ""},
        {"/skill install docs --desc \"two words\" --run-as subagent",
         {op::SkillInstall{"docs", "two words", "subagent", "", "project"}},
         ""},
        {"/skill install docs --desc \"unclosed quote",
         {op::SkillInstall{"docs", "unclosed quote", "inline", "", "project"}},
         ""},
        {"/skill install docs --desc", {op::SkillInstall{"docs", "", "inline", "", "project"}}, ""},
        {"/skill install a/b", {}, "Invalid name 'a/b': use only letters, digits, '-' and '_'."},
        {"/skill lint",
         {},
         "`/skill lint` is deprecated. Use `/skill run lint` to execute a skill."},
    });
    Driver d;
    d.submit("/skill");
    EXPECT_TRUE(d.last_cell().content.starts_with("## Skill Commands\n\n/skill list"));
    // Set by hand to stand for an earlier cancelled turn. The submit has to start a turn that this
    // leftover flag does not silence, or the text event after it would add no block.
    d.ready().turn_cancelled = true;
    d.submit("/skill run lint").event(ev::TextDelta{"running"});
    ASSERT_EQ(d.streaming().blocks.size(), 1u);  // the new turn's events are shown
}

// Server arguments are split at every single blank, so `a  b` becomes three arguments with an
// empty one in the middle. `/persona activate` and `/persona delete` without an id print their
// usage and also request the list, unlike the other usage errors here, which send nothing.
TEST(SlashMcpPersona, Subcommands) {
    run_cases({
        {"/mcp list", {op::McpList{}}, ""},
        {"/mcp tools", {}, "Usage: /mcp tools <name>"},
        {"/mcp tools fs", {op::McpListTools{"fs"}}, ""},
        {"/mcp remove fs", {op::McpRemove{"fs"}}, ""},
        {"/mcp register fs npx -y server-fs /tmp",
         {op::McpRegister{"fs", "npx", {"-y", "server-fs", "/tmp"}}},
         ""},
        {"/mcp register fs npx", {op::McpRegister{"fs", "npx", {}}}, ""},
        {"/mcp register fs npx a  b", {op::McpRegister{"fs", "npx", {"a", "", "b"}}}, ""},
        {"/mcp register fs", {}, "Usage: /mcp register <name> <command> [args...]"},
        {"/mcp update fs node s.js", {op::McpUpdate{"fs", "node", {"s.js"}}}, ""},
        {"/mcp tool fs", {}, "Unknown /mcp subcommand 'tool'. Use /mcp help for usage."},
        {"/persona", {op::PersonaList{}}, ""},
        {"/persona activate p1", {op::PersonaActivate{"p1"}}, ""},
        {"/persona activate",
         {op::PersonaList{}},
         "Usage: /persona activate <id>\n  Use `/persona list` to see available personas."},
        {"/persona deactivate", {op::PersonaDeactivate{}}, ""},
        {"/persona delete",
         {op::PersonaList{}},
         "Usage: /persona delete <id>\n  Use `/persona list` to see available personas."},
        {"/persona delete p1", {op::PersonaDelete{"p1"}}, ""},
        {"/persona promote reviewer",
         {op::PersonaPromote{"reviewer", false}},
         "Promoting agent 'reviewer' to persona...",
         true},
        {"/persona promote",
         {},
         "Usage: /persona promote <agent-name>\n  Promote an agent to a persona.\n  Use `/agent "
         "list` to see available agents."},
    });
    Driver d;
    d.submit("/persona demote x");
    EXPECT_TRUE(d.last_cell().content.starts_with(
        "Unknown subcommand 'demote'. Usage:\n/persona list — list personas\n"));
    d.submit("/mcp");
    EXPECT_TRUE(d.last_cell().content.starts_with("## MCP Commands\n\n"));
}

TEST(SlashScopeLogs, Subcommands) {
    // Captures nothing, which lets the `+` below turn it into the function pointer that
    // `run_cases` takes. The first table runs without it and so sees no scope set.
    auto with_scope = [](ReadyState& r) { r.scope = {"src", "docs"}; };
    // `/scope set` drops extra blanks, so `docs  tests` gives two paths. For `/logs` and `/events`
    // the rest is split only once, at the first blank: `list --type tool` becomes `list` and the
    // single string `--type tool`, with the first word also passed as the subcommand. A bare
    // `/logs` means `list` with no arguments.
    run_cases({
        {"/scope",
         {},
         "Current perception scope: nothing set (writes are refused everywhere but in the "
         "assistant's own folders until /scope set <path> or /scope add <path> names a folder)",
         true},
        {"/scope set src docs  tests",
         {op::SetScope{{"src", "docs", "tests"}}},
         "Changing perception scope to: src, docs, tests",
         true},
        {"/scope set",
         {},
         "Usage: /scope set <path> [<path2> ...] — replace the perception scope group"},
        {"/scope clear",
         {op::SetScope{{}}},
         "Clearing perception scope: writes are refused everywhere but in the assistant's own "
         "folders until /scope set <path> or /scope add <path> names a folder",
         true},
        {"/scope reset",
         {},
         "Unknown /scope subcommand 'reset'. Usage: /scope [show|set|add|remove|list|clear]"},
        {"/scope add", {}, "Usage: /scope add <path> — add a directory to the scope group"},
        {"/logs", {op::Events{"list", {}}}, ""},
        {"/logs prune 30d", {op::Events{"prune", {"prune", "30d"}}}, ""},
        {"/events list --type tool", {op::Events{"list", {"list", "--type tool"}}}, ""},
        {"/logs  summary", {op::Events{"", {"", "summary"}}}, ""},
    });
    // SetScope carries the whole resulting group, not the change. Starting from src and docs,
    // removing `src` sends just docs, adding `src` again sends it twice, and removing the absent
    // `lib` sends the group as it was.
    run_cases(
        {
            {"/scope list",
             {},
             "Current perception scope: 2 directories:\n  [0] src\n  [1] docs",
             true},
            {"/scope add src",
             {op::SetScope{{"src", "docs", "src"}}},
             "Adding scope directory: src",
             true},
            {"/scope remove lib",
             {op::SetScope{{"src", "docs"}}},
             "Removing scope directory: lib",
             true},
            {"/scope remove src", {op::SetScope{{"docs"}}}, "Removing scope directory: src", true},
        },
        +with_scope);
}

}  // namespace
}  // namespace zv::app_state
