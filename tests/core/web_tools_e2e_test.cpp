// The web tools inside a whole turn: a fake model service asks for web_fetch on an HTTPS page of
// ours, browser_fetch on a page built by script and for a search, image_to_text on an image and
// read_file on a PDF (both made by chromium); each result reaches the model in its frame.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>

#include "../tools/chromium_util.hpp"
#include "config/config.hpp"
#include "engine_fixture.hpp"
#include "support/chat_sse.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_tls.hpp"
#include "tools/web/web_fetch.hpp"

namespace zv::core::test {
namespace {

namespace op = types::op;
namespace ev = types::ev;
using zv::test::sse_text;
using zv::test::sse_tool;

// Three local servers stand in for the network: an HTTPS site, a plain one for the browser pages
// and the model. The engine loops on its own thread while the test plays the interface, approving
// calls and collecting results until the turn completes.
TEST(WebToolsEndToEnd, EachResultReachesTheModelInItsFrame) {
    zv::test::TempDir tmp;
    auto project = tmp.path() / "project";
    std::filesystem::create_directories(project);
    // Temporary files go to a folder of the test's own, so the check at the end can see whether a
    // browser run left something behind.
    zv::test::ScopedEnv tmpdir("TMPDIR", (tmp.path() / "t").string());
    std::filesystem::create_directories(tmp.path() / "t");

    // An image and a PDF, made by the real browser from local pages.
    ASSERT_TRUE(tools::test::chromium_render(
        tmp.path(),
        "<body "
        "style='margin:20px;background:#fff;color:#000;font-size:48px;font-family:\"WenQuanYi "
        "Micro Hei\"'><div>Hello OCR 12345</div></body>",
        {"--screenshot=" + (project / "shot.png").string(), "--window-size=700,200",
         "--hide-scrollbars"},
        project / "shot.png"));
    ASSERT_TRUE(tools::test::chromium_render(
        tmp.path(), "<p>Quarterly figures rose</p>",
        {"--print-to-pdf=" + (project / "report.pdf").string(), "--no-pdf-header-footer"},
        project / "report.pdf"));

    auto tls = zv::test::make_test_tls(tmp.path());
    zv::test::FakeHttpServer site(tls);
    site.on("GET", "/doc",
            zv::test::Reply(200, "<h1>Secure page</h1><p>over TLS</p>", "text/html"));
    zv::test::FakeHttpServer pages;
    // The div is empty as served and filled only by the script, so a fetch that runs no script
    // could not return the expected text.
    pages.on("GET", "/app",
             zv::test::Reply(200,
                             "<div id=app></div><script>document.getElementById('app')"
                             ".textContent='rendered by script';</script>",
                             "text/html"));
    // Echoing the query into the page proves that the search words reached the service, not merely
    // that some page was loaded.
    pages.on_handler("GET", "/html/", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<p>hit: " + req.get_param_value("q") + "</p>", "text/html");
    });

    // The order counts: entry i answers the model's request i, and results[i] is checked against
    // it below. The PDF's path is relative and so depends on the workspace set to the project
    // folder, while the image's path is absolute.
    const std::vector<std::pair<std::string, nlohmann::json>> calls = {
        {"web_fetch", {{"url", site.base_url() + "/doc"}}},
        {"browser_fetch", {{"url", pages.base_url() + "/app"}, {"timeout", 90}}},
        {"browser_fetch", {{"search_query", "zorvinta"}, {"timeout", 90}}},
        {"image_to_text", {{"path", (project / "shot.png").string()}, {"language", "eng"}}},
        {"read_file", {{"path", "report.pdf"}, {"intent", "entire file"}}},
    };
    zv::test::FakeHttpServer model;
    std::atomic<std::size_t> n{0};
    model.on_handler(
        "POST", "/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
            // Each request to this path uses up one number: 0 to 4 return the calls with ids c0 to
            // c4, and the sixth request gets plain text, which lets the turn end. The counter is
            // atomic because the handler runs on the server's side, not on the test's thread.
            std::size_t i = n++;
            if (i < calls.size()) {
                res.set_content(sse_tool("c" + std::to_string(i), calls[i].first, calls[i].second),
                                "text/event-stream");
            } else {
                res.set_content(sse_text("done"), "text/event-stream");
            }
        });

    config::Config cfg;
    // Searches go to the local pages server instead of a public service. The registry is given a
    // pointer to this config, which is declared before the engine and so outlives it.
    cfg.search_base_url = pages.base_url();
    auto reg = tools::builtin_tools(std::make_shared<tools::ActivePlan>(), &cfg);
    // The same tool, trusting the test's certificate authority for the HTTPS page.
    tools::WebFetchLimits limits;
    limits.ca_file = tls.ca_file.string();
    // Registered after the built-in tools, so that the model's web_fetch call is served by the one
    // that knows the test's certificate.
    reg.register_tool(std::make_shared<tools::WebFetchTool>(std::nullopt, limits));

    Channel<types::EngineOp> ops(32);
    Channel<types::EngineEvent> events(256);
    auto s = openai_engine_setup(model.base_url(), ops, events);
    s.session_id = "web-e2e";
    s.workspace = project;
    s.config.data_dir = tmp.path() / "data";
    s.registry = std::move(reg);
    Engine engine(std::move(s));
    // Declared after the engine, so the thread is joined before the engine is destroyed. The
    // Shutdown sent below is what tells the loop to finish.
    std::jthread loop([&] { engine.run(); });
    ops.send(op::SubmitPrompt{"Use the web tools", types::InteractionMode::Act});
    std::vector<std::string> results;
    for (;;) {
        // The limit applies to each event, not to the whole turn, and is longer than the 90 given
        // to the browser calls as their timeout.
        auto got = events.recv_for(std::chrono::seconds(120));
        ASSERT_TRUE(got.value) << "no event";
        auto& e = *got.value;
        if (std::holds_alternative<ev::ToolAwaitingApproval>(e)) ops.send(op::ApproveToolCalls{});
        if (auto* r = std::get_if<ev::ToolExecutionResult>(&e)) results.push_back(r->result);
        if (std::holds_alternative<ev::TurnCompleted>(e)) break;
    }
    ops.send(op::Shutdown{});
    // Stops the test here on a wrong count, since the checks below index the results directly.
    ASSERT_EQ(results.size(), 5u);
    EXPECT_TRUE(
        results[0].starts_with("\u2500\u2500 Content from " + site.base_url() +
                               "/doc \u2500\u2500\n# Secure page\nover TLS\n\u2500\u2500 End ("))
        << results[0];
    // The whole frame can be compared because the page's text is fixed: "rendered by script" is 8
    // + 1 + 2 + 1 + 6 = 18 characters, the number in the closing line.
    EXPECT_EQ(results[1],
              "\u2500\u2500 " + pages.base_url() +
                  "/app (browser-rendered) \u2500\u2500\nrendered by script\n\u2500\u2500 End "
                  "(content, 18 chars) \u2500\u2500");
    EXPECT_TRUE(
        results[2].starts_with("\u2500\u2500 search results for \"zorvinta\" (browser-rendered) "
                               "\u2500\u2500\nhit: zorvinta\n"))
        << results[2];
    // Only the phrase is looked for, so the frame and any spacing that text recognition or PDF
    // extraction adds do not matter.
    EXPECT_NE(results[3].find("Hello OCR 12345"), std::string::npos) << results[3];
    EXPECT_NE(results[4].find("Quarterly figures rose"), std::string::npos) << results[4];

    // The model's last request carried all five results back as tool messages.
    auto last = nlohmann::json::parse(model.last_request().body);
    int tool_messages = 0;
    for (const auto& m : last["messages"])
        if (m["role"] == "tool") ++tool_messages;
    EXPECT_EQ(tool_messages, 5);
    // Every browser run's folder is gone.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "t"));
}

}  // namespace
}  // namespace zv::core::test
