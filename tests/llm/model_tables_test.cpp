// Context windows and prices from the built-in documents, and the fallback rules.
#include "llm/model_tables.hpp"

#include <gtest/gtest.h>

using namespace zv::llm;

// The model is looked up first and the provider's rule answers when no key matches: deepseek-chat
// gets 163840 from its key, while an unknown deepseek model gets the rule's 64000.
TEST(ModelTables, ContextWindowFor) {
    struct Case {
        std::string provider, model;
        std::uint64_t tokens;
    };
    for (const auto& c : std::vector<Case>{
             {"anthropic", "claude-sonnet-4", 1000000},
             {"Anthropic", "Claude-Sonnet-4", 1000000},
             {"anthropic", "claude-sonnet-4-20250514", 200000},  // no key: provider rule
             {"openai", "anthropic/claude-sonnet-4", 1000000},   // the model alone
             {"deepseek", "deepseek-chat", 163840},
             {"Deepseek", "unknown-model", 128000},  // the provider rule respects case
             {"deepseek", "unknown-model", 64000},
             {"openai", "gpt-4o", 128000},
             {"openai", "o3", 200000},
             {"openrouter", "z-ai/glm-4.6", 202752},
             {"x", "my-o1-like", 200000},
             {"x", "custom-gpt-4-finetune", 128000},
             {"x", "gpt-3.5-custom", 16000},
             {"x", "", 128000},  // an empty model matches no key
         }) {
        EXPECT_EQ(context_window_for(c.provider, c.model), c.tokens)
            << c.provider << " " << c.model;
    }
}

TEST(ModelTables, FuzzyMatchesAreDeterministic) {
    // "gpt-4o" is contained in many keys; the one named exactly that after the slash wins.
    EXPECT_EQ(model_metadata("gpt-4o"), model_metadata("openai/gpt-4o"));
    // Without an exact name, the shortest containing key wins, ties in sorted order.
    auto t = ContextWindowTable::build(
        R"({"models":{"b/model-x-long":1,"a/model-x-2":2,"c/model-x-1":3,"z/other":4}})");
    // Three keys contain model-x. a/model-x-2 and c/model-x-1 tie at 11 characters and the one
    // under a sorts first, so the answer is 2.
    EXPECT_EQ(t.lookup("p", "model-x"), 2u);
    // Now one key carries exactly this name after its slash, which beats length and sorting.
    EXPECT_EQ(t.lookup("p", "model-x-1"), 3u);
}

TEST(ModelTables, ModelMetadataPricesAndFallbacks) {
    struct Case {
        std::string model;
        ModelMetadata md;
    };
    // A missing price and a price of zero differ: the ":free" row carries ModelPricing{0, 0}, the
    // unpriced rows nullopt. A name without any match gets 131072 here, not the 128000 of
    // context_window_for.
    for (const auto& c : std::vector<Case>{
             {"anthropic/claude-sonnet-4.5", {1000000, ModelPricing{3e-6, 1.5e-5, 3e-7}}},
             {"ANTHROPIC/CLAUDE-SONNET-4.5", {1000000, ModelPricing{3e-6, 1.5e-5, 3e-7}}},
             {"deepseek/deepseek-chat", {163840, ModelPricing{1.4e-7, 2.8e-7, std::nullopt}}},
             {"deepseek/deepseek-v4-flash:free", {131072, ModelPricing{0, 0, std::nullopt}}},
             {"claude-sonnet-4-20250514", {200000, std::nullopt}},
             {"anthropic/claude-opus-4.8", {200000, std::nullopt}},  // priced, but no window
             {"my-gemini-clone", {1000000, std::nullopt}},
             {"deepseek-coder-x", {64000, std::nullopt}},
             {"gpt-5-custom", {200000, std::nullopt}},
             {"", {131072, std::nullopt}},
             {"mystery", {131072, std::nullopt}},
         }) {
        EXPECT_EQ(model_metadata(c.model), c.md) << c.model;
    }
}

TEST(ModelTables, BadDocumentsGiveEmptyTables) {
    auto broken = ContextWindowTable::build("{not json");
    EXPECT_EQ(broken.size(), 0u);
    // The provider's rule needs no document, so a table that failed to parse still answers.
    EXPECT_EQ(broken.lookup("anthropic", "anything"), 200000u);

    auto mixed = ContextWindowTable::build(
        R"({"models":{"A/Upper":5,"b/frac":1.5,"c/neg":-1,"d/text":"9"}})");
    // Entries are judged one by one: 5 stays, while 1.5, -1 and the text "9" are dropped without
    // spoiling the rest.
    EXPECT_EQ(mixed.size(), 1u);
    EXPECT_EQ(mixed.lookup("a", "upper"), 5u);

    auto prices = PricingTable::build(R"({"models":{"m/a":"x","m/b":10}})",
                                      R"({"models":{"m/b":{"pricing":{"prompt":1}}}})");
    // Window and price fail separately: m/a loses its text window and falls back to 131072, while
    // m/b keeps its 10 although its price record yields no pricing.
    EXPECT_EQ(prices.lookup("m/a"), (ModelMetadata{131072, std::nullopt}));
    EXPECT_EQ(prices.lookup("m/b"), (ModelMetadata{10, std::nullopt}));
    EXPECT_EQ(PricingTable::build("", "").size(), 0u);
}
