// One structural section of a file (a function, a class, a heading, a PDF page...), as the
// file-structure outline produces it and the intent search ranks it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv::tools {

enum class SectionKind : std::uint8_t {
    Function,
    Class,
    Struct,
    Enum,
    Trait,
    Impl,
    Module,
    Heading,
    CommentSection,
    Imports,
};

// "Function" ... "Imports": the JSON form.
std::string_view section_kind_name(SectionKind k);
// "fn", "class", "struct", "enum", "trait", "impl", "mod", "heading", "section", "imports".
std::string_view section_kind_word(SectionKind k);

struct Section {
    SectionKind kind = SectionKind::Function;
    std::string name;
    std::size_t start_line = 0;  // counted from 1, both ends included
    std::size_t end_line = 0;
    // How many sections enclose this one: a class's methods are 1, a method's nested function 2.
    // A section's lines cover those of every section nested in it.
    std::uint32_t depth = 0;
    bool operator==(const Section&) const = default;
};

using FileSection = Section;

}  // namespace zv::tools
