// browser_fetch with Debian's headless chromium on pages of a fake server: pages built by
// script, selectors that come late or never, a script run in the page, a search, the deadline;
// and a stand-in browser script for the command line and a browser that cannot start.
#include "tools/web/browser_fetch.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "../test_util.hpp"
#include "platform/devtools.hpp"
#include "platform/known_secrets.hpp"
#include "platform/page_reads_only.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_socks_proxy.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/turn_listener.hpp"
#include "tools/browser/find_browser.hpp"
#include "tools/web/css_select.hpp"

namespace zv::tools {
namespace {

using test::err_text;
using test::ok_text;
using test::run;
using zv::test::FakeHttpServer;
using zv::test::Reply;
using zv::test::StreamReply;

// Processes whose command line mentions `needle`.
int processes_mentioning(const std::string& needle) {
    int n = 0;
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::string cmd((std::istreambuf_iterator<char>(in)), {});
        if (cmd.find(needle) != std::string::npos) ++n;
    }
    if (d) ::closedir(d);
    return n;
}

class BrowserFetch : public ::testing::Test {
  protected:
    zv::test::TempDir tmp;
    zv::test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
    FakeHttpServer server;
    BrowserFetchTool tool{BrowserFetchConfig{}};

    std::string url(const std::string& path) { return server.base_url() + path; }
    // Nothing of the call is left in the temporary folder (the test's own "bin" aside).
    bool tmp_is_empty() {
        for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
            if (e.path().filename() != "bin") return false;
        return true;
    }
};

TEST(BrowserFetchArgs, InputErrorsAndSearchAddress) {
    BrowserFetchTool t{BrowserFetchConfig{}};
    EXPECT_EQ(t.name(), "browser_fetch");
    EXPECT_FALSE(t.input_schema().contains("required"));
    EXPECT_EQ(t.input_schema()["properties"]["timeout"]["default"], 30);
    struct Case {
        nlohmann::json args;
        std::string want;
    };
    const Case cases[] = {
        {nlohmann::json::object(),
         "Invalid input: missing both 'url' and 'search_query' \u2014 provide one of them"},
        {{{"url", "https://a"}, {"search_query", "b"}},
         "Invalid input: provide either 'url' or 'search_query', not both"},
        {{{"search_query", ""}}, "Invalid input: 'search_query' must not be empty"},
        {{{"search_query",
           [] {
               std::string s;
               for (int i = 0; i < 200; ++i) s += "\u4e2d";  // 600 bytes
               return s;
           }()}},
         "Invalid input: 'search_query' is too long (max 500 characters)"},
        {{{"url", "https://" + std::string(1993, 'a')}},
         "Invalid input: URL is too long (max 2000 characters)"},
        {{{"url", "HTTP://x"}},
         "Invalid input: unsupported URL scheme in 'HTTP://x'; only http/https allowed"},
        {{{"url", "ftp://x"}},
         "Invalid input: unsupported URL scheme in 'ftp://x'; only http/https allowed"},
    };
    for (const auto& c : cases) EXPECT_EQ(err_text(run(t, c.args)), c.want) << c.args.dump();

    EXPECT_EQ(build_search_url("duckduckgo", "a b&c"),
              "https://html.duckduckgo.com/html/?q=a+b%26c");
    EXPECT_EQ(build_search_url("Google", "\u00e9-._~"),
              "https://html.duckduckgo.com/html/?q=%C3%A9-._~");
    EXPECT_EQ(build_search_url("google", "x"), "https://www.google.com/search?q=x");
    EXPECT_EQ(build_search_url("bing", "x", "http://127.0.0.1:9/"),
              "http://127.0.0.1:9/search?q=x");
}

TEST(BrowserFetchArgs, NoBrowserFound) {
    zv::test::TempDir empty;
    zv::test::ScopedEnv path("PATH", empty.path().string());
    zv::test::ScopedEnv bp("BROWSER_PATH", std::nullopt);
    zv::test::ScopedEnv browser("BROWSER", std::nullopt);
    auto found = find_browser_in(std::nullopt, {});
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().display(),
              "Execution error: No Chromium-based browser found. Searched for: Google Chrome, "
              "Chrome Canary, Brave Browser, Microsoft Edge, Chromium, Vivaldi, Opera. Set the "
              "BROWSER_PATH environment variable, configure browser_path in config, or install "
              "one of: Google Chrome, Brave, Edge, Chromium, Opera, Vivaldi, Arc, Yandex.");
}

// The default browser is read from the desktop's mimeapps.list files, in the order the
// desktop's rules for default applications give, and its helper is never run.
TEST(BrowserFetchArgs, TheDefaultBrowserIsReadNotAskedFor) {
    zv::test::TempDir t;
    const auto root = std::filesystem::canonical(t.path());
    auto script = [&](const std::string& rel, const std::string& body) {
        auto p = t.write(rel, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p;
    };
    const auto marker = root / "helper-ran";
    script("bin/xdg-settings", "touch " + marker.string() + "; echo other.desktop");
    const auto chosen = script("apps/chromium-mine", "exit 0");
    const auto other = script("apps/chromium-other", "exit 0");
    t.write("data/applications/mine.desktop", "[Desktop Entry]\nExec=" + chosen.string() + " %U\n");
    t.write("data/applications/other.desktop", "[Desktop Entry]\nExec=" + other.string() + "\n");
    t.write("config/mimeapps.list",
            "[Added Associations]\nx-scheme-handler/http=other.desktop;\n"
            "[Default Applications]\nx-scheme-handler/https=other.desktop\n"
            "x-scheme-handler/http=missing.desktop;mine.desktop;\n");
    t.write("config/kde-mimeapps.list", "[Default Applications]\n");
    zv::test::ScopedEnv path("PATH", (root / "bin").string());
    zv::test::ScopedEnv bp("BROWSER_PATH", std::nullopt);
    zv::test::ScopedEnv browser("BROWSER", std::nullopt);
    zv::test::ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
    zv::test::ScopedEnv dirs("XDG_CONFIG_DIRS", (root / "none").string());
    zv::test::ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
    zv::test::ScopedEnv data_dirs("XDG_DATA_DIRS", (root / "none").string());
    zv::test::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
    auto found = find_browser_in(std::nullopt, {});
    ASSERT_TRUE(found.ok()) << found.error().display();
    EXPECT_EQ(*found, chosen.string());
    // The desktop's own list comes first.
    t.write("config/kde-mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=other.desktop\n");
    EXPECT_EQ(find_browser_in(std::nullopt, {}).value(), other.string());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(CssSelect, SimpleSelectors) {
    std::string page =
        "<div id=app><ul class='list main'><li data-x=1><a href='/a' class=price>1</a></li></ul>"
        "<p><span>s</span></p></div>";
    struct Case {
        const char* sel;
        std::optional<bool> want;
    };
    const Case cases[] = {
        {"li", true},
        {"#app", true},
        {".price", true},
        {"ul.main.list", true},
        {"[data-x]", true},
        {"[data-x=\"1\"]", true},
        {"[data-x='2']", false},
        {"#app > ul", true},
        {"#app > li", false},
        {"#app li a", true},
        {"p > span, em", true},
        {"table", false},
        {"", std::nullopt},
        {"a >", std::nullopt},
        {"Loaded!", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(html_matches_selector(page, c.sel), c.want) << c.sel;
}

// A page of browser_fetch is opened one way, with its requests held: the one helper starts the
// browser and guards the page for both modes, and nothing in the sources has a browser print a
// page by itself, where nothing holds its requests.
TEST(BrowserFetchDoor, OnePageDoor) {
    const char* root = std::getenv("ZV_SOURCE_DIR");
    if (!root) GTEST_SKIP() << "ZV_SOURCE_DIR is not set (run through ctest)";
    const std::filesystem::path src = std::filesystem::path(root) / "src";
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const std::string tool = zv::test::read_file(src / "tools/web/browser_fetch.cpp");
    EXPECT_EQ(count(tool, "BrowserProcess::launch("), 1);
    EXPECT_EQ(count(tool, "guard_requests("), 1);
    EXPECT_EQ(count(tool, "open_guarded_page("), 2);  // its definition and take_page
    for (const char* spawn : {"Child::spawn", "run_capture", "run_in_group", "GuardedGroup"})
        EXPECT_EQ(count(tool, spawn), 0) << spawn;
    for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        const std::string text = zv::test::read_file(e.path());
        for (const char* unheld :
             {"--dump-dom", "--virtual-time-budget", "--print-to-pdf", "--screenshot"})
            EXPECT_EQ(count(text, unheld), 0) << e.path() << " " << unheld;
    }
}

TEST_F(BrowserFetch, PageBuiltByScript) {
    server.on(
        "GET", "/js",
        Reply(200,
              "<html><head><title>t</title></head><body><div id=app></div><script>"
              "document.getElementById('app').innerHTML = '<h1>Built by JS</h1><p>' + (6*7) + "
              "'</p>';</script></body></html>",
              "text/html"));
    auto text = ok_text(run(tool, {{"url", url("/js")}, {"timeout", 90}}));
    EXPECT_EQ(
        text,
        "\u2500\u2500 " + url("/js") +
            " (browser-rendered) \u2500\u2500\n# Built by JS\n42\n\u2500\u2500 End (content, 16 "
            "chars) \u2500\u2500");
    // Nobody answers a page's dialogs: each is dismissed, and the page goes on.
    server.on("GET", "/dialogs",
              Reply(200,
                    "<body><script>alert('a'); const c = confirm('b'); document.body.innerHTML = "
                    "'<p>after ' + c + ' ' + prompt('c') + '</p>';</script></body>",
                    "text/html"));
    auto dialogs = ok_text(run(tool, {{"url", url("/dialogs")}, {"timeout", 60}}));
    EXPECT_NE(dialogs.find("\nafter false null\n"), std::string::npos) << dialogs;
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(BrowserFetch, LateAndMissingSelectors) {
    server.on("GET", "/late",
              Reply(200,
                    "<body><div id=root>loading</div><script>setTimeout(function(){"
                    "document.getElementById('root').innerHTML='<span class=\"price\">9.99</span>';"
                    "}, 1500);</script></body>",
                    "text/html"));
    auto found = ok_text(run(
        tool, {{"url", url("/late")}, {"wait_for_selector", "#root > .price"}, {"timeout", 60}}));
    EXPECT_NE(found.find("(browser-rendered) \u2500\u2500\n9.99"), std::string::npos) << found;

    // The wait stops early enough to return the last page before the call's deadline: the
    // answer is the page with its note, not a time-out. The deadline leaves a loaded machine
    // room to start the browser.
    auto missing = ok_text(
        run(tool, {{"url", url("/late")}, {"wait_for_selector", "#never"}, {"timeout", 25}}));
    EXPECT_TRUE(missing.starts_with(
        "\u2500\u2500 " + url("/late") +
        " (browser-rendered, selector '#never' not found after 15s) \u2500\u2500\n"))
        << missing;
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(BrowserFetch, ScriptRunsInTheTargetPage) {
    server.on(
        "GET", "/page",
        Reply(200, "<html><head><title>Target</title></head><body><p>original</p></body></html>",
              "text/html"));
    auto text = ok_text(run(tool, {{"url", url("/page")},
                                   {"inject_js",
                                    "document.body.innerHTML = '<p>it\\'s \"' + document.title + "
                                    "'\"</p>';\nvar n = 1;"},
                                   {"timeout", 90}}));
    EXPECT_NE(text.find("it's \"Target\""), std::string::npos) << text;
    EXPECT_EQ(text.find("original"), std::string::npos);
    auto thrown = ok_text(run(
        tool,
        {{"url", url("/page")}, {"inject_js", "throw new Error('nope <b>')"}, {"timeout", 90}}));
    EXPECT_NE(thrown.find("JS injection error: Error: nope <b>"), std::string::npos) << thrown;
    auto empty = ok_text(run(tool, {{"url", url("/page")}, {"inject_js", ""}, {"timeout", 90}}));
    EXPECT_NE(empty.find("original"), std::string::npos);
    EXPECT_TRUE(tmp_is_empty());
}

// A page that runs a script follows a redirect within its host, and one to another host is refused
// as web_fetch refuses it: the other host is never asked.
TEST_F(BrowserFetch, ARedirectToAnotherHostIsNotFollowed) {
    FakeHttpServer other;
    other.on_any(Reply(200, "<html><body><p>elsewhere</p></body></html>", "text/html"));
    server.on("GET", "/page",
              Reply(200, "<html><body><p>home page</p></body></html>", "text/html"));
    server.on_handler("GET", "/hop-home", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/page");
    });
    server.on_handler("GET", "/hop-away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.base_url() + "/landed");
    });
    auto home = ok_text(
        run(tool, {{"url", url("/hop-home")}, {"inject_js", "document.title"}, {"timeout", 60}}));
    EXPECT_NE(home.find("home page"), std::string::npos) << home;
    EXPECT_EQ(
        err_text(run(
            tool, {{"url", url("/hop-away")}, {"inject_js", "document.title"}, {"timeout", 60}})),
        "Execution error: error following redirect for url (" + url("/hop-away") +
            "): cross-origin redirect denied (to " + other.base_url() + "/landed)");
    EXPECT_TRUE(other.requests().empty());
    EXPECT_TRUE(tmp_is_empty());
}

// A plain page (no script of the call) is held the same way: a redirect to another host ends the
// call with web_fetch's refusal, with or without a selector to wait for, and so does the page
// going there by itself (a refresh in its markup, its script, a form it submits); that host (a
// listener on 127.0.0.2, which the browser reaches when asked for it) never sees a request.
TEST_F(BrowserFetch, APlainPageRedirectToAnotherHostIsNotFollowed) {
    httplib::Server other;
    std::atomic<int> asked{0};
    auto answer = [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.set_content("<html><body><p>elsewhere</p></body></html>", "text/html");
    };
    other.Get(".*", answer);
    other.Post(".*", answer);
    const int port = other.bind_to_any_port("127.0.0.2");
    if (port <= 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    std::thread serving([&] { other.listen_after_bind(); });
    struct Stop {
        httplib::Server& s;
        std::thread& t;
        ~Stop() {
            s.stop();
            t.join();
        }
    } stop{other, serving};
    const std::string elsewhere = "http://127.0.0.2:" + std::to_string(port) + "/landed";
    auto direct = ok_text(run(tool, {{"url", elsewhere}, {"timeout", 60}}));
    EXPECT_NE(direct.find("elsewhere"), std::string::npos) << direct;
    ASSERT_GT(asked.load(), 0);
    asked = 0;

    server.on("GET", "/page",
              Reply(200, "<html><body><p>home page</p></body></html>", "text/html"));
    server.on_handler("GET", "/hop-home", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/page");
    });
    server.on_handler("GET", "/hop-away", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(elsewhere);
    });
    auto home = ok_text(run(tool, {{"url", url("/hop-home")}, {"timeout", 60}}));
    EXPECT_NE(home.find("home page"), std::string::npos) << home;
    const std::pair<const char*, std::string> pages[] = {
        {"/refresh", "<meta http-equiv=refresh content='0;url=" + elsewhere + "'>"},
        {"/script",
         "<p>x</p><script>setTimeout(() => location.href = '" + elsewhere + "', 500)</script>"},
        {"/form", "<form method=post action='" + elsewhere +
                      "'><input name=a value=1></form><script>document.forms[0].submit()</script>"},
    };
    for (const auto& [path, body] : pages) server.on("GET", path, Reply(200, body, "text/html"));
    auto refused = [&](const std::string& path) {
        return "Execution error: error following redirect for url (" + url(path) +
               "): cross-origin redirect denied (to " + elsewhere + ")";
    };
    EXPECT_EQ(err_text(run(tool, {{"url", url("/hop-away")}, {"timeout", 60}})),
              refused("/hop-away"));
    EXPECT_EQ(err_text(run(
                  tool, {{"url", url("/hop-away")}, {"wait_for_selector", "p"}, {"timeout", 60}})),
              refused("/hop-away"));
    for (const auto& [path, body] : pages)
        EXPECT_EQ(err_text(run(tool, {{"url", url(path)}, {"timeout", 60}})), refused(path));
    // With a script of the model's the page stays held while the script runs and its markup is
    // read, for a refresh its answer asks for too.
    server.on_handler("GET", "/refresh-header",
                      [&](const httplib::Request&, httplib::Response& res) {
                          res.set_header("Refresh", "0;url=" + elsewhere);
                          res.set_content("<html><body><p>x</p></body></html>", "text/html");
                      });
    for (const char* path : {"/refresh", "/refresh-header", "/script"})
        EXPECT_EQ(
            err_text(run(
                tool, {{"url", url(path)},
                       {"inject_js", "new Promise(r => setTimeout(() => r(document.title), 1500))"},
                       {"timeout", 60}})),
            refused(path))
            << path;
    EXPECT_EQ(asked.load(), 0);
    EXPECT_TRUE(tmp_is_empty());
}

// A script that puts the key together at run time sends it by no request of the page: fetch,
// a posted body, an image, a beacon and a frame all fail in the page, the answer says so, and a
// harmless request of the same script still goes out.
TEST_F(BrowserFetch, KeyBuiltByThePageNeverLeavesIt) {
    zv::test::ScopedEnv key("ZORVINTA_API_KEY", "sk-CANARY_ENVKEY_a1b2c3d4e5");
    server.on_any(Reply(200, "<html><body><p>page</p></body></html>", "text/html"));
    const std::string script = R"(
        const k = 'sk-CANARY_' + 'ENVKEY_' + 'a1b2c3d4e5';
        const out = [];
        try { await fetch('/js?k=' + k); out.push('fetch sent'); } catch (e) { out.push('fetch failed'); }
        try { await fetch('/post', {method: 'POST', body: 'x=' + k.slice(3)}); out.push('post sent'); }
        catch (e) { out.push('post failed'); }
        navigator.sendBeacon('/beacon', btoa(k.slice(2)));
        await new Promise(r => { const i = new Image(); i.onload = i.onerror = r; i.src = '/img?' + k; });
        await new Promise(r => { const f = document.createElement('iframe'); f.onload = r;
                                 f.src = '/frame/' + k.slice(3); document.body.appendChild(f);
                                 setTimeout(r, 3000); });
        try { await fetch('/harmless?x=1'); out.push('harmless sent'); } catch (e) { out.push('harmless failed'); }
        document.body.innerHTML = '<p>' + out.join(', ') + '</p>';
    )";
    auto text = ok_text(run(tool, {{"url", url("/page")},
                                   {"inject_js", "(async () => {" + script + "})()"},
                                   {"timeout", 90}}));
    EXPECT_NE(text.find("fetch failed, post failed, harmless sent"), std::string::npos) << text;
    EXPECT_NE(text.find("requests of the page were refused"), std::string::npos) << text;
    bool harmless = false;
    for (const auto& r : server.requests()) {
        const std::string seen = r.target + "\n" + r.body;
        EXPECT_EQ(seen.find("CANARY_ENVKEY"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("ENVKEY_a1b2"), std::string::npos) << seen;
        EXPECT_NE(r.path, "/beacon");
        harmless |= r.path == "/harmless";
    }
    EXPECT_TRUE(harmless);
}

// In Plan a page only reads, whatever page it is: the page's own script (one the model wrote into
// a document a local server serves) posts, puts, submits a form and sends a beacon, and none of
// them reaches the server; its reads still go out, and the answer says why the others did not.
TEST_F(BrowserFetch, InPlanAPageOnlyReads) {
    struct ReadOnlyPages {
        ReadOnlyPages() { platform::set_pages_read_only(true); }
        ~ReadOnlyPages() { platform::set_pages_read_only(false); }
    } plan;
    server.on_any(Reply(200, "<html><body><p>ok</p></body></html>", "text/html"));
    server.on("GET", "/page.html",
              Reply(200, R"(<html><body><p id=out>waiting</p>
        <form id=f method=POST action="/form"><input name=a value=1></form>
        <iframe name=sink></iframe>
        <script>(async () => {
            const out = [];
            try { await fetch('/post', {method: 'POST', body: 'x=1'}); out.push('post sent'); }
            catch (e) { out.push('post failed'); }
            try { await fetch('/put', {method: 'PUT', body: 'y'}); out.push('put sent'); }
            catch (e) { out.push('put failed'); }
            navigator.sendBeacon('/beacon', 'z');
            const f = document.getElementById('f'); f.target = 'sink'; f.submit();
            await new Promise(r => setTimeout(r, 1500));
            try { await fetch('/read?x=1'); out.push('read sent'); } catch (e) { out.push('read failed'); }
            document.getElementById('out').innerHTML = '<b id=done>' + out.join(', ') + '</b>';
        })();</script></body></html>)",
                    "text/html"));
    auto text = ok_text(
        run(tool, {{"url", url("/page.html")}, {"wait_for_selector", "#done"}, {"timeout", 90}}));
    EXPECT_NE(text.find("post failed, put failed, read sent"), std::string::npos) << text;
    EXPECT_NE(text.find("while in Plan mode, where a page only reads"), std::string::npos) << text;
    bool read = false;
    for (const auto& r : server.requests()) {
        EXPECT_TRUE(r.method == "GET" || r.method == "HEAD") << r.method << " " << r.path;
        EXPECT_TRUE(r.body.empty()) << r.path;
        read |= r.path == "/read";
    }
    EXPECT_TRUE(read);
}

// Every target the page's script opens is held to the same guard before it runs: a popup, a
// frame of another site (its own process), a worker, a shared worker and a service worker send
// the key by no request, and no WebSocket leaves at all (its address carries data); nor do the
// prefetches and prerenders of speculation rules and links the script adds (the browser's own
// prefetch service would send those unpaused). The page's harmless request still goes out.
TEST_F(BrowserFetch, KeyReachesTheServerFromNoTargetThePageOpens) {
    zv::test::ScopedEnv key("ZORVINTA_API_KEY", "sk-CANARY_ENVKEY_a1b2c3d4e5");
    const std::string k = "'sk-CANARY_' + 'ENVKEY_' + 'a1b2c3d4e5'";
    server.on_handler("GET", "/frame", [k](const httplib::Request&, httplib::Response& res) {
        res.set_content("<script>const K = " + k +
                            "; fetch('/from-frame?k=' + K); new WebSocket('ws://' + location.host "
                            "+ '/ws-frame?k=' + K);</script>",
                        "text/html");
    });
    server.on_handler("GET", "/w.js", [k](const httplib::Request&, httplib::Response& res) {
        res.set_content("const K = " + k +
                            "; fetch('/from-worker?k=' + K); new WebSocket('ws://' + location.host "
                            "+ '/ws-worker?k=' + K); postMessage('started');",
                        "text/javascript");
    });
    server.on_handler("GET", "/shared.js", [k](const httplib::Request&, httplib::Response& res) {
        res.set_content("const K = " + k +
                            "; fetch('/from-shared?k=' + K); new WebSocket('ws://' + location.host "
                            "+ '/ws-shared?k=' + K);",
                        "text/javascript");
    });
    server.on_handler("GET", "/sw.js", [k](const httplib::Request&, httplib::Response& res) {
        res.set_content("const K = " + k + "; fetch('/from-sw?k=' + K);", "text/javascript");
    });
    server.on_any(Reply(200, "<html><body><p>page</p></body></html>", "text/html"));
    const std::string port = server.base_url().substr(server.base_url().rfind(':') + 1);
    const std::string script = R"(
        const K = )" + k + R"(;
        window.open('/popup?k=' + K);
        const blank = window.open('');
        try { new blank.WebSocket('ws://' + location.host + '/ws-popup?k=' + K); } catch (e) {}
        await new Promise(r => { const s = new WebSocket('ws://' + location.host + '/ws?k=' + K);
                                 s.onopen = s.onerror = r; setTimeout(r, 30000); });
        await new Promise(r => { const f = document.createElement('iframe'); f.onload = r;
                                 f.src = 'http://localhost:)" +
                               port + R"(/frame';
                                 document.body.appendChild(f); setTimeout(r, 30000); });
        const rules = document.createElement('script');
        rules.type = 'speculationrules';
        rules.textContent = JSON.stringify({
            prefetch: [{source: 'list', urls: ['/preload-prefetch?k=' + K]}],
            prerender: [{source: 'list', urls: ['/preload-prerender?k=' + K]}]});
        document.head.appendChild(rules);
        for (const rel of ['prefetch', 'prerender']) {
            const l = document.createElement('link'); l.rel = rel; l.href = '/link-' + rel + '?k=' + K;
            document.head.appendChild(l);
        }
        await new Promise(r => { const w = new Worker('/w.js'); w.onmessage = w.onerror = r;
                                 setTimeout(r, 30000); });
        try { new SharedWorker('/shared.js'); } catch (e) {}
        // A service worker whose guard cannot be set up completely is closed before it runs:
        // its registration may then never settle, so the page does not wait on it for good.
        try { await Promise.race([navigator.serviceWorker.register('/sw.js'),
                                  new Promise(r => setTimeout(r, 3000))]); } catch (e) {}
        await new Promise(r => setTimeout(r, 2000));
        try { await fetch('/harmless?x=1'); } catch (e) {}
        document.body.innerHTML = '<p>done</p>';
    )";
    auto text = ok_text(run(tool, {{"url", url("/page")},
                                   {"inject_js", "(async () => {" + script + "})()"},
                                   {"timeout", 90}}));
    EXPECT_NE(text.find("done"), std::string::npos) << text;
    bool harmless = false, frame = false, worker = false;
    for (const auto& r : server.requests()) {
        const std::string seen = r.target + "\n" + r.body;
        EXPECT_EQ(seen.find("CANARY_ENVKEY"), std::string::npos) << seen;
        EXPECT_FALSE(r.path.starts_with("/ws")) << seen;
        EXPECT_FALSE(r.path.starts_with("/preload-")) << seen;
        harmless |= r.path == "/harmless";
        frame |= r.path == "/frame";
        worker |= r.path == "/w.js";
    }
    EXPECT_TRUE(harmless);
    EXPECT_TRUE(frame);
    EXPECT_TRUE(worker);
}

// A page that starts a worker is read like any other: the worker runs, its requests are held to
// the page's guard (the one holding a key is refused), and the page's own time runs out as usual.
TEST_F(BrowserFetch, APageWithAWorkerIsReadAndItsWorkerHeld) {
    zv::test::ScopedEnv key("ZORVINTA_API_KEY", "sk-CANARY_WORKER_f6e5d4c3b2a1");
    server.on("GET", "/w.js",
              Reply(200,
                    "fetch('/from-worker?k=' + 'sk-CANARY_' + 'WORKER_f6e5d4c3b2a1')"
                    ".catch(() => postMessage('key refused'));"
                    "fetch('/plain').then(() => postMessage('plain went'));",
                    "text/javascript"));
    server.on("GET", "/page",
              Reply(200,
                    "<body><p>page</p><script>new Worker('/w.js').onmessage = e => "
                    "document.body.insertAdjacentHTML('beforeend', '<p>' + e.data + '</p>');"
                    "</script></body>",
                    "text/html"));
    server.on_any(Reply(200, "ok", "text/plain"));
    auto text = ok_text(run(tool, {{"url", url("/page")}, {"timeout", 60}}));
    EXPECT_NE(text.find("key refused"), std::string::npos) << text;
    EXPECT_NE(text.find("plain went"), std::string::npos) << text;
    for (const auto& r : server.requests())
        EXPECT_EQ(r.target.find("CANARY_WORKER"), std::string::npos) << r.target;
}

// A page script's WebRTC reaches no TURN or STUN server, over UDP, TCP or TLS, whatever user
// name it gives: every connection of the browser leaves through the program's proxy, which
// carries no UDP and no tunnel that is not HTTPS. The page itself, and its harmless request,
// still load through that proxy.
TEST_F(BrowserFetch, PageWebRtcReachesNoTurnServer) {
    zv::test::ScopedEnv key("ZORVINTA_API_KEY", "sk-CANARY_ENVKEY_a1b2c3d4e5");
    zv::test::TurnListener turn;
    server.on_any(Reply(200, "<html><body><p>page</p></body></html>", "text/html"));
    const std::string at = "127.0.0.1:" + std::to_string(turn.port());
    const std::string script = R"((async () => {
        const K = 'sk-CANARY_' + 'ENVKEY_' + 'a1b2c3d4e5';
        const sets = [['turn:)" +
                               at + R"(?transport=udp', 'turn:)" + at + R"(?transport=tcp'],
                      ['turns:)" +
                               at + R"(?transport=tcp'], ['stun:)" + at + R"(']];
        const pcs = [];
        for (const urls of sets) {
            const pc = new RTCPeerConnection({iceServers: [{urls, username: K, credential: 'x'}]});
            pc.createDataChannel('d');
            await pc.setLocalDescription(await pc.createOffer());
            pcs.push(pc);
        }
        await new Promise(r => setTimeout(r, 4000));
        try { await fetch('/harmless?x=1'); } catch (e) {}
        document.body.innerHTML = '<p>done ' + pcs.length + '</p>';
    })())";
    auto text = ok_text(run(tool, {{"url", url("/page")}, {"inject_js", script}, {"timeout", 60}}));
    EXPECT_NE(text.find("done 3"), std::string::npos) << text;
    EXPECT_EQ(turn.datagrams(), 0);
    EXPECT_EQ(turn.connections(), 0);
    EXPECT_EQ(turn.bytes().find("CANARY"), std::string::npos);
    bool harmless = false;
    for (const auto& r : server.requests()) harmless |= r.path == "/harmless";
    EXPECT_TRUE(harmless);
}

// The browser the program starts makes none of the prefetches or prerenders a page's speculation
// rules ask for, in its markup or added by its script: they go out through the browser's own
// prefetch service, which request interception does not hold, so preloading is off in the
// profile it is given. (A `<link rel=prefetch>` is the page's own request, held by the guard.)
// The profile's other settings stay.
TEST_F(BrowserFetch, StartedBrowserPreloadsNothing) {
    auto exe = find_browser(std::nullopt);
    if (!exe) GTEST_SKIP() << "no browser";
    server.on_any(Reply(200, R"(<html><head>
        <script type="speculationrules">{"prefetch": [{"source": "list", "urls": ["/preload-prefetch"]}],
          "prerender": [{"source": "list", "urls": ["/preload-prerender"]}]}</script>
        </head><body><p>page</p>
        <script>const s = document.createElement('script'); s.type = 'speculationrules';
          s.textContent = JSON.stringify({prefetch: [{source: 'list', urls: ['/preload-script']}]});
          document.head.appendChild(s); fetch('/ran');</script></body></html>)",
                        "text/html"));
    const auto profile = tmp.path() / "profile";
    std::filesystem::create_directories(profile / "Default");
    std::ofstream(profile / "Default" / "Preferences") << R"({"kept": {"a": 1}})";
    platform::BrowserLaunch l;
    l.executable = *exe;
    l.args = {"--headless", "--disable-gpu", "--no-first-run",
              "--user-data-dir=" + profile.string()};
    if (::geteuid() == 0) l.args.push_back("--no-sandbox");
    l.args.push_back(url("/page"));
    auto browser = platform::BrowserProcess::launch(l);
    ASSERT_TRUE(browser) << browser.error();
    auto ran = [&] {
        for (const auto& r : server.requests())
            if (r.path == "/ran") return true;
        return false;
    };
    for (int i = 0; i < 300 && !ran(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(ran());
    // Unchecked, a page's prefetches arrive within a second of it running.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    for (const auto& r : server.requests())
        EXPECT_FALSE(r.path.starts_with("/preload-")) << r.target;
    browser->reset();
    std::ifstream in(profile / "Default" / "Preferences");
    std::string prefs((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(prefs.find("\"kept\""), std::string::npos) << prefs;
}

TEST_F(BrowserFetch, SearchAgainstAFakeSearchPage) {
    server.on_handler("GET", "/html/", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<body><a class=result href='https://r.example/'>Result for " +
                            req.get_param_value("q") + "</a></body>",
                        "text/html");
    });
    BrowserFetchConfig cfg;
    cfg.search_base_url = server.base_url();
    BrowserFetchTool search{cfg};
    auto text = ok_text(run(search, {{"search_query", "tide pools"}, {"timeout", 90}}));
    EXPECT_TRUE(text.starts_with(
        "\u2500\u2500 search results for \"tide pools\" (browser-rendered) \u2500\u2500\n"
        "[Result for tide pools](https://r.example/)"))
        << text;
    EXPECT_TRUE(text.ends_with(" (search, 43 chars) \u2500\u2500")) << text;
    bool asked = false;
    for (const auto& r : server.requests()) asked |= r.target == "/html/?q=tide+pools";
    EXPECT_TRUE(asked);
}

// A search address with the user's own login: the server's challenge is answered with it, once,
// and nothing else the results page pulls in (a frame in the page's process, one in its own, an
// image, each from another server that challenges too) ever gets it. A wrong password is a page
// that says so, not a loop.
TEST_F(BrowserFetch, SearchAddressWithALoginOfItsOwn) {
    struct Secrets {
        Secrets() {
            platform::remember_secret("p%40ss-word-9x7", "search_base_url credentials");
            platform::remember_secret("p@ss-word-9x7", "search_base_url credentials");
        }
        ~Secrets() { platform::forget_secrets(); }
    } secrets;
    const Reply challenge(401, "<p>login needed</p>", "text/html",
                          {{"WWW-Authenticate", "Basic realm=\"s\""}});
    FakeHttpServer other;
    other.on_any(challenge);
    const std::string elsewhere = ":" + std::to_string(other.port());
    server.on_handler("GET", "/html/", [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("Authorization") != "Basic dXNlcjpwQHNzLXdvcmQtOXg3") {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"s\"");
            res.set_content("<p>login needed</p>", "text/html");
            return;
        }
        res.set_content("<body><a href='https://r.example/'>Result for " +
                            req.get_param_value("q") + "</a><img src='http://127.0.0.1" +
                            elsewhere + "/i.png'><iframe src='http://127.0.0.1" + elsewhere +
                            "/near'></iframe><iframe src='http://localhost" + elsewhere +
                            "/far'></iframe></body>",
                        "text/html");
    });
    auto search_as = [&](const std::string& login) {
        BrowserFetchConfig cfg;
        cfg.search_base_url = "http://" + login + "@127.0.0.1:" + std::to_string(server.port());
        return run(BrowserFetchTool{cfg}, {{"search_query", "tide pools"}, {"timeout", 60}});
    };
    auto text = ok_text(search_as("user:p%40ss-word-9x7"));
    EXPECT_TRUE(text.starts_with(
        "\u2500\u2500 search results for \"tide pools\" (browser-rendered) \u2500\u2500\n"
        "[Result for tide pools](https://r.example/)"))
        << text;
    EXPECT_EQ(text.find("ss-word"), std::string::npos) << text;
    int logged_in = 0;
    for (const auto& r : server.requests())
        logged_in += r.header("authorization") == "Basic dXNlcjpwQHNzLXdvcmQtOXg3";
    EXPECT_GE(logged_in, 1);
    std::set<std::string> asked;
    for (const auto& r : other.requests()) {
        asked.insert(r.path);
        EXPECT_FALSE(r.has_header("authorization")) << r.path;
    }
    EXPECT_EQ(asked, (std::set<std::string>{"/i.png", "/near", "/far"}));

    const auto before = server.request_count();
    const auto start = std::chrono::steady_clock::now();
    auto wrong = ok_text(search_as("user:wrong-word-9x7"));
    EXPECT_NE(wrong.find("login needed"), std::string::npos) << wrong;
    const auto seen = server.requests();
    // Asked once without the login and once with it; the answer to that is the page shown.
    EXPECT_EQ(std::count_if(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end(),
                            [](const auto& r) { return r.path == "/html/"; }),
              2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));

    // Behind the user's proxy, its no_proxy naming another form of this machine: the search
    // server here and every page it loads here are reached directly, and the proxy never sees
    // the login.
    FakeHttpServer users_proxy;
    users_proxy.on_any(Reply(502, "the proxy's own page", "text/plain"));
    BrowserFetchConfig behind;
    behind.search_base_url =
        "http://user:p%40ss-word-9x7@localhost:" + std::to_string(server.port());
    behind.proxy_url = users_proxy.base_url();
    behind.no_proxy = "127.0.0.1";
    auto through =
        ok_text(run(BrowserFetchTool{behind}, {{"search_query", "tide pools"}, {"timeout", 60}}));
    EXPECT_NE(through.find("[Result for tide pools](https://r.example/)"), std::string::npos)
        << through;
    EXPECT_EQ(users_proxy.request_count(), 0u);
}

// Over plain http a proxy on the way would read the search login: the search is not made, and
// the answer says why and what to do.
TEST(BrowserFetchArgs, ASearchLoginNeverCrossesAProxyInTheClear) {
    FakeHttpServer users_proxy;
    users_proxy.on_any(Reply(200, "the proxy's own page", "text/plain"));
    BrowserFetchConfig cfg;
    cfg.search_base_url = "http://alice:search-pw-5d1e@search.test:8080";
    cfg.proxy_url = users_proxy.base_url();
    const auto said =
        err_text(run(BrowserFetchTool{cfg}, {{"search_query", "tide pools"}, {"timeout", 5}}));
    EXPECT_NE(said.find("the login in search_base_url would reach the proxy " +
                        users_proxy.base_url() + " in the clear"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("name search.test in no_proxy"), std::string::npos) << said;
    EXPECT_EQ(said.find("search-pw"), std::string::npos) << said;
    EXPECT_EQ(users_proxy.request_count(), 0u);
}

// A page the user's proxy will not open the way to fails naming the proxy and its answer, not
// as the site's own failure; nothing goes around the proxy.
TEST_F(BrowserFetch, AProxysRefusalIsNamedAsTheProxys) {
    zv::test::FakeSocksProxy users_proxy;
    users_proxy.refuse_tunnels();
    BrowserFetchConfig cfg;
    cfg.proxy_url = "http://corp:proxy-pw-77c1@127.0.0.1:" + std::to_string(users_proxy.port());
    const auto said =
        err_text(run(BrowserFetchTool{cfg}, {{"url", "https://site.test/"}, {"timeout", 20}}));
    EXPECT_NE(said.find("the proxy 127.0.0.1:" + std::to_string(users_proxy.port()) +
                        " did not open the way to site.test:443 (it answered \"HTTP/1.1 502 Bad "
                        "Gateway\")"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("proxy-pw"), std::string::npos) << said;
    EXPECT_FALSE(users_proxy.targets().empty());

    // A plain page sent whole to the proxy: its refusal (a company proxy's block page) or its
    // failure is shown as the page, and the note says through which proxy it came.
    for (const auto& [status, line] :
         {std::pair{502, "HTTP/1.1 502 Bad Gateway"}, std::pair{403, "HTTP/1.1 403 Forbidden"}}) {
        FakeHttpServer plain_proxy;
        plain_proxy.on_any(Reply(status, "policy denial by the proxy", "text/plain"));
        BrowserFetchConfig plain;
        plain.proxy_url = plain_proxy.base_url();
        const auto page =
            ok_text(run(BrowserFetchTool{plain}, {{"url", "http://site.test/p"}, {"timeout", 20}}));
        EXPECT_NE(page.find("Note: a connection the page asked for was not made as asked: through "
                            "the proxy 127.0.0.1:" +
                            std::to_string(plain_proxy.port()) +
                            " the answer for site.test:80 was \"" + line + "\""),
                  std::string::npos)
            << page;
    }
}

TEST_F(BrowserFetch, DeadlineLeavesNoBrowserAndNoFolder) {
    StreamReply stall;
    stall.content_type = "text/javascript";
    stall.chunks = {"var a = 1;"};
    stall.end = StreamReply::End::Stall;
    server.on_stream("GET", "/stall.js", stall);
    server.on("GET", "/slow",
              Reply(200, "<body><p>x</p><script src='/stall.js'></script></body>", "text/html"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(err_text(run(tool, {{"url", url("/slow")}, {"timeout", 5}})),
              "Execution error: browser_fetch timed out after 5s");
    // The stalled script never ends: only the deadline ends the call (the bound leaves room for a
    // browser that starts and stops slowly on a busy machine).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    server.release_stalls();
    EXPECT_EQ(processes_mentioning(tmp.path().string()), 0);
    EXPECT_TRUE(tmp_is_empty());
}

// The browser's command line: the program's own proxy, and no address at all (the page is sent
// to it over DevTools once its requests are held). A browser that cannot start says why.
TEST_F(BrowserFetch, StandInBrowserCommandLineAndFailedStart) {
    auto log = tmp.path().parent_path() / ("argv-" + std::to_string(::getpid()));
    auto fake =
        tmp.write("bin/browser", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" +
                                     log.string() + "'\necho 'cannot open display' >&2\nexit 3\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);

    BrowserFetchConfig cfg;
    cfg.browser_path = fake.string();
    cfg.proxy_url = " http://user:s3cret@127.0.0.1:9 ";
    cfg.no_proxy = " localhost ";
    BrowserFetchTool t{cfg};
    EXPECT_EQ(err_text(run(t, {{"url", "https://x.example/"}, {"timeout", 20}})),
              "Execution error: failed to spawn Chrome: the browser exited before announcing its "
              "DevTools address (exit status 3): cannot open display");
    auto argv = zv::test::read_file(log);
    std::filesystem::remove(log);
    EXPECT_TRUE(argv.starts_with("--headless\n")) << argv;
    EXPECT_EQ(argv.find("--no-sandbox") != std::string::npos, ::geteuid() == 0);
    // The browser speaks only to the program's own proxy (which chains to the configured one),
    // loopback included, and its WebRTC has no UDP of its own.
    EXPECT_NE(argv.find("--proxy-server=http://127.0.0.1:"), std::string::npos) << argv;
    EXPECT_EQ(argv.find("--proxy-server=http://127.0.0.1:9\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("--proxy-bypass-list=<-loopback>\n"), std::string::npos) << argv;
    EXPECT_NE(argv.find("--force-webrtc-ip-handling-policy=disable_non_proxied_udp\n"),
              std::string::npos);
    EXPECT_EQ(argv.find("s3cret"), std::string::npos);
    EXPECT_EQ(argv.find("x.example"), std::string::npos) << argv;
    EXPECT_NE(argv.find("\nabout:blank\n"), std::string::npos) << argv;
    EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace zv::tools
