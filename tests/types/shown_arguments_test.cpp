// A call's card keeps its arguments cut to what it shows: small calls whole, hostile ones (a
// megabyte of nested empty arrays) at a size that does not follow the input.
#include "types/shown_arguments.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/memory_peak.hpp"

namespace zv::types {
namespace {

using json = nlohmann::json;

// {"path":".","x":[[[…[[],[],…(count)…]…]]]}: the shape that blew up drawing.
std::string deep_arguments(std::size_t depth, std::size_t count) {
    std::string s = R"({"path":".","x":)";
    s.reserve(s.size() + 2 * depth + 3 * count + 8);
    s.append(depth, '[');
    for (std::size_t i = 0; i < count; ++i) s += i ? ",[]" : "[]";
    s.append(depth, ']');
    return s + "}";
}

TEST(ShownArguments, SmallCallsAreKeptWholeByBothReaders) {
    for (const char* text :
         {R"({"path":"a.txt","n":1,"list":[1,2,{"x":[3,null,true]}]})",
          R"({"command":"ls -la","timeout":5})", R"([1,"two",[3]])", R"("just text")", "{}"}) {
        SCOPED_TRACE(text);
        auto value = json::parse(text);
        EXPECT_EQ(shown_arguments(value), value);
        EXPECT_EQ(shown_arguments_text(text), value);
    }
    // Text that is not JSON is shown as text, cut.
    EXPECT_EQ(shown_arguments_text("{not json"), json("{not json"));
    auto long_text = shown_arguments_text(std::string(10000, 'x')).get<std::string>();
    EXPECT_TRUE(long_text.ends_with("…"));
    EXPECT_LT(long_text.size(), 5000u);
}

TEST(ShownArguments, HostileNestingIsCutToABoundedCopy) {
    const std::string text = deep_arguments(120, 1'000'000);  // 3 MB at depth 120
    const auto before = zv::test::peak_rss_bytes();
    auto from_text = shown_arguments_text(text);
    if (zv::test::kMemoryPeaksMeasurable)
        EXPECT_LT(zv::test::peak_rss_bytes() - before, std::size_t{16} << 20);
    EXPECT_EQ(from_text["path"], ".");
    const auto printed = from_text.dump(2);
    EXPECT_LT(printed.size(), 64u * 1024) << "the card's copy follows the input";
    EXPECT_NE(printed.find("…"), std::string::npos);
    // The live road (the engine parsed the call already) keeps the same copy.
    EXPECT_EQ(shown_arguments(json::parse(deep_arguments(20, 5000))),
              shown_arguments_text(deep_arguments(20, 5000)));
    // Wide rather than deep: the values past the budget end with "…", the top level's plain
    // values stay whole whatever their number.
    json wide = json::object();
    for (int i = 0; i < 3000; ++i) wide["k" + std::to_string(i)] = i;
    wide["list"] = json::array();
    for (std::size_t i = 0; i < kShownArgumentValues + 2000; ++i) wide["list"].push_back(i);
    auto shown = shown_arguments(wide);
    EXPECT_EQ(shown["k2999"], 2999);
    EXPECT_EQ(shown["list"].size(), kShownArgumentValues);
    EXPECT_EQ(shown["list"].back(), "…");
    EXPECT_EQ(shown_arguments_text(wide.dump()), shown);
}

}  // namespace
}  // namespace zv::types
