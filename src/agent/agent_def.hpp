// Agent definitions: one TOML file per sub-agent in the user's agents folder, the manager that
// lists, loads, saves and deletes them, and the name rule every lookup passes, so that a name
// never leads outside that folder.
//
// Use: `AgentManager m(dir)` (creates the folder), then `m.list()`, `m.load(name)`,
// `m.save(def)`, `m.remove(name)`. A name that breaks the rule is "not found" everywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "types/agent_name.hpp"

namespace zv::agent {

struct AgentDef {
    std::string name;
    std::string description;
    std::string system_prompt;
    std::optional<std::string> model;               // none or empty: the run chooses
    std::optional<std::vector<std::string>> tools;  // none: no restriction; empty: no tools
    bool daily_disabled = false;                    // offered only in governance mode
    bool operator==(const AgentDef&) const = default;
};

struct AgentDefError {
    enum class Kind { Io, Parse, NotFound, InvalidName, AlreadyExists };
    Kind kind = Kind::Io;
    std::string name;     // Parse: the file's stem or the trimmed name; the others: the name
    std::string message;  // Io: the system's text; Parse: the reader's or writer's message

    static AgentDefError io(std::string message) { return {Kind::Io, {}, std::move(message)}; }
    static AgentDefError not_found(std::string name) {
        return {Kind::NotFound, std::move(name), {}};
    }

    // "Failed to read agent directory: …", "Failed to parse agent file '…': …", "Agent '…' not
    // found", "Invalid agent name '…': must be alphanumeric with hyphens/underscores", "Agent '…'
    // already exists".
    std::string display() const;
    // Io("…"), Parse("…", "…"), NotFound("…"), InvalidName("…"), AlreadyExists("…") with quoted,
    // escaped texts.
    std::string debug() const;
};

// Non-empty; every character a letter or digit of any script, "-" or "_". Nothing is trimmed.
// The interface's forms check names with the same function.
using types::is_valid_agent_name;

// <profile>/.zorvinta/agents; none when the profile folder is unknown.
std::optional<std::filesystem::path> default_agents_dir();

// Reads one agent file.
Result<AgentDef, AgentDefError> parse_agent_file(const std::filesystem::path& path);
// The file text `save` writes: one key per line, model and tools only when set.
std::string render_agent_toml(const AgentDef& def);

class AgentManager {
  public:
    // Creates the folder (and its parents, private) when missing and `create`; a failure shows
    // later. Lookups that only read pass false, so looking leaves no folder behind.
    explicit AgentManager(std::filesystem::path dir, bool create = true);

    // Every readable definition in listing order; bad files are skipped with a warning.
    Result<std::vector<AgentDef>, AgentDefError> list() const;
    // The definition of <name>.toml; none when there is no such file or the name breaks the rule.
    Result<std::optional<AgentDef>, AgentDefError> load(std::string_view name) const;
    // Writes <trimmed name>.toml, replacing it.
    Status<AgentDefError> save(const AgentDef& def) const;
    // The dashboard's edit of the agent `original`: its file keeps every byte but the values of
    // name, description, system_prompt and model that `shown` changes (its tools, comments and
    // any other key stay); a new name renames the file (AlreadyExists when another agent has
    // that name). Without a file of that name (a built-in agent), `shown` is saved as new.
    Status<AgentDefError> update(std::string_view original, const AgentDef& shown) const;
    // Writes <trimmed name>.toml for a governance-only agent: a definition a user wrote is never
    // replaced (AlreadyExists), only one that is governance-only itself; anything else there, a
    // file that does not read included, counts as the user's.
    Status<AgentDefError> create(const AgentDef& def) const;
    // Removes <name>.toml; NotFound when there is none (or the name breaks the rule).
    Status<AgentDefError> remove(std::string_view name) const;

    const std::filesystem::path& dir() const { return dir_; }

  private:
    // The file of a name that passed the rule, checked to sit directly in the folder.
    std::optional<std::filesystem::path> file_of(std::string_view name) const;
    // The definition's file (its trimmed name), or InvalidName quoting the name as given.
    Result<std::filesystem::path, AgentDefError> file_for(const AgentDef& def) const;
    std::filesystem::path dir_;
};

// explore and web_search, the agents that exist without a file, made afresh on every call.
std::vector<AgentDef> builtin_agents();
// Every agent the engine can start: the agent file of that name first, then the built-in agents.
// A name that breaks the name rule is not found.
Result<std::optional<AgentDef>, AgentDefError> find_agent_def(
    const std::optional<std::filesystem::path>& agents_dir, const std::string& name);

}  // namespace zv::agent
