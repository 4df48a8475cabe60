// chrome_agent inside a whole turn in Ask mode: a fake model service drives the real browser
// through a local sign-in form (navigate, snapshot, fill, submit, read, console and network
// reports, screenshot); every call waits for approval and each result reaches the model.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "config/config.hpp"
#include "engine_fixture.hpp"
#include "support/chat_sse.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/browser/chrome_agent.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using zv::test::sse_text;
using zv::test::sse_tool;

TEST(ChromeAgentEndToEnd, SignInThroughTheModel) {
    zv::test::TempDir tmp;
    auto project = tmp.path() / "project";
    std::filesystem::create_directories(project);
    // Set before anything launches a browser, so that code and child processes which look up
    // either variable land inside the temporary directory.
    zv::test::ScopedEnv home("HOME", tmp.path().string());
    zv::test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());

    zv::test::FakeHttpServer site;
    // The form names no method, so the browser submits it as a GET with the fields in the query
    // string. The script provides one console error and one request to a path with no route here,
    // which the console and network calls report later.
    site.on("GET", "/signin",
            zv::test::Reply(200,
                            "<html><head><title>Sign in</title></head><body><form "
                            "action=/welcome><input name=user placeholder=user><input name=pass "
                            "type=password placeholder=password><button id=go>Sign "
                            "in</button></form><script>console.error('old widget');"
                            "fetch('/gone');</script></body></html>",
                            "text/html"));
    site.on_handler("GET", "/welcome", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<html><head><title>Welcome</title></head><body>Welcome " +
                            req.get_param_value("user") + "</body></html>",
                        "text/html");
    });

    using nlohmann::json;
    // One entry per model request, and the order matters: the console and network reports are
    // asked for before the click, because both expected entries come from the sign-in page and the
    // click leaves it. The two text boxes have no label, so their refs use the placeholder text.
    const std::vector<json> calls = {
        {{"action", "navigate"}, {"url", site.base_url() + "/signin"}},
        {{"action", "snapshot"}},
        {{"action", "act"},
         {"request", {{"kind", "fill"}, {"ref", "role:textbox:user"}, {"text", "alice"}}}},
        {{"action", "act"},
         {"request", {{"kind", "fill"}, {"ref", "role:textbox:password"}, {"text", "pw"}}}},
        {{"action", "console"}, {"level", "error"}},
        {{"action", "network"}},
        {{"action", "act"}, {"request", {{"kind", "click"}, {"ref", "role:button:Sign in"}}}},
        {{"action", "get_content"}},
        {{"action", "screenshot"}},
    };
    zv::test::FakeHttpServer model;
    std::atomic<std::size_t> n{0};
    model.on_handler(
        "POST", "/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            // Each request takes the next index: requests 0 to 8 get the calls c0 to c8, and the
            // one after them gets plain text, which ends the turn. The counter is atomic because
            // the handler runs off the test's own thread.
            std::size_t i = n++;
            if (i < calls.size()) {
                res.set_content(sse_tool("c" + std::to_string(i), "chrome_agent", calls[i]),
                                "text/event-stream");
            } else {
                res.set_content(sse_text("done"), "text/event-stream");
            }
        });

    config::Config cfg;
    auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>(), &cfg);
    // The same tool, probing no port for a running browser: it always launches its own.
    auto agent =
        std::make_shared<tools::ChromeAgent>(std::nullopt, std::nullopt, std::nullopt, false);
    agent->set_probe_ports({});
    reg.register_tool(tools::with_category(agent, tools::ToolCategory::SideEffect));

    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(256);
    auto s = openai_engine_setup(model.base_url(), ops, events);
    s.session_id = "chrome-e2e";
    s.workspace = project;
    s.config.data_dir = tmp.path() / "data";
    s.registry = std::move(reg);
    std::optional<pid_t> browser;
    {
        Engine engine(std::move(s));
        // Declared after the engine, so it is joined before the engine is destroyed. The lambda
        // takes no stop token, so the join waits until run() returns by itself after Shutdown.
        std::jthread loop([&] { engine.run(); });
        ops.send(op::SubmitPrompt{"Sign in on the local page", types::InteractionMode::Ask});
        std::vector<std::string> results;
        int approvals = 0;
        // Each model reply holds one call, so results arrive in the order of `calls` and
        // results[i] belongs to calls[i].
        for (;;) {
            auto got = events.recv_for(std::chrono::seconds(120));
            ASSERT_TRUE(got.value) << "no event";
            auto& e = *got.value;
            if (std::holds_alternative<ev::ToolAwaitingApproval>(e)) {
                ++approvals;
                // Navigate asks for no approval, so the browser is already running when the first
                // fill does. The pid is copied out here because the agent is gone by the time it
                // is checked.
                browser = agent->browser_pid();
                ops.send(op::ApproveToolCalls{});
            }
            if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) results.push_back(r->result);
            if (std::holds_alternative<ev::TurnCompleted>(e)) break;
        }
        ops.send(op::Shutdown{});
        // Ask asks for what acts in the page (the three acts) and the screenshot it saves;
        // looking at pages (navigate, snapshot, console, network, content) reads from them.
        EXPECT_EQ(approvals, 4);
        // Stops the test on a shortfall, since the checks below index up to results[8].
        ASSERT_EQ(results.size(), calls.size());
        EXPECT_TRUE(results[0].starts_with("\u2500\u2500 Chrome Agent \u2500\u2500\nURL: " +
                                           site.base_url() + "/signin\nTitle: Sign in\n"))
            << results[0];
        EXPECT_TRUE(results[1].starts_with("\u2500\u2500 Snapshot (t0) \u2500\u2500\nURL: "))
            << results[1];
        EXPECT_TRUE(
            results[2].starts_with("Filled 'input[name=\"user\"]'\n\n\u2500\u2500 "
                                   "Snapshot (current) \u2500\u2500"))
            << results[2];
        EXPECT_NE(results[4].find("\u274c `[error]` \"old widget\""), std::string::npos)
            << results[4];
        EXPECT_NE(results[5].find("| 404 | GET | Fetch | " + site.base_url() + "/gone |"),
                  std::string::npos)
            << results[5];
        EXPECT_TRUE(results[6].starts_with("Clicked '#go'")) << results[6];
        EXPECT_NE(results[7].find("Title: Welcome"), std::string::npos) << results[7];
        EXPECT_NE(results[7].find("Welcome alice"), std::string::npos) << results[7];
        EXPECT_TRUE(results[8].starts_with("Screenshot saved to: ")) << results[8];
        // The prefix "Screenshot saved to: " is 21 characters long, so the rest of the result must
        // be exactly the path.
        EXPECT_TRUE(std::filesystem::exists(results[8].substr(21)));
    }
    // The engine is gone but the registry's tool lives in `agent`; dropping it ends the browser.
    agent.reset();
    ASSERT_TRUE(browser);
    // Signal 0 delivers nothing and only tests whether the pid exists. An exited child that nobody
    // has waited for still counts as existing, so this also needs the browser to have been reaped.
    EXPECT_NE(::kill(*browser, 0), 0);
}

}  // namespace
}  // namespace zv::core::test
