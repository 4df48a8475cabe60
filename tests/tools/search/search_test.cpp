// Intent search: whole-file intents, the tokenizer, BM25 and section ranking, PDF pages, file
// types.
#include "tools/search/search.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/search/source_language.hpp"

using namespace zv::tools;
using V = std::vector<std::string>;

// Pins down how an intent in plain words picks parts of a file. The intent is split into
// lower-case terms, sections are scored by their heading and body, and the hits come back with a
// count of those left out. The helpers around that path are checked too: whole-file intents, page
// splitting and file types.
TEST(IntentSearch, WholeFileIntents) {
    EXPECT_TRUE(is_whole_file_intent(""));
    EXPECT_TRUE(is_whole_file_intent("fix typo"));
    EXPECT_TRUE(is_whole_file_intent("Show me the ENTIRE FILE please"));
    EXPECT_FALSE(is_whole_file_intent("find the parser entry point"));
}

// Words split at case changes and underscores but not at digits, so "utf8Decode" gives "utf8" and
// "decode". Stop words, single letters and the 31-letter run are dropped.
TEST(IntentSearch, Tokenizer) {
    struct Case {
        const char* in;
        V out;
    } cases[] = {
        {"getJSONValue_code", {"get", "json", "value", "code"}},
        {"the x Parser a_b", {"parser"}},
        {"AND", {}},
        {"abcdefghijklmnopqrstuvwxyzabcde", {}},
        {"utf8Decode", {"utf8", "decode"}},
        {"x86", {"x86"}},
        {"XMLParser", {"xml", "parser"}},
        {"stra\u00dfe\u00dcber", {"stra\u00dfe", "\u00fcber"}},
        {"fn parse_config", {"fn", "parse", "config"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenize(c.in), c.out) << c.in;
}

TEST(IntentSearch, Bm25ScoresAreAlwaysPositiveForPresentTerms) {
    auto idx = Bm25Index::build({{"parse", "config"}});
    // One document holding the term gives (1 - 1 + 0.5) / (1 + 0.5) + 1, about 1.33; the added 1
    // keeps the logarithm above zero even when every document has the term.
    double idf = std::log(0.5 / 1.5 + 1);
    EXPECT_NEAR(idx.score("parse", 0), 2.2 * idf / (1.2 + 1), 1e-12);
    EXPECT_EQ(idx.score("absent", 0), 0.0);
}

TEST(IntentSearch, RanksSectionsByHeadingAndBody) {
    std::string content =
        "fn parse_config() {\n  read toml\n}\nfn write_output() {\n  parse later\n}\n";
    // Line ranges count from 1 and include both ends; 0, 0 gives the imports section no body.
    std::vector<Section> secs = {{SectionKind::Function, "parse_config", 1, 3},
                                 {SectionKind::Function, "write_output", 4, 6},
                                 {SectionKind::Imports, "imports", 0, 0}};
    auto out = search_sections("parse the config", secs, content);
    ASSERT_EQ(out.hits.size(), 2u);
    EXPECT_EQ(out.hits[0].section_index, 0u);
    EXPECT_EQ(out.hits[0].matched_terms, (V{"parse", "config"}));
    EXPECT_EQ(out.hits[1].section_index, 1u);  // only its body mentions "parse"
    EXPECT_TRUE(out.hits[1].matched_terms.empty());
    EXPECT_EQ(out.matched_terms, (V{"parse", "config"}));
    EXPECT_EQ(out.omitted, 1u);
    EXPECT_FALSE(out.low_confidence);
    EXPECT_EQ(out.hits[0].start_line, 1u);
    EXPECT_EQ(out.hits[0].end_line, 3u);

    // A body match makes a hit, but matched_terms lists heading matches only.
    auto body_only = search_sections("later", secs, content);
    ASSERT_EQ(body_only.hits.size(), 1u);
    EXPECT_TRUE(body_only.matched_terms.empty());

    auto none = search_sections("zebra", secs, content);
    EXPECT_TRUE(none.hits.empty());
    EXPECT_EQ(none.omitted, 3u);
    EXPECT_TRUE(none.low_confidence);
    // "the" is a stop word, so no term is left to search for.
    EXPECT_TRUE(search_sections("the", secs, content).low_confidence);
}

TEST(IntentSearch, KeepsTheBestFiveInStableOrder) {
    std::vector<Section> secs;
    // Odd indexes 1, 3 and 5 are "alpha"; their scores tie, so they must stay in index order, and
    // the four "beta" sections count as omitted.
    for (int i = 0; i < 7; ++i)
        secs.push_back({SectionKind::Function, i % 2 ? "alpha" : "beta", 0, 0});
    auto out = search_sections("alpha", secs, "");
    ASSERT_EQ(out.hits.size(), 3u);
    EXPECT_EQ(out.hits[0].section_index, 1u);
    EXPECT_EQ(out.hits[2].section_index, 5u);
    EXPECT_EQ(out.omitted, 4u);
}

TEST(IntentSearch, PdfPagesAndFileTypes) {
    auto pages =
        page_sections("--- Page 1 ---\na\nb\n--- Page 2 ---\nc\n--- Page ---\nd\n--- Page 3 ---\n");
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0], (Section{SectionKind::Heading, "Page 1", 1, 3}));
    EXPECT_EQ(pages[1], (Section{SectionKind::Heading, "Page 2", 4, 5}));
    EXPECT_EQ(pages[2], (Section{SectionKind::Heading, "Page 3", 8, 8}));
    EXPECT_TRUE(is_pdf_path("report.PDF"));
    EXPECT_FALSE(is_pdf_path("report.pdf.txt"));
    EXPECT_FALSE(is_pdf_path(".pdf"));
    EXPECT_EQ(language_for_path("src/a.tsx"), SourceLanguage::Tsx);
    EXPECT_EQ(language_for_path("x.h"), SourceLanguage::C);
    // Language extensions are case-sensitive, unlike the PDF check above.
    EXPECT_FALSE(language_for_path("main.RS").has_value());
    EXPECT_FALSE(language_for_path("App.jsx").has_value());
}
