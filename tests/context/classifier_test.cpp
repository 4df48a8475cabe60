// Keyword extraction, keyword classification, the classifier prompt and answer readers, and the
// model call with its fallbacks against an in-process provider.
#include "context/classifier.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "context/keywords.hpp"
#include "llm/chat.hpp"
#include "llm/echo.hpp"

namespace zv::context {
namespace {

using V = std::vector<std::string>;

// Text is cut at blanks and at marks such as '.', '/' and '+', while '-' and '_' stay inside a
// word. Single characters and common words such as "the" and "in" are dropped, and so is 如何. Words
// are compared after lower-casing, so README and readme count as one.
TEST(Keywords, ExtractsSortedDistinctLowerCaseWords) {
    struct Case {
        std::string text;
        V want;
    };
    // "Fix the Parser in parser.py" leaves fix, parser, parser and py once "the" and "in" are
    // gone, and the two parsers merge. The twelve-word row pins the limit of ten; its words
    // already stand in sorted order, so it does not show whether the limit is applied before or
    // after the sort.
    const std::vector<Case> cases = {
        {"Fix the Parser in parser.py", {"fix", "parser", "py"}},
        {"tree-sitter and snake_case", {"snake_case", "tree-sitter"}},
        {"a+b", {}},
        {"ci/cd", {"cd", "ci"}},
        {"utf8 2024 README readme", {"2024", "readme", "utf8"}},
        {"这是一个测试句子很长的", {"这是一个测试句子很长的"}},
        {"你好，如何，世界", {"世界", "你好"}},
        {"the a of it", {}},
        {"aa bb cc dd ee ff gg hh ii jj kk ll",
         {"aa", "bb", "cc", "dd", "ee", "ff", "gg", "hh", "ii", "jj"}},
        // Full lower-case mapping: a word-final capital sigma, a dotted capital I.
        {"ΟΔΟΣ ΣΑΣ", {"οδος", "σας"}},
        {"İstanbul", {"i\xCC\x87stanbul"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_keywords(c.text), c.want) << c.text;
}

TEST(KeywordClassifier, FirstMatchingGroupBySubstringDecides) {
    struct Case {
        std::string text;
        Domain want;
    };
    // Rows with words of two groups pin the order in which the groups are tried: "architecture of
    // the debug tool" must stay Architecture, so that group comes before Debugging. Moving a group
    // can change these answers even when no word list changes.
    const std::vector<Case> cases = {
        {"crash", Domain::Daily},  // five characters: too short to test
        {"  ok  ", Domain::Daily},
        {"crash!", Domain::Debugging},
        {"redeploying now", Domain::Ops},
        {"fix this function", Domain::Daily},  // "this" holds "hi"
        {"explain the crash", Domain::Debugging},
        {"architecture of the debug tool", Domain::Architecture},
        {"docker tutorial", Domain::Ops},
        {"Fix the CI/CD pipeline", Domain::Ops},
        {"DEBUG THAT module", Domain::Debugging},
        {"我们需要部署这个服务", Domain::Ops},
        {"什么是闭包呢朋友", Domain::Knowledge},
        {"refactor the parser module", Domain::Coding},
    };
    for (const auto& c : cases) {
        // The confidence is chosen by the caller and must come back unchanged, whichever group
        // matched.
        auto r = classify_by_keywords(c.text, 0.4f);
        EXPECT_EQ(r.domain, c.want) << c.text;
        EXPECT_FLOAT_EQ(r.confidence, 0.4f);
    }
    // Five characters are too few, so the keyword list stays empty as well. One more character,
    // the "!", lets the text through, yet the mark does not become part of the keyword.
    EXPECT_TRUE(classify_by_keywords("crash", 1.0f).keywords.empty());
    EXPECT_EQ(classify_by_keywords("crash!", 1.0f).keywords, V{"crash"});
}

TEST(ClassifierPrompt, ShowsAtMostFiveEarlierMessages) {
    // With no history the whole history section is left out, heading included.
    EXPECT_EQ(build_classifier_prompt("hello world", {}),
              "## Current message:\nhello world\n\nClassify the above message.");
    EXPECT_EQ(build_classifier_prompt("m", {"one"}),
              "## Recent conversation history:\n- User: one\n\n## Current message:\nm\n\n"
              "Classify the above message.");
    // Of eight earlier messages the last five are kept, 4 to 8, oldest first; 3 is the newest one
    // that must be gone.
    auto text = build_classifier_prompt("m", {"1", "2", "3", "4", "5", "6", "7", "8"});
    EXPECT_EQ(text.find("- User: 3"), std::string::npos);
    EXPECT_NE(text.find("- User: 4\n- User: 5\n- User: 6\n- User: 7\n- User: 8\n\n"),
              std::string::npos);
    // Pins the prompt's length in bytes, so an edit that changes the length must change this
    // number too. An edit of equal length passes unnoticed.
    EXPECT_EQ(CLASSIFIER_SYSTEM_PROMPT.size(), 1297u);
}

TEST(ClassifierAnswer, ReadsJsonFencesProseAndLooseText) {
    struct Case {
        std::string answer;
        std::optional<Domain> domain;
        float confidence;
    };
    // A confidence that is missing or not a number becomes 0.6, while a number out of range is
    // clamped: 7 gives 1.0 and -3 gives 0.0. Domain names are case-sensitive, so "ops" gives no
    // result. Text that is not valid JSON can still be read if its names are quoted, which is why
    // 'domain': works and a bare domain: does not.
    const std::vector<Case> cases = {
        {R"({"domain":"Debugging","confidence":0.93})", Domain::Debugging, 0.93f},
        {"```json\n{\"domain\":\"Debugging\",\"confidence\":0.93}\n```", Domain::Debugging, 0.93f},
        {"Sure! {\"domain\":\"Debugging\",\"confidence\":0.93} hope it helps", Domain::Debugging,
         0.93f},
        {R"({"domain":"Ops"})", Domain::Ops, 0.6f},
        {R"({"domain":"Ops","confidence":"high"})", Domain::Ops, 0.6f},
        {R"({"domain":"Ops","confidence":7})", Domain::Ops, 1.0f},
        {R"({"domain":"Ops","confidence":-3})", Domain::Ops, 0.0f},
        {R"({"domain":"ops","confidence":0.9})", std::nullopt, 0},
        {R"({"domain":"Coding","confidence":0.7,})", Domain::Coding, 0.7f},  // trailing comma
        {"domain: 'Coding'", std::nullopt, 0},
        {"'domain': 'Coding', 'confidence': 0.75", Domain::Coding, 0.75f},
        {"'domain': 'Coding', 'confidence': 1..2", Domain::Coding, 0.6f},
    };
    for (const auto& c : cases) {
        auto r = parse_classifier_response(c.answer);
        // Has to be an ASSERT: after a mismatch the lines below could dereference an empty
        // optional.
        ASSERT_EQ(r.has_value(), c.domain.has_value()) << c.answer;
        if (!r) continue;
        EXPECT_EQ(r->domain, *c.domain) << c.answer;
        EXPECT_FLOAT_EQ(r->confidence, c.confidence) << c.answer;
        EXPECT_TRUE(r->keywords.empty());
    }
}

// A provider whose answer is scripted; a stall makes it wait until the call's flag is raised.
class ScriptedProvider : public llm::LlmProvider {
  public:
    std::vector<llm::StreamEvent> events;
    // Wins over `events` when set, so a test can turn a working provider into a failing one
    // without clearing its script.
    std::optional<llm::LlmError> fail;
    bool stall = false;
    // Mutable because create_message is const. Tests read it to show that the model was not asked.
    mutable int calls = 0;
    std::string name() const override { return "scripted"; }
    std::uint64_t context_window() const override { return 1000; }
    llm::CreateResult create_message(llm::ChatRequest, CancelFlag cancel) const override {
        ++calls;
        if (stall) {
            // Waits with no time limit of its own, so the call returns only once somebody raises
            // the flag it was given.
            cancel.wait();
            return llm::CreateResult(err(llm::LlmError::cancelled()));
        }
        if (fail) return llm::CreateResult(err(*fail));
        return llm::CreateResult(
            std::unique_ptr<llm::ChatStream>(std::make_unique<llm::FixedChatStream>(events)));
    }
};

TEST(DomainClassifier, UsesTheModelAndFallsBackOnEveryFailure) {
    auto p = std::make_shared<ScriptedProvider>();
    p->events = {llm::TextDelta{R"({"domain":"Architecture","confidence":0.8})"}, llm::Usage{12, 3},
                 llm::Done{}};
    // Shares `p` with the test, so later changes to its script take effect on the next classify
    // call.
    DomainClassifier with_model("m", std::chrono::seconds(5), p);
    CancelFlag flag;

    auto ok = with_model.classify("design the module layout", {}, flag);
    EXPECT_TRUE(ok.from_model);
    EXPECT_EQ(ok.result.domain, Domain::Architecture);
    EXPECT_EQ(ok.input_tokens, 12u);
    EXPECT_TRUE(ok.result.keywords.empty());

    // Six characters with its blanks but three without them: answered without the model at
    // confidence 1.0. The call count stays at 1 from the request above.
    auto short_one = with_model.classify(" hi!  ", {}, flag);
    EXPECT_FALSE(short_one.from_model);
    EXPECT_FLOAT_EQ(short_one.result.confidence, 1.0f);
    EXPECT_EQ(p->calls, 1);

    DomainClassifier no_model("m", std::chrono::seconds(5), nullptr);
    // The confidence tells the fallbacks apart: 0.5 when there is no model to ask, 0.4 when a
    // model was asked and failed, 1.0 for a text too short to ask about.
    EXPECT_FLOAT_EQ(no_model.classify("refactor the parser", {}, flag).result.confidence, 0.5f);
    // The offline echo is never asked: it can only quote the prompt back.
    DomainClassifier offline("m", std::chrono::seconds(5), std::make_shared<llm::EchoProvider>());
    auto by_keywords = offline.classify("refactor the parser", {}, flag);
    EXPECT_FALSE(by_keywords.from_model);
    EXPECT_FLOAT_EQ(by_keywords.result.confidence, 0.5f);

    p->events = {llm::Usage{1, 1}, llm::Done{}};  // no text at all
    auto empty = with_model.classify("refactor the parser", {}, flag);
    EXPECT_FALSE(empty.from_model);
    EXPECT_FLOAT_EQ(empty.result.confidence, 0.4f);
    EXPECT_EQ(empty.result.domain, Domain::Coding);

    // The script still holds the textless events from above, but create_message looks at `fail`
    // first, so this does reach the error path.
    p->fail = llm::LlmError::api(500, "down");
    EXPECT_FLOAT_EQ(with_model.classify("refactor the parser", {}, flag).result.confidence, 0.4f);
}

TEST(DomainClassifier, ATimedOutCallIsAbandonedAndStopped) {
    auto p = std::make_shared<ScriptedProvider>();
    p->stall = true;
    DomainClassifier c("m", std::chrono::milliseconds(100), p);
    // The test does not raise this flag. The wait in create_message can therefore end only if the
    // classifier raises the flag it passed on after its 100 ms are over.
    CancelFlag flag;
    auto r = c.classify("deploy to kubernetes please", {}, flag);
    EXPECT_FALSE(r.from_model);
    EXPECT_EQ(r.result.domain, Domain::Ops);
    EXPECT_FLOAT_EQ(r.result.confidence, 0.4f);
}

}  // namespace
}  // namespace zv::context
