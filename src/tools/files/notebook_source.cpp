// Cutting a cell's source into notebook lines.
#include "tools/files/notebook_source.hpp"

#include <string>
#include <vector>

namespace zv::tools {

// Collects views into `text` first, because only once the last line is known can the "\n" be left
// off it. "a\r\nb\n" gives ["a\n", "b"], and empty text gives an empty array.
nlohmann::json split_cell_source(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        size_t end = nl;
        // The first test keeps `end - 1` from wrapping below zero when the text opens with "\n".
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    auto out = nlohmann::json::array();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string s(lines[i]);
        if (i + 1 < lines.size()) s += '\n';
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace zv::tools
