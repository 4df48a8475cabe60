// Text helpers for the configuration readers.
#include "config/text.hpp"

namespace zv::config::detail {
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace zv::config::detail
