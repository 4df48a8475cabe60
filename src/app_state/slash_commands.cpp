// The slash commands of the prompt line: recognising a command word at the start of a submitted
// line and answering it with notices and at most one engine command.
#include <fmt/format.h>

#include "app_state/reducer_internal.hpp"
#include "app_state/slash.hpp"
#include "app_state/state_helpers.hpp"
#include "app_state/state_text.hpp"

namespace zv::app_state::reducer {
namespace {

using text::part;
using text::split_n;
using text::trim;

// Turns a submitted line such as "/budget set 5" into notices, changes of the ready state and one
// Effects value. run_slash_command picks a handler by the start of the line and hands it this
// bundle of references. Handlers that take arguments split the line themselves: part 0 is the
// command word, and the last part keeps the rest of the line. plain and send both overwrite out,
// so the later call decides the result. Mode, model and budget cap change here together with the
// engine command, while a new scope is only requested from the engine.
struct Cmd {
    AppState& st;
    ReadyState& r;
    Ctx& cx;
    Effects& out;

    // Empties out after the notice. A handler that wants both a plain notice and an engine command
    // must therefore call plain first and send second; the other way round the command would be
    // lost.
    void plain(std::string t) {
        cx.notice(r.transcript, std::move(t));
        out = none();
    }
    // Leaves out as it was, unlike plain. A handler that only shows folded text has to set out to
    // none() itself.
    void folded(std::string t) { cx.notice(r.transcript, std::move(t), true); }
    // Replaces what out held, so a second send in one handler would drop the first command.
    void send(EngineOp o) { out = cmd(std::move(o)); }
    // Refuses a name that would not be a safe file name; true when it was refused.
    bool refuse_name(std::string_view name) {
        // The notice is already written when this returns true, so the caller only has to return.
        if (valid_extension_name(name)) return false;
        plain(invalid_name_text(name));
        return true;
    }
};

// An absent cost reads "none", which keeps it apart from a known cost of zero, shown as "$0.00".
std::string money(std::optional<double> usd) {
    return usd ? "$" + text::fixed(*usd, 2) : std::string("none");
}

void help(Cmd& c, std::string_view t) {
    // Splitting in two makes everything after the command word one argument, so "/help mode plan"
    // looks up "mode plan" and finds nothing. "/help /mode" works like "/help mode" because
    // find_command drops the slash.
    auto arg = trim(part(split_n(t, 2), 1));
    if (arg.empty()) {
        std::string out = "# Slash Commands\n\n";
        const SlashCommand* previous = nullptr;
        for (const auto& command : slash_commands()) {
            // A heading is written whenever the category differs from that of the row before, not
            // once for each category. The table ends with clear, a Basic row after the System
            // rows, so "Basic" is printed a second time above it.
            if (!previous || previous->category != command.category)
                out += fmt::format("\n\u2500\u2500 {} \u2500\u2500\n",
                                   category_label(command.category));
            // The name is padded to eight columns. The longest names, such as "compact", have
            // seven letters, so the descriptions line up; a name of nine or more would push its
            // own out of line.
            out += fmt::format("  /{:<8} {}\n", command.name, command.description);
            previous = &command;
        }
        out += "\nUse /help <command> for detailed usage.\n";
        c.plain(std::move(out));
        return;
    }
    const auto* command = find_command(arg);
    if (!command) {
        c.plain(fmt::format("Unknown command '/{}'. Use /help to see all commands.", arg));
        return;
    }
    std::string aliases;
    if (!command->aliases.empty()) {
        // The slash before the first alias stands in this text, and the loop adds ", /" only from
        // the second on. For exit the line reads "Aliases: /quit".
        aliases = "\nAliases: /";
        for (std::size_t i = 0; i < command->aliases.size(); ++i) {
            if (i) aliases += ", /";
            aliases += command->aliases[i];
        }
    }
    c.plain(fmt::format("# /{}\n\n{}{}\n", command->name, command->usage, aliases));
}

// Shows the mode when no argument follows and switches otherwise. An unknown word leaves both the
// state and the engine as they were.
void mode(Cmd& c, std::string_view t) {
    auto parts = split_n(t, 2);
    if (parts.size() < 2) {
        c.folded(fmt::format(
            "Current mode: **{}**\n\nAvailable modes: plan, ask, act, yolo\nUse /mode <mode> to "
            "switch.",
            mode_display(c.r.mode)));
        c.out = none();
        return;
    }
    // Lowercased before the comparison, so "/mode Plan" works; the notice for an unknown mode
    // shows the lowercased word too.
    auto arg = text::lower(trim(parts[1]));
    std::optional<InteractionMode> m;
    if (arg == "plan") m = InteractionMode::Plan;
    if (arg == "ask") m = InteractionMode::Ask;
    if (arg == "act") m = InteractionMode::Act;
    if (arg == "yolo") m = InteractionMode::Yolo;
    if (!m) {
        c.plain(fmt::format("Unknown mode '{}'. Available: plan, ask, act, yolo", arg));
        return;
    }
    // The state's mode is what every later prompt carries, so it changes together with the
    // engine's: the mode shown is always the mode in force.
    c.r.mode = *m;
    c.folded(fmt::format("Switching to mode: **{}**", mode_display(*m)));
    c.send(op::SetMode{*m});
}

// The cap and what the session spent: "$5.00 cap, $0.12 spent", "no cap, $0.12 spent".
std::string budget_text(const ChatState& r) {
    // An absent cost counts as zero here and reads "$0.00 spent", whereas money() would say
    // "none".
    auto spent = "$" + text::fixed(r.session_cost_usd.value_or(0), 2) + " spent";
    if (!r.budget_cap_usd) return "no cap, " + spent;
    return "$" + text::fixed(*r.budget_cap_usd, 2) + " cap, " + spent;
}

// Answers from the stored state alone, so nothing is asked of the engine.
void status(Cmd& c) {
    const auto& r = c.r;
    std::string scope = r.scope.empty() ? "nothing set (full access)" : join(r.scope, ", ");
    c.plain(fmt::format(
        "## System Status\n\n**Mode:**    {}\n**Model:**   {} (secondary: {})\n**Scope:**   "
        "{}\n**Budget:**  {}\n**Session tokens:** {} in / {} out",
        mode_display(r.mode), r.model, r.secondary_model.value_or("none"), scope, budget_text(r),
        r.session_input_tokens, r.session_output_tokens));
}

// Shows, lists or sets the model. Splitting in three leaves the whole rest of the line as the name
// after "set".
void model(Cmd& c, std::string_view t) {
    auto parts = split_n(t, 3);
    auto sub = part(parts, 1);
    if (sub.empty() || sub == "show") {
        c.folded(fmt::format("Active model: {}\nSecondary model: {}\nAvailable: [{}]", c.r.model,
                             c.r.secondary_model.value_or("none"), join(c.r.models, ", ")));
        c.out = none();
    } else if (sub == "list") {
        // The list is the model popup (↑/↓ switch); without models the answer is a notice.
        if (c.r.models.empty()) {
            c.plain(fmt::format("No models configured. Active model: {}", c.r.model));
            return;
        }
        // Opening the popup also closes the settings and drops the session picker, so these are
        // not open at the same time. The login password is wiped in the same step and does not
        // stay in memory behind the popup.
        c.r.model_popup_open = true;
        c.r.settings_open = false;
        text::wipe(c.r.login_password);
        c.r.session_picker.reset();
        c.out = none();
    } else if (sub == "set") {
        auto name = trim(part(parts, 2));
        if (name.empty()) {
            c.plain("Usage: /model set <name> \u2014 switch to a specific model");
            return;
        }
        // The state takes the new name at once, without waiting for the engine's answer.
        c.r.model = std::string(name);
        // A name that is not in the list is accepted and added, so the popup can show the active
        // model. The check keeps a repeated set from adding it twice.
        if (!position_of(c.r.models, c.r.model)) c.r.models.push_back(c.r.model);
        c.folded(fmt::format("Switching model to: {}", name));
        c.send(op::SwitchModel{std::string(name)});
    } else {
        // Any other word is taken for a model name typed directly. Nothing is switched; the notice
        // repeats the word in the form that works.
        c.plain(fmt::format(
            "Use `/model set {}` to switch models (direct `/model <name>` is deprecated).", sub));
    }
}

// Shows, sets or removes the cap. The state and the engine are changed in the same branch, so the
// cap shown by /budget and /status follows the one sent.
void budget(Cmd& c, std::string_view t) {
    auto parts = split_n(t, 3);
    auto sub = part(parts, 1);
    if (sub.empty() || sub == "show") {
        // The cap in force is shown beside the cost: after /budget set this is where a user looks
        // for it, and a cost alone cannot tell them whether they are still capped.
        if (c.r.budget_cap_usd)
            c.folded(fmt::format(
                "Current session cost: {}\nBudget cap: ${}\nUse /budget set <usd> to change "
                "the cap, /budget off to remove it.",
                money(c.r.session_cost_usd), text::fixed(*c.r.budget_cap_usd, 2)));
        else
            c.folded(fmt::format(
                "Current session cost: {}\nBudget cap: none (no spending limit)\nUse /budget set "
                "<usd> to set a budget cap.",
                money(c.r.session_cost_usd)));
        c.out = none();
    } else if (sub == "set") {
        auto amount = text::parse_number(trim(part(parts, 2)));
        // Written as a negated comparison so that not-a-number is refused along with zero and
        // negative amounts, since every comparison with it is false.
        if (!amount || !(*amount > 0)) {
            c.plain("Usage: /budget set <usd> \u2014 set a positive budget amount");
            return;
        }
        // Only the notice is rounded to two decimals; the state and the engine receive the amount
        // as parsed. "/budget set 5" shows "$5.00" and sends 5.
        c.folded(fmt::format("Setting budget cap to ${}", text::fixed(*amount, 2)));
        c.r.budget_cap_usd = *amount;
        c.send(op::SetBudget{*amount});
    } else if (sub == "off") {
        // The budget notices point here; an absent cap means unlimited spending.
        c.folded("Removing budget cap (no spending limit)");
        c.r.budget_cap_usd.reset();
        // The absent value tells the engine that there is no cap. A zero would be a number, and
        // "set" refuses it.
        c.send(op::SetBudget{std::nullopt});
    } else {
        c.plain(fmt::format("Unknown subcommand '{}'. Use /budget [show|set <usd>|off]", sub));
    }
}

// The threshold is not kept in the state here: "show" reports how full the context is, and "set"
// only passes the value on.
void compact(Cmd& c, std::string_view t) {
    auto parts = split_n(t, 3);
    auto sub = part(parts, 1);
    if (sub.empty() || sub == "show") {
        // The stored figure is already a percentage, so the sign is added without multiplying.
        // Before a figure is known the text is "unknown".
        auto usage = c.r.context_usage_pct ? text::fixed(*c.r.context_usage_pct, 1) + "%"
                                           : std::string("unknown");
        c.folded("Context usage: " + usage +
                 "\nUse /compact set <threshold> to change the compact threshold.");
        c.out = none();
    } else if (sub == "set") {
        auto value = text::parse_number(trim(part(parts, 2)));
        // The threshold is a fraction above 0 and up to 1 inclusive: 0.8 and 1 pass, while 0, 80
        // and not-a-number get the usage text.
        if (!value || !(*value > 0 && *value <= 1)) {
            c.plain(
                "Usage: /compact set <0.0-1.0> \u2014 set a compact threshold between 0.0 and 1.0");
            return;
        }
        c.folded(fmt::format("Setting compact threshold to {}", text::fixed(*value, 2)));
        c.send(op::SetCompactThreshold{*value});
    } else {
        c.plain(fmt::format("Unknown subcommand '{}'. Use /compact [show|set <threshold>]", sub));
    }
}

void session(Cmd& c, std::string_view t) {
    // Four parts give the sub-command, one word in a and the rest of the line in b. "/session
    // rename 7 My talk" gives a = "7" and b = "My talk".
    auto parts = split_n(t, 4);
    auto sub = part(parts, 1);
    auto a = trim(part(parts, 2));
    auto b = trim(part(parts, 3));
    if (sub.empty() || sub == "list") {
        c.send(op::SessionList{});
    } else if (sub == "name") {
        // The title is the whole rest of the line, spaces included.
        auto title = trim(part(split_n(t, 3), 2));
        if (title.empty()) {
            c.plain("Usage: /session name <title>");
            return;
        }
        c.plain(fmt::format("Naming current session: '{}'", title));
        c.send(op::SessionName{std::string(title)});
    } else if (sub == "prune") {
        auto n = text::parse_count(a);
        if (!n) {
            c.plain("Usage: /session prune <n> \u2014 deletes sessions with \u2264 n messages");
            return;
        }
        c.folded(fmt::format("Pruning sessions with \u2264 {} messages...", *n));
        // The same engine command as "/session delete messages <n>", so a change to one form has
        // to be made in the other as well.
        c.send(op::SessionDeleteMessages{*n});
    } else if (sub == "delete" || sub == "rm") {
        // "messages" directly after delete is a keyword and not an id, so this test must come
        // before the branches that take a as an id.
        if (a == "messages") {
            auto n = text::parse_count(b);
            if (!n) {
                c.plain(
                    "Usage: /session delete messages <n> \u2014 deletes sessions with \u2264 n "
                    "messages");
                return;
            }
            c.folded(fmt::format("Deleting sessions with \u2264 {} messages...", *n));
            c.send(op::SessionDeleteMessages{*n});
        } else if (a.empty()) {
            c.plain("Usage: /session delete <id> [<id2> ...] | /session delete messages <n>");
        } else if (b.empty()) {
            // One id goes out as a single delete, several as a batch. "/session delete x1 x2 x3"
            // starts the batch with a, then adds "x2" and "x3" from b.
            c.send(op::SessionDelete{std::string(a)});
        } else {
            std::vector<std::string> ids{std::string(a)};
            for (auto& w : text::split_white_space(b)) ids.push_back(std::move(w));
            c.send(op::SessionDeleteBatch{std::move(ids)});
        }
    } else if (sub == "switch") {
        if (a.empty()) {
            c.plain("Usage: /session switch <id>");
            return;
        }
        // The plain notice comes before send, which then fills the out that plain has emptied.
        c.plain(fmt::format("Switching to session '{}'...", a));
        c.send(op::SessionSwitch{std::string(a)});
    } else if (sub == "rename") {
        if (a.empty() || b.empty()) {
            c.plain("Usage: /session rename <id> <title>");
            return;
        }
        c.send(op::SessionRename{std::string(a), std::string(b)});
    } else {
        c.plain(
            "Unknown /session command. Usage:\n"
            "/session list                \u2014 List all sessions\n"
            "/session name <title>         \u2014 Name the current session\n"
            "/session switch <id_or_title>   \u2014 Switch to a session\n"
            "/session delete <id>            \u2014 Delete a session\n"
            "/session delete <id1> <id2>...  \u2014 Batch delete by IDs\n"
            "/session prune <n>             \u2014 Delete sessions with \u2264n messages\n"
            "/session delete messages <n>    \u2014 (same as /session prune)\n"
            "/session rename <id> <title>    \u2014 Rename a session");
    }
}

// Splitting in three makes a the whole rest of the line. For edit and rm a name with spaces is
// therefore checked as one name, and its later words are not dropped.
void agent(Cmd& c, std::string_view t) {
    auto parts = split_n(t, 3);
    auto sub = part(parts, 1);
    auto a = trim(part(parts, 2));
    if (sub.empty() || sub == "help") {
        c.plain(
            "## Agent Commands\n\n"
            "/agent list          \u2014 List all agents\n"
            "/agent new           \u2014 Create a new agent (TUI wizard)\n"
            "/agent edit <name>   \u2014 Edit an agent\n"
            "/agent rm <name>     \u2014 Delete an agent\n"
            "/agent watch         \u2014 List running agents\n"
            "/agent watch <id>    \u2014 Watch a running agent's log\n"
            "/agent run <name>    \u2014 Run an agent directly (use /agent run, not /agent "
            "<name>)\n\n"
            "Agents are stored as TOML files in ~/.zorvinta/agents/");
    } else if (sub == "list") {
        c.send(op::AgentList{});
    } else if (sub == "new") {
        // The ready state is moved out and handed to the wizard, so c.r must not be read or
        // written after this line. c.out is a separate object and can still be set.
        ReadyState kept = std::move(c.r);
        open_wizard(c.st, std::move(kept), "", "", "", "", false);
        c.out = none();
    } else if (sub == "edit") {
        if (a.empty()) {
            c.plain("Usage: /agent edit <name>");
            return;
        }
        // The empty name is handled before this, so it gets the usage text instead of the notice
        // about invalid names. The check must come before send, because the engine command carries
        // the name as typed.
        if (c.refuse_name(a)) return;
        c.plain(fmt::format("Loading agent '{}' for editing...", a));
        c.send(op::AgentLoad{std::string(a)});
    } else if (sub == "rm" || sub == "delete") {
        if (a.empty()) {
            c.plain("Usage: /agent rm <name>");
            return;
        }
        if (c.refuse_name(a)) return;
        c.send(op::AgentDelete{std::string(a)});
    } else if (sub == "watch") {
        // Without an id the command carries an absent value, which the help text above describes
        // as listing the running agents. With an id it asks for that one agent.
        c.send(op::WatchAgent{a.empty() ? std::nullopt : std::optional<std::string>(a)});
    } else if (sub == "run") {
        // Cuts the rest at its first space. "/agent run docs tidy the index" gives the name "docs"
        // and the input "tidy the index".
        auto rest = part(parts, 2);
        auto space = rest.find(' ');
        auto name = trim(rest.substr(0, space));
        // Without a space the input must be set to empty explicitly: npos + 1 wraps to 0, and
        // substr(0) would return the name again as input.
        auto input =
            space == std::string_view::npos ? std::string_view{} : trim(rest.substr(space + 1));
        if (name.empty()) {
            c.plain("Usage: /agent run <name> [input]");
            return;
        }
        if (c.refuse_name(name)) return;
        // The number goes into both the stored run and the engine command, which ties the two
        // together. Advancing the counter here keeps two runs from sharing one.
        auto n = c.r.next_result_num++;
        // The run is listed as running before the engine has answered, and only after the name has
        // passed the check, so a refused name leaves no entry.
        c.r.agent_runs.push_back(AgentRun{std::string(name), std::string(input), "", n, true,
                                          RunStatus::Running, false});
        c.send(op::SpawnAgent{n, std::string(name), std::string(input), std::nullopt});
    } else {
        c.plain(fmt::format("`/agent {}` is deprecated. Use `/agent run {}` to run an agent.", sub,
                            sub));
    }
}

void skill(Cmd& c, std::string_view t) {
    auto parts = split_n(t, 4);
    auto sub = part(parts, 1);
    auto a = trim(part(parts, 2));
    auto b = trim(part(parts, 3));
    if (sub.empty() || sub == "help") {
        c.plain(
            "## Skill Commands\n\n"
            "/skill list              \u2014 List all available skills\n"
            "/skill show <name>       \u2014 Show a skill's details\n"
            "/skill install <name>    \u2014 Create a new skill (edit file to add content)\n"
            "/skill delete <name>     \u2014 Delete a skill\n"
            "/skill run <name>        \u2014 Execute a skill (use /skill run, not /skill "
            "<name>)\n\n"
            "Skills are reusable workflow templates stored as Markdown files with YAML "
            "frontmatter.\n"
            "Call `run_skill({ name: \"<name>\", arguments: \"<task>\" })` to use one.\n\n"
            "Locations:\n"
            "  .zorvinta/skills/<name>.md   (project-level)\n"
            "  ~/.zorvinta/skills/<name>.md  (user-level)");
    } else if (sub == "list") {
        c.send(op::SkillList{});
    } else if (sub == "show") {
        if (a.empty()) {
            c.plain("Usage: /skill show <name>");
            return;
        }
        if (c.refuse_name(a)) return;
        c.send(op::SkillShow{std::string(a)});
    } else if (sub == "delete") {
        if (a.empty()) {
            c.plain("Usage: /skill delete <name>");
            return;
        }
        if (c.refuse_name(a)) return;
        c.send(op::SkillDelete{std::string(a)});
    } else if (sub == "run") {
        // A skill is run by an ordinary prompt in the current mode, not by an engine command of
        // its own. "/skill run tidy src only" submits "Use run_skill to execute the 'tidy' skill
        // with: src only".
        auto prompt = fmt::format("Use run_skill to execute the '{}' skill", a);
        if (!b.empty()) prompt = fmt::format("{} with: {}", prompt, b);
        // A new turn: late events of an earlier cancelled turn must not hide this one's.
        c.r.turn_cancelled = false;
        c.send(op::SubmitPrompt{std::move(prompt), c.r.mode});
    } else if (sub == "install") {
        if (a.empty()) {
            c.plain(
                "Usage: /skill install <name> [--desc \"...\"] [--run-as inline|subagent]\n"
                "Content is added by editing the file after creation.");
            return;
        }
        if (c.refuse_name(a)) return;
        std::string description;
        // Used when no --run-as is given. A given value is passed on as typed, without a check
        // here.
        std::string run_as = "inline";
        auto pieces = text::split_spaces(b);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // An option counts only when a word follows it, which makes the reads of pieces[i + 1]
            // below valid.
            if ((pieces[i] == "--desc" || pieces[i] == "--run-as") && i + 1 < pieces.size()) {
                if (pieces[i] == "--desc") {
                    // A quoted description runs to the word that closes the quote.
                    std::string d = pieces[i + 1];
                    // For the words "two and words" in quotes, d starts as the opening quote with
                    // "two" and takes one more word each round until it ends in a quote. The size
                    // test keeps a lone quote character from counting as both opening and closing.
                    // Without a closing quote the description takes all words to the end, where
                    // the i + 2 bound stops the loop.
                    if (d.starts_with('"'))
                        while ((d.size() < 2 || !d.ends_with('"')) && i + 2 < pieces.size())
                            d += " " + pieces[++i + 1];
                    std::string_view v = d;
                    while (v.starts_with('"')) v.remove_prefix(1);
                    while (v.ends_with('"')) v.remove_suffix(1);
                    description = std::string(v);
                } else {
                    run_as = pieces[i + 1];
                }
                // Steps over the value. The joining loop has already moved i forward for each
                // extra word, so one step is enough for long descriptions too.
                ++i;
            } else if (pieces[i] == "--desc" || pieces[i] == "--run-as") {
                break;  // an option word at the very end is ignored
            } else {
                // The first word that is not an option ends the reading, and the words after it
                // are ignored.
                break;
            }
        }
        // The engine says once where the file was made (or why not).
        c.send(op::SkillInstall{std::string(a), std::move(description), std::move(run_as), "",
                                "project"});
    } else {
        c.plain(fmt::format("`/skill {}` is deprecated. Use `/skill run {}` to execute a skill.",
                            sub, sub));
    }
}

void mcp(Cmd& c, std::string_view t) {
    auto parts = split_n(t, 4);
    auto sub = part(parts, 1);
    auto a = trim(part(parts, 2));
    auto b = trim(part(parts, 3));
    if (sub.empty() || sub == "help") {
        c.plain(
            "## MCP Commands\n\n"
            "/mcp list              \u2014 List all registered MCP servers\n"
            "/mcp register <name> <command> [args...] \u2014 Register a new MCP server\n"
            "/mcp remove <name>     \u2014 Remove an MCP server\n"
            "/mcp update <name> <command> [args...]   \u2014 Update an MCP server's command\n"
            "/mcp tools <name>      \u2014 List tools exposed by a server\n"
            "/mcp help              \u2014 Show this help\n");
    } else if (sub == "list") {
        c.send(op::McpList{});
    } else if (sub == "tools") {
        if (a.empty()) return c.plain("Usage: /mcp tools <name>");
        c.send(op::McpListTools{std::string(a)});
    } else if (sub == "remove") {
        if (a.empty()) return c.plain("Usage: /mcp remove <name>");
        c.send(op::McpRemove{std::string(a)});
    } else if (sub == "register" || sub == "update") {
        // Both parts are required. A non-empty b also guarantees a first piece, which the front()
        // call below depends on.
        if (a.empty() || b.empty())
            return c.plain(fmt::format("Usage: /mcp {} <name> <command> [args...]", sub));
        // "/mcp register files npx server --root" gives the name "files", the command "npx" and
        // the arguments "server" and "--root".
        auto pieces = text::split_spaces(b);
        std::string command = pieces.front();
        std::vector<std::string> args(pieces.begin() + 1, pieces.end());
        if (sub == "register")
            c.send(op::McpRegister{std::string(a), std::move(command), std::move(args)});
        else
            c.send(op::McpUpdate{std::string(a), std::move(command), std::move(args)});
    } else {
        c.plain(fmt::format("Unknown /mcp subcommand '{}'. Use /mcp help for usage.", sub));
    }
}

void persona(Cmd& c, std::string_view t) {
    auto parts = split_n(t, 3);
    auto sub = part(parts, 1);
    auto a = trim(part(parts, 2));
    // Answers a missing id with the usage text and then the list of personas to choose from. The
    // notice goes straight to cx because send sets out right after it.
    auto usage_then_list = [&](std::string text) {
        c.cx.notice(c.r.transcript, std::move(text));
        c.send(op::PersonaList{});
    };
    if (sub.empty() || sub == "list") {
        c.send(op::PersonaList{});
    } else if (sub == "activate") {
        if (a.empty())
            return usage_then_list(
                "Usage: /persona activate <id>\n  Use `/persona list` to see available personas.");
        c.send(op::PersonaActivate{std::string(a)});
    } else if (sub == "deactivate") {
        c.send(op::PersonaDeactivate{});
    } else if (sub == "delete") {
        if (a.empty())
            return usage_then_list(
                "Usage: /persona delete <id>\n  Use `/persona list` to see available personas.");
        c.send(op::PersonaDelete{std::string(a)});
    } else if (sub == "promote") {
        // Uses plain where the neighbouring branches also list the personas, since what is missing
        // here is the name of an agent.
        if (a.empty())
            return c.plain(
                "Usage: /persona promote <agent-name>\n  Promote an agent to a persona.\n  Use "
                "`/agent list` to see available agents.");
        if (c.refuse_name(a)) return;
        c.folded(fmt::format("Promoting agent '{}' to persona...", a));
        c.send(op::PersonaPromote{std::string(a), false});
    } else {
        c.plain(fmt::format(
            "Unknown subcommand '{}'. Usage:\n/persona list \u2014 list personas\n/persona "
            "activate <id> \u2014 activate a persona\n/persona deactivate \u2014 deactivate "
            "current\n/persona promote <agent> \u2014 promote an agent to persona\n/persona delete "
            "<id> \u2014 delete a persona",
            sub));
    }
}

// What an empty scope allows, as the write check decides it: writes only into the assistant's
// own folders, never the project's, until a folder is named.
constexpr std::string_view kEmptyScope =
    "writes are refused everywhere but in the assistant's own folders until /scope set <path> or "
    "/scope add <path> names a folder";

// c.r.scope is only read here. Each change builds the complete new list and sends it with
// op::SetScope, so the engine gets the whole scope and not a difference.
void scope(Cmd& c, std::string_view t) {
    auto parts = split_n(t, 4);
    auto sub = part(parts, 1);
    auto a = trim(part(parts, 2));
    const auto& current = c.r.scope;
    if (sub.empty() || sub == "show" || sub == "list") {
        // A single folder is shown on the same line; two or more get a count and one indexed line
        // each.
        std::string shown;
        if (current.empty())
            shown = fmt::format("nothing set ({})", kEmptyScope);
        else if (current.size() == 1)
            shown = current.front();
        else
            shown = fmt::format("{} directories:\n{}", current.size(),
                                join(indexed_path_lines(current), "\n"));
        c.folded("Current perception scope: " + shown);
        c.out = none();
    } else if (sub == "add") {
        if (a.empty())
            return c.plain("Usage: /scope add <path> \u2014 add a directory to the scope group");
        // Works on a copy, so the state keeps its old list. With "src" in scope, "/scope add docs"
        // sends "src" and "docs". A path that is already present is added again.
        auto paths = current;
        paths.emplace_back(a);
        c.folded(fmt::format("Adding scope directory: {}", a));
        c.send(op::SetScope{std::move(paths)});
    } else if (sub == "set") {
        std::vector<std::string> paths;
        // Splits in three so that the third part holds all the paths: "/scope set src docs" gives
        // two. With fewer than three parts the loop runs over an empty vector.
        for (auto w : split_n(t, 3).size() > 2 ? text::split_spaces(split_n(t, 3)[2])
                                               : std::vector<std::string>{}) {
            auto trimmed = trim(w);
            if (!trimmed.empty()) paths.emplace_back(trimmed);
        }
        // An empty list is what "clear" sends, so a set without paths is refused and cannot clear
        // the scope by accident.
        if (paths.empty())
            return c.plain(
                "Usage: /scope set <path> [<path2> ...] \u2014 replace the perception scope group");
        c.folded(fmt::format("Changing perception scope to: {}", join(paths, ", ")));
        c.send(op::SetScope{std::move(paths)});
    } else if (sub == "remove") {
        if (a.empty())
            return c.plain(
                "Usage: /scope remove <path> \u2014 remove a directory from the scope group");
        std::vector<std::string> paths;
        // Compares the text exactly, so "src/" does not remove "src". Equal entries all go at
        // once, and removing the last one sends an empty list, the same as "clear".
        for (const auto& p : current)
            if (p != a) paths.push_back(p);
        c.folded(fmt::format("Removing scope directory: {}", a));
        c.send(op::SetScope{std::move(paths)});
    } else if (sub == "clear") {
        c.folded(fmt::format("Clearing perception scope: {}", kEmptyScope));
        c.send(op::SetScope{{}});
    } else {
        c.plain(fmt::format(
            "Unknown /scope subcommand '{}'. Usage: /scope [show|set|add|remove|list|clear]", sub));
    }
}

// The arguments start at part 1 and so repeat the sub-command: "/logs prune 7d" sends the command
// "prune" with "prune" and "7d". A bare "/logs" sends "list" with no arguments.
void logs(Cmd& c, std::string_view t) {
    auto parts = split_n(t, 3);
    std::string command = parts.size() > 1 ? std::string(parts[1]) : "list";
    std::vector<std::string> args;
    for (std::size_t i = 1; i < parts.size(); ++i) args.emplace_back(parts[i]);
    c.send(op::Events{std::move(command), std::move(args)});
}

}  // namespace

// Returns true when the line was handled. On false neither the state nor out has been touched, so
// the caller can treat the line as something else. The state must be a ReadyState, because the
// pointer from as() is used without a test.
bool run_slash_command(AppState& st, std::string_view t, Ctx& cx, Effects& out) {
    auto& r = *st.as<ReadyState>();
    Cmd c{st, r, cx, out};
    auto L = t.size();
    auto starts = [&](std::string_view w) { return t.starts_with(w); };
    // The comma runs the handler, which returns nothing, and then yields true. The branches here
    // do not consult the command table, so a new command needs both a row there and a test here.
    if (L >= 6 && starts("/agent")) return agent(c, t), true;
    if (L >= 6 && starts("/skill")) return skill(c, t), true;
    if (L >= 4 && starts("/mcp")) return mcp(c, t), true;
    if (t == "/?") return help(c, t), true;
    // The tests below need at least five characters, as in "/logs" or "/help". The shorter "/mcp"
    // and "/?" therefore have to be tested above.
    if (L < 5) return false;
    if (starts("/logs")) return logs(c, t), true;
    // The alias of /logs needs its own test, since the start of the line is compared with fixed
    // words.
    if (L >= 7 && starts("/events")) return logs(c, t), true;
    if (L >= 6 && starts("/scope")) return scope(c, t), true;
    // Must stay above the test for "/mode": "/model" starts with "/mode" too and would otherwise
    // reach the wrong handler.
    if (L >= 6 && starts("/model")) return model(c, t), true;
    if (L >= 8 && starts("/session")) return session(c, t), true;
    if (starts("/help")) return help(c, t), true;
    if (starts("/mode")) return mode(c, t), true;
    if (L >= 7 && starts("/status")) return status(c), true;
    // Matches the whole line, so "/exit now" does not quit and falls through to the final false.
    if (t == "/exit" || t == "/quit") {
        // Quitting is an effect of its own and replaces out completely; no engine command goes
        // with it.
        out = {effect::Quit{}};
        return true;
    }
    if (L >= 7 && starts("/budget")) return budget(c, t), true;
    if (L >= 8 && starts("/compact")) return compact(c, t), true;
    if (L >= 8 && starts("/persona")) return persona(c, t), true;
    if (t == "/clear") {
        // Emptied before the notice is added, so that the notice is not removed with the rest. No
        // engine command is sent, so this clears the display only.
        r.transcript.cells.clear();
        r.transcript.older.reset();
        r.transcript.turn_marks.clear();
        r.transcript.held.clear();
        cx.notice(r.transcript, "\u2014 Transcript cleared \u2014");
        // A scroll position from the longer transcript would no longer fit, so the view goes back
        // to following the end.
        r.scroll = kFollowEnd;
        out = none();
        return true;
    }
    return false;
}

}  // namespace zv::app_state::reducer
