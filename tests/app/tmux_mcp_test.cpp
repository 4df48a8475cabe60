// The real program in a real pty with a user configuration that lists server-everything: the
// server is connected after start-up with its tools listed, /mcp register and /mcp remove work
// while it runs and config.toml follows, and quitting leaves no server process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/paths.hpp"
#include "support/mcp_servers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;

// Servers of this test's program (their environment holds its HOME) whose command line
// mentions `needle`. The keeper a server runs below carries the server's command line as its
// arguments; it is counted only when `with_watchers`.
int processes_with(const std::string& needle, const fs::path& home, bool with_watchers = false) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = zv::test::read_file(e.path() / "cmdline");
        for (auto& c : cmd)
            if (c == '\0') c = ' ';
        std::string env = zv::test::read_file(e.path() / "environ");
        bool ours = env.find("HOME=" + home.string() + '\0') != std::string::npos;
        bool watcher = cmd.find(" --zv-call-keeper ") != std::string::npos;
        if (ours && (with_watchers || !watcher) && cmd.find(needle) != std::string::npos) ++n;
    }
    return n;
}

TEST(McpAcceptance, ConfiguredServerListedRegisterRemoveAndQuit) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is missing";
    if (zv::test::node_program().empty() || zv::test::everything_server_script().empty())
        GTEST_SKIP() << "node or server-everything is missing (run ./zv test)";
    zv::test::TempDir home;
    {
        // The configuration must come from the temporary home and never from the account's.
        zv::test::ScopedEnv h("HOME", home.path().string());
        auto profile = zv::platform::profile_dir();
        if (!profile || *profile != home.path())
            GTEST_SKIP() << "the profile folder does not follow HOME here";
    }
    fs::create_directories(home / "project");

    const std::string script = zv::test::everything_server_script();
    const fs::path config = home / ".zorvinta" / "config.toml";
    home.write(".zorvinta/config.toml",
               "# my settings\n" + zv::test::everything_server_toml("everything") +
                   "\n[[mcp_servers]]\nname = \"broken\"\ncommand = \"/nonexistent/server\"\n");
    zv::test::TmuxServer t("zv-mcp");
    t.start_zorvinta(zv::test::ZorvintaRun(home.path()));
    ASSERT_TRUE(t.wait_for("Type a message")) << t.screen();

    // Every configured server is listed with its state, a failed one with its reason. The
    // servers start side by side, so the missing one fails long before node has answered: ask
    // again until the list shows both settled.
    const std::string failed = "broken [/nonexistent/server] — 0 tools, failed: ";
    const std::string connected = " tools, connected";
    auto settled = [&] {
        auto s = t.screen();
        return s.find(failed) != std::string::npos && s.find(connected) != std::string::npos;
    };
    for (int i = 0; i < 40 && !settled(); ++i) {
        t.command("/clear");
        t.command("/mcp list");
        t.wait_for(connected, std::chrono::seconds(1));
    }
    ASSERT_TRUE(settled()) << t.screen();
    EXPECT_NE(t.screen().find("MCP Servers (2):"), std::string::npos) << t.screen();
    EXPECT_NE(t.screen().find("everything ["), std::string::npos) << t.screen();
    // A failed registration is in the transcript, whole.
    t.command("/mcp register bad /nonexistent/bad");
    ASSERT_TRUE(t.wait_for("MCP Error: Failed to register MCP server 'bad': ")) << t.screen();
    t.command("/mcp tools everything");
    ASSERT_TRUE(t.wait_for("MCP Tools for 'everything'")) << t.screen();
    ASSERT_TRUE(t.wait_for("echo")) << t.screen();

    t.command("/mcp register second " + zv::test::node_program() + " " + script + " stdio");
    ASSERT_TRUE(t.wait_for("MCP server 'second' registered")) << t.screen();
    EXPECT_NE(zv::test::read_file(config).find("name = \"second\""), std::string::npos);
    EXPECT_EQ(processes_with(script, home.path()), 2);
    t.command("/mcp remove second");
    ASSERT_TRUE(t.wait_for("MCP server 'second' removed")) << t.screen();
    EXPECT_EQ(zv::test::read_file(config).find("second"), std::string::npos);
    EXPECT_EQ(zv::test::read_file(config).rfind("# my settings\n", 0), 0u);

    // With every section removed, a new registration is written as a section again.
    t.command("/mcp remove broken");
    ASSERT_TRUE(t.wait_for("MCP server 'broken' removed")) << t.screen();
    t.command("/mcp remove everything");
    ASSERT_TRUE(t.wait_for("MCP server 'everything' removed")) << t.screen();
    t.command("/mcp register third " + zv::test::node_program() + " " + script + " stdio");
    ASSERT_TRUE(t.wait_for("MCP server 'third' registered")) << t.screen();
    auto text = zv::test::read_file(config);
    EXPECT_NE(text.find("[[mcp_servers]]\nname = \"third\""), std::string::npos) << text;
    EXPECT_EQ(text.find("mcp_servers = ["), std::string::npos) << text;

    ASSERT_TRUE(t.quit()) << t.screen();
    // A bound, not a timing.
    for (int i = 0; i < 50 && processes_with(script, home.path(), true) > 0; ++i)
        ::usleep(100 * 1000);
    EXPECT_EQ(processes_with(script, home.path(), true), 0);
}

}  // namespace
