// The line heuristic that outlines a file when its tree-sitter extraction fails: definitions,
// headings, comment banners and a leading import block, recognised by how trimmed lines begin.
#pragma once

#include <string_view>
#include <vector>

#include "tools/search/section.hpp"

namespace zv::tools::file_structure {

// Sections in line order with end lines assigned; possibly empty, never an error.
std::vector<Section> extract_fallback_sections(std::string_view text);

}  // namespace zv::tools::file_structure
