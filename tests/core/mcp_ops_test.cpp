// The engine's /mcp commands, headless, against our fake MCP server: the events of each command,
// the tools offered afterwards, and config.toml after each command and after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "config/mcp_config.hpp"
#include "engine_fixture.hpp"
#include "mcp/pool.hpp"
#include "mcp/tool_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_servers.hpp"

namespace zv::core::test {
namespace {

using namespace std::chrono_literals;
namespace ev = types::ev;
namespace op = types::op;

const std::string kCommented =
    "# my servers\n"
    "[[mcp_servers]]\n"
    "name = \"fake\"\n"
    "command = \"" +
    zv::test::fake_mcp_server() +
    "\"  # ours\n"
    "args = []\n"
    "max_result_size = 9\n"
    "daily_disabled = true\n";

// The next MCP event (or visibility change), skipping everything else the engine says.
types::EngineEvent next_mcp(EngineHarness& h) {
    for (int i = 0; i < 100; ++i) {
        auto e = h.next();
        auto k = types::kind_name(e);
        if (k.starts_with("Mcp") || k == "GovernanceVisibilityChanged") return e;
        if (auto* x = std::get_if<ev::Error>(&e); x && x->message == "timeout") break;
    }
    return ev::Error{types::ErrorKind::Internal, "no MCP event", false};
}

std::string kind(const types::EngineEvent& e) {
    return std::string(types::kind_name(e));
}

std::unique_ptr<EngineHarness> engine_with(std::shared_ptr<mcp::McpPool> pool,
                                           const std::filesystem::path& config) {
    auto h = std::make_unique<EngineHarness>([&](EngineSetup& s) {
        s.mcp_pool = pool;
        s.config_path = config;
        auto listed = config::read_mcp_servers_from_config(config);
        if (listed.ok()) s.mcp_servers = *listed;
    });
    h->start();
    return h;
}

// Starts a configured server as the program does after its first frame, and announces it.
void start_as_the_program_does(mcp::McpPool& pool, EngineHarness& h, const std::string& name) {
    auto e = std::find_if(h.engine->mcp_servers.begin(), h.engine->mcp_servers.end(),
                          [&](const auto& c) { return c.name == name; });
    ASSERT_NE(e, h.engine->mcp_servers.end());
    ASSERT_TRUE(pool.add_server(name, e->command, e->args).ok());
    mcp::McpServerReady up{name, {}};
    for (auto& t : pool.list_all_tools({name})) up.tools.push_back(std::move(t.def));
    h.engine->mcp_ready.send(std::move(up));
}

mcp::PoolOptions quick() {
    mcp::PoolOptions o;
    o.request_timeout = 2s;
    o.shutdown_grace = 300ms;
    return o;
}

TEST(EngineMcp, WithoutAPoolEveryCommandAnswersThatItIsMissing) {
    EngineHarness h;
    h.start();
    for (types::EngineOp o :
         {types::EngineOp(op::McpList{}), types::EngineOp(op::McpRemove{"a"}),
          types::EngineOp(op::McpRegister{"a", "x", {}}), types::EngineOp(op::McpListTools{"a"})}) {
        h.send(o);
        auto e = next_mcp(h);
        ASSERT_TRUE(std::holds_alternative<ev::McpError>(e)) << kind(e);
        EXPECT_EQ(std::get<ev::McpError>(e).message, "MCP pool not initialized");
    }
}

TEST(EngineMcp, RegisterListToolsRemoveAndTheConfigFile) {
    zv::test::TempDir home;
    auto config = home.write(".zorvinta/config.toml", "# only a comment\n");
    auto pool = std::make_shared<mcp::McpPool>(quick());
    auto h = engine_with(pool, config);
    const std::string fake = zv::test::fake_mcp_server();

    h->send(op::McpRegister{"fake", fake, {"--pages", "1"}});
    auto e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpRegistered");
    EXPECT_EQ(std::get<ev::McpRegistered>(e).name, "fake");
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpListResult");
    // Twelve tools listed, ten offered: `read_file` is a built-in's name, "bad name!" no model's.
    EXPECT_EQ(std::get<ev::McpListResult>(e).servers,
              (std::vector<types::McpServerInfo>{
                  {"fake", fake, {"--pages", "1"}, true, 10, false, "connected"}}));
    EXPECT_EQ(zv::test::read_file(config),
              "# only a comment\n\n[[mcp_servers]]\nname = \"fake\"\ncommand = \"" + fake +
                  "\"\nargs = [\n    \"--pages\",\n    \"1\",\n]\n");

    // A known name is refused before anything starts; a command that cannot start writes nothing.
    h->send(op::McpRegister{"fake", fake, {}});
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpError");
    EXPECT_EQ(std::get<ev::McpError>(e).message,
              "Failed to register MCP server 'fake': already registered (use /mcp update)");
    h->send(op::McpRegister{"bad", "/nonexistent/mcp", {}});
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpError");
    EXPECT_EQ(std::get<ev::McpError>(e).message.rfind(
                  "Failed to register MCP server 'bad': I/O error: ", 0),
              0u);
    auto listed = config::read_mcp_servers_from_config(config);
    ASSERT_EQ(listed->size(), 1u);

    h->send(op::McpListTools{"fake"});
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpToolsResult");
    // All twelve listed; the two not offered are marked, so ten are offered, as /mcp list counts.
    const auto& tools = std::get<ev::McpToolsResult>(e).tools;
    EXPECT_EQ(tools.size(), 12u);
    EXPECT_EQ(tools[0], (types::McpToolInfo{"echo", "fake echo"}));
    std::map<std::string, std::string> refused;
    for (const auto& t : tools)
        if (!t.refused.empty()) refused[t.name] = t.refused;
    EXPECT_EQ(refused, (std::map<std::string, std::string>{
                           {"bad name!", "its name is not one the model services accept"},
                           {"read_file", "a built-in tool has that name"}}));
    h->send(op::McpListTools{"FAKE"});
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpError");
    EXPECT_EQ(std::get<ev::McpError>(e).message, "Server not found: FAKE");

    // The pool's removal takes it out at once and ends its process beside the loop.
    h->send(op::McpRemove{"fake"});
    EXPECT_EQ(kind(next_mcp(*h)), "McpRemoved");
    e = next_mcp(*h);
    EXPECT_TRUE(std::get<ev::McpListResult>(e).servers.empty());
    EXPECT_TRUE(pool->server_names().empty());
    EXPECT_EQ(zv::test::read_file(config), "mcp_servers = []\n# only a comment\n\n");
    for (int i = 0; i < 100 && !zv::test::child_pids().empty(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(zv::test::child_pids().empty());

    // Unknown everywhere: said to be unknown, and nothing is said to be removed.
    h->send(op::McpRemove{"nope"});
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpError");
    EXPECT_EQ(std::get<ev::McpError>(e).message, "Server not found: nope");

    h->stop();
    EXPECT_FALSE(h->engine->tool_registry.get("echo"));
    EXPECT_TRUE(zv::test::child_pids().empty());
}

TEST(EngineMcp, ProxiesNeverReplaceBuiltInsAndRemovalTakesExactlyItsOwn) {
    zv::test::LogCapture logs;
    zv::test::TempDir home;
    auto config = home.write(".zorvinta/config.toml", "");
    auto pool = std::make_shared<mcp::McpPool>(quick());
    auto h = engine_with(pool, config);
    auto builtin_read = h->engine->tool_registry.get("read_file");
    h->send(op::McpRegister{"one", zv::test::fake_mcp_server(), {}});
    next_mcp(*h);
    next_mcp(*h);
    h->send(op::McpRegister{"two", zv::test::fake_mcp_server(), {}});
    next_mcp(*h);
    next_mcp(*h);
    // "two" was registered later: its echo wins; removing it brings one's back.
    h->send(op::McpRemove{"two"});
    next_mcp(*h);
    next_mcp(*h);
    h->stop();
    auto& reg = h->engine->tool_registry;
    EXPECT_EQ(reg.get("read_file"), builtin_read);
    EXPECT_FALSE(reg.get("bad name!"));
    auto echo = std::dynamic_pointer_cast<mcp::McpToolProxy>(reg.get("echo"));
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->server_name(), "one");
    EXPECT_EQ(echo->category(), tools::ToolCategory::SideEffect);
    EXPECT_TRUE(h->engine->known_tool_names.count("echo"));
    // The count said is that of the proxies registered: twelve listed, two refused.
    EXPECT_TRUE(logs.has("Engine: registering 10 MCP tool(s)")) << logs.text();
    EXPECT_FALSE(logs.has("Engine: registering 12 MCP tool(s)"));
}

// A server may not offer a name the program keeps for its own tools: "agent-…" is governance's
// unasked agent, "govern_…" its own state. Such a tool is not registered, whether or not an agent
// or governance tool of that name exists yet.
TEST(EngineMcp, AServerOffersNoReservedName) {
    zv::test::TempDir home;
    auto config = home.write(".zorvinta/config.toml", "");
    auto pool = std::make_shared<mcp::McpPool>(quick());
    auto h = engine_with(pool, config);
    for (const char* prefix : {"agent-", "govern_", "ok_"}) {
        h->send(op::McpRegister{std::string("s") + prefix,
                                zv::test::fake_mcp_server(),
                                {"--many-tools", "2", "--tool-prefix", prefix}});
        next_mcp(*h);
        next_mcp(*h);
    }
    h->stop();
    auto& reg = h->engine->tool_registry;
    EXPECT_FALSE(reg.get("agent-t0"));
    EXPECT_FALSE(reg.get("govern_t1"));
    EXPECT_TRUE(std::dynamic_pointer_cast<mcp::McpToolProxy>(reg.get("ok_t0")));
}

// Five servers of 256 tools each pass the bound of all servers together (1,024): the server cut
// is the last one the configuration names, though it answered first, and its tools say why.
// An unknown server is said to be unknown.
TEST(EngineMcp, TheBoundCutsTheLastConfiguredServerWhicheverAnsweredFirst) {
    zv::test::TempDir home;
    std::string text;
    for (int k = 1; k <= 5; ++k)
        text += "[[mcp_servers]]\nname = \"s" + std::to_string(k) + "\"\ncommand = \"" +
                zv::test::fake_mcp_server() + "\"\nargs = [\"--many-tools\", \"256\", " +
                "\"--tool-prefix\", \"s" + std::to_string(k) + "_\"]\n";
    auto config = home.write(".zorvinta/config.toml", text);
    auto pool = std::make_shared<mcp::McpPool>(quick());
    auto h = engine_with(pool, config);
    for (int k = 5; k >= 1; --k) start_as_the_program_does(*pool, *h, "s" + std::to_string(k));
    // The servers' announcements reach the engine beside the commands: ask until all five are in.
    const std::vector<std::uint64_t> want{256, 256, 256, 256, 0};
    std::vector<std::uint64_t> counts;
    types::EngineEvent e;
    for (int i = 0; i < 200 && counts != want; ++i) {
        h->send(op::McpList{});
        do e = next_mcp(*h);
        while (kind(e) != "McpListResult" && kind(e) != "Error");
        ASSERT_EQ(kind(e), "McpListResult");
        counts.clear();
        for (const auto& s : std::get<ev::McpListResult>(e).servers) counts.push_back(s.tool_count);
        if (counts != want) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(counts, want);
    h->send(op::McpListTools{"s5"});
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpToolsResult");
    const auto& tools = std::get<ev::McpToolsResult>(e).tools;
    ASSERT_EQ(tools.size(), 256u);
    EXPECT_EQ(tools[0].refused,
              "the servers' tools together would pass 1024 tools or 1024 KB of definitions in "
              "every request");
    h->send(op::McpListTools{"nosuch"});
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpError");
    EXPECT_EQ(std::get<ev::McpError>(e).message, "Server not found: nosuch");
}

TEST(EngineMcp, UpdateSwapsOnlyAfterTheHandshakeAndKeepsTheEntrysSettings) {
    zv::test::TempDir home;
    auto config = home.write(".zorvinta/config.toml", kCommented);
    auto pool = std::make_shared<mcp::McpPool>(quick());
    auto h = engine_with(pool, config);

    // The visibility command offers the started server's tools again under the new setting.
    start_as_the_program_does(*pool, *h, "fake");
    h->send(op::SetGovernanceVisibility{types::ExtensionKind::MCP, "fake", false});
    auto e = next_mcp(*h);
    ASSERT_EQ(kind(e), "GovernanceVisibilityChanged");
    h->send(op::McpList{});
    e = next_mcp(*h);
    ASSERT_EQ(std::get<ev::McpListResult>(e).servers.size(), 1u);
    EXPECT_FALSE(std::get<ev::McpListResult>(e).servers[0].daily_disabled);
    const auto old_pid = zv::test::child_pids();

    // A failing command: the error alone, server and file untouched.
    h->send(op::McpUpdate{"fake", zv::test::fake_mcp_server(), {"--init-error"}});
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpError");
    EXPECT_EQ(std::get<ev::McpError>(e).message,
              "Failed to register MCP server 'fake': Server error: -32601 x");
    EXPECT_EQ(zv::test::read_file(config), kCommented);
    EXPECT_EQ(zv::test::child_pids(), old_pid);

    // The server is replaced, never out of service: registered, not removed.
    h->send(op::McpUpdate{"fake", zv::test::fake_mcp_server(), {"--pages", "2"}});
    EXPECT_EQ(kind(next_mcp(*h)), "McpRegistered");
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpListResult");
    EXPECT_EQ(std::get<ev::McpListResult>(e).servers[0].tool_count, 2u);
    std::string expected = kCommented;
    expected.replace(expected.find("args = []"), 9, "args = [\"--pages\", \"2\"]");
    EXPECT_EQ(zv::test::read_file(config), expected);
    EXPECT_EQ(zv::test::child_pids().size(), 1u);
    EXPECT_NE(zv::test::child_pids(), old_pid);
    h->stop();
    EXPECT_FALSE(h->engine->tool_registry.get("echo"));
    auto page = std::dynamic_pointer_cast<mcp::McpToolProxy>(h->engine->tool_registry.get("page1"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->max_result_size(), 9u);
    EXPECT_FALSE(page->daily_disabled());
}

std::vector<std::string> listed_names(const types::EngineEvent& e) {
    std::vector<std::string> out;
    for (const auto& row : std::get<ev::McpListResult>(e).servers) out.push_back(row.name);
    return out;
}

// Removed while its handshake is still awaited: the name is free at once, registered anew at
// once, and the overtaken start's process ends without waiting for its answer.
TEST(EngineMcp, ARemovalWhileAServerStartsFreesItsNameAtOnce) {
    zv::test::TempDir home;
    auto config = home.write(".zorvinta/config.toml", "");
    auto options = quick();
    options.request_timeout = 120s;  // the slow handshake is no time-out here
    auto pool = std::make_shared<mcp::McpPool>(options);
    auto h = engine_with(pool, config);
    const std::string fake = zv::test::fake_mcp_server();

    h->send(op::McpRegister{"slow", fake, {"--init-delay", "100000"}});
    for (int i = 0; i < 500 && !pool->is_starting("slow"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pool->is_starting("slow"));
    h->send(op::McpRemove{"slow"});
    EXPECT_EQ(kind(next_mcp(*h)), "McpRemoved");
    auto e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpListResult");
    EXPECT_TRUE(listed_names(e).empty());

    h->send(op::McpRegister{"slow", fake, {}});
    EXPECT_EQ(kind(next_mcp(*h)), "McpRegistered");
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpListResult");
    ASSERT_EQ(std::get<ev::McpListResult>(e).servers.size(), 1u);
    EXPECT_EQ(std::get<ev::McpListResult>(e).servers[0].state, "connected");
    for (int i = 0; i < 200 && zv::test::child_pids().size() > 1; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(zv::test::child_pids().size(), 1u);
    h->stop();
}

// A removal the configuration file cannot take is not said to be done: the server stops, and the
// answer says it comes back.
TEST(EngineMcp, ARemovalTheFileCannotTakeSaysSo) {
    zv::test::TempDir home;
    const std::string fake = zv::test::fake_mcp_server();
    const std::string entry = "[[mcp_servers]]\nname = \"fslp\"\ncommand = \"" + fake + "\"\n";
    auto config = home.write(".zorvinta/config.toml", entry);
    auto pool = std::make_shared<mcp::McpPool>(quick());
    auto h = engine_with(pool, config);
    start_as_the_program_does(*pool, *h, "fslp");
    home.write(".zorvinta/config.toml", entry + "broken = \n");  // edited by hand meanwhile

    h->send(op::McpRemove{"fslp"});
    auto e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpError");
    const auto& said = std::get<ev::McpError>(e).message;
    EXPECT_TRUE(said.starts_with("MCP server 'fslp' stopped for this session only: " +
                                 config.string() + " could not be changed (TOML parse error"))
        << said;
    EXPECT_TRUE(said.ends_with("), so it starts again next time")) << said;
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpListResult");
    EXPECT_TRUE(pool->server_names().empty());
    h->stop();
}

// A registration or an update the configuration file cannot take runs, and says it is not kept.
TEST(EngineMcp, ARegistrationTheFileCannotTakeSaysSo) {
    const std::string fake = zv::test::fake_mcp_server();
    const std::string entry = "[[mcp_servers]]\nname = \"fslp\"\ncommand = \"" + fake + "\"\n";
    struct Case {
        const char* what;
        std::string config;
        types::EngineOp send;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"register", "", op::McpRegister{"fresh", fake, {}},
         "MCP server 'fresh' runs for this session only: "},
        {"update", entry, op::McpUpdate{"fslp", fake, {"--ping-first"}, ""},
         "MCP server 'fslp' runs as changed for this session only: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zv::test::TempDir home;
        auto config = home.write(".zorvinta/config.toml", c.config);
        auto pool = std::make_shared<mcp::McpPool>(quick());
        auto h = engine_with(pool, config);
        if (!c.config.empty()) start_as_the_program_does(*pool, *h, "fslp");
        home.write(".zorvinta/config.toml", c.config + "broken = \n");  // edited by hand meanwhile
        h->send(c.send);
        EXPECT_EQ(kind(next_mcp(*h)), "McpRegistered");
        auto e = next_mcp(*h);
        ASSERT_EQ(kind(e), "McpError");
        const auto& said = std::get<ev::McpError>(e).message;
        EXPECT_TRUE(
            said.starts_with(c.says + config.string() + " could not be changed (TOML parse error"))
            << said;
        EXPECT_EQ(kind(next_mcp(*h)), "McpListResult");
        h->stop();
    }
}

// An edit under a new name renames the server: the old one goes, with its entry, and the new one
// keeps that entry's settings. A rename onto a taken name is refused.
TEST(EngineMcp, AnEditUnderANewNameRenames) {
    zv::test::TempDir home;
    auto config = home.write(".zorvinta/config.toml", kCommented);
    auto pool = std::make_shared<mcp::McpPool>(quick());
    auto h = engine_with(pool, config);
    const std::string fake = zv::test::fake_mcp_server();
    start_as_the_program_does(*pool, *h, "fake");

    h->send(op::McpUpdate{"fakex", fake, {"--pages", "2"}, "fake"});
    auto e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpRemoved");
    EXPECT_EQ(std::get<ev::McpRemoved>(e).name, "fake");
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpRegistered");
    EXPECT_EQ(std::get<ev::McpRegistered>(e).name, "fakex");
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpListResult");
    EXPECT_EQ(listed_names(e), std::vector<std::string>{"fakex"});
    EXPECT_EQ(pool->server_names(), std::vector<std::string>{"fakex"});
    // Renamed in place: its comments and settings stay.
    std::string renamed = kCommented;
    renamed.replace(renamed.find("\"fake\""), 6, "\"fakex\"");
    renamed.replace(renamed.find("args = []"), 9, "args = [\"--pages\", \"2\"]");
    EXPECT_EQ(zv::test::read_file(config), renamed);

    h->send(op::McpUpdate{"fakex", fake, {}, "ghost"});
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpError");
    EXPECT_EQ(std::get<ev::McpError>(e).message,
              "Failed to rename MCP server 'ghost' to 'fakex': 'fakex' is already registered");
    h->stop();
    auto page = std::dynamic_pointer_cast<mcp::McpToolProxy>(h->engine->tool_registry.get("page1"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->max_result_size(), 9u);
    EXPECT_TRUE(page->daily_disabled());
}

TEST(EngineMcp, ARegisteredServerComesBackAfterARestart) {
    zv::test::TempDir home;
    auto config = home.write(".zorvinta/config.toml", "");
    {
        auto pool = std::make_shared<mcp::McpPool>(quick());
        auto h = engine_with(pool, config);
        h->send(op::McpRegister{"kept", zv::test::fake_mcp_server(), {}});
        next_mcp(*h);
        next_mcp(*h);
    }
    EXPECT_TRUE(zv::test::child_pids().empty());
    auto pool = std::make_shared<mcp::McpPool>(quick());
    auto h = engine_with(pool, config);
    ASSERT_EQ(h->engine->mcp_servers.size(), 1u);
    start_as_the_program_does(*pool, *h, "kept");
    h->send(op::SetGovernanceVisibility{types::ExtensionKind::MCP, "kept", true});
    next_mcp(*h);
    h->send(op::McpList{});
    auto e = next_mcp(*h);
    EXPECT_EQ(std::get<ev::McpListResult>(e).servers,
              (std::vector<types::McpServerInfo>{
                  {"kept", zv::test::fake_mcp_server(), {}, true, 10, true, "connected"}}));
    h->stop();
    EXPECT_TRUE(h->engine->tool_registry.get("echo")->daily_disabled());
}

// A configured server that never answers the handshake shows "starting", then "failed: …"; a
// register of another server starts that one alone, beside the loop, and every command is
// answered at once meanwhile.
TEST(EngineMcp, AServerThatNeverAnswersHoldsUpNoOtherCommand) {
    zv::test::TempDir home;
    const std::string fake = zv::test::fake_mcp_server();
    auto config =
        home.write(".zorvinta/config.toml", "[[mcp_servers]]\nname = \"mute\"\ncommand = \"" +
                                                fake + "\"\nargs = [\"--no-init\"]\n");
    auto options = quick();
    options.request_timeout = 3s;
    auto pool = std::make_shared<mcp::McpPool>(options);
    auto h = engine_with(pool, config);
    auto state_of = [](const types::EngineEvent& e, const std::string& name) {
        for (const auto& row : std::get<ev::McpListResult>(e).servers)
            if (row.name == name) return row.state;
        return std::string("absent");
    };

    std::jthread program([&] { (void)pool->add_server("mute", fake, {"--no-init"}); });
    for (int i = 0; i < 500 && !pool->is_starting("mute"); ++i) std::this_thread::sleep_for(10ms);
    h->send(op::McpList{});
    auto e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpListResult");
    EXPECT_EQ(state_of(e, "mute"), "starting");
    program.join();
    h->send(op::McpList{});
    e = next_mcp(*h);
    EXPECT_TRUE(state_of(e, "mute").starts_with("failed: ")) << state_of(e, "mute");

    const auto asked = std::chrono::steady_clock::now();
    h->send(op::McpRegister{"fake", fake, {}});
    h->send(op::McpList{});
    e = next_mcp(*h);
    ASSERT_EQ(kind(e), "McpListResult");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(state_of(e, "mute").starts_with("failed: "));
    EXPECT_NE(state_of(e, "fake"), "absent");
    EXPECT_EQ(kind(next_mcp(*h)), "McpRegistered");
    e = next_mcp(*h);
    EXPECT_EQ(state_of(e, "fake"), "connected");
    EXPECT_TRUE(state_of(e, "mute").starts_with("failed: "));  // not started again
    h->stop();
}

}  // namespace
}  // namespace zv::core::test
