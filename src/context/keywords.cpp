// The keyword extractor: one rule set for English and Chinese, no dictionary.
#include "context/keywords.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "runtime/unicode_class.hpp"

namespace zv::context {
namespace {

// Entries must be lower case, because words are lowered before the comparison. The array's size is
// written out, so adding a word means raising 128 as well.
constexpr std::array<std::string_view, 128> kStopWords = {
    "the",    "a",     "an",    "is",    "are",     "was",    "were",    "be",      "been",
    "has",    "have",  "had",   "do",    "does",    "did",    "will",    "would",   "could",
    "should", "may",   "might", "can",   "shall",   "to",     "of",      "in",      "for",
    "on",     "with",  "at",    "by",    "from",    "as",     "into",    "through", "during",
    "before", "after", "above", "below", "between", "under",  "and",     "but",     "or",
    "nor",    "not",   "so",    "yet",   "both",    "either", "neither", "each",    "every",
    "all",    "any",   "few",   "more",  "most",    "other",  "some",    "such",    "no",
    "only",   "own",   "same",  "than",  "too",     "very",   "just",    "that",    "this",
    "it",     "its",   "我",    "你",    "他",      "她",     "它",      "我们",    "你们",
    "他们",   "这",    "那",    "哪",    "什么",    "怎么",   "如何",    "吗",      "呢",
    "吧",     "的",    "了",    "在",    "和",      "是",     "有",      "不",      "就",
    "都",     "也",    "要",    "会",    "能",      "可以",   "把",      "被",      "让",
    "给",     "对",    "从",    "到",    "与",      "或",     "因为",    "所以",    "但是",
    "而且",   "然后",  "如果",  "虽然",  "个",      "只",     "一些",    "一下",    "一个",
    "这个",   "那个"};

// Decodes one scalar at `i`; an invalid byte is returned as -1 and skipped.
utf8proc_int32_t next_cp(std::string_view s, std::size_t& i) {
    // `cp` stays -1 unless a whole valid scalar is decoded.
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // The index moves on by at least one byte even on invalid input; the caller's loop relies on
    // this to end.
    i += n > 0 ? static_cast<std::size_t>(n) : 1;
    return n > 0 ? cp : -1;
}

// Letters, digits, "_" and "-"; and combining marks, which belong to the letter before them: a
// word typed with a decomposed accent ("cafe" + U+0301) or in a script whose vowels are marks
// (Devanagari, Thai) would otherwise be cut into meaningless pieces at every mark.
bool is_word_char(utf8proc_int32_t cp) {
    if (cp == '_' || cp == '-' || is_letter_or_digit(static_cast<char32_t>(cp))) return true;
    auto cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC;
}

}  // namespace

std::string to_lower_utf8(std::string_view text) {
    return to_lower_full(text);
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are not counted, so "é" (C3 A9) counts as one
    // character.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cut falls at the start of character n+1. For "héy" and n = 2, "y" starts at byte 3
        // with two characters seen, so the first three bytes, "hé", are returned. Text of n
        // characters or fewer comes back whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == n) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

// Words are runs of word characters. Chinese is not segmented: a run between spaces or punctuation
// stays one keyword, and a stop word is dropped only when it is the whole run. "Fix the DB, fix
// db" gives "db" and "fix".
std::vector<std::string> extract_keywords(std::string_view text) {
    std::vector<std::string> words;
    std::string piece;
    auto flush = [&] {
        // Several separators in a row call this with nothing collected.
        if (piece.empty()) return;
        std::string lower = to_lower_utf8(piece);
        piece.clear();
        // Characters are counted, not bytes: a single Chinese character takes three bytes and is
        // still too short.
        if (char_count(lower) < 2) return;
        if (std::find(kStopWords.begin(), kStopWords.end(), lower) != kStopWords.end()) return;
        words.push_back(std::move(lower));
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        auto cp = next_cp(text, i);
        // An invalid byte (-1) ends the word, just as a space does.
        if (cp >= 0 && is_word_char(cp))
            piece.append(text.substr(start, i - start));
        else
            flush();
    }
    // Text that ends in a word has no separator after it, so the last piece is flushed here.
    flush();
    // std::unique removes only neighbouring duplicates, so the sort must come first.
    std::stable_sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    // The cut comes after the sort, so it keeps the first ten in byte order, not the ten that
    // appear first in the text.
    if (words.size() > 10) words.resize(10);
    return words;
}

}  // namespace zv::context
