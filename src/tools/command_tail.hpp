// Trimming the tail of a shell command before it is wrapped in a brace group.
#pragma once

#include <string_view>

namespace zv::tools {

// Drops trailing white space (Unicode White_Space) and semicolons, except a semicolon escaped by
// an odd number of backslashes ("find . -exec rm {} \;" keeps its "\;"). A prefix of `command`.
std::string_view trim_command_tail(std::string_view command);

}  // namespace zv::tools
