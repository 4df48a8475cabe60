// Text nested far too deep, from every road where outside JSON, YAML or TOML comes in: each reader
// refuses it with the same plain error, quickly and without a deep value ever being built (a
// value that deep would overflow the stack of whatever walks or frees it).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/toml_read.hpp"
#include "core/turn/tool_args.hpp"
#include "llm/json_wire.hpp"
#include "mcp/messages.hpp"
#include "platform/yaml_loader.hpp"
#include "runtime/json_depth.hpp"
#include "runtime/markup_depth.hpp"
#include "support/memory_peak.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/notebook_edit.hpp"
#include "types/task_plan.hpp"
#include "types/tool_call.hpp"

namespace zv::core::test {
namespace {

std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close, std::string_view before = {},
                   std::string_view after = {}) {
    std::string s(before);
    s.reserve(depth * (open.size() + close.size()) + 64);
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    s += after;
    return s;
}

struct Road {
    const char* name;
    // The error the reader gives for `depth` levels; empty when it took the text.
    std::function<std::string(std::size_t depth)> read;
};

std::vector<Road> roads(const zv::test::TempDir& dir) {
    return {
        {"tool arguments",
         [](std::size_t d) {
             auto v = parse_tool_arguments("Read", nested(d, "{\"a\":", "1", "}"));
             return v.is_null() ? json_too_deep_message("the arguments' JSON") : std::string();
         }},
        {"model record",
         [](std::size_t d) {
             auto r = llm::wire::parse_strict(nested(d, "[", "1", "]"));
             return r ? std::string() : r.error();
         }},
        {"MCP message",
         [](std::size_t d) {
             auto line = mcp::classify_line(
                 nested(d, "{\"type\":\"array\",\"items\":", "{}", "}",
                        R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"name":"t","inputSchema":)",
                        "}]}}"));
             // The request it answers fails at once, with the reason.
             auto* reply = std::get_if<mcp::line::Reply>(&line);
             if (!reply || reply->response.id != 1) return std::string();
             auto* e = std::get_if<mcp::JsonRpcErrorValue>(&reply->response.body);
             return e ? e->message : std::string();
         }},
        {"tool calls record",
         [](std::size_t d) {
             auto r = types::tool_calls_from_json(nested(d, "[", "", "]"));
             return r ? std::string() : r.error();
         }},
        {"plan",
         [](std::size_t d) {
             auto r = types::plan_data_from_json(
                 nested(d, "[", "", "]", R"({"title":"t","tasks":)", "}"));
             return r ? std::string() : r.error();
         }},
        {"configuration",
         [](std::size_t d) {
             auto r = config::detail::parse_toml(nested(d, "[", "1", "]", "key = "));
             return r ? std::string() : r.error().display();
         }},
        {"front matter",
         [](std::size_t d) {
             auto r = platform::yaml_documents(nested(d, "[", "a", "]", "name: "));
             return r ? std::string() : r.error();
         }},
        // TOML nests without brackets too: each dotted part of a key or a header is a table.
        {"configuration's dotted key",
         [](std::size_t d) {
             auto r = config::detail::parse_toml(nested(d, "a.", "a = 1\n", ""));
             return r ? std::string() : r.error().display();
         }},
        {"configuration's table header",
         [](std::size_t d) {
             auto r = config::detail::parse_toml(nested(d, "a.", "a]]\nk = 1\n", "", "[["));
             return r ? std::string() : r.error().display();
         }},
        {"configuration's inline tables",
         [](std::size_t d) {
             auto r = config::detail::parse_toml(nested(d, "{ a.b = ", "1", " }", "k = "));
             return r ? std::string() : r.error().display();
         }},
        // YAML nests by indicators on one line and by indentation.
        {"front matter's compact sequences",
         [](std::size_t d) {
             auto r = platform::yaml_documents(nested(d, "- ", "x\n", ""));
             return r ? std::string() : r.error();
         }},
        {"front matter's indentation",
         [](std::size_t d) {
             // The text grows with the square of the depth: a thousand levels are enough.
             std::string text;
             for (std::size_t i = 0; i < 1000; ++i) text += std::string(i, ' ') + "a:\n";
             auto r = platform::yaml_documents(text + std::string(1000 + d % 2, ' ') + "b: 1\n");
             return r ? std::string() : r.error();
         }},
        {"notebook",
         [&dir](std::size_t d) {
             auto path = dir.write(
                 "deep.ipynb",
                 nested(d, "{\"m\":", "1", "}",
                        R"({"cells":[{"cell_type":"code","source":[],"metadata":{}}],"metadata":)",
                        R"(,"nbformat":4,"nbformat_minor":5})"));
             tools::NotebookEditTool tool;
             CancelFlag cancel;
             auto r = tool.execute(
                 {{"notebook_path", path.string()}, {"cell_number", 0}, {"new_source", "x"}},
                 cancel);
             return r.ok() ? std::string() : r.error().display();
         }},
    };
}

TEST(DeepInput, EveryReaderRefusesDeepNestingWithOnePlainError) {
    zv::test::TempDir dir;
    const auto before = zv::test::peak_rss_bytes();
    for (const auto& road : roads(dir)) {
        SCOPED_TRACE(road.name);
        // (The plan's reader has a lower bound of its own: 64 levels.)
        for (std::size_t depth : {10'000u, 1'000'000u}) {
            SCOPED_TRACE(depth);
            auto error = road.read(depth);
            const bool said = error.find("nests deeper than") != std::string::npos ||
                              error.find("nesting deeper than") != std::string::npos;
            EXPECT_TRUE(said) << error.substr(0, 300);
        }
    }
    // A million levels is 2 MB of text; nothing of it may grow into a deep value.
    if (zv::test::kMemoryPeaksMeasurable)
        EXPECT_LT(zv::test::peak_rss_bytes() - before, std::size_t{100} << 20);
}

TEST(DeepInput, TheBoundIsOneHundredTwentyEightLevels) {
    EXPECT_FALSE(json_nests_too_deep(nested(128, "[", "", "]")));
    EXPECT_TRUE(json_nests_too_deep(nested(129, "[", "", "]")));
    // Brackets inside strings (escaped quotes too) do not count.
    EXPECT_FALSE(json_nests_too_deep("[\"" + std::string(500, '[') + "\\\"" +
                                     std::string(500, '{') + "\"]"));
    auto shallow = parse_tool_arguments("Read", nested(100, "{\"a\":", "1", "}"));
    EXPECT_TRUE(shallow.is_object());
    EXPECT_EQ(json_too_deep_message("the notebook"), "the notebook nests deeper than 128 levels");
}

// Each format's quotes and comments hide what they hold, and only those: a quote of the other
// kind, a quote inside a comment or a plain word cannot hide the nesting behind it.
TEST(DeepInput, EachFormatCountsByItsOwnQuotingAndCommentRules) {
    const std::string deep = nested(200, "[", "", "]");
    struct Case {
        const char* name;
        std::string text;
        bool yaml;
        bool too_deep;
    } cases[] = {
        {"toml: 128 dotted parts", nested(127, "a.", "a = 1\n", ""), false, false},
        {"toml: 129 dotted parts", nested(128, "a.", "a = 1\n", ""), false, true},
        {"toml: header and key add up",
         "[" + nested(63, "a.", "a]\n", "") + nested(64, "b.", "b = 1\n", ""), false, true},
        {"toml: a new header starts again",
         "[" + nested(100, "a.", "a]\n", "") + "[b]\n" + nested(100, "c.", "c = 1\n", ""), false,
         false},
        {"toml: dots in quoted keys", "\"" + std::string(300, '.') + "\" = 1\n", false, false},
        {"toml: a literal string holding a quote", "s = '\"'\nk = " + deep, false, true},
        {"toml: a comment holding a quote", "# \"\nk = " + deep, false, true},
        {"toml: a multi-line basic string", "s = \"\"\"\n\\\"\"\" [[\n\"\"\"\"\"\nk = " + deep,
         false, true},
        {"toml: brackets in strings and comments",
         "s = \"" + deep + "\"\nt = '" + deep + "'\n# " + deep + "\nu = '''\n" + deep + "\n'''\n",
         false, false},
        {"toml: a float is no key",
         "k = {a = 1.5, b = 2.5, " + nested(120, "c.", "c = 1", "") + "}", false, false},
        {"yaml: a quote inside a plain scalar", "a: it's\nb: " + deep, true, true},
        {"yaml: a comment holding a quote", "# \"\nb: " + deep, true, true},
        {"yaml: a single-quoted double quote", "a: '\"'\nb: " + deep, true, true},
        {"yaml: a double-quoted escaped quote", "a: \"\\\"\"\nb: " + deep, true, true},
        {"yaml: brackets in quotes, comments and block scalars",
         "a: '" + deep + "'\nb: \"" + deep + "\"\n# " + deep + "\nc: |\n  " + deep +
             "\n  - - - x\nd: >-\n  " + deep + "\ne: x" + deep + "\n",
         true, false},
        {"yaml: a quoted scalar over lines", "a: 'one\n  \" two'\nb: " + deep, true, true},
        {"yaml: 128 compact levels", nested(128, "- ", "x\n", ""), true, false},
        {"yaml: 129 compact levels", nested(129, "- ", "x\n", ""), true, true},
        {"yaml: a sequence under a key at its column", "a:\n- b:\n  - c: 1\nd: 2\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.yaml ? yaml_nests_too_deep(c.text) : toml_nests_too_deep(c.text), c.too_deep);
    }
    // What the scan lets through, the readers take.
    for (int i : {0, 3, 4, 8, 9}) EXPECT_TRUE(config::detail::parse_toml(cases[i].text)) << i;
    for (int i : {14, 16, 18}) EXPECT_TRUE(platform::yaml_documents(cases[i].text)) << i;
}

}  // namespace
}  // namespace zv::core::test
