// The turn memory extractor: no model call, only the classification, the prompt's sentences and
// a hand-built JSON line.
#include "context/memory_extract.hpp"

#include <fmt/format.h>

#include "context/keywords.hpp"
#include "runtime/json_string.hpp"
#include "runtime/utf8.hpp"

namespace zv::context {
namespace {

using persistence::MemoryType;

// Turns a finished exchange into a memory record using plain text rules. extract_memory first
// rejects turns by domain and confidence, then takes the type from the domain and the summary from
// the first sentence that holds a keyword, or from the start of the prompt when there is none. The
// prompt, keywords and answer then go through escape_json_text before they are joined into one
// JSON line. The answer alone is also shortened, and only after escaping.
MemoryType type_for(Domain d) {
    switch (d) {
        case Domain::Architecture:
        case Domain::Debugging:
            return MemoryType::Decision;
        case Domain::Knowledge:
            return MemoryType::Preference;
        default:
            return MemoryType::General;
    }
}

std::optional<std::string> keyword_sentence(std::string_view prompt,
                                            const std::vector<std::string>& keywords) {
    // Keywords are lowered once here and each sentence once below, so the match ignores case while
    // the returned text keeps its own.
    std::vector<std::string> lowered;
    lowered.reserve(keywords.size());
    for (const auto& k : keywords) lowered.push_back(to_lower_utf8(k));
    std::size_t start = 0;
    // The index runs one past the end so that a last sentence without a closing mark is checked
    // too. A dot inside a word also splits: "fix main.cpp now" gives "fix main" and "cpp now".
    for (std::size_t i = 0; i <= prompt.size(); ++i) {
        if (i < prompt.size() && prompt[i] != '\n' && prompt[i] != '.' && prompt[i] != '!' &&
            prompt[i] != '?')
            continue;
        auto sentence = trim_unicode(prompt.substr(start, i - start));
        start = i + 1;
        // The limit is in bytes after trimming. The start has already moved on, so a skipped piece
        // is not joined to the next one.
        if (sentence.size() <= 9) continue;
        auto lower = to_lower_utf8(sentence);
        for (const auto& k : lowered) {
            if (lower.find(k) != std::string::npos) {
                if (sentence.size() > 120) return truncate_chars(sentence, 120);
                return std::string(sentence);
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::string escape_json_text(std::string_view text) {
    // The controls that would need \u escapes, and bytes that are not UTF-8, are dropped first;
    // what is left escapes the ordinary JSON way.
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = decode_utf8(text, i, cp);
        // A length of 0 marks a byte that does not decode. Stepping over that single byte lets
        // decoding resume at the next one and keeps the loop moving.
        if (len == 0) {
            ++i;
            continue;
        }
        bool dropped =
            (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F);
        if (!dropped) kept.append(text.substr(i, len));
        i += len;
    }
    std::string quoted;
    append_json_string(quoted, kept);
    // The surrounding quotes are taken off because callers place the text between quotes of their
    // own.
    return quoted.substr(1, quoted.size() - 2);
}

std::string cut_escaped(std::string_view escaped, std::size_t max_bytes) {
    if (escaped.size() <= max_bytes) return std::string(escaped);
    // Three bytes are kept free for the dots. The steps back that follow suit two-byte escapes
    // only, which holds because escape_json_text drops the controls that would need a longer form.
    std::size_t end = max_bytes >= 3 ? max_bytes - 3 : 0;
    while (end > 0 && (static_cast<unsigned char>(escaped[end]) & 0xC0) == 0x80) --end;
    // An odd run of backslashes before the cut would leave a lone escape character.
    std::size_t run = 0;
    while (run < end && escaped[end - 1 - run] == '\\') ++run;
    // An even run is made of whole escaped backslashes and stays. With three before the cut, the
    // third begins an escape whose second half is gone, so it goes as well.
    if (run % 2 == 1) --end;
    return std::string(escaped.substr(0, end)) + "...";
}

std::optional<ExtractedMemory> extract_memory(std::string_view prompt,
                                              const std::optional<std::string>& answer,
                                              const ClassificationResult& c) {
    if (c.domain == Domain::Daily || c.confidence < 0.4f) return std::nullopt;
    ExtractedMemory m;
    m.domain = c.domain;
    m.memory_type = type_for(c.domain);
    std::optional<std::string> summary;
    if (!c.keywords.empty()) summary = keyword_sentence(prompt, c.keywords);
    if (!summary) {
        auto t = trim_unicode(prompt);
        summary = t.size() > 120 ? truncate_chars(t, 120) + "..." : std::string(t);
    }
    m.summary = std::move(*summary);

    // Doubled braces are fmt's way to write one literal brace. The object stays open here, and the
    // keywords, the optional answer and the closing brace are appended below.
    std::string doc = fmt::format(
        R"({{"user_input":"{}","domain":"{}","confidence":{:.2f},"keywords":[)",
        escape_json_text(prompt), domain_display(c.domain), static_cast<double>(c.confidence));
    for (std::size_t i = 0; i < c.keywords.size(); ++i) {
        if (i) doc += ',';
        doc += '"' + escape_json_text(c.keywords[i]) + '"';
    }
    doc += ']';
    if (answer)
        doc += R"(,"assistant_response":")" + cut_escaped(escape_json_text(*answer), 500) + '"';
    doc += '}';
    m.full_content = std::move(doc);
    return m;
}

}  // namespace zv::context
