// Finding a Chromium-based browser: BROWSER_PATH, the configured path, the user's default
// browser when it is Chromium-based, then the usual program names on PATH and install places.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/tool.hpp"

namespace zv::tools {

Result<std::string, ToolError> find_browser(const std::optional<std::string>& configured);

// The same search with the fixed install places given (tests pass none).
Result<std::string, ToolError> find_browser_in(const std::optional<std::string>& configured,
                                               const std::vector<std::string>& places);

// The fixed install places tried after PATH.
const std::vector<std::string>& usual_browser_places();

// The executable a desktop entry's Exec= line starts (first word, quotes removed).
std::optional<std::string> desktop_exec_program(const std::string& desktop_file_text);

// True when the program's file name names a Chromium-based browser.
bool chromium_based(const std::string& program);

}  // namespace zv::tools
