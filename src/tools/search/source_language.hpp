// The programming languages the outline reader knows, and which one a file name says.
#pragma once

#include <optional>
#include <string_view>

namespace zv::tools {

enum class SourceLanguage { Rust, Python, JavaScript, TypeScript, Tsx, GdScript, Go, Java, C, Cpp };

// What follows the last dot of the file name; none for a name without one, a dot file, "." or
// "..".
std::optional<std::string_view> file_extension(std::string_view path);

// By the extension, in lower case as written ("x.h" is C, "main.RS" nothing).
std::optional<SourceLanguage> language_for_path(std::string_view path);

}  // namespace zv::tools
