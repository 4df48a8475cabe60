// Text nested far too deep, from every road where outside JSON, YAML or TOML comes in: each reader
// refuses it with the same plain error, quickly and without a deep value ever being built (a
// value that deep would overflow the stack of whatever walks or frees it).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <string>

#include "config/toml_read.hpp"
#include "core/turn/tool_args.hpp"
#include "llm/json_wire.hpp"
#include "mcp/messages.hpp"
#include "platform/yaml_loader.hpp"
#include "runtime/json_depth.hpp"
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

long peak_rss_kib() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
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
    const long before = peak_rss_kib();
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
    EXPECT_LT(peak_rss_kib() - before, 100 * 1024);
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

}  // namespace
}  // namespace zv::core::test
