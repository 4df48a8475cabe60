// The secret check as it stood before its passes were first rewritten for speed (each decoding
// read again only where it could hold a written form), kept only as the reference the current
// check is compared to: whatever this one finds in a text built around a key, the current one must
// find too. Not built into the program.
#include "platform/previous_secret_check.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/child_env.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/utf8.hpp"

namespace zv::previous_secret_check {
using platform::is_secret_variable;
namespace {

constexpr std::size_t kShortest = 8;
// A piece of a secret this long is the secret: a key's own characters are random, so sixteen of
// them in a row never occur by chance, and fewer would leave a key that was cut to pieces out.
constexpr std::size_t kPiece = 16;
// How many encodings deep a run is decoded (base64 of hex of a percent-encoded key is three); a
// run still encoded below that counts as holding a secret.
constexpr int kDepth = 6;
// The bytes all decodings of one text may come to, whatever it nests: a few times the text's own
// size. Ordinary text spends well under that (a file of nothing but hex hashes, read as hex,
// base64 and base32 from every offset and both ways, about 20 times its size); only text built
// to nest spends it all, and its runs left unread then count as holding a secret.
constexpr std::size_t kBudgetPerByte = 32;
constexpr std::size_t kBudgetBase = std::size_t(1) << 20;
// What stands in for a run that could not be read to the end.
constexpr int kUnchecked = -2;
constexpr const char* kUncheckedName = "text the secret check could not read to the end";

struct Secret {
    std::string value;
    std::string name;
};

std::mutex secrets_mu;  // guards secrets()
std::vector<Secret>& secrets() {
    static std::vector<Secret> values;
    return values;
}

// Of an address that carries a user name and password ("http://user:pw@proxy:8080") only those
// are secret: the rest names a host that other requests may well mention.
std::string_view secret_part(std::string_view value) {
    auto scheme = value.find("://");
    if (scheme == std::string_view::npos) return value;
    auto rest = value.substr(scheme + 3);
    auto at = rest.substr(0, rest.find('/')).rfind('@');
    return at == std::string_view::npos ? value : rest.substr(0, at);
}

void add_unique(std::vector<Secret>& to, std::string_view value, std::string_view name) {
    value = secret_part(value);
    if (value.size() < kShortest) return;
    for (const auto& s : to)
        if (s.value == value) return;
    to.push_back({std::string(value), std::string(name)});
}

std::vector<Secret> all_secrets() {
    std::vector<Secret> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = kv.substr(0, eq);
        auto value = kv.substr(eq + 1);
        if (value.size() < kShortest) continue;
        if (name.ends_with("_API_KEY") || is_secret_variable(name, value))
            add_unique(out, value, name);
    }
    std::lock_guard lk(secrets_mu);
    for (const auto& s : secrets()) add_unique(out, s.value, s.name);
    return out;
}

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Text in the one form both directions compare: compatibility forms folded (full-width and
// mathematical letters, ligatures, circled letters, tag characters and regional indicators
// become their plain letters), marks and default-ignorable characters (zero-width spaces and
// joiners, soft hyphens, direction marks) and every other format character dropped; letter case is
// kept, since an encoding depends on it. Each byte of the result knows the bytes of the original it
// came from, so that a find in the folded text takes out the original's stretch, the dropped
// characters inside it included. Bytes that are not UTF-8 stay as they are.
struct Folded {
    std::string text;
    // Empty when every byte stands for itself; else, per byte of `text`, the original's range.
    std::vector<std::uint32_t> from, to;

    std::size_t begin_of(std::size_t i) const { return from.empty() ? i : from[i]; }
    std::size_t end_of(std::size_t i) const { return to.empty() ? i + 1 : to[i]; }
};

// The letter a character stands for that has no compatibility form of its own: a tag character
// (U+E0020-E007E, invisible copies of ASCII), a regional indicator (U+1F1E6-1F1FF) and the
// negative circled and squared capitals (U+1F150-1F169, U+1F170-1F189); 0 for any other.
char letter_in_disguise(char32_t cp) {
    if (cp >= 0xE0020 && cp <= 0xE007E) return static_cast<char>(cp - 0xE0000);
    for (char32_t first : {char32_t{0x1F1E6}, char32_t{0x1F150}, char32_t{0x1F170}})
        if (cp >= first && cp < first + 26) return static_cast<char>('A' + (cp - first));
    return 0;
}

// How a character is folded; false when it stays as it is.
bool fold_char(char32_t cp, std::string& out) {
    if (char c = letter_in_disguise(cp)) {
        out += c;
        return true;
    }
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    if (cat == UTF8PROC_CATEGORY_CF) return true;  // dropped
    std::array<utf8proc_int32_t, 18> buf{};
    int boundclass = UTF8PROC_BOUNDCLASS_START;
    auto n = utf8proc_decompose_char(
        static_cast<utf8proc_int32_t>(cp), buf.data(), static_cast<utf8proc_ssize_t>(buf.size()),
        static_cast<utf8proc_option_t>(UTF8PROC_COMPAT | UTF8PROC_IGNORE | UTF8PROC_STRIPMARK |
                                       UTF8PROC_LUMP | UTF8PROC_DECOMPOSE),
        &boundclass);
    if (n < 0 || static_cast<std::size_t>(n) > buf.size()) return false;
    if (n == 1 && static_cast<char32_t>(buf[0]) == cp) return false;
    for (utf8proc_ssize_t k = 0; k < n; ++k) append_utf8(out, static_cast<char32_t>(buf[k]));
    return true;
}

Folded fold(std::string_view s) {
    Folded f;
    std::size_t i = 0;
    // Plain ASCII stays as it is: only from the first other byte on is the map kept.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) {
        f.text = std::string(s);
        return f;
    }
    f.text.reserve(s.size());
    f.text.append(s.substr(0, i));
    f.from.reserve(s.size());
    f.to.reserve(s.size());
    for (std::uint32_t k = 0; k < i; ++k) {
        f.from.push_back(k);
        f.to.push_back(k + 1);
    }
    std::string piece;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode_utf8(s, i, cp);
        piece.clear();
        if (len == 0) {
            len = 1;  // not UTF-8: the byte as it is
            piece += s[i];
        } else if (len == 1 || !fold_char(cp, piece)) {
            piece.append(s.substr(i, len));
        }
        for (char c : piece) {
            f.text += c;
            f.from.push_back(static_cast<std::uint32_t>(i));
            f.to.push_back(static_cast<std::uint32_t>(i + len));
        }
        i += len;
    }
    return f;
}

// The length of a key's public prefix: the short words and separators a provider puts before
// every key it issues ("sk-", "sk-ant-api03-", "ghp_", "xoxb-"), which say nothing of the key.
// A word of up to five letters or digits before "-" or "_" belongs to it, as long as a piece's
// worth of the value stays after it.
std::size_t public_prefix(std::string_view v) {
    std::size_t at = 0;
    for (int words = 0; words < 4; ++words) {
        std::size_t j = at;
        while (j < v.size() && j - at <= 5 && is_alnum(v[j])) ++j;
        if (j == at || j - at > 5 || j >= v.size() || (v[j] != '-' && v[j] != '_')) break;
        if (v.size() - (j + 1) < kPiece) break;
        at = j + 1;
    }
    return at;
}

// A stretch of a text that holds a secret (or an encoding of one), and which secret.
struct Span {
    std::size_t begin = 0, end = 0;
    int secret = 0;
};

// The value of a base64 or base64url character, -1 for any other byte.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// A line break inside a run of encoded characters: wrapped output (`base64`, `xxd -p`) is one run.
std::size_t line_break_at(std::string_view t, std::size_t i) {
    if (t[i] == '\n') return 1;
    if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') return 2;
    return 0;
}

// The end of the run of characters `in_run` accepts that starts at `i`, read across line breaks
// that have more of the run after them.
template <class Pred>
std::size_t run_end(std::string_view t, std::size_t i, Pred in_run) {
    std::size_t j = i;
    for (;;) {
        while (j < t.size() && in_run(t[j])) ++j;
        if (j >= t.size()) return j;
        std::size_t br = line_break_at(t, j);
        if (br == 0 || j + br >= t.size() || !in_run(t[j + br])) return j;
        j += br;
    }
}

// The characters of a run without its line breaks.
std::string without_breaks(std::string_view run) {
    std::string out;
    out.reserve(run.size());
    for (char c : run)
        if (c != '\n' && c != '\r') out += c;
    return out;
}

// Reads a run of an alphabet of `bits_per_char` bits a character (base64: 6, base32: 5) from
// each of its first `offsets` places, as written and backwards, and hands each reading of at
// least kShortest bytes to `found` until it takes one. True when one was taken.
template <class Value, class Found>
bool read_bit_run(const std::string& run, int bits_per_char, std::size_t offsets,
                  std::size_t shortest_run, Value value, Found found) {
    const std::string back(run.rbegin(), run.rend());
    for (const auto* r : {&run, &back}) {
        if (r->size() < shortest_run) break;
        for (std::size_t off = 0; off < offsets && off < r->size(); ++off) {
            std::string d;
            std::uint64_t acc = 0;
            int bits = 0;
            for (std::size_t k = off; k < r->size(); ++k) {
                acc = (acc << bits_per_char) | static_cast<std::uint64_t>(value((*r)[k]));
                bits += bits_per_char;
                if (bits >= 8) {
                    bits -= 8;
                    d += static_cast<char>((acc >> bits) & 0xff);
                }
            }
            if (d.size() >= kShortest && found(d)) return true;
        }
    }
    return false;
}

bool is_hex(char c) {
    return hex_digit_value(c) >= 0;
}
bool is_base64(char c) {
    return base64_value(c) >= 0;
}
// What a percent-encoded run may hold: anything but blanks and the characters that end an
// address in text (quotes, angle brackets).
bool in_percent_run(char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '"' && c != '\'' && c != '<' && c != '>' && c != '`';
}

// Letters turned by thirteen places (ROT13); a second turn gives the text back.
std::string rot13(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>('A' + (c - 'A' + 13) % 26);
    }
    return out;
}

// The value of a base32 character (upper or lower case), -1 for any other byte.
int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}
// The value of a base32hex character ("0"-"9", "A"-"V", either case), -1 for any other byte.
int base32hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'V') return c - 'A' + 10;
    if (c >= 'a' && c <= 'v') return c - 'a' + 10;
    return -1;
}
bool is_base32hex_upper(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'V');
}
bool is_base32hex_lower(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'v');
}
bool is_base32_upper(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
}
bool is_base32_lower(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
}

// The few named character references that stand for the punctuation keys are made of.
char named_reference(std::string_view name) {
    static constexpr std::pair<std::string_view, char> kNames[] = {
        {"amp", '&'},    {"lt", '<'},     {"gt", '>'},   {"quot", '"'},   {"apos", '\''},
        {"lowbar", '_'}, {"hyphen", '-'}, {"dash", '-'}, {"period", '.'}, {"colon", ':'},
        {"sol", '/'},    {"bsol", '\\'},  {"plus", '+'}, {"equals", '='}, {"num", '#'},
        {"percnt", '%'}, {"comma", ','},  {"semi", ';'}, {"excl", '!'},   {"quest", '?'},
        {"commat", '@'}, {"ast", '*'},    {"Hat", '^'},  {"tilde", '~'},  {"verbar", '|'},
    };
    for (const auto& [n, c] : kNames)
        if (n == name) return c;
    return 0;
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// The number of up to `most` digits of base `base` at `i`, and how many there were.
std::size_t read_number(std::string_view s, std::size_t i, int base, std::size_t most,
                        std::uint32_t& value) {
    std::size_t n = 0;
    value = 0;
    while (i + n < s.size() && n < most) {
        int d = base == 8 ? (is_octal(s[i + n]) ? s[i + n] - '0' : -1) : hex_digit_value(s[i + n]);
        if (base == 10) d = s[i + n] >= '0' && s[i + n] <= '9' ? s[i + n] - '0' : -1;
        if (d < 0) break;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
        ++n;
    }
    return n;
}

// A run with its character references (`&#115;`, `&#x73;`, `&lowbar;`) and backslash escapes
// (`\u0073`, `\u{73}`, `\x73`, `\163`, `\-`) read as the characters they stand for; any other
// byte as it is. A pair of escaped surrogates is the one character they make.
std::string unescaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char32_t high = 0;  // a high surrogate waiting for its low half
    auto put = [&](std::uint32_t cp) {
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            high = cp;
            return;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            if (high) append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00));
            high = 0;
            return;
        }
        high = 0;
        if (cp <= 0x10FFFF) append_utf8(out, cp);
    };
    for (std::size_t i = 0; i < s.size();) {
        std::uint32_t v = 0;
        std::size_t n = 0;
        if (s[i] == '&' && i + 2 < s.size() && s[i + 1] == '#') {
            bool x = s[i + 2] == 'x' || s[i + 2] == 'X';
            std::size_t at = i + 2 + (x ? 1 : 0);
            if ((n = read_number(s, at, x ? 16 : 10, 8, v)) > 0) {
                put(v);
                i = at + n + (at + n < s.size() && s[at + n] == ';' ? 1 : 0);
                continue;
            }
        } else if (s[i] == '&') {
            std::size_t semi = s.find(';', i + 1);
            if (semi != std::string_view::npos && semi - i <= 8) {
                if (char c = named_reference(s.substr(i + 1, semi - i - 1))) {
                    put(static_cast<unsigned char>(c));
                    i = semi + 1;
                    continue;
                }
            }
        } else if (s[i] == '\\' && i + 1 < s.size()) {
            char e = s[i + 1];
            if (e == 'u' && i + 2 < s.size() && s[i + 2] == '{') {
                n = read_number(s, i + 3, 16, 8, v);
                if (n > 0 && i + 3 + n < s.size() && s[i + 3 + n] == '}') {
                    put(v);
                    i += 4 + n;
                    continue;
                }
            } else if (e == 'u' || e == 'U' || e == 'x') {
                std::size_t most = e == 'u' ? 4 : e == 'U' ? 8 : 2;
                if ((n = read_number(s, i + 2, 16, most, v)) > 0) {
                    put(v);
                    i += 2 + n;
                    continue;
                }
            } else if (is_octal(e)) {
                n = read_number(s, i + 1, 8, 3, v);
                put(v);
                i += 1 + n;
                continue;
            }
            put(static_cast<unsigned char>(e));  // an escaped character stands for itself
            i += 2;
            continue;
        }
        out += s[i++];
        high = 0;
    }
    return out;
}

// Appends one UTF-16 code unit to `out`, joining a surrogate pair through `lead` (a lone half is
// dropped).
void append_utf16_unit(std::string& out, char32_t unit, char32_t& lead) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        lead = unit;
        return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (lead) append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
    } else {
        append_utf8(out, unit);
    }
    lead = 0;
}

// A run with its "%XX" escapes read as bytes and its "%uXXXX" escapes (a form some scripts
// write UTF-16 in) as the characters they stand for, a pair of surrogates as one; "+" read as a
// blank with `plus_is_space`.
std::string percent_read(std::string_view s, bool plus_is_space) {
    std::string out;
    out.reserve(s.size());
    char32_t high = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        std::uint32_t v = 0;
        if (s[i] == '%' && i + 5 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U') &&
            read_number(s, i + 2, 16, 4, v) == 4) {
            i += 5;
            append_utf16_unit(out, v, high);
            continue;
        }
        high = 0;
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += plus_is_space && s[i] == '+' ? ' ' : s[i];
        }
    }
    return out;
}

// A text that is UTF-16 (little- or big-endian: nine in ten of the bytes at one place of each
// pair are zero, as for text of Latin letters) read as the characters it holds; nothing for any
// other text.
std::optional<std::string> as_utf16(std::string_view t) {
    if (t.size() < 2 * kShortest) return std::nullopt;
    const std::size_t pairs = t.size() / 2;
    for (std::size_t high : {1u, 0u}) {
        std::size_t zeros = 0;
        for (std::size_t k = 0; k < pairs; ++k) zeros += t[2 * k + high] == '\0';
        if (zeros * 10 < pairs * 9) continue;
        std::string out;
        out.reserve(pairs);
        char32_t lead = 0;
        for (std::size_t k = 0; k < pairs; ++k) {
            auto hi = static_cast<unsigned char>(t[2 * k + high]);
            auto lo = static_cast<unsigned char>(t[2 * k + 1 - high]);
            append_utf16_unit(out, (char32_t{hi} << 8) | lo, lead);
        }
        return out;
    }
    return std::nullopt;
}

// Whether a run holds a character reference or a backslash escape.
bool has_escape(std::string_view run) {
    return run.find('\\') != std::string_view::npos || run.find('&') != std::string_view::npos;
}

// What may stand between the characters of a secret spelled out one at a time ("s.k.-.t"): a
// blank, a line break or an ASCII punctuation mark.
bool is_separator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || (c > ' ' && c < 0x7f && !is_alnum(c));
}
// What may be spelled out that way: any visible character.
bool is_unit(char c) {
    return static_cast<unsigned char>(c) > ' ' && c != 0x7f;
}

class Recognizer {
  public:
    explicit Recognizer(std::vector<Secret> all) : secrets_(std::move(all)) {
        for (std::size_t k = 0; k < secrets_.size(); ++k) {
            const std::string plain = ascii_lower(fold(secrets_[k].value).text);
            // As written, and with its letters turned by thirteen places (ROT13): each has its
            // own public prefix.
            for (const std::string& v : {plain, rot13(plain)}) {
                std::size_t p = public_prefix(v);
                std::string body = v.substr(p);
                if (body.size() < kShortest) body = v;
                const int variant = static_cast<int>(variants_.size());
                variants_.push_back({static_cast<int>(k), v.substr(0, p)});
                std::size_t len = std::min(kPiece, body.size());
                std::string back(body.rbegin(), body.rend());
                for (const auto* b : {&body, &back})
                    for (std::size_t i = 0; i + len <= b->size(); ++i)
                        add(b->substr(i, len), variant);
            }
        }
        for (const auto& n : storage_) starts_[first_two(n)] = true;
    }

    bool empty() const { return secrets_.empty(); }
    const std::string& name(int k) const {
        static const std::string unchecked = kUncheckedName;
        return k == kUnchecked ? unchecked : secrets_[static_cast<std::size_t>(k)].name;
    }

    // The stretches of `text` that hold a secret, as written or in a disguise, and those whose
    // decoding could not be read to the end (kUnchecked: they may hold one); with `first_only`
    // the search ends at the first.
    std::vector<Span> find(std::string_view text, bool first_only) const {
        std::vector<Span> out;
        std::size_t budget = kBudgetPerByte * text.size() + kBudgetBase;
        scan(text, 0, first_only, budget, out);
        return out;
    }

  private:
    static std::size_t first_two(std::string_view s) {
        auto a = static_cast<unsigned char>(s[0]);
        auto b = s.size() > 1 ? static_cast<unsigned char>(s[1]) : 0u;
        return (std::size_t{a} << 8) | b;
    }
    void add(std::string piece, int variant) {
        auto& table = tables_[piece.size()];
        if (table.count(piece)) return;
        storage_.push_back(std::move(piece));
        table.emplace(storage_.back(), variant);
    }

    // The secret a decoded text holds anywhere, kUnchecked when it could not be read to the end,
    // or -1.
    int held_in(std::string_view decoded, int depth, std::size_t& budget) const {
        std::vector<Span> found;
        scan(decoded, depth, true, budget, found);
        return found.empty() ? -1 : found.front().secret;
    }

    void scan(std::string_view text, int depth, bool first_only, std::size_t& budget,
              std::vector<Span>& out) const {
        if (text.empty()) return;
        const Folded f = fold(text);
        const std::string low = ascii_lower(f.text);
        auto push = [&](std::size_t b, std::size_t e, int secret) {
            out.push_back({f.begin_of(b), f.end_of(e - 1), secret});
            return first_only;
        };
        // As written (in any letter case, forwards or backwards), its public prefix with it.
        for (const auto& [len, table] : tables_) {
            if (low.size() < len) continue;
            for (std::size_t i = 0; i + len <= low.size(); ++i) {
                if (!starts_[first_two(std::string_view(low).substr(i, 2))]) continue;
                auto it = table.find(std::string_view(low).substr(i, len));
                if (it == table.end()) continue;
                std::size_t b = i;
                const auto& variant = variants_[static_cast<std::size_t>(it->second)];
                const auto& prefix = variant.prefix;
                if (!prefix.empty() && b >= prefix.size() &&
                    std::string_view(low).substr(b - prefix.size(), prefix.size()) == prefix)
                    b -= prefix.size();
                if (push(b, i + len, variant.secret)) return;
            }
        }
        const std::string_view t = f.text;
        // UTF-16 text (as a decoding of hex or base64 gives it): read as its characters, and
        // taken out whole when they hold one.
        if (auto wide = as_utf16(text)) {
            if (depth >= kDepth || wide->size() > budget) {
                budget = 0;
                if (push(0, f.text.size(), kUnchecked)) return;
            } else {
                budget -= wide->size();
                int k = held_in(*wide, depth + 1, budget);
                if (k != -1 && push(0, f.text.size(), k)) return;
            }
        }
        // Decoded runs: a run whose decoding holds a secret is taken out whole. One that cannot be
        // read to the end (the decoding budget is spent, or it is encoded deeper than is read)
        // may hold one, and counts as if it did: the check fails closed.
        auto decoded_run = [&](std::size_t b, std::size_t e, const std::string& decoded) {
            if (depth >= kDepth || decoded.size() > budget) {
                budget = 0;
                return push(b, e, kUnchecked);
            }
            budget -= decoded.size();
            int k = held_in(decoded, depth + 1, budget);
            return k != -1 && push(b, e, k);
        };
        // base64 and base64url, from each of the four places a group of four can start at (the
        // run may begin with characters that are not part of the encoding, such as the "/" of a
        // path).
        constexpr std::size_t kShortestBase64 = (kShortest * 4 + 2) / 3;
        for (std::size_t i = 0; i < t.size();) {
            if (!is_base64(t[i])) {
                ++i;
                continue;
            }
            std::size_t j = run_end(t, i, is_base64);
            if (j - i < kShortestBase64) {  // too short to hold anything, line breaks and all
                i = j;
                continue;
            }
            // The run as written, and backwards (an encoding whose text was reversed).
            const bool found = read_bit_run(
                without_breaks(t.substr(i, j - i)), 6, 4, kShortestBase64, base64_value,
                [&](const std::string& d) { return decoded_run(i, j, d); });
            if (found && first_only) return;
            i = j;
        }
        // Hexadecimal, from both places a pair can start at.
        for (std::size_t i = 0; i < t.size();) {
            if (!is_hex(t[i])) {
                ++i;
                continue;
            }
            std::size_t j = run_end(t, i, is_hex);
            if (j - i < 2 * kShortest) {
                i = j;
                continue;
            }
            const std::string run = without_breaks(t.substr(i, j - i));
            const std::string back(run.rbegin(), run.rend());
            bool found = false;
            for (const auto* r : {&run, &back}) {
                if (r->size() < 2 * kShortest || found) break;
                for (std::size_t off = 0; off < 2; ++off) {
                    std::string d;
                    for (std::size_t k = off; k + 1 < r->size(); k += 2)
                        d += static_cast<char>(hex_digit_value((*r)[k]) * 16 +
                                               hex_digit_value((*r)[k + 1]));
                    if ((found = decoded_run(i, j, d))) break;
                }
            }
            if (found && first_only) return;
            i = j;
        }
        // Percent-encoding, "+" read as a blank or not.
        for (std::size_t i = 0; i < t.size();) {
            if (!in_percent_run(t[i])) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < t.size() && in_percent_run(t[j])) ++j;
            auto run = t.substr(i, j - i);
            bool escaped = false;
            for (std::size_t k = 0; k + 2 < run.size() && !escaped; ++k)
                escaped = run[k] == '%' && ((is_hex(run[k + 1]) && is_hex(run[k + 2])) ||
                                            run[k + 1] == 'u' || run[k + 1] == 'U');
            bool found = false;
            if (escaped || run.find('+') != std::string_view::npos) {
                for (bool plus : {false, true}) {
                    std::string d = percent_read(run, plus);
                    if (d == run) continue;
                    if ((found = decoded_run(i, j, d))) break;
                }
            }
            // Character references and backslash escapes (HTML, JSON, JavaScript, C, a shell's
            // $'...').
            if (!found && has_escape(run)) {
                std::string d = unescaped(run);
                if (d != run) found = decoded_run(i, j, d);
            }
            if (found && first_only) return;
            i = j;
        }
        // base32 and base32hex, in upper or in lower case, from each of the eight places a group
        // can start at.
        constexpr std::size_t kShortestBase32 = (kShortest * 8 + 4) / 5;
        struct Base32Form {
            bool (*in_run)(char);
            int (*value)(char);
        };
        for (auto [in_run, value] :
             {Base32Form{is_base32_upper, base32_value}, Base32Form{is_base32_lower, base32_value},
              Base32Form{is_base32hex_upper, base32hex_value},
              Base32Form{is_base32hex_lower, base32hex_value}}) {
            for (std::size_t i = 0; i < t.size();) {
                if (!in_run(t[i])) {
                    ++i;
                    continue;
                }
                std::size_t j = run_end(t, i, in_run);
                // A run of hex digits alone (a hash, a number) is read as hex: the base32hex of
                // a piece of a key is all but never made of those sixteen characters only.
                if (j - i < kShortestBase32 ||
                    (value == base32hex_value &&
                     std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i),
                                 t.begin() + static_cast<std::ptrdiff_t>(j),
                                 [](char c) { return is_hex(c) || c == '\n' || c == '\r'; }))) {
                    i = j;
                    continue;
                }
                const bool found =
                    read_bit_run(without_breaks(t.substr(i, j - i)), 5, 8, kShortestBase32, value,
                                 [&](const std::string& d) { return decoded_run(i, j, d); });
                if (found && first_only) return;
                i = j;
            }
        }
        // Hexadecimal in groups of two or four digits with a separator between them
        // ("73:6b:2d", "73 6b", "736b 2d43", "0x73, 0x6b"): the digits joined, read again.
        for (std::size_t i = 0; i < t.size();) {
            auto group_at = [&](std::size_t at, std::size_t& digits) {
                if (at + 2 < t.size() && t[at] == '0' && (t[at + 1] == 'x' || t[at + 1] == 'X') &&
                    is_hex(t[at + 2]))
                    at += 2;
                std::size_t e = at;
                while (e < t.size() && is_hex(t[e]) && e - at <= 4) ++e;
                digits = e - at;
                if (e < t.size() && is_alnum(t[e])) digits = 0;
                return at;
            };
            std::size_t width = 0;
            std::size_t at = group_at(i, width);
            if (width != 2 && width != 4) {
                ++i;
                while (i < t.size() && is_alnum(t[i - 1]) && is_alnum(t[i])) ++i;
                continue;
            }
            std::string joined;
            std::size_t e = i;
            for (;;) {
                joined.append(t.substr(at, width));
                e = at + width;
                std::size_t next = e;
                while (next < t.size() && next - e < 2 && is_separator(t[next])) ++next;
                std::size_t w = 0;
                if (next == e || next >= t.size()) break;
                std::size_t g = group_at(next, w);
                if (w != width) break;
                at = g;
            }
            if (joined.size() >= 2 * kPiece && e > i + joined.size() && decoded_run(i, e, joined) &&
                first_only)
                return;
            i = std::max(e, i + 1);
        }
        // One character at a time with a separator between each ("s.k.-.t", "s k - t", a
        // character a line): the characters joined, read again.
        // A character stands alone when no letter or digit (or other character) touches it
        // outside the run's separators: the words around a run are not part of it.
        auto touches = [&](std::size_t at) {
            return at < t.size() && is_unit(t[at]) && !is_separator(t[at]);
        };
        auto next_unit = [&](std::size_t k) {
            return k + 2 < t.size() && is_separator(t[k + 1]) && is_unit(t[k + 2]) &&
                   !touches(k + 3);
        };
        for (std::size_t i = 0; i < t.size();) {
            if (!is_unit(t[i]) || (i > 0 && touches(i - 1)) || !next_unit(i)) {
                ++i;
                continue;
            }
            std::string joined;
            std::size_t k = i;
            for (;;) {
                joined += t[k];
                if (next_unit(k)) {
                    k += 2;
                    continue;
                }
                ++k;
                break;
            }
            if (joined.size() < kPiece) {
                ++i;
                continue;
            }
            if (decoded_run(i, k, joined) && first_only) return;
            i = k;
        }
    }

    struct Variant {
        int secret = 0;
        std::string prefix;
    };
    std::vector<Secret> secrets_;
    std::vector<Variant> variants_;
    std::deque<std::string> storage_;  // stays in place: the tables hold views of these
    std::unordered_map<std::size_t, std::unordered_map<std::string_view, int>> tables_;
    std::vector<bool> starts_ = std::vector<bool>(65536, false);
};

bool same_secrets(const std::vector<Secret>& a, const std::vector<Secret>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].value != b[i].value || a[i].name != b[i].name) return false;
    return true;
}

std::mutex recognizer_mu;  // guards the cached recognizer, the list it was built from, its number
std::uint64_t generation = 0;
// The recognizer of the secrets known now: built again only when they change.
std::shared_ptr<const Recognizer> recognizer() {
    auto all = all_secrets();
    std::lock_guard lk(recognizer_mu);
    static std::vector<Secret> built_for;
    static std::shared_ptr<const Recognizer> cached;
    if (!cached || !same_secrets(all, built_for)) {
        built_for = all;
        cached = std::make_shared<const Recognizer>(std::move(all));
        ++generation;
    }
    return cached;
}

}  // namespace

void remember_secret(std::string_view value, std::string_view name) {
    if (value.size() < kShortest) return;
    std::lock_guard lk(secrets_mu);
    auto& v = secrets();
    for (const auto& s : v)
        if (s.value == value) return;
    v.push_back({std::string(value), std::string(name)});
}

void forget_secrets() {
    std::lock_guard lk(secrets_mu);
    secrets().clear();
}

bool holds_known_secret(std::string_view text) {
    auto r = recognizer();
    return !r->empty() && !r->find(text, true).empty();
}

}  // namespace zv::previous_secret_check
