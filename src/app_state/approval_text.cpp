// Control characters made visible, the argument lines of waiting calls, and rows by width.
#include "app_state/approval_text.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "runtime/unicode_class.hpp"
#include "runtime/utf8.hpp"
#include "types/call_reading.hpp"

namespace zv::app_state {

namespace {

// Invisible or reordering characters that could make a command read differently from what runs.
bool is_hidden_format(char32_t c) {
    if (c >= 0x80 && c <= 0x9F) return true;                       // C1 controls
    if (c == 0xAD || c == 0x061C || c == 0x180E) return true;      // soft hyphen, marks
    if (c >= 0x200B && c <= 0x200F) return true;                   // zero widths, LRM, RLM
    if (c >= 0x2028 && c <= 0x202E) return true;                   // separators, embeddings
    if (c >= 0x2060 && c <= 0x206F) return true;                   // joiners, isolates
    if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;  // BOM, annotations
    // Characters that draw as nothing or as a blank though they are not a space: the grapheme
    // joiner, Khmer's inherent vowels, Mongolian and other variation selectors, the Hangul
    // fillers, the blank Braille pattern, and every space but the plain one.
    if (c == 0x034F || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F)) return true;
    if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800) return true;
    if ((c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF)) return true;
    if (c >= 0xE0000 && c <= 0xE007F) return true;  // tags
    // The Khitan filler, and whatever else the tables mark as ignorable by default.
    if (c == 0x16FE4) return true;
    if (c < 0x110000 && utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->ignorable)
        return true;
    // Unassigned code points, noncharacters and private use, and characters newer than the
    // terminal's own table: nothing a terminal can be relied on to draw.
    if (draws_as_nothing(c) || unknown_to_terminal(c)) return true;
    if (c != 0x20 && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ZS)
        return true;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_ZL ||
           cat == UTF8PROC_CATEGORY_ZP;
}

// The screen's own table (runtime/unicode_class.hpp), never less than one: letters of ambiguous
// width count as the user's terminal counts them, and the screen writes what follows each one
// at its own place (tui/output.cpp), so no cell of a row is lost either way.
std::size_t columns(char32_t c) {
    return static_cast<std::size_t>(std::max(1, column_width(c)));
}

// The characters caret notation writes after "^": what a C0 control or DEL is drawn as.
bool caret_follower(char c) {
    return (c >= 0x40 && c <= 0x5F) || c == '?';
}

// The lines of a text as a file holds them, each with its line feed: split after line feeds, no
// empty piece after a final one. Lines are compared with their ends, so a line that gains or loses
// its line feed (the last one of a text) is a change, as the bytes written are.
std::vector<std::string_view> file_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.push_back(text);
            break;
        }
        out.push_back(text.substr(0, nl + 1));
        text.remove_prefix(nl + 1);
    }
    return out;
}

// One line of changed text as the prompt shows it: its mark, then the line made visible (a
// carriage return, a byte-order mark and every other invisible character escaped). A line without
// a line feed is followed by a row that says so, which no line of text can pass for: every line's
// row starts with its mark. An edit's pieces say so only where their ends differ: most pieces
// are parts of a line.
void push_marked(std::vector<std::string>& out, char mark, std::string_view line,
                 bool say_end = true) {
    const bool ended = !line.empty() && line.back() == '\n';
    if (ended) line.remove_suffix(1);
    std::string shown;
    for (const auto& part : visible_lines(line, true)) shown += part;
    out.push_back(fmt::format("  {} {}", mark, shown));
    if (!ended && say_end) out.push_back("  \\ (no line feed at the end)");
}

// Every line of the old and the new text, marked "-", "+" or " " by a longest-common-subsequence
// diff; texts too large for the table show all old lines removed, then all new lines added.
void diff_lines(std::vector<std::string>& out, std::string_view old_text,
                std::string_view new_text) {
    auto a = file_lines(old_text), b = file_lines(new_text);
    const bool e = old_text.ends_with('\n') != new_text.ends_with('\n');
    auto push_marked = [&](std::vector<std::string>& o, char mark, std::string_view line) {
        app_state::push_marked(o, mark, line, e);
    };
    const std::size_t m = a.size(), n = b.size();
    if ((m + 1) * (n + 1) > 250'000) {
        for (auto l : a) push_marked(out, '-', l);
        for (auto l : b) push_marked(out, '+', l);
        return;
    }
    std::vector<std::uint32_t> t((m + 1) * (n + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return t[i * (n + 1) + j]; };
    for (std::size_t i = m; i-- > 0;)
        for (std::size_t j = n; j-- > 0;)
            at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    std::size_t i = 0, j = 0;
    while (i < m || j < n) {
        if (i < m && j < n && a[i] == b[j]) {
            push_marked(out, ' ', a[i]);
            ++i, ++j;
        } else if (i < m && (j == n || at(i + 1, j) >= at(i, j + 1))) {
            push_marked(out, '-', a[i++]);
        } else {
            push_marked(out, '+', b[j++]);
        }
    }
}

// The change from `old_text` to `new_text` as a unified diff: hunks headed "  @@ -a,b +c,d @@"
// holding the changed lines with three unchanged lines around them. The lines both texts share at
// their start and end are set aside first, so a small change to a large file costs little; a
// middle too large for the table shows all its old lines removed, then its new lines added.
void unified_lines(std::vector<std::string>& out, std::string_view old_text,
                   std::string_view new_text) {
    constexpr std::size_t kContext = 3;
    auto a = file_lines(old_text), b = file_lines(new_text);
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        ++tail;
    // The whole comparison as marks: ' ' both, '-' old only, '+' new only, each with its line.
    std::vector<std::pair<char, std::string_view>> ops;
    for (std::size_t k = 0; k < head; ++k) ops.emplace_back(' ', a[k]);
    const std::size_t m = a.size() - head - tail, n = b.size() - head - tail;
    if ((m + 1) * (n + 1) > 4'000'000) {
        for (std::size_t k = 0; k < m; ++k) ops.emplace_back('-', a[head + k]);
        for (std::size_t k = 0; k < n; ++k) ops.emplace_back('+', b[head + k]);
    } else {
        std::vector<std::uint32_t> t((m + 1) * (n + 1), 0);
        auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& {
            return t[i * (n + 1) + j];
        };
        for (std::size_t i = m; i-- > 0;)
            for (std::size_t j = n; j-- > 0;)
                at(i, j) = a[head + i] == b[head + j] ? at(i + 1, j + 1) + 1
                                                      : std::max(at(i + 1, j), at(i, j + 1));
        std::size_t i = 0, j = 0;
        while (i < m || j < n) {
            if (i < m && j < n && a[head + i] == b[head + j]) {
                ops.emplace_back(' ', a[head + i]);
                ++i, ++j;
            } else if (i < m && (j == n || at(i + 1, j) >= at(i, j + 1))) {
                ops.emplace_back('-', a[head + i++]);
            } else {
                ops.emplace_back('+', b[head + j++]);
            }
        }
    }
    for (std::size_t k = a.size() - tail; k < a.size(); ++k) ops.emplace_back(' ', a[k]);
    if (old_text == new_text) {
        out.push_back("  (no change)");
        return;
    }
    // Hunks: runs of changes closer than twice the context share one.
    std::size_t k = 0;
    const std::size_t total = ops.size();
    std::size_t old_line = 1, new_line = 1;  // the numbers of ops[k]'s lines
    while (k < total) {
        std::size_t first = k;
        while (first < total && ops[first].first == ' ') ++first;
        if (first == total) break;
        std::size_t start = first > k + kContext ? first - kContext : k;
        for (std::size_t s = k; s < start; ++s) ++old_line, ++new_line;
        std::size_t end = first;  // one past the hunk's last change
        for (std::size_t s = first; s < total; ++s) {
            if (ops[s].first != ' ') {
                end = s + 1;
            } else if (s - end >= 2 * kContext) {
                break;
            }
        }
        std::size_t stop = std::min(end + kContext, total);
        std::size_t old_count = 0, new_count = 0;
        for (std::size_t s = start; s < stop; ++s) {
            if (ops[s].first != '+') ++old_count;
            if (ops[s].first != '-') ++new_count;
        }
        out.push_back(fmt::format("  @@ -{},{} +{},{} @@", old_count ? old_line : old_line - 1,
                                  old_count, new_count ? new_line : new_line - 1, new_count));
        for (std::size_t s = start; s < stop; ++s) push_marked(out, ops[s].first, ops[s].second);
        old_line += old_count;
        new_line += new_count;
        k = stop;
    }
}

// Each bare line feed of `text` as CR LF, as write_file writes into a file that ends its lines so.
std::string with_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    bool after_cr = false;
    for (char c : text) {
        if (c == '\n' && !after_cr) out += '\r';
        out += c;
        after_cr = c == '\r';
    }
    return out;
}

const std::string* string_arg(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The arguments of a file change with the change itself in place of its size: the line diff of
// an edit, every line a write puts in the file. The change is the one the tool makes, read from
// the keys it reads (`types::read_call`); a call that reading refuses is shown as sent.
std::vector<std::string> change_lines(const block::Tool& tool) {
    std::string_view name = types::bare_tool_name(tool.name);
    if (name == "edit_file") name = "Edit";
    if (name == "multi_edit") name = "MultiEdit";
    const nlohmann::json& input = tool.input.get();
    const auto* numbers = tool.input.number_texts();
    const bool edit = name == "Edit";
    const bool multi = name == "MultiEdit";
    const bool write = name == "write_file";
    if (name == "install_skill" && input.is_object()) {
        // What the skill will say is what is approved: its body whole, line by line.
        const auto* body = string_arg(input, "content");
        if (!body) return argument_lines(input, numbers);
        nlohmann::json rest = input;
        rest.erase("content");
        auto out = argument_lines(rest, numbers);
        out.push_back("  content (the skill's body, saved as written):");
        for (auto l : file_lines(*body)) push_marked(out, '+', l);
        return out;
    }
    if (name == "undo_file" && tool.file_before && tool.file_before->restores) {
        // A restore is approved for the text it puts back, seen against the file as it is.
        auto out = argument_lines(input, numbers);
        const auto& before = *tool.file_before;
        const auto& saved = *before.restores;
        if (before.exists && before.text) {
            out.push_back("  restores (the saved text replaces the file as it is):");
            unified_lines(out, *before.text, saved);
        } else {
            out.push_back(before.exists
                              ? fmt::format("  restores (the saved text replaces the "
                                            "whole existing file, not shown: {}):",
                                            before.why_not_shown)
                              : std::string("  restores (a new file, with the saved text):"));
            for (auto l : file_lines(saved)) push_marked(out, '+', l);
        }
        return out;
    }
    if ((!edit && !multi && !write) || !input.is_object()) return argument_lines(input, numbers);
    const auto reading = types::read_call(name, input);
    if (reading.refusal) return argument_lines(input, numbers);
    nlohmann::json rest = input;
    for (const char* k : {"old_string", "new_string", "content", "operations"}) rest.erase(k);
    auto out = argument_lines(rest, numbers);
    // Edit and MultiEdit match an old text's quotes to the file's typographic ones where the
    // text as written is not found: said wherever it may happen.
    auto say_quotes = [&](const std::string& old_text) {
        if (old_text.find_first_of("'\"") != std::string::npos)
            out.push_back(
                "  (where this text is not in the file as written, its ' and \" also match "
                "\u2018 \u2019 \u201A and \u201C \u201D \u201E there)");
    };
    // The model's text ends its lines with LF; a file that ends them with CR LF gets its own.
    if ((edit || multi) && tool.file_before && tool.file_before->crlf)
        out.push_back("  (written with CRLF line endings, as the file has)");
    if (edit) {
        out.push_back("  change:");
        say_quotes(reading.changes.front().old_text);
        diff_lines(out, reading.changes.front().old_text, reading.changes.front().new_text);
    } else if (write) {
        if (const auto& c = reading.content) {
            const auto& before = tool.file_before;
            if (before && before->exists && before->text) {
                if (before->crlf) {
                    // The tool writes each bare line feed as CR LF in such a file: the diff is
                    // against the bytes it will write, and the card says why they differ.
                    out.push_back(
                        "  (written with CRLF line endings, as the file has: each line feed "
                        "sent is written as CR LF)");
                    out.push_back("  content (replaces the file as it is):");
                    unified_lines(out, *before->text, with_crlf(*c));
                } else {
                    out.push_back("  content (replaces the file as it is):");
                    unified_lines(out, *before->text, *c);
                }
            } else {
                if (!before)
                    out.push_back("  content:");
                else if (!before->exists)
                    out.push_back("  content (new file):");
                else
                    out.push_back(
                        fmt::format("  content (replaces the whole existing file, not shown: {}):",
                                    before->why_not_shown));
                for (auto l : file_lines(*c)) push_marked(out, '+', l);
            }
        } else if (const auto* c = string_arg(input, "content")) {
            // A stream's next chunk: appended to the file its opening named.
            out.push_back("  content:");
            for (auto l : file_lines(*c)) push_marked(out, '+', l);
        }
    } else {
        const auto& ops = input["operations"];
        for (std::size_t k = 0; k < reading.changes.size(); ++k) {
            out.push_back(fmt::format("  operation {}:", k + 1));
            nlohmann::json others = ops[k];
            others.erase("old_string");
            others.erase("new_string");
            for (auto& l : argument_lines(others, numbers, fmt::format("/operations/{}", k)))
                out.push_back("  " + l);
            say_quotes(reading.changes[k].old_text);
            diff_lines(out, reading.changes[k].old_text, reading.changes[k].new_text);
        }
    }
    return out;
}

}  // namespace

namespace {

// Marks drawn over the letter before them in the Latin, Greek and Cyrillic scripts (whose letters
// also come precomposed), and the conjoining Hangul letters (whose syllables do).
bool latin_mark_or_jamo(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
           (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F) ||
           (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) ||
           (c >= 0xD7B0 && c <= 0xD7FF);
}

// Whether `utf8` is the same in its composed normal form: a text a terminal may draw as another.
bool composed_alike(std::string_view utf8) {
    auto* nfc = utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(std::string(utf8).c_str()));
    if (!nfc) return true;
    const bool same = utf8 == reinterpret_cast<const char*>(nfc);
    std::free(nfc);
    return same;
}

// Whether the character at `i` (of `n` bytes) draws like some other text: a mark or conjoining
// letter that composes with, or reorders around, the character before it ("e" and U+0301 draw
// as "é"), or a character that stands for another (U+212B ANGSTROM SIGN for "Å", U+037E for
// ";"). Drawn as an escape, it and the other never draw alike.
bool draws_like_another(std::string_view text, std::size_t i, std::size_t n, char32_t c) {
    if (c < 0x80) return false;
    if (latin_mark_or_jamo(c)) return true;
    const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
    const bool mark = prop->category == UTF8PROC_CATEGORY_MN ||
                      prop->category == UTF8PROC_CATEGORY_MC ||
                      prop->category == UTF8PROC_CATEGORY_ME;
    if (prop->decomp_seqindex != UINT16_MAX && !composed_alike(text.substr(i, n))) return true;
    if (!mark || i == 0) return false;
    std::size_t p = i - 1;
    while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    return !composed_alike(text.substr(p, i + n - p));
}

// How one character (not a backslash) at `i` is drawn, and how many bytes it takes: itself, or
// an escape where it would be invisible, would move the cursor, could pass for the card's own
// marks or would draw like another text. A caret is drawn as "\^" where the character drawn
// after it could read as the second half of caret notation.
std::string drawn_char(std::string_view text, std::size_t i, std::size_t& n) {
    utf8proc_int32_t cp = -1;
    const auto got = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                      static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
    if (got <= 0 || cp < 0) {
        n = 1;
        return fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
    }
    n = static_cast<std::size_t>(got);
    const auto c = static_cast<char32_t>(cp);
    if (c == '^') {
        if (i + 1 >= text.size()) return "^";
        // A caret or a backslash next is drawn starting with one of caret notation's letters.
        const char next = text[i + 1];
        if (next == '^' || next == '\\') return "\\^";
        std::size_t m = 0;
        const auto after = drawn_char(text, i + 1, m);
        return caret_follower(after[0]) ? "\\^" : "^";
    }
    if (c == 0x21B5 || c == kContinuedMarkChar || is_hidden_format(c) ||
        draws_like_another(text, i, n, c))
        // The marks of a line's end and of a continued row are the card's own.
        return fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
    if (c == '\n') return " \u21B5";
    if (c < 0x20) return std::string{'^', static_cast<char>(c + 0x40)};
    if (c == 0x7F) return "^?";
    return std::string(text.substr(i, n));
}

}  // namespace

// The notation is one-to-one: a run of backslashes is doubled wherever what is drawn after it
// starts like notation ("u{", "x{", a caret, or an escape of its own), so that two texts never
// draw alike; elsewhere backslashes are drawn as they are, as commands are read.
std::vector<std::string> visible_lines(std::string_view text, bool mark_trailing_spaces) {
    std::vector<std::string> out(1);
    // A space that ends a line is drawn as an escape where asked: a written line's trailing
    // blank is then seen, and told from a line without it.
    const auto drawn_at = [&](std::size_t at, std::size_t& n) {
        if (mark_trailing_spaces && text[at] == ' ' &&
            (at + 1 == text.size() || text[at + 1] == '\n')) {
            n = 1;
            return std::string("\\u{0020}");
        }
        return drawn_char(text, at, n);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\\') {
            std::size_t j = i;
            while (j < text.size() && text[j] == '\\') ++j;
            bool doubled = false;
            if (j < text.size()) {
                std::size_t m = 0;
                const auto next = drawn_at(j, m);
                const auto rest = text.substr(j);
                doubled = next[0] == '\\' || next[0] == '^' || rest.starts_with("u{") ||
                          rest.starts_with("x{");
            }
            out.back().append((j - i) * (doubled ? 2 : 1), '\\');
            i = j;
            continue;
        }
        std::size_t n = 0;
        auto drawn = drawn_at(i, n);
        if (text[i] == '\n') {
            out.back() += drawn;
            out.emplace_back();
        } else {
            out.back() += drawn;
        }
        i += n;
    }
    return out;
}

std::string visible_text(std::string_view text) {
    std::string out;
    for (const auto& part : visible_lines(text)) out += part;
    return out;
}

namespace {

// Compact JSON as nlohmann writes it, each number in the text it came in where that is known.
void json_text(std::string& out, const nlohmann::json& v,
               const types::JsonValue::NumberTexts* numbers, std::string& at) {
    auto plain = [](const nlohmann::json& j) {
        return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    if (v.is_number() && numbers) {
        auto it = numbers->find(at);
        out += it != numbers->end() ? it->second : plain(v);
    } else if (v.is_array() && numbers) {
        out += '[';
        std::size_t i = 0;
        for (const auto& e : v) {
            if (i) out += ',';
            const auto size = at.size();
            at += "/" + std::to_string(i++);
            json_text(out, e, numbers, at);
            at.resize(size);
        }
        out += ']';
    } else if (v.is_object() && numbers) {
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.items()) {
            if (!first) out += ',';
            first = false;
            out += plain(nlohmann::json(k)) + ':';
            const auto size = at.size();
            at += "/" + types::json_pointer_token(k);
            json_text(out, e, numbers, at);
            at.resize(size);
        }
        out += '}';
    } else {
        out += plain(v);
    }
}

}  // namespace

std::vector<std::string> argument_lines(const nlohmann::json& input,
                                        const types::JsonValue::NumberTexts* numbers,
                                        std::string_view at) {
    std::vector<std::string> out;
    // A blank that ends a value or a key is drawn as its escape, as on a file's lines: "main"
    // and "main " are two arguments (two files, two branches), never one row.
    auto add = [&](const std::string& key, const std::string& value) {
        auto lines = visible_lines(value, true);
        std::string k;
        for (const auto& part : visible_lines(key, true)) k += part;
        out.push_back("  " + k + ": " + lines.front());
        for (std::size_t i = 1; i < lines.size(); ++i) out.push_back("    " + lines[i]);
    };
    std::string where(at);
    auto dump = [&](const nlohmann::json& v) {
        std::string text;
        json_text(text, v, numbers, where);
        return text;
    };
    if (!input.is_object()) {
        // Not an argument list: drawn as the value it is, never as an argument named "input".
        const auto text = dump(input);
        auto lines = visible_lines(text, true);
        out.push_back("  (arguments that are not an object): " + lines.front());
        for (std::size_t i = 1; i < lines.size(); ++i) out.push_back("    " + lines[i]);
        return out;
    }
    for (const auto& [key, value] : input.items()) {
        if (!value.is_string()) {
            where = std::string(at) + "/" + types::json_pointer_token(key);
            add(key, dump(value));
            continue;
        }
        // Whole, whatever its length: a call is approved for what it carries.
        add(key, value.get_ref<const std::string&>());
    }
    return out;
}

bool input_hides_text(const nlohmann::json& input) {
    if (!input.is_object()) return false;
    for (const auto& [key, value] : input.items()) {
        if (!value.is_string()) continue;
        const auto& s = value.get_ref<const std::string&>();
        auto lines = visible_lines(s, true);
        if (lines.size() > 1 || lines.front() != s) return true;
    }
    return false;
}

bool is_subagent_call(std::string_view tool_name) {
    return tool_name.find(" (sub-agent '") != std::string_view::npos;
}

std::vector<std::string> approval_lines(const std::vector<LiveBlock>& blocks) {
    bool agent_asks = false;
    for (const auto& b : blocks)
        if (const auto* tool = std::get_if<block::Tool>(&b))
            agent_asks |= !tool->result && is_subagent_call(tool->name);
    std::vector<std::string> out;
    for (const auto& b : blocks) {
        const auto* tool = std::get_if<block::Tool>(&b);
        if (!tool || tool->result || (agent_asks && !is_subagent_call(tool->name))) continue;
        std::string name;
        for (const auto& part : visible_lines(tool->name)) name += part;
        out.push_back(name);
        for (auto& line : change_lines(*tool)) out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> approval_lines(const StreamingState& s) {
    return approval_lines(s.approval_calls.empty() ? s.blocks : s.approval_calls);
}

const std::vector<std::string>& approval_rows(const StreamingState& s, std::size_t width) {
    auto& cache = *s.approval_rows_cache;
    // Without the engine's list the card follows the live blocks, which change as they stream.
    if (s.approval_calls.empty() || s.approval_generation == 0 ||
        cache.generation != s.approval_generation || cache.width != width) {
        // No row reaches the last column: a character a terminal draws wider than counted
        // still ends within the row.
        cache.rows = wrap_rows(approval_lines(s), width > 1 ? width - 1 : width);
        cache.generation = s.approval_calls.empty() ? 0 : s.approval_generation;
        cache.width = width;
    }
    return cache.rows;
}

std::vector<std::string> wrap_rows(const std::vector<std::string>& lines, std::size_t width) {
    width = std::max<std::size_t>(width, 4);
    std::vector<std::string> rows;
    for (const auto& line : lines) {
        std::string row;
        std::size_t used = 0;
        std::size_t start = 0;  // the columns a row holds before its text: its mark's
        std::size_t i = 0;
        while (i < line.size()) {
            utf8proc_int32_t cp = 0;
            auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(line.data() + i),
                                      static_cast<utf8proc_ssize_t>(line.size() - i), &cp);
            std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
            std::size_t w = n > 0 ? columns(static_cast<char32_t>(cp)) : 1;
            if (used + w > width && used > start) {
                // A row cut at the width goes on in a row that says so: a long line never
                // draws like two lines.
                rows.push_back(std::move(row));
                row.assign(kContinuedMark);
                used = start = 2;
            }
            row.append(line, i, len);
            used += w;
            i += len;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<std::string> question_rows(std::string_view text, std::uint16_t width) {
    return wrap_rows({std::string(text)}, width > 2 ? width - 2u : 1u);
}

std::size_t question_dialog_height(const std::string& question,
                                   const std::optional<std::string>& context, int question_type,
                                   std::size_t choices, std::uint16_t width) {
    const std::size_t c = context ? 2 : 0;
    const std::size_t k = question_type == 1 && choices > 0 ? choices - 1 : 0;
    // The rows past the first of the question and of its context are added whole.
    std::size_t more = question_rows(std::string(question).append(kQuestionMark), width).size() - 1;
    if (context)
        more += question_rows(std::string(kContextMark).append(*context), width).size() - 1;
    return std::min<std::size_t>(9 + c + k, 14) + more;
}

bool question_shown_whole(const QuestionDialog& q, std::uint16_t width, std::uint16_t height) {
    if (width == 0 || height == 0) return false;
    const auto rows = question_dialog_height(
        q.question, q.context, static_cast<int>(q.question_type), q.choices.size(), width);
    return rows + kGovernanceOtherRows <= height;
}

void note_approval_drawn(const AppState& st, StreamingState& s, std::size_t rows, Instant at) {
    if (!s.approval_pending) return;
    StreamingState::ApprovalDrawn now{
        s.approval_generation, rows, st.screen_width, st.screen_height, s.approval_expanded,
        s.approval_scroll,     at};
    const auto& was = s.approval_drawn;
    if (!was || was->generation != now.generation || was->rows != now.rows ||
        was->width != now.width || was->height != now.height || was->expanded != now.expanded ||
        was->scroll != now.scroll)
        s.approval_drawn = now;
}

void note_decision_drawn(AppState& st, Instant at) {
    if (auto* r = st.as<ReadyState>(); r && r->plan_approval_pending && !r->plan_shown_at)
        r->plan_shown_at = at;
    if (auto* r = st.as<ReadyState>(); r && r->scope_prompt_pending && !r->scope_prompt_shown_at)
        r->scope_prompt_shown_at = at;
    if (auto* s = st.as<StreamingState>(); s && s->question && !s->question->shown_at)
        s->question->shown_at = at;
    if (auto* g = st.as<GovernanceState>(); g && g->question && !g->question->shown_at)
        g->question->shown_at = at;
}

std::optional<Instant> decision_answerable_at(const AppState& st) {
    if (st.enter_let_go) return st.enter_let_go->read_at + kEnterLetGo;
    std::optional<Instant> shown;
    if (auto* s = st.as<StreamingState>(); s && s->approval_pending && s->approval_drawn)
        shown = s->approval_drawn->at;
    else if (auto* s = st.as<StreamingState>(); s && s->question)
        shown = s->question->shown_at;
    else if (auto* r = st.as<ReadyState>(); r && r->plan_approval_pending)
        shown = r->plan_shown_at;
    else if (auto* r = st.as<ReadyState>(); r && r->scope_prompt_pending)
        shown = r->scope_prompt_shown_at;
    else if (auto* g = st.as<GovernanceState>(); g && g->question)
        shown = g->question->shown_at;
    if (!shown) return std::nullopt;
    Instant at = *shown + kApprovalSettle;
    if (st.last_enter_at)
        at = std::max(
            at, *st.last_enter_at + (st.last_enter_held ? kEnterAfterHeldGap : kEnterRepeatGap));
    return at;
}

std::size_t approval_band_rows(std::uint16_t height) {
    return std::clamp<std::size_t>(height / 3, 1, 12);
}

std::size_t approval_page_rows(std::uint16_t height) {
    return std::max<std::size_t>(height > 2 ? height - 2u : 1u, 1);
}

}  // namespace zv::app_state
