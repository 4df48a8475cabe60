// The programming languages the outline reader knows, and which one a file name says.
#pragma once

#include <optional>
#include <string_view>

namespace zv::tools {

enum class SourceLanguage { Rust, Python, JavaScript, TypeScript, Tsx, GdScript, Go, Java, C, Cpp };

// By the extension, in lower case as written ("x.h" is C, "main.RS" nothing).
std::optional<SourceLanguage> language_for_path(std::string_view path);

}  // namespace zv::tools
