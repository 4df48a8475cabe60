// Finding a Chromium-based browser to run headless: the configured path, BROWSER_PATH, then the
// usual program names on PATH.
#pragma once

#include <optional>
#include <string>

#include "tools/tool.hpp"

namespace zv::tools {

Result<std::string, ToolError> find_browser(const std::optional<std::string>& configured);

}  // namespace zv::tools
