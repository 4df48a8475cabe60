// ask_user as the registry runs it: the argument checks in their order, and the fixed notice.
#include "tools/ask_user.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace zv::tools {
namespace {

using nlohmann::json;

TEST(AskUser, ChecksArgumentsInOrder) {
    AskUserTool tool;
    // Each row passes the checks before the one it is meant to fail. The first is a JSON string
    // that merely contains object text; it isn't parsed, so like an array or null it has no
    // question. Types match exactly, so "Text" and "choice " are unknown. The item count is
    // checked before the item types: seven numbers report 7, while three items with a bad second
    // one report index 1.
    const std::vector<std::pair<json, std::string>> errors = {
        {json("{\"question\": \"q\"}"), "Missing required parameter 'question'"},
        {json::array(), "Missing required parameter 'question'"},
        {nullptr, "Missing required parameter 'question'"},
        {{{"question", 5}, {"question_type", "text"}}, "Missing required parameter 'question'"},
        {{{"question", "q"}},
         "Missing required parameter 'question_type' (valid values: text, choice, confirm)"},
        {{{"question", "q"}, {"question_type", "Text"}},
         "Unsupported question_type: 'Text' (valid values: text, choice, confirm)"},
        {{{"question", "q"}, {"question_type", "choice "}},
         "Unsupported question_type: 'choice ' (valid values: text, choice, confirm)"},
        {{{"question", "q"}, {"question_type", "choice"}, {"choices", "a,b"}},
         "'choices' array is required when question_type is 'choice'"},
        {{{"question", "q"}, {"question_type", "choice"}, {"choices", json::array()}},
         "'choices' array must contain 2-5 items, got 0. Use 'confirm' type for fewer than 2 "
         "options."},
        {{{"question", "q"}, {"question_type", "choice"}, {"choices", {1, 2, 3, 4, 5, 6, 7}}},
         "'choices' array must contain 2-5 items, got 7. Use 'confirm' type for fewer than 2 "
         "options."},
        {{{"question", "q"}, {"question_type", "choice"}, {"choices", {"a", 2, nullptr}}},
         "choices[1] must be a string type"},
    };
    for (const auto& [args, text] : errors) {
        auto r = test::run(tool, args);
        ASSERT_FALSE(r.ok()) << args.dump();
        EXPECT_EQ(r.error(), ToolError::invalid_input(text)) << args.dump();
    }

    // An empty question and one of 501 characters both pass. `choices` is looked at for the type
    // "choice" alone, so a number or ten items do no harm elsewhere, and two empty, equal choices
    // are enough.
    const std::vector<json> accepted = {
        {{"question", ""}, {"question_type", "text"}, {"choices", 3}},
        {{"question", std::string(501, 'q')},
         {"question_type", "confirm"},
         {"choices", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}},
        {{"question", "pick"}, {"question_type", "choice"}, {"choices", {"", ""}}},
    };
    // Even a valid call returns the notice, because the tool itself never asks; the engine is
    // expected to take the call over first.
    for (const auto& args : accepted)
        EXPECT_EQ(test::ok_text(test::run(tool, args)), ASK_USER_NOT_INTERCEPTED) << args.dump();
}

TEST(AskUser, Slots) {
    AskUserTool tool;
    EXPECT_EQ(tool.name(), "ask_user");
    EXPECT_EQ(tool.category(), ToolCategory::UserInteraction);
    EXPECT_FALSE(tool.daily_disabled());
    auto schema = tool.input_schema();
    // A braced list of plain strings builds a JSON array, so the order of the names is compared as
    // well.
    EXPECT_EQ(schema["required"], (json{"question", "question_type"}));
    EXPECT_EQ(schema["properties"]["question_type"]["enum"], (json{"text", "choice", "confirm"}));
    EXPECT_EQ(std::string(ASK_USER_NOT_INTERCEPTED),
              "ask_user tool was called. Waiting for engine interception. If you see this "
              "message, the engine failed to intercept the tool correctly.");
}

}  // namespace
}  // namespace zv::tools
