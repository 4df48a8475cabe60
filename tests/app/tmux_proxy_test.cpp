// The real program in a real pty behind a corporate proxy with a password, named in the
// environment in every copy the user's tools read: a model server on this machine, its address
// copied with a trailing slash, is reached directly at the right path; web_fetch of this machine
// goes directly too; the user's commands get every copy of the proxy login, and their answers
// carry no note about the program's own key variable.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/chat_sse.hpp"
#include "support/fake_http_server.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kProxyPassword = "corp-pass-CANARY-5b1e0c7a9d2f4e6b8a3c";

// A model that asks for `calls` (tool name and arguments) one a round, then says "All done.",
// and keeps every request's path and body.
struct ToolRounds {
    explicit ToolRounds(std::vector<std::pair<std::string, nlohmann::json>> calls)
        : calls(std::move(calls)) {
        srv.on_handler("POST", "/v1/chat/completions",
                       [this](const httplib::Request& req, httplib::Response& res) {
                           // Side requests (a summary, a classification) offer no tools.
                           auto parsed = nlohmann::json::parse(req.body, nullptr, false);
                           bool round = parsed.is_object() && parsed.contains("tools");
                           {
                               std::lock_guard lk(mu);
                               if (round) bodies.push_back(req.body);
                           }
                           std::size_t k = round ? rounds++ : this->calls.size();
                           res.set_content(
                               !round ? zv::test::sse_text("noted")
                               : k < this->calls.size()
                                   ? zv::test::sse_tool("c" + std::to_string(k),
                                                        this->calls[k].first, this->calls[k].second)
                                   : zv::test::sse_text("All done."),
                               "text/event-stream");
                       });
    }
    std::vector<std::pair<std::string, nlohmann::json>> calls;
    std::atomic<std::size_t> rounds{0};
    std::mutex mu;  // guards bodies
    std::vector<std::string> bodies;
    zv::test::FakeHttpServer srv;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(BehindTheUsersProxy, ALocalModelAndTheUsersCommandsWorkAsSetUp) {
    if (!zv::test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
    zv::test::TempDir home;
    fs::create_directories(home / "project");
    zv::test::FakeHttpServer proxy, docs;
    proxy.on_any(zv::test::Reply(502, "the proxy's own page", "text/plain"));
    docs.on("GET", "/page.html", zv::test::Reply(200, "<p>local docs here</p>", "text/html"));
    const std::string seen = (home / "seen").string();
    ToolRounds model({
        {"exec_shell",
         {{"command",
           "printf '%s\\n' \"$HTTPS_PROXY\" \"$npm_config_https_proxy\" \"$PIP_PROXY\" "
           "\"$JAVA_TOOL_OPTIONS\" > '" +
               seen + "'; echo ran-fine"}}},
        {"web_fetch", {{"url", "http://localhost:" + std::to_string(docs.port()) + "/page.html"}}},
    });
    const std::string proxy_url =
        "http://corp:" + std::string(kProxyPassword) + "@127.0.0.1:" + std::to_string(proxy.port());
    const std::string java =
        "-Dhttps.proxyHost=127.0.0.1 -Dhttps.proxyPassword=" + std::string(kProxyPassword);
    const std::string env =
        "__ZORVINTA_TEST_NO_CONFIG=1 ZORVINTA_PROVIDER=openai "
        "OPENAI_API_KEY=sk-proj-test-0123456789 "
        "ZORVINTA_BASE_URL=" +
        zv::test::shell_quoted(model.srv.base_url() + "/v1/") +
        " http_proxy=" + zv::test::shell_quoted(proxy_url) +
        " HTTPS_PROXY=" + zv::test::shell_quoted(proxy_url) +
        " ALL_PROXY=" + zv::test::shell_quoted(proxy_url) +
        " npm_config_https_proxy=" + zv::test::shell_quoted(proxy_url) +
        " PIP_PROXY=" + zv::test::shell_quoted(proxy_url) +
        " JAVA_TOOL_OPTIONS=" + zv::test::shell_quoted(java);
    zv::test::TmuxServer t("zv-proxy");
    t.start_zorvinta(zv::test::ZorvintaRun(home.path(), env), 110, 32);
    ASSERT_TRUE(t.wait_for("Welcome to Zorvinta!")) << t.screen();
    ASSERT_TRUE(t.prompt("check the set-up"));
    // Each call's card, approved as it comes, until the answer ends.
    for (int i = 0; i < 240; ++i) {
        const auto screen = t.capture();
        if (screen.find("All done.") != std::string::npos) break;
        if (screen.find("[Enter] ") != std::string::npos) t.keys("Enter");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(t.wait_for("All done.")) << t.screen();

    // Every copy of the user's proxy login reached the command as they set it.
    EXPECT_EQ(read_file(seen),
              proxy_url + "\n" + proxy_url + "\n" + proxy_url + "\n" + java + "\n");
    std::vector<std::string> bodies;
    {
        std::lock_guard lk(model.mu);
        bodies = model.bodies;
    }
    ASSERT_EQ(bodies.size(), 3u);
    // The command's answer carries no note of a variable held back (the key variable read is the
    // program's own); the page on this machine came directly; the model never saw the password.
    EXPECT_NE(bodies[1].find("ran-fine"), std::string::npos) << bodies[1];
    EXPECT_EQ(bodies[1].find("not given to the command"), std::string::npos) << bodies[1];
    EXPECT_NE(bodies[2].find("local docs here"), std::string::npos) << bodies[2];
    for (const auto& b : bodies) EXPECT_EQ(b.find(kProxyPassword), std::string::npos);
    EXPECT_EQ(proxy.request_count(), 0u);
    ASSERT_TRUE(t.quit()) << t.screen();
}

}  // namespace
