// Every tool the program registers, judged by the one gate in every mode on every road: whether
// the call is asked, runs unasked or is refused (and with what text). The expectation comes from
// what the tool declares the call does, through one table of rules over the declaration, so a new
// tool joins the table by declaring its effect; a tool that cannot say is caught as unknown.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/agent_def.hpp"
#include "engine_fixture.hpp"
#include "mcp/tool_proxy.hpp"
#include "support/scoped_env.hpp"

namespace zv::core::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using types::InteractionMode;

// What a declaration amounts to, in the order the rules look at it.
enum class Kind {
    Unknown,
    WorkTree,
    OwnFile,
    Command,
    Server,
    Backups,
    Governance,
    Stash,
    PageScript,
    CodeWrite,
    DocWrite,
    StartActing,   // a run that may use more than read-only tools
    StartReading,  // a run with read-only tools
    ReadsHosts,    // reads, hosts read from
    OwnState,      // the session's plan, a question, nothing
};

bool is_doc(const std::string& p) {
    for (auto ext : {".md", ".txt", ".html", ".adoc"})
        if (p.ends_with(ext)) return true;
    return false;
}

Kind kind_of(const tools::Effect& e, const CallEffect& resolved, bool own_write) {
    if (e.unknown) return Kind::Unknown;
    if (e.work_tree) return Kind::WorkTree;
    if (own_write) return Kind::OwnFile;
    if (e.command) return Kind::Command;
    if (e.server) return Kind::Server;
    if (e.backups) return Kind::Backups;
    if (e.governance) return Kind::Governance;
    if (e.stash) return Kind::Stash;
    if (e.page_script) return Kind::PageScript;
    for (const auto& w : e.writes)
        if (!is_doc(w)) return Kind::CodeWrite;
    if (!e.writes.empty()) return Kind::DocWrite;
    if (e.starts_run) {
        bool acting = false;
        for (const auto& s : resolved.starts)
            if (!s.def->tools || std::any_of(s.def->tools->begin(), s.def->tools->end(),
                                             [](const std::string& t) {
                                                 return t != "read_file" && t != "grep";
                                             }))
                acting = true;
        // A background start is asked like any call that acts: nobody can be asked later.
        return acting || resolved.background_start ? Kind::StartActing : Kind::StartReading;
    }
    if (!e.reads.empty() || !e.hosts.empty()) return Kind::ReadsHosts;
    return Kind::OwnState;
}

// Where someone can be asked: R runs unasked, A asks, P refused by Plan, X refused. Columns: Plan,
// Ask, Act, Yolo, Governance. A start in place of the call (an agent, a skill's sub-agent) is not
// made by a sub-agent nor by governance's lead: refused there, naming why (N).
const std::map<Kind, std::string> kAsking = {
    {Kind::Unknown, "AAAAA"},    {Kind::WorkTree, "PAAAA"},     {Kind::OwnFile, "PAARA"},
    {Kind::Command, "PAARA"},    {Kind::Server, "PAARA"},       {Kind::Backups, "PAARA"},
    {Kind::Governance, "PAARR"}, {Kind::Stash, "PRRRA"},        {Kind::PageScript, "PAARA"},
    {Kind::CodeWrite, "PAARA"},  {Kind::DocWrite, "RAARA"},     {Kind::StartActing, "RAARR"},
    {Kind::StartReading, "RRARR"}, {Kind::ReadsHosts, "RRARR"}, {Kind::OwnState, "RRRRR"},
};

const std::vector<InteractionMode> kModes = {InteractionMode::Plan, InteractionMode::Ask,
                                             InteractionMode::Act, InteractionMode::Yolo,
                                             InteractionMode::Governance};

struct Road {
    std::string name;
    bool can_ask;
    bool granted;  // an approved start named every tool of the table
    std::optional<std::string> agent;
};

// Where nobody can be asked, a call is judged as in Ask (Plan's refusals first); what would be
// asked runs under a grant, except the assistant's own files and the work tree, and is refused
// without one. Unknown is refused.
char unasked(char asking, char plan_col, bool plan, Kind k, bool granted) {
    if (plan && plan_col == 'P') return 'P';
    if (k == Kind::Unknown) return 'X';
    if (asking != 'A') return 'R';
    if (!granted || k == Kind::OwnFile || k == Kind::WorkTree) return 'X';
    return 'R';
}

struct TableRig {
    TableRig()
        : home("HOME", (base.path() / "home").string()), h([&](EngineSetup& s) {
              s.agents_dir = base.path() / "home" / ".zorvinta" / "agents";
          }) {
        fs::create_directories(base.path() / "home");
        agent::AgentManager(*h.engine->agents_dir)
            .save({"writer", "Writes", "You write", std::nullopt,
                   std::vector<std::string>{"write_file", "read_file"}, false});
        const auto skills = h.tmp.path() / ".zorvinta" / "skills";
        fs::create_directories(skills);
        std::ofstream(skills / "reviewer.md")
            << "---\nname: reviewer\ndescription: Reads\nrunAs: subagent\nallowed-tools: "
               "read_file, grep\n---\n\nYou review\n";
        std::ofstream(skills / "notes.md")
            << "---\nname: notes\ndescription: Notes\n---\n\nTake notes\n";
        h.engine->register_governance_tools();
        h.engine->register_wait_tool();
        h.engine->register_agent_tools();
        h.engine->register_agent_cache_tools();
        h.engine->tool_registry.register_tool(std::make_shared<mcp::McpToolProxy>(
            "fs", "list_dir", "lists", json::object(), nullptr));
    }
    zv::test::TempDir base;
    zv::test::ScopedEnv home;
    EngineHarness h;
};

TEST(GateTable, EveryToolInEveryModeOnEveryRoad) {
    TableRig rig;
    const auto p = rig.h.tmp.path();
    auto at = [&](const char* rel) { return (p / rel).string(); };
    fs::create_directories(p / "src");
    std::ofstream(p / "src" / "a.py") << "x = 1\n";
    // Calls for the tools that need arguments to say what they do; any other tool is called
    // with none.
    const std::multimap<std::string, json> samples = {
        {"read_file", {{"path", at("src/a.py")}, {"intent", "look"}}},
        {"write_file", {{"path", at("src/a.py")}, {"content", "y"}}},
        {"write_file", {{"path", at("notes.md")}, {"content", "y"}}},
        {"write_file", {{"path", at(".zorvinta/rules.md")}, {"content", "y"}}},
        {"Edit", {{"file_path", at("src/a.py")}, {"old_string", "x"}, {"new_string", "z"}}},
        {"MultiEdit",
         {{"file_path", at("src/a.py")},
          {"operations", json::array({{{"old_string", "x"}, {"new_string", "z"}}})}}},
        {"NotebookEdit", {{"notebook_path", at("n.ipynb")}, {"new_source", "1"}}},
        {"glob", {{"pattern", "*.py"}, {"path", p.string()}}},
        {"grep", {{"pattern", "x"}, {"path", p.string()}}},
        {"ls", {{"path", p.string()}}},
        {"web_fetch", {{"url", "http://example.com/a"}}},
        {"browser_fetch", {{"url", "http://example.com/a"}}},
        {"browser_fetch", {{"url", "http://example.com/a"}, {"inject_js", "fetch('/x')"}}},
        {"chrome_agent", {{"action", "navigate"}, {"url", "http://example.com"}}},
        {"image_to_text", {{"path", at("i.png")}}},
        {"exec_shell", {{"command", "touch x"}}},
        {"run_background", {{"operation", "start"}, {"command", "sleep 1"}}},
        {"run_background",
         {{"operation", "start_agent"}, {"agent_name", "writer"}, {"input", "go"}}},
        {"run_background", {{"operation", "list"}}},
        {"checkpoint", {{"operation", "create"}}},
        {"checkpoint", {{"operation", "restore"}, {"id", "1"}}},
        {"checkpoint", {{"operation", "list"}}},
        {"undo_file", {{"operation", "restore"}, {"path", at("src/a.py")}}},
        {"undo_file", {{"operation", "list"}, {"path", at("src/a.py")}}},
        {"undo_file", {{"operation", "clean"}}},
        {"ask_user", {{"question", "which?"}}},
        {"run_skill", {{"name", "reviewer"}}},
        {"run_skill", {{"name", "notes"}}},
        {"install_skill",
         {{"name", "x"}, {"description", "d"}, {"content", "c"}, {"scope", "project"}}},
        {"install_skill",
         {{"name", "y"}, {"description", "d"}, {"content", "c"}, {"scope", "user"}}},
        {"agent-writer", {{"input", "go"}}},
    };
    std::vector<std::pair<std::string, json>> calls;
    for (const auto& name : rig.h.engine->tool_registry.names()) {
        auto [b, e] = samples.equal_range(name);
        if (b == e) calls.emplace_back(name, json::object());
        for (auto it = b; it != e; ++it) calls.emplace_back(name, it->second);
    }
    // The families every road meets are all there.
    for (const char* must : {"exec_shell", "install_skill", "checkpoint", "undo_file", "list_dir",
                             "agent-writer", "govern_dispatch", "run_background", "wait"})
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                                [&](const auto& c) { return c.first == must; }))
            << must;

    ScopePolicy policy;
    policy.scope_folders = {p};
    policy.whitelisted_dirs = {rig.base.path() / "home" / ".zorvinta"};
    const auto starts = rig.h.engine->start_lookup();
    const std::vector<Road> roads = {
        {"main", true, false, std::nullopt},
        {"foreground agent", true, false, "helper"},
        {"background run (approved start)", false, true, "writer"},
        {"/agent run (approved)", false, true, "writer"},
        {"spawned, nothing approved", false, false, "writer"},
        {"governance worker (approved dispatch)", false, true, "writer"},
    };
    RunGrant every = grant_of(std::nullopt);
    for (const auto& [tool, args] : calls) {
        for (std::size_t m = 0; m < kModes.size(); ++m) {
            for (const auto& road_case : roads) {
                SCOPED_TRACE(fmt::format("{} {} in {} on the {} road", tool, args.dump(),
                                         types::mode_name(kModes[m]), road_case.name));
                GateRoad road;
                road.registry = &rig.h.engine->tool_registry;
                road.mode = kModes[m];
                road.policy = &policy;
                road.base = p;
                road.starts = starts.get();
                road.agent = road_case.agent;
                road.can_ask = road_case.can_ask;
                road.grant = road_case.granted ? &every : nullptr;
                const bool lead = !road_case.agent && kModes[m] == InteractionMode::Governance;
                if (road_case.agent || lead) road.no_starts = "Not started here";
                auto effect = resolve_call(road, tool, args);
                if (effect.refusal) {
                    // Only a start this road does not make is refused before judging.
                    EXPECT_TRUE(road.no_starts && effect.declared.starts_run) << *effect.refusal;
                    EXPECT_TRUE(effect.refusal->starts_with("Not started here: ")) << *effect.refusal;
                    EXPECT_EQ(effect.card_name.find("starts"), std::string::npos);
                    continue;
                }
                const auto kind =
                    kind_of(effect.declared, effect, writes_own_files(effect.declared));
                const auto& row = kAsking.at(kind);
                char want = row[m];
                if (!road_case.can_ask) {
                    // Nobody to ask: Plan and Act judge like Ask.
                    const std::size_t col = kModes[m] == InteractionMode::Plan ||
                                                    kModes[m] == InteractionMode::Act
                                                ? 1
                                                : m;
                    want = unasked(row[col], row[0], kModes[m] == InteractionMode::Plan, kind,
                                   road_case.granted);
                }
                auto v = judge_call(road, effect);
                const char got = v.refusal ? (v.refusal->starts_with("Plan mode") ? 'P' : 'X')
                                 : v.ask   ? 'A'
                                           : 'R';
                EXPECT_EQ(got, want) << "kind " << static_cast<int>(kind) << ": "
                                     << v.refusal.value_or("");
                if (got == 'X' && !road_case.can_ask)
                    EXPECT_NE(v.refusal->find("nobody can be asked"), std::string::npos)
                        << *v.refusal;
            }
        }
    }
}

}  // namespace
}  // namespace zv::core::test
