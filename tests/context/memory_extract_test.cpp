// The UTC date text and the turn memory extractor, as tables.
#include "context/memory_extract.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "context/utc_date.hpp"

namespace zv::context {
namespace {

TEST(UtcDate, CalendarEdges) {
    struct Case {
        std::int64_t seconds;
        const char* want;
    };
    // Times before 1970 are held at the first day. The two rows for 2100 lie exactly 86400 seconds
    // apart, so 28 February is followed directly by 1 March. The last row is the final second of
    // its day and must not round up.
    const Case cases[] = {
        {0, "1970-01-01"},
        {-5, "1970-01-01"},
        {1709164800, "2024-02-29"},  // 29 February 2024
        {1735689599, "2024-12-31"},  // last second of a leap year
        {1735689600, "2025-01-01"},  // midnight UTC turns the date
        {4107542400, "2100-03-01"},  // 2100 is not a leap year
        {4107456000, "2100-02-28"},
        {253402300800, "10000-01-01"},  // five digits written in full
        {1772841600 + 86399, "2026-03-07"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_date_text(c.seconds), c.want) << c.seconds;
    // Today's date changes, so only the length of the YYYY-MM-DD form can be checked.
    EXPECT_EQ(utc_today().size(), 10u);
}

// The struct is filled in the order keywords, confidence, domain, which is the reverse of these
// parameters.
ClassificationResult cls(Domain d, float conf, std::vector<std::string> kw = {}) {
    return ClassificationResult{std::move(kw), conf, d};
}

TEST(ExtractMemory, DecisionTypeAndSummary) {
    using persistence::MemoryType;
    // Daily talk is not kept even at full confidence. For Ops 0.39 is too low, while the first row
    // of the table passes with exactly 0.4, so the bound itself is included.
    EXPECT_FALSE(extract_memory("Hello there friend", "hi", cls(Domain::Daily, 1.0f)));
    EXPECT_FALSE(extract_memory("Why is the build broken", "x", cls(Domain::Ops, 0.39f)));
    struct Case {
        std::string name, prompt;
        ClassificationResult c;
        std::string summary;
        MemoryType type;
    };
    const std::string long130(130, 'a');
    // Seven bytes plus 123 make 130 with no sentence end, so the whole prompt is one sentence that
    // holds the keyword and must be cut.
    const std::string sentence130 = "docker " + std::string(123, 'b');
    std::string chinese;
    for (int i = 0; i < 50; ++i) chinese += "\xe4\xb8\xad";  // 中
    // The summary is a sentence of at least ten bytes that holds a keyword; otherwise the trimmed
    // start of the prompt is used. In the first row "Hi" matches the keyword "hi" but is too
    // short, so the docker sentence wins. The type follows the domain: Decision for Architecture
    // and Debugging, Preference for Knowledge, General for Ops and Coding.
    const std::vector<Case> cases = {
        {"keyword sentence", "Hi. The docker build fails on CI! Why?",
         cls(Domain::Ops, 0.4f, {"build", "ci", "docker", "fails", "hi", "why"}),
         "The docker build fails on CI", MemoryType::General},
        {"nine bytes never chosen", "docker ab. Some other text here",
         cls(Domain::Architecture, 0.9f, {"docker"}), "docker ab. Some other text here",
         MemoryType::Decision},
        {"ten bytes can be", "docker abc. other", cls(Domain::Debugging, 0.9f, {"docker"}),
         "docker abc", MemoryType::Decision},
        {"case folded", "We chose POSTGRES for storage", cls(Domain::Knowledge, 1.0f, {"postgres"}),
         "We chose POSTGRES for storage", MemoryType::Preference},
        {"keyword sentence cut without dots", sentence130, cls(Domain::Coding, 1.0f, {"docker"}),
         sentence130.substr(0, 120), MemoryType::General},
        {"prompt start with dots", "  " + long130 + "  ", cls(Domain::Coding, 1.0f),
         std::string(120, 'a') + "...", MemoryType::General},
        {"characters not bytes", chinese, cls(Domain::Coding, 1.0f), chinese + "...",
         MemoryType::General},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = extract_memory(c.prompt, std::nullopt, c.c);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->summary, c.summary);
        EXPECT_EQ(m->memory_type, c.type);
        EXPECT_EQ(m->domain, c.c.domain);
    }
}

TEST(ExtractMemory, FullContentIsAlwaysValidJson) {
    // The bell and the two-byte control character are removed, while the tab, quotes and backslash
    // are kept as escapes. Keywords are escaped too, or the quote in a"b would end its string
    // early.
    auto m = extract_memory("tab\there \"q\" back\\slash bell\x07 nel\xc2\x85.", std::nullopt,
                            cls(Domain::Coding, 0.4f, {"a\"b"}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->full_content,
              R"({"user_input":"tab\there \"q\" back\\slash bell nel.","domain":"Coding",)"
              R"("confidence":0.40,"keywords":["a\"b"]})");
    auto one = extract_memory("x", std::string("ok"), cls(Domain::Coding, 1.0f));
    // The answer's field is written only when there is an answer, whereas an empty keyword list is
    // still written as [].
    EXPECT_EQ(one->full_content,
              R"({"user_input":"x","domain":"Coding","confidence":1.00,"keywords":[],)"
              R"("assistant_response":"ok"})");

    // Answers cut at 497 bytes: never inside an escape pair or a character.
    struct Case {
        std::string name, answer;
        std::size_t stored_bytes;
    };
    // 600 bytes become 497 plus a three-byte ending, 500 in total. With 496 letters before a
    // quote, its two-byte escape would cross byte 497, so the cut moves back to 496 and gives 499.
    // With 495 letters the escaped backslash ends exactly at 497 and stays.
    const std::vector<Case> cases = {
        {"exactly 500 kept", std::string(500, 'a'), 500},
        {"600 cut", std::string(600, 'a'), 500},
        {"escape pair at the cut", std::string(496, 'a') + "\"" + std::string(50, 'z'), 499},
        {"two-byte escape before the cut", std::string(495, 'a') + "\\" + std::string(50, 'z'),
         500},
        {"character at the cut", std::string(496, 'a') + "\xc3\xa9" + std::string(50, 'z'), 499},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = extract_memory("p", c.answer, cls(Domain::Coding, 1.0f));
        // Parsing without exceptions gives a discarded value on bad JSON, so the failure message
        // can show the text.
        auto j = nlohmann::json::parse(r->full_content, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << r->full_content;
        auto stored = j["assistant_response"].get<std::string>();
        // The parser has undone the escapes, so the text is escaped again to measure it in the
        // form the limit applies to.
        EXPECT_EQ(escape_json_text(stored).size(), c.stored_bytes);
    }
}

}  // namespace
}  // namespace zv::context
