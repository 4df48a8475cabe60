// PDF files as text, page by page, for read_file: "--- Page N ---\n", the page's text and a line
// feed for every page.
#pragma once

#include <filesystem>

#include "tools/tool.hpp"

namespace zv::tools {

// Blocks while it reads and parses the whole file; run it off the caller's event loop.
Result<std::string, ToolError> extract_pdf_text(const std::filesystem::path& path);

}  // namespace zv::tools
