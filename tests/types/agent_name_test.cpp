// The agent name rule that the agent folders and the interface's forms share.
#include "types/agent_name.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AgentName, LettersDigitsOfAnyScriptDashAndUnderscore) {
    for (const char* ok : {"my-agent_2", "代理", "翻訳_ja", "Ünïcode-9", "٣"})
        EXPECT_TRUE(zv::types::is_valid_agent_name(ok)) << ok;
    for (const char* bad :
         {"", "a b", "../x", "a/b", "a.b", " a", "emoji🙂", "\xff\xfe", "tab\t"})
        EXPECT_FALSE(zv::types::is_valid_agent_name(bad)) << bad;
}

}  // namespace
