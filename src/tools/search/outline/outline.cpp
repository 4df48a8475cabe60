// Line counting, end-line assignment and the outline text.
#include "tools/search/outline/outline.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zv::tools::file_structure {

namespace {

// The code point at `i` and its length in bytes; a stray byte counts as itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 1;
    if (i + len > s.size()) return {b, 1};
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return {b, 1};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, len};
}

// The start of the character that ends just before `end`.
std::size_t prev_char_start(std::string_view s, std::size_t end) {
    std::size_t i = end - 1;
    std::size_t steps = 0;
    while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++steps;
    }
    auto [cp, len] = decode_at(s, i);
    (void)cp;
    return i + len == end ? i : end - 1;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        lines.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

std::uint64_t count_lines(std::string_view text) {
    std::uint64_t n = 0;
    for (char c : text)
        if (c == '\n') ++n;
    if (!text.empty() && text.back() != '\n') ++n;
    return n;
}

// Sections once ran only up to the next one, so a class ended on the line before its first
// method and a read of the class by its name showed one line: a section now runs over the
// sections nested in it, up to the next one at its depth or shallower.
void assign_end_lines(std::vector<Section>& sections, std::uint64_t total_lines) {
    // Indices of sections still waiting for the next one at their depth or shallower.
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        auto start = sections[i].start_line;
        while (!open.empty() && sections[open.back()].depth >= sections[i].depth) {
            sections[open.back()].end_line = start == 0 ? 0 : start - 1;
            open.pop_back();
        }
        open.push_back(i);
    }
    for (auto i : open) sections[i].end_line = total_lines;
}

std::string_view language_name(std::optional<SourceLanguage> language) {
    if (!language) return "Other";
    switch (*language) {
        case SourceLanguage::Rust:
            return "Rust";
        case SourceLanguage::Python:
            return "Python";
        case SourceLanguage::JavaScript:
            return "JavaScript";
        case SourceLanguage::TypeScript:
            return "TypeScript";
        case SourceLanguage::Tsx:
            return "Tsx";
        case SourceLanguage::GdScript:
            return "GDScript";
        case SourceLanguage::Go:
            return "Go";
        case SourceLanguage::Java:
            return "Java";
        case SourceLanguage::C:
            return "C";
        case SourceLanguage::Cpp:
            return "Cpp";
    }
    return "Other";
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t a = 0;
    while (a < text.size()) {
        auto [cp, len] = decode_at(text, a);
        if (!is_unicode_white_space(cp)) break;
        a += len;
    }
    std::size_t b = text.size();
    while (b > a) {
        std::size_t s = prev_char_start(text, b);
        auto [cp, len] = decode_at(text, s);
        (void)len;
        if (!is_unicode_white_space(cp)) break;
        b = s;
    }
    return text.substr(a, b - a);
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t word_start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = decode_at(text, i);
        if (is_unicode_white_space(cp)) {
            if (word_start != std::string_view::npos)
                out.push_back(text.substr(word_start, i - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = i;
        }
        i += len;
    }
    if (word_start != std::string_view::npos) out.push_back(text.substr(word_start));
    return out;
}

std::string render_structure_outline(const std::vector<Section>& sections,
                                     std::uint64_t total_lines, std::string_view path) {
    std::string out = fmt::format("File: '{}' ({} lines)\n", path, total_lines);
    out += "─── Structure ";
    for (int i = 0; i < 37; ++i) out += "─";
    out += '\n';
    for (const auto& s : sections) {
        std::uint64_t n = s.end_line < s.start_line ? 1 : s.end_line - s.start_line + 1;
        std::string name =
            s.name.size() <= 50 ? s.name : std::string(utf8_prefix(s.name, 47)) + "...";
        // A nested section is indented two spaces a level under the one that holds it, to at most
        // ten levels: a file of deeply nested functions must not make every line of it long.
        std::size_t indent = 2 * std::min<std::size_t>(s.depth, 10);
        out += fmt::format("{:>6}    {:{}}{} {} ({} lines)\n", s.start_line, "", indent,
                           section_kind_word(s.kind), name, n);
    }
    out += "─── End of structure ";
    for (int i = 0; i < 31; ++i) out += "─";
    out += '\n';
    return out;
}

}  // namespace zv::tools::file_structure
