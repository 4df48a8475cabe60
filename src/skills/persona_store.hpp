// The persona store: one TOML file per persona in the user's personas folder, the built-in
// "coder" persona, and promotion of one of the user's agent definitions into a persona. Nothing is
// kept in memory; every call reads or writes the folder afresh.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "skills/persona.hpp"

namespace zv::core {

template <class T>
using PersonaResult = Result<T, types::PersonaError>;

// <profile folder>/.zorvinta/personas; "." stands in for an unknown profile folder.
std::filesystem::path personas_dir();

// Letters or digits of any script, "-" and "_"; at least one character.
bool is_valid_persona_id(std::string_view id);
// The first character replaced by its full upper-case mapping.
std::string capitalize_first(std::string_view text);
// "#rrggbb" derived from the agent's name (same name, same colour).
std::string persona_color(std::string_view name);

PersonaResult<types::PersonaDef> parse_persona_file(const std::filesystem::path& path);
// The persona files in listing order; a broken or unreadable entry is skipped with a warning.
PersonaResult<std::vector<types::PersonaDef>> load_persona_files(const std::filesystem::path& dir);
// The files' personas, then the built-in one.
PersonaResult<std::vector<types::PersonaDef>> list_personas(const std::filesystem::path& dir);
PersonaResult<std::vector<types::PersonaTabInfo>> persona_tab_infos(
    const std::filesystem::path& dir);

// "coder" is the built-in persona; an id that breaks the id rule has no file (none).
PersonaResult<std::optional<types::PersonaDef>> load_persona(const std::filesystem::path& dir,
                                                             std::string_view id);
Status<types::PersonaError> save_persona(const std::filesystem::path& dir,
                                         const types::PersonaDef& persona);
Status<types::PersonaError> delete_persona_file(const std::filesystem::path& dir,
                                                std::string_view id);
Status<types::PersonaError> demote_persona(const std::filesystem::path& dir, std::string_view id);

// The agent definition a persona is made from: what promotion and prompt generation read.
struct PersonaSource {
    std::string name;
    std::string description;
    std::string system_prompt;
    std::optional<std::string> model;
    std::optional<std::vector<std::string>> tools;
};

// Reads the user's agent definition of that name: none when there is no such file, else the
// definition or the agent error's text.
using AgentLoader =
    std::function<Result<std::optional<PersonaSource>, std::string>(std::string_view name)>;

// Builds a persona from the agent definition that `load_agent` finds and saves it under a fresh
// id. The agent's file is left as it is.
PersonaResult<types::PersonaDef> promote_agent_to_persona(const std::filesystem::path& dir,
                                                          std::string_view agent_name,
                                                          const AgentLoader& load_agent);

}  // namespace zv::core
