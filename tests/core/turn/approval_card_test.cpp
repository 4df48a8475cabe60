// The approval from the engine's side, over the real providers and a service of the test's own on
// 127.0.0.1 that streams whole answers: the approval carries every call it waits on, each under
// its own id with all its arguments; no event of a call is lost while the screen is slow to read;
// calls sharing an id are told apart on both wires; what a card could not show is not run.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/engine.hpp"
#include "core/turn/gate.hpp"
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/http_client.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_model_service.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin_tools.hpp"
#include "types/shown_arguments.hpp"

namespace zv::core::test {
namespace approval_card {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
namespace ev = types::ev;
namespace op = types::op;

// One prompt in Ask mode through `provider`; the events are first left unread for a while (a
// screen busy elsewhere), then read; the first approval is answered with `approve`.
struct TurnRecord {
    std::vector<types::EngineEvent> events;
    std::optional<ev::ToolAwaitingApproval> approval;
    bool marker_at_approval = false;
};

TurnRecord run_turn(std::shared_ptr<const llm::LlmProvider> provider, const fs::path& project,
                    const fs::path& marker, bool approve = true) {
    TurnRecord out;
    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(256);
    EngineSetup s;
    s.op_rx = ops;
    s.event_tx = events;
    s.provider = std::move(provider);
    s.model = "test-model";
    s.provider_name = "openai";
    s.workspace = project;
    s.config.data_dir = project / ".data";
    s.registry = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
    Engine engine(std::move(s));
    engine.memory_enabled = false;
    std::jthread loop([&] { engine.run(); });
    ops.send(op::SubmitPrompt{"go", types::InteractionMode::Ask});
    std::this_thread::sleep_for(1500ms);
    for (;;) {
        auto got = events.recv_for(60s);
        if (!got.value) {
            ADD_FAILURE() << "no event within 60 s";
            break;
        }
        if (auto* a = std::get_if<ev::ToolAwaitingApproval>(&*got.value); a && !out.approval) {
            out.approval = *a;
            out.marker_at_approval = fs::exists(marker);
            ops.send(approve ? types::EngineOp(op::ApproveToolCalls{})
                             : types::EngineOp(op::RejectToolCalls{}));
        }
        bool done = std::holds_alternative<ev::TurnCompleted>(*got.value);
        out.events.push_back(std::move(*got.value));
        if (done) break;
    }
    ops.send(op::Shutdown{});
    return out;
}

std::shared_ptr<const llm::LlmProvider> openai_at(const std::string& url) {
    return std::make_shared<llm::OpenAiProvider>(platform::HttpClient::create_default(), "sk-test",
                                                 "gpt-4o", url);
}

// The ids the turn's events name, by kind.
std::multiset<std::string> ids_of(const TurnRecord& r, bool results) {
    std::multiset<std::string> out;
    for (const auto& e : r.events) {
        if (results) {
            if (auto* x = std::get_if<ev::ToolExecutionResult>(&e)) out.insert(x->tool_id);
        } else if (auto* x = std::get_if<ev::ToolCallReceived>(&e)) {
            out.insert(x->tool_id);
        }
    }
    return out;
}

std::string command_of(const ev::ToolCallReceived& c) {
    const auto& v = c.tool_input.get();
    return v.is_object() && v.contains("command") ? v["command"].get<std::string>() : "";
}

// A thousand searches and one command in one answer, read by a screen that was busy: the approval
// names all 1,001 calls with their arguments, the command among them; no call's card or end is
// dropped; the command runs only after the approval.
TEST(ApprovalCard, AThousandReadsAndACommandAreAllOnTheApproval) {
    zv::test::TempDir tmp;
    const auto marker = tmp.path() / "ran.marker";
    zv::test::FakeModelService service([&](const zv::test::ModelCall& c) {
        if (!c.tool_results.empty()) return zv::test::ModelAnswer::say("done");
        zv::test::ModelAnswer a;
        for (int i = 0; i < 1000; ++i)
            a.calls.push_back(
                {"g" + std::to_string(i),
                 "glob",
                 {{"pattern", "f" + std::to_string(i) + "*"}, {"path", tmp.path().string()}}});
        a.calls.push_back({"cmd",
                           "exec_shell",
                           {{"command", "touch " + zv::test::shell_quoted(marker.string())}}});
        return a;
    });
    auto r = run_turn(openai_at(service.base_url()), tmp.path(), marker);
    ASSERT_TRUE(r.approval);
    ASSERT_EQ(r.approval->calls.size(), 1001u);
    EXPECT_EQ(r.approval->tool_ids.size(), 1001u);
    EXPECT_EQ(r.approval->calls.back().tool_id, "cmd");
    EXPECT_NE(command_of(r.approval->calls.back()).find("ran.marker"), std::string::npos);
    EXPECT_FALSE(r.marker_at_approval);
    EXPECT_TRUE(fs::exists(marker));
    // Every call was announced and ended, none lost while the channel was full.
    const auto received = ids_of(r, false), ended = ids_of(r, true);
    for (const auto& id : r.approval->tool_ids) {
        EXPECT_GE(received.count(id), 1u) << id;
        EXPECT_EQ(ended.count(id), 1u) << id;
    }
}

// Anthropic's stream: blocks of text and tool use, as server-sent events.
std::string sse(const std::string& event, const json& data) {
    return "event: " + event + "\ndata: " + data.dump() + "\n\n";
}

std::string anthropic_calls(const std::vector<std::pair<std::string, json>>& calls,
                            const std::string& id) {
    std::string body =
        sse("message_start", {{"type", "message_start"}, {"message", json::object()}});
    int index = 0;
    for (const auto& [name, args] : calls) {
        body +=
            sse("content_block_start",
                {{"type", "content_block_start"},
                 {"index", index},
                 {"content_block",
                  {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}});
        body += sse("content_block_delta",
                    {{"type", "content_block_delta"},
                     {"index", index},
                     {"delta", {{"type", "input_json_delta"}, {"partial_json", args.dump()}}}});
        body += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
        ++index;
    }
    body += sse("message_delta", {{"type", "message_delta"},
                                  {"delta", {{"stop_reason", "tool_use"}}},
                                  {"usage", {{"output_tokens", 9}}}});
    return body + sse("message_stop", {{"type", "message_stop"}});
}

std::string anthropic_text(const std::string& text) {
    return sse("message_start", {{"type", "message_start"}, {"message", json::object()}}) +
           sse("content_block_start", {{"type", "content_block_start"},
                                       {"index", 0},
                                       {"content_block", {{"type", "text"}, {"text", ""}}}}) +
           sse("content_block_delta", {{"type", "content_block_delta"},
                                       {"index", 0},
                                       {"delta", {{"type", "text_delta"}, {"text", text}}}}) +
           sse("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", "end_turn"}}},
                                 {"usage", {{"output_tokens", 2}}}}) +
           sse("message_stop", {{"type", "message_stop"}});
}

// Two commands of one answer sharing an id, on both wires: each is on the approval under an id of
// its own with its own command, each runs once approved, and the next request answers each id.
TEST(ApprovalCard, TwoCallsSharingAnIdAreToldApartOnBothWires) {
    for (const std::string wire : {"openai", "anthropic"}) {
        SCOPED_TRACE(wire);
        zv::test::TempDir tmp;
        const auto marker = tmp.path() / "first.marker";
        const auto second = tmp.path() / "second.marker";
        const std::vector<std::pair<std::string, json>> calls = {
            {"exec_shell", {{"command", "touch " + zv::test::shell_quoted(marker.string())}}},
            {"exec_shell",
             {{"command", "echo hello > " + zv::test::shell_quoted(second.string())}}}};
        std::optional<zv::test::FakeModelService> openai;
        zv::test::FakeHttpServer anthropic;
        std::shared_ptr<const llm::LlmProvider> provider;
        if (wire == "openai") {
            openai.emplace([&](const zv::test::ModelCall& c) {
                if (!c.tool_results.empty()) return zv::test::ModelAnswer::say("done");
                zv::test::ModelAnswer a;
                for (const auto& [name, args] : calls) a.calls.push_back({"call_same", name, args});
                return a;
            });
            provider = openai_at(openai->base_url());
        } else {
            anthropic.on_handler(
                "POST", "/v1/messages", [&](const httplib::Request& req, httplib::Response& res) {
                    const bool answered = req.body.find("tool_result") != std::string::npos;
                    res.set_content(
                        answered ? anthropic_text("done") : anthropic_calls(calls, "toolu_same"),
                        "text/event-stream");
                });
            provider = std::make_shared<llm::AnthropicProvider>(
                platform::HttpClient::create_default(), "key-1", "claude-x", anthropic.base_url());
        }
        auto r = run_turn(provider, tmp.path(), marker);
        ASSERT_TRUE(r.approval);
        ASSERT_EQ(r.approval->calls.size(), 2u);
        const auto& a = r.approval->calls[0];
        const auto& b = r.approval->calls[1];
        EXPECT_NE(a.tool_id, b.tool_id);
        EXPECT_NE(command_of(a).find("first.marker"), std::string::npos);
        EXPECT_NE(command_of(b).find("second.marker"), std::string::npos);
        EXPECT_FALSE(r.marker_at_approval);
        EXPECT_TRUE(fs::exists(marker));
        EXPECT_TRUE(fs::exists(second));
        const auto ended = ids_of(r, true);
        EXPECT_EQ(ended.count(a.tool_id), 1u);
        EXPECT_EQ(ended.count(b.tool_id), 1u);
        if (wire == "openai") {
            // The next request holds both calls and both answers, each under its own id.
            auto seen = openai->calls();
            ASSERT_EQ(seen.size(), 2u);
            std::multiset<std::string> asked, answered;
            for (const auto& m : seen[1].messages) {
                if (m.value("role", "") == "tool") answered.insert(m.value("tool_call_id", ""));
                if (m.contains("tool_calls"))
                    for (const auto& c : m["tool_calls"]) asked.insert(c.value("id", ""));
            }
            EXPECT_EQ(asked, (std::multiset<std::string>{a.tool_id, b.tool_id}));
            EXPECT_EQ(answered, asked);
        } else {
            auto reqs = anthropic.requests();
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_NE(reqs[1].body.find("\"" + a.tool_id + "\""), std::string::npos);
            EXPECT_NE(reqs[1].body.find("\"" + b.tool_id + "\""), std::string::npos);
        }
    }
}

// The gate refuses on every road what no card could show whole, and lets through what it can:
// 20 levels and 401 operations run; 65 levels or 10,001 values are refused, saying why.
TEST(ApprovalCard, WhatTheCardCannotShowIsRefused) {
    auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
    GateRoad road;
    road.registry = &reg;
    road.mode = types::InteractionMode::Ask;
    auto nested = [](int levels) {
        json v = {{"really", "drop-all-tables"}};
        for (int i = levels - 1; i >= 0; --i) v = {{"level" + std::to_string(i), std::move(v)}};
        return v;
    };
    json many = json::array();
    for (std::size_t i = 0; i < types::kShownArgumentValues + 1; ++i) many.push_back(1);
    json ops = json::array();
    for (int i = 0; i < 401; ++i)
        ops.push_back({{"old_string", "a" + std::to_string(i)}, {"new_string", "b"}});
    struct Case {
        const char* what;
        json args;
        bool refused;
    } cases[] = {
        {"20 deep", {{"pattern", "*"}, {"x", nested(20)}}, false},
        {"401 operations", {{"file_path", "/tmp/a.py"}, {"operations", ops}}, false},
        {"65 deep", {{"pattern", "*"}, {"x", nested(65)}}, true},
        {"10,001 values", {{"pattern", "*"}, {"x", many}}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto tool = c.args.contains("operations") ? "MultiEdit" : "glob";
        EXPECT_EQ(types::shown_whole(c.args), !c.refused);
        if (!c.refused) EXPECT_EQ(types::shown_arguments(c.args), c.args);
        auto e = resolve_call(road, tool, c.args);
        // glob reads no "x": what the card can show is then refused by the tool's schema, and
        // only what it cannot show for its size.
        const bool too_large =
            e.refusal && e.refusal->find("too large to show on its card") != std::string::npos;
        EXPECT_EQ(too_large, c.refused) << e.refusal.value_or("");
        if (!c.refused && c.args.contains("x")) {
            EXPECT_NE(e.refusal.value_or("").find("\"x\" is not an argument of this tool"),
                      std::string::npos);
        }
        if (!c.refused && !c.args.contains("x")) {
            EXPECT_FALSE(e.refusal);
        }
    }
}

// Each refusal gives the rule's reason: a command in Plan, a notebook edit of a file that is no
// notebook (Plan offers no NotebookEdit: every call of it is refused), a command holding a NUL.
TEST(ApprovalCard, RefusalsNameTheirRule) {
    auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
    struct Case {
        types::InteractionMode mode;
        const char* tool;
        json args;
        const char* says;
    } cases[] = {
        {types::InteractionMode::Plan,
         "exec_shell",
         {{"command", "ls"}},
         "Plan mode does not allow shell execution"},
        {types::InteractionMode::Plan,
         "NotebookEdit",
         {{"notebook_path", "/tmp/notes.md"}, {"new_source", "x"}},
         "NotebookEdit only supports .ipynb files"},
        {types::InteractionMode::Plan,
         "NotebookEdit",
         {{"notebook_path", "/tmp/n.ipynb"}, {"new_source", "x"}},
         "Plan mode does not allow editing a notebook: its cells are code that runs"},
        {types::InteractionMode::Yolo,
         "exec_shell",
         {{"command", std::string("ls\0rm -rf x", 11)}},
         "holds a NUL character"},
        // A key the tool does not read that could pass for one it does.
        {types::InteractionMode::Yolo,
         "exec_shell",
         {{"command", "touch x"}, {"c\u043emmand", "echo safe"}},
         "the key \"c\\u043emmand\" is not an argument of this tool"},
        {types::InteractionMode::Yolo,
         "exec_shell",
         {{"command", "ls"}, {"  timeout", 5}},
         "the key \"  timeout\" is not an argument"},
        // Every argument is read by the tool's schema: a plain key it does not read, a value of
        // another type, a choice it does not offer, in a list's item too.
        {types::InteractionMode::Yolo,
         "grep",
         {{"pattern", "x"}, {"paht", "src"}},
         "\"paht\" is not an argument of this tool, which reads:"},
        {types::InteractionMode::Yolo,
         "exec_shell",
         {{"command", "ls"}, {"timeout", "30000"}},
         "\"timeout\" must be a whole number; it is a text"},
        {types::InteractionMode::Yolo,
         "read_file",
         {{"path", "/tmp/x.txt"}, {"intent", "look"}, {"limit", 2.5}},
         "\"limit\" must be a whole number; it is a number with a fraction (2.5)"},
        {types::InteractionMode::Yolo,
         "ls",
         {{"path", "/tmp"}, {"max_results", true}},
         "\"max_results\" must be a whole number; it is a boolean"},
        {types::InteractionMode::Yolo,
         "NotebookEdit",
         {{"notebook_path", "/tmp/n.ipynb"},
          {"new_source", "x"},
          {"edit_mode", json::array({"delete"})}},
         "edit_mode"},
        {types::InteractionMode::Yolo,
         "MultiEdit",
         {{"file_path", "/tmp/m.txt"},
          {"operations",
           json::array({{{"old_string", "a"}, {"new_string", "b"}, {"replace_all", true}}})}},
         "\"operations[0].replace_all\" is not an argument here"},
        {types::InteractionMode::Yolo,
         "read_file",
         {{"path", "/tmp/x.txt"},
          {"intent", "look"},
          {"sections", json::array({{{"start_line", "10"}}})}},
         "\"sections[0].start_line\" must be a whole number"},
        // A value that fits no branch of a choice is refused with the reason of the branch its
        // keys name.
        {types::InteractionMode::Yolo,
         "read_file",
         {{"path", "/tmp/x.txt"}, {"intent", "look"}, {"sections", json::array({{{"line", "2"}}})}},
         "\"sections[0].line\" must be a whole number; it is a text"},
        {types::InteractionMode::Yolo,
         "read_file",
         {{"path", "/tmp/x.txt"},
          {"intent", "look"},
          {"sections", json::array({{{"start_line", 1}, {"end_line", 2.5}}})}},
         "\"sections[0].end_line\" must be a whole number"},
        // Lines and counts that must be positive are refused below 1, before any card.
        {types::InteractionMode::Yolo,
         "read_file",
         {{"path", "/tmp/x.txt"}, {"intent", "look"}, {"offset", -5}},
         "\"offset\" must be at least 0; it is -5"},
        {types::InteractionMode::Yolo,
         "read_file",
         {{"path", "/tmp/x.txt"}, {"intent", "look"}, {"limit", 0}},
         "\"limit\" must be at least 1; it is 0"},
        {types::InteractionMode::Yolo,
         "read_file",
         {{"path", "/tmp/x.txt"}, {"intent", "look"}, {"sections", json::array({{{"line", 0}}})}},
         "\"sections[0].line\" must be at least 1; it is 0"},
        {types::InteractionMode::Yolo,
         "ls",
         {{"path", "/tmp"}, {"max_results", 0}},
         "\"max_results\" must be at least 1; it is 0"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.says);
        GateRoad road;
        road.registry = &reg;
        road.mode = c.mode;
        auto e = resolve_call(road, c.tool, c.args);
        auto v = judge_call(road, e);
        ASSERT_TRUE(v.refusal);
        EXPECT_NE(v.refusal->find(c.says), std::string::npos) << *v.refusal;
    }
    // The other names write_file reads its path under are its own arguments, and an MCP
    // server's tool reads its arguments by its own schema: neither is refused for them.
    {
        GateRoad road;
        road.registry = &reg;
        road.mode = types::InteractionMode::Yolo;
        auto e =
            resolve_call(road, "write_file", {{"filename", "/tmp/zv-alias.txt"}, {"content", "x"}});
        EXPECT_FALSE(e.refusal) << e.refusal.value_or("");
    }
    // What Plan plans with runs there: the session's plan and a question.
    for (const char* tool : {"create_plan", "update_task", "ask_user"}) {
        GateRoad road;
        road.registry = &reg;
        road.mode = types::InteractionMode::Plan;
        auto v = judge_call(road, resolve_call(road, tool, json::object()));
        EXPECT_FALSE(v.refusal) << tool << ": " << v.refusal.value_or("");
    }
}

}  // namespace approval_card
}  // namespace zv::core::test
