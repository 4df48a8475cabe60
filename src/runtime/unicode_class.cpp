// Unicode character classes from utf8proc's category table.
#include "runtime/unicode_class.hpp"

#include <locale.h>
#include <utf8proc.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <vector>

#include "runtime/utf8.hpp"

namespace zv {

bool is_letter_or_digit(char32_t c) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool draws_as_nothing(char32_t c) {
    if (c > 0x10FFFF) return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CS:
            return true;
        default:
            break;
    }
    // Noncharacters: U+FDD0..U+FDEF and the last two of every plane.
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

namespace {

// Where utf8proc and the C library's table part: one bit for a disputed code point, one more
// where the C library counts it two columns and utf8proc fewer. Built on first use, from the
// planes that hold assigned characters; never destroyed, as threads that are never joined may
// still draw while the process ends.
class WidthDisputes {
  public:
    WidthDisputes() : disputed_(kEnd), wider_(kEnd), unknown_(kEnd) {
        locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        if (!utf8) return;  // no such locale: the program's own table stands alone
        locale_t before = uselocale(utf8);
        for (char32_t c = 0xA0; c < kEnd; ++c) {
            if (c >= 0x40000 && c < 0xE0000) c = 0xE0000;  // planes 4-13 hold nothing
            if (draws_as_nothing(c)) continue;
            const int ours = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
            const int libc = wcwidth(static_cast<wchar_t>(c));
            if (ours == libc) continue;
            disputed_[c] = true;
            wider_[c] = libc == 2 && ours < 2;
            unknown_[c] = libc < 0;
        }
        uselocale(before);
        freelocale(utf8);
    }
    bool disputed(char32_t c) const { return c < kEnd && disputed_[c]; }
    bool wider(char32_t c) const { return c < kEnd && wider_[c]; }
    bool unknown(char32_t c) const { return c < kEnd && unknown_[c]; }

  private:
    static constexpr char32_t kEnd = 0xF0000;
    std::vector<bool> disputed_, wider_, unknown_;
};

const WidthDisputes& disputes() {
    static const auto* table = new WidthDisputes();
    return *table;
}

struct Range {
    char32_t first, last;
};
constexpr Range kAmbiguous[] = {
#include "runtime/ambiguous_widths.inc"
};

}  // namespace

bool width_disputed(char32_t c) {
    return c >= 0xA0 && disputes().disputed(c);
}

bool unknown_to_terminal(char32_t c) {
    return c >= 0xA0 && disputes().unknown(c);
}

namespace {
std::atomic<bool> g_ambiguous_wide{false};
}  // namespace

void set_ambiguous_wide(bool wide) {
    g_ambiguous_wide.store(wide, std::memory_order_relaxed);
}

bool ambiguous_wide() {
    return g_ambiguous_wide.load(std::memory_order_relaxed);
}

bool locale_counts_ambiguous_wide(const char* lc_all, const char* lc_ctype, const char* lang) {
    const char* name = lc_all && *lc_all ? lc_all : lc_ctype && *lc_ctype ? lc_ctype : lang;
    if (!name) return false;
    const std::string_view n(name);
    return n.starts_with("zh") || n.starts_with("ja") || n.starts_with("ko");
}

bool ambiguous_width(char32_t c) {
    if (c < 0xA1) return false;
    auto it = std::upper_bound(std::begin(kAmbiguous), std::end(kAmbiguous), c,
                               [](char32_t v, const Range& r) { return v < r.first; });
    return it != std::begin(kAmbiguous) && c <= std::prev(it)->last;
}

int column_width(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 1;  // C0, DEL and C1 are drawn as a blank
    if (draws_as_nothing(c)) return 0;
    int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    w = w < 0 ? 0 : (w > 2 ? 2 : w);
    if (width_disputed(c)) w = disputes().wider(c) ? 2 : std::max(w, 1);
    if (w == 1 && ambiguous_wide() && ambiguous_width(c)) w = 2;
    return w;
}

namespace {

bool is_cased(char32_t c) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
           cat == UTF8PROC_CATEGORY_LT;
}

// Characters a word's case looks through: marks, format characters, modifiers, apostrophes.
bool is_case_ignorable(char32_t c) {
    if (c == 0x27 || c == 0xB7 || c == 0x2019 || c == 0x2E || c == 0x3A) return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            return false;
    }
}

// Σ ends a word (a cased letter before it, none after it): it lowers to the final form ς.
bool is_final_sigma(std::string_view text, std::size_t at, std::size_t len, bool cased_before) {
    if (!cased_before) return false;
    for (std::size_t i = at + len; i < text.size();) {
        char32_t cp = 0;
        std::size_t n = decode_utf8(text, i, cp);
        if (n == 0) return true;
        i += n;
        if (is_case_ignorable(cp)) continue;
        return !is_cased(cp);
    }
    return true;
}

}  // namespace

std::string to_lower_full(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    bool cased_before = false;  // the last character that is not case-ignorable was cased
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t n = decode_utf8(text, i, cp);
        if (n == 0) {
            out.push_back(text[i++]);
            cased_before = false;
            continue;
        }
        const bool final_sigma = cp == 0x3A3 && is_final_sigma(text, i, n, cased_before);
        i += n;
        if (!is_case_ignorable(cp)) cased_before = is_cased(cp);
        if (cp == 0x130) {  // İ lowers to i and a combining dot
            out += "i\xCC\x87";
            continue;
        }
        if (final_sigma) {
            out += "\xCF\x82";
            continue;
        }
        append_utf8(out,
                    static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
    return out;
}

std::string upper_full(char32_t c) {
    // The unconditional mappings to more than one character that text in practice meets.
    switch (c) {
        case 0xDF:
            return "SS";
        case 0xFB00:
            return "FF";
        case 0xFB01:
            return "FI";
        case 0xFB02:
            return "FL";
        case 0xFB03:
            return "FFI";
        case 0xFB04:
            return "FFL";
        case 0xFB05:
        case 0xFB06:
            return "ST";
        case 0x149:
            return "\xCA\xBCN";
        default:
            break;
    }
    std::string out;
    append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c))));
    return out;
}

}  // namespace zv
