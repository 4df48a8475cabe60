// One pass for the import block, one for the definitions; only fixed prefixes are compared.
#include "tools/search/outline/indent_fallback.hpp"

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tools/search/outline/outline.hpp"

namespace zv::tools::file_structure {

namespace {

// Outlines source text from the way each line begins, without parsing it.
// extract_fallback_sections marks off the import block, then hands the later lines to classify,
// which picks a kind and gets the name from one of the name helpers. An empty name means no match,
// so classify goes on to its next test. Nesting comes from indentation alone, and end lines are
// filled in after the last line has been seen.
bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    for (auto p : prefixes)
        if (s.starts_with(p)) return true;
    return false;
}

bool is_import_line(std::string_view trimmed) {
    // The trailing spaces matter: "use " does not match "user = 1", while "#include" also matches
    // when no space follows it.
    return starts_with_any(trimmed,
                           {"use ", "import ", "from ", "#include", "require(", "extern crate"});
}

bool is_modifier(std::string_view w) {
    // The prefix test accepts forms such as "pub(crate)", which are a single word.
    return w == "pub" || w.starts_with("pub(") || w == "async" || w == "unsafe" || w == "export" ||
           w == "static" || w == "default" || w == "private" || w == "protected";
}

std::string definition_name(std::string_view trimmed,
                            std::initializer_list<std::string_view> keywords) {
    // For "async fn load<T>(x)" the modifier async and the keyword fn are passed over, and
    // "load<T>(x)" is cut at '<' to give "load".
    auto words = split_words(trimmed);
    std::size_t i = 0;
    while (i < words.size() && is_modifier(words[i])) ++i;
    if (i == words.size()) return {};
    for (auto k : keywords) {
        if (words[i] == k) {
            ++i;
            break;
        }
    }
    // A keyword with nothing after it has no name; the empty result makes the caller reject the
    // line.
    if (i == words.size()) return {};
    auto w = words[i];
    // Trailing punctuation goes first, then the cut at the bracket: "run(self):" becomes
    // "run(self)" and then "run".
    while (!w.empty() && (w.back() == ':' || w.back() == ';' || w.back() == '{' || w.back() == '}'))
        w.remove_suffix(1);
    auto cut = w.find_first_of("<(");
    if (cut != std::string_view::npos) w = w.substr(0, cut);
    return std::string(w);
}

std::string impl_name(std::string_view trimmed) {
    auto rest = trimmed;
    if (rest.starts_with("impl")) rest.remove_prefix(4);
    if (rest.starts_with("unsafe")) rest.remove_prefix(6);
    auto words = split_words(rest);
    if (words.empty()) return "impl";
    // Only the first word is kept: "impl Shape for Circle {" gives "impl Shape".
    return "impl " + std::string(words[0]);
}

std::string_view strip_leading_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    // Trimmed again because a space usually follows the slashes, and callers test the first
    // character of the result.
    return trim_unicode(s);
}

// Three bytes in UTF-8, so it is matched and removed as a string; front() and back() see only one
// byte of it.
constexpr std::string_view BOX_DASH = "─";  // U+2500

// "// ==== Parsing ====" loses its slashes, then the leading run, then the trailing run, leaving
// "Parsing". The three rule characters may be mixed within a run.
std::string banner_name(std::string_view trimmed) {
    auto s = strip_leading_slashes(trimmed);
    auto strip_front = [](std::string_view v) {
        while (true) {
            if (!v.empty() && (v.front() == '-' || v.front() == '='))
                v.remove_prefix(1);
            else if (v.starts_with(BOX_DASH))
                v.remove_prefix(BOX_DASH.size());
            else
                return v;
        }
    };
    auto strip_back = [](std::string_view v) {
        while (true) {
            if (!v.empty() && (v.back() == '-' || v.back() == '='))
                v.remove_suffix(1);
            else if (v.ends_with(BOX_DASH))
                v.remove_suffix(BOX_DASH.size());
            else
                return v;
        }
    };
    s = trim_unicode(strip_front(s));
    s = trim_unicode(strip_back(s));
    return s.empty() ? "section" : std::string(s);
}

// The first kind whose test passes with a non-empty name.
std::optional<Section> classify(std::string_view t) {
    // The two zeros are line numbers not known here: the caller sets the start, and the end is
    // assigned after the scan.
    auto make = [](SectionKind k, std::string name) -> std::optional<Section> {
        if (name.empty()) return std::nullopt;
        return Section{k, std::move(name), 0, 0};
    };
    // A space must follow the run of '#': "## Setup" becomes the heading "Setup", while "#define"
    // and "#[derive" go on to the tests below.
    if (t.starts_with('#')) {
        auto after = t.find_first_not_of('#');
        if (after != std::string_view::npos && t[after] == ' ') {
            if (auto s = make(SectionKind::Heading, std::string(trim_unicode(t.substr(after)))))
                return s;
        }
    }
    if (starts_with_any(t, {"fn ", "pub fn", "pub(", "def ", "function ", "unsafe fn",
                            "pub unsafe fn", "async fn", "export", "private fn", "public fn",
                            "protected fn", "func ", "static func "})) {
        if (auto s =
                make(SectionKind::Function, definition_name(t, {"fn", "def", "function", "func"})))
            return s;
    }
    if (t.starts_with("class ")) {
        if (auto s = make(SectionKind::Class, definition_name(t, {"class"}))) return s;
    }
    if (starts_with_any(t, {"struct ", "pub struct"})) {
        if (auto s = make(SectionKind::Struct, definition_name(t, {"struct"}))) return s;
    }
    if (starts_with_any(t, {"enum ", "pub enum"})) {
        if (auto s = make(SectionKind::Enum, definition_name(t, {"enum"}))) return s;
    }
    if (starts_with_any(t, {"trait ", "pub trait", "interface "})) {
        if (auto s = make(SectionKind::Trait, definition_name(t, {"trait", "interface"}))) return s;
    }
    if (starts_with_any(t, {"impl ", "pub impl", "unsafe impl"})) {
        if (auto s = make(SectionKind::Impl, impl_name(t))) return s;
    }
    if (starts_with_any(t, {"mod ", "pub mod"})) {
        if (auto s = make(SectionKind::Module, definition_name(t, {"mod"}))) return s;
    }
    auto unslashed = strip_leading_slashes(t);
    // The line must begin with '=' or the box dash once slashes are removed. One that begins with
    // '-' is not taken as a banner, although banner_name would strip that character.
    if (unslashed.starts_with('=') || unslashed.starts_with(BOX_DASH))
        return make(SectionKind::CommentSection, banner_name(t));
    return std::nullopt;
}

}  // namespace

std::vector<Section> extract_fallback_sections(std::string_view text) {
    auto lines = split_lines(text);
    std::vector<Section> sections;
    if (lines.empty()) return sections;

    // A line number counted from 1; 0 means no import was found.
    std::size_t last_import = 0;
    bool in_block = false;
    // Lines before the first import are passed over, and blank lines inside the block do not end
    // it; the first other line does.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto t = trim_unicode(lines[i]);
        if (is_import_line(t)) {
            in_block = true;
            last_import = i + 1;
        } else if (in_block && !t.empty()) {
            break;
        }
    }
    if (last_import > 1)
        sections.push_back(Section{SectionKind::Imports, "imports", 1, last_import});

    // Without a parse, a definition indented deeper than one before it is taken as nested in it
    // (a method in its class): the indentation of each section still open, outermost first.
    std::vector<std::size_t> open_indents;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t number = i + 1;
        if (!sections.empty() && sections.front().kind == SectionKind::Imports &&
            sections.front().end_line >= number)
            continue;
        auto t = trim_unicode(lines[i]);
        // Doc comments are dropped before classify, which strips slashes and could take one
        // starting with '=' for a banner.
        if (t.empty() || t.starts_with("///") || t.starts_with("//!")) continue;
        if (auto s = classify(t)) {
            // A tab counts as one column, like a space. Since t is not empty, a position is always
            // found.
            std::size_t indent = lines[i].find_first_not_of(" \t");
            while (!open_indents.empty() && open_indents.back() >= indent) open_indents.pop_back();
            // Sections at the same or a deeper indent have just been closed, so those left enclose
            // this one. Indents 0, 4, 4, 0 give depths 0, 1, 1, 0.
            s->depth = static_cast<std::uint32_t>(open_indents.size());
            open_indents.push_back(indent);
            s->start_line = number;
            sections.push_back(std::move(*s));
        }
    }
    // Has to follow the loop: classified sections still have end_line 0 here, and their starts and
    // depths are now all set.
    assign_end_lines(sections, lines.size());
    return sections;
}

}  // namespace zv::tools::file_structure
