// The project introduction prompt.
#include "context/project_intro.hpp"

namespace zv::context {

// Builds the text that asks the model for a project introduction. The question list is laid out
// first in a string of its own, then the fixed wording and the caller's values are joined in
// order, so the result depends on the arguments alone.
std::string build_project_intro_prompt(std::string_view project_name, std::string_view project_path,
                                       std::string_view tech_stack,
                                       const std::vector<std::string>& typical_questions) {
    std::string questions;
    // With no questions the loop below runs zero times, so this text stands alone under its
    // heading, without a number.
    if (typical_questions.empty()) questions = "No typical questions available";
    for (std::size_t i = 0; i < typical_questions.size(); ++i) {
        // The break goes before each question but the first, so the list ends without one: "a" and
        // "b" give "  1. a\n  2. b".
        if (i) questions += "\n";
        questions += "  " + std::to_string(i + 1) + ". " + typical_questions[i];
    }
    std::string out;
    out += "Generate a project introduction based on the following information (80-150 words).\n";
    out += "\n";
    out += "Project Name: ";
    out += project_name;
    out += "\nProject Path: ";
    out += project_path;
    out += "\nTech Stack (auto-detected): ";
    out += tech_stack;
    out += "\nTypical questions for this project (most recent 10):\n";
    out += questions;
    out += "\n\n";
    out += "Please output a concise introduction in English, including:\n";
    out += "- A one-sentence summary of what the project is\n";
    out += "- Primary tech stack\n";
    out += "- Estimated project stage (Prototype / Early / Mid / Mature)\n";
    out +=
        "- The user's role in this project (Independent Developer / Core Team Member / Minor "
        "Contributor)\n";
    out += "\n";
    out += "Output only the introduction text, without any prefix.";
    return out;
}

}  // namespace zv::context
