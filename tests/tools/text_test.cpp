// Small text helpers: command tail trimming, notebook cell lines, UTF-8 heads, quote folding.
#include <gtest/gtest.h>

#include "tools/files/notebook_source.hpp"
#include "tools/files/quotes.hpp"
#include "tools/tool_result_persistence.hpp"

using namespace zv::tools;
using nlohmann::json;

TEST(SplitCellSource, LinesKeepOneLineFeedExceptTheLast) {
    struct Case {
        const char* in;
        json out;
    } cases[] = {
        {"", json::array()},
        {"a", {"a"}},
        {"a\nb", {"a\n", "b"}},
        {"a\nb\n", {"a\n", "b"}},
        {"a\r\nb\r\n", {"a\n", "b"}},
        {"a\n\nb", {"a\n", "\n", "b"}},
        {"a\n\n", {"a\n", ""}},
        {"\n", {""}},
        {"\r\n", {""}},
        {"\n\n", {"\n", ""}},
        {"a\rb", {"a\rb"}},
        {"a\r", {"a\r"}},
        {"a\r\r\nb", {"a\r\n", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_cell_source(c.in), c.out) << c.in;
}

TEST(TextHelpers, Utf8HeadAndQuoteFolding) {
    EXPECT_EQ(utf8_head("\u4e2d\u6587x", 2), "\u4e2d\u6587");
    EXPECT_EQ(normalize_quotes("\u2018a\u2019 \u201a \u201cb\u201d \u201e \u201b\u201f"),
              "'a' ' \"b\" \" \u201b\u201f");
}
