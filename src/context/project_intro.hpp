// The request text from which the model writes a short introduction of a project.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zv::context {

// The questions are numbered from 1 in the given order; none gives "No typical questions
// available".
std::string build_project_intro_prompt(std::string_view project_name, std::string_view project_path,
                                       std::string_view tech_stack,
                                       const std::vector<std::string>& typical_questions);

}  // namespace zv::context
