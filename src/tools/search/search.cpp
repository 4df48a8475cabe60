// Intent search. Everything is computed afresh per call from the text read_file passes in.
#include "tools/search/search.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "runtime/ascii_text.hpp"
#include "runtime/unicode_class.hpp"
#include "tools/search/glob_pattern.hpp"
#include "tools/search/source_language.hpp"

namespace zv::tools {

namespace {

// Ranks the sections of a text against a free-text intent with BM25 and reports the best ones as
// line ranges. search_sections() tokenizes the intent, each section's heading and a preview of its
// body with the same tokenize(), builds one index for headings and one for bodies, and adds the
// weighted scores. Sections, headings and bodies share one order, so a single index addresses all
// three. page_sections() derives sections from page marker lines, while is_whole_file_intent() and
// is_pdf_path() are independent checks on an intent and a path.
constexpr std::array<std::string_view, 88> STOP_WORDS = {
    "the",    "is",    "a",     "an",    "in",   "to",    "of",     "for",  "with",  "on",
    "at",     "by",    "this",  "that",  "it",   "be",    "are",    "was",  "do",    "does",
    "did",    "have",  "has",   "i",     "you",  "we",    "they",   "what", "how",   "why",
    "where",  "which", "who",   "and",   "or",   "not",   "no",     "but",  "so",    "if",
    "then",   "else",  "all",   "any",   "each", "some",  "can",    "will", "would", "could",
    "should", "may",   "might", "shall", "need", "want",  "please", "me",   "about", "into",
    "also",   "just",  "like",  "more",  "very", "too",   "than",   "from", "up",    "out",
    "over",   "such",  "only",  "own",   "same", "other", "new",    "good", "first", "last",
    "long",   "make",  "take",  "see",   "come", "know",  "think",  "done"};

// Entries must be lower case, since they are looked up in a lowered intent. The array size must
// equal the number of entries: an unfilled slot would be an empty view, which find() locates in
// any text.
constexpr std::array<std::string_view, 10> WHOLE_FILE_PHRASES = {
    "entire file",    "full content", "read all",        "whole file",    "full file",
    "entire content", "all content",  "the whole thing", "complete file", "entire file content"};

void append_utf8(std::string& out, char32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string lower(std::u32string_view s) {
    std::string out;
    for (char32_t c : s)
        append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    return out;
}

bool is_upper(char32_t c) {
    return utf8proc_isupper(static_cast<utf8proc_int32_t>(c));
}
bool is_lower(char32_t c) {
    return utf8proc_islower(static_cast<utf8proc_int32_t>(c));
}

// The views point into text, which must outlive them. Blank lines are kept so that line n sits at
// index n - 1; a final line feed adds no extra line, so "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

}  // namespace

bool is_whole_file_intent(std::string_view intent) {
    auto t = lower(decode_utf8(trim_ascii(intent)));
    // Counts UTF-8 bytes after trimming and lowering. An empty intent or "fix login" (9 bytes) is
    // too short to rank by and counts as whole-file.
    if (t.size() < 10) return true;
    for (auto p : WHOLE_FILE_PHRASES)
        if (t.find(p) != std::string::npos) return true;
    return false;
}

// Cuts at underscores, at characters that are neither letters nor digits, and at case changes:
// parseHTTPResponse_v2 gives parse, http, response, v2. Repeats are kept, because term frequency
// depends on them.
std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> out;
    auto emit = [&](std::u32string& term) {
        if (term.empty()) return;
        auto t = lower(term);
        term.clear();
        // The length is in bytes of the lowered UTF-8, so a single ASCII letter is dropped while
        // one three-byte character stays. The term is cleared before this test, so a dropped word
        // can't leak into the next.
        if (t.size() < 2 || t.size() > 30) return;
        if (std::find(STOP_WORDS.begin(), STOP_WORDS.end(), t) != STOP_WORDS.end()) return;
        out.push_back(std::move(t));
    };
    size_t start = 0;
    while (start <= text.size()) {
        size_t us = text.find('_', start);
        auto piece = decode_utf8(
            text.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
        std::u32string term;
        for (size_t i = 0; i < piece.size(); ++i) {
            char32_t c = piece[i];
            if (!is_letter_or_digit(c)) {
                emit(term);
                continue;
            }
            if (is_upper(c) && !term.empty()) {
                // A non-empty term means piece[i - 1] exists. In HTTPResponse, T and P have
                // capitals on both sides and stay; R is followed by a lower-case letter and starts
                // a new word.
                bool before_lower = is_lower(piece[i - 1]);
                bool after_lower = i + 1 < piece.size() && is_lower(piece[i + 1]);
                if (before_lower || after_lower) emit(term);
            }
            term.push_back(c);
        }
        emit(term);
        if (us == std::string_view::npos) break;
        start = us + 1;
    }
    return out;
}

Bm25Index Bm25Index::build(const std::vector<std::vector<std::string>>& docs) {
    Bm25Index idx;
    size_t total = 0;
    for (const auto& d : docs) {
        idx.lengths_.push_back(d.size());
        total += d.size();
        std::unordered_map<std::string, size_t> counts;
        for (const auto& t : d) ++counts[t];
        // Walks the distinct terms, not d itself, so a term repeated within one document raises
        // its document frequency once.
        for (const auto& [t, _] : counts) ++idx.doc_freq_[t];
        idx.counts_.push_back(std::move(counts));
    }
    idx.avg_len_ =
        docs.empty() ? 1.0 : static_cast<double>(total) / static_cast<double>(docs.size());
    return idx;
}

// doc must be below the number of documents given to build(). Returning early for an absent term
// also keeps the lookups below sound: at() finds the term, and avg_len_ is above zero because some
// document has a word.
double Bm25Index::score(const std::string& term, size_t doc) const {
    auto it = counts_[doc].find(term);
    if (it == counts_[doc].end() || it->second == 0) return 0.0;
    double tf = static_cast<double>(it->second);
    double df = static_cast<double>(doc_freq_.at(term));
    double n = static_cast<double>(lengths_.size());
    double dl = static_cast<double>(lengths_[doc]);
    // The + 1.0 keeps the logarithm positive even for a term found in every document. With 3
    // documents, 1 of them holding the term, it is ln(2.5 / 1.5 + 1), about 0.98; one occurrence
    // in a document of average length then scores the same 0.98.
    double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
    return 2.2 * tf * idf / (1.2 * (0.25 + 0.75 * dl / avg_len_) + tf);
}

SearchOutcome search_sections(std::string_view intent, const std::vector<Section>& sections,
                              std::string_view content, const SearchConfig& config) {
    SearchOutcome empty;
    empty.omitted = sections.size();
    if (intent.empty() || sections.empty()) return empty;
    auto terms = tokenize(intent);
    if (terms.empty()) return empty;

    auto lines = split_lines(content);
    std::vector<std::vector<std::string>> heads, bodies;
    for (const auto& s : sections) {
        std::string head(section_kind_word(s.kind));
        head += ' ';
        head += s.name;
        heads.push_back(tokenize(head));
        std::string body;
        size_t taken = 0;
        // Line numbers count from 1; a start of 0 would make ln - 1 wrap around.
        size_t first = s.start_line == 0 ? 1 : s.start_line;
        for (size_t ln = first;
             ln <= s.end_line && ln <= lines.size() && taken < config.preview_lines; ++ln) {
            auto l = trim_ascii(lines[ln - 1]);
            if (l.empty()) continue;
            // Counts non-blank lines only, so blank ones don't use up the preview. The space keeps
            // the last word of one line apart from the first of the next.
            if (taken++) body += ' ';
            body += l;
        }
        bodies.push_back(tokenize(body));
    }
    auto head_idx = Bm25Index::build(heads);
    auto body_idx = Bm25Index::build(bodies);

    struct Candidate {
        size_t index;
        double score;
        std::vector<std::string> matched;
    };
    std::vector<Candidate> candidates;
    for (size_t i = 0; i < sections.size(); ++i) {
        double hs = 0, bs = 0;
        std::vector<std::string> matched;
        for (const auto& t : terms) {
            double h = head_idx.score(t, i);
            hs += h;
            bs += body_idx.score(t, i);
            // Records heading matches only: a term found just in the body raises the score but is
            // not listed. A term repeated in the intent is scored each time.
            if (h > 0) matched.push_back(t);
        }
        double combined = config.header_weight * hs + config.body_weight * bs;
        if (combined > 0) candidates.push_back({i, combined, std::move(matched)});
    }
    // Stable, so sections with equal scores stay in their given order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

    SearchOutcome out;
    for (const auto& t : terms) {
        if (std::find(out.matched_terms.begin(), out.matched_terms.end(), t) !=
            out.matched_terms.end())
            continue;
        // Looks through all candidates, including those cut by max_results below, and keeps the
        // order of the intent.
        for (const auto& c : candidates) {
            if (std::find(c.matched.begin(), c.matched.end(), t) != c.matched.end()) {
                out.matched_terms.push_back(t);
                break;
            }
        }
    }
    for (size_t k = 0; k < candidates.size() && k < config.max_results; ++k) {
        const auto& c = candidates[k];
        out.hits.push_back({c.matched, c.index, c.score, sections[c.index].start_line,
                            sections[c.index].end_line});
    }
    // Covers both sections that scored nothing and those cut by the limit: 10 sections, 4
    // candidates and a limit of 3 leave 7.
    out.omitted = sections.size() - out.hits.size();
    double best = candidates.empty() ? 0.0 : candidates.front().score;
    out.low_confidence = best < config.min_score;
    return out;
}

std::vector<Section> page_sections(std::string_view text) {
    auto lines = split_lines(text);
    auto boundary = [](std::string_view l, size_t min_len) {
        return l.size() >= min_len && l.starts_with("--- Page ") && l.ends_with(" ---");
    };
    std::vector<Section> out;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The minimum of 13 is the 9 bytes of the prefix plus the 4 of the suffix, so the
        // subtraction below can't wrap. "--- Page 12 ---" has 15 bytes and yields the 2 bytes
        // "12".
        if (!boundary(lines[i], 13)) continue;
        auto inner = lines[i].substr(9, lines[i].size() - 13);
        size_t end = lines.size();
        for (size_t j = i + 1; j < lines.size(); ++j) {
            if (boundary(lines[j], 9)) {
                end = j;
                break;
            }
        }
        out.push_back({SectionKind::Heading, "Page " + std::string(inner), i + 1, end});
    }
    return out;
}

bool is_pdf_path(std::string_view path) {
    auto ext = file_extension(path);
    if (!ext || ext->size() != 3) return false;
    std::string e(*ext);
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which a non-ASCII byte can be.
    for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e == "pdf";
}

}  // namespace zv::tools
