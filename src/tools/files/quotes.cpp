// Quote folding. The six marks are all three bytes in UTF-8 (E2 80 98..9E).
#include "tools/files/quotes.hpp"

namespace zv::tools {
namespace {
// Zero means "not a mark", which the caller's `if` takes as false; 0x9B, between the two groups,
// is one such byte.
char folded(unsigned char third) {
    switch (third) {
        case 0x98:
        case 0x99:
        case 0x9A:
            return '\'';
        case 0x9C:
        case 0x9D:
        case 0x9E:
            return '"';
        default:
            return 0;
    }
}
}  // namespace

// For a curly-quoted a, seven bytes long, the result is three bytes and `map` is {0, 3, 4, 7}, so
// a match on the opening quote, [0, 1), covers bytes [0, 3).
std::string normalize_quotes_mapped(std::string_view text, std::vector<std::size_t>& map) {
    std::string out;
    out.reserve(text.size());
    map.clear();
    map.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size();) {
        // The length test comes first, so a sequence cut off at the end is copied as it is.
        if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
            static_cast<unsigned char>(text[i + 1]) == 0x80) {
            if (char f = folded(static_cast<unsigned char>(text[i + 2]))) {
                out.push_back(f);
                map.push_back(i);
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
        map.push_back(i);
        ++i;
    }
    // Gives a match that reaches the end of the result its closing offset.
    map.push_back(text.size());
    return out;
}

std::string normalize_quotes(std::string_view text) {
    std::vector<std::size_t> map;
    return normalize_quotes_mapped(text, map);
}

}  // namespace zv::tools
