// Names and words of section kinds.
#include "tools/search/section.hpp"

#include <array>

namespace zv::tools {

namespace {
// Turns a section kind into its JSON name or its short word, using the enum value as an index into
// two tables, so both must keep the order of SectionKind.
constexpr std::array<std::string_view, 10> NAMES = {"Function",       "Class",  "Struct", "Enum",
                                                    "Trait",          "Impl",   "Module", "Heading",
                                                    "CommentSection", "Imports"};
// A new kind needs an entry in both tables, since operator[] checks no bounds.
constexpr std::array<std::string_view, 10> WORDS = {
    "fn", "class", "struct", "enum", "trait", "impl", "mod", "heading", "section", "imports"};
}  // namespace

std::string_view section_kind_name(SectionKind k) {
    return NAMES[static_cast<size_t>(k)];
}
std::string_view section_kind_word(SectionKind k) {
    return WORDS[static_cast<size_t>(k)];
}

}  // namespace zv::tools
