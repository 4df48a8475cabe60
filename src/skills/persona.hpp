// PersonaDef (one persona, stored as TOML), the built-in "coder" persona, the persona row the
// interface shows, and the persona store's error set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/result.hpp"
#include "types/records.hpp"

namespace zv::types {

struct PersonaDef {
    std::string id;
    std::string name;
    std::string description;
    std::optional<std::string> source_agent;
    std::string domain_label;
    std::uint8_t domain_priority = 0;
    std::string domain_description;
    std::optional<std::vector<std::string>> tool_whitelist;
    std::optional<std::string> model;
    std::string color;
    std::string tab_label;
    InteractionMode default_mode = InteractionMode::Act;
    std::string system_prompt_plan;
    std::string system_prompt_ask;
    std::string system_prompt_act;
    std::string system_prompt_yolo;
    std::string created_at;
    std::string updated_at;
    bool operator==(const PersonaDef&) const = default;
};

inline constexpr std::string_view kBuiltinPersonaId = "coder";
bool is_builtin_persona_id(std::string_view id);  // byte-for-byte "coder"

PersonaDef builtin_coder_persona();
PersonaTabInfo tab_info_from_persona(const PersonaDef& p);

// The persona file's text; ends with a line feed.
std::string persona_to_toml(const PersonaDef& p);
// The record or the reader's message; never a partly filled record.
Result<PersonaDef> persona_from_toml(std::string_view text);

struct PersonaError {
    enum class Kind : std::uint8_t {
        Io,
        Parse,
        NotFound,
        AgentNotFound,
        CannotModifyBuiltin,
        CannotDemoteBuiltin,
        InvalidId,
        AlreadyExists
    };
    Kind kind = Kind::Io;
    std::string first;   // Io: the system error's text; Parse: file name; others: id or name
    std::string second;  // Parse: the reader's message
    std::error_code io_error;

    static PersonaError io(std::error_code ec);
    static PersonaError parse(std::string file_name, std::string message);
    static PersonaError not_found(std::string id);
    static PersonaError agent_not_found(std::string name);
    static PersonaError cannot_modify_builtin();
    static PersonaError cannot_demote_builtin();
    static PersonaError invalid_id(std::string id);
    static PersonaError already_exists(std::string id);

    std::string display() const;
};

}  // namespace zv::types
