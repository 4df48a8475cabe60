// Turns one agent definition's system prompt into a persona's four per-mode prompts and its domain
// texts. Plain text work, no model call; it cannot fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::core {

struct PersonaSource;

struct GeneratedPersonaPrompts {
    std::string plan;
    std::string ask;
    std::string act;
    std::string yolo;
    std::string domain_description;
    std::string domain_label;
};

struct PromptValues {
    std::string identity;
    std::string domain;
    std::string constraints;
    std::string output_format;
    std::string core_instructions;
    std::string tools;
};

GeneratedPersonaPrompts generate_persona_prompts(const PersonaSource& agent);

// One pass over the template: a placeholder inside an inserted value stays as it is.
std::string fill_prompt_template(std::string_view tmpl, const PromptValues& values);

// The values the templates are filled with (exposed for tests).
PromptValues persona_prompt_values(const PersonaSource& agent);

}  // namespace zv::core
