// TOML basic strings and the quoted form of a text in messages.
#include "runtime/quoted_text.hpp"

#include <fmt/format.h>

#include "runtime/utf8.hpp"

namespace zv {

void append_toml_escaped(std::string& out, char ch) {
    // Where char is signed, a byte such as 0xC3 would be negative, pass the c < 0x20 test below
    // and be escaped as a control character; the cast prevents that.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
                out += fmt::format("\\u{:04X}", c);
            else
                out += ch;
    }
}

std::string toml_basic_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"')
            out += "\\\"";
        else
            append_toml_escaped(out, c);
    }
    return out + "\"";
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        auto len = decode_utf8(s, i, cp);
        // A length of 0 means no character could be decoded at i. One replacement character stands
        // for that single byte, and stepping by one keeps the loop moving.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (cp < 0x20 || cp == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    out.append(s.substr(i, len));
        }
        i += len;
    }
    return out + "\"";
}

}  // namespace zv
