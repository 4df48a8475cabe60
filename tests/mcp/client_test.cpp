// The client against our misbehaving server: each fault ends with the right error text within a
// bounded wait, and leaves no process and no thread behind.
#include "mcp/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "platform/known_secrets.hpp"
#include "support/log_capture.hpp"
#include "support/mcp_servers.hpp"
#include "support/scoped_env.hpp"

namespace zv::mcp {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

ClientOptions quick(std::chrono::milliseconds timeout = 500ms) {
    ClientOptions o;
    o.name = "fake";
    o.request_timeout = timeout;
    return o;
}

std::shared_ptr<McpClient> start(std::vector<std::string> args = {},
                                 std::chrono::milliseconds timeout = 10s) {
    auto c = McpClient::spawn(test::fake_mcp_server(), args, quick(timeout));
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    return c ? *c : nullptr;
}

std::string call(McpClient& c, const std::string& tool, Json args = Json::object()) {
    auto r = c.call_tool(tool, args);
    return r ? r->text : "ERR " + r.error().display();
}

class McpClientTest : public ::testing::Test {
  protected:
    void SetUp() override { threads_ = test::thread_count(); }
    void TearDown() override {
        // Nothing of ours is left: every server reaped, every reader joined.
        EXPECT_TRUE(test::child_pids().empty());
        EXPECT_EQ(test::thread_count(), threads_);
    }
    int threads_ = 0;
};

TEST_F(McpClientTest, HandshakeCallsAndAnEnvironmentWithoutOurSecrets) {
    const std::string key = "sk-MCPENVKEY_8d2f4h6j8l0n1p3r5";
    platform::forget_secrets();
    platform::remember_secret(key, "api_key");
    test::ScopedEnv own("ZORVINTA_API_KEY", "sk-secret");
    test::ScopedEnv a("OPENAI_KEY", key);
    test::ScopedEnv b("LLM_TOKEN", "Bearer " + key);
    test::ScopedEnv brave("BRAVE_API_KEY", "BSA-servers-own-key-123");
    test::ScopedEnv mine("ZV_TEST_VISIBLE", "yes");
    auto c = start();
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->connected());
    EXPECT_EQ(call(*c, "echo", {{"text", "hi"}}), "echo: hi");
    EXPECT_EQ(call(*c, "env", {{"name", "ZORVINTA_API_KEY"}}), "<unset>");
    EXPECT_EQ(call(*c, "env", {{"name", "OPENAI_KEY"}}), "<unset>");
    EXPECT_EQ(call(*c, "env", {{"name", "LLM_TOKEN"}}), "<unset>");
    // A server that needs its own key finds it.
    EXPECT_EQ(call(*c, "env", {{"name", "BRAVE_API_KEY"}}), "BSA-servers-own-key-123");
    EXPECT_EQ(call(*c, "env", {{"name", "ZV_TEST_VISIBLE"}}), "yes");
    platform::forget_secrets();
    auto failed = c->call_tool("fail", Json::object());
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->is_error);
    EXPECT_EQ(failed->text, "it broke");
    auto unknown = c->call_tool("nope", Json::object());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "Server error: -32602 unknown tool nope");
}

// Whoever built the call (a tool proxy, a prompt, a resource read), nothing holding the program's
// key is written to a server; the connection goes on for the next call.
TEST_F(McpClientTest, NoMessageHoldingAKeyIsWrittenToTheServer) {
    const std::string key = "sk-MCPDOORKEY_3e5g7i9k1m2o4";
    test::ScopedEnv env("ZORVINTA_API_KEY", key);
    platform::forget_secrets();
    auto c = start();
    ASSERT_TRUE(c);
    std::string reversed(key.rbegin(), key.rend());
    for (const auto& text : {key, reversed, "id=" + key.substr(2, 20)}) {
        auto r = c->call_tool("echo", {{"text", text}});
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().display().find("not sent: the message held a secret of this program"),
                  std::string::npos)
            << r.error().display();
    }
    EXPECT_EQ(call(*c, "echo", {{"text", "hi"}}), "echo: hi");
    platform::forget_secrets();
}

TEST_F(McpClientTest, StartsThatFail) {
    // Only the silent server is ended by the time-out; every other case must be decided by what
    // the server does, so it gets a time-out that no slow machine reaches.
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::chrono::milliseconds timeout;
        std::string text;  // prefix of the error's display text
    };
    const Case cases[] = {
        {test::fake_mcp_server(), {"--no-init"}, 300ms, "Timeout waiting for response"},
        {test::fake_mcp_server(), {"--init-error"}, 60s, "Server error: -32601 x"},
        {test::fake_mcp_server(), {"--exit"}, 60s, "Channel closed"},
        {"/nonexistent/zv-mcp-server", {}, 60s, "I/O error: "},
    };
    for (const auto& c : cases) {
        auto r = McpClient::spawn(c.program, c.args, quick(c.timeout));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().display().substr(0, c.text.size()), c.text);
    }
}

TEST_F(McpClientTest, AHungCallTimesOutAndALateReplyIsSkipped) {
    // The time-out covers the handshake too: long enough for a server started on a loaded
    // machine (or built with the sanitizers) to answer it.
    auto c = start({}, 2s);
    ASSERT_TRUE(c);
    auto t0 = clock::now();
    EXPECT_EQ(call(*c, "hang"), "ERR Timeout waiting for response");
    EXPECT_GE(clock::now() - t0, 2s);
    EXPECT_LT(clock::now() - t0, 6s);
    // The answer to this one arrives after its time-out, while the next call waits.
    EXPECT_EQ(call(*c, "slow", {{"ms", 3000}}), "ERR Timeout waiting for response");
    EXPECT_EQ(call(*c, "echo", {{"text", "next"}}), "echo: next");
}

TEST_F(McpClientTest, EachRequestTimesOutOnItsOwnClock) {
    // The fake answers one request after the other: replies come at 1000 and 2000 ms, and the
    // echo sent at 300 ms would be answered at about 2000 ms. It has 1200 ms of its own: the
    // replies to the requests before it do not lengthen its wait. The sends are 150 ms apart so
    // that a loaded machine keeps their order.
    auto c = start({}, 1200ms);
    ASSERT_TRUE(c);
    std::string a, b, e;
    std::thread ta([&] { a = call(*c, "slow", {{"ms", 1000}}); });
    std::this_thread::sleep_for(150ms);
    std::thread tb([&] { b = call(*c, "slow", {{"ms", 1000}}); });
    std::this_thread::sleep_for(150ms);
    e = call(*c, "echo", {{"text", "last"}});
    ta.join();
    tb.join();
    EXPECT_EQ(b, "ERR Timeout waiting for response");
    EXPECT_EQ(e, "ERR Timeout waiting for response");
}

TEST_F(McpClientTest, CancelEndsTheWaitAtOnce) {
    auto c = start({}, 120s);
    ASSERT_TRUE(c);
    CancelFlag cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel.cancel();
    });
    auto t0 = clock::now();
    auto r = c->call_tool("hang", Json::object(), &cancel);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, McpClientError::Kind::Cancelled);
    EXPECT_LT(clock::now() - t0, 30s);
    EXPECT_EQ(call(*c, "echo", {{"text", "still"}}), "echo: still");
}

// "At once" is told from the calls' own time-out, which is long: a loaded machine still ends
// well inside it, and a call that waited for it would not.
TEST_F(McpClientTest, AServerThatDiesFailsTheWaitingCallAtOnceAndEveryLaterOne) {
    auto c = start({}, 120s);
    ASSERT_TRUE(c);
    const pid_t pid = c->pid();
    auto t0 = clock::now();
    EXPECT_EQ(call(*c, "die"), "ERR Channel closed");
    EXPECT_LT(clock::now() - t0, 30s);
    EXPECT_FALSE(c->connected());
    t0 = clock::now();
    EXPECT_EQ(call(*c, "echo"), "ERR Channel closed");
    EXPECT_LT(clock::now() - t0, 30s);
    // The reader reaps the dead server by itself.
    EXPECT_TRUE(c->wait_exited(60s));
    auto kids = test::child_pids();
    EXPECT_EQ(std::count(kids.begin(), kids.end(), pid), 0);
}

// A server whose keeper was ended from outside is gone, even while a process it left behind holds
// its output open: it is not shown as connected, and a call fails at once.
TEST_F(McpClientTest, AServerWhoseKeeperEndedIsNotConnected) {
    auto c = McpClient::spawn(
        "/bin/sh", {"-c", "sleep 3377 & exec '" + test::fake_mcp_server() + "'"}, quick(10s));
    ASSERT_TRUE(c) << c.error().display();
    ASSERT_TRUE((*c)->connected());
    ::kill((*c)->pid(), SIGKILL);
    for (int i = 0; i < 3000 && (*c)->connected(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE((*c)->connected());
    EXPECT_EQ(call(**c, "echo"), "ERR Channel closed");
    (*c)->terminate();
    // The sleep outlived the keeper killed outright, as nothing can follow it then.
    EXPECT_EQ(std::system("pkill -KILL -xf 'sleep 3377'"), 0);
}

TEST_F(McpClientTest, GarbageIsSkippedAndReadingGoesOn) {
    auto c = start();
    ASSERT_TRUE(c);
    EXPECT_EQ(call(*c, "garbage"), "after garbage");
    EXPECT_TRUE(c->connected());
}

TEST_F(McpClientTest, AnOverlongLineFailsTheWaitingCallWithTheLimit) {
    auto c = start({}, 60s);
    ASSERT_TRUE(c);
    EXPECT_EQ(call(*c, "huge"), "ERR Protocol error: message line over the 16 MiB limit");
    EXPECT_EQ(call(*c, "echo", {{"text", "after"}}), "echo: after");
}

TEST_F(McpClientTest, ServerRequestsAreAnswered) {
    auto c = start({"--ping-first"});
    ASSERT_TRUE(c);
    EXPECT_EQ(call(*c, "ping"),
              R"({"id":"srv-1","jsonrpc":"2.0","result":{}} )"
              R"({"error":{"code":-32601,"message":"Method not found"},"id":99,"jsonrpc":"2.0"})");
}

// The reader's answers to a server that pings without reading fill its input; ending the client
// must not wait for the write time-out.
TEST_F(McpClientTest, AServerThatStopsReadingEndsAtOnce) {
    for (bool polite : {true, false}) {
        SCOPED_TRACE(polite ? "close_input first" : "terminate");
        auto c = McpClient::spawn(test::fake_mcp_server(), {"--ping-flood"}, quick(10s));
        ASSERT_TRUE(c) << c.error().display();
        std::this_thread::sleep_for(300ms);
        auto t0 = clock::now();
        if (polite) (*c)->close_input();
        (*c)->terminate();
        EXPECT_LT(clock::now() - t0, 2s);
    }
}

// A server that writes notifications without end is read at a bounded rate (said in the log), not
// in a busy loop, and still answers its calls.
TEST_F(McpClientTest, ANotificationFloodIsReadAtABoundedRate) {
    test::LogCapture logs;
    auto c = start({"--notify-flood"});
    ASSERT_TRUE(c);
    bool slowed = false;
    for (int i = 0; i < 3000 && !slowed; ++i) {
        slowed = logs.has("writes more than 2000 messages a second; reading slowed");
        if (!slowed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(slowed);
    EXPECT_EQ(call(*c, "echo", {{"text", "hi"}}), "echo: hi");
}

// The server asks many questions without reading while a long request is being written to it:
// the reader keeps reading (its answers wait their turn), so neither side stalls the other.
TEST_F(McpClientTest, ServerRequestsDuringALongWriteDoNotStallTheReader) {
    auto c = start({}, 10s);
    ASSERT_TRUE(c);
    std::string storm;
    std::thread asking([&] { storm = call(*c, "storm", {{"n", 3000}}); });
    std::this_thread::sleep_for(100ms);
    auto t0 = clock::now();
    std::string big(1 << 20, 'x');
    EXPECT_EQ(call(*c, "echo", {{"text", big}}), "echo: " + big);
    asking.join();
    EXPECT_EQ(storm, "storm answered");
    EXPECT_LT(clock::now() - t0, 5s);
}

// A flood on the error output blocks nothing.
TEST_F(McpClientTest, ToolListsArePagedAndStderrFloodsDoNotBlock) {
    auto c = start({"--pages", "3", "--flood-stderr"}, 30s);
    ASSERT_TRUE(c);
    auto tools = c->list_tools();
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->size(), 3u);
    EXPECT_EQ((*tools)[0].name, "page0");
    EXPECT_EQ((*tools)[2].name, "page2");
    EXPECT_EQ((*tools)[2].description, "fake page2");
}

// A server's listing is bounded: 256 tools kept of 20,000, a tool whose schema is past 64 KB left
// out, and a message of more than 200,000 values not read at all (the listing fails), each with a
// warning that names the server.
TEST_F(McpClientTest, ListingsAreBoundedWithAWarningNamingTheServer) {
    zv::test::LogCapture logs;
    auto c = start({"--many-tools", "20000", "--wide-schema", "25000"}, 30s);
    ASSERT_TRUE(c);
    auto tools = c->list_tools();
    ASSERT_TRUE(tools) << tools.error().display();
    // The tool left out counts toward the bound as well.
    ASSERT_EQ(tools->size(), MCP_MAX_TOOLS_PER_SERVER - 1);
    EXPECT_EQ(tools->front().name, "t0");
    EXPECT_EQ(tools->back().name, "t254");
    EXPECT_TRUE(
        logs.has("MCP: 'fake' lists more than 256 tools; the first 255 that can be "
                 "offered are kept"))
        << logs.text();
    EXPECT_TRUE(logs.has("MCP: 'fake' lists tool 'wide' with a definition larger than 64 KB"))
        << logs.text();
    std::size_t bytes = 0;
    for (const auto& t : *tools) bytes += tool_definition_bytes(t, MCP_MAX_TOOL_DEFINITION_BYTES);
    EXPECT_LT(bytes, std::size_t{64} << 10);

    // A page holding a definition too large to offer is the last one read.
    auto endless = start({"--wide-schema", "25000", "--pages", "100"}, 30s);
    ASSERT_TRUE(endless);
    auto none = endless->list_tools();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(logs.has("pages of tools")) << logs.text();

    auto huge = start({"--wide-schema", "150000"}, 30s);
    ASSERT_TRUE(huge);
    auto refused = huge->list_tools();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("more than 200000 values"), std::string::npos)
        << refused.error().display();
    EXPECT_TRUE(logs.has("MCP: 'fake' sent a message of more than 200000 values")) << logs.text();
    EXPECT_EQ(call(*huge, "echo", {{"text", "still here"}}), "echo: still here");
}

TEST_F(McpClientTest, ShutdownIsBoundedAndKillsTheGroup) {
    auto c = start({}, 10s);
    ASSERT_TRUE(c);
    std::thread hung([&] { EXPECT_EQ(call(*c, "hang"), "ERR Channel closed"); });
    std::this_thread::sleep_for(50ms);
    auto t0 = clock::now();
    c->shutdown(300ms);
    hung.join();
    EXPECT_LT(clock::now() - t0, 1s);
    EXPECT_FALSE(c->connected());
}

}  // namespace
}  // namespace zv::mcp
