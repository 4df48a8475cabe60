// Tool-call argument handling and the approval, Plan-mode, scope and batching rules, on a small
// registry of stand-in tools and real folders (the scope check follows links on disk).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "agent/agent_def.hpp"
#include "agent/tool_proxy.hpp"
#include "core/turn/approval.hpp"
#include "core/turn/gate.hpp"
#include "core/turn/tool_args.hpp"
#include "mcp/tool_proxy.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/plan_task.hpp"
#include "tools/registry.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using types::InteractionMode;
using types::ToolCall;

// A tool the engine registers beside the built-in ones, with the effect it declares.
class Stub : public tools::Tool {
  public:
    Stub(std::string n, tools::ToolCategory c,
         std::function<tools::Effect(const nlohmann::json&)> fx)
        : n_(std::move(n)), c_(c), fx_(std::move(fx)) {}
    std::string name() const override { return n_; }
    std::string description() const override { return n_; }
    nlohmann::json input_schema() const override { return nlohmann::json::object(); }
    tools::ToolCategory category() const override { return c_; }
    tools::Effect effect(const nlohmann::json& args) const override { return fx_(args); }
    bool daily_disabled() const override { return false; }
    tools::ToolResult execute(nlohmann::json, const CancelFlag&) const override {
        return std::string("ok");
    }

  private:
    std::string n_;
    tools::ToolCategory c_;
    std::function<tools::Effect(const nlohmann::json&)> fx_;
};

// The built-in tools as they are, with wait and run_background as the engine adds them.
tools::ToolRegistry registry() {
    using C = tools::ToolCategory;
    auto r = tools::builtin_tools(std::make_shared<tools::ActivePlan>());
    r.register_tool(std::make_shared<Stub>("wait", C::SideEffect,
                                           [](const nlohmann::json&) { return tools::Effect{}; }));
    r.register_tool(
        std::make_shared<Stub>("run_background", C::SideEffect, [](const nlohmann::json& args) {
            tools::Effect e;
            auto op = args.is_object() ? args.value("operation", std::string()) : std::string();
            if (op == "start") e.command = args.value("command", std::string());
            if (op == "start_agent") e.starts_run = true;
            return e;
        }));
    return r;
}

ToolCall call(std::string name, std::string args = "{}") {
    ToolCall c;
    c.id = "id-" + name;
    c.function = {std::move(name), std::move(args)};
    return c;
}

TEST(ToolArgs, FragmentsBecomeCallsInIndexOrder) {
    std::map<std::uint64_t, PartialToolCall> parts;
    parts[2] = {"{}", "c", "glob"};
    parts[0] = {"{\"a\":", "a", "grep"};
    parts[0].arguments += "1}";
    parts[1] = {"{}", std::nullopt, "ls"};  // no id: an id of its own
    parts[3] = {"{}", "", "ls"};            // an empty one: the same
    parts[4] = {"{}", "d", std::nullopt};   // no name: not a call
    auto calls = finalize_tool_calls(parts);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].id, "a");
    EXPECT_EQ(calls[0].function.arguments, "{\"a\":1}");
    EXPECT_EQ(calls[1].function.name, "ls");
    EXPECT_EQ(calls[2].function.name, "glob");
    EXPECT_EQ(calls[3].function.name, "ls");
    for (std::size_t i : {1u, 3u}) EXPECT_TRUE(calls[i].id.starts_with("call_")) << calls[i].id;
    EXPECT_NE(calls[1].id, calls[3].id);
}

TEST(ToolArgs, ParsingRecoversDoubleEncodingAndPassesOtherKinds) {
    EXPECT_EQ(parse_tool_arguments("t", R"({"a":1})"), nlohmann::json({{"a", 1}}));
    EXPECT_EQ(parse_tool_arguments("t", R"("{\"a\":1}")"), nlohmann::json({{"a", 1}}));
    EXPECT_EQ(parse_tool_arguments("t", "[1,2]"), nlohmann::json::array({1, 2}));
    EXPECT_TRUE(parse_tool_arguments("t", "").is_null());
    EXPECT_TRUE(parse_tool_arguments("t", std::string(600, '{')).is_null());
    // A bound on the values, counted before anything is built; commas in strings do not count.
    auto arrays = [](std::size_t n) {
        std::string text = R"({"x":[)";
        for (std::size_t i = 0; i < n; ++i) text += i ? ",[]" : "[]";
        return text + "]}";
    };
    EXPECT_FALSE(parse_tool_arguments("t", arrays(kMaxArgumentValues - 10)).is_null());
    EXPECT_TRUE(parse_tool_arguments("t", arrays(kMaxArgumentValues)).is_null());
    EXPECT_TRUE(holds_too_many_values(arrays(kMaxArgumentValues)));
    EXPECT_FALSE(holds_too_many_values(R"({"content":")" +
                                       std::string(3 * kMaxArgumentValues, ',') + R"("})"));
    std::string objects = "[";
    for (std::size_t i = 0; i < kMaxArgumentValues / 2; ++i)
        objects += i ? R"(,{"k":1})" : R"({"k":1})";
    EXPECT_TRUE(holds_too_many_values(objects + "]"));  // each object and its member's value
    EXPECT_FALSE(holds_too_many_values(objects.substr(0, objects.size() - 20) + "]"));
    EXPECT_EQ(parse_tool_arguments("t", R"("plain")"), nlohmann::json("plain"));
    // Arguments sent as a JSON string holding JSON count by their inner text, at any depth of
    // encoding; a long string that holds no JSON counts as one value.
    auto encoded = [](const std::string& text) { return nlohmann::json(text).dump(); };
    for (const auto& over : {arrays(kMaxArgumentValues), encoded(arrays(kMaxArgumentValues))}) {
        EXPECT_TRUE(holds_too_many_values(encoded(over)));
        EXPECT_TRUE(parse_tool_arguments("t", encoded(over)).is_null());
    }
    const auto under = encoded(arrays(kMaxArgumentValues - 10));
    EXPECT_FALSE(holds_too_many_values(under));
    EXPECT_TRUE(parse_tool_arguments("t", under).is_object());
    EXPECT_FALSE(holds_too_many_values(encoded(std::string(3 * kMaxArgumentValues, ','))));
}

TEST(ToolArgs, AWritePathUnderAnotherKeyIsMovedToPathForEveryCheck) {
    using nlohmann::json;
    EXPECT_EQ(parse_tool_arguments("write_file", R"({"filepath":"notes/out.txt","content":"a.b"})"),
              json({{"path", "notes/out.txt"}, {"content", "a.b"}}));
    // The content is never the path; streamed calls and other tools are left alone.
    EXPECT_EQ(parse_tool_arguments("write_file", R"({"content":"a/b.txt","n":1})"),
              json({{"content", "a/b.txt"}, {"n", 1}}));
    EXPECT_EQ(parse_tool_arguments("write_file", R"({"stream_id":"s","to":"x.txt"})"),
              json({{"stream_id", "s"}, {"to", "x.txt"}}));
    EXPECT_EQ(parse_tool_arguments("Edit", R"({"filepath":"x.txt"})"),
              json({{"filepath", "x.txt"}}));
    EXPECT_EQ(parse_tool_arguments("write_file", R"({"file":"f.txt","to":"x.txt"})"),
              json({{"file", "f.txt"}, {"to", "x.txt"}}));
}

TEST(ToolArgs, PathsResolveAgainstTheBaseAndSearchesDefaultToTheScope) {
    auto home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    nlohmann::json a = {{"path", "src/a.rs"},
                        {"file_path", "~/x"},
                        {"target", 7},
                        {"destination", "/abs/y"},
                        {"notebook_path", "nb.ipynb"}};
    resolve_path_args(a, fs::path("/base"));
    EXPECT_EQ(a["path"], "/base/src/a.rs");
    EXPECT_EQ(a["file_path"], (fs::path(home) / "x").string());
    EXPECT_EQ(a["target"], 7);
    EXPECT_EQ(a["destination"], "/abs/y");
    EXPECT_EQ(a["notebook_path"], "/base/nb.ipynb");
    EXPECT_EQ(collect_path_args(a).size(), 4u);

    nlohmann::json g = {{"pattern", "x"}};
    EXPECT_TRUE(default_search_path_to_scope("grep", g, {"/s"}));
    EXPECT_EQ(g["path"], "/s");
    nlohmann::json g2 = {{"pattern", "x"}};
    EXPECT_FALSE(default_search_path_to_scope("grep", g2, {"/s", "/t"}));
    EXPECT_FALSE(default_search_path_to_scope("read_file", g2, {"/s"}));
    EXPECT_TRUE(is_empty_search_result("glob", "  No matches found \n"));
    EXPECT_FALSE(is_empty_search_result("grep", "No matches found"));
}

TEST(Approval, ByMode) {
    auto reg = registry();
    // An agent's start is asked wherever a call of its tools would be: in Ask an agent limited to
    // read-only tools runs unasked, one that may do more is asked for; Act asks for any tool.
    reg.register_tool(agent::agent_tool_proxies(
        {"explore", "", "", {}, std::vector<std::string>{"read_file", "grep"}, false}));
    reg.register_tool(
        agent::agent_tool_proxies({"idle", "", "", {}, std::vector<std::string>{}, false}));
    reg.register_tool(agent::agent_tool_proxies({"doer", "", "", {}, std::nullopt, false}));
    reg.register_tool(agent::agent_tool_proxies(
        {"writer", "", "", {}, std::vector<std::string>{"read_file", "write_file"}, false}));
    struct Case {
        InteractionMode mode;
        std::vector<ToolCall> calls;
        bool want;
    };
    const std::vector<Case> cases = {
        {InteractionMode::Ask, {call("read_file", R"({"path":"a.txt"})"), call("grep")}, false},
        {InteractionMode::Ask, {call("write_file")}, true},
        {InteractionMode::Ask, {call("mystery")}, true},
        {InteractionMode::Ask, {call("agent-explore"), call("create_plan")}, false},
        {InteractionMode::Act, {call("agent-explore")}, true},
        {InteractionMode::Act, {call("agent-idle")}, false},
        {InteractionMode::Act, {call("agent-doer")}, true},
        {InteractionMode::Ask, {call("agent-writer")}, true},
        {InteractionMode::Plan, {call("agent-writer")}, false},
        {InteractionMode::Governance, {call("agent-doer")}, false},
        {InteractionMode::Act, {call("read_file", R"({"path":"a.txt"})")}, true},
        {InteractionMode::Plan, {call("exec_shell")}, false},
        {InteractionMode::Yolo, {call("write_file")}, false},
        {InteractionMode::Yolo, {call("checkpoint", R"({"operation":"restore"})")}, true},
        // The restore rule sees the value that will run, double encoding included.
        {InteractionMode::Plan, {call("checkpoint", R"("{\"operation\":\"restore\"}")")}, true},
        {InteractionMode::Ask, {call("checkpoint", R"({"operation":"create"})")}, false},
        {InteractionMode::Governance, {call("exec_shell")}, true},
        {InteractionMode::Governance, {call("run_background"), call("ask_user")}, false},
        {InteractionMode::Governance,
         {call("write_file", R"({"path":".zorvinta/plans/prd.html"})")},
         false},
        {InteractionMode::Governance, {call("write_file", R"({"path":"src/main.rs"})")}, true},
        {InteractionMode::Governance, {call("write_file", R"({"content":"x"})")}, true},
        // Text tests would let these through; the resolved path does not.
        {InteractionMode::Governance,
         {call("write_file", R"({"path":".zorvinta/plans/../../src/main.rs"})")},
         true},
        {InteractionMode::Governance,
         {call("write_file", R"({"path":"/home/u/.zorvinta/config.toml"})")},
         true},
        // Agent definitions are instructions for later runs: asked for.
        {InteractionMode::Governance,
         {call("write_file", R"({"path":".zorvinta/agents/a.toml"})")},
         true},
        // A page script can write to the web: asked for wherever the browser agent is.
        {InteractionMode::Ask, {call("browser_fetch", R"({"url":"https://x.example/"})")}, false},
        {InteractionMode::Ask,
         {call("browser_fetch", R"j({"url":"https://x.example/","inject_js":"fetch('/')"})j")},
         true},
        // Plan refuses a page script before anything is asked (plan_refusal).
        {InteractionMode::Plan,
         {call("browser_fetch", R"({"url":"https://x.example/","inject_js":"1"})")},
         false},
        {InteractionMode::Governance,
         {call("browser_fetch", R"({"url":"https://x.example/","inject_js":"1"})")},
         true},
        {InteractionMode::Yolo,
         {call("browser_fetch", R"({"url":"https://x.example/","inject_js":"1"})")},
         false},
        // Writes into the assistant's own files ask in Ask mode, as every write does.
        {InteractionMode::Ask, {call("write_file", R"({"path":".zorvinta/rules.md"})")}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(needs_approval(cases[i].calls, cases[i].mode, reg, fs::path("/ws")),
                  cases[i].want)
            << "case " << i;
}

// The card is the gate's: a start names the tools of the definition that will run (the kind the
// call names, agent or skill), a server's tool names its server, and a sub-agent's card is the
// same with its label.
TEST(Gate, CardsNameWhatTheCallWillDo) {
    auto reg = registry();
    reg.register_tool(agent::agent_tool_proxies(
        {"explore", "", "", {}, std::vector<std::string>{"read_file", "grep"}, false}));
    reg.register_tool(agent::agent_tool_proxies({"doer", "", "", {}, std::nullopt, false}));
    reg.register_tool(
        std::make_shared<mcp::McpToolProxy>("fs", "list_dir", "", nlohmann::json(), nullptr));
    // The folders hold other tool lists than the registered proxies: the folders win.
    std::map<std::string, agent::AgentDef> agents = {
        {"explore", {"explore", "", "", {}, std::vector<std::string>{"read_file", "ls"}, false}},
        {"doer", {"doer", "", "", {}, std::nullopt, false}},
        {"writer", {"writer", "", "", {}, std::vector<std::string>{"write_file"}, false}}};
    StartLookup starts;
    starts.agent =
        [&](const std::string& n) -> Result<std::optional<agent::AgentDef>, std::string> {
        auto it = agents.find(n);
        if (it == agents.end()) return std::optional<agent::AgentDef>{};
        return std::optional<agent::AgentDef>(it->second);
    };
    starts.skill = [](const std::string& n) -> std::optional<agent::AgentDef> {
        if (n != "explore") return std::nullopt;
        return agent::AgentDef{
            "skill-explore", "", "", {}, std::vector<std::string>{"web_fetch", "read_file"}, false};
    };
    struct Case {
        std::optional<std::string> agent;  // the road's label
        std::string tool;
        std::string args;
        std::string card;  // "" when the gate refuses the call
    };
    const std::vector<Case> cases = {
        {{}, "agent-explore", "{}", "agent-explore (starts a sub-agent with tools: read_file, ls)"},
        {{}, "agent-doer", "{}", "agent-doer (starts a sub-agent with every tool)"},
        {{},
         "run_background",
         R"({"operation":"start_agent","agent_name":"writer","input":"x"})",
         "run_background (starts a background agent 'writer' with tools: write_file)"},
        {{},
         "run_background",
         R"({"operation":"start_agent","agent_name":"explore","kind":"skill","input":"x"})",
         "run_background (starts a background skill 'explore' with tools: web_fetch, read_file)"},
        {{},
         "run_background",
         R"({"operation":"start_agent","agent_name":"nope","input":"x"})",
         ""},
        {{},
         "run_background",
         R"({"operation":"start_agent","agent_name":"writer","kind":"tool","input":"x"})",
         ""},
        {{}, "run_background", R"({"operation":"start","command":"ls"})", "run_background"},
        {{},
         "run_skill",
         R"({"name":"explore"})",
         "run_skill (starts a sub-agent with tools: web_fetch, read_file)"},
        {{}, "list_dir", "{}", "list_dir (MCP server 'fs')"},
        {"x", "list_dir", "{}", "list_dir (MCP server 'fs') (sub-agent 'x')"},
        {"boss", "run_background",
         R"({"operation":"start_agent","agent_name":"writer","input":"x"})",
         "run_background (starts a background agent 'writer' with tools: write_file) (sub-agent "
         "'boss')"},
    };
    for (const auto& c : cases) {
        GateRoad road;
        road.registry = &reg;
        road.starts = &starts;
        road.agent = c.agent;
        auto effect = resolve_call(road, c.tool, nlohmann::json::parse(c.args));
        if (c.card.empty()) {
            EXPECT_TRUE(effect.refusal) << c.args;
            continue;
        }
        EXPECT_FALSE(effect.refusal) << *effect.refusal;
        EXPECT_EQ(effect.card_name, c.card);
    }
}

// Where nobody can be asked, a grant runs the tools its approved start named, but never into the
// assistant's own files, and nothing else that needs consent.
TEST(Gate, AGrantCoversItsToolsButNotTheAssistantsOwnFiles) {
    auto reg = registry();
    ScopePolicy policy;
    policy.scope_folders = {"/ws"};
    const std::vector<std::string> named = {"write_file"};
    RunGrant grant = grant_of(named, tool_owners(reg, named));
    GateRoad road;
    road.registry = &reg;
    road.mode = InteractionMode::Governance;
    road.policy = &policy;
    road.base = fs::path("/ws");
    road.can_ask = false;
    road.grant = &grant;
    struct Case {
        std::string tool;
        nlohmann::json args;
        bool runs;
    };
    const std::vector<Case> cases = {
        {"write_file", {{"path", "/ws/src/a.py"}, {"content", "x"}}, true},
        {"write_file", {{"path", "/ws/.zorvinta/rules.md"}, {"content", "x"}}, false},
        {"write_file", {{"path", "/ws/.zorvinta/workspace/a.md"}, {"content", "x"}}, true},
        {"exec_shell", {{"command", "ls"}}, false},
        {"read_file", {{"path", "/ws/src/a.py"}}, true},
    };
    for (const auto& c : cases) {
        auto v = judge_call(road, resolve_call(road, c.tool, c.args));
        EXPECT_EQ(!v.refusal, c.runs) << c.tool << " " << c.args.dump();
        EXPECT_FALSE(v.ask);
        if (v.refusal) {
            EXPECT_EQ(v.refusal->find("Yolo"), std::string::npos) << *v.refusal;
        }
    }
}

TEST(Approval, PlanModeWritesOnlyDocuments) {
    struct Case {
        std::string name;
        nlohmann::json args;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"write_file", {{"path", "notes.md"}}, false},
        {"write_file", {{"path", "design.html"}}, false},
        {"write_file", {{"path", "config.toml"}}, true},
        {"write_file", {{"path", "README.MD"}}, true},
        {"write_file", {{"path", "main.rs"}}, true},
        // Text files that build and package tools read as instructions are not documents.
        {"write_file", {{"path", "notes.txt"}}, false},
        {"write_file", {{"path", "CMakeLists.txt"}}, true},
        {"write_file", {{"path", "src/cmakelists.txt"}}, true},
        {"write_file", {{"path", "requirements-dev.txt"}}, true},
        {"Edit", {{"file_path", "constraints.txt"}}, true},
        {"write_file", {{"path", "dev-requirements.txt"}}, true},
        {"write_file", {{"path", "test_constraints.txt"}}, true},
        {"write_file", {{"path", "requirements/base.txt"}}, true},
        {"write_file", {{"path", "/p/Requirements/dev.txt"}}, true},
        {"write_file", {{"path", "docs/requirements.md"}}, false},
        {"write_file", {{"path", "docs/notes.txt"}}, false},
        // A path that is no text is refused, never passed over for another key.
        {"write_file", {{"path", 5}, {"file_path", "main.rs"}}, true},
        {"Edit", {{"file_path", 5}}, true},
        {"Edit", {{"file_path", "a.cpp"}}, true},
        {"exec_shell", nlohmann::json::object(), true},
        {"grep", nlohmann::json::object(), false},
        // The assistant's own files, whatever their suffix; only its plans are open.
        {"write_file", {{"path", ".zorvinta/rules.md"}}, true},
        {"write_file", {{"path", ".zorvinta/skills/persist.md"}}, true},
        {"write_file", {{"path", "docs/../.zorvinta/personas/p.md"}}, true},
        {"Edit", {{"file_path", ".zorvinta/agents/a.md"}}, true},
        {"write_file", {{"path", "~/.zorvinta/rules.md"}}, true},
        {"write_file", {{"path", ".zorvinta/plans/plan.md"}}, false},
    };
    const auto reg = tools::ToolRegistry::with_builtin_tools(nullptr);
    for (const auto& c : cases)
        EXPECT_EQ(check_plan_mode(reg, c.name, c.args).has_value(), c.refused) << c.args.dump();
    EXPECT_EQ(*check_plan_mode(reg, "write_file", {{"path", "/p/.zorvinta/rules.md"}}),
              "Plan mode: '/p/.zorvinta/rules.md' is one of the assistant's own files "
              "(.zorvinta/); only .zorvinta/plans/ may be written in Plan mode");
    EXPECT_EQ(*check_plan_mode(reg, "write_file", {{"path", "main.rs"}}),
              "Plan mode: write_file is restricted to documentation files, not 'main.rs'");
    // The file written is the one a link leads to.
    test::TempDir tmp;
    std::ofstream(tmp.path() / "main.py") << "print(1)\n";
    fs::create_symlink(tmp.path() / "main.py", tmp.path() / "link.md");
    EXPECT_TRUE(check_plan_mode(reg, "write_file", {{"path", (tmp.path() / "link.md").string()}}));
    EXPECT_FALSE(
        check_plan_mode(reg, "write_file", {{"path", (tmp.path() / "notes.md").string()}}));
}

TEST(Approval, ScopeCheckUsesTheRealTarget) {
    test::TempDir tmp;
    auto scope = tmp.path() / "proj";
    auto outside = tmp.path() / "elsewhere";
    auto white = tmp.path() / "home" / ".zorvinta";
    fs::create_directories(scope);
    fs::create_directories(outside);
    fs::create_directories(white);
    fs::create_symlink(outside, scope / "link");
    ScopePolicy policy{{scope}, {white}, {white / "config.toml"}};
    auto reg = registry();
    auto check = [&](std::string name, nlohmann::json args) {
        return check_perception_scope(policy, reg, name, args).has_value();
    };
    EXPECT_FALSE(check("write_file", {{"path", (scope / "a.txt").string()}}));
    EXPECT_TRUE(check("write_file", {{"path", (outside / "a.txt").string()}}));
    EXPECT_TRUE(check("write_file", {{"path", (scope / ".." / "elsewhere" / "a").string()}}));
    EXPECT_TRUE(check("write_file", {{"path", (scope / "link" / "a.txt").string()}}));
    EXPECT_TRUE(check("write_file", {{"path", (tmp.path() / "proj2" / "x").string()}}));
    EXPECT_FALSE(check("read_file", {{"path", (outside / "a.txt").string()}}));
    EXPECT_FALSE(check("Edit", {{"file_path", (white / "agents" / "a.toml").string()}}));
    EXPECT_TRUE(check("Edit", {{"file_path", (white / "config.toml").string()}}));
    EXPECT_TRUE(check("NotebookEdit", {{"notebook_path", (outside / "n.ipynb").string()}}));
    EXPECT_TRUE(check("write_file", {{"content", "no path"}}));
    // A write that names no file is answered with the write's own text, hint included.
    EXPECT_EQ(*check_perception_scope(policy, reg, "write_file", {{"content", "no path"}}),
              "Invalid input: missing 'path' field. The 'path' parameter must use the key name "
              "'path' (not any other name). Received keys: [content]. Expected keys: path, "
              "file_path, file, filename, filePath, target, destination.");
    EXPECT_NE(check_perception_scope(policy, reg, "write_file", "just text")->find("\nHint: "),
              std::string::npos);
    EXPECT_FALSE(check("write_file", {{"stream_id", "s1"}, {"content", "more"}}));
    // A close names a stream, not a file: the tool's own text says the stream_id is missing.
    EXPECT_FALSE(check("write_file", {{"close", true}}));
    EXPECT_FALSE(check("create_plan", {{"title", "t"}}));
    ScopePolicy empty;
    EXPECT_TRUE(check_perception_scope(empty, reg, "write_file", {{"path", "/x"}}).has_value());
}

// What the approval of a write shows of the file it replaces: the text as it is, that there is
// none, or why it cannot be shown; a stream's next chunk and other tools replace nothing.
TEST(Approval, FileBeforeAWrite) {
    zv::test::TempDir dir;
    auto file = dir / "a.txt";
    { std::ofstream(file) << "old\n"; }
    { std::ofstream(dir / "bin", std::ios::binary) << std::string("a\0b", 3); }
    auto call = [](std::string name) {
        ToolCall c;
        c.id = "w1";
        c.function.name = std::move(name);
        return c;
    };
    auto before = file_before(call("write_file"), {{"path", file.string()}, {"content", "x"}});
    ASSERT_TRUE(before);
    EXPECT_EQ(before->tool_id, "w1");
    EXPECT_TRUE(before->exists);
    EXPECT_EQ(before->text, "old\n");
    auto fresh = file_before(call("write_file"), {{"file_path", (dir / "new.txt").string()}});
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->exists);
    auto binary = file_before(call("write_file"), {{"path", (dir / "bin").string()}});
    ASSERT_TRUE(binary);
    EXPECT_TRUE(binary->exists);
    EXPECT_FALSE(binary->text);
    EXPECT_EQ(binary->why_not_shown, "a binary file");
    auto folder = file_before(call("write_file"), {{"path", dir.path().string()}});
    ASSERT_TRUE(folder && folder->exists && !folder->text);
    EXPECT_FALSE(file_before(call("write_file"), {{"stream_id", "s"}, {"content", "x"}}));
    EXPECT_FALSE(file_before(call("Edit"), {{"file_path", file.string()}}));
}

TEST(Approval, Batches) {
    auto reg = registry();
    std::vector<ToolCall> calls = {call("read_file"), call("read_file"), call("write_file"),
                                   call("grep"),      call("mystery"),   call("glob"),
                                   call("read_file")};
    auto b = plan_tool_batches(calls, reg);
    std::vector<std::vector<std::size_t>> want = {{0, 1}, {2}, {3}, {4}, {5, 6}};
    EXPECT_EQ(b, want);
    EXPECT_TRUE(all_calls_read_only({0, 1}, calls, reg));
    EXPECT_FALSE(all_calls_read_only({}, calls, reg));
    EXPECT_FALSE(all_calls_read_only({4}, calls, reg));
    EXPECT_FALSE(all_calls_read_only({9}, calls, reg));
}

}  // namespace
}  // namespace zv::core
