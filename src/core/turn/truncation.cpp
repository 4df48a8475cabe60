// Completing a tool call's argument text that the model's output limit cut off: one scan records
// the open strings, arrays and objects, then a fixed sequence of small edits closes them.
#include <fmt/format.h>

#include "core/turn/repair.hpp"
#include "runtime/utf8.hpp"
#include "types/argument_text.hpp"

namespace zv::core {
namespace {

// Whether the text is whole: read by the one argument reader, so that a text whose form is sound
// but whose values it refuses (a number that overflows, a key given twice) is left as sent for the
// call to be refused with the reason, never "completed" or read a second way.
bool valid_json(std::string_view s, std::string* error = nullptr) {
    auto read = types::read_argument_text(s);
    if (!read.malformed) return true;
    if (error) *error = std::move(read.fault);
    return false;
}

std::string cut_preview(std::string_view s) {
    if (s.size() <= TRUNCATION_PREVIEW_LIMIT) return std::string(s);
    std::size_t n = TRUNCATION_PREVIEW_LIMIT;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return fmt::format("{} …[+{} chars]", s.substr(0, n), s.size() - n);
}

// Trailing Unicode white space cut off.
std::string_view trim_end(std::string_view s) {
    auto t = trim_unicode(s);
    if (t.empty()) return {};
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// `"`, optional white space, `:`, optional white space, end of text.
bool ends_with_dangling_key(std::string_view s) {
    auto t = trim_end(s);
    if (t.empty() || t.back() != ':') return false;
    t.remove_suffix(1);
    t = trim_end(t);
    return !t.empty() && t.back() == '"';
}

// A multi-byte character cut short at the end is dropped: half a character can never be closed
// into valid text.
void drop_partial_character(std::string& s) {
    for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
        auto b = static_cast<unsigned char>(s[s.size() - back]);
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t len = b < 0x80         ? 1
                          : (b >> 5) == 6  ? 2
                          : (b >> 4) == 14 ? 3
                          : (b >> 3) == 30 ? 4
                                           : 1;
        if (len > back) s.resize(s.size() - back);
        return;
    }
}

}  // namespace

TruncationRepair repair_truncated_json(std::string_view input) {
    TruncationRepair r;
    if (trim_unicode(input).empty()) {
        r.repaired = "{}";
        r.notes.emplace_back("empty input → {}");
        r.changed = true;
        return r;
    }
    if (valid_json(input)) {
        r.repaired = std::string(input);
        return r;
    }
    r.changed = true;

    std::string stack;  // '{', '[' or '"'
    bool in_string = false, escape = false;
    for (char c : input) {
        if (in_string) {
            if (escape) {
                escape = false;
            } else if (c == '"') {
                in_string = false;
                stack.pop_back();
            } else if (c == '\\') {
                escape = true;
            }
            continue;
        }
        switch (c) {
            case '"':
                stack.push_back('"');
                in_string = true;
                break;
            case '[':
            case '{':
                stack.push_back(c);
                break;
            case ']':
                if (!stack.empty() && stack.back() == '[') stack.pop_back();
                break;
            case '}':
                if (!stack.empty() && stack.back() == '{') stack.pop_back();
                break;
            default:
                break;
        }
    }

    std::string work(trim_end(input));
    if (!work.empty() && work.back() == ',') {
        work.pop_back();
        r.notes.emplace_back("trimmed trailing comma");
    }
    if (ends_with_dangling_key(work)) {
        work += " null";
        r.notes.emplace_back("filled dangling key with null");
    }
    if (in_string) {
        drop_partial_character(work);
        work += '"';
        stack.pop_back();
        r.notes.emplace_back("closed unterminated string");
    }
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        work += *it == '{' ? '}' : *it == '[' ? ']' : '"';

    std::string error;
    if (valid_json(work, &error)) {
        r.repaired = std::move(work);
        return r;
    }
    r.notes.push_back("fallback: " + error);
    r.notes.push_back("unrecoverable truncation — original args preview: " + cut_preview(input));
    r.repaired = std::string(input);
    r.unrecoverable = true;
    return r;
}

}  // namespace zv::core
