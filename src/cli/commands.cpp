// The agent, mcp and skill commands: one function each, nothing loaded but the files they show.
// Without a profile folder they fail; they never fall back to a folder named "~". What the files
// say is printed terminal-safe: a hostile file cannot send escape sequences to the terminal.
#include "cli/commands.hpp"

#include <fmt/format.h>

#include "agent/agent_def.hpp"
#include "config/mcp_config.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/utf8.hpp"
#include "skills/store.hpp"

namespace zv::cli {
namespace {

// Prints the agents, MCP servers and skills found through the profile folder, or deletes an agent
// or a skill, and turns the outcome into an exit status. Each run function checks the profile
// first, because the paths it builds dereference that optional. The agent and skill functions then
// test the command variant with early returns, so their last branch can take the remaining
// alternative directly. Fields of loaded definitions pass through terminal_safe before they are
// formatted, and no state is kept between calls.
void put(std::FILE* f, const std::string& line) {
    std::fputs(line.c_str(), f);
    std::fputc('\n', f);
}

// Gives back 1 so that a caller can print the message and leave with the failing status in one
// return statement.
int no_profile(std::FILE* err) {
    put(err, "Error: NoProfileFolder(\"the profile folder is unknown: set HOME\")");
    return 1;
}

// The separator goes before each element but the first: {"a", "b"} with ", " gives "a, b", and an
// empty vector gives an empty string.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
    return out;
}

// A value other than Subagent reads as inline, so a new run mode would need its own case here.
std::string_view mode_text(skills::SkillRunAs r) {
    return r == skills::SkillRunAs::Subagent ? "subagent" : "inline";
}

std::string_view scope_name(skills::SkillScope s) {
    switch (s) {
        case skills::SkillScope::Project:
            return "Project";
        case skills::SkillScope::User:
            return "User";
        case skills::SkillScope::Builtin:
            return "Builtin";
    }
    // Reached only for a value that no case names; without it such a value would run off the end
    // of a non-void function.
    return "Project";
}

}  // namespace

int run_agent_command(const AgentCommand& cmd, const std::optional<std::filesystem::path>& profile,
                      std::FILE* out, std::FILE* err) {
    if (!profile) return no_profile(err);
    agent::AgentManager m(*profile / ".zorvinta" / "agents");
    if (std::holds_alternative<AgentCommand::List>(cmd.v)) {
        auto defs = m.list();
        if (!defs) {
            // A person reads this: the error's own words, not its variant name and fields.
            put(err, "Error: " + defs.error().display());
            return 1;
        }
        if (defs->empty()) {
            put(out, "No agents defined.");
            return 0;
        }
        put(out, fmt::format("Agents ({}):", defs->size()));
        for (const auto& d : *defs)
            put(out, fmt::format("  {} \xE2\x80\x94 {} [model: {}]", terminal_safe(d.name),
                                 terminal_safe(d.description),
                                 terminal_safe(d.model.value_or("(default model)"))));
        return 0;
    }
    if (auto* show = std::get_if<AgentCommand::Show>(&cmd.v)) {
        // The lookup every start uses: the agent file, then the built-in agents.
        auto def = agent::find_agent_def(*profile / ".zorvinta" / "agents", show->name);
        // Two layers are unwrapped in turn: an empty outer result means the lookup itself failed,
        // an empty inner one means it worked but found no agent of that name. Both must be ruled
        // out before the double dereference below.
        if (!def) {
            put(out,
                fmt::format("Error loading agent '{}': {}", show->name, def.error().display()));
            return 1;
        }
        if (!*def) {
            put(out, fmt::format("Agent '{}' not found.", show->name));
            return 1;
        }
        const auto& d = **def;
        put(out, fmt::format("Agent: {}", terminal_safe(d.name)));
        put(out, fmt::format("  Description: {}", terminal_safe(d.description)));
        put(out, fmt::format("  Model: {}", terminal_safe(d.model.value_or("(default)"))));
        // An absent tool list prints as (all), while a list that is present but empty leaves the
        // label bare, so the two can be told apart.
        put(out,
            fmt::format("  Tools: {}", terminal_safe(d.tools ? join(*d.tools, ", ") : "(all)")));
        put(out, fmt::format("\nSystem prompt:\n{}", terminal_safe(d.system_prompt, true)));
        return 0;
    }
    // std::get throws on the wrong alternative; List and Show have already returned, so Delete is
    // the one left.
    const auto& name = std::get<AgentCommand::Delete>(cmd.v).name;
    auto r = m.remove(name);
    if (!r) {
        // A person reads this: the error's own words, not its variant name and fields.
        put(err, "Error: " + r.error().display());
        return 1;
    }
    put(out, fmt::format("Agent '{}' deleted.", name));
    return 0;
}

// The command parameter is unnamed because McpCommand has List as its sole alternative, which
// leaves nothing to choose.
int run_mcp_command(const McpCommand&, const std::optional<std::filesystem::path>& profile,
                    std::FILE* out, std::FILE* err) {
    if (!profile) return no_profile(err);
    const auto path = *profile / ".zorvinta" / "config.toml";
    auto servers = config::read_mcp_servers_from_config(path);
    if (!servers) {
        // The same words the interface shows at start: the file, then the line and the reason.
        const auto& e = servers.error();
        put(err, fmt::format("Error: the configuration {} cannot be read: {}", path.string(),
                             e.brief.empty() ? e.text() : e.brief));
        return 1;
    }
    if (servers->empty()) {
        put(out, "No MCP servers configured.");
        return 0;
    }
    put(out, fmt::format("MCP Servers ({}):", servers->size()));
    // The space before the arguments is added only when there are some: command x with {"a", "b"}
    // prints "x a b", and without arguments it prints "x" with no trailing blank.
    for (const auto& s : *servers)
        put(out,
            fmt::format("  {} \xE2\x80\x94 {}", terminal_safe(s.name),
                        terminal_safe(s.command +
                                      (s.args.empty() ? std::string() : " " + join(s.args, " ")))));
    return 0;
}

int run_skill_command(const SkillCommand& cmd, const std::optional<std::filesystem::path>& profile,
                      std::FILE* out, std::FILE* err) {
    if (!profile) return no_profile(err);
    std::error_code ec;
    std::optional<std::filesystem::path> root;
    // The error_code form does not throw when the current folder cannot be determined, for example
    // because it was deleted; root then stays empty and the store is built without a project
    // folder.
    if (auto cwd = std::filesystem::current_path(ec); !ec) root = cwd;
    skills::SkillStore store(*profile / ".zorvinta", root, true);
    if (std::holds_alternative<SkillCommand::List>(cmd.v)) {
        auto all = store.load_all();
        if (all.empty()) {
            put(out, "No skills found.");
            return 0;
        }
        put(out, fmt::format("Skills ({}):", all.size()));
        for (const auto& s : all) {
            std::string hides;
            // Builds the comma-separated list of hidden names: {"a", "b"} ends up as " (hides a,
            // b)" after the description, and a skill that hides nothing gets no suffix.
            for (const auto& h : s.hides) hides += (hides.empty() ? "" : ", ") + terminal_safe(h);
            put(out, fmt::format("  {} [{}] ({}) \xE2\x80\x94 {}{}", terminal_safe(s.name),
                                 mode_text(s.run_as), ascii_lower(scope_name(s.scope)),
                                 terminal_safe(s.description),
                                 hides.empty() ? "" : " (hides " + hides + ")"));
        }
        return 0;
    }
    if (auto* show = std::get_if<SkillCommand::Show>(&cmd.v)) {
        auto s = store.find(show->name);
        // A built-in skill gets the same answer and status as an unknown name. The null test has
        // to come first, since the scope is read through the result.
        if (!s || s->scope == skills::SkillScope::Builtin) {
            put(out, fmt::format("Skill '{}' not found.", show->name));
            return 1;
        }
        put(out, fmt::format("Skill: {}", terminal_safe(s->name)));
        put(out, fmt::format("  Description: {}", terminal_safe(s->description)));
        put(out, fmt::format("  Mode: {}", mode_text(s->run_as)));
        put(out, fmt::format("  Scope: {}", scope_name(s->scope)));
        put(out, fmt::format("  Path: {}", terminal_safe(s->path)));
        // The tools and model lines are left out when unset, unlike the agent view, which prints a
        // placeholder for them.
        if (s->allowed_tools)
            put(out,
                fmt::format("  Allowed tools: {}", terminal_safe(join(*s->allowed_tools, ", "))));
        if (s->model) put(out, fmt::format("  Model override: {}", terminal_safe(*s->model)));
        put(out, fmt::format("\n--- Body ---\n{}", terminal_safe(s->body, true)));
        return 0;
    }
    const auto& name = std::get<SkillCommand::Delete>(cmd.v).name;
    auto r = store.remove(name);
    if (!r) {
        put(out, fmt::format("Failed to delete skill '{}': {}", name, r.error().display()));
        return 1;
    }
    put(out, fmt::format("Skill '{}' deleted.", name));
    return 0;
}

}  // namespace zv::cli
