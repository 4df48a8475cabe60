// The browser agent's parts that need no browser: the tool's texts and schema, argument errors,
// references, the page summary, the reports, the key table, loopback addresses, the probe
// against small servers of ours, the profile folder and a launch that never announces itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "../test_util.hpp"
#include "platform/devtools.hpp"
#include "platform/guarded_group.hpp"
#include "support/temp_dir.hpp"
#include "tools/browser/chrome_agent.hpp"
#include "tools/browser/chrome_page.hpp"
#include "tools/browser/chrome_report.hpp"
#include "tools/browser/chrome_session.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/registry.hpp"

namespace zv::tools {
namespace {

// Sets the clear flag and the limit and leaves the filters at their defaults. Tests that need a
// filter use brace initialisation instead, where the order is clear, limit, text filter, level.
ReportOptions options(bool clear, std::size_t max_entries = 50) {
    ReportOptions o;
    o.clear = clear;
    o.max_entries = max_entries;
    return o;
}

using json = nlohmann::json;
using test::err_text;
using test::ok_text;
using test::run;

TEST(ChromeAgentTool, TextsSchemaAndCategory) {
    ChromeAgent a(std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(a.name(), "chrome_agent");
    // The size is counted in bytes, so each of the two Chinese characters in the text adds three.
    // Any edit of the description, even a space, has to change this number too.
    EXPECT_EQ(a.description().size(), 788u);
    EXPECT_NE(a.description().find("role:button:\u767b\u5f55"), std::string::npos);
    EXPECT_EQ(a.category(), ToolCategory::ReadOnly);
    EXPECT_FALSE(a.daily_disabled());
    json s = a.input_schema();
    // nlohmann::json keeps object keys sorted, so the dump starts with the alphabetically first
    // property whatever order the schema was built in. The front and back checks on the keys below
    // rest on the same order.
    EXPECT_EQ(s.dump().rfind("{\"properties\":{\"accept\":", 0), 0u);
    EXPECT_EQ(s["required"], json::array({"action"}));
    EXPECT_EQ(s["properties"].size(), 24u);
    std::vector<std::string> keys;
    for (auto& [k, v] : s["properties"].items()) {
        keys.push_back(k);
        EXPECT_FALSE(v.contains("default")) << k;
    }
    EXPECT_EQ(keys.front(), "accept");
    EXPECT_EQ(keys.back(), "value");
    EXPECT_EQ(s["properties"]["action"]["enum"].size(), 19u);
    // Arrays keep their insertion order, unlike objects, so this does pin "close" as the last
    // action listed.
    EXPECT_EQ(s["properties"]["action"]["enum"].back(), "close");
    EXPECT_EQ(s["properties"]["direction"]["enum"], json::array({"down", "up", "to"}));
    EXPECT_EQ(s["properties"]["paths"]["items"], json({{"type", "string"}}));

    // Registered for approval: it clicks, submits and runs scripts.
    auto registry = ToolRegistry::with_builtin_tools(nullptr);
    auto tool = registry.get("chrome_agent");
    ASSERT_TRUE(tool);
    // The tool object itself answers ReadOnly, as asserted above. The registered one has to answer
    // SideEffect, so both values must be kept apart when either is changed.
    EXPECT_EQ(tool->category(), ToolCategory::SideEffect);
}

TEST(ChromeAgentTool, ArgumentErrorsBeforeAnyBrowser) {
    ChromeAgent a(std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(err_text(run(a, json::object())), "Execution error: missing required field: action");
    // An action of the wrong type gives the same message as no action at all.
    EXPECT_EQ(err_text(run(a, {{"action", 3}})), "Execution error: missing required field: action");
    // Closing without a session is a success, and it must not start a session just to close it.
    EXPECT_EQ(ok_text(run(a, {{"action", "close"}})), "Chrome browser session closed.");
    EXPECT_FALSE(a.has_session());
    // headless given as a text is ignored.
    ChromeAgent headed(std::nullopt, std::nullopt, std::nullopt, true);
    EXPECT_TRUE(headed.headed());
}

TEST(ChromeAgentRefs, ResolveRef) {
    // Builds an element whose width and height are both w, so w = 0 stands for an element of zero
    // size. nth tells apart elements that share one selector.
    auto el = [](std::string id, std::string role, std::string name, std::string sel, int w,
                 std::uint64_t nth = 0) {
        SnapshotElement e;
        e.ref_id = id;
        e.role = role;
        e.name = name;
        e.selector = sel;
        e.rect = {0, 0, w, w};
        e.nth = nth;
        return e;
    };
    // e0 and e1 agree in role, name and selector and differ in size and nth. e2 has a colon in its
    // name and e3 has an empty name, for the role cases below.
    SnapshotRefs refs = {el("e0", "button", "Sign in", "button.a", 0, 0),
                         el("e1", "button", "Sign in", "button.a", 10, 1),
                         el("e2", "link", "a:b", "#x", 5), el("e3", "button", "", "#empty", 5)};
    struct Case {
        std::string ref;
        std::string selector;
        std::uint64_t nth;
    };
    // Blanks are trimmed and repeated "ref=" prefixes are dropped. "E2" and "e2x" are not an e
    // followed by digits alone, so they pass through as CSS selectors. "role:button:Sign in" skips
    // e0, which has zero size, and gives e1 with nth 1. In "role:link:a:b" only the first colon
    // after the role separates, so the name is "a:b". "role:button" has no name and finds the
    // element with the empty one. A bare "ref=" gives an empty selector, not an error.
    for (const Case& c : std::vector<Case>{{" e2 ", "#x", 0},
                                           {"ref=e2", "#x", 0},
                                           {"ref=ref=e2", "#x", 0},
                                           {"E2", "E2", 0},
                                           {"e2x", "e2x", 0},
                                           {"role:button:Sign in", "button.a", 1},
                                           {"role:link:a:b", "#x", 0},
                                           {"role:button", "#empty", 0},
                                           {"div > a.nav", "div > a.nav", 0},
                                           {"ref=", "", 0}}) {
        auto r = resolve_ref(c.ref, refs);
        ASSERT_TRUE(r.ok()) << c.ref;
        EXPECT_EQ(*r, (ElementTarget{c.selector, c.nth})) << c.ref;
    }
    // Both of zero size: the first.
    SnapshotRefs flat = {el("e0", "button", "x", "#a", 0), el("e1", "button", "x", "#b", 0)};
    // Size is a preference, not a condition: when no match has an area, a match is still returned.
    EXPECT_EQ(resolve_ref("role:button:x", flat)->selector, "#a");
    EXPECT_EQ(resolve_ref("  ", refs).error().text(),
              "empty ref \u2014 provide a snapshot ID (e.g. e12), role ref (e.g. "
              "role:button:\u767b\u5f55), or CSS selector");
    // A lone "e" counts as a snapshot reference with no digits, so it fails as a stale reference
    // and is not tried as a CSS selector.
    EXPECT_EQ(resolve_ref("e", refs).error().text(),
              "snapshot ref 'e' not found \u2014 the page may have changed. Run snapshot again to "
              "get fresh refs.");
    // Names are compared with their case: "sign in" does not match "Sign in".
    EXPECT_EQ(resolve_ref("role:button:sign in", refs).error().text(),
              "no element found with role='button' and name='sign in'. Run snapshot for current "
              "refs.");
}

// Fills the three fields that the summary lines share; the tests set href, input_type and the
// flags on the result where they need them.
ElementInfo info(std::uint64_t id, std::string tag, std::string text = {}) {
    ElementInfo e;
    e.id = id;
    e.tag = std::move(tag);
    e.text = std::move(text);
    return e;
}

TEST(ChromeAgentSummary, Lines) {
    std::vector<ElementInfo> els;
    auto link = info(0, "a", "Home");
    // The address is 20 + 80 = 100 bytes, so the summary shows its first 80 and then "...".
    link.href = "https://example.org/" + std::string(80, 'x');
    els.push_back(link);
    auto box = info(1, "input");
    // A checkbox is labelled by its input type, with no [type=...] mark. The email field below
    // keeps the label "input" and gets the mark.
    box.input_type = "checkbox";
    box.checked = true;
    els.push_back(box);
    auto mail = info(2, "input");
    mail.input_type = "email";
    // With no text of its own, an input is shown by its placeholder; the button below has neither
    // and is shown as "(empty)".
    mail.placeholder = "your mail";
    els.push_back(mail);
    auto empty = info(3, "button");
    empty.disabled = true;
    els.push_back(empty);
    // The tag is 14 characters, wider than the label column, so it is printed whole and pushes the
    // rest of its line to the right.
    els.push_back(info(4, "custom-element", "x"));
    // The page text is 1501 bytes, one more than the summary shows, so it must lose exactly one
    // byte and gain the truncation mark. The fourth argument is the smallest input that reaches
    // that branch.
    std::string s = format_page_summary(
        "https://a/", "T", R"({"width":1280,"height":720,"scrollY":0,"scrollHeight":2400})",
        std::string(1501, 'p'), els);
    // Needs t.size() <= w. With a longer text the unsigned subtraction wraps round and the
    // std::string constructor throws.
    auto pad = [](std::string t, std::size_t w) { return t + std::string(w - t.size(), ' '); };
    std::string want =
        "\u2500\u2500 Chrome Agent \u2500\u2500\nURL: https://a/\nTitle: T\nViewport: "
        "1280\u00d7720 (scroll 0/2400)\n\u2500\u2500 Interactive Elements \u2500\u2500\n"
        "[0]  link     " +
        pad("Home", 60) + " \u2192 " + link.href.substr(0, 80) + "...\n[1]  checkbox " +
        pad("(empty)", 60) + " [\u2713]\n[2]  input    " + pad("your mail", 60) +
        " [type=email]\n[3]  button   " + pad("(empty)", 60) +
        " [disabled]\n[4]  custom-element x" + std::string(59, ' ') +
        "\n\u2500\u2500 Page Text (abbreviated) \u2500\u2500\n" + std::string(1500, 'p') +
        "... (truncated)\n\u2500\u2500 Actions: navigate, click, type, scroll, get_content, "
        "screenshot, evaluate, wait, select, close \u2500\u2500";
    EXPECT_EQ(s, want);
    // Nothing answered: empty lines, no viewport, no text block.
    EXPECT_EQ(format_page_summary("", "", "not json", "   ", {}),
              "\u2500\u2500 Chrome Agent \u2500\u2500\nURL: \nTitle: \n\u2500\u2500 Interactive "
              "Elements \u2500\u2500\n\u2500\u2500 Actions: navigate, click, type, scroll, "
              "get_content, screenshot, evaluate, wait, select, close \u2500\u2500");
    // 1000 three-byte characters are shown whole, then marked.
    std::string wide;
    // The text is 3000 bytes but 1000 characters. A cut counted in bytes at 1500 would leave 500
    // characters, and a careless one could split a character in the middle.
    for (int i = 0; i < 1000; ++i) wide += "\u4e2d";
    EXPECT_NE(format_page_summary("", "", "", wide, {}).find(wide + "... (truncated)\n"),
              std::string::npos);
}

// The number goes into both the id and the address, so a report row shows which entry it came
// from. The default is a finished request with status 200.
NetworkEntry request(int i, std::optional<std::int64_t> status = 200,
                     std::optional<std::string> failed = std::nullopt) {
    NetworkEntry e;
    e.request_id = std::to_string(i);
    e.method = "GET";
    e.url = "https://a/" + std::to_string(i);
    e.resource_type = "Fetch";
    e.status = status;
    e.failed_reason = failed;
    return e;
}

TEST(ChromeAgentReports, Network) {
    NetworkBuffer b;
    for (int i = 0; i < 60; ++i) b.entries.push_back(request(i));
    // The default options show at most 50 entries and clear what they show. Of entries 0 to 59 the
    // newest 50 are taken, so row 1 is entry 10 and row 50 is entry 59, while the total still
    // counts all 60.
    std::string r = network_report(b, {});
    EXPECT_NE(r.find("| 1 | 200 | GET | Fetch | https://a/10 |\n"), std::string::npos);
    EXPECT_NE(r.find("| 50 | 200 | GET | Fetch | https://a/59 |\n"), std::string::npos);
    EXPECT_EQ(r.find("| 51 |"), std::string::npos);
    EXPECT_NE(r.find("\n---\nTotal: 60 requests captured. Use `url_filter` to narrow results."),
              std::string::npos);
    // The ten the limit held back stay for the next report.
    EXPECT_EQ(b.entries.size(), 10u);
    // Clearing takes the entries that were shown, not the oldest ones, so 0 to 9 remain and 9 is
    // now the last.
    EXPECT_EQ(b.entries.back().url, "https://a/9");

    NetworkBuffer many;
    for (int i = 0; i < 300; ++i) many.entries.push_back(request(i));
    // A limit of 500 is held down to 200. With clearing on, 300 - 200 = 100 entries remain, which
    // is the count the messages below give.
    EXPECT_NE(network_report(many, options(true, 500)).find("| 200 |"), std::string::npos);
    // A limit of 0 gives the same message as an empty buffer, although 100 entries are still held;
    // without clearing they stay.
    EXPECT_EQ(network_report(many, options(false, 0)),
              "No network requests captured yet. Navigate to a page first.");
    EXPECT_EQ(network_report(many, {false, 50, "nomatch"}),
              "No captured network requests match the filter (100 captured).");
    // A filter that matches nothing clears nothing; a limit of 0 with clearing empties it all.
    EXPECT_EQ(network_report(many, {true, 50, "nomatch"}),
              "No captured network requests match the filter (100 captured).");
    EXPECT_EQ(many.entries.size(), 100u);
    EXPECT_EQ(network_report(many, options(true, 0)),
              "No network requests captured yet. Navigate to a page first.");
    EXPECT_TRUE(many.entries.empty());

    NetworkBuffer mixed;
    // The three entries cover the status cell: no status and no failure is "pending", a failure
    // without a status is "FAILED", and a status is shown even when the request also failed.
    mixed.entries.push_back(request(1, std::nullopt));
    mixed.entries.push_back(request(2, std::nullopt, "net::ERR_FAILED"));
    mixed.entries.push_back(request(3, 500, "net::ERR_ABORTED"));
    auto long_url = request(4);
    // 10 + 110 = 120 bytes is the longest address shown whole. One byte more is cut to 117 and
    // "...", which makes 120 again.
    long_url.url = "https://a/" + std::string(110, 'u');  // 120 bytes
    mixed.entries.push_back(long_url);
    auto longer = request(5);
    longer.url = long_url.url + "v";
    mixed.entries.push_back(longer);
    std::string m = network_report(mixed, {false, 50, "https://a/"});
    EXPECT_NE(m.find("Filter: url contains \"https://a/\"\n\n"), std::string::npos);
    EXPECT_NE(m.find("| 1 | pending | GET |"), std::string::npos);
    EXPECT_NE(m.find("| 2 | FAILED | GET |"), std::string::npos);
    EXPECT_NE(m.find("| 3 | 500 | GET |"), std::string::npos);
    EXPECT_NE(m.find(long_url.url + " |"), std::string::npos);
    EXPECT_NE(m.find(longer.url.substr(0, 117) + "... |"), std::string::npos);
    // Failures are listed newest first, the reverse of the table, so entry 3 comes before entry 2.
    // Entry 3 is here because of its failure reason, although its row shows status 500.
    EXPECT_NE(m.find("### Failed Requests\n\n- **GET** https://a/3 \u2014 net::ERR_ABORTED\n- "
                     "**GET** https://a/2 \u2014 net::ERR_FAILED\n"),
              std::string::npos);
    EXPECT_EQ(mixed.entries.size(), 5u);
}

TEST(ChromeAgentReports, Console) {
    ConsoleBuffer b;
    // One entry for each level the report marks. "exception" is the only one with a source
    // address, which is printed in brackets after the text.
    b.entries = {{"log", "a", std::nullopt, 0},
                 {"exception", "Uncaught", "https://x/a.js:3", 0},
                 {"error", "bad", std::nullopt, 0},
                 {"warn", "careful", std::nullopt, 0},
                 {"debug", "dbg", std::nullopt, 0}};
    std::string all = console_report(b, options(false));
    EXPECT_EQ(all,
              "## Console Output\n\n\U0001f4dd `[log]` a\n\u274c `[exception]` Uncaught "
              "(https://x/a.js:3)\n\u274c `[error]` bad\n\u26a0\ufe0f `[warn]` careful\n"
              "\U0001f50d `[debug]` dbg\n\n---\nTotal: 5 console messages captured.");
    // The level "error" takes in exceptions as well, so the exception is the first line after the
    // header.
    ReportOptions errors{false, 50, "", "error"};
    std::string e = console_report(b, errors);
    EXPECT_NE(e.find("Level filter: error\n\n\u274c `[exception]`"), std::string::npos);
    EXPECT_EQ(e.find("[log]"), std::string::npos);
    // Levels are matched by the captured word, which is "warn"; "warning" is no synonym and
    // matches nothing.
    ReportOptions warning{false, 50, "", "warning"};
    EXPECT_EQ(console_report(b, warning),
              "No captured console messages match the filters (5 captured).");
    // "ba" is found in "bad" and in none of the other texts. Clearing removes just that entry, so
    // 5 becomes 4.
    ReportOptions text{true, 50, "ba", "all"};
    EXPECT_NE(console_report(b, text).find("Text filter: \"ba\"\n\n\u274c `[error]` bad\n"),
              std::string::npos);
    EXPECT_EQ(b.entries.size(), 4u);
}

TEST(ChromeAgentKeys, TableAndLoopbackAddresses) {
    using platform::devtools::key_for;
    // The code names the physical key and so ignores Shift: 'a' is KeyA and '?' is on Slash. The
    // key code of a letter is that of its capital, 65 for 'A'.
    EXPECT_EQ(key_for('a')->code, "KeyA");
    EXPECT_EQ(key_for('A')->key_code, 65);
    EXPECT_EQ(key_for('7')->code, "Digit7");
    EXPECT_EQ(key_for('?')->code, "Slash");
    EXPECT_EQ(key_for('\n')->key, "Enter");
    // Characters without an entry, here a Chinese one and the DEL control character, give no
    // value, so callers must check before they dereference.
    EXPECT_FALSE(key_for(0x4e2d));
    EXPECT_FALSE(key_for(0x7f));

    using platform::parse_loopback_ws;
    EXPECT_EQ(parse_loopback_ws("ws://127.0.0.1:9222/devtools/browser/x")->port, 9222);
    // The brackets belong to the address syntax and are taken off, so the host can be used as a
    // plain IPv6 address.
    EXPECT_EQ(parse_loopback_ws("ws://[::1]:1/p")->host, "::1");
    EXPECT_EQ(parse_loopback_ws("ws://localhost:80/devtools")->path, "/devtools");
    for (const char* bad : {"ws://10.0.0.1:9222/x", "wss://127.0.0.1:9222/x", "ws://127.0.0.1/x",
                            "ws://127.0.0.1:0/x", "ws://127.0.0.1:99999/x",
                            "ws://127.0.0.1.evil:9222/x", "http://127.0.0.1:9222/"})
        EXPECT_FALSE(parse_loopback_ws(bad)) << bad;
}

// A one-connection-at-a-time server on 127.0.0.1 that answers with canned pieces.
class CannedServer {
  public:
    // Binds with port 0, so the kernel picks a free port, and reads the choice back with
    // getsockname. The socket already listens when the constructor returns, so a client may
    // connect at once, even before the thread reaches accept.
    explicit CannedServer(std::vector<std::string> pieces, bool silent = false)
        : pieces_(std::move(pieces)), silent_(silent) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 4);
        // Started last, because serve() uses the listening socket from its first line.
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        // The flag is set first, so that a loop busy with a client ends after it. The shutdown
        // then wakes a thread that is blocked in accept, which would otherwise keep the join
        // waiting.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            // A failed accept is the normal way out: the destructor's shutdown makes it fail.
            if (c < 0) return;
            // The request is read once and thrown away; the answer does not depend on it. The
            // sends below use MSG_NOSIGNAL because a client that hangs up early would otherwise
            // raise SIGPIPE and end the whole test program.
            char buf[512];
            (void)::recv(c, buf, sizeof buf, 0);
            if (silent_) {
                // Keeps the connection open without a byte and then closes it. The destructor may
                // have to wait this long for the thread.
                std::this_thread::sleep_for(std::chrono::milliseconds(800));
            } else {
                for (const auto& p : pieces_) {
                    (void)::send(c, p.data(), p.size(), MSG_NOSIGNAL);
                    // The pause makes it likely that the client gets the pieces in separate reads.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            ::close(c);
        }
    }
    std::vector<std::string> pieces_;
    bool silent_;
    int fd_;
    std::uint16_t port_ = 0;
    // Written by the destructor and read by the serving thread, hence atomic; the members above
    // are fixed before the thread starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ChromeAgentProbe, TakesOnlyALoopbackAddressOfTheProbedPort) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
    const std::string keys =
        R"({"Browser":"x","Protocol-Version":"1.3","User-Agent":"UA","V8-Version":"9",)";
    // Builds a complete version reply whose debugger address names the given port, so that the
    // port can be the one thing wrong with it.
    auto reply = [&](std::uint16_t port) {
        return keys + R"("WebKit-Version":"537","webSocketDebuggerUrl":"ws://127.0.0.1:)" +
               std::to_string(port) + R"(/devtools/browser/abc"})";
    };
    CannedServer html({head + "<html>hi</html>"});
    CannedServer missing({head + R"({"Browser":"x"})"});
    CannedServer elsewhere({head + keys +
                            R"("WebKit-Version":"537",)"
                            R"("webSocketDebuggerUrl":"ws://10.1.2.3:9222/devtools/browser/a"})"});
    // Not a whole version reply: no address is taken from it.
    CannedServer partial(
        {head + R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/a"})"});
    // The reply is complete and its address is on loopback, but it names port 1 and not the port
    // that was asked, so it must be refused.
    CannedServer other_port({head + reply(1)});
    CannedServer silent({}, true);
    EXPECT_FALSE(probe_debug_port(html.port()));
    EXPECT_FALSE(probe_debug_port(missing.port()));
    EXPECT_FALSE(probe_debug_port(elsewhere.port()));
    EXPECT_FALSE(probe_debug_port(other_port.port()));
    EXPECT_FALSE(probe_debug_port(partial.port()));
    // The probe has to give up on a server that accepts and then says nothing; the bound leaves
    // room for slow machines.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_debug_port(silent.port()));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

    // An address for another port, sent after the headers.
    CannedServer two({"HTTP/1.0 404 Not Found\r\n\r\n", reply(0)});  // wrong port inside
    EXPECT_FALSE(probe_debug_port(two.port()));
}

TEST(ChromeAgentProbe, SplitReplyAndPortOrder) {
    // The server learns its port first, then answers with an address that names it, headers
    // and body in two pieces (an error status is no matter).
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    ::listen(fd, 4);
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/devtools/browser/abc";
    std::thread server([&] {
        // Two connections are expected, one from probe_debug_port and one from
        // find_existing_browser. If either call stopped connecting, the join below would wait for
        // ever.
        for (int i = 0; i < 2; ++i) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            char buf[512];
            (void)::recv(c, buf, sizeof buf, 0);
            std::string head = "HTTP/1.0 404 Not Found\r\n\r\n";
            (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::string body =
                R"({"Browser":"Chrome/1","Protocol-Version":"1.3","User-Agent":"UA",)"
                R"("V8-Version":"9","WebKit-Version":"537","webSocketDebuggerUrl":")" +
                url + "\"}";
            (void)::send(c, body.data(), body.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    });
    EXPECT_EQ(probe_debug_port(port), url);
    CannedServer html({"HTTP/1.0 200 OK\r\n\r\n<html></html>"});
    // The first port answers, but not as a browser, so the search has to go on to the second and
    // return its address.
    EXPECT_EQ(find_existing_browser({html.port(), port}), url);
    server.join();
    ::close(fd);
}

TEST(ChromeAgentSession, ProfileAndSwitches) {
    zv::test::TempDir home;
    // HOME holds the lasting profile and TMPDIR the temporary ones, so both kinds land in the
    // test's own folder and the user's real profile is not touched.
    zv::test::ScopedEnv h("HOME", home.path().string());
    zv::test::ScopedEnv t("TMPDIR", home.path().string());
    auto p = prepare_profile(std::nullopt);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->path, home.path() / ".zorvinta" / "chrome-profile");
    EXPECT_FALSE(p->temporary);
    struct stat st {};
    ASSERT_EQ(::stat(p->path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. The profile must be open to its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Held by a running browser: a fresh private folder.
    std::filesystem::create_symlink("host-" + std::to_string(::getpid()),
                                    p->path / "SingletonLock");
    // The lock link made above names a host and a process id. Our own id is used because that
    // process is certainly alive, so the lock cannot be taken for a stale one.
    auto busy = prepare_profile(std::nullopt);
    ASSERT_TRUE(busy.ok());
    EXPECT_TRUE(busy->temporary);
    EXPECT_NE(busy->path, p->path);
    std::filesystem::remove_all(busy->path);
    // A link in its place is refused.
    std::filesystem::remove_all(p->path);
    // The link leads to a real directory, so a check that follows links would accept it. Only one
    // that looks at the link itself can refuse it.
    std::filesystem::create_directory_symlink(home.path(), p->path);
    EXPECT_FALSE(prepare_profile(std::nullopt).ok());

    auto headless = launch_switches("/p", false);
    EXPECT_EQ(headless[0], "--headless=new");
    auto headed = launch_switches("/p", true);
    EXPECT_EQ(std::count(headed.begin(), headed.end(), "--headless=new"), 0);
    EXPECT_EQ(std::count(headed.begin(), headed.end(), "--user-data-dir=/p"), 1);
    bool root = ::geteuid() == 0;
    // Chrome does not start as root with its sandbox on, so the switch is given to root and must
    // be absent for everyone else.
    EXPECT_EQ(std::count(headless.begin(), headless.end(), "--no-sandbox"), root ? 1 : 0);
}

TEST(ChromeAgentSession, LaunchThatNeverAnnouncesLeavesNothing) {
    zv::test::TempDir home;
    zv::test::ScopedEnv h("HOME", home.path().string());
    auto pidfile = home.path() / "pid";
    auto script = home.path() / "fake-browser";
    // The shell writes its own pid before it sleeps, so the test can look for it after the launch
    // has failed. What it prints to stderr is not the announcement the launch waits for.
    std::ofstream(script) << "#!/bin/sh\necho $$ > " << pidfile.string()
                          << "\necho 'starting' >&2\nsleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    SessionSettings s;
    s.browser_path = script.string();
    // Shorter than the script's sleep, so the time limit ends the launch; it appears as "1s" in
    // the message.
    s.launch_timeout = std::chrono::milliseconds(1000);
    CancelFlag cancel;
    zv::test::ScopedEnv bp("BROWSER_PATH", std::nullopt);
    auto r = create_session(s, &cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "failed to launch browser: the browser did not announce its DevTools address "
              "within 1s");
    std::ifstream in(pidfile);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // The browser is ended below its keeper, which collects it as it ends: it is gone (or a
    // process that has ended and waits to be collected) within a moment.
    auto ended = [&] {
        // The stat line reads like "12 (sh) Z 1 ...". The command name may itself hold brackets,
        // so the last ')' is searched for, and the state letter stands two places after it. An
        // empty text means that the process no longer exists.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        return text.empty() || (close != std::string::npos && close + 2 < text.size() &&
                                (text[close + 2] == 'Z' || text[close + 2] == 'X'));
    };
    // Polls for up to 100 x 50 ms = 5 seconds and stops as soon as the process has ended.
    for (int i = 0; i < 100 && !ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ended()) << "the browser " << pid << " still runs";

    // A browser that exits at once: its last words are in the error.
    std::ofstream(script) << "#!/bin/sh\necho 'Missing X server or $DISPLAY' >&2\nexit 1\n";
    auto gone = create_session(s, &cancel);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().text(),
              "failed to launch browser: the browser exited before announcing its DevTools "
              "address (exit status 1): Missing X server or $DISPLAY");
}

TEST(ChromeAgentSession, BrowserEndsWhenTheProgramIsKilled) {
    zv::test::TempDir dir;
    auto script = dir.path() / "fake-browser";
    // With exec the shell becomes the sleep and keeps its pid, so the pid that is reported is the
    // process that must end.
    std::ofstream(script) << "#!/bin/sh\necho 'DevTools listening on "
                             "ws://127.0.0.1:1/devtools/browser/x' >&2\nexec sleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    // The child must never leave this block, or it would go on to run the remaining tests a second
    // time.
    if (program == 0) {
        // The stand-in program: starts the browser, says its pid, and waits to be killed.
        platform::BrowserLaunch l;
        l.executable = script.string();
        l.timeout = std::chrono::seconds(10);
        auto b = platform::BrowserProcess::launch(l);
        // A failed launch is sent as -1, so the parent fails on its check of the pid and does not
        // wait for a message that never comes.
        pid_t pid = b ? (*b)->pid() : -1;
        (void)::write(report[1], &pid, sizeof pid);
        for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t browser = -1;
    // The parent has closed its own write end above. If the child dies without writing, the read
    // returns 0 and the check fails instead of blocking.
    ASSERT_EQ(::read(report[0], &browser, sizeof browser), static_cast<ssize_t>(sizeof browser));
    ::close(report[0]);
    ASSERT_GT(browser, 0);
    // Signal 0 sends nothing and only asks whether the process exists, which shows that the
    // browser ran before the program was killed. SIGKILL then leaves the program no chance to run
    // a handler or a destructor.
    EXPECT_EQ(::kill(browser, 0), 0);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    // Its group is gone soon after; the browser was the stand-in program's child, so it is
    // reaped by init and stops existing.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(browser) + "/stat");
        std::string line;
        std::getline(stat, line);
        gone = !stat || line.find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone);
}

// A helper the browser leaves to run on its own (a crash handler that double-forks) while a
// background job runs is the browser's: the job's end leaves it and names nothing of it, and it
// ends with the browser. Run in a forked process that is the reaper of its orphans, as a program
// that took every orphan for its own would be.
int browser_helpers_stay(const std::filesystem::path& dir) {
    // Orphans below this process are now handed to it and not to init. The setting stays with the
    // process, which is why the test forks before it calls this function.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return 10;
    const auto helper_file = dir / "helper.pid";
    const auto script = dir / "fake-browser";
    // The subshell puts the helper in the background and exits, which orphans it, and setsid gives
    // it a session of its own. The pid is written to a side file and renamed, so a reader never
    // sees half a number, and exec keeps that pid valid. The 0.3 second wait puts the helper's
    // start inside the job's 1.5 seconds.
    std::ofstream(script) << "#!/bin/sh\nsleep 0.3; (setsid sh -c 'echo $$ > \""
                          << helper_file.string() << ".tmp\"; mv \"" << helper_file.string()
                          << ".tmp\" \"" << helper_file.string()
                          << "\"; exec sleep 5757' &)\necho 'DevTools listening on "
                             "ws://127.0.0.1:1/devtools/browser/x' >&2\nexec sleep 60\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // A process that has ended but is not yet collected still has a stat file, so state Z counts
    // as not running.
    auto runs = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        return stat && line.find(") Z ") == std::string::npos;
    };
    platform::GuardedGroupOptions o;
    o.lifeline = true;
    o.pipe_stdout = o.pipe_stderr = false;
    // The job is started before the browser, so it is already running when the helper is orphaned.
    auto job = platform::GuardedGroup::spawn(platform::lifeline_shell_argv("sleep 1.5"), o);
    if (!job) return 11;
    platform::BrowserLaunch l;
    l.executable = script.string();
    l.timeout = std::chrono::seconds(10);
    auto b = platform::BrowserProcess::launch(l);
    if (!b) return 12;
    pid_t helper = 0;
    // Until the rename the file cannot be opened and helper stays 0, so this waits up to 5 seconds
    // for a real pid.
    for (int i = 0; i < 500 && helper <= 0; ++i) {
        std::ifstream(helper_file) >> helper;
        if (helper <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (helper <= 0) return 13;
    for (int i = 0; i < 500 && !job->leader_ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    job->finish();
    int code = 0;
    // Looked at before the browser is killed: from then on the helper is meant to be gone, and its
    // absence would say nothing about the job.
    if (!job->ended_parts().empty())
        code = 14;
    else if (!runs(helper))
        code = 15;
    (*b)->kill();
    // There is no waiting loop here, so the helper must have ended by the time kill() returns. An
    // earlier failure code is kept.
    if (code == 0 && runs(helper)) code = 16;
    // Only reached with a running helper when a check has failed; it has its own session and would
    // otherwise outlive the test.
    if (runs(helper)) ::kill(helper, SIGKILL);
    return code;
}

TEST(ChromeAgentSession, TheBrowsersHelpersAreNotAJobsAndEndWithIt) {
    zv::test::TempDir dir;
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    // _exit skips destructors and exit handlers, so the child does not remove the temporary folder
    // that the parent still owns.
    if (p == 0) ::_exit(browser_helpers_stay(dir.path()));
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    // Tells a child that was ended by a signal from one that returned a code; WEXITSTATUS has a
    // meaning only for the latter.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10 no reaper, 11 no job, 12 no browser, 13 no helper, 14 the job named the helper, 15 "
           "the job's end ended it, 16 it outlived the browser";
}

}  // namespace
}  // namespace zv::tools
