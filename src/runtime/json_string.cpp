// JSON string literals.
#include "runtime/json_string.hpp"

#include "runtime/utf8.hpp"

namespace zv {

// Bytes that need no escape are copied in whole runs. `s` must not view `out`, whose buffer may
// move as it grows.
bool append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    bool ascii = true;
    out += '"';
    std::size_t run = 0;  // start of the run of bytes copied as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            if (c >= 0x80) ascii = false;
            continue;
        }
        // Flushes the run before the escaped byte: for a"b, `a` goes out at i = 1 and the next run
        // starts at 2.
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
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
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(s.substr(run));
    out += '"';
    // Pure ASCII is valid UTF-8, so only text with a higher byte pays for the check.
    return ascii || is_valid_utf8(s);
}

void append_json_text(std::string& out, std::string_view s) {
    const std::size_t at = out.size();
    if (append_json_string(out, s)) return;
    // Drops the failed literal, opening quote included, but keeps what `out` held before the call.
    out.resize(at);
    append_json_string(out, to_valid_utf8(s));
}

}  // namespace zv
