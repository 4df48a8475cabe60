// Strict readers of the browser agent's records: keys match exactly, unknown keys are skipped,
// duplicates and values of the wrong type fail, and optional members take their defaults.
#include "tools/browser/browser_records.hpp"

#include <charconv>
#include <climits>
#include <iterator>
#include <vector>

#include "runtime/utf8.hpp"
#include "types/json_strict.hpp"

namespace zv::tools {

namespace {

namespace strict = types::strict;

// The records of the page's lists are read straight from the text into their fields, in one pass
// and without an intermediate document: a list of 5,000 elements is read in about a millisecond.
// The rules are those of the strict reader: exactly one value, no byte-order mark, nesting of at
// most 64 levels, no duplicate member anywhere, unknown members skipped (and checked), and each
// record as an object or as an array of its values in declaration order.
constexpr int kMaxDepth = 64;

// The enumerators index the names in kind_name, so both lists must keep the same order.
enum class Kind { Null, Boolean, Number, String, Array, Object };

const char* kind_name(Kind k) {
    static const char* const names[] = {"null", "boolean", "number", "string", "array", "object"};
    return names[static_cast<int>(k)];
}

// Where a failure was found: "element {index}" and, inside it, a nested record such as ".rect".
struct Where {
    // Counts from zero. With index 3 and nested ".rect" the text is "element 3.rect".
    std::size_t index = 0;
    const char* nested = "";
    const char* record = nullptr;  // a record that is not a list element: its name alone
    std::string text() const {
        return record ? std::string(record) + nested : "element " + std::to_string(index) + nested;
    }
};

// A cursor over the text that the record readers drive step by step. Reading moves p_ forward, and
// a failure leaves through strict::fail, which the public readers turn into an error result. The
// reader keeps a view, so the text must outlive it. After open, callers ask empty once and then
// loop on next, which keeps depth_ balanced.
class TextReader {
  public:
    explicit TextReader(std::string_view text) : t_(text) {
        if (t_.size() >= 3 && static_cast<unsigned char>(t_[0]) == 0xEF &&
            static_cast<unsigned char>(t_[1]) == 0xBB && static_cast<unsigned char>(t_[2]) == 0xBF)
            strict::fail("a byte-order mark is not allowed");
    }

    // Positions in messages count from one: a failure at p_ 0 is reported at byte 1.
    [[noreturn]] void malformed(const std::string& what) const {
        strict::fail("malformed JSON at byte " + std::to_string(p_ + 1) + ": " + what);
    }

    // Just the four characters JSON allows; isspace would also let form feeds and vertical tabs
    // through.
    void skip_ws() {
        while (p_ < t_.size() &&
               (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t'))
            ++p_;
    }
    // The next character after white space; '\0' at the end of the text.
    char peek() {
        skip_ws();
        return p_ < t_.size() ? t_[p_] : '\0';
    }
    // Decided by position and not by peek's '\0', so a NUL byte in the text is not taken for its
    // end.
    bool at_end() {
        skip_ws();
        return p_ == t_.size();
    }
    void expect(char c) {
        if (peek() != c) malformed(std::string("expected '") + c + "'");
        ++p_;
    }
    void end() {
        if (!at_end()) strict::fail("trailing characters at byte " + std::to_string(p_ + 1));
    }

    // Judges by the first character and consumes nothing but white space. A text such as `nul` is
    // called Null here and fails when null() reads the word.
    Kind kind() {
        char c = peek();
        if (c == 'n') return Kind::Null;
        if (c == 't' || c == 'f') return Kind::Boolean;
        if (c == '"') return Kind::String;
        if (c == '[') return Kind::Array;
        if (c == '{') return Kind::Object;
        if (c == '-' || digit(c)) return Kind::Number;
        malformed(c == '\0' ? "unexpected end of input" : "unexpected character");
    }

    // Opens an array or object, counting the nesting.
    void open(char c) {
        expect(c);
        // The 64th level passes and the 65th fails. This also bounds the recursion of skip and of
        // nested records, so a long run of brackets cannot exhaust the stack.
        if (++depth_ > kMaxDepth)
            strict::fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    // After one member or item: true when another follows (the comma is read), false at the
    // closing bracket (read too).
    bool next(char close) {
        char c = peek();
        // A comma promises another item, and the caller goes on to read one. A trailing comma, as
        // in [1,], therefore fails there on the bracket.
        if (c == ',') {
            ++p_;
            return true;
        }
        if (c != close) malformed(std::string("expected ',' or '") + close + "'");
        ++p_;
        --depth_;
        return false;
    }
    // True (and the bracket read) when the array or object just opened is empty.
    bool empty(char close) {
        // Has to be asked before the first item is read, since a loop that starts with an item
        // would take the closing bracket of [] for a malformed value.
        if (peek() != close) return false;
        ++p_;
        --depth_;
        return true;
    }

    // Replaces `out` with the decoded string. Plain ASCII runs are copied in one piece; the inner
    // loop stops at a quote, a backslash, a control character or a non-ASCII byte, and each of
    // these is then handled on its own.
    void string(std::string& out) {
        expect('"');
        out.clear();
        while (true) {
            std::size_t run = p_;
            while (p_ < t_.size()) {
                auto c = static_cast<unsigned char>(t_[p_]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            out.append(t_.data() + run, p_ - run);
            if (p_ >= t_.size()) malformed("unterminated string");
            auto c = static_cast<unsigned char>(t_[p_]);
            if (c == '"') {
                ++p_;
                return;
            }
            if (c < 0x20) malformed("control character in a string");
            if (c >= 0x80) {
                char32_t cp;
                // The sequence is decoded to check it, then its original bytes are copied. A
                // length of 0 marks ill-formed input, and going on with it would loop forever at
                // the same byte.
                std::size_t n = decode_utf8(t_, p_, cp);
                if (n == 0) malformed("ill-formed UTF-8 in a string");
                out.append(t_.data() + p_, n);
                p_ += n;
                continue;
            }
            escape(out);
        }
    }

    bool boolean() {
        // What follows the word is not checked here: `truex` reads as true, and the x is refused
        // by the next or end that comes after it.
        if (literal("true")) return true;
        if (literal("false")) return false;
        malformed("invalid literal");
    }
    void null() {
        if (!literal("null")) malformed("invalid literal");
    }

    // A number's text; `integer` tells whether it has neither fraction nor exponent.
    std::string_view number(bool& integer) {
        skip_ws();
        std::size_t b = p_;
        if (p_ < t_.size() && t_[p_] == '-') ++p_;
        if (p_ >= t_.size() || !digit(t_[p_])) malformed("invalid number");
        // A leading zero stands alone, as JSON demands. For 012 the number is 0, and the remaining
        // 12 fails where a comma, a bracket or the end is expected.
        if (t_[p_] == '0') {
            ++p_;
        } else {
            while (p_ < t_.size() && digit(t_[p_])) ++p_;
        }
        // Goes by the spelling, not the value: 1.0 and 1e3 are whole numbers but do not count as
        // integers.
        integer = true;
        if (p_ < t_.size() && t_[p_] == '.') {
            integer = false;
            ++p_;
            if (p_ >= t_.size() || !digit(t_[p_])) malformed("invalid number");
            while (p_ < t_.size() && digit(t_[p_])) ++p_;
        }
        if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            integer = false;
            ++p_;
            if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
            if (p_ >= t_.size() || !digit(t_[p_])) malformed("invalid number");
            while (p_ < t_.size() && digit(t_[p_])) ++p_;
        }
        // A view into the text, not a copy, so it stays valid as the reader moves on.
        return t_.substr(b, p_ - b);
    }

    // Reads any value and forgets it, with the same checks as a value that is kept.
    void skip() {
        switch (kind()) {
            case Kind::Null:
                null();
                return;
            case Kind::Boolean:
                boolean();
                return;
            case Kind::Number: {
                bool integer;
                number(integer);
                return;
            }
            case Kind::String:
                // Decoded in full although the result is dropped, so that bad escapes and
                // ill-formed UTF-8 fail in unknown members too.
                string(scratch_);
                return;
            case Kind::Array:
                open('[');
                if (empty(']')) return;
                do skip();
                while (next(']'));
                return;
            case Kind::Object: {
                open('{');
                if (empty('}')) return;
                // A list for this object alone: a nested object may reuse an outer name, while a
                // repeat within one object fails.
                std::vector<std::string> keys;
                do {
                    key(keys);
                    skip();
                } while (next('}'));
                return;
            }
        }
    }

    // A member's name and its colon; a name already in `seen` is a duplicate.
    const std::string& key(std::vector<std::string>& seen) {
        string(key_);
        expect(':');
        for (const auto& k : seen)
            if (k == key_) strict::fail("duplicate member `" + key_ + "`");
        seen.push_back(key_);
        return key_;
    }
    // Reads the name without a duplicate check, which read_record does itself. The reference is to
    // key_, and the next name read overwrites it, including one inside a skipped or nested value;
    // use or copy it before reading on.
    const std::string& key_only() {
        string(key_);
        expect(':');
        return key_;
    }

  private:
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Moves past the word if it is next and otherwise leaves the position after the white space,
    // so another word can be tried. Text shorter than the word simply does not match.
    bool literal(std::string_view word) {
        skip_ws();
        if (t_.compare(p_, word.size(), word) != 0) return false;
        p_ += word.size();
        return true;
    }

    unsigned hex4() {
        // Checked up front so that the loop can index four characters without testing for the end.
        if (p_ + 4 > t_.size()) malformed("invalid \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = t_[p_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                malformed("invalid \\u escape");
        }
        return v;
    }

    // One escape after its backslash. A surrogate that is not half of a pair becomes U+FFFD:
    // the page cuts its texts at a count of UTF-16 units, which can split a pair.
    void escape(std::string& out) {
        ++p_;
        if (p_ >= t_.size()) malformed("unterminated string");
        char c = t_[p_++];
        if (c != 'u') {
            // The two strings are parallel: 'n' is at index 5 of `from`, and index 5 of `to` is
            // the line feed. Both must change together.
            static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
            auto k = from.find(c);
            if (k == std::string_view::npos) malformed("invalid escape");
            out += to[k];
            return;
        }
        char32_t cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF && t_.compare(p_, 2, "\\u") == 0) {
            std::size_t back = p_;
            p_ += 2;
            char32_t low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                return;
            }
            p_ = back;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        append_utf8(out, cp);
    }

    std::string_view t_;
    std::size_t p_ = 0;
    int depth_ = 0;
    std::string key_;
    std::string scratch_;
};

// Declared ahead because FieldReader::nested calls it while its definition uses FieldReader.
template <class F>
typename F::Record read_record(TextReader& r, const Where& w);

// Reads one member or item into a record field, naming the field in failures.
class FieldReader {
  public:
    FieldReader(TextReader& r, const Where& w) : r_(r), w_(w) {}

    void text(std::string& out, const char* key) {
        // The kind is looked at before anything is read, so a value of the wrong type fails with
        // the member's name and not as malformed JSON.
        Kind k = r_.kind();
        if (k != Kind::String) wrong(k, key, "a string");
        r_.string(out);
    }
    bool flag(const char* key) {
        Kind k = r_.kind();
        if (k != Kind::Boolean) wrong(k, key, "a boolean");
        return r_.boolean();
    }
    // Null is accepted here and means no value; flag refuses it.
    std::optional<bool> opt_flag(const char* key) {
        Kind k = r_.kind();
        if (k == Kind::Null) {
            r_.null();
            return std::nullopt;
        }
        if (k != Kind::Boolean) wrong(k, key, "a boolean");
        return r_.boolean();
    }
    std::uint64_t u64(const char* key) {
        bool integer = false;
        std::string_view n = numeric(key, "an unsigned integer", integer);
        // from_chars takes no minus sign for an unsigned type, so negatives are settled first: -0
        // is zero, and -5 is reported as out of range, not as a wrong type.
        if (n[0] == '-') {
            if (n == "-0") return 0;
            range(n, key);
        }
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        // 18446744073709551615 still fits, and one more is out of range.
        if (ec == std::errc::result_out_of_range) range(n, key);
        if (ec != std::errc() || end != n.data() + n.size())
            wrong(Kind::Number, key, "an unsigned integer");
        return v;
    }
    std::int32_t i32(const char* key) {
        bool integer = false;
        std::string_view n = numeric(key, "a 32-bit integer", integer);
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
        // Parsed as 64 bits and then narrowed: 2147483648 parses but exceeds the bound, while a
        // number too long for 64 bits already fails in from_chars. Both end as out of range.
        if (ec != std::errc() || end != n.data() + n.size() || v < INT32_MIN || v > INT32_MAX)
            range(n, key);
        return static_cast<std::int32_t>(v);
    }

    // A record inside this one (the rectangle), read with the same rules.
    template <class F>
    typename F::Record nested(const char* key, const char* suffix) {
        Kind k = r_.kind();
        if (k != Kind::Object && k != Kind::Array) wrong(k, key, "an object");
        // Keeps the element's index and sets the suffix, so a failure reads "element 3.rect: ...".
        // The suffix replaces the current one, which suits a single level of nesting. The
        // temporary lives until the call returns, long enough for the reference the inner
        // FieldReader holds.
        return read_record<F>(r_, Where{w_.index, suffix, w_.record});
    }

    [[noreturn]] void missing(const char* key) const {
        strict::fail(w_.text() + ": missing member `" + key + "`");
    }
    [[noreturn]] void length(std::size_t n, const char* record, std::size_t want) const {
        strict::fail(w_.text() + ": invalid length " + std::to_string(n) + ", expected " + record +
             " with " + std::to_string(want) + " elements");
    }
    [[noreturn]] void wrong(Kind k, const char* key, const char* wanted) const {
        strict::fail(w_.text() + ": member `" + key + "`: invalid type: " + kind_name(k) + ", expected " +
             wanted);
    }

  private:
    std::string_view numeric(const char* key, const char* wanted, bool& integer) {
        Kind k = r_.kind();
        if (k != Kind::Number) wrong(k, key, wanted);
        std::string_view n = r_.number(integer);
        // 2.0 and 1e3 are refused as a wrong type even though their values are whole.
        if (!integer) wrong(Kind::Number, key, wanted);
        return n;
    }
    [[noreturn]] void range(std::string_view n, const char* key) const {
        strict::fail(w_.text() + ": member `" + key + "`: integer " + std::string(n) + " out of range");
    }

    TextReader& r_;
    // A reference, so a change of index by the list loop needs no new text; the Where must outlive
    // this reader.
    const Where& w_;
};

// What a record reader says of one record type: its fields in declaration order, which of them
// must be present in the object form, and how each is read.
template <class R>
struct RectFields {
    using Record = R;
    // Used in messages for both rectangle types that this template reads.
    static constexpr const char* kName = "Rect";
    static constexpr const char* kKeys[] = {"x", "y", "w", "h"};
    static constexpr bool kRequired[] = {true, true, true, true};
    static void read(FieldReader& f, Record& r, std::size_t field) {
        // The slots stand in the order of kKeys; swapping one without the other would store a
        // value in the wrong member without any error.
        std::int32_t* slots[] = {&r.x, &r.y, &r.w, &r.h};
        *slots[field] = f.i32(kKeys[field]);
    }
};

// A field's number is its position in kKeys, in kRequired and in the switch, so a new field has to
// be added at the same place in all three. That order is also the order of values in the array
// form, where inserting a field shifts those behind it.
struct ElementFields {
    using Record = ElementInfo;
    static constexpr const char* kName = "ElementInfo";
    static constexpr const char* kKeys[] = {"id",          "tag",      "text",       "selector",
                                            "rect",        "href",     "input_type", "name",
                                            "placeholder", "disabled", "checked",    "nth"};
    // The last three may be missing in the object form and then keep the record's defaults. The
    // array form has no such leeway: it must hold all twelve values.
    static constexpr bool kRequired[] = {true, true, true, true,  true,  true,
                                         true, true, true, false, false, false};
    static void read(FieldReader& f, Record& e, std::size_t field) {
        switch (field) {
            case 0:
                e.id = f.u64("id");
                break;
            case 1:
                f.text(e.tag, "tag");
                break;
            case 2:
                f.text(e.text, "text");
                break;
            case 3:
                f.text(e.selector, "selector");
                break;
            case 4:
                e.rect = f.nested<RectFields<Rect>>("rect", ".rect");
                break;
            case 5:
                // Required and a string: an element without a link has to send "" here, since null
                // is refused.
                f.text(e.href, "href");
                break;
            case 6:
                f.text(e.input_type, "input_type");
                break;
            case 7:
                f.text(e.name, "name");
                break;
            case 8:
                f.text(e.placeholder, "placeholder");
                break;
            case 9:
                e.disabled = f.flag("disabled");
                break;
            case 10:
                e.checked = f.opt_flag("checked");
                break;
            case 11:
                e.nth = f.u64("nth");
                break;
        }
    }
};

// Follows the numbering rule of ElementFields with other fields. Here value, input_type and href
// may be left out as well, but when present they must be strings, not null.
struct SnapshotFields {
    using Record = RawSnapshotElement;
    static constexpr const char* kName = "RawSnapshotElement";
    static constexpr const char* kKeys[] = {"role",    "name",     "tag",        "selector",
                                            "rect",    "value",    "input_type", "href",
                                            "checked", "disabled", "nth"};
    static constexpr bool kRequired[] = {true,  true,  true,  true,  true, false,
                                         false, false, false, false, false};
    static void read(FieldReader& f, Record& e, std::size_t field) {
        switch (field) {
            case 0:
                f.text(e.role, "role");
                break;
            case 1:
                f.text(e.name, "name");
                break;
            case 2:
                f.text(e.tag, "tag");
                break;
            case 3:
                f.text(e.selector, "selector");
                break;
            case 4:
                // The same rectangle reader as for elements, filling the snapshot's own rectangle
                // type.
                e.rect = f.nested<RectFields<SnapshotRect>>("rect", ".rect");
                break;
            case 5:
                f.text(e.value, "value");
                break;
            case 6:
                f.text(e.input_type, "input_type");
                break;
            case 7:
                f.text(e.href, "href");
                break;
            case 8:
                e.checked = f.opt_flag("checked");
                break;
            case 9:
                e.disabled = f.flag("disabled");
                break;
            case 10:
                e.nth = f.u64("nth");
                break;
        }
    }
};

// The keys are matched as spelled, case and hyphens included, and all six are required.
struct ConnectionFields {
    using Record = BrowserConnection;
    static constexpr const char* kName = "BrowserConnection";
    static constexpr const char* kKeys[] = {"Browser",        "Protocol-Version",
                                            "User-Agent",     "V8-Version",
                                            "WebKit-Version", "webSocketDebuggerUrl"};
    static constexpr bool kRequired[] = {true, true, true, true, true, true};
    static void read(FieldReader& f, Record& c, std::size_t field) {
        // Pairs each key of kKeys with its member by position, so both lists must keep one order.
        std::string* slots[] = {&c.browser,    &c.protocol_version, &c.user_agent,
                                &c.v8_version, &c.webkit_version,   &c.web_socket_debugger_url};
        f.text(*slots[field], kKeys[field]);
    }
};

// Reads one record in either form. An array is read by position and must have exactly the declared
// length; an object is read by name in any order, with unknown names skipped and required ones
// checked at the end. The caller has already opened the surrounding list, if there is one.
template <class F>
typename F::Record read_record(TextReader& r, const Where& w) {
    constexpr std::size_t count = std::size(F::kKeys);
    FieldReader f(r, w);
    typename F::Record rec;
    Kind k = r.kind();
    if (k == Kind::Array) {
        r.open('[');
        std::size_t n = 0;
        if (!r.empty(']')) {
            do {
                // Surplus items are skipped rather than refused at once, so the message can give
                // the true length: a rectangle of six values fails with "invalid length 6,
                // expected Rect with 4 elements".
                if (n < count)
                    F::read(f, rec, n);
                else
                    r.skip();
                ++n;
            } while (r.next(']'));
        }
        if (n != count) f.length(n, F::kName, count);
        return rec;
    }
    if (k != Kind::Object) {
        // Read through first, so that a syntax error inside the value is reported ahead of its
        // wrong type.
        r.skip();
        strict::fail(w.text() + ": invalid type: " + kind_name(k) + ", expected an object");
    }
    r.open('{');
    // One bit for each declared field, so a record type may have at most 32; the largest here has
    // twelve.
    std::uint32_t seen = 0;
    std::vector<std::string> others;
    if (!r.empty('}')) {
        do {
            const std::string& name = r.key_only();
            std::size_t field = count;
            for (std::size_t i = 0; i < count; ++i)
                if (name == F::kKeys[i]) {
                    field = i;
                    break;
                }
            if (field == count) {
                // Unknown names are kept apart from the declared ones, as these are tracked by
                // their bits. The list stays empty, and allocates nothing, while a record has no
                // unknown members.
                for (const auto& o : others)
                    if (o == name) strict::fail("duplicate member `" + name + "`");
                // Copied before the skip, because `name` refers to the reader's buffer and a
                // skipped object overwrites it with its own names.
                others.push_back(name);
                r.skip();
                continue;
            }
            // Field 4 has the bit 0x10; finding it set means the name was read before. The check
            // comes before the read, so the first value is not overwritten.
            if (seen & (1u << field)) strict::fail("duplicate member `" + name + "`");
            seen |= 1u << field;
            F::read(f, rec, field);
        } while (r.next('}'));
    }
    // Reports the first missing field in declaration order. A field that is not required keeps the
    // value the record was constructed with.
    for (std::size_t i = 0; i < count; ++i)
        if (F::kRequired[i] && !(seen & (1u << i))) f.missing(F::kKeys[i]);
    return rec;
}

// The whole list or an error: one bad element discards those already read.
template <class F>
Result<std::vector<typename F::Record>, std::string> read_list(std::string_view text) {
    try {
        TextReader r(text);
        Kind k = r.kind();
        if (k != Kind::Array) {
            // The value and the rest of the text are checked first, so broken JSON is reported as
            // such and the wrong type is named only for a well-formed text.
            r.skip();
            r.end();
            strict::fail(std::string("invalid type: ") + kind_name(k) + ", expected a list");
        }
        std::vector<typename F::Record> out;
        // A guess at one record per 64 bytes, which saves regrowth: 6,400 bytes reserve 100
        // places. It is capacity and no limit, so shorter records just make the vector grow.
        out.reserve(text.size() / 64);
        r.open('[');
        if (!r.empty(']')) {
            Where w;
            do {
                // The number of records already stored is the zero-based index of the one about to
                // be read.
                w.index = out.size();
                out.push_back(read_record<F>(r, w));
            } while (r.next(']'));
        }
        // Refuses anything but white space after the closing bracket, such as a second value.
        r.end();
        return out;
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

}  // namespace

Result<std::vector<ElementInfo>, std::string> read_element_list(std::string_view json_text) {
    return read_list<ElementFields>(json_text);
}

Result<std::vector<RawSnapshotElement>, std::string> read_snapshot_elements(
    std::string_view json_text) {
    return read_list<SnapshotFields>(json_text);
}

// Expects a single record as the whole body, with no list around it. An array of the six strings
// in declaration order is accepted too.
Result<BrowserConnection, std::string> read_browser_connection(std::string_view body) {
    try {
        TextReader r(body);
        Where w;
        auto c = read_record<ConnectionFields>(r, w);
        r.end();
        return c;
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

}  // namespace zv::tools
