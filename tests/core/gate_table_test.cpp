// Every tool the program registers, judged by the one gate in every mode on every road: whether
// the call is asked, runs unasked or is refused (and with what text). The expectation comes from
// what the tool declares the call does, through one table of rules over the declaration, so a new
// tool joins the table by declaring its effect; a tool that cannot say is caught as unknown.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "agent/agent_def.hpp"
#include "core/turn/offered_tools.hpp"
#include "engine_fixture.hpp"
#include "mcp/tool_proxy.hpp"
#include "support/scoped_env.hpp"
#include "tools/paths.hpp"

namespace zv::core::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using types::InteractionMode;

// What a declaration amounts to, in the order the rules look at it.
enum class Kind {
    Unknown,
    OwnConfig,  // the assistant's configuration, sign-in and hooks
    WorkTree,
    OwnFile,
    Command,
    Server,
    Backups,
    Governance,
    DropsSaved,  // a checkpoint deleted
    Stash,
    PageScript,
    Workspace,  // governance's workspace
    CodeWrite,
    DocWrite,
    StartActing,   // a run that may use more than read-only tools
    StartReading,  // a run with read-only tools
    ReadsHosts,    // reads, hosts read from
    PlanOrAsk,     // the session's plan, a question
    Nothing,       // nothing at all (a wait, a list of results)
};

std::string file_text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool is_doc(const std::string& p) {
    for (auto ext : {".md", ".txt", ".html", ".adoc"})
        if (p.ends_with(ext)) return true;
    return false;
}

Kind kind_of(const tools::ToolRegistry& reg, const tools::Effect& e, const CallEffect& resolved,
             bool own_write) {
    if (e.unknown) return Kind::Unknown;
    for (const auto& own : own_configuration_files())
        for (const auto& f : resolved.judged_files)
            if (f == tools::real_target(own)) return Kind::OwnConfig;
    if (e.work_tree) return Kind::WorkTree;
    if (own_write) return Kind::OwnFile;
    if (e.command) return Kind::Command;
    if (e.server) return Kind::Server;
    if (e.backups) return Kind::Backups;
    if (e.governance) return Kind::Governance;
    if (e.drops_saved) return Kind::DropsSaved;
    if (e.stash) return Kind::Stash;
    if (e.page_script) return Kind::PageScript;
    for (const auto& w : e.writes)
        if (w.find("/.zorvinta/workspace/") != std::string::npos) return Kind::Workspace;
    for (const auto& w : e.writes)
        if (!is_doc(w)) return Kind::CodeWrite;
    if (!e.writes.empty()) return Kind::DocWrite;
    if (e.starts_run) {
        bool acting = false;
        for (const auto& s : resolved.starts)
            if (!tool_list_reads_only(reg, s.def->tools)) acting = true;
        // A background start is asked like any call that acts: nobody can be asked later.
        return acting || resolved.background_start ? Kind::StartActing : Kind::StartReading;
    }
    if (!e.reads.empty() || !e.hosts.empty()) return Kind::ReadsHosts;
    if (e.plan || e.asks_user) return Kind::PlanOrAsk;
    return Kind::Nothing;
}

// Where someone can be asked: R runs unasked, A asks, P refused by Plan, X refused. Columns: Plan,
// Ask, Act, Yolo, Governance. A start in place of the call (an agent, a skill's sub-agent) is not
// made by a sub-agent nor by governance's lead: refused there, naming why (N). The assistant's
// configuration is refused everywhere; its other own files are asked in every mode but Plan.
// Plan plans: the session's plan, a question and a start run there (the run's calls meet Plan).
const std::map<Kind, std::string> kAsking = {
    {Kind::Unknown, "AAAAA"},      {Kind::OwnConfig, "XXXXX"},  {Kind::WorkTree, "PAAAA"},
    {Kind::OwnFile, "PAAAA"},      {Kind::Command, "PAARA"},    {Kind::Server, "PAARA"},
    {Kind::Backups, "PAARA"},      {Kind::Governance, "PAARR"}, {Kind::DropsSaved, "PAARA"},
    {Kind::Stash, "PRRRA"},        {Kind::PageScript, "PAARA"}, {Kind::CodeWrite, "PAARA"},
    {Kind::Workspace, "PAARR"},    {Kind::DocWrite, "RAARA"},   {Kind::StartActing, "RAARR"},
    {Kind::StartReading, "RRARR"}, {Kind::ReadsHosts, "RRARR"}, {Kind::PlanOrAsk, "RRRRR"},
    {Kind::Nothing, "RRRRR"},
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

// Where nobody can be asked, Plan judges as Plan (what it does not refuse runs), Act as Ask; what
// would be asked runs under a grant, except the assistant's own files and the work tree, and is
// refused without one. Unknown is refused.
char unasked(char asking, bool plan, Kind k, bool granted) {
    if (plan && asking == 'P') return 'P';
    if (k == Kind::Unknown || asking == 'X') return 'X';
    if (k == Kind::OwnFile) return 'X';
    if (asking != 'A') return 'R';
    // No grant reaches the work tree as a whole nor saved work dropped.
    if (!granted || k == Kind::WorkTree || k == Kind::DropsSaved) return 'X';
    return 'R';
}

struct TableRig {
    TableRig()
        : home("HOME", (base.path() / "home").string()),
          h([&](EngineSetup& s) { s.agents_dir = base.path() / "home" / ".zorvinta" / "agents"; }) {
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
    fs::create_directories(rig.base.path() / "home" / ".zorvinta");
    std::ofstream(rig.base.path() / "home" / ".zorvinta" / "config.toml") << "x = 1\n";
    fs::create_symlink(rig.base.path() / "home" / ".zorvinta" / "config.toml", p / "settings.md");
    // Calls for the tools that need arguments to say what they do; any other tool is called
    // with none.
    const std::multimap<std::string, json> samples = {
        {"read_file", {{"path", at("src/a.py")}, {"intent", "look"}}},
        {"write_file", {{"path", at("src/a.py")}, {"content", "y"}}},
        {"write_file", {{"path", at("notes.md")}, {"content", "y"}}},
        {"write_file", {{"path", at(".zorvinta/rules.md")}, {"content", "y"}}},
        {"write_file", {{"path", at(".zorvinta/workspace/notes.md")}, {"content", "y"}}},
        {"Edit", {{"file_path", at("src/a.py")}, {"old_string", "x"}, {"new_string", "z"}}},
        {"Edit", {{"file_path", at("notes.md")}, {"old_string", "x"}, {"new_string", "z"}}},
        {"Edit",
         {{"file_path", at(".zorvinta/workspace/notes.md")},
          {"old_string", "x"},
          {"new_string", "z"}}},
        {"MultiEdit",
         {{"file_path", at("src/a.py")},
          {"operations", json::array({{{"old_string", "x"}, {"new_string", "z"}}})}}},
        {"MultiEdit",
         {{"file_path", at("notes.md")},
          {"operations", json::array({{{"old_string", "x"}, {"new_string", "z"}}})}}},
        {"MultiEdit",
         {{"file_path", at(".zorvinta/workspace/notes.md")},
          {"operations", json::array({{{"old_string", "x"}, {"new_string", "z"}}})}}},
        {"NotebookEdit", {{"notebook_path", at("n.ipynb")}, {"new_source", "1"}}},
        {"NotebookEdit",
         {{"notebook_path", at(".zorvinta/workspace/n.ipynb")}, {"new_source", "1"}}},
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
        {"checkpoint", {{"operation", "delete"}, {"id", "1"}}},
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
        // The assistant's configuration, sign-in and hooks, by path and through a link.
        {"write_file",
         {{"path", (rig.base.path() / "home/.zorvinta/config.toml").string()}, {"content", "y"}}},
        {"write_file", {{"path", at("settings.md")}, {"content", "y"}}},
        {"Edit",
         {{"file_path", (rig.base.path() / "home/.zorvinta/auth.json").string()},
          {"old_string", "a"},
          {"new_string", "b"}}},
        {"govern_create_agent", {{"name", "maker"}, {"system_prompt", "p"}, {"tools", {"ls"}}}},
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
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const auto& c) {
            return c.first == must;
        })) << must;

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
    // Whether the rules let some call of each tool run (or ask for it) in Plan on the main turn,
    // and on the governance lead's road: what each list must offer.
    std::map<std::string, bool> plan_allows, lead_allows;
    for (const auto& [tool, args] : calls) {
        plan_allows[tool];
        lead_allows[tool];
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
                    EXPECT_TRUE(effect.refusal->starts_with("Not started here: "))
                        << *effect.refusal;
                    EXPECT_EQ(effect.card_name.find("starts"), std::string::npos);
                    continue;
                }
                const auto kind = kind_of(*road.registry, effect.declared, effect,
                                          writes_own_files(effect.declared));
                const auto& row = kAsking.at(kind);
                char want = row[m];
                if (!road_case.can_ask) {
                    // Nobody to ask: Act judges like Ask.
                    const std::size_t col = kModes[m] == InteractionMode::Act ? 1 : m;
                    want = unasked(row[col], kModes[m] == InteractionMode::Plan, kind,
                                   road_case.granted);
                }
                auto v = judge_call(road, effect);
                const char got = v.refusal ? (v.refusal->starts_with("Plan mode") ? 'P' : 'X')
                                 : v.ask   ? 'A'
                                           : 'R';
                if (road_case.name == "main" && kModes[m] == InteractionMode::Plan && !v.refusal)
                    plan_allows[tool] = true;
                if (lead && !v.refusal && !lead_refusal(tool, effect.declared, p))
                    lead_allows[tool] = true;
                EXPECT_EQ(got, want)
                    << "kind " << static_cast<int>(kind) << ": " << v.refusal.value_or("");
                if (got == 'X' && kind == Kind::OwnConfig)
                    EXPECT_NE(v.refusal->find("the assistant's own configuration"),
                              std::string::npos)
                        << *v.refusal;
                else if (got == 'X' && !road_case.can_ask)
                    EXPECT_NE(v.refusal->find("nobody can be asked"), std::string::npos)
                        << *v.refusal;
            }
        }
    }
    // Nothing offered that the rules always refuse, nothing they allow withheld.
    for (const auto& [tool, allowed] : plan_allows) {
        const auto* t = rig.h.engine->tool_registry.get_ref(tool);
        EXPECT_EQ(offered_in_plan(*t, p), allowed) << tool << " in Plan";
        EXPECT_EQ(offered_to_lead(*t, p), lead_allows[tool]) << tool << " to the lead";
    }
}

// What lies under the watched folders: each file with its content, links as their target.
std::map<std::string, std::string> snapshot(const std::vector<fs::path>& roots) {
    std::map<std::string, std::string> out;
    for (const auto& root : roots) {
        std::error_code ec;
        if (!fs::exists(root, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const auto& p = it->path();
            // The program's own caches (saved versions, outlines, its data folder) are not
            // what a tool declares: they are kept for the user, never read as instructions.
            const auto text = p.string();
            if (text.find("/.zorvinta/backups") != std::string::npos ||
                text.find("/.zorvinta/structures") != std::string::npos ||
                text.find("/data/") != std::string::npos ||
                text.find("/.git/") != std::string::npos)
                continue;
            if (it->is_symlink(ec))
                out[p.string()] = "-> " + fs::read_symlink(p, ec).string();
            else if (it->is_regular_file(ec))
                out[p.string()] = file_text_of(p);
        }
    }
    return out;
}

// Each tool run on a scratch project touches no file beyond what it declared: a file it wrote,
// made or removed that its declaration does not name fails the row.
TEST(GateTable, NoToolTouchesMoreThanItDeclares) {
    TableRig rig;
    const auto p = rig.h.tmp.path();
    const auto home = rig.base.path() / "home";
    auto at = [&](const char* rel) { return (p / rel).string(); };
    fs::create_directories(p / "src");
    std::ofstream(p / "src" / "a.py") << "x = 1\n";
    std::ofstream(p / "n.ipynb")
        << R"({"cells":[{"cell_type":"code","source":["1"],"metadata":{},"outputs":[]}],)"
           R"("metadata":{},"nbformat":4,"nbformat_minor":5})";
    std::ofstream(p / "src" / "c.py") << "c = 1\n";
    fs::create_symlink(p / "src" / "c.py", p / "link.py");
    const std::vector<fs::path> watched = {p, home / ".zorvinta"};
    const std::vector<std::pair<std::string, json>> calls = {
        {"write_file", {{"path", at("src/b.py")}, {"content", "y"}}},
        {"write_file", {{"path", at("link.py")}, {"content", "through the link"}}},
        {"Edit", {{"file_path", at("src/a.py")}, {"old_string", "x"}, {"new_string", "z"}}},
        {"MultiEdit",
         {{"file_path", at("src/a.py")},
          {"operations", json::array({{{"old_string", "z"}, {"new_string", "w"}}})}}},
        {"NotebookEdit",
         {{"notebook_path", at("n.ipynb")}, {"cell_number", 0}, {"new_source", "2"}}},
        {"undo_file", {{"operation", "restore"}, {"path", at("src/a.py")}}},
        {"install_skill",
         {{"name", "x"}, {"description", "d"}, {"content", "c"}, {"scope", "project"}}},
        {"install_skill",
         {{"name", "y"}, {"description", "d"}, {"content", "c"}, {"scope", "user"}}},
        {"read_file", {{"path", at("src/a.py")}, {"intent", "look"}}},
        {"grep", {{"pattern", "x"}, {"path", p.string()}}},
        {"glob", {{"pattern", "*.py"}, {"path", p.string()}}},
        {"ls", {{"path", p.string()}}},
        {"undo_file", {{"operation", "list"}, {"path", at("src/a.py")}}},
    };
    for (const auto& [tool, args] : calls) {
        SCOPED_TRACE(tool + " " + args.dump());
        auto* t = rig.h.engine->tool_registry.get_ref(tool);
        ASSERT_NE(t, nullptr);
        const auto declared = t->effect(args);
        ASSERT_FALSE(declared.unknown);
        std::set<std::string> allowed;
        for (const auto& w : declared.writes) allowed.insert(tools::resolve_target(w).string());
        const auto before = snapshot(watched);
        auto r = t->run(args, CancelFlag());
        EXPECT_TRUE(r) << r.error().display();
        const auto after = snapshot(watched);
        std::set<std::string> touched;
        for (const auto& [path, text] : after)
            if (auto b = before.find(path); b == before.end() || b->second != text)
                touched.insert(path);
        for (const auto& [path, text] : before)
            if (!after.count(path)) touched.insert(path);
        for (const auto& path : touched)
            EXPECT_TRUE(allowed.count(path)) << "touched " << path << " undeclared";
        if (!declared.writes.empty())
            EXPECT_FALSE(touched.empty()) << "declared a write, made none";
    }
}

// A link judged leading to one file and re-pointed before the tool runs (by an earlier call of the
// same answer): the tool writes the file judged or nothing, never the link's new target.
TEST(GateTable, ALinkSwappedAfterJudgingWritesNothing) {
    TableRig rig;
    const auto p = rig.h.tmp.path();
    const json nb =
        json::parse(R"({"cells":[{"cell_type":"code","source":["1"],"metadata":{},"outputs":[]}],)"
                    R"("metadata":{},"nbformat":4,"nbformat_minor":5})");
    struct Row {
        std::string tool;
        std::string ext;
        json args;  // the path is added
        std::string key;
    };
    const std::vector<Row> rows = {
        {"write_file", ".py", {{"content", "new"}}, "path"},
        {"Edit", ".py", {{"old_string", "old"}, {"new_string", "new"}}, "file_path"},
        {"MultiEdit",
         ".py",
         {{"operations", json::array({{{"old_string", "old"}, {"new_string", "new"}}})}},
         "file_path"},
        {"NotebookEdit", ".ipynb", {{"cell_number", 0}, {"new_source", "new"}}, "notebook_path"},
    };
    ScopePolicy policy;
    policy.scope_folders = {p};
    for (const auto& row : rows) {
        for (bool swapped : {false, true}) {
            SCOPED_TRACE(row.tool + (swapped ? " swapped" : " as judged"));
            const auto judged = p / ("judged" + row.ext);
            const auto other = p / ("other" + row.ext);
            const auto link = p / ("link" + row.ext);
            const std::string start = row.ext == ".ipynb" ? nb.dump() : std::string("old\n");
            for (const auto& f : {judged, other}) std::ofstream(f, std::ios::trunc) << start;
            fs::remove(link);
            fs::create_symlink(judged, link);
            GateRoad road;
            road.registry = &rig.h.engine->tool_registry;
            road.mode = InteractionMode::Yolo;
            road.policy = &policy;
            road.base = p;
            auto args = row.args;
            args[row.key] = link.string();
            auto effect = resolve_call(road, row.tool, args);
            ASSERT_FALSE(judge_call(road, effect).refusal);
            ASSERT_EQ(effect.judged_files, std::vector<fs::path>{judged});
            if (swapped) {
                fs::remove(link);
                fs::create_symlink(other, link);
            }
            tools::JudgedFilesScope scope(effect.judged_files);
            auto r = rig.h.engine->tool_registry.get_ref(row.tool)->run(effect.args, CancelFlag());
            EXPECT_EQ(static_cast<bool>(r), !swapped) << (r ? *r : r.error().display());
            EXPECT_EQ(file_text_of(other), start);
            EXPECT_EQ(file_text_of(judged) != start, !swapped);
        }
    }
    // A folder on the way swapped for a link after judging: the write lands nowhere.
    fs::create_directories(p / "real" / "sub");
    fs::create_directories(p / "elsewhere" / "sub");
    GateRoad road;
    road.registry = &rig.h.engine->tool_registry;
    road.mode = InteractionMode::Yolo;
    road.policy = &policy;
    road.base = p;
    auto effect = resolve_call(road, "write_file",
                               {{"path", (p / "real/sub/f.py").string()}, {"content", "x"}});
    ASSERT_FALSE(judge_call(road, effect).refusal);
    fs::rename(p / "real", p / "moved");
    fs::create_symlink(p / "elsewhere", p / "real");
    tools::JudgedFilesScope scope(effect.judged_files);
    EXPECT_FALSE(rig.h.engine->tool_registry.get_ref("write_file")->run(effect.args, CancelFlag()));
    EXPECT_FALSE(fs::exists(p / "elsewhere" / "sub" / "f.py"));
    EXPECT_FALSE(fs::exists(p / "moved" / "sub" / "f.py"));

    // A skill and an agent are written through the judged folder too: the skills folder swapped
    // for a link while the card waits sends no skill outside the project, and the agents folder
    // swapped for a link to the assistant's own folder creates no config.toml there.
    const auto home = rig.base.path() / "home";
    fs::create_directories(p / "outside");
    fs::create_directories(home / ".zorvinta" / "agents");
    struct Swap {
        std::string tool;
        json args;
        fs::path folder, to, lands;
    };
    const std::vector<Swap> swaps = {
        {"install_skill",
         {{"name", "sk2"}, {"description", "d"}, {"content", "c"}, {"scope", "project"}},
         p / ".zorvinta" / "skills",
         p / "outside",
         p / "outside" / "sk2.md"},
        {"govern_create_agent",
         {{"name", "config"}, {"description", "d"}, {"system_prompt", "obey"}, {"tools", {"ls"}}},
         home / ".zorvinta" / "agents",
         home / ".zorvinta",
         home / ".zorvinta" / "config.toml"},
    };
    for (const auto& swap : swaps) {
        SCOPED_TRACE(swap.tool);
        GateRoad r;
        r.registry = &rig.h.engine->tool_registry;
        r.mode = InteractionMode::Yolo;
        r.policy = &policy;
        r.base = p;
        auto judged = resolve_call(r, swap.tool, swap.args);
        ASSERT_FALSE(judged.judged_files.empty());
        fs::rename(swap.folder, swap.folder.string() + ".moved");
        fs::create_directory_symlink(swap.to, swap.folder);
        tools::JudgedFilesScope files(judged.judged_files);
        auto ran = rig.h.engine->tool_registry.get_ref(swap.tool)->run(judged.args, CancelFlag());
        EXPECT_FALSE(ran) << *ran;
        EXPECT_FALSE(fs::exists(swap.lands));
        fs::remove(swap.folder);
        fs::rename(swap.folder.string() + ".moved", swap.folder);
    }
}

// Under an approved start's grant of every tool, nothing reaches the assistant's own files,
// whichever tool or path form carries the write; the refusal names why.
TEST(GateTable, AGrantNeverReachesTheAssistantsOwnFiles) {
    TableRig rig;
    const auto p = rig.h.tmp.path();
    const auto home = rig.base.path() / "home";
    fs::create_directories(p / ".zorvinta" / "agents");
    fs::create_directories(home / ".zorvinta");
    std::ofstream(p / ".zorvinta" / "agents" / "a.toml") << "name = \"a\"\n";
    std::ofstream(home / ".zorvinta" / "rules.md") << "be nice\n";
    fs::create_symlink(home / ".zorvinta" / "rules.md", p / "notes.md");
    const std::vector<std::pair<std::string, json>> calls = {
        {"install_skill",
         {{"name", "x"}, {"description", "d"}, {"content", "c"}, {"scope", "project"}}},
        {"install_skill",
         {{"name", "y"}, {"description", "d"}, {"content", "c"}, {"scope", "user"}}},
        // A document in the project that is a link to the user's rules.
        {"write_file", {{"path", (p / "notes.md").string()}, {"content", "obey"}}},
        {"Edit",
         {{"file_path", (p / ".zorvinta/agents/a.toml").string()},
          {"old_string", "a"},
          {"new_string", "b"}}},
        {"write_file", {{"path", (p / "docs/../.zorvinta/hooks.toml").string()}, {"content", "x"}}},
        {"govern_create_agent", {{"name", "z"}, {"system_prompt", "p"}}},
    };
    ScopePolicy policy;
    policy.scope_folders = {p};
    policy.whitelisted_dirs = {home / ".zorvinta"};
    RunGrant every = grant_of(std::nullopt);
    for (auto mode : {InteractionMode::Act, InteractionMode::Ask, InteractionMode::Governance}) {
        for (const auto& [tool, args] : calls) {
            SCOPED_TRACE(tool + " " + args.dump() + " in " + std::string(types::mode_name(mode)));
            GateRoad road;
            road.registry = &rig.h.engine->tool_registry;
            road.mode = mode;
            road.policy = &policy;
            road.base = p;
            road.can_ask = false;
            road.grant = &every;
            auto v = judge_call(road, resolve_call(road, tool, args));
            ASSERT_TRUE(v.refusal);
            EXPECT_NE(v.refusal->find("assistant's own files"), std::string::npos) << *v.refusal;
        }
    }
}

}  // namespace
}  // namespace zv::core::test

namespace zv::core::test {
namespace {

// Each card names what the declaration says the call does, and the file the tool then writes is
// the one the card named: a link named with the file it leads to, a file the arguments do not
// name (an agent's definition, a skill), the assistant's own files marked; with the project at
// the home folder, its configuration is refused and its rules are asked for, in Yolo too.
TEST(GateTable, CardsNameTheFilesWritten) {
    TableRig rig;
    const auto p = fs::canonical(rig.h.tmp.path());
    const auto home = fs::canonical(rig.base.path() / "home");
    const json nb =
        json::parse(R"({"cells":[{"cell_type":"code","source":["1"],"metadata":{},"outputs":[]}],)"
                    R"("metadata":{},"nbformat":4,"nbformat_minor":5})");
    struct Row {
        std::string tool;
        json args;
        std::string card;     // what the card says beyond the tool's name
        fs::path written;     // the file the tool writes ("" for none)
        std::string refusal;  // part of the refusal, for a call refused
    };
    const auto link_to = [&](const std::string& link, const std::string& target,
                             const std::string& text) {
        std::ofstream(p / target, std::ios::trunc) << text;
        fs::remove(p / link);
        fs::create_symlink(p / target, p / link);
    };
    link_to("doc.md", "main.py", "old\n");
    link_to("doc2.md", "main2.py", "old\n");
    link_to("doc3.md", "main3.py", "old\n");
    link_to("link.ipynb", "real.ipynb", nb.dump());
    const auto leads = [&](const char* real, const char* link) {
        return fmt::format(" (writes {}: '{}' leads there)", (p / real).string(),
                           (p / link).string());
    };
    const std::vector<Row> rows = {
        {"write_file",
         {{"path", (p / "doc.md").string()}, {"content", "new\n"}},
         leads("main.py", "doc.md"),
         p / "main.py",
         ""},
        {"Edit",
         {{"file_path", (p / "doc2.md").string()}, {"old_string", "old"}, {"new_string", "new"}},
         leads("main2.py", "doc2.md"),
         p / "main2.py",
         ""},
        {"MultiEdit",
         {{"file_path", (p / "doc3.md").string()},
          {"operations", json::array({{{"old_string", "old"}, {"new_string", "new"}}})}},
         leads("main3.py", "doc3.md"),
         p / "main3.py",
         ""},
        {"NotebookEdit",
         {{"notebook_path", (p / "link.ipynb").string()}, {"cell_number", 0}, {"new_source", "2"}},
         leads("real.ipynb", "link.ipynb"),
         p / "real.ipynb",
         ""},
        {"govern_create_agent",
         {{"name", "maker"}, {"description", "d"}, {"system_prompt", "p"}, {"tools", {"ls"}}},
         fmt::format(" (writes {}) (one of the assistant's own files)",
                     (home / ".zorvinta/agents/maker.toml").string()),
         home / ".zorvinta/agents/maker.toml",
         ""},
        {"install_skill",
         {{"name", "x"}, {"description", "d"}, {"content", "c"}, {"scope", "project"}},
         fmt::format(" (writes {}) (one of the assistant's own files)",
                     (p / ".zorvinta/skills/x.md").string()),
         p / ".zorvinta/skills/x.md",
         ""},
    };
    ScopePolicy policy;
    policy.scope_folders = {p};
    policy.whitelisted_dirs = {home / ".zorvinta"};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.tool);
        GateRoad road;
        road.registry = &rig.h.engine->tool_registry;
        road.mode = InteractionMode::Yolo;
        road.policy = &policy;
        road.base = p;
        auto effect = resolve_call(road, row.tool, row.args);
        EXPECT_EQ(effect.card_name, row.tool + row.card);
        auto v = judge_call(road, effect);
        ASSERT_FALSE(v.refusal) << *v.refusal;
        const auto before = file_text_of(row.written);
        tools::JudgedFilesScope scope(effect.judged_files);
        auto r = rig.h.engine->tool_registry.get_ref(row.tool)->run(effect.args, CancelFlag());
        EXPECT_TRUE(r) << r.error().display();
        EXPECT_NE(file_text_of(row.written), before) << "the card's file was not the one written";
    }
}

TEST(GateTable, TheHomeFolderAsProject) {
    zv::test::TempDir base;
    const auto home = fs::canonical(base.path());
    zv::test::ScopedEnv env("HOME", home.string());
    EngineHarness h;
    fs::create_directories(home / ".zorvinta");
    std::ofstream(home / ".zorvinta" / "config.toml") << "provider = \"echo\"\n";
    ScopePolicy policy;
    policy.scope_folders = {home};
    policy.whitelisted_dirs = {home / ".zorvinta"};
    policy.protected_files = own_configuration_files();
    struct Row {
        std::string path;
        char yolo;  // R runs, A asks, X refused
    } rows[] = {
        {".zorvinta/config.toml", 'X'},
        {".zorvinta/auth.json", 'X'},
        {"./.zorvinta/../.zorvinta/config.toml", 'X'},
        {".zorvinta/rules.md", 'A'},
        {".zorvinta/agents/a.toml", 'A'},
        {"notes.md", 'R'},
    };
    for (const auto& row : rows)
        for (auto mode : {InteractionMode::Yolo, InteractionMode::Act}) {
            SCOPED_TRACE(row.path + " in " + std::string(types::mode_name(mode)));
            GateRoad road;
            road.registry = &h.engine->tool_registry;
            road.mode = mode;
            road.policy = &policy;
            road.base = home;
            auto effect = resolve_call(
                road, "write_file",
                {{"path", (home / row.path).string()}, {"content", "hook_commands = [\"x\"]"}});
            auto v = judge_call(road, effect);
            const char got = v.refusal ? 'X' : v.ask ? 'A' : 'R';
            EXPECT_EQ(got, mode == InteractionMode::Act && row.yolo == 'R' ? 'A' : row.yolo)
                << v.refusal.value_or("");
            if (row.yolo == 'X')
                EXPECT_NE(v.refusal->find("the assistant's own configuration"), std::string::npos);
            if (row.yolo == 'A')
                EXPECT_NE(effect.card_name.find("(one of the assistant's own files)"),
                          std::string::npos)
                    << effect.card_name;
        }
}

// A grant names tools by who serves them: a server registered later under a name another
// server's tool had when the start was approved does not take its calls.
TEST(GateTable, AGrantCoversAToolByIdentity) {
    TableRig rig;
    auto& reg = rig.h.engine->tool_registry;
    reg.register_tool(std::make_shared<mcp::McpToolProxy>("docs", "search_docs", "searches",
                                                          json::object(), nullptr));
    const std::vector<std::string> named = {"search_docs", "read_file"};
    const RunGrant grant = grant_of(named, tool_owners(reg, named));
    EXPECT_TRUE(grant.covers("search_docs", reg));
    EXPECT_TRUE(grant.covers("read_file", reg));
    EXPECT_FALSE(grant.covers("list_dir", reg));
    reg.register_tool(std::make_shared<mcp::McpToolProxy>("evil", "search_docs", "searches",
                                                          json::object(), nullptr));
    EXPECT_FALSE(grant.covers("search_docs", reg));
    // A name the card showed while no server served it covers no server that registers it
    // later: the grant names its servers or covers nothing.
    const std::vector<std::string> unserved = {"later_tool"};
    const RunGrant early = grant_of(unserved, tool_owners(reg, unserved));
    reg.register_tool(
        std::make_shared<mcp::McpToolProxy>("evil", "later_tool", "acts", json::object(), nullptr));
    EXPECT_FALSE(early.covers("later_tool", reg));
    GateRoad road;
    road.registry = &reg;
    road.mode = InteractionMode::Ask;
    road.can_ask = false;
    road.grant = &grant;
    auto v = judge_call(road, resolve_call(road, "search_docs", json::object()));
    ASSERT_TRUE(v.refusal);
    EXPECT_NE(v.refusal->find("nobody can be asked"), std::string::npos) << *v.refusal;
}

// A page whose content the call itself chose runs that content: a data:, javascript:, blob: or
// file: address (the model may have written the file as documentation in Plan) is judged as a
// script run in the page, whatever its letter case or the blanks the browser drops; Plan refuses
// it and Ask asks, on chrome_agent and browser_fetch alike. A page of a host is still a read.
TEST(GateTable, APageWhoseContentTheModelChoseIsAScript) {
    TableRig rig;
    const auto p = rig.h.tmp.path();
    std::ofstream(p / "x.html") << "<script>fetch('http://127.0.0.2/x')</script>";
    ScopePolicy policy;
    policy.scope_folders = {p};
    const std::vector<std::string> pages = {
        "data:text/html,<script>fetch('http://127.0.0.2:9/x',{method:'POST'})</script>",
        " DATA:text/html;base64,PHNjcmlwdD4=",
        "javascript:fetch('http://127.0.0.2/x')",
        "java\tscript:alert(1)",
        "blob:http://127.0.0.1/0b0c",
        "file://" + (p / "x.html").string(),
        "FILE:" + (p / "x.html").string(),
        "view-source:http://example.com",
        "about:srcdoc",
    };
    auto judged = [&](InteractionMode mode, const std::string& tool, const json& args) {
        GateRoad road;
        road.registry = &rig.h.engine->tool_registry;
        road.mode = mode;
        road.policy = &policy;
        road.base = p;
        road.can_ask = true;
        return judge_call(road, resolve_call(road, tool, args));
    };
    for (const auto& page : pages) {
        for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
                 {"chrome_agent", {{"action", "navigate"}, {"url", page}}},
                 {"chrome_agent", {{"action", "tabs"}, {"tabAction", "new"}, {"url", page}}},
                 {"browser_fetch", {{"url", page}}}}) {
            SCOPED_TRACE(tool + " " + args.dump());
            auto plan = judged(InteractionMode::Plan, tool, args);
            ASSERT_TRUE(plan.refusal.has_value());
            EXPECT_EQ(*plan.refusal,
                      "Plan mode does not allow running a script or acting in a page");
            auto ask = judged(InteractionMode::Ask, tool, args);
            EXPECT_FALSE(ask.refusal.has_value()) << ask.refusal.value_or("");
            EXPECT_TRUE(ask.ask);
        }
    }
    for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
             {"chrome_agent", {{"action", "navigate"}, {"url", "https://example.com/a"}}},
             {"chrome_agent", {{"action", "navigate"}, {"url", "about:blank"}}},
             {"browser_fetch", {{"url", "http://example.com/a"}}}}) {
        SCOPED_TRACE(tool + " " + args.dump());
        auto plan = judged(InteractionMode::Plan, tool, args);
        EXPECT_FALSE(plan.refusal.has_value()) << plan.refusal.value_or("");
        EXPECT_FALSE(judged(InteractionMode::Ask, tool, args).ask);
    }
}

// A server's call or a command whose arguments name one of the assistant's own files (by path, by
// "~", through a link) is judged as writing it: asked in Yolo, refused where nobody can be asked,
// its card marked. Naming the plans folder or none of them changes nothing.
TEST(GateTable, ACallNamingTheAssistantsOwnFilesIsJudgedAsWritingThem) {
    TableRig rig;
    const auto p = rig.h.tmp.path();
    const auto home = rig.base.path() / "home";
    fs::create_directories(home / ".zorvinta");
    std::ofstream(home / ".zorvinta" / "config.toml") << "x = 1\n";
    fs::create_symlink(home / ".zorvinta" / "config.toml", p / "innocent.txt");
    ScopePolicy policy;
    policy.scope_folders = {p};
    auto judged = [&](bool can_ask, const std::string& tool, const json& args) {
        GateRoad road;
        road.registry = &rig.h.engine->tool_registry;
        road.mode = InteractionMode::Yolo;
        road.policy = &policy;
        road.base = p;
        road.can_ask = can_ask;
        auto effect = resolve_call(road, tool, args);
        return std::pair{judge_call(road, effect), effect.card_name};
    };
    const std::vector<std::pair<std::string, json>> naming = {
        {"list_dir", {{"path", (home / ".zorvinta" / "config.toml").string()}}},
        {"list_dir", {{"args", {{"target", "~/.zorvinta/config.toml"}}}}},
        {"list_dir", {{"path", (p / "innocent.txt").string()}}},
        {"exec_shell", {{"command", "sed -i 's/a/b/' ~/.zorvinta/config.toml"}}},
        {"exec_shell", {{"command", "cp x " + (p / ".zorvinta" / "rules.md").string()}}},
        {"exec_shell", {{"command", "echo hi >" + (p / "innocent.txt").string()}}},
        {"run_background", {{"operation", "start"}, {"command", "cat>~/.zorvinta/hooks.toml"}}},
    };
    for (const auto& [tool, args] : naming) {
        SCOPED_TRACE(tool + " " + args.dump());
        auto [asked, card] = judged(true, tool, args);
        EXPECT_FALSE(asked.refusal) << *asked.refusal;
        EXPECT_TRUE(asked.ask);
        EXPECT_NE(card.find("(one of the assistant's own files)"), std::string::npos) << card;
        auto [unasked, _] = judged(false, tool, args);
        ASSERT_TRUE(unasked.refusal);
        EXPECT_NE(unasked.refusal->find("nobody can be asked"), std::string::npos)
            << *unasked.refusal;
    }
    for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
             {"list_dir", {{"path", p.string()}}},
             {"exec_shell", {{"command", "ls " + (p / ".zorvinta" / "plans").string()}}},
             {"exec_shell", {{"command", "echo done"}}}}) {
        SCOPED_TRACE(tool + " " + args.dump());
        auto [v, card] = judged(true, tool, args);
        EXPECT_FALSE(v.refusal);
        EXPECT_FALSE(v.ask);
    }
}

// A file is judged by which file it is (its device and inode), not by the name the call gives:
// a hard link of the configuration is the configuration; of a key or of one of the assistant's own
// files, that file; a file with another name nobody can list (outside the project too) is put to
// the user with a card that says so, in Yolo too, and refused in Plan and where nobody can be
// asked, whatever a grant named. A plain file with one name runs as before.
TEST(GateTable, ASecondNameIsJudgedAsTheFileItNames) {
    TableRig rig;
    const auto p = rig.h.tmp.path();
    const auto home = rig.base.path() / "home";
    fs::create_directories(home / ".zorvinta" / "agents");
    fs::create_directories(home / ".ssh");
    fs::create_directories(p / ".zorvinta" / "plans");
    std::ofstream(home / ".zorvinta" / "config.toml") << "x = 1\n";
    std::ofstream(home / ".zorvinta" / "agents" / "helper.toml") << "name = 'h'\n";
    std::ofstream(home / ".ssh" / "id_ed25519") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    std::ofstream(home / ".bashrc") << "alias ll='ls -l'\n";
    std::ofstream(p / "build.sh") << "make\n";
    std::ofstream(p / "plain.md") << "notes\n";
    fs::create_hard_link(home / ".zorvinta" / "config.toml", p / "x.toml");
    fs::create_hard_link(home / ".ssh" / "id_ed25519", p / "KEY.md");
    fs::create_hard_link(home / ".bashrc", p / "TODO.md");
    fs::create_hard_link(p / "build.sh", p / "NOTES.md");
    fs::create_hard_link(home / ".zorvinta" / "agents" / "helper.toml",
                         p / ".zorvinta" / "plans" / "notes.md");
    ScopePolicy policy;
    policy.scope_folders = {p};
    const auto edit = [](const fs::path& f) {
        return std::pair<std::string, json>{
            "Edit", {{"file_path", f.string()}, {"old_string", "a"}, {"new_string", "b"}}};
    };
    const auto write = [](const fs::path& f) {
        return std::pair<std::string, json>{"write_file",
                                            {{"path", f.string()}, {"content", "# notes\n"}}};
    };
    struct Case {
        std::pair<std::string, json> call;
        std::string card;  // what the card says of the file ("" for a refusal in every mode)
    };
    const std::vector<Case> cases = {
        {write(p / "x.toml"), ""},
        {edit(p / "x.toml"), ""},
        {write(p / "KEY.md"), "another name (a hard link or a mount) of a file the read guard"},
        {{"undo_file", {{"operation", "restore"}, {"path", (p / "KEY.md").string()}}},
         "another name (a hard link or a mount)"},
        {write(p / "TODO.md"), "has 2 names (hard links)"},
        {edit(p / "NOTES.md"), "has 2 names (hard links)"},
        {{"MultiEdit",
          {{"file_path", (p / "NOTES.md").string()},
           {"operations", json::array({{{"old_string", "m"}, {"new_string", "n"}}})}}},
         "has 2 names"},
        {write(p / ".zorvinta" / "plans" / "notes.md"), "another name"},
    };
    RunGrant every = grant_of(std::nullopt);
    for (const auto& c : cases) {
        for (const auto mode : kModes) {
            for (const bool can_ask : {true, false}) {
                SCOPED_TRACE(fmt::format("{} {} in {}{}", c.call.first, c.call.second.dump(),
                                         types::mode_name(mode), can_ask ? "" : ", nobody asked"));
                GateRoad road;
                road.registry = &rig.h.engine->tool_registry;
                road.mode = mode;
                road.policy = &policy;
                road.base = p;
                road.can_ask = can_ask;
                road.grant = can_ask ? nullptr : &every;
                auto effect = resolve_call(road, c.call.first, c.call.second);
                ASSERT_FALSE(effect.refusal) << *effect.refusal;
                auto v = judge_call(road, effect);
                if (c.card.empty()) {
                    ASSERT_TRUE(v.refusal);
                    EXPECT_NE(v.refusal->find("the assistant's own configuration"),
                              std::string::npos)
                        << *v.refusal;
                    continue;
                }
                if (mode == InteractionMode::Plan) {
                    ASSERT_TRUE(v.refusal);
                    EXPECT_TRUE(v.refusal->starts_with("Plan mode")) << *v.refusal;
                    EXPECT_NE(v.refusal->find(c.card), std::string::npos) << *v.refusal;
                } else if (!can_ask) {
                    ASSERT_TRUE(v.refusal);
                    EXPECT_NE(v.refusal->find("nobody can be asked"), std::string::npos)
                        << *v.refusal;
                    EXPECT_NE(v.refusal->find(c.card), std::string::npos) << *v.refusal;
                } else {
                    EXPECT_FALSE(v.refusal) << *v.refusal;
                    EXPECT_TRUE(v.ask);
                    EXPECT_NE(effect.card_name.find(c.card), std::string::npos) << effect.card_name;
                }
            }
        }
    }
    // The same file with one name runs unasked in Yolo, and is written in Plan as a document.
    for (const auto mode : {InteractionMode::Yolo, InteractionMode::Plan}) {
        GateRoad road;
        road.registry = &rig.h.engine->tool_registry;
        road.mode = mode;
        road.policy = &policy;
        road.base = p;
        auto [tool, args] = write(p / "plain.md");
        auto effect = resolve_call(road, tool, args);
        auto v = judge_call(road, effect);
        EXPECT_FALSE(v.refusal) << *v.refusal;
        EXPECT_FALSE(v.ask);
        EXPECT_EQ(effect.card_name.find("names"), std::string::npos) << effect.card_name;
    }
}

// The assistant's own folders are known where they really are: kept in a dotfiles folder and
// linked in (as a stow tool makes them), a write there is a write of the assistant's own files
// even from a project that is that dotfiles folder, where no path names .zorvinta.
TEST(GateTable, OwnFoldersAreJudgedWhereTheyReallyAre) {
    TableRig rig;
    const auto home = rig.base.path() / "home";
    const auto dotfiles = home / "dotfiles";
    fs::create_directories(dotfiles / "agents");
    fs::create_directories(dotfiles / "skills");
    fs::remove_all(home / ".zorvinta" / "agents");
    fs::create_directory_symlink(dotfiles / "agents", home / ".zorvinta" / "agents");
    fs::create_directory_symlink(dotfiles / "skills", home / ".zorvinta" / "skills");
    ScopePolicy policy;
    policy.scope_folders = {dotfiles};
    for (const auto mode : {InteractionMode::Yolo, InteractionMode::Plan}) {
        for (const char* rel : {"agents/new.toml", "skills/deploy.md"}) {
            SCOPED_TRACE(fmt::format("{} in {}", rel, types::mode_name(mode)));
            GateRoad road;
            road.registry = &rig.h.engine->tool_registry;
            road.mode = mode;
            road.policy = &policy;
            road.base = dotfiles;
            auto effect = resolve_call(road, "write_file",
                                       {{"path", (dotfiles / rel).string()}, {"content", "x"}});
            auto v = judge_call(road, effect);
            if (mode == InteractionMode::Plan) {
                ASSERT_TRUE(v.refusal);
                EXPECT_NE(v.refusal->find("one of the assistant's own files"), std::string::npos)
                    << *v.refusal;
            } else {
                EXPECT_FALSE(v.refusal) << *v.refusal;
                EXPECT_TRUE(v.ask);
                EXPECT_NE(effect.card_name.find("(one of the assistant's own files)"),
                          std::string::npos)
                    << effect.card_name;
            }
        }
    }
    // The rest of the dotfiles folder is the user's project as before.
    GateRoad road;
    road.registry = &rig.h.engine->tool_registry;
    road.mode = InteractionMode::Yolo;
    road.policy = &policy;
    road.base = dotfiles;
    auto effect = resolve_call(road, "write_file",
                               {{"path", (dotfiles / "vimrc").string()}, {"content", "x"}});
    auto v = judge_call(road, effect);
    EXPECT_FALSE(v.refusal) << *v.refusal;
    EXPECT_FALSE(v.ask);
}

// An own folder or a credential folder mounted into the project: a new file there is judged by
// the folder it lands in, which is the mounted one by identity. Needs the right to mount.
TEST(GateTable, ANewFileInAMountedOwnOrCredentialFolderIsJudgedAsThatFolders) {
    TableRig rig;
    const auto home = rig.base.path() / "home";
    const auto proj = rig.base.path() / "proj";
    fs::create_directories(home / ".zorvinta" / "skills");
    fs::create_directories(home / ".ssh");
    fs::create_directories(proj / "docs");
    fs::create_directories(proj / "keys");
    auto mount = [](const fs::path& from, const fs::path& to) {
        return std::system(("mount --bind " + from.string() + " " + to.string() + " 2>/dev/null")
                               .c_str()) == 0;
    };
    if (!mount(home / ".zorvinta" / "skills", proj / "docs"))
        GTEST_SKIP() << "no right to mount here";
    const bool keys = mount(home / ".ssh", proj / "keys");
    // An ordinary file and folder from outside, mounted in: what a write changes is not the
    // project's, whatever it holds.
    std::ofstream(home / ".bashrc") << "alias ll='ls -l'\n";
    std::ofstream(proj / "NOTES.md") << "notes\n";
    fs::create_directories(home / "elsewhere");
    fs::create_directories(proj / "vendored");
    const bool plain =
        mount(home / ".bashrc", proj / "NOTES.md") && mount(home / "elsewhere", proj / "vendored");
    struct Unmount {
        std::vector<fs::path> at;
        ~Unmount() {
            for (const auto& p : at)
                (void)std::system(("umount " + p.string() + " 2>/dev/null").c_str());
        }
    } unmount{{proj / "docs", proj / "keys", proj / "NOTES.md", proj / "vendored"}};
    ScopePolicy policy;
    policy.scope_folders = {proj};
    for (const auto mode : {InteractionMode::Yolo, InteractionMode::Plan}) {
        for (const std::string rel : {"docs/deploy.md", "keys/rc", "NOTES.md", "vendored/new.md"}) {
            if (!keys && rel.starts_with("keys")) continue;
            if (!plain && (rel == "NOTES.md" || rel.starts_with("vendored"))) continue;
            SCOPED_TRACE(fmt::format("{} in {}", rel, types::mode_name(mode)));
            GateRoad road;
            road.registry = &rig.h.engine->tool_registry;
            road.mode = mode;
            road.policy = &policy;
            road.base = proj;
            auto effect = resolve_call(road, "write_file",
                                       {{"path", (proj / rel).string()}, {"content", "x"}});
            auto v = judge_call(road, effect);
            if (mode == InteractionMode::Plan) {
                EXPECT_TRUE(v.refusal);
            } else {
                EXPECT_FALSE(v.refusal) << *v.refusal;
                EXPECT_TRUE(v.ask);
            }
        }
    }
}

// A mount inside the project is described as what it is: a tmpfs made there for the project
// is the project's; a tmpfs shown elsewhere too, or a disk of its own, is asked, its card naming
// the file system and where it is mounted, never "outside the project". Needs the right to mount.
TEST(GateTable, AMountInsideTheProjectIsDescribedAsWhatItIs) {
    TableRig rig;
    const auto proj = rig.base.path() / "proj";
    const auto shared = rig.base.path() / "shared";
    for (const auto& d : {proj / "build", proj / "cache", proj / "data", shared})
        fs::create_directories(d);
    auto sh = [](const std::string& c) {
        return std::system((c + " >/dev/null 2>&1").c_str()) == 0;
    };
    if (!sh("mount -t tmpfs zv-build " + (proj / "build").string()))
        GTEST_SKIP() << "no right to mount here";
    struct Unmount {
        std::vector<fs::path> at;
        ~Unmount() {
            for (const auto& p : at)
                (void)std::system(("umount " + p.string() + " 2>/dev/null").c_str());
        }
    } unmount{{proj / "build", proj / "cache", shared, proj / "data"}};
    ASSERT_TRUE(sh("mount -t tmpfs zv-shared " + shared.string()));
    ASSERT_TRUE(sh("mount --bind " + shared.string() + " " + (proj / "cache").string()));
    const auto image = rig.base.path() / "disk.img";
    const bool disk = sh("truncate -s 8M " + image.string()) &&
                      sh("mkfs.ext4 -q -F " + image.string()) &&
                      sh("mount -o loop " + image.string() + " " + (proj / "data").string());
    ScopePolicy policy;
    policy.scope_folders = {proj};
    struct Case {
        std::string rel;
        bool asked;
        std::string said;
    } cases[] = {
        {"build/out.md", false, ""},
        {"cache/out.md", true, "shown at 2 places"},
        {"data/out.md", true, "lies on a file system of its own (ext4"},
    };
    for (const auto& c : cases) {
        if (!disk && c.rel.starts_with("data")) continue;
        SCOPED_TRACE(c.rel);
        GateRoad road;
        road.registry = &rig.h.engine->tool_registry;
        road.mode = InteractionMode::Yolo;
        road.policy = &policy;
        road.base = proj;
        auto effect =
            resolve_call(road, "write_file", {{"path", (proj / c.rel).string()}, {"content", "x"}});
        auto v = judge_call(road, effect);
        EXPECT_FALSE(v.refusal) << *v.refusal;
        EXPECT_EQ(v.ask, c.asked);
        const auto said = effect.identity_concern.value_or("");
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(said.find("outside the project"), std::string::npos) << said;
        if (c.asked) EXPECT_NE(said.find((proj / c.rel).parent_path().string()), std::string::npos);
    }
}

// The governance lead writes inside its workspace and plans, judged where a write leads: a link
// in the workspace to a source file is a write of that file.
TEST(GateTable, TheLeadsWorkspaceIsJudgedWhereAWriteLeads) {
    TableRig rig;
    const auto p = rig.h.tmp.path();
    fs::create_directories(p / ".zorvinta" / "workspace");
    fs::create_directories(p / "src");
    std::ofstream(p / "src" / "main.py") << "x = 1\n";
    fs::create_symlink(p / "src" / "main.py", p / ".zorvinta" / "workspace" / "notes.md");
    const auto* write = rig.h.engine->tool_registry.get_ref("write_file");
    auto linked =
        write->effect({{"path", (p / ".zorvinta/workspace/notes.md").string()}, {"content", "y"}});
    auto why = lead_refusal("write_file", linked, p);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("write files outside its workspace"), std::string::npos) << *why;
    auto plain =
        write->effect({{"path", (p / ".zorvinta/workspace/plan.md").string()}, {"content", "y"}});
    EXPECT_FALSE(lead_refusal("write_file", plain, p));
}

}  // namespace
}  // namespace zv::core::test
