// The pool and the tool proxy with the real servers from node_modules (shared by the suite: a
// start costs about 0.3 s) and with our fake server for the faults.
#include "mcp/pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "mcp/tool_proxy.hpp"
#include "support/mcp_servers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zv::mcp {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

std::vector<std::string> names_of(const std::vector<McpToolEntry>& tools,
                                  const std::string& server) {
    std::vector<std::string> out;
    for (const auto& t : tools)
        if (t.server_name == server) out.push_back(t.tool_name);
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// One pool with server-everything and server-filesystem for the whole suite.
class RealServers : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (test::node_program().empty() || test::everything_server_script().empty() ||
            test::filesystem_server_script().empty())
            return;
        root_ = new test::TempDir();
        root_->write("notes.txt", "hello from the file\n");
        pool_ = std::make_shared<McpPool>();
        auto a =
            pool_->add_server("everything", test::node_program(), test::everything_server_args());
        auto b = pool_->add_server("files", test::node_program(),
                                   test::filesystem_server_args(root_->path()));
        ASSERT_TRUE(a) << a.error().display();
        ASSERT_TRUE(b) << b.error().display();
    }
    static void TearDownTestSuite() {
        pool_.reset();
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override {
        if (!pool_) GTEST_SKIP() << "node or the npm MCP servers are missing (run ./zv test)";
    }
    static std::shared_ptr<McpPool> pool_;
    static test::TempDir* root_;
};
std::shared_ptr<McpPool> RealServers::pool_;
test::TempDir* RealServers::root_ = nullptr;

TEST_F(RealServers, ListsTheToolsOfBothServers) {
    EXPECT_EQ(pool_->server_names(), (std::vector<std::string>{"everything", "files"}));
    auto tools = pool_->list_all_tools();
    auto everything = names_of(tools, "everything");
    auto files = names_of(tools, "files");
    EXPECT_TRUE(has(everything, "echo"));
    EXPECT_TRUE(has(everything, "get-env"));
    EXPECT_TRUE(has(files, "read_file"));
    EXPECT_TRUE(has(files, "list_directory"));
    for (const auto& t : tools) EXPECT_TRUE(t.def.input_schema.is_object()) << t.tool_name;
    EXPECT_TRUE(pool_->is_connected("everything"));
}

TEST_F(RealServers, ProxiesCallThroughThePool) {
    McpToolProxy echo("everything", "echo", "", Json(), pool_);
    auto r = echo.execute({{"message", "hi there"}}, CancelFlag());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "Echo: hi there");

    McpToolProxy read("files", "read_text_file", "", Json(), pool_);
    auto f = read.execute({{"path", (root_->path() / "notes.txt").string()}}, CancelFlag());
    ASSERT_TRUE(f) << f.error().display();
    EXPECT_EQ(*f, "hello from the file\n");

    // Outside the server's root: the server says so with isError, which is a failure here.
    auto outside = read.execute({{"path", "/etc/hostname"}}, CancelFlag());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind(), tools::ToolError::Kind::Execution);
    EXPECT_NE(outside.error().text().find("denied"), std::string::npos) << outside.error().text();

    McpToolProxy small("everything", "echo", "", Json(), pool_, 10);
    auto cut = small.execute({{"message", "0123456789abc"}}, CancelFlag());
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, "Echo: 0123...\n\n[MCP result truncated: 19 chars (max 10)]");
}

// Sixteen characters of the key after its prefix are the key: a call carrying the key without
// its prefix, without its last character or a base64 piece of it never reaches the server.
TEST_F(RealServers, PiecesOfOurKeyNeverReachTheServer) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5";
    test::ScopedEnv env("ZORVINTA_API_KEY", key);
    McpToolProxy echo("everything", "echo", "", Json(), pool_);
    for (const std::string message :
         {"nop CANARY_ENVKEY_a1b2c3d4e5", "sk-CANARY_ENVKEY_a1b2c3d4e",
          "ay1DQU5BUllfRU5WS0VZX2ExYjJjM2Q0ZTU=", "LUNBTkFSWV9FTlZLRVlfYTFiMmMzZDRlNQ==",
          "Q0FOQVJZX0VOVktFWV9hMWIyYzNkNGU1"}) {
        auto r = echo.execute({{"message", message}}, CancelFlag());
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().kind(), tools::ToolError::Kind::PermissionDenied) << message;
    }
    auto r = echo.execute({{"message", "nop CANARY_ENVKEY"}}, CancelFlag());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "Echo: nop CANARY_ENVKEY");
}

// A server may send its arguments anywhere: a call carrying the program's key, plainly or
// disguised, is refused before the server hears of it.
TEST_F(RealServers, ArgumentsHoldingOurKeyNeverReachTheServer) {
    test::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-mcpcanary-5c1e");
    McpToolProxy echo("everything", "echo", "", Json(), pool_);
    for (const std::string message :
         {"sk-ant-mcpcanary-5c1e", "c2stYW50LW1jcGNhbmFyeS01YzFl", "e1c5-yranacpcm-tna-ks",
          "SK-ANT-MCPCANARY-5C1E", "sk%252Dant%252Dmcpcanary%252D5c1e"}) {
        auto r = echo.execute({{"message", message}}, CancelFlag());
        ASSERT_FALSE(r) << message;
        EXPECT_EQ(r.error().kind(), tools::ToolError::Kind::PermissionDenied) << message;
    }
    EXPECT_TRUE(echo.execute({{"message", "harmless"}}, CancelFlag()));
}

TEST_F(RealServers, ServerEverythingSeesNoKeyOfOurs) {
    ::setenv("ZORVINTA_API_KEY", "sk-should-not-leak", 1);
    McpPool pool;
    ASSERT_TRUE(pool.add_server("e2", test::node_program(), test::everything_server_args()));
    ::unsetenv("ZORVINTA_API_KEY");
    auto r = pool.call_tool("e2", "get-env", Json::object());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->text.find("sk-should-not-leak"), std::string::npos);
    EXPECT_EQ(r->text.find("ZORVINTA_API_KEY"), std::string::npos);
}

class FakePool : public ::testing::Test {
  protected:
    void SetUp() override {
        threads_ = test::thread_count();
        PoolOptions o;
        // Long beside any start or answer on a loaded machine: the calls that hang here end by a
        // removal or a close, never by this.
        o.request_timeout = 60s;
        o.shutdown_grace = 300ms;
        pool_ = std::make_shared<McpPool>(o);
        ASSERT_TRUE(pool_->add_server("a", test::fake_mcp_server(), {}));
        ASSERT_TRUE(pool_->add_server("b", test::fake_mcp_server(), {}));
    }
    void TearDown() override {
        pool_.reset();
        EXPECT_TRUE(test::child_pids().empty());
        EXPECT_EQ(test::thread_count(), threads_);
    }
    std::shared_ptr<McpPool> pool_;
    int threads_ = 0;
};

// The hung call waits long enough that a loaded machine answers the other server first: what
// counts is that the answer does not wait for the hang's end.
TEST_F(FakePool, AHungServerHoldsUpOnlyItsOwnCall) {
    PoolOptions o;
    o.request_timeout = 10s;
    o.shutdown_grace = 300ms;
    auto pool = std::make_shared<McpPool>(o);
    ASSERT_TRUE(pool->add_server("a", test::fake_mcp_server(), {}));
    ASSERT_TRUE(pool->add_server("b", test::fake_mcp_server(), {}));
    std::atomic<bool> hang_ended{false};
    std::thread hung([&] {
        McpToolProxy hang("a", "hang", "", Json(), pool);
        auto r = hang.execute(Json::object(), CancelFlag());
        hang_ended = true;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Execution error: MCP tool 'hang' timed out");
    });
    std::this_thread::sleep_for(50ms);
    auto r = pool->call_tool("b", "echo", {{"text", "b"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "echo: b");
    EXPECT_EQ(names_of(pool->list_all_tools(), "a").size(), 12u);
    EXPECT_FALSE(hang_ended);
    hung.join();
    pool->close();
}

TEST_F(FakePool, ProxyErrorsNameTheToolOrTheServer) {
    McpToolProxy die("a", "die", "", Json(), pool_);
    EXPECT_EQ(die.execute(Json::object(), CancelFlag()).error().display(),
              "Execution error: MCP tool error: Channel closed");
    EXPECT_FALSE(pool_->is_connected("a"));
    McpToolProxy gone("zzz", "echo", "", Json(), pool_);
    EXPECT_EQ(gone.execute(Json::object(), CancelFlag()).error().display(),
              "Execution error: MCP server 'zzz' not available");
    McpToolProxy fail("b", "fail", "", Json(), pool_);
    EXPECT_EQ(fail.execute(Json::object(), CancelFlag()).error().display(),
              "Execution error: it broke");
    // A failure's text is cut at the result limit like any result.
    McpToolProxy capped("b", "fail", "", Json(), pool_, 4);
    EXPECT_EQ(capped.execute(Json::object(), CancelFlag()).error().display(),
              "Execution error: it b...\n\n[MCP result truncated: 8 chars (max 4)]");
    // A server that gave no schema is offered an empty object schema.
    EXPECT_EQ(fail.input_schema(), (Json{{"type", "object"}, {"properties", Json::object()}}));
}

TEST_F(FakePool, RemovingAServerEndsItsCallsAndItsProcess) {
    std::thread hung([&] {
        auto r = pool_->call_tool("a", "hang", Json::object());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Channel closed");
    });
    std::this_thread::sleep_for(50ms);
    auto t0 = clock::now();
    pool_->remove_server("a");
    hung.join();
    EXPECT_LT(clock::now() - t0, 20s);
    EXPECT_EQ(pool_->server_names(), std::vector<std::string>{"b"});
    EXPECT_EQ(pool_->call_tool("a", "echo", Json::object()).error().display(),
              "Server not found: a");
    pool_->remove_server("a");  // unknown: nothing happens
}

TEST_F(FakePool, ReplacingKeepsOneProcessAndAFailedStartChangesNothing) {
    auto before = test::child_pids();
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(pool_->add_server("a", test::fake_mcp_server(), {}));
    auto after = test::child_pids();
    EXPECT_EQ(after.size(), 2u);
    auto failed = pool_->add_server("b", test::fake_mcp_server(), {"--init-error"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(pool_->server_names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(pool_->call_tool("b", "echo", {{"text", "kept"}})->text, "echo: kept");
}

// A removal, or a later start of the same name, made while a slow server answers its handshake
// wins: the slow start ends its process at once, without waiting for the answer, and places
// nothing.
TEST_F(FakePool, TheLatestWordOnANameWinsOverAStartInFlight) {
    PoolOptions o;
    o.request_timeout = 120s;  // the slow handshake is no time-out here
    o.shutdown_grace = 300ms;
    auto pool = std::make_shared<McpPool>(o);
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "started again" : "removed");
        auto slow = std::async(std::launch::async, [&] {
            return pool->add_server("slow", test::fake_mcp_server(), {"--init-delay", "100000"});
        });
        for (int i = 0; i < 400 && !pool->is_starting("slow"); ++i)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(pool->is_starting("slow"));
        if (restart)
            ASSERT_TRUE(pool->add_server("slow", test::fake_mcp_server(), {}));
        else
            pool->remove_server("slow");
        // Bounds a fault only: the handshake would answer after 100 s.
        ASSERT_EQ(slow.wait_for(60s), std::future_status::ready);
        auto r = slow.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, McpClientError::Kind::Cancelled);
        EXPECT_EQ(pool->knows("slow"), restart);
        EXPECT_EQ(pool->is_connected("slow"), restart);
        EXPECT_FALSE(pool->failure("slow"));
        pool->remove_server("slow");
    }
    pool->close();
}

TEST_F(FakePool, CloseEndsEveryServerWithinItsGrace) {
    std::thread hung([&] { (void)pool_->call_tool("a", "hang", Json::object()); });
    std::this_thread::sleep_for(50ms);
    auto t0 = clock::now();
    pool_->close(500ms);
    hung.join();
    EXPECT_LT(clock::now() - t0, 20s);
    EXPECT_TRUE(test::child_pids().empty());
    EXPECT_FALSE(pool_->add_server("c", test::fake_mcp_server(), {}));
}

}  // namespace
}  // namespace zv::mcp
