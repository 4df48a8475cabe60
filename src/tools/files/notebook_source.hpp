// A notebook cell's source text as the list of line strings notebooks store.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace zv::tools {

// Lines end at "\n" (a "\r" just before it goes too); every element but the last keeps one "\n";
// a final line end adds no empty element.
nlohmann::json split_cell_source(std::string_view text);

}  // namespace zv::tools
