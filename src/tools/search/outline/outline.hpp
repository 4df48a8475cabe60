// A source file cut into flat structural sections, the line counting every extraction shares,
// and the outline text read_file shows at the head of its answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/utf8.hpp"
#include "tools/search/search.hpp"
#include "tools/search/section.hpp"
#include "tools/search/source_language.hpp"

namespace zv::tools::file_structure {

struct FileStructure {
    std::vector<Section> sections;  // ascending start_line
    std::uint64_t total_lines = 0;
    bool operator==(const FileStructure&) const = default;
};

// Lines end at "\n" (a "\r" just before it belongs to the line end); the piece after the last
// "\n" is a line only when it is not empty. The views point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);
std::uint64_t count_lines(std::string_view text);

// Every section runs up to the line before the next one that is not nested in it starts (the
// next at its own depth or shallower; 0 when that is line 1); the rest run to the end of the file.
// A class therefore holds its methods, and sections at one depth never overlap.
void assign_end_lines(std::vector<Section>& sections, std::uint64_t total_lines);

// "Rust", "Python", ... "GDScript", "Cpp"; "Other" for a file without a grammar.
std::string_view language_name(std::optional<SourceLanguage> language);

std::string render_structure_outline(const std::vector<Section>& sections,
                                     std::uint64_t total_lines, std::string_view path);

// The longest prefix of `text` of at most `max_bytes` that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

using zv::is_valid_utf8;

// Unicode white space removed at both ends.
std::string_view trim_unicode(std::string_view text);

// The pieces between runs of Unicode white space, empty pieces dropped; views into `text`.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace zv::tools::file_structure
