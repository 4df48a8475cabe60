// browser_fetch: the browser runs in its own process group with a private profile in a temporary
// folder; both are gone when the call ends, on every path. Every page is opened over the shared
// DevTools client with its requests held to the call's guard; a script runs in the target page.
#include "tools/web/browser_fetch.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/browser_quiet.hpp"
#include "platform/devtools.hpp"
#include "platform/http_client.hpp"
#include "platform/known_secrets.hpp"
#include "platform/os_error.hpp"
#include "platform/page_proxy.hpp"
#include "platform/proxy_route.hpp"
#include "platform/url_server.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/utf8.hpp"
#include "tools/browser/find_browser.hpp"
#include "tools/effect_args.hpp"
#include "tools/web/css_select.hpp"
#include "tools/web/html_to_md.hpp"

namespace zv::tools {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr const char* kBrowserUserAgent =
    "--user-agent=Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like "
    "Gecko) Chrome/147.0.0.0 Safari/537.36";
constexpr milliseconds kProbeBudget{3000};
constexpr milliseconds kProbePause{500};
constexpr milliseconds kOutputMargin{10000};
// Room kept before the deadline for the last probe's page to be converted and returned.
constexpr milliseconds kSelectorReserve{4000};

// A folder of ours for one call, removed with everything in it when the call ends.
class CallFolder {
  public:
    static Result<CallFolder, std::string> create() {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        std::string tmpl = base + "/zvt-browser-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return err(platform::sys_error(errno));
        CallFolder f;
        f.path_ = tmpl;
        return f;
    }
    CallFolder(CallFolder&& o) noexcept : path_(std::exchange(o.path_, {})) {}
    CallFolder& operator=(CallFolder&&) = delete;
    ~CallFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    CallFolder() = default;
    fs::path path_;
};

// A browser of the call and its one page, whose every request, and every request of each target
// the page opens, is held to the call's guard before the page is given an address. Members go in
// reverse order: the connection before the browser.
struct GuardedPage {
    std::unique_ptr<platform::BrowserProcess> browser;
    std::shared_ptr<platform::DevToolsConnection> conn;
    platform::DevToolsPage page;
    // As web_fetch: a redirect to another host is not followed.
    std::shared_ptr<platform::devtools::RedirectHold> redirects =
        std::make_shared<platform::devtools::RedirectHold>();
};

// What every browser run of one call shares.
struct RunContext {
    std::string exe;
    std::vector<std::string> common_args;  // flags after the mode flags, before the address
    // The browser's own temporary files go into the call's folder, so they go with it.
    std::vector<std::pair<std::string, std::string>> env;
    Clock::time_point deadline;
    long timeout_s = 30;
    const CancelFlag* cancel = nullptr;
    // The browser's proxy, told of each browser started, whose connections alone it carries.
    platform::PageProxy* proxy = nullptr;
    // The login written in the user's search address, given to that server alone when it asks.
    std::optional<platform::devtools::ServerLogin> login;
    // The requests the page made that were refused, by reason.
    std::shared_ptr<platform::devtools::RefusedRequests> refused =
        std::make_shared<platform::devtools::RefusedRequests>();
    // The browser a run left open, which the next run of the call takes over (the selector's
    // probes and the page after them load in one browser); gone with the call.
    std::shared_ptr<std::unique_ptr<GuardedPage>> kept =
        std::make_shared<std::unique_ptr<GuardedPage>>();

    ToolError timed_out() const {
        return ToolError::execution("browser_fetch timed out after " + std::to_string(timeout_s) +
                                    "s" + route_note());
    }
    // Why a connection the page asked for could not be made, when the browser's proxy knows
    // (the user's proxy turned it down, its host did not answer): the browser itself only sees
    // the connection closed.
    std::string route_note() const {
        if (!proxy || proxy->route_failures() == 0) return {};
        return " (" + proxy->last_route_failure() + ")";
    }
    // The deadline's error, or a cancellation (reported the same way: the call is over).
    std::optional<ToolError> expired() const {
        if (cancel->is_cancelled()) return ToolError::execution("browser_fetch cancelled");
        if (Clock::now() >= deadline) return timed_out();
        return std::nullopt;
    }
    // What a failed step says: the call's end when it came (the step failed because of it),
    // otherwise the mode's heading and the reason.
    ToolError failure(const std::string& heading, const std::string& what) const {
        if (auto e = expired()) return *e;
        return ToolError::execution(heading + what + route_note());
    }
};

std::string escape_html(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

milliseconds time_left(const RunContext& ctx) {
    // Rounded up: a wait bounded by it ends at the deadline, not just before.
    return std::max(milliseconds(1), std::chrono::ceil<milliseconds>(ctx.deadline - Clock::now()));
}

// The one way this tool opens a page: the browser started over DevTools in its own process group,
// a blank page, and the guard. A failure after the start is `failed` and the reason.
Result<std::unique_ptr<GuardedPage>, ToolError> open_guarded_page(const RunContext& ctx,
                                                                  const std::string& failed) {
    platform::BrowserLaunch launch;
    launch.executable = ctx.exe;
    launch.args = {"--headless"};
    // As root the browser refuses to start with its sandbox; for everyone else it stays on.
    if (::geteuid() == 0) launch.args.push_back("--no-sandbox");
    launch.args.insert(launch.args.end(), ctx.common_args.begin(), ctx.common_args.end());
    launch.args.push_back("about:blank");
    launch.env = ctx.env;
    launch.cancel = ctx.cancel;
    launch.timeout = std::min(time_left(ctx), milliseconds(30000));
    auto made = std::make_unique<GuardedPage>();
    GuardedPage& g = *made;
    auto browser = platform::BrowserProcess::launch(launch);
    if (!browser) return err(ctx.failure("failed to spawn Chrome: ", browser.error()));
    g.browser = std::move(*browser);
    if (ctx.proxy) ctx.proxy->serve_only(g.browser->pid());
    auto conn = platform::DevToolsConnection::connect(
        g.browser->ws_url(), std::min(time_left(ctx), milliseconds(10000)), ctx.cancel);
    if (!conn) return err(ctx.failure(failed, conn.error()));
    g.conn = *conn;
    auto page = platform::open_page(g.conn, "about:blank", ctx.cancel);
    if (!page) return err(ctx.failure(failed, page.error()));
    g.page = *page;
    // The page reads no file of this machine, whatever it frames or fetches, and sends no secret
    // of this program that a script put together, by any request.
    platform::devtools::RequestGuard rules;
    rules.allow_file = [](const std::string&) { return false; };
    rules.allow_request = [](const std::string& r) { return !platform::holds_known_secret(r); };
    rules.on_refused = [refused = ctx.refused](platform::devtools::Refusal why) {
        refused->count(why);
    };
    rules.redirects = g.redirects;
    rules.login = ctx.login;
    auto guard = platform::devtools::guard_requests(g.page, std::move(rules), ctx.cancel);
    if (!guard) return err(ctx.failure(failed, guard.error()));
    // Nobody is there to answer the page's alerts, confirmations and prompts: each is dismissed,
    // and the page goes on (unanswered, it would stand still until the deadline).
    g.conn->add_listener(
        g.page.session_id, [weak = std::weak_ptr(g.conn), session = g.page.session_id](
                               const std::string& method, const json&) {
            if (method != "Page.javascriptDialogOpening") return;
            if (auto conn = weak.lock())
                conn->post("Page.handleJavaScriptDialog", {{"accept", false}}, session);
        });
    return made;
}

// The page the call's last run left, back on a blank document (so that the next address is a new
// document, whatever the last one did with its own), or a new one.
Result<std::unique_ptr<GuardedPage>, ToolError> take_page(const RunContext& ctx,
                                                          const std::string& failed) {
    if (std::unique_ptr<GuardedPage> g = std::move(*ctx.kept)) {
        auto blank = platform::devtools::navigate(
            g->page, "about:blank", std::min(time_left(ctx), milliseconds(5000)), ctx.cancel);
        if (blank && *blank == platform::devtools::NavigateOutcome::Loaded) return g;
        if (auto e = ctx.expired()) return err(*e);
    }
    return open_guarded_page(ctx, failed);
}

// Keeps the page held to the host asked for after its load, until the call is done with it: a
// refresh, a script or a form taking it elsewhere while the model's script runs or its markup is
// read is refused as a redirect would be.
class HeldToTheEnd {
  public:
    explicit HeldToTheEnd(platform::devtools::RedirectHold& hold) : hold_(hold) {
        std::lock_guard lk(hold_.mu);
        hold_.kept_after_wait = true;
    }
    ~HeldToTheEnd() {
        std::lock_guard lk(hold_.mu);
        hold_.kept_after_wait = false;
        hold_.origin.clear();
        hold_.first_origin.clear();
    }
    bool refused() const {
        std::lock_guard lk(hold_.mu);
        return !hold_.refused_to.empty();
    }
    HeldToTheEnd(const HeldToTheEnd&) = delete;
    HeldToTheEnd& operator=(const HeldToTheEnd&) = delete;

  private:
    platform::devtools::RedirectHold& hold_;
};

ToolError redirect_refused(const GuardedPage& g, const std::string& address) {
    std::lock_guard lk(g.redirects->mu);
    return ToolError::execution("error following redirect for url (" + address +
                                "): cross-origin redirect denied (to " + g.redirects->refused_to +
                                ")");
}

// The page's markup once it has had `budget` of its own time (its timers fire at once, waiting
// for the network takes none of it), as a browser printing the page after such a budget gives it.
Result<std::string, ToolError> run_headless_dump(const RunContext& ctx, const std::string& address,
                                                 milliseconds budget) {
    const std::string failed = "failed to read Chrome output: ";
    auto taken = take_page(ctx, failed);
    if (!taken) return err(taken.error());
    std::unique_ptr<GuardedPage> g = std::move(*taken);
    HeldToTheEnd held(*g->redirects);
    auto ran = platform::devtools::run_for(g->page, address, budget, time_left(ctx), ctx.cancel,
                                           g->redirects.get());
    if (!ran) return err(ctx.failure(failed, ran.error()));
    if (*ran == platform::devtools::NavigateOutcome::RedirectRefused)
        return err(redirect_refused(*g, address));
    // Bounded by the call's deadline alone (the page waits for nothing of its own in its
    // budget): a page not done by then is the deadline's.
    if (*ran == platform::devtools::NavigateOutcome::TimedOut)
        return err(ctx.expired().value_or(ctx.timed_out()));
    auto markup = g->page.call(
        "Runtime.evaluate",
        {{"expression", "document.documentElement ? document.documentElement.outerHTML : ''"},
         {"returnByValue", true}},
        ctx.cancel, time_left(ctx));
    if (held.refused()) return err(redirect_refused(*g, address));
    if (!markup) return err(ctx.failure(failed, markup.error()));
    const json& value = (*markup)["result"]["value"];
    // A page without markup is an empty page, not a failure.
    std::string out = value.is_string() ? value.get<std::string>() : std::string();
    if (!is_valid_utf8(out))
        return err(
            ToolError::execution("invalid UTF-8 from Chrome output: invalid UTF-8 sequence"));
    *ctx.kept = std::move(g);
    return out;
}

// Loads the page, runs the script in it, and returns the document's markup afterwards. A script
// that throws yields a page holding "JS injection error: " and its message. The script runs in
// the page itself: from a local page around it in a frame it could not reach a page of another
// origin, and many sites refuse to be framed at all.
Result<std::string, ToolError> run_injected(const RunContext& ctx, const std::string& address,
                                            const std::string& script, milliseconds budget) {
    const std::string failed = "JS injection failed: ";
    auto taken = take_page(ctx, failed);
    if (!taken) return err(taken.error());
    std::unique_ptr<GuardedPage> g = std::move(*taken);
    const auto load_limit = std::min(time_left(ctx), budget + kOutputMargin);
    HeldToTheEnd held(*g->redirects);
    auto loaded = platform::devtools::navigate(g->page, address, std::min(load_limit, budget),
                                               ctx.cancel, g->redirects.get());
    if (!loaded) return err(ctx.failure(failed, loaded.error()));
    if (*loaded == platform::devtools::NavigateOutcome::RedirectRefused)
        return err(redirect_refused(*g, address));

    auto ran = g->conn->call(
        "Runtime.evaluate", {{"expression", script}, {"awaitPromise", true}, {"userGesture", true}},
        g->page.session_id, time_left(ctx), ctx.cancel);
    if (held.refused()) return err(redirect_refused(*g, address));
    if (!ran) return err(ctx.failure(failed, ran.error()));
    if (ran->contains("exceptionDetails")) {
        const json& d = (*ran)["exceptionDetails"];
        std::string message = d.value("text", std::string("error"));
        if (d.contains("exception") && d["exception"].contains("description"))
            message = d["exception"].value("description", message);
        *ctx.kept = std::move(g);
        return "<html><body><pre>JS injection error: " + escape_html(message) +
               "</pre></body></html>";
    }
    auto markup = g->conn->call(
        "Runtime.evaluate",
        {{"expression", "document.documentElement.outerHTML"}, {"returnByValue", true}},
        g->page.session_id, time_left(ctx), ctx.cancel);
    if (held.refused()) return err(redirect_refused(*g, address));
    if (!markup) return err(ctx.failure(failed, markup.error()));
    const json& value = (*markup)["result"]["value"];
    if (!value.is_string()) return err(ctx.failure(failed, "the page has no document"));
    *ctx.kept = std::move(g);
    return value.get<std::string>();
}

// The model is told this is a CSS selector: as a plain substring a real one (".price") almost
// never matched, and each call spent the whole wait to report "not found".
bool page_shows(const std::string& markup, const std::string& markdown,
                const std::string& selector) {
    if (markdown.find(selector) != std::string::npos || markup.find(selector) != std::string::npos)
        return true;
    return html_matches_selector(markup, selector).value_or(false);
}

std::optional<std::string> fetch_string_arg(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::string build_search_url(const std::string& provider, const std::string& query,
                             const std::optional<std::string>& base_url) {
    std::string encoded;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : query) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    std::string origin;
    std::string path;
    if (provider == "google") {
        origin = "https://www.google.com";
        path = "/search?q=";
    } else if (provider == "bing") {
        origin = "https://www.bing.com";
        path = "/search?q=";
    } else {
        origin = "https://html.duckduckgo.com";
        path = "/html/?q=";
    }
    if (base_url && !trimmed_ascii(*base_url).empty()) {
        origin = trimmed_ascii(*base_url);
        while (!origin.empty() && origin.back() == '/') origin.pop_back();
    }
    return origin + path + encoded;
}

std::string BrowserFetchTool::description() const {
    return "Full URL fetcher with JavaScript rendering and web search. Use this for SPAs, dynamic "
           "pages, or any URL where JavaScript execution is needed. Also supports web search via "
           "search_query to search the internet using a real browser. Supports waiting for "
           "specific DOM elements (wait_for_selector) and custom JS injection (inject_js). Provide "
           "either 'url' or 'search_query' (not both).";
}

json BrowserFetchTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"url",
           {{"type", "string"},
            {"description", "The URL to visit and render. Mutually exclusive with search_query."}}},
          {"search_query",
           {{"type", "string"},
            {"description",
             "Search query to look up on the web. Uses a real browser to search and returns "
             "rendered results. Mutually exclusive with url."}}},
          {"wait_for_selector",
           {{"type", "string"},
            {"description",
             "CSS selector to wait for before reading page content. Useful for SPAs that render "
             "content asynchronously."}}},
          {"inject_js",
           {{"type", "string"},
            {"description", "JavaScript code to execute before reading the page content."}}},
          {"timeout",
           {{"type", "integer"},
            {"description", "Page load timeout in seconds (default 30)."},
            {"default", 30}}}}}};
}

std::optional<std::string> BrowserFetchTool::argument_fault(const json& args) const {
    if (auto t = whole_number_arg(args, "timeout", 30); !t) return t.error();
    return std::nullopt;
}

ToolResult BrowserFetchTool::execute(json args, const CancelFlag& cancel) const {
    auto url = fetch_string_arg(args, "url");
    auto query = fetch_string_arg(args, "search_query");
    if (!url && !query)
        return err(ToolError::invalid_input(
            "missing both 'url' and 'search_query' \u2014 provide one of them"));
    if (url && query)
        return err(ToolError::invalid_input("provide either 'url' or 'search_query', not both"));
    std::string target, label, kind;
    std::optional<platform::devtools::ServerLogin> login;
    if (query) {
        if (query->empty())
            return err(ToolError::invalid_input("'search_query' must not be empty"));
        if (query->size() > 500)
            return err(ToolError::invalid_input("'search_query' is too long (max 500 characters)"));
        target = build_search_url(config_.search_provider, *query, config_.search_base_url);
        label = "search results for \"" + *query + "\"";
        kind = "search";
        // A login written in the user's own search address goes to that server when it asks for
        // one, and nowhere else: the browser is given the address without it.
        auto read = platform::read_http_url(target);
        if (!read)
            return err(ToolError::invalid_input("search_base_url cannot be used: " + read.error()));
        if (read->has_userinfo) {
            if (!read->userinfo_readable || !is_valid_utf8(read->user) ||
                !is_valid_utf8(read->password))
                return err(ToolError::invalid_input(
                    "search_base_url cannot be used: its user name or password does not read as "
                    "text"));
            if (!read->user.empty() || !read->password.empty())
                login = platform::devtools::ServerLogin{read->scheme, read->host, read->port,
                                                        read->user, read->password};
            target = read->url;
        }
        // Over plain http a proxy on the way would read the login: such a search is not made.
        if (login && login->scheme == "http") {
            const auto route =
                platform::route_for({config_.proxy_url, config_.no_proxy}, "http", read->host,
                                    static_cast<std::uint16_t>(std::stoul(read->port)));
            if (!route.problem.empty())
                return err(ToolError::execution("the search was not made: " + route.problem));
            if (route.proxy)
                return err(ToolError::permission_denied(
                    "the search was not made: the login in search_base_url would reach the "
                    "proxy " +
                    platform::redact_url(*route.proxy) +
                    " in the clear (a plain http:// address); name " + read->host +
                    " in no_proxy to reach it directly, or use its https:// address"));
        }
    } else {
        if (url->size() > 2000)
            return err(ToolError::invalid_input("URL is too long (max 2000 characters)"));
        if (url->rfind("http://", 0) != 0 && url->rfind("https://", 0) != 0)
            return err(ToolError::invalid_input("unsupported URL scheme in '" + *url +
                                                "'; only http/https allowed"));
        // One server for the card, the page guard and the browser: an address that reads as two
        // is refused.
        if (auto read = platform::read_http_url(*url); !read)
            return err(ToolError::invalid_input("the URL cannot be fetched: " + read.error()));
        target = *url;
        label = *url;
        kind = "content";
    }
    auto selector = fetch_string_arg(args, "wait_for_selector");
    auto script = fetch_string_arg(args, "inject_js");
    // The same rule as every road out: no secret of this program in the address or the script
    // (which can send anything anywhere), however it is encoded.
    if (platform::holds_known_secret(target) || (script && platform::holds_known_secret(*script)))
        return err(ToolError::permission_denied(
            "refused: the request holds the value of one of this program's secrets (an API key, "
            "a sign-in token or a login of yours); secrets are never sent to a web address"));
    long timeout = 30;
    if (args.is_object() && args.contains("timeout")) {
        auto t = whole_number_arg(args, "timeout", 30);
        if (!t) return err(ToolError::invalid_input(t.error()));
        timeout = static_cast<long>(std::clamp<std::uint64_t>(*t, 5, 120));
    }

    auto exe = find_browser(config_.browser_path);
    if (!exe) return err(exe.error());

    RunContext ctx;
    ctx.exe = *exe;
    ctx.timeout_s = timeout;
    ctx.cancel = &cancel;
    const auto start = Clock::now();
    ctx.deadline = start + std::chrono::seconds(timeout);

    auto folder = CallFolder::create();
    if (!folder) {
        return err(
            ToolError::execution(std::string(script ? "failed to create temp dir for JS injection: "
                                                    : "failed to create temp dir: ") +
                                 folder.error()));
    }
    // The browser keeps to its call's folder: its home and XDG folders lie inside its profile.
    ctx.env = platform::private_browser_env(folder->path() / "profile");
    ctx.env.emplace_back("TMPDIR", folder->path().string());
    ctx.common_args = {"--disable-gpu", "--no-first-run", "--disable-default-apps",
                       kBrowserUserAgent,
                       "--user-data-dir=" + (folder->path() / "profile").string()};
    // Every connection of the page leaves through a proxy of ours, which carries only HTTP(S)
    // (and chains to the user's proxy where one is set); its WebRTC has no UDP of its own.
    platform::PageProxyOptions proxy_options{config_.proxy_url, config_.no_proxy};
    // Over plain HTTP the proxy sees the login the browser sends: to its server it is no leak.
    if (login && login->scheme == "http")
        proxy_options.login = platform::PageProxyOptions::Login{
            login->host, static_cast<std::uint16_t>(std::stoul(login->port)),
            platform::basic_authorization(login->user, login->password)};
    ctx.login = std::move(login);
    auto proxy = platform::PageProxy::start(std::move(proxy_options));
    if (!proxy)
        return err(ToolError::execution("failed to start the browser's proxy: " + proxy.error()));
    for (auto& s : (*proxy)->browser_switches()) ctx.common_args.push_back(std::move(s));
    ctx.proxy = proxy->get();
    // The browser a run left open ends before its proxy and its folder, on every path.
    struct EndKept {
        const RunContext& c;
        ~EndKept() { c.kept->reset(); }
    } end_kept{ctx};

    auto render_with = [&](const RunContext& c,
                           milliseconds budget) -> Result<std::string, ToolError> {
        if (script) return run_injected(c, target, *script, budget);
        return run_headless_dump(c, target, budget);
    };
    auto render = [&](milliseconds budget) { return render_with(ctx, budget); };
    auto frame = [&](const std::string& header_note, const std::string& markup) {
        std::string page =
            truncate_content(html_to_markdown(markup, WEB_PAGE_LIMIT, &cancel), WEB_PAGE_LIMIT);
        std::string out = "\u2500\u2500 " + label + " (browser-rendered" + header_note +
                          ") \u2500\u2500\n" + page + "\n\u2500\u2500 End (" + kind + ", " +
                          std::to_string(page.size()) + " chars) \u2500\u2500";
        if (auto note = platform::devtools::refusal_note(*ctx.refused, {}, "a web address");
            !note.empty())
            out += "\n" + note;
        if (ctx.proxy && ctx.proxy->route_failures() > 0)
            out += "\nNote: a connection the page asked for was not made as asked: " +
                   ctx.proxy->last_route_failure();
        return out;
    };

    if (selector && !selector->empty()) {
        const auto limit = std::chrono::seconds(std::min<long>(timeout, 15));
        const auto wait_end = std::min(start + limit, ctx.deadline - kSelectorReserve);
        std::optional<std::string> last;
        bool found = false;
        // A probe still running near the deadline is given up, so the last page it got can still
        // be returned with the "not found" header.
        RunContext probe = ctx;
        probe.deadline = ctx.deadline - kProbePause;
        while (Clock::now() < wait_end || !last) {
            auto markup = render_with(probe, kProbeBudget);
            if (!markup && last && !cancel.is_cancelled() && Clock::now() >= probe.deadline) break;
            if (!markup && !last && !cancel.is_cancelled() && Clock::now() >= probe.deadline)
                return err(ctx.timed_out());
            if (!markup) return err(markup.error());
            std::string md = html_to_markdown(*markup, std::nullopt, &cancel);
            last = std::move(*markup);
            if (page_shows(*last, md, *selector)) {
                found = true;
                break;
            }
            if (Clock::now() + kProbePause >= wait_end) break;
            if (cancel.wait_for(kProbePause))
                return err(ToolError::execution("browser_fetch cancelled"));
        }
        if (!found) {
            // The limit the wait really had: "15s" whatever it was misled the model.
            return frame(", selector '" + *selector + "' not found after " +
                             std::to_string(limit.count()) + "s",
                         *last);
        }
    }
    auto markup = render(std::chrono::duration_cast<milliseconds>(std::chrono::seconds(timeout)));
    if (!markup) return err(markup.error());
    return frame("", *markup);
}

// The page's host (a search asks the search service); a script of the model's runs in the page.
Effect BrowserFetchTool::effect(const nlohmann::json& args) const {
    Effect e;
    auto url = effect_string_arg(args, "url");
    // An address whose content the call chose (data:, javascript:, blob:, file:) is a script of
    // the model's run in the page (the tool refuses it; the judgement says so first).
    if (!url.empty() && url_is_page_content(url))
        e.page_script = true;
    else
        e.hosts.push_back(url.empty() ? std::string("search") : host_of_url(url));
    e.programs.push_back(kBrowserProgram);
    if (args.is_object())
        if (auto it = args.find("inject_js");
            it != args.end() && !it->is_null() &&
            !(it->is_string() && it->get_ref<const std::string&>().empty()))
            e.page_script = true;
    if (!args.is_object()) e.unknown = true;
    return e;
}

}  // namespace zv::tools
