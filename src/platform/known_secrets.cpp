// The process-wide set of secret values and the one recognizer of them: the check of text about to
// leave the program and the removal from what the tools hand back both ask it, so whatever the
// check would stop is what redaction takes out.
#include "platform/known_secrets.hpp"

#include <sys/prctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/child_env.hpp"
#include "platform/pinned_secrets.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/cancel.hpp"
#include "runtime/utf8.hpp"

namespace zv::platform {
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
// What stands in for a text whose redaction left something the check still finds.
constexpr int kStillHeld = -3;
constexpr const char* kStillHeldName =
    "text that still held a secret of this program after it was redacted";

struct Secret {
    std::string value;
    std::string name;
    // The program's own (a key, a token) rather than the user's that it holds for them (their
    // proxy's login): only its own are kept from the children it starts.
    bool own = true;
};

// Never destroyed, like the rest of this file's state: threads that are never joined (the
// reaper's, a server's reader) may still check text while the process ends.
std::mutex& secrets_mu = *new std::mutex;  // guards secrets()
std::vector<Secret>& secrets() {
    static auto* values = new std::vector<Secret>;
    return *values;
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

std::mutex& sources_mu = *new std::mutex;  // guards sources()
std::vector<std::shared_ptr<std::function<void()>>>& sources() {
    static auto* all = new std::vector<std::shared_ptr<std::function<void()>>>;
    return *all;
}

// Each source learns what changed in it before a check reads the secrets.
void learn_from_sources() {
    thread_local bool learning = false;
    if (learning) return;
    std::vector<std::shared_ptr<std::function<void()>>> now;
    {
        std::lock_guard lk(sources_mu);
        now = sources();
    }
    struct Mark {
        Mark() { learning = true; }
        ~Mark() { learning = false; }
    } mark;
    for (const auto& learn : now) (*learn)();
}

// The secrets known now: what the program remembered and its own secret settings in the
// environment; with `every_key`, also each variable of the environment that holds a service's
// key (`*_API_KEY`), the program's or not, and the user's logins the program holds for them.
std::vector<Secret> known_secrets(bool every_key) {
    learn_from_sources();
    std::vector<Secret> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = kv.substr(0, eq);
        auto value = kv.substr(eq + 1);
        if (value.size() < kShortest) continue;
        // The proxy's login is the user's, as it is in HTTPS_PROXY.
        const bool users = name == "ZORVINTA_PROXY_URL";
        if ((every_key && name.ends_with("_API_KEY")) ||
            (is_secret_variable(name, value) && (every_key || !users)))
            add_unique(out, value, name);
    }
    std::lock_guard lk(secrets_mu);
    for (const auto& s : secrets())
        if (every_key || s.own) add_unique(out, s.value, s.name);
    return out;
}

// What each byte may be part of, looked up once a byte: the scan below reads every byte of a
// text several times over, and a test of a few ranges each time cost most of its time.
enum ByteClass : std::uint16_t {
    kAlnum = 1 << 0,
    kHexDigit = 1 << 1,
    kBase64 = 1 << 2,
    kBase32Upper = 1 << 3,
    kBase32Lower = 1 << 4,
    kBase32HexUpper = 1 << 5,
    kBase32HexLower = 1 << 6,
    kPercentRun = 1 << 7,
    kSeparator = 1 << 8,
    kUnit = 1 << 9,
    // Printable ASCII, a blank, a tab or a line break: what every written form of a key is made
    // of.
    kText = 1 << 10,
    // What starts an escape of a percent-encoded run ("%").
    kPercentEscape = 1 << 11,
    // A byte that may begin a character of two to four bytes in UTF-8.
    kUtf8Lead = 1 << 12,
    // What makes a percent-encoded run read otherwise than as written: an escape or a "+".
    kPercentMark = 1 << 13,
    // A byte that continues a character of several bytes in UTF-8.
    kContinuation = 1 << 14,
    // What starts a character reference or a backslash escape ("&", "\\").
    kReferenceEscape = 1 << 15,
    kEscapes = kPercentEscape | kReferenceEscape,
};
// The bits the loop over noise shifts down rather than tests.
constexpr int kTextBit = 10, kUtf8LeadBit = 12, kContinuationBit = 14;
static_assert(kText == 1 << kTextBit && kUtf8Lead == 1 << kUtf8LeadBit &&
              kContinuation == 1 << kContinuationBit);

constexpr std::array<std::uint16_t, 256> byte_classes() {
    std::array<std::uint16_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::uint16_t k = 0;
        const bool digit = c >= '0' && c <= '9', lower = c >= 'a' && c <= 'z',
                   upper = c >= 'A' && c <= 'Z';
        if (digit || lower || upper) k |= kAlnum;
        if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) k |= kHexDigit;
        if (digit || lower || upper || c == '+' || c == '-' || c == '/' || c == '_') k |= kBase64;
        if (upper || (c >= '2' && c <= '7')) k |= kBase32Upper;
        if (lower || (c >= '2' && c <= '7')) k |= kBase32Lower;
        if (digit || (c >= 'A' && c <= 'V')) k |= kBase32HexUpper;
        if (digit || (c >= 'a' && c <= 'v')) k |= kBase32HexLower;
        if (b > 0x20 && b != 0x7f && c != '"' && c != '\'' && c != '<' && c != '>' && c != '`')
            k |= kPercentRun;
        if (c == ' ' || c == '\t' || c == '\n' ||
            (b > 0x20 && b < 0x7f && !(digit || lower || upper)))
            k |= kSeparator;
        if (b > 0x20 && b != 0x7f) k |= kUnit;
        if ((b >= 0x20 && b < 0x7f) || c == '\t' || c == '\n' || c == '\r') k |= kText;
        if (c == '%') k |= kPercentEscape;
        if (c == '\\' || c == '&') k |= kReferenceEscape;
        if (b >= 0x80 && b <= 0xBF) k |= kContinuation;
        if (b >= 0xC2 && b <= 0xF4) k |= kUtf8Lead;
        if (c == '%' || c == '\\' || c == '&' || c == '+') k |= kPercentMark;
        t[static_cast<std::size_t>(b)] = k;
    }
    return t;
}
constexpr std::array<std::uint16_t, 256> kByteClass = byte_classes();

constexpr std::array<unsigned char, 256> lower_table() {
    std::array<unsigned char, 256> t{};
    for (int b = 0; b < 256; ++b)
        t[static_cast<std::size_t>(b)] =
            static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
    return t;
}
constexpr std::array<unsigned char, 256> kLower = lower_table();

// Skips from `i` the eight-byte words that hold none of `marks`; what it returns is where a word
// with one of them starts, or the last few bytes that do not fill a word.
template <std::size_t N>
std::size_t skip_words_without(const unsigned char* p, std::size_t i, std::size_t n,
                               const std::array<unsigned char, N>& marks) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, 8);
        std::uint64_t hit = 0;
        for (unsigned char m : marks) {
            const std::uint64_t v = word ^ (kOnes * m);
            hit |= (v - kOnes) & ~v & kHighs;  // a byte of v is zero
        }
        if (hit) break;
    }
    return i;
}

// The first byte from `i` on whose class has any of `classes`, or `n`; the classes stand for the
// `marks` bytes (a few, all ASCII), looked for eight bytes at a time.
template <std::size_t N>
std::size_t find_marks(const unsigned char* p, std::size_t i, std::size_t n, std::uint16_t classes,
                       const std::array<unsigned char, N>& marks) {
    i = skip_words_without(p, i, n, marks);
    while (i < n && !(kByteClass[p[i]] & classes)) ++i;
    return i;
}
constexpr std::array<unsigned char, 3> kEscapeBytes = {'%', '&', '\\'};

// The first byte from `i` on that is one of `marks`, or `n`; eight bytes at a time.
template <std::size_t N>
std::size_t find_bytes(const unsigned char* p, std::size_t i, std::size_t n,
                       const std::array<unsigned char, N>& marks) {
    i = skip_words_without(p, i, n, marks);
    while (i < n && std::find(marks.begin(), marks.end(), p[i]) == marks.end()) ++i;
    return i;
}
// What a line break starts with: a line feed, an escape's backslash, a percent sign.
constexpr std::array<unsigned char, 3> kBreakStarts = {'\n', '\\', '%'};
constexpr std::array<unsigned char, 4> kPercentMarkBytes = {'%', '&', '\\', '+'};

inline bool has_class(char c, std::uint16_t k) {
    return (kByteClass[static_cast<unsigned char>(c)] & k) != 0;
}

bool is_alnum(char c) {
    return has_class(c, kAlnum);
}

// Text in the one form both directions compare: compatibility forms folded (full-width and
// mathematical letters, ligatures, circled letters, tag characters and regional indicators
// become their plain letters), marks and default-ignorable characters (zero-width spaces and
// joiners, soft hyphens, direction marks) and every other format character dropped; letter case is
// kept, since an encoding depends on it. Bytes that are not UTF-8 stay as they are.
// Text whose characters all stay as they are (ASCII, and most other text: dashes, quotes, other
// scripts) is the source itself, not copied. Otherwise the folded text is written into a buffer
// the caller keeps from one text to the next, and each character that changed is noted (where
// its folding stands, which bytes of the source it came from): a find in the folded text takes
// out the original's stretch, the dropped characters inside it included.
struct Folded {
    struct Change {
        std::size_t at = 0, len = 0;         // its folding in the folded text (none: dropped)
        std::size_t from = 0, from_len = 0;  // the character in the source
    };
    std::string_view source;
    std::string_view folded;      // the source itself, or the caller's buffer
    std::vector<Change> changes;  // in order; between two, each byte stands for itself

    std::string_view text() const { return folded; }

    // The source's bytes that folded byte `i` stands for: the whole character it belongs to.
    std::size_t begin_of(std::size_t i) const {
        const auto [b, e] = source_of(i);
        if (e - b > 1) return b;
        std::size_t k = b;
        while (k > 0 && b - k < 3 && (static_cast<unsigned char>(source[k]) & 0xC0) == 0x80) --k;
        return static_cast<unsigned char>(source[k]) >= 0xC0 ? k : b;
    }
    std::size_t end_of(std::size_t i) const {
        const auto [b, e] = source_of(i);
        if (e - b > 1 || static_cast<unsigned char>(source[b]) < 0x80) return e;
        std::size_t k = e;
        while (k < source.size() && k - e < 3 &&
               (static_cast<unsigned char>(source[k]) & 0xC0) == 0x80)
            ++k;
        return k;
    }

  private:
    std::pair<std::size_t, std::size_t> source_of(std::size_t i) const {
        auto it = std::upper_bound(changes.begin(), changes.end(), i,
                                   [](std::size_t at, const Change& c) { return at < c.at; });
        if (it == changes.begin()) return {i, i + 1};
        --it;
        if (i < it->at + it->len) return {it->from, it->from + it->from_len};
        const std::size_t s = it->from + it->from_len + (i - (it->at + it->len));
        return {s, s + 1};
    }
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

// The page of a lazily filled table that holds `cp`, its 256 entries made by `fill(first code
// point of the page, page)` the first time one of them is asked for and kept for the life of the
// process; a thread that filled the same page at once lets its own go.
template <class Page, std::size_t N, class Fill>
const Page& table_page(std::array<std::atomic<const Page*>, N>& pages, char32_t cp, Fill fill) {
    auto& slot = pages[cp >> 8];
    if (const Page* page = slot.load(std::memory_order_acquire)) return *page;
    auto made = std::make_unique<Page>();
    fill(cp & ~char32_t{0xff}, *made);
    const Page* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
        return *made.release();
    return *expected;
}

// How many characters of text (printable ASCII, a blank, a tab or a line break) a character
// folds to, 0 when it is dropped, kNotText when it is anything else. Noise decoded from a blob
// holds a character of several bytes every few dozen bytes: those below U+10000 are looked up in
// pages of a table, each filled the first time one of its characters is met.
constexpr std::uint8_t kNotText = 0xff;
std::uint8_t text_weight_of(char32_t cp) {
    std::string folded;
    if (!fold_char(cp, folded)) return kNotText;
    for (char c : folded)
        if (!(kByteClass[static_cast<unsigned char>(c)] & kText)) return kNotText;
    return static_cast<std::uint8_t>(std::min<std::size_t>(folded.size(), kNotText - 1));
}
std::uint8_t text_weight(char32_t cp) {
    if (cp >= 0x10000) return text_weight_of(cp);
    using Page = std::array<std::uint8_t, 256>;
    static std::array<std::atomic<const Page*>, 256> pages{};
    return table_page(pages, cp, [](char32_t first, Page& p) {
        for (char32_t c = 0; c < 256; ++c) p[c] = text_weight_of(first | c);
    })[cp & 0xff];
}

// Whether a character folds to something else than itself. Text holds a character of several
// bytes every few dozen bytes: the answer is looked up in pages of a table, each filled the first
// time one of its characters is met.
bool folds(char32_t cp) {
    using Page = std::array<bool, 256>;
    static std::array<std::atomic<const Page*>, 0x1100> pages{};
    if (cp >= 0x110000) return false;
    return table_page(pages, cp, [](char32_t first, Page& p) {
        std::string out;
        for (char32_t c = 0; c < 256; ++c) {
            out.clear();
            p[c] = fold_char(first | c, out);
        }
    })[cp & 0xff];
}

// The first byte from `i` on at 0x80 or above, or the end; eight bytes at a time.
std::size_t next_wide(std::string_view s, std::size_t i) {
    for (std::uint64_t word = 0; i + 8 <= s.size(); i += 8) {
        std::memcpy(&word, s.data() + i, 8);
        if (word & 0x8080808080808080ull) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

Folded fold(std::string_view s, std::string& buffer) {
    Folded f;
    f.source = f.folded = s;
    // Up to the first character that folds, the text is the source's.
    std::size_t i = 0;
    for (;;) {
        i = next_wide(s, i);
        if (i == s.size()) return f;
        char32_t cp = 0;
        const std::size_t len = decode_utf8(s, i, cp);
        if (len != 0 && folds(cp)) break;
        i += len == 0 ? 1 : len;
    }
    buffer.clear();
    buffer.reserve(s.size());
    buffer.append(s.substr(0, i));
    std::string piece;
    while (i < s.size()) {
        const std::size_t plain = next_wide(s, i);
        buffer.append(s.substr(i, plain - i));
        if ((i = plain) == s.size()) break;
        char32_t cp = 0;
        std::size_t len = decode_utf8(s, i, cp);
        if (len == 0 || !folds(cp)) {
            len = std::max<std::size_t>(len, 1);  // not UTF-8: the byte as it is
            buffer.append(s.substr(i, len));
        } else {
            piece.clear();
            fold_char(cp, piece);
            f.changes.push_back({buffer.size(), piece.size(), i, len});
            buffer += piece;
        }
        i += len;
    }
    f.folded = buffer;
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

// The next run of at least `shortest` bytes of the `alphabet` class (line breaks with more of the
// run after them included) in [i, hi): its [begin, end), or [hi, hi) when there is none. Noise
// is passed over a run's length at a time: a byte that can be in no run (neither of the alphabet
// nor a line break the run goes on after) `shortest - 1` bytes on means no run long enough
// starts at or before it.
std::pair<std::size_t, std::size_t> next_run(std::string_view t, std::size_t i, std::size_t hi,
                                             std::size_t shortest, std::uint16_t alphabet) {
    auto in_run = [alphabet](char c) { return has_class(c, alphabet); };
    auto in_some_run = [&](std::size_t k) {
        if (in_run(t[k])) return true;
        const std::size_t br = line_break_at(t, k);
        return br != 0 && k + br < t.size() && in_run(t[k + br]);
    };
    while (i + shortest <= hi) {
        std::size_t k = i + shortest;
        while (k > i && in_some_run(k - 1)) --k;
        if (k > i) {  // the byte at k - 1 ends every run before it
            i = k;
            continue;
        }
        if (!in_run(t[i])) {  // a line break first
            ++i;
            continue;
        }
        const std::size_t j = run_end(t, i, in_run);
        if (j - i >= shortest) return {i, j};
        i = j + 1;  // the byte at j can be in no run
    }
    return {hi, hi};
}

// A run wrapped over lines the way text is quoted, indented or commented: a line break, then the
// blanks and marks that stand at the start of such a line. The break is a line feed or a carriage
// return and line feed (blanks before it allowed), or written as an escape ("\\n", "\\r\\n")
// or percent-encoded ("%0A", "%0D%0A", "%0D"); the marks are blanks and tabs, ">" of quoting and
// "#", "//", "*", "--", ";" of comments, each as many times as it stands, written as they are
// or, after a percent-encoded break, percent-encoded ("%20", "+", "%3E") or, after an escaped
// one, "\\t". Several such lines in a row (a blank quoted line) are one wrap.
enum class BreakKind { kPlain, kEscaped, kPercent };

// Whether `a` is `b` in either letter case (ASCII).
bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return kLower[static_cast<unsigned char>(x)] ==
                      kLower[static_cast<unsigned char>(y)];
           });
}

// The line break that starts at `i`, and its length (0: none).
std::size_t wrap_break_at(std::string_view t, std::size_t i, BreakKind& kind) {
    const std::size_t left = t.size() - i;
    auto is = [&](std::string_view w) {
        return left >= w.size() && same_letters(t.substr(i, w.size()), w);
    };
    switch (t[i]) {
        case '\n':
            kind = BreakKind::kPlain;
            return 1;
        case '\r':
            kind = BreakKind::kPlain;
            return left >= 2 && t[i + 1] == '\n' ? 2 : 0;
        case '\\':
            kind = BreakKind::kEscaped;
            if (is("\\r\\n")) return 4;
            return left >= 2 && (t[i + 1] == 'n' || t[i + 1] == 'r') ? 2 : 0;
        case '%':
            kind = BreakKind::kPercent;
            if (is("%0D%0A")) return 6;
            return is("%0A") || is("%0D") ? 3 : 0;
        default:
            return 0;
    }
}

// A blank or mark at `i` after a break of `kind`, and its length (0: none).
std::size_t wrap_mark_at(std::string_view t, std::size_t i, BreakKind kind) {
    const std::size_t left = t.size() - i;
    switch (t[i]) {
        case ' ':
        case '\t':
        case '>':
        case '#':
        case '*':
        case ';':
            return 1;
        case '/':
        case '-':
            return left >= 2 && t[i + 1] == t[i] ? 2 : 0;
        default:
            break;
    }
    if (kind == BreakKind::kEscaped) return left >= 2 && t[i] == '\\' && t[i + 1] == 't' ? 2 : 0;
    if (kind != BreakKind::kPercent) return 0;
    if (t[i] == '+') return 1;
    if (t[i] != '%' || left < 3) return 0;
    static constexpr std::string_view kOnce[] = {"%20", "%09", "%3E", "%23", "%2A", "%3B"};
    for (auto m : kOnce)
        if (same_letters(t.substr(i, 3), m)) return 3;
    for (auto m : {std::string_view("%2F%2F"), std::string_view("%2D%2D")})
        if (left >= 6 && same_letters(t.substr(i, 6), m)) return 6;
    return 0;
}

// What a mark or a line break of a wrap may start with: where another byte stands, a wrap ends.
constexpr std::array<bool, 256> wrap_starts() {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view(" \t>#*;/-\\+%\n\r")) t[c] = true;
    return t;
}
constexpr std::array<bool, 256> kWrapStart = wrap_starts();

// The length of the wrap at `i` (0: none). `marked` tells whether it is more than a bare line
// feed or carriage return and line feed (those a run of base64, base32 or hex was always read
// across). With `kept`, also the wrap as it is with the marks made of characters of `alphabet`
// left to the run (the run's own: "//" in base64, "#" or "%20" in a percent-encoded run): it ends
// where the first of those stands.
struct KeptWrap {
    std::size_t len = 0;
    bool marked = false;
};
std::size_t wrap_at(std::string_view t, std::size_t i, bool& marked, std::uint16_t alphabet,
                    KeptWrap* kept = nullptr) {
    constexpr std::size_t kLongest = 128;  // blanks and marks of a wrap, at most
    std::size_t j = i;
    while (j < t.size() && j - i < kLongest && (t[j] == ' ' || t[j] == '\t')) ++j;
    BreakKind kind = BreakKind::kPlain;
    std::size_t brk = j < t.size() ? wrap_break_at(t, j, kind) : 0;
    if (brk == 0 || (j > i && kind != BreakKind::kPlain)) return 0;
    marked = j > i || kind != BreakKind::kPlain;
    const std::size_t first_break_end = j + brk;
    std::size_t own_mark = std::string_view::npos;  // the first mark of the run's own characters
    for (j += brk; j < t.size() && j - i < kLongest;) {
        if (!kWrapStart[static_cast<unsigned char>(t[j])]) break;
        if (std::size_t m = wrap_mark_at(t, j, kind); m > 0) {
            if (own_mark == std::string_view::npos && has_class(t[j], alphabet)) own_mark = j;
            j += m;
            continue;
        }
        BreakKind again = kind;
        if (std::size_t b = wrap_break_at(t, j, again); b > 0 && again == kind) {
            j += b;
            continue;
        }
        break;
    }
    // (no mark starts as a break does: the wrap with the run's marks left to it ends at the first)
    if (kept) {
        const std::size_t end = std::min(j, own_mark);
        *kept = {end - i, marked || end > first_break_end};
    }
    marked = marked || j > first_break_end;
    return j - i;
}

// The characters of a run without its line breaks: the run itself when it has none.
std::string_view without_breaks(std::string_view run, std::string& storage) {
    if (std::none_of(run.begin(), run.end(), [](char c) { return c == '\n' || c == '\r'; }))
        return run;
    storage.clear();
    storage.reserve(run.size());
    for (char c : run)
        if (c != '\n' && c != '\r') storage += c;
    return storage;
}

// Reads a run of an alphabet of `bits_per_char` bits a character (base64: 6, base32: 5) from
// each of its first `offsets` places, as written and backwards, and hands each reading of at
// least kShortest bytes to `found` until it takes one. True when one was taken.
// The value of each byte under `value` (0 for a byte of no value: a run holds none).
std::array<std::uint8_t, 256> value_table(int (*value)(char)) {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(std::max(0, value(static_cast<char>(c))));
    return t;
}

// The bytes of `run` from `off` on, read as written or backwards, `bits` bits a character, into
// `out`; how many.
template <bool Backwards>
std::size_t read_bits(std::string_view run, std::size_t off, int bits,
                      const std::array<std::uint8_t, 256>& values, char* out) {
    auto at = [&run](std::size_t k) {
        return static_cast<unsigned char>(Backwards ? run[run.size() - 1 - k] : run[k]);
    };
    std::size_t n = 0;
    std::size_t k = off;
    if (bits == 6) {  // base64: four characters make three bytes
        for (; k + 4 <= run.size(); k += 4) {
            const std::uint32_t v = (std::uint32_t{values[at(k)]} << 18) |
                                    (std::uint32_t{values[at(k + 1)]} << 12) |
                                    (std::uint32_t{values[at(k + 2)]} << 6) | values[at(k + 3)];
            out[n++] = static_cast<char>(v >> 16);
            out[n++] = static_cast<char>((v >> 8) & 0xff);
            out[n++] = static_cast<char>(v & 0xff);
        }
    }
    std::uint32_t acc = 0;
    int held = 0;
    for (; k < run.size(); ++k) {
        const char c = static_cast<char>(at(k));
        acc = (acc << bits) | values[static_cast<unsigned char>(c)];
        held += bits;
        if (held >= 8) {
            held -= 8;
            out[n++] = static_cast<char>((acc >> held) & 0xff);
        }
    }
    return n;
}

template <int (*Value)(char), class Found>
bool read_bit_run(std::string_view run, int bits_per_char, std::size_t offsets,
                  std::size_t shortest_run, Found found) {
    // Each character's value is looked up in a table made once: a large blob is read from every
    // place.
    static const auto values = value_table(Value);
    if (run.size() < shortest_run) return false;
    // A run of one character repeated (the padding of a binary, "AAAA") reads the same from
    // every place and both ways: once is enough.
    const bool one_char = run.find_first_not_of(run[0]) == std::string_view::npos;
    if (one_char) offsets = 1;
    std::string d;
    for (bool backwards : {false, true}) {
        if (backwards && one_char) break;
        for (std::size_t off = 0; off < offsets && off < run.size(); ++off) {
            d.resize((run.size() - off) * static_cast<std::size_t>(bits_per_char) / 8);
            d.resize(backwards ? read_bits<true>(run, off, bits_per_char, values, d.data())
                               : read_bits<false>(run, off, bits_per_char, values, d.data()));
            if (d.size() >= kShortest && found(d, off, backwards)) return true;
        }
    }
    return false;
}

bool is_hex(char c) {
    return has_class(c, kHexDigit);
}
// What a percent-encoded run may hold: anything but blanks and the characters that end an
// address in text (quotes, angle brackets).
bool in_percent_run(char c) {
    return has_class(c, kPercentRun);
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
// pair are zero, as for text of Latin letters, and the letters at the other place are at least
// half the pairs) read as the characters it holds; nothing for any other text. Zero bytes alone
// (a run of "AAAA" read as base64 or base32, the padding of a binary) are no text: read as UTF-16
// they would come out as zero bytes again, half as many, at every depth the check reads.
std::optional<std::string> as_utf16(std::string_view t) {
    if (t.size() < 2 * kShortest) return std::nullopt;
    const std::size_t pairs = t.size() / 2;
    for (std::size_t high : {1u, 0u}) {
        // Stops as soon as too few are zero: ordinary text is told apart in its first bytes.
        std::size_t nonzero = 0, letters = 0;
        for (std::size_t k = 0; k < pairs && nonzero * 10 <= pairs; ++k) {
            if ((letters + pairs - k) * 2 < pairs) break;
            nonzero += t[2 * k + high] != '\0';
            letters += t[2 * k + 1 - high] != '\0';
        }
        if (nonzero * 10 > pairs || letters * 2 < pairs) continue;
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

// The stretches of a text that is not UTF-16 as a whole that are (Latin letters: every other
// byte zero, at least kShortest characters), as a decoding gives it when other bytes stand before
// them (escaped UTF-16 after a few other characters, "é-\\x44\\x00\\x45\\x00"): each from the
// byte before its first zero to the byte after its last, so that it reads as UTF-16 whichever
// order its pairs are in.
std::vector<std::pair<std::size_t, std::size_t>> utf16_stretches(std::string_view d) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    const std::size_t n = d.size();
    for (std::size_t z = 0; z < n;) {
        const void* hit = std::memchr(d.data() + z, 0, n - z);
        if (!hit) break;
        z = static_cast<std::size_t>(static_cast<const char*>(hit) - d.data());
        // Within a run of zero bytes only its last can start a stretch.
        while (z + 1 < n && d[z + 1] == '\0') ++z;
        std::size_t last = z, zeros = 1;
        while (last + 2 < n && d[last + 2] == '\0' && d[last + 1] != '\0') {
            last += 2;
            ++zeros;
        }
        if (zeros >= kShortest) {
            const std::size_t b = z > 0 ? z - 1 : 0, e = std::min(n, last + 2);
            // An odd length: a byte before big-endian text, or after little-endian text, is no
            // part of it; each reading is kept (a pair cut short would lose the last character).
            if ((e - b) % 2 == 1) {
                out.emplace_back(b, e - 1);
                out.emplace_back(b + 1, e);
            } else if (b > 0 || e < n) {
                out.emplace_back(b, e);
            }
        }
        z = last + 1;
    }
    return out;
}

// The stretches of a text that are UTF-32 of Latin letters (little- or big-endian: each four bytes
// one character, its three high bytes zero), zero padding inside and before them included, as a
// numeric library lays out an array of strings (each cell its width of characters, padded with
// zero characters) or a decoding gives it behind other bytes. Each holds at least kShortest
// characters and starts at a character's first byte.
struct WideStretch {
    std::size_t begin = 0, end = 0;
    bool big = false;
};
inline bool utf32_unit(std::string_view d, std::size_t q, bool big) {
    return big ? d[q] == '\0' && d[q + 1] == '\0' && d[q + 2] == '\0'
               : d[q + 1] == '\0' && d[q + 2] == '\0' && d[q + 3] == '\0';
}
std::vector<WideStretch> utf32_stretches(std::string_view d) {
    std::vector<WideStretch> out;
    const std::size_t n = d.size();
    if (n < 4 * kShortest) return out;
    std::size_t floor = 0;  // where the last stretch ended: none reaches back before it
    for (std::size_t z = 0; z + 4 <= n;) {
        const void* hit = std::memchr(d.data() + z, 0, n - z);
        if (!hit) break;
        z = static_cast<std::size_t>(static_cast<const char*>(hit) - d.data());
        std::size_t ze = z;
        while (ze < n && d[ze] == '\0') ++ze;
        if (ze - z < 3 || ze >= n) {
            z = ze;
            continue;
        }
        // The character after three zero bytes or more fixes where the units start: "x000"
        // (little-endian) at it, "000x" (big-endian) three bytes before it. Read the other way
        // round, text in either order loses a character at one end and may gain a stray byte at
        // the other: both readings are kept.
        std::size_t reached = 0;
        for (bool big : {false, true}) {
            const std::size_t s = big ? ze - 3 : ze;
            if (s + 4 > n || s < floor || !utf32_unit(d, s, big)) continue;
            std::size_t b = s, e = s, chars = 0;
            while (b >= floor + 4 && utf32_unit(d, b - 4, big)) {
                b -= 4;
                chars += d[big ? b + 3 : b] != '\0';
            }
            while (e + 4 <= n && utf32_unit(d, e, big)) {
                chars += d[big ? e + 3 : e] != '\0';
                e += 4;
            }
            if (chars < kShortest) continue;
            out.push_back({b, e, big});
            reached = std::max(reached, e);
        }
        if (reached > 0) {
            floor = z = reached;
        } else {
            z = ze;
        }
    }
    return out;
}

// The characters of a UTF-32 stretch (each run of zero characters read as one zero byte).
std::string from_utf32(std::string_view d, const WideStretch& w) {
    std::string out;
    out.reserve((w.end - w.begin) / 4);
    for (std::size_t q = w.begin; q + 4 <= w.end; q += 4) {
        const auto c = static_cast<unsigned char>(d[w.big ? q + 3 : q]);
        if (c == 0) {
            if (out.empty() || out.back() != '\0') out += '\0';
            continue;
        }
        append_utf8(out, c);
    }
    return out;
}

// Whether a run holds a percent escape ("%73", "%u0073"): without one, reading it as
// percent-encoded gives nothing new.
bool has_percent_escape(std::string_view run) {
    for (std::size_t k = 0; k + 2 < run.size(); ++k)
        if (run[k] == '%' &&
            ((is_hex(run[k + 1]) && is_hex(run[k + 2])) || run[k + 1] == 'u' || run[k + 1] == 'U'))
            return true;
    return false;
}

// Whether a run holds a character reference or a backslash escape.
bool has_escape(std::string_view run) {
    return run.find('\\') != std::string_view::npos || run.find('&') != std::string_view::npos;
}

// What may stand between the characters of a secret spelled out one at a time ("s.k.-.t"): a
// blank, a line break or an ASCII punctuation mark.
bool is_separator(char c) {
    return has_class(c, kSeparator);
}
// What may be spelled out that way: any visible character.
bool is_unit(char c) {
    return static_cast<unsigned char>(c) > ' ' && c != 0x7f;
}

// The wraps of a run read across wrapped lines (see wrapped_runs below): where each starts, and its
// length with every mark and with the marks the run may hold left to it. Those left to the run are
// the same at every wrap, and every line between the first and the last is as long as the others:
// each wrap starts a line's length after the one before, and only its length with every mark is
// kept, a byte for each (a blob of many lines fills no large list).
struct Wrap {
    std::size_t at, len, kept;
};
struct Wraps {
    std::size_t first_at = 0, step = 0, kept = 0;
    const std::uint8_t* lens = nullptr;
    std::size_t from = 0, count = 0;

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    Wrap operator[](std::size_t k) const {
        const std::size_t i = from + k, len = lens[i];
        return {first_at + i * step, len, kept};
    }
    Wrap back() const { return (*this)[count - 1]; }
    Wraps first(std::size_t k) const {
        Wraps w = *this;
        w.count = k;
        return w;
    }
    Wraps subspan(std::size_t k) const {
        Wraps w = *this;
        w.from += k;
        w.count -= k;
        return w;
    }
    // The first wrap that starts at `at` or after it (size(): none).
    std::size_t first_from(std::size_t at) const {
        if (count == 0 || at <= (*this)[0].at) return 0;
        if (count == 1) return 1;
        return std::min(count, (at - (*this)[0].at + step - 1) / step);
    }
    struct iterator {
        const Wraps* wraps;
        std::size_t k;
        Wrap operator*() const { return (*wraps)[k]; }
        iterator& operator++() {
            ++k;
            return *this;
        }
        bool operator!=(const iterator& o) const { return k != o.k; }
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, count}; }
    template <class Pred>
    bool all(Pred pred) const {
        for (const Wrap& w : *this)
            if (!pred(w)) return false;
        return true;
    }
};

class Recognizer {
  public:
    explicit Recognizer(std::vector<Secret> all) : secrets_(std::move(all)) {
        for (std::size_t k = 0; k < secrets_.size(); ++k) {
            std::string buffer;
            const std::string plain = ascii_lower(fold(secrets_[k].value, buffer).text());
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
        for (const auto& n : storage_)
            for (std::size_t i = 0; i + 1 < n.size(); ++i) pairs_[first_two(n.substr(i))] = 1;
        shortest_ = kPiece;
        for (const auto& [len, table] : tables_) shortest_ = std::min(shortest_, len);
        shortest_ = std::max(shortest_, kShortest);
        for (const auto& s : secrets_) {
            plain_ascii_ = plain_ascii_ && std::all_of(s.value.begin(), s.value.end(),
                                                       [](char c) { return c > 0x20 && c < 0x7f; });
            for (std::size_t i = 0, same = 0; i < s.value.size(); ++i) {
                same = i > 0 && s.value[i] == s.value[i - 1] ? same + 1 : 1;
                repeats_ = repeats_ || same >= kShortest;
            }
        }
    }

    bool empty() const { return secrets_.empty(); }
    const std::string& name(int k) const {
        static const std::string& unchecked = *new std::string(kUncheckedName);
        static const std::string& still_held = *new std::string(kStillHeldName);
        if (k == kUnchecked) return unchecked;
        if (k == kStillHeld) return still_held;
        return secrets_[static_cast<std::size_t>(k)].name;
    }

    // The stretches of `text` that hold a secret, as written or in a disguise, and those whose
    // decoding could not be read to the end (kUnchecked: they may hold one); with `first_only`
    // the search ends at the first.
    // A raised `cancel` ends the reading: what is left counts as unread.
    std::vector<Span> find(std::string_view text, bool first_only,
                           const CancelFlag* cancel = nullptr) const {
        std::vector<Span> out;
        std::size_t budget = kBudgetPerByte * text.size() + kBudgetBase;
        struct Bind {
            const CancelFlag* was;
            ~Bind() { cancel_ = was; }
        } bind{std::exchange(cancel_, cancel)};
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

    // The stretches of a decoding that could hold anything the scan finds, in order and apart.
    // Most decodings are of runs that only look encoded (a word, a path, an identifier read as
    // base64 or base32, a large blob of base64 read from each place) and come out as noise;
    // reading all of it again in every form cost most of the check's time. Every form the scan
    // knows is written in printable text of at least kShortest characters (compatibility forms
    // folded, format characters between them, line breaks in a run), or is a percent-encoded or
    // escaped run, or is spelled one character at a time with separators between: each such
    // stretch is read, whole, and the noise around them is not. A text that is UTF-16, or any text
    // while a secret is not printable ASCII, is read whole.
    using Stretches = std::vector<std::pair<std::size_t, std::size_t>>;
    Stretches readable_stretches(std::string_view d, int nested = 0) const {
        Stretches out;
        if (d.size() < shortest_ && plain_ascii_) return out;
        if (!plain_ascii_ || as_utf16(d)) {
            out.emplace_back(0, d.size());
            return out;
        }
        out = utf16_stretches(d);
        for (const auto& w : utf32_stretches(d)) out.emplace_back(w.begin, w.end);
        // Found out of order (a percent-encoded run closes after the text inside it): sorted and
        // joined at the end.
        auto add = [&out](std::size_t b, std::size_t e) { out.emplace_back(b, e); };
        // An escaped run counts when one of its readings does: noise holds stray "%" and "\\"
        // signs, and its runs are read as the scan would read them (percent-encoding only where
        // an escape is, escapes only where a "\\" or "&" is).
        auto escaped_run_counts = [&](std::size_t b, std::size_t e, std::uint16_t marks) {
            const auto run = d.substr(b, e - b);
            if (nested >= kDepth) return true;
            auto counts = [&](const std::string& r) {
                return r != run && r.size() >= shortest_ &&
                       !readable_stretches(r, nested + 1).empty();
            };
            if ((marks & kPercentEscape) && has_percent_escape(run) &&
                (counts(percent_read(run, false)) || counts(percent_read(run, true))))
                return true;
            return (marks & kReferenceEscape) && counts(unescaped(run));
        };
        // Noise is most of what comes here: each form is looked for in a pass of its own, kept
        // free of branches its bytes would mispredict (a count goes on or is reset by arithmetic
        // on whether the byte continues it), and only what noise all but never holds (a character
        // of several bytes, a count ending long enough) branches.
        const std::size_t n = d.size();
        const auto* bytes = reinterpret_cast<const unsigned char*>(d.data());
        // Printable text, a character of several bytes counting as the characters it folds to
        // (none when it is dropped).
        std::size_t text = 0, text_at = 0;
        std::uint16_t after = kByteClass[bytes[0]];
        for (std::size_t i = 0; i < n;) {
            const std::uint16_t k = after;
            after = kByteClass[i + 1 < n ? bytes[i + 1] : 0];
            std::size_t len = 1, is_text = (k >> kTextBit) & 1, weight = is_text;
            if ((k >> kUtf8LeadBit) & (after >> kContinuationBit) & 1) [[unlikely]] {
                char32_t cp = 0;
                if (bytes[i] < 0xE0) {  // two bytes: a lead from 0xC2 on is never overlong
                    cp = (char32_t{bytes[i] & 0x1Fu} << 6) | (bytes[i + 1] & 0x3Fu);
                    len = 2;
                } else {
                    len = decode_utf8(d, i, cp);
                }
                if (len == 0) {
                    len = 1;
                } else if (const std::uint8_t w = text_weight(cp); w != kNotText) {
                    is_text = 1;
                    weight = w;
                }
                after = kByteClass[i + len < n ? bytes[i + len] : 0];  // the byte after it
            }
            if (text * (1 - is_text) >= shortest_) [[unlikely]]
                add(text_at, i);
            text = (text + weight) & (0 - is_text);   // no branch: noise would mispredict it
            text_at = text == 0 ? i + len : text_at;  // none yet, or only dropped characters
            i += len;
        }
        if (text >= shortest_) add(text_at, n);
        // Percent-encoded and escaped runs: from each escape mark, the run around it.
        for (std::size_t i = 0; i < n;) {
            i = find_marks(bytes, i, n, kEscapes, kEscapeBytes);
            if (i == n) break;
            std::size_t b = i, e = i;
            while (b > 0 && (kByteClass[bytes[b - 1]] & kPercentRun)) --b;
            std::uint16_t marks = 0;
            for (; e < n && (kByteClass[bytes[e]] & kPercentRun); ++e)
                marks |= kByteClass[bytes[e]] & kEscapes;
            if (e - b >= shortest_ && escaped_run_counts(b, e, marks)) add(b, e);
            i = e;
        }
        // Characters spelled one at a time: each stands alone between two separators, so no two
        // neighbours in such a stretch are both other than separators. Where two are, thirty bytes
        // on (a stretch of kPiece of them spans more than that), none can start before them.
        std::size_t units = 0, units_at = 0;
        std::uint16_t before = 0;  // the class of the byte before
        for (std::size_t i = 0; n >= 2 * kPiece && i < n; ++i) {
            constexpr std::size_t kSpan = 2 * kPiece - 2;
            if (units == 0 && i + kSpan < n && !(kByteClass[bytes[i + kSpan - 1]] & kSeparator) &&
                !(kByteClass[bytes[i + kSpan]] & kSeparator)) {
                i += kSpan;
                before = kByteClass[bytes[i]];
                continue;
            }
            const std::uint16_t k = kByteClass[bytes[i]];
            const std::uint16_t after = kByteClass[i + 1 < n ? bytes[i + 1] : 0];
            const std::size_t alone = ((k & kUnit) != 0) & ((before & kSeparator) != 0) &
                                      (((after & kSeparator) != 0) | ((after & kUnit) == 0));
            const std::size_t keeps = alone | ((k & kSeparator) != 0);
            if (units * (1 - keeps) >= kPiece) [[unlikely]]
                add(units_at, i);
            units_at = (units == 0) & alone ? i - 1 : units_at;
            units = (units + alone) & (0 - keeps);
            before = k;
        }
        if (units >= kPiece) add(units_at, n);
        if (out.size() > 1) {
            std::sort(out.begin(), out.end());
            Stretches merged;
            for (const auto& [b, e] : out) {
                if (!merged.empty() && b <= merged.back().second)
                    merged.back().second = std::max(merged.back().second, e);
                else
                    merged.emplace_back(b, e);
            }
            out = std::move(merged);
        }
        return out;
    }

    // The secret a decoded text holds anywhere, kUnchecked when it could not be read to the end,
    // or -1.
    // What is read again is what the budget pays for: the stretches of the decoding that could
    // hold a form the scan knows. The noise around them (most of what a blob of binary data
    // decodes to) is passed over once, costs nothing of it, and holds nothing to read deeper.
    // `depth` is the decoding's own.
    int held_in(std::string_view decoded, int depth, std::size_t& budget) const {
        return held_at(decoded, depth, budget).secret;
    }
    // The same, with where in the decoding it stands: [begin, end) of the first stretch found
    // (the whole decoding for one that could not be read to the end).
    Span held_at(std::string_view decoded, int depth, std::size_t& budget) const {
        Span none{0, 0, -1};
        // Esc: nothing more is read, and what is left counts as unread.
        if (cancel_ && cancel_->is_cancelled()) budget = 0;
        // One character repeated (the zero bytes of a binary's padding, a line of "AAAA" joined)
        // holds no piece of a secret, unless a secret holds such a run itself.
        if (!repeats_ && !decoded.empty() &&
            decoded.find_first_not_of(decoded[0]) == std::string_view::npos)
            return none;
        const Stretches stretches = readable_stretches(decoded);
        std::size_t cost = 0;
        for (const auto& [b, e] : stretches) cost += e - b;
        if (cost == 0) return none;
        if (depth > kDepth || cost > budget) {
            budget = 0;
            return {0, decoded.size(), kUnchecked};
        }
        budget -= cost;
        std::vector<Span> found;
        for (const auto& [b, e] : stretches) {
            scan(decoded.substr(b, e - b), depth, true, budget, found);
            if (!found.empty())
                return {b + found.front().begin, b + found.front().end, found.front().secret};
        }
        return none;
    }

    void scan(std::string_view text, int depth, bool first_only, std::size_t& budget,
              std::vector<Span>& out) const {
        if (text.empty()) return;
        // A buffer for each depth of decoding, kept by the thread: a decoding is folded while the
        // text it came from still is.
        thread_local std::array<std::string, kDepth + 2> buffers;
        const Folded f = fold(text, buffers[static_cast<std::size_t>(std::min(depth, kDepth + 1))]);
        const std::string_view t = f.text();
        auto push = [&](std::size_t b, std::size_t e, int secret) {
            out.push_back({f.begin_of(b), f.end_of(e - 1), secret});
            return first_only;
        };
        // As written (in any letter case, forwards or backwards), its public prefix with it. A
        // piece is looked up only where each pair of neighbouring characters of it is a pair of
        // some piece: ordinary text all but never has a piece's length of such pairs in a row.
        // Letter case is folded as each byte is read, not in a copy of the text.
        auto low = [&t](std::size_t k) { return kLower[static_cast<unsigned char>(t[k])]; };
        std::string window;
        for (const auto& [len, table] : tables_) {
            if (t.size() < len) continue;
            // The pair at `k`: t[k] and t[k + 1]. A window is tried from its last pair back;
            // the first pair that is no piece's rules out every window holding it, so the next
            // window to try starts just after it (in ordinary text, a piece's length further).
            auto piece_pair = [&](std::size_t k) {
                return pairs_[(std::size_t{low(k)} << 8) | low(k + 1)] != 0;
            };
            for (std::size_t from = 0; from + len <= t.size();) {
                std::size_t k = from + len - 2;
                while (k > from && piece_pair(k)) --k;
                if (!piece_pair(k)) {
                    from = k + 1;
                    continue;
                }
                const std::size_t i = from++;
                window.resize(len);
                for (std::size_t c = 0; c < len; ++c) window[c] = static_cast<char>(low(i + c));
                auto it = table.find(std::string_view(window));
                if (it == table.end()) continue;
                std::size_t b = i;
                const auto& variant = variants_[static_cast<std::size_t>(it->second)];
                const auto& prefix = variant.prefix;
                auto prefix_before = [&] {
                    for (std::size_t c = 0; c < prefix.size(); ++c)
                        if (low(b - prefix.size() + c) != static_cast<unsigned char>(prefix[c]))
                            return false;
                    return true;
                };
                if (!prefix.empty() && b >= prefix.size() && prefix_before()) b -= prefix.size();
                if (push(b, i + len, variant.secret)) return;
            }
        }
        // UTF-16 text (as a decoding of hex or base64 gives it): read as its characters, and
        // taken out whole when they hold one.
        if (auto wide = as_utf16(text)) {
            int k = held_in(*wide, depth + 1, budget);
            if (k != -1 && push(0, t.size(), k)) return;
            // Of an odd length, a byte before big-endian text may have made it read the other way
            // round, its last character lost: it is read past that byte too.
            if (k == -1 && text.size() % 2 == 1)
                if (auto shifted = as_utf16(text.substr(1))) {
                    k = held_in(*shifted, depth + 1, budget);
                    if (k != -1 && push(0, t.size(), k)) return;
                }
        } else {
            // UTF-16 inside other bytes: each such stretch read the same way (its bounds are
            // the source's).
            for (const auto& [b, e] : utf16_stretches(text)) {
                auto inner = as_utf16(text.substr(b, e - b));
                if (!inner) continue;
                const int k = held_in(*inner, depth + 1, budget);
                if (k == -1) continue;
                out.push_back({b, e, k});
                if (first_only) return;
            }
        }
        // UTF-32 (zero padding and fixed-width cells included): each stretch read as its
        // characters, taken out whole when they hold one.
        for (const auto& w : utf32_stretches(text)) {
            const int k = held_in(from_utf32(text, w), depth + 1, budget);
            if (k == -1) continue;
            out.push_back({w.begin, w.end, k});
            if (first_only) return;
        }
        // Decoded runs: a run whose decoding holds a secret is taken out whole. One that cannot be
        // read to the end (the decoding budget is spent, or it is encoded deeper than is read)
        // may hold one, and counts as if it did: the check fails closed.
        auto decoded_run = [&](std::size_t b, std::size_t e, const std::string& decoded) {
            const int k = held_in(decoded, depth + 1, budget);
            return k != -1 && push(b, e, k);
        };
        // Where in `t` a reading of the run [b, e) (its line breaks left out, `size` characters,
        // read from `off` on, as written or backwards, `bits` bits a character) found `hit`: the
        // characters its decoded bytes came from.
        auto source_of = [&](std::size_t b, std::size_t e, std::size_t size, std::size_t off,
                             bool backwards, int bits, const Span& hit) {
            if (hit.secret == kUnchecked || hit.begin >= hit.end) return Span{b, e, hit.secret};
            const auto per = static_cast<std::size_t>(bits);
            std::size_t cb = std::min(size, off + hit.begin * 8 / per);
            std::size_t ce = std::min(size, off + (hit.end * 8 + per - 1) / per);
            if (backwards) {
                const std::size_t was = cb;
                cb = size - ce;
                ce = size - was;
            }
            // The joined characters [cb, ce) in `t`: line breaks are passed over.
            std::size_t sb = e, se = e, k = 0;
            for (std::size_t at = b; at < e; ++at) {
                if (t[at] == '\n' || t[at] == '\r') continue;
                if (k == cb) sb = at;
                if (k == ce) {
                    se = at;
                    break;
                }
                ++k;
            }
            return sb < se ? Span{sb, se, hit.secret} : Span{b, e, hit.secret};
        };
        // A run read across bare line breaks ([i, j), a secret found in it at `hit`) ends where its
        // encoding does: only the lines the piece found stands on go, with the lines next to them
        // that are as long as the first of those (the other lines of a blob, which its encoding
        // runs on into). A line of another length at either end (a word of the next line, a file
        // name after a line of grep's answer) is no part of it and is not taken out, but read on
        // its own: those before once more, those after where the pass goes on (`next`). Each line
        // is looked at once or twice, so the cost is the run's length, whatever its number of
        // lines. True when the search ends.
        std::size_t trims = 0;
        constexpr std::size_t kTrims = 64;  // runs cut so in one text; past them taken out whole
        auto push_run = [&](std::size_t i, std::size_t j, const Span& hit, const auto& held_in_run,
                            std::size_t span, std::size_t& next) {
            next = j;
            if (first_only || hit.secret == kUnchecked || ++trims > kTrims || hit.begin < i ||
                hit.end > j || hit.begin >= hit.end)
                return push(i, j, hit.secret);
            auto line_start = [&](std::size_t k) {
                while (k > i && t[k - 1] != '\n') --k;
                return k;
            };
            // Where the text of the line holding `k` ends (before its "\r\n" or "\n").
            auto line_end = [&](std::size_t k) {
                while (k < j && t[k] != '\n') ++k;
                return k > i && k < j && t[k - 1] == '\r' ? k - 1 : k;
            };
            std::size_t b = line_start(hit.begin), e = line_end(hit.end - 1);
            const std::size_t width = line_end(b) - b;
            while (b > i) {
                const std::size_t prev = line_start(b - 1);
                std::size_t prev_end = b - 1;
                if (prev_end > prev && t[prev_end - 1] == '\r') --prev_end;
                if (prev_end - prev != width) break;
                b = prev;
            }
            while (e < j) {
                std::size_t after = e;
                while (after < j && t[after] != '\n') ++after;
                if (after + 1 >= j) break;
                const std::size_t following = line_end(after + 1);
                if (following - (after + 1) != width) break;
                e = following;
            }
            // A line of another length the key's encoding goes on into stays with it too: read
            // with the `span` characters next to it (one less than the shortest piece's encoding),
            // it holds the secret. A few such lines at most are looked at, each read once.
            constexpr int kNeighbours = 4;
            for (int k = 0; k < kNeighbours && e < j; ++k) {
                std::size_t after = e;
                while (after < j && t[after] != '\n') ++after;
                if (after + 1 >= j) break;
                const std::size_t following = line_end(after + 1);
                if (held_in_run(e > b + span ? e - span : b, following).secret != hit.secret) break;
                e = following;
            }
            for (int k = 0; k < kNeighbours && b > i; ++k) {
                const std::size_t prev = line_start(b - 1);
                if (held_in_run(prev, std::min(e, b + span)).secret != hit.secret) break;
                b = prev;
            }
            next = e;
            if (push(b, e, hit.secret)) return true;
            if (b > i)
                if (const Span before = held_in_run(i, b); before.secret != -1)
                    return push(i, b, before.secret);
            return false;
        };
        // Hexadecimal, from both places a pair can start at, over [lo, hi).
        auto held_in_hex = [&](std::size_t b, std::size_t e) {
            std::string joined;
            const std::string run(without_breaks(t.substr(b, e - b), joined));
            if (run.size() < 2 * shortest_) return Span{0, 0, -1};
            const std::string back(run.rbegin(), run.rend());
            // One digit repeated reads the same from both places and both ways.
            const bool one_char = run.find_first_not_of(run[0]) == std::string::npos;
            for (const auto* r : {&run, &back}) {
                if (one_char && r == &back) break;
                for (std::size_t off = 0; off < (one_char ? 1u : 2u); ++off) {
                    std::string d;
                    d.reserve(r->size() / 2);
                    for (std::size_t k = off; k + 1 < r->size(); k += 2)
                        d += static_cast<char>(hex_digit_value((*r)[k]) * 16 +
                                               hex_digit_value((*r)[k + 1]));
                    if (const Span hit = held_at(d, depth + 1, budget); hit.secret != -1)
                        return source_of(b, e, run.size(), off, r == &back, 4, hit);
                }
            }
            return Span{0, 0, -1};
        };
        auto hex_runs = [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi;) {
                const auto [at, j] = next_run(t, i, hi, 2 * shortest_, kHexDigit);
                if (at == hi) break;
                i = at;
                std::size_t next = j;
                if (const Span hit = held_in_hex(i, j);
                    hit.secret != -1 && push_run(i, j, hit, held_in_hex, 2 * shortest_ - 1, next))
                    return true;
                i = std::max(next, i + 1);
            }
            return false;
        };
        // base32 and base32hex, in upper or in lower case, from each of the eight places a group
        // can start at, over [lo, hi).
        const std::size_t shortest_base32 = (shortest_ * 8 + 4) / 5;
        struct Base32Form {
            std::uint16_t alphabet;
            int (*value)(char);
        };
        auto base32_runs = [&](std::size_t lo, std::size_t hi) {
            for (auto [alphabet, value] :
                 {Base32Form{kBase32Upper, base32_value}, Base32Form{kBase32Lower, base32_value},
                  Base32Form{kBase32HexUpper, base32hex_value},
                  Base32Form{kBase32HexLower, base32hex_value}}) {
                for (std::size_t i = lo; i < hi;) {
                    const auto [at, j] = next_run(t, i, hi, shortest_base32, alphabet);
                    if (at == hi) break;
                    i = at;
                    // A run of hex digits alone (a hash, a number) is read as hex: the base32hex
                    // of a piece of a key is all but never made of those sixteen characters only.
                    if (value == base32hex_value &&
                        std::all_of(t.begin() + static_cast<std::ptrdiff_t>(i),
                                    t.begin() + static_cast<std::ptrdiff_t>(j),
                                    [](char c) { return is_hex(c) || c == '\n' || c == '\r'; })) {
                        i = j;
                        continue;
                    }
                    auto held_in_run = [&](std::size_t b, std::size_t e) {
                        Span found{0, 0, -1};
                        std::string joined;
                        const std::string_view run = without_breaks(t.substr(b, e - b), joined);
                        auto take = [&](const std::string& d, std::size_t off, bool backwards) {
                            const Span hit = held_at(d, depth + 1, budget);
                            if (hit.secret == -1) return false;
                            found = source_of(b, e, run.size(), off, backwards, 5, hit);
                            return true;
                        };
                        if (value == base32_value)
                            read_bit_run<base32_value>(run, 5, 8, shortest_base32, take);
                        else
                            read_bit_run<base32hex_value>(run, 5, 8, shortest_base32, take);
                        return found;
                    };
                    std::size_t next = j;
                    if (const Span hit = held_in_run(i, j);
                        hit.secret != -1 &&
                        push_run(i, j, hit, held_in_run, shortest_base32 - 1, next))
                        return true;
                    i = std::max(next, i + 1);
                }
            }
            return false;
        };
        // base64 and base64url, from each of the four places a group of four can start at (the
        // run may begin with characters that are not part of the encoding, such as the "/" of a
        // path). The digits of hex and of both forms of base32 are all base64 characters, so each
        // of their runs lies within a run of base64 at least as long: they are looked for only
        // there, and ordinary text (short words) is read once, not five times.
        const std::size_t shortest_base64 = (shortest_ * 4 + 2) / 3;
        constexpr std::size_t kBlobLine = 60;
        // The lines of a run wrapped over marked lines (a commented or quoted blob) are read
        // with the run, joined, below: each is a part of that reading (read from each place a
        // group can start at, both ways), so it is not read alone as well.
        // Those stretches are listed when the first line of a blob (a run of base64 at least
        // as long as a line `base64` writes is short) followed by a marked wrap is met: code,
        // whose identifiers are followed by indented lines everywhere, seldom has one.
        Stretches whole;
        bool listed = false;
        std::size_t next_whole = 0;
        for (std::size_t i = 0; i < t.size();) {
            // Shorter runs are too short to hold anything, line breaks and all.
            const auto [at, j] = next_run(t, i, t.size(), shortest_base64, kBase64);
            if (at == t.size()) break;
            i = at;
            if (bool marked = false;
                !listed && j - i >= kBlobLine && wrap_at(t, j, marked, kBase64) > 0 && marked) {
                auto none = [](std::size_t, std::size_t, const std::string&) { return false; };
                auto nowhere = [](std::size_t, std::size_t) { return false; };
                wrapped_runs(t, none, nowhere, &whole);
                listed = true;
            }
            while (next_whole < whole.size() && whole[next_whole].second < j) ++next_whole;
            if (next_whole < whole.size() && whole[next_whole].first <= i &&
                j <= whole[next_whole].second) {
                i = j;
                continue;
            }
            // The run as written, and backwards (an encoding whose text was reversed).
            auto held_in_run = [&](std::size_t b, std::size_t e) {
                std::string joined;
                Span found{0, 0, -1};
                const std::string_view run = without_breaks(t.substr(b, e - b), joined);
                read_bit_run<base64_value>(
                    run, 6, 4, shortest_base64,
                    [&](const std::string& d, std::size_t off, bool backwards) {
                        const Span hit = held_at(d, depth + 1, budget);
                        if (hit.secret == -1) return false;
                        found = source_of(b, e, run.size(), off, backwards, 6, hit);
                        return true;
                    });
                return found;
            };
            std::size_t next = j;
            // (a run taken out needs no other reading: what is left of it is read on its own)
            if (const Span hit = held_in_run(i, j); hit.secret != -1) {
                if (push_run(i, j, hit, held_in_run, shortest_base64 - 1, next)) return;
            } else if (hex_runs(i, j) || base32_runs(i, j)) {
                return;
            }
            i = std::max(next, i + 1);
        }
        // Percent-encoding, "+" read as a blank or not.
        // Only a run with a "%", "&", "\\" or "+" in it decodes to something else: each such
        // mark is looked for, and the run around it read once.
        for (std::size_t i = 0; i < t.size();) {
            i = find_marks(reinterpret_cast<const unsigned char*>(t.data()), i, t.size(),
                           kPercentMark, kPercentMarkBytes);
            if (i == t.size()) break;
            std::size_t j = i;
            while (i > 0 && in_percent_run(t[i - 1])) --i;
            while (j < t.size() && in_percent_run(t[j])) ++j;
            auto run = t.substr(i, j - i);
            // No reading is longer than the run, and one shorter than a secret's shortest part
            // holds nothing the check reads (while every secret is plain ASCII). Once the
            // budget is spent, every run counts as unread, short ones too, as before.
            if (run.size() < shortest_ && plain_ascii_ && depth < kDepth && run.size() <= budget) {
                i = j;
                continue;
            }
            const bool escaped = has_percent_escape(run);
            bool found = false;
            // "+" read as a blank adds nothing to a run without escapes while no secret holds a
            // blank: both are separators alike, and the parts between are read in the run itself.
            if (escaped || (!plain_ascii_ && run.find('+') != std::string_view::npos)) {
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
        // Hexadecimal in groups of two or four digits with a separator between them
        // ("73:6b:2d", "73 6b", "736b 2d43", "0x73, 0x6b"): the digits joined, read again. The
        // groups go on across a wrap (see wrap_at) after a group or its separator: an array
        // written over indented, quoted or commented lines is one run.
        // A byte that can stand between two groups: a separator, or the "\r" of a line break and
        // the letter of an escaped one ("\\n", "\\r", "\\t").
        auto between_groups = [&](std::size_t k) {
            const char c = t[k];
            if (is_separator(c) || c == '\r') return true;
            return (c == 'n' || c == 'r' || c == 't') && k > 0 && t[k - 1] == '\\';
        };
        // Where the group after the one ending at `e` may start: past a separator or two and a
        // wrap; `e` when nothing stands between.
        auto after_group = [&](std::size_t e) {
            std::size_t k = e;
            bool wrapped = false, marked = false;
            for (std::size_t separators = 0; k < t.size();) {
                if (!wrapped) {
                    if (const std::size_t w = wrap_at(t, k, marked, kHexDigit); w > 0) {
                        k += w;
                        wrapped = true;
                        separators = 0;
                        continue;
                    }
                }
                if (separators == 2 || !is_separator(t[k])) break;
                ++k;
                ++separators;
            }
            return k;
        };
        std::size_t spanned = 0;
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
            // Enough groups span at least kGroupSpan bytes, each a hex digit, an "x" or a
            // separator: where another byte stands within that many, none starts before it.
            // (The bytes up to `spanned` were found of that kind already: text made of them,
            // such as lines of "# AAAA", is looked at once, not a span's length of times.)
            constexpr std::size_t kGroupSpan = 2 * kPiece + 2 * kPiece / 4 - 1;
            if (i + kGroupSpan > t.size()) break;
            std::size_t last = i + kGroupSpan;
            const std::size_t known = std::max(i, spanned);
            while (last > known && (is_hex(t[last - 1]) || t[last - 1] == 'x' ||
                                    t[last - 1] == 'X' || between_groups(last - 1)))
                --last;
            if (last > known) {
                i = last;
                while (i < t.size() && is_alnum(t[i - 1]) && is_alnum(t[i])) ++i;
                continue;
            }
            spanned = i + kGroupSpan;
            // A wrap is passed over whole: the marks after a percent-encoded or escaped break
            // ("%0A%200x73") are no part of the group after them.
            if (const char c = t[i]; c == '\n' || c == '\r' || c == '\\' || c == '%') {
                bool marked = false;
                if (const std::size_t w = wrap_at(t, i, marked, kHexDigit); w > 0) {
                    i += w;
                    continue;
                }
            }
            std::size_t width = 0;
            std::size_t at = is_hex(t[i]) ? group_at(i, width) : i;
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
                const std::size_t next = after_group(e);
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
            // kPiece characters span 2 * kPiece - 1 bytes, and of two neighbours in them one is a
            // separator: where two neighbours that far on are not, none starts before them.
            constexpr std::size_t kSpan = 2 * kPiece - 2;
            if (i + kSpan >= t.size()) break;
            if (!is_separator(t[i + kSpan - 1]) && !is_separator(t[i + kSpan])) {
                i += kSpan;
                continue;
            }
            // Most characters are followed by a letter, not a separator: that is tested first.
            if (i + 2 >= t.size() || !is_separator(t[i + 1]) || !is_unit(t[i]) ||
                (i > 0 && touches(i - 1)) || !next_unit(i)) {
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
        // Runs wrapped over quoted, indented or commented lines (see wrap_at): the run's lines
        // joined without their breaks and marks, read again as a decoding of the whole stretch.
        // A run of base64, base32 or hex is joined where a wrap is more than a bare line break
        // (those the passes above read across); a percent-encoded or escaped run at every wrap,
        // when it holds an escape.
        // Whether [b, e) overlaps a stretch found already.
        auto found_in = [&](std::size_t b, std::size_t e) {
            const std::size_t lo = f.begin_of(b), hi = f.end_of(e - 1);
            return std::any_of(out.begin(), out.end(),
                               [&](const Span& s) { return s.begin < hi && lo < s.end; });
        };
        if (wrapped_runs(t, decoded_run, found_in)) return;
    }

    // Reads the runs of `t` that go on across a wrap, each joined, through `take(begin, end,
    // joined)`; true when it took one. A run's lines are those of one encoder: every wrap in it
    // is the same, the lines between the first and the last are as long as each other, the last
    // is no longer, and the run ends at the end of a line, a blank, a quote or a closing mark
    // (so that a word of the next line is not read as its last line; see read_run below for
    // when it is read with it). Marks a run may hold ("//", "--", "+") are read both as marks
    // and as the run's own. `found(begin, end)` tells whether a stretch was found there already.
    // With `whole`, nothing is read: the stretches of base64 runs that would be read whole,
    // joined across marked wraps, are listed there instead (in order).
    template <class Take, class Found>
    bool wrapped_runs(std::string_view t, Take& take, const Found& found,
                      Stretches* whole = nullptr) const {
        const std::size_t n = t.size();
        const auto* bytes = reinterpret_cast<const unsigned char*>(t.data());
        std::size_t done[2] = {0, 0};  // how far each alphabet's stretches reached
        std::size_t from[2] = {0, 0};  // where a run of each may start at the earliest
        // A percent-encoded or escaped run is read only when it holds an escape: where the next
        // escape mark stands (from the last run looked at on; n: none is left).
        std::size_t next_escape = 0;
        bool escape_looked_for = false;
        std::vector<std::uint8_t> lens;  // the wraps' lengths, kept from one run to the next
        for (std::size_t p = 0; (p = find_bytes(bytes, p, n, kBreakStarts)) < n; ++p) {
            // Inside a base64 run followed already, with no escape left: nothing starts there.
            if (p < done[0] && escape_looked_for && next_escape == n) {
                p = done[0] - 1;
                continue;
            }
            BreakKind kind = BreakKind::kPlain;
            if (wrap_break_at(t, p, kind) == 0) continue;
            std::size_t ws = p;  // blanks before a line feed belong to the wrap
            if (kind == BreakKind::kPlain) {
                if (ws > 0 && t[ws - 1] == '\r') --ws;
                while (ws > 0 && (t[ws - 1] == ' ' || t[ws - 1] == '\t')) --ws;
            }
            for (int a = 0; a < 2; ++a) {
                const std::uint16_t alphabet = a == 0 ? kBase64 : kPercentRun;
                if (ws < done[a] || ws == 0 || !has_class(t[ws - 1], alphabet)) continue;
                std::size_t b = ws;
                while (b > from[a] && has_class(t[b - 1], alphabet)) --b;
                if (a == 1) {
                    if (!escape_looked_for || next_escape < b) {
                        next_escape = find_marks(bytes, b, n, kEscapes, kEscapeBytes);
                        escape_looked_for = true;
                    }
                    if (next_escape == n) continue;
                }
                // A percent-encoded break may be the run's own character (an encoded line break)
                // or a wrap: the run is read with the breaks followed by marks as wraps, then,
                // when it holds bare ones, with those too.
                bool bare_seen = false;
                for (int pass = 0; pass < (a == 1 ? 2 : 1); ++pass) {
                    if (pass == 1 && !bare_seen) break;
                    bool escaped = false;
                    // The end of the line of the run that starts at `k`: where the alphabet ends,
                    // or (a percent-encoded or escaped run) where an escaped or percent-encoded
                    // wrap starts.
                    auto line_end = [&](std::size_t k) {
                        if (a == 0) {  // base64 holds no escape
                            while (k < n && has_class(t[k], kBase64)) ++k;
                            return k;
                        }
                        for (; k < n && has_class(t[k], alphabet); ++k) {
                            const auto c = kByteClass[static_cast<unsigned char>(t[k])];
                            if (!(c & kEscapes)) continue;
                            escaped = true;
                            bool m = false;
                            if (t[k] == '\\' && wrap_at(t, k, m, alphabet) > 0) return k;
                            if (t[k] != '%') continue;
                            const std::size_t g = wrap_at(t, k, m, alphabet);
                            if (g == 0) continue;
                            BreakKind kind = BreakKind::kPlain;
                            if (g > wrap_break_at(t, k, kind) || pass == 1) return k;
                            bare_seen = true;
                        }
                        return k;
                    };
                    std::size_t e = line_end(b), line_at = b, lines = 1, width = 0, last_at = b,
                                prev_at = b;
                    lens.clear();
                    std::size_t first_at = 0;
                    std::string_view first_wrap;
                    bool fresh = false;
                    // Every wrap a bare line break once the marks the run may hold are left to it.
                    bool kept_bare = false;
                    for (;;) {
                        bool m = false;
                        KeptWrap kept;
                        const std::size_t g = wrap_at(t, e, m, alphabet, &kept);
                        if (g == 0 || e + g >= n || !has_class(t[e + g], alphabet)) break;
                        // Wraps and widths are compared with the marks a run may hold left to it.
                        const std::string_view wrap = t.substr(e, kept.len);
                        if (lines == 1) {
                            first_at = e;
                            first_wrap = wrap;
                            kept_bare = !kept.marked;
                        }
                        if (wrap != first_wrap || (lines > 2 && e - line_at != width)) break;
                        if (lines == 2) width = e - line_at;
                        fresh = fresh || m || a == 1;
                        // (a wrap is at most a few bytes over kLongest long)
                        lens.push_back(static_cast<std::uint8_t>(g));
                        line_at = e + kept.len;
                        prev_at = last_at;
                        last_at = e + g;
                        e = line_end(e + g);
                        ++lines;
                    }
                    // Its last line starts no run of its own with the line after it, unless another
                    // wrap follows it in a percent-encoded or escaped run (a run of other wraps or
                    // widths after a first line of its own, "block:"): the run from the line before
                    // its last on is read again from there (a line after it with no escape is no
                    // part of that one).
                    bool m = false;
                    const std::size_t g = a == 1 ? wrap_at(t, e, m, alphabet) : 0;
                    const std::size_t again = lines >= 3 ? prev_at : last_at;
                    if (g > 0 && e + g < n && has_class(t[e + g], alphabet) && again > b) {
                        done[a] = from[a] = again;
                    } else {
                        done[a] = e + 1;
                    }
                    if (lines < 2 || (a == 1 && !escaped)) continue;
                    // The last line: ended as a line of a run ends, and no longer than the others.
                    // Padding ends a base64 or base32 run whatever follows it; else a blank, a
                    // quote, a closing mark or the end of a sentence.
                    auto closes = [&](std::size_t k) {
                        if (a == 0 && k < n && t[k] == '=') return true;
                        if (k == n) return true;
                        static constexpr std::string_view kClosing = " \t\r\n\"'`,;.!?)]}>&<";
                        return kClosing.find(t[k]) != std::string_view::npos;
                    };
                    // A line after a run's last line is left out of it where what follows does not
                    // end a run (a word of the next line read as its last line would be redacted
                    // with it); when the run so read holds no key, it is read again with that line,
                    // since a key's end may stand there before any mark at all.
                    const bool long_last = width > 0 && e - line_at > width;
                    const bool unclosed = !closes(e);
                    auto read_run = [&](std::size_t b, std::size_t e, Wraps wraps,
                                        std::size_t lines) {
                        // A percent-encoded or escaped run starts at its first line with an escape:
                        // a word before it ("data:") is not part of it.
                        std::size_t dropped = 0;
                        while (
                            a == 1 && dropped < wraps.size() &&
                            std::none_of(t.begin() + static_cast<std::ptrdiff_t>(b),
                                         t.begin() + static_cast<std::ptrdiff_t>(wraps[dropped].at),
                                         [](char c) { return has_class(c, kEscapes); })) {
                            b = wraps[dropped].at + wraps[dropped].len;
                            ++dropped;
                            --lines;
                        }
                        wraps = wraps.subspan(dropped);
                        // And it ends at its last line with an escape, or with the rest of an
                        // escape the line before ends in ("&#6533" and "3;").
                        auto ends_inside_escape = [&](std::size_t line_end_at) {
                            std::size_t q = line_end_at;
                            const std::size_t floor = line_end_at > 12 ? line_end_at - 12 : 0;
                            while (q > floor && !has_class(t[q - 1], kEscapes)) --q;
                            if (q == floor || q <= b) return false;
                            const std::string_view tail = t.substr(q - 1, line_end_at - (q - 1));
                            if (tail[0] == '&') return tail.find(';') == std::string_view::npos;
                            if (tail[0] == '%')
                                return tail.size() < 3 ||
                                       ((tail[1] == 'u' || tail[1] == 'U') && tail.size() < 6);
                            if (tail.size() < 2) return true;
                            if (tail[1] == 'u') return tail.size() < 6;
                            if (tail[1] == 'x') return tail.size() < 4;
                            return is_octal(tail[1]) && tail.size() < 4 &&
                                   std::all_of(tail.begin() + 1, tail.end(), is_octal);
                        };
                        while (a == 1 && !wraps.empty()) {
                            const std::size_t at = wraps.back().at + wraps.back().len;
                            if (std::any_of(t.begin() + static_cast<std::ptrdiff_t>(at),
                                            t.begin() + static_cast<std::ptrdiff_t>(e),
                                            [](char c) { return has_class(c, kEscapes); }))
                                break;
                            if (ends_inside_escape(wraps.back().at)) break;
                            e = wraps.back().at;
                            wraps = wraps.first(wraps.size() - 1);
                            --lines;
                        }
                        // Lines of a run shorter than two pieces are joined whatever their breaks:
                        // a piece of a key written as it is may stand across two of them, which the
                        // reading of base64 across line breaks does not look for.
                        if (lines < 2) return false;
                        std::size_t longest = 0;
                        const bool measure = !fresh || (a == 0 && kept_bare);
                        for (std::size_t k = 0, at = b; measure && k <= wraps.size(); ++k) {
                            const std::size_t end = k < wraps.size() ? wraps[k].at : e;
                            longest = std::max(longest, end - at);
                            if (k < wraps.size()) at = wraps[k].at + wraps[k].len;
                        }
                        // (three lines at least: two give no width to tell the run's last line from
                        // a word of the next line).
                        const bool short_lines =
                            lines >= 3 && longest < 2 * kPiece && e - b >= kPiece;
                        if (lines < 2 || !(fresh || short_lines) || (a == 1 && !escaped))
                            return false;
                        if (whole) {
                            if (a == 0 && !(kept_bare && !short_lines)) whole->emplace_back(b, e);
                            return false;
                        }
                        // Three readings: every mark taken out; the marks that are characters of
                        // the run left to it; the marks every line has in common taken out ("# " of
                        // "# #97;").
                        std::size_t common = n;
                        for (const Wrap& w : wraps) common = std::min<std::size_t>(common, w.len);
                        auto taken_out = [&](int reading, const Wrap& w) -> std::size_t {
                            return reading == 2 ? common : reading == 1 ? w.kept : w.len;
                        };
                        // [lo, hi) of a reading, joined.
                        auto read_joined = [&](int reading, std::size_t lo, std::size_t hi) {
                            std::string j;
                            j.reserve(hi - lo);
                            std::size_t at = lo;
                            constexpr std::size_t kLongestWrap = 256;
                            for (std::size_t k =
                                     wraps.first_from(lo > kLongestWrap ? lo - kLongestWrap : 0);
                                 k < wraps.size(); ++k) {
                                const Wrap w = wraps[k];
                                if (w.at >= hi) break;
                                const std::size_t out_end = w.at + taken_out(reading, w);
                                if (out_end <= lo) continue;
                                j.append(t.substr(at, w.at > at ? w.at - at : 0));
                                at = std::min(hi, std::max(at, out_end));
                            }
                            if (at < hi) j.append(t.substr(at, hi - at));
                            return j.size() >= kShortest && take(lo, hi, j);
                        };
                        // One reading is read whole; another differs from it only around the wraps
                        // where it takes out other marks (in a blob, the few lines that start with
                        // what could be a comment's mark and is the run's own characters too: "//",
                        // "--", "+"). Elsewhere its text is that one's, read from every place a
                        // group starts at: only a stretch around each such wrap is read (more than
                        // any nesting of a piece spans), not the whole blob once more.
                        constexpr std::size_t kAround = 1024;
                        auto read_where_it_differs = [&](int reading, int from) {
                            std::size_t lo = 0, hi = 0;
                            bool open = false;
                            for (const Wrap& w : wraps) {
                                if (taken_out(reading, w) == taken_out(from, w)) continue;
                                const std::size_t wlo = w.at > b + kAround ? w.at - kAround : b;
                                const std::size_t whi = std::min(e, w.at + kAround);
                                if (open && wlo <= hi) {
                                    hi = whi;
                                    continue;
                                }
                                if (open && read_joined(reading, lo, hi)) return true;
                                lo = wlo;
                                hi = whi;
                                open = true;
                            }
                            return open && read_joined(reading, lo, hi);
                        };
                        // A run of base64 wrapped at bare line breaks, some of whose lines start
                        // with such a mark: the base64 pass read it across its breaks as written
                        // (the second reading), and only where a mark is dropped does a reading
                        // differ from that one.
                        if (a == 0 && kept_bare && !short_lines) return read_where_it_differs(0, 1);
                        // The reading read whole: the one that leaves the run's own characters to
                        // it where only some lines start with them (the data of a blob, which a
                        // comment's mark before every line does not make marks), else the one that
                        // takes every mark out.
                        std::size_t own = 0;
                        for (const Wrap& w : wraps) own += w.kept != w.len;
                        const int whole_reading = own > 0 && 2 * own < wraps.size() ? 1 : 0;
                        // Its lines all one character (the padding of a binary, lines of "AAAA"):
                        // it holds no piece, unless a secret holds such a run.
                        auto one_character = [&] {
                            const char c = t[b];
                            std::size_t at = b;
                            for (const Wrap& w : wraps) {
                                if (t.substr(at, w.at - at).find_first_not_of(c) !=
                                    std::string_view::npos)
                                    return false;
                                at = w.at + taken_out(whole_reading, w);
                            }
                            return t.substr(at, e - at).find_first_not_of(c) ==
                                   std::string_view::npos;
                        };
                        if (!(!repeats_ && one_character()) && read_joined(whole_reading, b, e))
                            return true;
                        // A reading that takes out what another takes out at every wrap is that
                        // one: told from the wraps.
                        auto same = [&](int r, int other) {
                            return wraps.all([&](const Wrap& w) {
                                return taken_out(r, w) == taken_out(other, w);
                            });
                        };
                        for (int r = 0; r < 3; ++r) {
                            if (r == whole_reading || same(r, whole_reading)) continue;
                            bool read = false;
                            for (int before = 0; before < r && !read; ++before)
                                read = before != whole_reading && same(r, before);
                            // A percent-encoded or escaped run is read whole in each reading: what
                            // it encodes may be nested deeper than a stretch around a wrap holds (a
                            // key whose encodings spread it over kilobytes of references).
                            if (!read && (a == 1 ? read_joined(r, b, e)
                                                 : read_where_it_differs(r, whole_reading)))
                                return true;
                        }
                        return false;
                    };
                    Wraps wraps;
                    wraps.first_at = first_at;
                    wraps.step = width > 0 ? first_wrap.size() + width : 0;
                    wraps.kept = first_wrap.size();
                    wraps.lens = lens.data();
                    wraps.count = lens.size();
                    if (long_last || unclosed) {
                        const std::size_t last = wraps.back().at;
                        if (read_run(b, last, wraps.first(wraps.size() - 1), lines - 1))
                            return true;
                        // (not where a key was found there already: the other readings hold it,
                        // and the line after it is kept)
                        if (!whole && !long_last && !found(b, e) && read_run(b, e, wraps, lines))
                            return true;
                    } else if (read_run(b, e, wraps, lines)) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    struct Variant {
        int secret = 0;
        std::string prefix;
    };
    // The cancel flag of the search running on this thread.
    static inline thread_local const CancelFlag* cancel_ = nullptr;
    std::vector<Secret> secrets_;
    std::vector<Variant> variants_;
    std::deque<std::string> storage_;  // stays in place: the tables hold views of these
    std::unordered_map<std::size_t, std::unordered_map<std::string_view, int>> tables_;
    // Every pair of neighbouring characters in some piece, by first_two.
    std::vector<std::uint8_t> pairs_ = std::vector<std::uint8_t>(65536, 0);
    bool plain_ascii_ = true;  // every secret is printable ASCII
    bool repeats_ = false;     // a secret holds one character kShortest times in a row
    // The shortest piece of any secret (kPiece, or a short secret's whole value): a written form
    // of a piece, in any encoding the scan reads, spans at least this many characters, and an
    // encoded run too short to decode to it holds nothing. Identifiers in code are seldom long
    // enough to be read as base64 of one.
    std::size_t shortest_ = kShortest;
};

bool same_secrets(const std::vector<Secret>& a, const std::vector<Secret>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].value != b[i].value || a[i].name != b[i].name) return false;
    return true;
}

std::mutex& recognizer_mu =
    *new std::mutex;  // guards the cached recognizer, the list it was built from, its number
std::uint64_t generation = 0;

// The set a PinnedSecrets holds on this thread, if any.
struct Pin {
    std::shared_ptr<const Recognizer> recognizer;
    std::uint64_t generation = 0;
};
thread_local const Pin* pinned = nullptr;

// The recognizer of the secrets known now (or pinned on this thread): built again only when they
// change. Its number in `generation_out`, read with it.
std::shared_ptr<const Recognizer> recognizer(std::uint64_t* generation_out = nullptr) {
    if (pinned) {
        if (generation_out) *generation_out = pinned->generation;
        return pinned->recognizer;
    }
    auto all = known_secrets(true);
    std::lock_guard lk(recognizer_mu);
    // Never destroyed: a detached thread may still look for secrets while the process exits.
    static auto& built_for = *new std::vector<Secret>;
    static auto& cached = *new std::shared_ptr<const Recognizer>;
    if (!cached || !same_secrets(all, built_for)) {
        built_for = all;
        cached = std::make_shared<const Recognizer>(std::move(all));
        ++generation;
    }
    if (generation_out) *generation_out = generation;
    return cached;
}

// The recognizer of the program's own secrets, built again only when they change.
std::shared_ptr<const Recognizer> own_recognizer() {
    auto all = known_secrets(false);
    // Never destroyed, as above.
    static auto& mu = *new std::mutex;
    std::lock_guard lk(mu);
    static auto& built_for = *new std::vector<Secret>;
    static auto& cached = *new std::shared_ptr<const Recognizer>;
    if (!cached || !same_secrets(all, built_for)) {
        built_for = all;
        cached = std::make_shared<const Recognizer>(std::move(all));
    }
    return cached;
}

}  // namespace

bool holds_program_secret(std::string_view text) {
    auto r = own_recognizer();
    return !r->empty() && !r->find(text, true).empty();
}

std::vector<bool> hold_program_secrets(const std::vector<std::string_view>& texts) {
    std::vector<bool> out(texts.size(), false);
    auto r = own_recognizer();
    if (r->empty()) return out;
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = !r->find(texts[i], true).empty();
    return out;
}

namespace {

void remember_value(std::string_view value, std::string_view name, bool own) {
    if (value.size() < kShortest) return;
    std::lock_guard lk(secrets_mu);
    auto& v = secrets();
    for (auto& s : v)
        if (s.value == value) {
            // A value that is also the program's own is kept from children all the same.
            if (own && !s.own) {
                s.own = true;
                s.name = std::string(name);
            }
            return;
        }
    v.push_back({std::string(value), std::string(name), own});
}

}  // namespace

void remember_secret(std::string_view value, std::string_view name) {
    remember_value(value, name, true);
}

void remember_user_secret(std::string_view value, std::string_view name) {
    remember_value(value, name, false);
}

void add_secret_source(std::function<void()> learn) {
    std::lock_guard lk(sources_mu);
    sources().push_back(std::make_shared<std::function<void()>>(std::move(learn)));
}

void forget_secrets() {
    std::lock_guard lk(secrets_mu);
    secrets().clear();
}

bool knows_secrets() {
    return !recognizer()->empty();
}

std::uint64_t known_secrets_generation() {
    std::uint64_t g = 0;
    recognizer(&g);
    return g;
}

PinnedSecrets::PinnedSecrets() : outer_(pinned) {
    auto pin = std::make_shared<Pin>();
    pin->recognizer = recognizer(&pin->generation);
    pinned = pin.get();
    pin_ = std::move(pin);
}

PinnedSecrets::PinnedSecrets(const PinnedSecrets& other) : pin_(other.pin_), outer_(pinned) {
    pinned = static_cast<const Pin*>(pin_.get());
}

PinnedSecrets::~PinnedSecrets() {
    pinned = static_cast<const Pin*>(outer_);
}

bool holds_known_secret(std::string_view text) {
    auto r = recognizer();
    return !r->empty() && !r->find(text, true).empty();
}

namespace {

// The stretches of `spans` (sorted by where they begin) joined where they meet, each with what
// stands there instead: the line breaks inside stay, so that line numbers counted on the redacted
// text are the file's own.
std::vector<SecretStretch> joined_stretches(std::string_view text, std::vector<Span> spans,
                                            const Recognizer& r) {
    std::vector<SecretStretch> out;
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::size_t at = 0;
    for (std::size_t s = 0; s < spans.size();) {
        std::size_t b = std::max(spans[s].begin, at);
        std::size_t e = spans[s].end;
        int secret = spans[s].secret;
        for (++s; s < spans.size() && spans[s].begin <= e; ++s) e = std::max(e, spans[s].end);
        e = std::min(e, text.size());
        if (e <= b) continue;
        std::string name = r.name(secret);
        const std::string mark = "[redacted: " + name + "]";
        std::string shown;
        std::size_t line = b;
        for (std::size_t k = b; k <= e; ++k) {
            if (k < e && text[k] != '\n') continue;
            bool cr = k > line && text[k - 1] == '\r' && k < e;
            if (k - (cr ? 1 : 0) > line) shown += mark;
            if (k < e) shown += cr ? "\r\n" : "\n";
            line = k + 1;
        }
        out.push_back({b, e, std::move(shown), std::move(name)});
        at = e;
    }
    return out;
}

std::string applied(std::string_view text, const std::vector<SecretStretch>& stretches) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const auto& s : stretches) {
        out.append(text.substr(at, s.begin - at));
        out += s.shown;
        at = s.end;
    }
    out.append(text.substr(at));
    return out;
}

// How many times a text is redacted again when what was taken out left something the check
// finds (a piece read only once its neighbours were gone): a few rounds, each no more than a
// check of the text.
constexpr int kRounds = 4;

}  // namespace

std::vector<SecretStretch> known_secret_stretches(std::string_view text, const CancelFlag* cancel) {
    auto r = recognizer();
    if (r->empty() || text.empty()) return {};
    std::vector<Span> spans = r->find(text, false, cancel);
    if (spans.empty()) return {};
    // Redacted once, the text is checked again; what is found then is taken out of the text
    // too (a stretch of the redacted text stands for the stretch of the text it came from, a
    // placeholder for the whole stretch it replaced), until the check finds nothing. A text it
    // does not leave clean in a few rounds is replaced whole, saying why.
    for (int round = 0; round < kRounds; ++round) {
        auto stretches = joined_stretches(text, spans, *r);
        const std::string redacted = applied(text, stretches);
        if (cancel && cancel->is_cancelled()) return stretches;
        std::vector<Span> more = r->find(redacted, false, cancel);
        if (more.empty()) return stretches;
        // Where each byte of the redacted text came from: between placeholders, the text's own.
        for (const Span& m : more) {
            auto source = [&](std::size_t k, bool end) {
                std::ptrdiff_t offset = 0;  // redacted offset minus text offset so far
                for (const auto& s : stretches) {
                    const auto shown_at =
                        static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.begin) + offset);
                    if (k < shown_at || (end && k == shown_at)) break;
                    if (k < shown_at + s.shown.size() || (end && k == shown_at + s.shown.size()))
                        return end ? s.end : s.begin;
                    offset += static_cast<std::ptrdiff_t>(s.shown.size()) -
                              static_cast<std::ptrdiff_t>(s.end - s.begin);
                }
                return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(k) - offset);
            };
            spans.push_back({source(m.begin, false), source(m.end, true), m.secret});
        }
    }
    return joined_stretches(text, {{0, text.size(), kStillHeld}}, *r);
}

std::optional<std::string> redact_known_secrets(std::string_view text, const CancelFlag* cancel) {
    auto stretches = known_secret_stretches(text, cancel);
    if (stretches.empty()) return std::nullopt;
    return applied(text, stretches);
}

bool close_process_memory() {
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace zv::platform
