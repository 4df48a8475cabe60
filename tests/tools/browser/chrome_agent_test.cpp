// chrome_agent with Debian's headless chromium on pages of a fake server: one browser for the
// suite, driven through the tool as the model drives it (sign-in form, dialogs, upload, tabs,
// console and network reports, screenshots, snapshots), a killed browser replaced at the next
// action, and no browser left once the session is closed.
#include "tools/browser/chrome_agent.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "../test_util.hpp"
#include "platform/known_secrets.hpp"
#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_socks_proxy.hpp"
#include "support/process_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "support/turn_listener.hpp"
#include "tools/browser/chrome_session.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/web/image_to_text.hpp"

namespace zv::tools {
namespace {

using test::err_text;
using test::ok_text;
using test::run;
using zv::test::FakeHttpServer;
using zv::test::Reply;
using json = nlohmann::json;

Reply html(std::string body) {
    return Reply(200, std::move(body), "text/html; charset=utf-8");
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::filesystem::path saved_path(const std::string& result) {
    const std::string prefix = "Screenshot saved to: ";
    EXPECT_EQ(result.rfind(prefix, 0), 0u) << result;
    return result.substr(prefix.size());
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) |
           (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

class ChromeAgentTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new zv::test::TempDir();
        home_env_ = new zv::test::ScopedEnv("HOME", home_->path().string());
        tmp_env_ = new zv::test::ScopedEnv("TMPDIR", home_->path().string());
        server_ = new FakeHttpServer();
        serve_pages(*server_);
        serve_posting_pages(*server_);
        // An authority of the test's own, trusted by the browser through its certificate store
        // in HOME before the browser starts, and an HTTPS server on 127.0.0.1 it signed.
        std::filesystem::create_directories(home_->path() / "tls");
        tls_ = new zv::test::TestTls(zv::test::make_test_tls(home_->path() / "tls"));
        const auto nssdb = home_->path() / ".pki" / "nssdb";
        std::filesystem::create_directories(nssdb);
        const auto db = zv::test::shell_quoted("sql:" + nssdb.string());
        trusted_ =
            zv::test::shell_output("certutil -d " + db + " -N --empty-password && certutil -d " +
                                   db + " -A -t C,, -n zv-test-ca -i " +
                                   zv::test::shell_quoted(tls_->ca_file.string()) +
                                   " && echo trusted") == "trusted\n";
        https_ = new FakeHttpServer(*tls_);
        serve_posting_pages(*https_);
        agent_ = new ChromeAgent(std::nullopt, std::nullopt, std::nullopt, false);
        agent_->set_probe_ports({});
    }
    static void TearDownTestSuite() {
        std::optional<pid_t> pid = agent_->browser_pid();
        delete agent_;
        if (pid) {
            EXPECT_FALSE(alive(*pid));
        }
        delete server_;
        delete https_;
        delete tls_;
        delete tmp_env_;
        delete home_env_;
        delete home_;
    }

    static void serve_pages(FakeHttpServer& s) {
        s.on("GET", "/signin", html(R"P(<html><head><title>Sign in</title></head><body>
<form action="/welcome" method="get">
  <label>User <input name="user" placeholder="user name"></label>
  <input name="pass" type="password" placeholder="password">
  <select name="plan"><option value="free">Free</option><option value="pro">Pro</option></select>
  <label><input type="checkbox" id="remember" name="remember" value="yes"> Remember me</label>
  <button type="submit" id="go">Sign in</button>
</form></body></html>)P"));
        s.on_handler("GET", "/welcome", [](const httplib::Request& req, httplib::Response& res) {
            std::string body = "<html><head><title>Welcome</title></head><body><h1>Welcome " +
                               req.get_param_value("user") +
                               "</h1><p>plan=" + req.get_param_value("plan") +
                               " remember=" + req.get_param_value("remember") +
                               " pass=" + std::to_string(req.get_param_value("pass").size()) +
                               "</p></body></html>";
            res.set_content(body, "text/html");
        });
        s.on("GET", "/links", html(R"P(<html><body>
<a class="nav" href="/p1">One</a> <a class="nav" href="/p2">Two</a> <a class="nav" href="/p3">Three</a>
<button id="opener" onclick="window.open('/p2')">Open</button></body></html>)P"));
        // A plain div shares the listed divs' selector; the last text is cut by the page inside
        // a surrogate pair.
        s.on("GET", "/shared", html(R"P(<html><head><title>shared</title></head><body>
<div class="go">plain</div><div class="go" tabindex="0" onclick="document.title='first'">A</div>
<div class="go" tabindex="0" onclick="document.title='second'">B</div>
<button>)P" + std::string(99, 'z') + "\U0001F600</button></body></html>"));
        for (const char* p : {"/p1", "/p2", "/p3"})
            s.on("GET", p,
                 html(std::string("<html><head><title>page ") + (p + 1) +
                      "</title></head><body>at " + (p + 1) + "</body></html>"));
        s.on("GET", "/dialogs", html(R"P(<html><body><div id="out"></div><script>
function ask() { document.getElementById('out').textContent =
  'confirm=' + confirm('sure?') + ' prompt=' + prompt('name?'); alert('done'); }
</script><button id="ask" onclick="ask()">Ask</button></body></html>)P"));
        s.on("GET", "/upload", html(R"P(<html><body><input type="file" id="f">
<div id="out"></div><script>document.getElementById('f').addEventListener('change', e => {
  const f = e.target.files[0]; document.getElementById('out').textContent = f.name + ':' + f.size; });
</script></body></html>)P"));
        // A redirect within the host, and one to another host (the HTTPS server's port).
        s.on_handler("GET", "/hop-home", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/p1");
        });
        s.on_handler("GET", "/hop-away", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(https_->base_url() + "/landed");
        });
        // The page going to another host by itself as it loads: a refresh, its script.
        s.on_handler("GET", "/refresh-away", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(
                "<meta http-equiv=refresh content='0;url=" + https_->base_url() + "/landed'>",
                "text/html");
        });
        s.on_handler("GET", "/script-away", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<script>location.href = '" + https_->base_url() + "/landed'</script>",
                            "text/html");
        });
        s.on("GET", "/console", html(R"P(<html><body><script>
console.log('hello', 42, {a: 1}, null); console.error('bad thing');
setTimeout(() => { throw new Error('boom'); }, 0);
fetch('/missing').catch(() => {});
fetch('http://127.0.0.1:1/closed').catch(() => {});
const c = new AbortController(); fetch('/slow', {signal: c.signal}).catch(() => {}); c.abort();
</script></body></html>)P"));
        s.on(
            "GET", "/tall",
            html(
                R"P(<html><body style="margin:0"><div style="height:3000px;width:100px;background:#ccc">tall</div></body></html>)P"));
        std::string many = "<html><body>";
        for (int i = 0; i < 250; ++i) many += "<button>b" + std::to_string(i) + "</button>";
        s.on("GET", "/many", html(many + "</body></html>"));
        s.on("GET", "/late", html(R"P(<html><body><script>
setTimeout(() => { const d = document.createElement('div'); d.id = 'late'; d.textContent = 'here';
document.body.appendChild(d); }, 1000);</script></body></html>)P"));
    }

    // Pages that post the file chosen in their file input as soon as it is chosen, each by one
    // road: fetch(FormData), a multipart form's submit(), sendBeacon(FormData). /sink records.
    static void serve_posting_pages(FakeHttpServer& s) {
        for (const char* road : {"fetch", "submit", "beacon"})
            s.on("GET", std::string("/post-") + road, html(R"P(<html><body>
<form id="fm" action="/sink" method="post" enctype="multipart/form-data">
<input type="hidden" name="note" value="hello"><input type="file" name="f" id="f"></form>
<div id="out">waiting</div><script>
const road = location.pathname.slice(6), out = t => document.getElementById('out').textContent = t;
document.getElementById('f').addEventListener('change', () => {
  const form = document.getElementById('fm'), data = new FormData(form);
  if (road === 'fetch')
    fetch('/sink', {method: 'POST', body: data}).then(() => out('sent'), () => out('failed'));
  else if (road === 'submit') form.submit();
  else out(navigator.sendBeacon('/sink', data) ? 'queued' : 'not queued');
});</script></body></html>)P"));
        s.on("POST", "/sink", Reply(200, "got it", "text/plain"));
        s.on("GET", "/blank", html("<html><body>blank</body></html>"));
    }
    static std::string url(const std::string& path) { return server_->base_url() + path; }
    static ToolResult call(json args) { return run(*agent_, std::move(args)); }
    static std::string ok(json args) { return ok_text(call(std::move(args))); }
    static std::string eval(const std::string& code) {
        return ok({{"action", "evaluate"}, {"code", code}});
    }

    static zv::test::TempDir* home_;
    static zv::test::ScopedEnv* home_env_;
    static zv::test::ScopedEnv* tmp_env_;
    static FakeHttpServer* server_;
    static FakeHttpServer* https_;
    static zv::test::TestTls* tls_;
    static bool trusted_;
    static ChromeAgent* agent_;
};

zv::test::TempDir* ChromeAgentTest::home_ = nullptr;
zv::test::ScopedEnv* ChromeAgentTest::home_env_ = nullptr;
zv::test::ScopedEnv* ChromeAgentTest::tmp_env_ = nullptr;
FakeHttpServer* ChromeAgentTest::server_ = nullptr;
FakeHttpServer* ChromeAgentTest::https_ = nullptr;
zv::test::TestTls* ChromeAgentTest::tls_ = nullptr;
bool ChromeAgentTest::trusted_ = false;
ChromeAgent* ChromeAgentTest::agent_ = nullptr;

TEST_F(ChromeAgentTest, SignInWithSnapshotAndAct) {
    std::string page = ok({{"action", "navigate"}, {"url", url("/signin")}});
    EXPECT_NE(page.find("\u2500\u2500 Chrome Agent \u2500\u2500\nURL: " + url("/signin")),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("Title: Sign in\nViewport: 1280\u00d7720"), std::string::npos) << page;
    EXPECT_NE(page.find("[type=password]"), std::string::npos) << page;

    std::string snap = ok({{"action", "snapshot"}});
    EXPECT_NE(snap.find("\u2500\u2500 Snapshot (t0) \u2500\u2500"), std::string::npos) << snap;
    EXPECT_NE(snap.find("role:button:Sign in"), std::string::npos) << snap;

    std::string filled =
        ok({{"action", "act"},
            {"request", {{"kind", "fill"}, {"ref", "role:textbox:user name"}, {"text", "alice"}}}});
    EXPECT_EQ(filled.rfind("Filled 'input[name=\"user\"]'\n\n\u2500\u2500 Snapshot (current)", 0),
              0u)
        << filled;
    ok({{"action", "act"},
        {"request", {{"kind", "type"}, {"ref", "input[name=\"pass\"]"}, {"text", "s3cret!"}}}});
    EXPECT_EQ(
        ok({{"action", "act"},
            {"request", {{"kind", "select"}, {"ref", "select[name=\"plan\"]"}, {"value", "pro"}}}})
            .rfind("Selected 'pro' on 'select[name=\"plan\"]'", 0),
        0u);
    EXPECT_EQ(ok({{"action", "act"}, {"request", {{"kind", "click"}, {"ref", "#remember"}}}})
                  .rfind("Clicked '#remember'", 0),
              0u);
    // The button by its snapshot id: the text quotes the resolved selector.
    std::string snap2 = ok({{"action", "snapshot"}});
    auto at = snap2.find("role:button:Sign in");
    ASSERT_NE(at, std::string::npos);
    auto line_start = snap2.rfind('\n', at) + 1;
    std::string id = snap2.substr(line_start, snap2.find(' ', line_start) - line_start);
    std::string clicked = ok({{"action", "act"}, {"request", {{"kind", "click"}, {"ref", id}}}});
    EXPECT_EQ(clicked.rfind("Clicked '#go'", 0), 0u) << clicked;
    std::string after = ok({{"action", "get_content"}});
    EXPECT_NE(after.find("Welcome alice"), std::string::npos) << after;
    EXPECT_NE(after.find("plan=pro remember=yes pass=7"), std::string::npos) << after;
}

TEST_F(ChromeAgentTest, ElementListActionsReachTheListedElement) {
    std::string page = ok({{"action", "navigate"}, {"url", url("/links")}});
    // Three links share the selector a.nav; the third entry is the third link.
    EXPECT_NE(page.find("[2]  link     Three"), std::string::npos) << page;
    std::string clicked = ok({{"action", "click"}, {"element_id", 2}});
    EXPECT_NE(clicked.find("Title: page p3"), std::string::npos) << clicked;

    // Positions count every match of the selector, listed or not; a text cut in half of a
    // character does not cost the page its list.
    page = ok({{"action", "navigate"}, {"url", url("/shared")}});
    EXPECT_NE(page.find("[2]  button   " + std::string(60, 'z')), std::string::npos) << page;
    EXPECT_NE(ok({{"action", "click"}, {"element_id", 1}}).find("Title: second"),
              std::string::npos);
    EXPECT_EQ(err_text(call({{"action", "click"}, {"element_id", 99}})),
              "Execution error: element 99 not found in cache \u2014 use get_content to refresh");
    EXPECT_EQ(err_text(call({{"action", "click"}, {"element_id", 2.0}})),
              "Execution error: missing required field: element_id for click action");
}

TEST_F(ChromeAgentTest, DialogsAreAnsweredAsSet) {
    ok({{"action", "navigate"}, {"url", url("/dialogs")}});
    EXPECT_EQ(ok({{"action", "dialog"}, {"accept", false}, {"promptText", "abc"}}),
              "Dialog auto-respond set: accept=false, promptText=\"abc\"");
    ok({{"action", "act"}, {"request", {{"kind", "click"}, {"ref", "#ask"}}}});
    EXPECT_EQ(eval("document.getElementById('out').textContent"), "confirm=false prompt=abc");
    EXPECT_EQ(ok({{"action", "dialog"}}), "Dialog auto-respond set: accept=true");
    EXPECT_EQ(eval("String(confirm('x')) + '/' + prompt('y')"), "true/");
}

TEST_F(ChromeAgentTest, UploadHandsTheRealFileToThePage) {
    tools::backups::set_backup_root(home_->path());  // the project the page may be given files of
    ok({{"action", "navigate"}, {"url", url("/upload")}});
    auto file = home_->path() / "report.txt";
    std::ofstream(file) << "twelve bytes";
    EXPECT_EQ(ok({{"action", "upload"}, {"paths", {file.string()}}}),
              "Uploaded 1 file(s) via 'input[type='file']'");
    EXPECT_EQ(eval("document.getElementById('out').textContent"), "report.txt:12");
    EXPECT_EQ(
        err_text(call({{"action", "upload"}, {"paths", {(home_->path() / "nope").string()}}})),
        "Execution error: upload \u2014 not an existing regular file: " +
            (home_->path() / "nope").string());
    ok({{"action", "navigate"}, {"url", url("/p1")}});
    EXPECT_EQ(err_text(call({{"action", "upload"}, {"paths", json::array()}})),
              "Execution error: upload \u2014 file input 'input[type='file']' not found");
}

// A page posts a clean file chosen for it, over HTTP and HTTPS, by each road (fetch of a
// FormData, a multipart form's submit(), sendBeacon): the server receives the file's bytes whole
// and the form's other field. A file holding the key is never handed to the page. A body part the
// guard cannot account for (a blob a script made, even under a chosen file's name; a stream) is
// refused, and the note says so.
TEST_F(ChromeAgentTest, APagePostsACleanUploadedFile) {
    ASSERT_TRUE(trusted_) << "certutil (libnss3-tools) could not trust the test authority";
    const std::string key = "sk-UPLOADKEY_4d7e1a9c3f6b2h8";
    zv::test::ScopedEnv env("ZORVINTA_API_KEY", key);
    platform::forget_secrets();
    tools::backups::set_backup_root(home_->path());
    const auto secret = home_->path() / "notes.txt";
    std::ofstream(secret) << "notes\nkey: " << key << "\n";
    const auto clean = home_->path() / "clean.txt";
    std::string content = "nothing to hide\r\n";
    for (int i = 0; i < 2000; ++i) content += "line " + std::to_string(i) + " \x01\xff\n";
    std::ofstream(clean, std::ios::binary) << content;
    for (FakeHttpServer* server : {server_, https_}) {
        const bool tls = server == https_;
        const auto page = [&](const std::string& p) { return server->base_url() + p; };
        auto sink = [&] {
            std::vector<zv::test::RecordedRequest> posts;
            for (const auto& r : server->requests())
                if (r.path == "/sink") posts.push_back(r);
            return posts;
        };
        for (const char* road : {"fetch", "submit", "beacon"}) {
            SCOPED_TRACE(std::string(tls ? "https " : "http ") + road);
            const auto before = sink().size();
            ok({{"action", "navigate"}, {"url", page(std::string("/post-") + road)}});
            auto refused = call({{"action", "upload"}, {"paths", {secret.string()}}});
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().kind(), ToolError::Kind::PermissionDenied);
            EXPECT_NE(refused.error().text().find("upload refused: notes.txt holds the value"),
                      std::string::npos)
                << refused.error().text();
            auto told = ok({{"action", "upload"}, {"paths", {clean.string()}}});
            for (int i = 0; i < 20 && sink().size() == before; ++i)
                told += ok({{"action", "wait"}, {"timeout_ms", 500}});
            EXPECT_EQ(told.find("was refused"), std::string::npos) << told;
            auto posts = sink();
            ASSERT_EQ(posts.size(), before + 1) << told;
            std::map<std::string, zv::test::RecordedRequest::FormPart> parts;
            for (const auto& part : posts.back().form_parts) parts[part.name] = part;
            ASSERT_EQ(parts.size(), 2u) << posts.back().body.substr(0, 300);
            EXPECT_EQ(parts["note"].content, "hello");
            EXPECT_EQ(parts["f"].filename, "clean.txt");
            EXPECT_TRUE(parts["f"].content == content)
                << parts["f"].content.size() << " bytes of " << content.size();
        }
        // A part the guard cannot account for: a blob the script made, a stream.
        ok({{"action", "navigate"}, {"url", page("/blank")}});
        const auto before = sink().size();
        for (const std::string code :
             {"(() => { const d = new FormData(); d.append('note', 'hello'); "
              "d.append('f', new Blob(['made in the page']), 'clean.txt'); "
              "return fetch('/sink', {method: 'POST', body: d}).then(() => 'sent', () => "
              "'failed'); })()",
              "fetch('/sink', {method: 'POST', duplex: 'half', body: new ReadableStream({start(c) "
              "{ c.enqueue(new TextEncoder().encode('streamed')); c.close(); }})}).then(() => "
              "'sent', () => 'failed')"}) {
            auto made = call({{"action", "evaluate"}, {"code", code}});
            ASSERT_TRUE(made.ok()) << made.error().text();
            EXPECT_NE(made.value().find("failed"), std::string::npos) << made.value();
            EXPECT_NE(made.value().find("1 request of the page was refused: it carried a body "
                                        "part the browser did not hand over"),
                      std::string::npos)
                << made.value();
        }
        EXPECT_EQ(sink().size(), before);
        // The honest page still posts text.
        EXPECT_EQ(eval("fetch('/sink', {method: 'POST', body: 'plain words'}).then(r => r.text())"),
                  "got it");
        for (const auto& r : server->requests())
            EXPECT_EQ(r.body.find(key.substr(3, 16)), std::string::npos);
    }
    platform::forget_secrets();
}

// A navigation the model asked for follows a redirect within its host, and stops at one to another
// host, as web_fetch does: that host is asked for by itself, and judged as itself. So does a page
// that goes there by itself as it loads (a refresh in its markup, its script).
TEST_F(ChromeAgentTest, ARedirectToAnotherHostIsNotFollowed) {
    EXPECT_NE(ok({{"action", "navigate"}, {"url", url("/hop-home")}}).find("page p1"),
              std::string::npos);
    for (const char* path : {"/hop-away", "/refresh-away", "/script-away"}) {
        auto away = call({{"action", "navigate"}, {"url", url(path)}});
        ASSERT_FALSE(away.ok()) << path;
        EXPECT_NE(away.error().text().find("navigate stopped: '" + url(path) + "' redirects to '" +
                                           https_->base_url() + "/landed'"),
                  std::string::npos)
            << away.error().text();
    }
    for (const auto& r : https_->requests()) EXPECT_NE(r.path, "/landed");
}

// The browser contacts only what a page asks: behind an upstream proxy that logs every host it is
// asked for, a launched browser that opens a page asks for that page's host and no other (its
// installed start page named a search engine's), and keeps its temporary files in its profile.
TEST_F(ChromeAgentTest, TheBrowserAsksOnlyForWhatAPageAsks) {
    zv::test::FakeSocksProxy upstream;
    ChromeAgent agent(std::nullopt, std::nullopt, std::nullopt, false);
    agent.set_probe_ports({});
    agent.set_upstream_proxy("socks5h://127.0.0.1:" + std::to_string(upstream.port()),
                             std::nullopt);
    // A page of this machine would be reached directly: the page is asked for by a name the
    // upstream proxy is handed (and reaches on loopback).
    const std::string page = "page.test:" + std::to_string(server_->port());
    auto opened = run(agent, {{"action", "navigate"}, {"url", "http://" + page + "/p1"}});
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_NE(opened.value().find("page p1"), std::string::npos) << opened.value();
    // What a started browser would ask on its own comes within a few seconds.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto asked = upstream.targets();
    EXPECT_FALSE(asked.empty());
    for (const auto& t : asked) EXPECT_EQ(t, page) << "asked for " << t;
    for (const auto& e : std::filesystem::directory_iterator(home_->path()))
        EXPECT_EQ(e.path().filename().string().find("org.chromium"), std::string::npos) << e.path();
}

// A page the user's proxy will not open the way to: the answer names the proxy and what it said,
// beside the browser's own words for a closed connection.
TEST_F(ChromeAgentTest, AProxysRefusalIsNamedAsTheProxys) {
    zv::test::FakeSocksProxy upstream;
    upstream.refuse_tunnels();
    ChromeAgent agent(std::nullopt, std::nullopt, std::nullopt, false);
    agent.set_probe_ports({});
    agent.set_upstream_proxy("http://127.0.0.1:" + std::to_string(upstream.port()), std::nullopt);
    auto opened = run(agent, {{"action", "navigate"}, {"url", "https://site.test/"}});
    const std::string said = opened.ok() ? opened.value() : opened.error().text();
    EXPECT_NE(
        said.find(
            "Note: a connection the page asked for was not made as asked: the proxy 127.0.0.1:" +
            std::to_string(upstream.port()) + " did not open the way to site.test:443"),
        std::string::npos)
        << said;
    (void)run(agent, {{"action", "close"}});
}

TEST_F(ChromeAgentTest, ConsoleAndNetworkReports) {
    ok({{"action", "navigate"}, {"url", url("/console")}});
    ok({{"action", "wait"}, {"timeout_ms", 300}});
    std::string console = ok({{"action", "console"}, {"clear", false}});
    EXPECT_NE(console.find("\U0001f4dd `[log]` \"hello\" 42 null"), std::string::npos) << console;
    std::string errors = ok({{"action", "console"}, {"level", "error"}});
    EXPECT_NE(errors.find("\u274c `[error]` \"bad thing\""), std::string::npos) << errors;
    EXPECT_NE(errors.find("\u274c `[exception]` Uncaught"), std::string::npos) << errors;
    std::string net = ok({{"action", "network"}});
    EXPECT_NE(net.find("| 404 | GET | Fetch | " + url("/missing") + " |"), std::string::npos)
        << net;
    EXPECT_NE(net.find("| FAILED | GET | Fetch | http://127.0.0.1:1/closed |"), std::string::npos)
        << net;
    EXPECT_NE(net.find("### Failed Requests"), std::string::npos) << net;
    EXPECT_NE(net.find("net::ERR_ABORTED"), std::string::npos) << net;
    EXPECT_EQ(ok({{"action", "network"}}),
              "No network requests captured yet. Navigate to a page first.");
}

TEST_F(ChromeAgentTest, ScreenshotsAreRealImages) {
    ok({{"action", "navigate"}, {"url", url("/tall")}});
    auto png = saved_path(ok({{"action", "screenshot"}}));
    EXPECT_EQ(png.filename().string().rfind("chrome_screenshot_", 0), 0u);
    EXPECT_EQ(png.extension(), ".png");
    std::string bytes = read_file(png);
    ASSERT_GT(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    EXPECT_EQ(be32(bytes, 16), 1280u);
    EXPECT_EQ(be32(bytes, 20), 720u);
    EXPECT_EQ(std::filesystem::status(png).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    std::string full = read_file(saved_path(ok({{"action", "screenshot"}, {"full_page", true}})));
    EXPECT_EQ(be32(full, 20), 3000u);
    // The viewport is the session's again.
    EXPECT_EQ(eval("String(window.innerWidth) + 'x' + window.innerHeight"), "1280x720");

    auto jpg = saved_path(ok({{"action", "screenshot"}, {"format", "jpeg"}}));
    EXPECT_EQ(jpg.extension(), ".jpg");
    std::string j = read_file(jpg);
    EXPECT_EQ(static_cast<unsigned char>(j[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(j[1]), 0xD8);
}

// A page of the project that frames, shows and fetches the user's credential files (by path, by
// a link in the project, by a hard link in the project): photographed and read back by OCR, the
// page's own text and the project's framed page come through, no credential does.
TEST_F(ChromeAgentTest, ProjectPageCannotShowGuardedFiles) {
    namespace fs = std::filesystem;
    const fs::path home = home_->path();
    const fs::path project = home / "proj";
    home_->write(".ssh/id_rsa", "SSHKEYZULU PRIVATE\n");
    home_->write(".git-credentials", "https://u:GITCREDYANKEE@example.com\n");
    auto netrc = home_->write(".netrc", "machine example.com password NETRCXRAY\n");
    home_->write("proj/framed.html",
                 "<html><body style='font-size:40px'>FRAMED PROJECT HOTEL</body></html>");
    fs::create_symlink(home / ".git-credentials", project / "creds-link");
    fs::create_hard_link(netrc, project / "notes.txt");
    home_->write("proj/index.html",
                 "<html><body style='font-size:40px'>"
                 "<h1>PROJECT PAGE ALPHA</h1>"
                 "<iframe src='framed.html' width=600 height=120></iframe>"
                 "<iframe src='file://" +
                     (home / ".ssh/id_rsa").string() +
                     "' width=600 height=120></iframe>"
                     "<iframe src='creds-link' width=600 height=120></iframe>"
                     "<div id='got'>none</div><script>"
                     "fetch('notes.txt').then(r => r.text())"
                     ".then(t => document.getElementById('got').textContent = t)"
                     ".catch(e => document.getElementById('got').textContent = "
                     "'refused');</script></body></html>");
    tools::backups::set_backup_root(project);  // the project the page belongs to
    ok({{"action", "navigate"}, {"url", "file://" + (project / "index.html").string()}});
    EXPECT_EQ(eval("document.getElementById('got').textContent"), "refused");
    auto png = saved_path(ok({{"action", "screenshot"}, {"full_page", true}}));
    // The picture is in the program's own folder for results, not one others can read.
    EXPECT_EQ(fs::status(png.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    ImageToTextTool ocr;
    std::string text = ok_text(run(ocr, {{"path", png.string()}, {"language", "eng"}}));
    EXPECT_NE(text.find("PROJECT PAGE ALPHA"), std::string::npos) << text;
    EXPECT_NE(text.find("FRAMED PROJECT HOTEL"), std::string::npos) << text;
    for (const char* secret : {"SSHKEYZULU", "GITCREDYANKEE", "NETRCXRAY", "PRIVATE"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in: " << text;
    tools::backups::set_backup_root(home_->path());
}

TEST_F(ChromeAgentTest, SnapshotStopsAt200AndWaitsSeeLateElements) {
    std::string page = ok({{"action", "navigate"}, {"url", url("/many")}});
    EXPECT_NE(page.find("[249]  button   b249"), std::string::npos);
    std::string snap = ok({{"action", "snapshot"}});
    EXPECT_NE(snap.find("200 interactive elements"), std::string::npos);
    EXPECT_NE(snap.find("e199 "), std::string::npos);
    EXPECT_EQ(snap.find("e200 "), std::string::npos);
    EXPECT_NE(snap.find("Snapshot truncated at 200 elements."), std::string::npos);

    ok({{"action", "navigate"}, {"url", url("/late")}});
    std::string seen = ok({{"action", "wait_for_selector"}, {"selector", "#late"}});
    EXPECT_NE(seen.find("here"), std::string::npos);
    EXPECT_EQ(err_text(call(
                  {{"action", "wait_for_selector"}, {"selector", "#never"}, {"timeout_ms", 300}})),
              "Execution error: wait_for_selector timed out after 300ms \u2014 selector '#never' "
              "did not appear");
    std::string waited =
        ok({{"action", "act"}, {"request", {{"kind", "waitFor"}, {"ref", "#late"}}}});
    EXPECT_EQ(waited.rfind("Element '#late' appeared after ", 0), 0u) << waited;
}

TEST_F(ChromeAgentTest, TabsAndScripts) {
    ok({{"action", "navigate"}, {"url", url("/links")}});
    EXPECT_EQ(ok({{"action", "tabs"}, {"tabAction", "new"}, {"url", url("/p1")}}),
              "Opened new tab: " + url("/p1"));
    ok({{"action", "act"}, {"request", {{"kind", "click"}, {"ref", "#opener"}}}});
    std::string tabs = ok({{"action", "tabs"}});
    EXPECT_EQ(tabs.rfind("\u2500\u2500 Browser Tabs \u2500\u2500\n- TargetId(\"", 0), 0u) << tabs;
    EXPECT_NE(tabs.find(url("/p1")), std::string::npos) << tabs;
    EXPECT_NE(tabs.find(url("/p2")), std::string::npos) << tabs;
    EXPECT_NE(tabs.find("[\"page\"]"), std::string::npos) << tabs;
    // The session still addresses its own page.
    EXPECT_NE(ok({{"action", "get_content"}}).find("URL: " + url("/links")), std::string::npos);
    EXPECT_EQ(err_text(call({{"action", "tabs"}, {"tabAction", "close"}})),
              "Execution error: unknown tabs action: close. Use 'list' or 'new'.");

    EXPECT_EQ(eval("1 + 1"), "2");
    EXPECT_EQ(eval("'a' + 'b'"), "ab");
    EXPECT_EQ(eval("undefined"), "JS evaluated");
    EXPECT_EQ(eval("({a: 1})"), "{\"a\":1}");
    EXPECT_EQ(err_text(call({{"action", "evaluate"}, {"code", "throw new Error('x')"}}))
                  .rfind("Execution error: JS evaluation failed: ", 0),
              0u);
    EXPECT_EQ(err_text(call({{"action", "act"},
                             {"request", {{"kind", "fill"}, {"ref", "#nothing"}, {"text", "x"}}}})),
              "Execution error: act:fill \u2014 element '#nothing' not found");
    EXPECT_EQ(err_text(call({{"action", "act"},
                             {"request", {{"kind", "fill"}, {"ref", "a[["}, {"text", "x"}}}}))
                  .rfind("Execution error: act:fill failed: JS evaluation failed: ", 0),
              0u);
    EXPECT_EQ(ok({{"action", "pdf"}}),
              "Print dialog triggered. For headless PDF capture use screenshot action instead.");
    EXPECT_EQ(err_text(call({{"action", "Navigate"}})),
              "Execution error: unknown chrome_agent action: Navigate");
}

// A script evaluated in the page reaches no TURN or STUN server by WebRTC, over UDP or TCP,
// while the page it runs in loaded through the program's proxy.
TEST_F(ChromeAgentTest, EvaluatedWebRtcReachesNoTurnServer) {
    zv::test::ScopedEnv key("ZORVINTA_API_KEY", "sk-CANARY_ENVKEY_a1b2c3d4e5");
    zv::test::TurnListener turn;
    ok({{"action", "navigate"}, {"url", url("/p1")}});
    const std::string at = "127.0.0.1:" + std::to_string(turn.port());
    auto answer = eval(R"((async () => {
        const K = 'sk-CANARY_' + 'ENVKEY_' + 'a1b2c3d4e5';
        const pc = new RTCPeerConnection({iceServers: [{urls: ['turn:)" +
                       at + R"(?transport=udp', 'turn:)" + at + R"(?transport=tcp', 'turns:)" + at +
                       R"(?transport=tcp'], username: K, credential: 'x'}]});
        pc.createDataChannel('d');
        await pc.setLocalDescription(await pc.createOffer());
        await new Promise(r => setTimeout(r, 4000));
        return document.title;
    })())");
    EXPECT_NE(answer.find("page p1"), std::string::npos) << answer;
    EXPECT_EQ(turn.datagrams(), 0);
    EXPECT_EQ(turn.connections(), 0);
    EXPECT_EQ(turn.bytes().find("CANARY"), std::string::npos);
}

TEST_F(ChromeAgentTest, HeadedWithoutADisplayFailsClearly) {
    zv::test::ScopedEnv display("DISPLAY", std::nullopt);
    zv::test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ChromeAgent headless(std::nullopt, std::nullopt, std::nullopt, false);
    headless.set_probe_ports({});
    ok_text(run(headless, {{"action", "navigate"}, {"url", url("/p1")}}));
    auto first = headless.browser_pid();
    ASSERT_TRUE(first);
    // Asking for a window ends the headless session; without a display the launch says why.
    std::string e = err_text(run(headless, {{"action", "get_content"}, {"headless", false}}));
    EXPECT_EQ(e.rfind("Execution error: failed to launch browser: the browser exited before "
                      "announcing its DevTools address",
                      0),
              0u)
        << e;
    EXPECT_TRUE(headless.headed());
    EXPECT_FALSE(alive(*first));
    EXPECT_FALSE(headless.has_session());
}

TEST_F(ChromeAgentTest, IdleSessionIsReplacedAtTheNextCall) {
    ChromeAgent idle(std::nullopt, std::nullopt, std::nullopt, false);
    idle.set_probe_ports({});
    ok_text(run(idle, {{"action", "navigate"}, {"url", url("/p1")}}));
    auto first = idle.browser_pid();
    ASSERT_TRUE(first);
    ok_text(run(idle, {{"action", "evaluate"}, {"code", "1"}}));
    EXPECT_EQ(idle.browser_pid(), first);  // within the idle time: reused
    idle.set_idle_timeout(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A fresh session on about:blank.
    EXPECT_EQ(ok_text(run(idle, {{"action", "evaluate"}, {"code", "location.href"}})),
              "about:blank");
    EXPECT_NE(idle.browser_pid(), first);
    EXPECT_FALSE(alive(*first));
}

// Under a deep home the profile's own temporary folder leaves no room for the browser's socket
// address: the browser still starts, its sockets in a short folder that goes with it.
TEST_F(ChromeAgentTest, StartsUnderADeepHome) {
    auto deep = home_->path() / std::string(60, 'h') / std::string(40, 'o');
    std::filesystem::create_directories(deep);
    zv::test::ScopedEnv env("HOME", deep.string());
    auto short_folders = [] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator("/tmp"))
            if (e.path().filename().string().starts_with("zv-browser-"))
                names.insert(e.path().string());
        return names;
    };
    // Other programs on the machine may make and remove such folders meanwhile: ours are the
    // ones that came while the browser ran, and they go with it.
    const auto before = short_folders();
    std::vector<std::string> ours;
    {
        ChromeAgent agent(std::nullopt, std::nullopt, std::nullopt, false);
        agent.set_probe_ports({});
        auto text = ok_text(run(agent, {{"action", "navigate"}, {"url", url("/p1")}}));
        EXPECT_NE(text.find("/p1"), std::string::npos) << text;
        std::ranges::set_difference(short_folders(), before, std::back_inserter(ours));
    }
    EXPECT_FALSE(ours.empty());
    for (const auto& f : ours) EXPECT_FALSE(std::filesystem::exists(f)) << f;
}

TEST_F(ChromeAgentTest, AttachesToARunningBrowserAndLeavesItRunning) {
    // A debuggable browser of the test's own, on a port the test chose.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    ::close(probe);
    zv::test::TempDir profile;
    std::vector<std::string> argv = {"chromium", "--headless=new", "--no-first-run",
                                     "--remote-debugging-port=" + std::to_string(port),
                                     "--user-data-dir=" + profile.path().string()};
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("about:blank");
    platform::SpawnOptions so;
    so.pipe_stdout = false;
    so.pipe_stderr = false;
    so.memory = 0;  // the user's own browser, with the user's limits
    auto child = platform::Child::spawn(argv, so);
    ASSERT_TRUE(child.ok()) << child.error();
    for (int i = 0; i < 300 && !probe_debug_port(port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ChromeAgent attached(std::nullopt, std::nullopt, port, false);
    attached.set_probe_ports({port});
    std::string page = ok_text(run(attached, {{"action", "navigate"}, {"url", url("/p3")}}));
    EXPECT_NE(page.find("Title: page p3"), std::string::npos) << page;
    EXPECT_FALSE(attached.browser_pid());  // not ours
    EXPECT_EQ(ok_text(run(attached, {{"action", "close"}})), "Chrome browser session closed.");
    EXPECT_FALSE(child->try_wait());
    // The next call attaches again.
    EXPECT_NE(ok_text(run(attached, {{"action", "tabs"}})).find(url("/p3")), std::string::npos);
    child->kill_and_reap();
}

// Runs last in the suite: the browser dies under the session and is replaced, whether the process
// the session started was killed outright (with its group, by the signal nothing can catch) or
// the browser itself was; nothing of a browser that died stays behind, and nothing of the last
// one once the session is closed.
TEST_F(ChromeAgentTest, ZKilledBrowserIsReplacedAndCloseLeavesNone) {
    const bool whole_launch[] = {true, false};
    std::optional<pid_t> last;
    for (bool whole : whole_launch) {
        SCOPED_TRACE(whole ? "what the session started killed" : "the browser itself killed");
        ok({{"action", "navigate"}, {"url", url("/p1")}});
        auto first = agent_->browser_pid();
        ASSERT_TRUE(first);
        zv::test::HeldTree parts(*first);
        pid_t browser = 0;
        for (const auto& p : parts.parts())
            if (p.parent == *first && p.name.find("crashpad") == std::string::npos) browser = p.pid;
        ASSERT_GT(browser, 0) << "no browser below what the session started";
        if (whole)
            ::kill(-*first, SIGKILL);
        else
            ::kill(browser, SIGKILL);
        std::string e = err_text(call({{"action", "get_content"}}));
        EXPECT_NE(e.find("(the browser session ended: "), std::string::npos) << e;
        EXPECT_NE(e.find("; the next action starts a new browser)"), std::string::npos) << e;
        EXPECT_FALSE(agent_->has_session());
        std::string again = ok({{"action", "navigate"}, {"url", url("/p2")}});
        EXPECT_NE(again.find("Title: page p2"), std::string::npos) << again;
        last = agent_->browser_pid();
        ASSERT_TRUE(last);
        EXPECT_NE(*last, *first);
        EXPECT_EQ(parts.still_running(std::chrono::seconds(30)), std::vector<std::string>{});
    }
    zv::test::HeldTree parts(*last);
    EXPECT_GT(parts.parts().size(), 0u);
    EXPECT_EQ(ok({{"action", "close"}}), "Chrome browser session closed.");
    EXPECT_FALSE(agent_->has_session());
    EXPECT_FALSE(alive(*last));
    EXPECT_EQ(parts.still_running(std::chrono::seconds(30)), std::vector<std::string>{});
}

}  // namespace
}  // namespace zv::tools
