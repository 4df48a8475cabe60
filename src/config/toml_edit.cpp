// Scanning TOML text into statements and writing values inline.
#include "config/toml_edit.hpp"

#include <toml++/toml.h>

#include <sstream>

#include "config/text.hpp"
#include "runtime/utf8.hpp"

namespace zv::config::detail {
namespace {

// Cuts TOML text into statements with byte ranges and turns parsed values back into inline TOML.
// scan_statements runs a Scanner, whose methods share one cursor, p_, and move it forward over the
// text; a method that returns false ends the scan, and the whole result becomes nullopt. The scan
// follows quotes, brackets and comments only as far as it must to find where a statement ends, and
// does not check that scalars are valid. in_root and section_end then work on the resulting list
// by index.
class Scanner {
  public:
    explicit Scanner(std::string_view t) : t_(t) {}

    std::optional<std::vector<Statement>> run() {
        std::vector<Statement> out;
        while (p_ < t_.size()) {
            Statement s;
            // Taken before the indentation is skipped, and `end` after the line end is eaten, so
            // the statements lie edge to edge: each begins where the one before it ended, and
            // together they cover the text.
            s.begin = p_;
            skip_ws();
            if (at_eol()) {
                s.kind = Statement::Kind::Blank;
            } else if (peek() == '#') {
                s.kind = Statement::Kind::Comment;
                skip_comment();
            } else if (peek() == '[') {
                // The two brackets must touch. In "[ [a]]" the header counts as a plain table, and
                // key_path then refuses the second bracket.
                bool array = p_ + 1 < t_.size() && t_[p_ + 1] == '[';
                p_ += array ? 2 : 1;
                s.kind = array ? Statement::Kind::ArrayTable : Statement::Kind::Table;
                if (!key_path(s.path)) return std::nullopt;
                skip_ws();
                if (!eat(']') || (array && !eat(']'))) return std::nullopt;
                skip_ws();
                if (peek() == '#') skip_comment();
            } else {
                s.kind = Statement::Kind::KeyValue;
                if (!key_path(s.path)) return std::nullopt;
                skip_ws();
                if (!eat('=')) return std::nullopt;
                skip_ws();
                // For "port = 80 # x" and a newline, value_begin is 7 and value_end 9, while the
                // statement ends at 14. Replacing the value's bytes therefore keeps the spacing
                // and the comment.
                s.value_begin = p_;
                if (!value()) return std::nullopt;
                s.value_end = p_;
                skip_ws();
                if (peek() == '#') skip_comment();
            }
            // Anything left on the line, as in "a = 1 b = 2" after a quoted or bracketed value, or
            // a stray bracket, makes the document unscannable.
            if (!at_eol()) return std::nullopt;
            eat_eol();
            s.end = p_;
            out.push_back(std::move(s));
        }
        return out;
    }

  private:
    // Gives a NUL at the end of the text, so callers can compare the next character without a
    // bounds check of their own.
    char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++p_;
        return true;
    }
    // A carriage return ends a line only together with the newline after it; alone it is an
    // ordinary character.
    bool at_eol() const {
        return p_ >= t_.size() || t_[p_] == '\n' ||
               (t_[p_] == '\r' && p_ + 1 < t_.size() && t_[p_ + 1] == '\n');
    }
    void eat_eol() {
        if (peek() == '\r') ++p_;
        if (peek() == '\n') ++p_;
    }
    void skip_ws() {
        while (peek() == ' ' || peek() == '\t') ++p_;
    }
    void skip_comment() {
        while (p_ < t_.size() && !at_eol()) ++p_;
    }
    // Near the end substr gives a shorter piece, which simply compares unequal. p_ must not be
    // past the end here, or substr throws.
    bool starts(std::string_view s) const { return t_.substr(p_, s.size()) == s; }

    // A basic or literal string (single- or multi-line); appends its text when `out` is given.
    bool string(std::string* out) {
        // Tested before the single-quote form, since three quotes would otherwise read as an empty
        // string followed by a stray quote. This branch never fills `out`; key_path, which needs
        // the text, refuses such strings beforehand.
        if (starts("\"\"\"") || starts("'''")) {
            std::string_view delim = t_.substr(p_, 3);
            bool basic = delim[0] == '"';
            p_ += 3;
            while (p_ < t_.size()) {
                // Steps over the escaped character too, so that an escaped quote cannot count
                // towards the closing three. Literal strings have no escapes.
                if (basic && peek() == '\\') {
                    p_ += 2;
                    continue;
                }
                if (starts(delim)) {
                    p_ += 3;
                    while (peek() == delim[0]) ++p_;  // up to two quotes may end the content
                    return true;
                }
                ++p_;
            }
            return false;
        }
        char q = peek();
        ++p_;
        while (p_ < t_.size() && t_[p_] != q && t_[p_] != '\n') {
            if (q == '"' && t_[p_] == '\\') {
                if (++p_ >= t_.size()) return false;
                // Without `out`, passing one character is enough: the hex digits of a longer
                // escape are then skipped as ordinary text.
                if (out)
                    unescape(*out);
                else
                    ++p_;
                continue;
            }
            if (out) out->push_back(t_[p_]);
            ++p_;
        }
        // Fails when the loop stopped at a newline or at the end of the text, that is, when the
        // string was not closed on its line.
        return eat(q);
    }

    void unescape(std::string& out) {
        char c = t_[p_++];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u':
            case 'U': {
                std::size_t n = c == 'u' ? 4 : 8;
                char32_t cp =
                    static_cast<char32_t>(std::stoul(std::string(t_.substr(p_, n)), nullptr, 16));
                p_ += n;
                append_utf8(out, cp);
                break;
            }
            // A quote or a backslash stands for itself.
            default:
                out += c;
        }
    }

    // Splits on dots outside quotes, with blanks allowed around them: a . "b.c" gives the two
    // parts a and b.c.
    bool key_path(std::vector<std::string>& path) {
        while (true) {
            skip_ws();
            std::string part;
            if (peek() == '"' || peek() == '\'') {
                if (starts("\"\"\"") || starts("'''")) return false;
                if (!string(&part)) return false;
            } else {
                std::size_t start = p_;
                while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) ||
                                          t_[p_] == '_' || t_[p_] == '-'))
                    ++p_;
                // An empty bare part is refused, as in "a..b" or "[]"; a quoted empty key passes.
                if (p_ == start) return false;
                part = std::string(t_.substr(start, p_ - start));
            }
            path.push_back(std::move(part));
            skip_ws();
            if (!eat('.')) return true;
        }
    }

    // Any value: strings, arrays and inline tables (which may span lines), or a plain scalar.
    bool value() {
        char c = peek();
        if (c == '"' || c == '\'') return string(nullptr);
        if (c == '[' || c == '{') return nested();
        // Blanks do not end a scalar, because a date and its time may be separated by one. The
        // trailing ones are given back afterwards, so they stay outside the value's range.
        std::size_t start = p_;
        while (p_ < t_.size() && !at_eol() && peek() != '#' && peek() != ',' && peek() != ']' &&
               peek() != '}')
            ++p_;
        while (p_ > start && (t_[p_ - 1] == ' ' || t_[p_ - 1] == '\t')) --p_;
        return p_ > start;
    }

    // Both kinds of bracket share one depth count, and strings and comments are passed whole so
    // that brackets inside them do not count. For [[1], "]"] the depth goes 1, 2, 1, 0, and p_
    // ends just after the last bracket.
    bool nested() {
        int depth = 0;
        while (p_ < t_.size()) {
            char c = peek();
            if (c == '"' || c == '\'') {
                if (!string(nullptr)) return false;
                continue;
            }
            if (c == '#') {
                skip_comment();
                continue;
            }
            ++p_;
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') {
                if (--depth == 0) return true;
            }
        }
        return false;
    }

    std::string_view t_;
    std::size_t p_ = 0;
};

bool is_bare(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
    return true;
}

}  // namespace

std::optional<std::vector<Statement>> scan_statements(std::string_view text) {
    // A byte-order mark belongs to the first statement.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::size_t skip = text.substr(0, 3) == kBom ? 3 : 0;
    auto out = Scanner(text.substr(skip)).run();
    if (!out || skip == 0) return out;
    // The scanner saw the text without the mark, so its offsets are moved back to the caller's
    // text. With "a=1" after the mark, the value's range 2 to 3 becomes 5 to 6. Other kinds have
    // no value range and keep their zeros.
    for (Statement& s : *out) {
        s.begin += skip;
        s.end += skip;
        if (s.kind == Statement::Kind::KeyValue) {
            s.value_begin += skip;
            s.value_end += skip;
        }
    }
    if (!out->empty()) out->front().begin = 0;
    return out;
}

// Looks only at the statements before `index`, so the first header itself also counts as in the
// root.
bool in_root(const std::vector<Statement>& statements, std::size_t index) {
    for (std::size_t i = 0; i < index; ++i)
        if (statements[i].is_header()) return false;
    return true;
}

std::size_t section_end(const std::vector<Statement>& statements, std::size_t header,
                        const std::vector<std::string>& below) {
    std::size_t i = header + 1;
    for (; i < statements.size(); ++i) {
        const Statement& s = statements[i];
        if (!s.is_header()) continue;
        // With `below` as {a}, the header [a.b] stays inside, while [c] and a further [a] or [[a]]
        // end the section: the path must be longer than the prefix, not equal to it.
        bool inside =
            s.path.size() > below.size() && std::equal(below.begin(), below.end(), s.path.begin());
        if (!inside) break;
    }
    return i;
}

// A key such as a.b has to be quoted, or it would be read back as two parts.
std::string toml_key(std::string_view key) {
    return is_bare(key) ? std::string(key) : toml_basic_string(key);
}

// Recurses through arrays and tables and writes no line breaks between elements. A table's entries
// come in the order toml++ keeps them, sorted by key, not in the order of the source: b = 1 and a
// = 2 give { a = 2, b = 1 }.
std::string inline_value(const toml::node& value) {
    if (auto s = value.as_string()) return toml_basic_string(s->get());
    if (auto a = value.as_array()) {
        std::string out = "[";
        bool first = true;
        for (const toml::node& el : *a) {
            out += first ? "" : ", ";
            out += inline_value(el);
            first = false;
        }
        return out + "]";
    }
    if (auto t = value.as_table()) {
        if (t->empty()) return "{}";
        std::string out = "{ ";
        bool first = true;
        for (const auto& [k, v] : *t) {
            out += first ? "" : ", ";
            out += toml_key(k.str()) + " = " + inline_value(v);
            first = false;
        }
        return out + " }";
    }
    // Strings, arrays and tables have returned above; what is left are numbers, booleans, dates
    // and times, which toml++ prints itself.
    std::ostringstream os;
    value.visit([&](const auto& v) { os << v; });
    return os.str();
}

}  // namespace zv::config::detail
