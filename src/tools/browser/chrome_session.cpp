// Creating and ending the browser agent's session: the loopback probe for a debuggable browser,
// the attach with a bounded connect, the launch with a private profile, and the capture
// listeners, each kind fed from one ordered stream of the page's events.
#include "tools/browser/chrome_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/known_secrets.hpp"
#include "platform/paths.hpp"
#include "platform/private_files.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "tools/browser/browser_records.hpp"
#include "tools/browser/find_browser.hpp"

namespace zv::tools {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

spdlog::logger& session_logger() {
    return log::get("zorvinta_tools::chrome_agent");
}

// A browser that answers the probe but never finishes the WebSocket handshake would otherwise
// hold the call, and the turn, until the user stops it; a local browser needs far less than this.
constexpr milliseconds kAttachTimeout{10000};

}  // namespace

BrowserSession::~BrowserSession() {
    if (browser) {
        for (auto id : tasks) browser->remove_listener(id);
        browser->close();
    }
    if (process) process->kill();
    process.reset();
    if (temp_profile) {
        std::error_code ec;
        fs::remove_all(*temp_profile, ec);
    }
    if (upload_copies) {
        std::error_code ec;
        fs::remove_all(*upload_copies, ec);
    }
}

std::optional<std::string> BrowserSession::gone_reason() {
    if (process) {
        if (auto status = process->exited())
            return "the browser exited (" + platform::describe_exit(*status) + ")";
    }
    if (browser && !browser->is_open()) return browser->close_reason();
    return std::nullopt;
}

std::optional<std::string> probe_debug_port(std::uint16_t port, milliseconds connect_limit,
                                            milliseconds read_limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return std::nullopt;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(connect_limit.count())) <= 0) return std::nullopt;
        int so = 0;
        socklen_t len = sizeof so;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0 || so != 0) return std::nullopt;
    }
    // HTTP/1.1, as current browsers close an HTTP/1.0 request unanswered; the Host header names
    // the port, as the browser builds the address it announces from it.
    const std::string request =
        "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    const std::string_view kRequest = request;
    std::size_t sent = 0;
    auto write_end = Clock::now() + read_limit;
    while (sent < kRequest.size()) {
        ssize_t n = ::send(fd, kRequest.data() + sent, kRequest.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
        auto left = std::chrono::duration_cast<milliseconds>(write_end - Clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
    }
    // Until the reply ends (its declared length, or the end of the stream) or 4096 bytes arrived,
    // within the read budget.
    std::string reply;
    auto complete = [&] {
        auto end = reply.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        std::string head = reply.substr(0, end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto at = head.find("\r\ncontent-length:");
        if (at == std::string::npos) return false;
        std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        return reply.size() >= end + 4 + length;
    };
    auto read_end = Clock::now() + read_limit;
    char buf[4096];
    while (reply.size() < sizeof buf) {
        auto left = std::chrono::duration_cast<milliseconds>(read_end - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf - reply.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
        if (complete()) break;
    }
    std::string text = to_valid_utf8(reply);
    auto sep = text.find("\r\n\r\n");
    if (sep == std::string::npos) return std::nullopt;
    std::string body = text.substr(sep + 4);
    if (auto next = body.find("\r\n\r\n"); next != std::string::npos) body.resize(next);
    auto read = read_browser_connection(body);
    if (!read)
        session_logger().debug("ChromeAgent: port {} /json/version unreadable: {}", port,
                               read.error());
    std::string ws = (read ? read.value() : BrowserConnection::empty()).web_socket_debugger_url;
    if (ws.empty()) return std::nullopt;
    auto where = platform::parse_loopback_ws(ws);
    if (!where || where->port != port) {
        session_logger().warn(
            "ChromeAgent: port {} announced a DevTools address elsewhere; ignored", port);
        return std::nullopt;
    }
    return ws;
}

std::optional<std::string> find_existing_browser(const std::vector<std::uint16_t>& ports) {
    for (auto port : ports) {
        if (auto url = probe_debug_port(port)) {
            session_logger().info("Found existing Chrome on port {}", port);
            return url;
        }
    }
    return std::nullopt;
}

std::vector<std::string> launch_switches(const fs::path& profile, bool headed) {
    std::vector<std::string> a;
    if (!headed) {
        a = {"--headless=new", "--hide-scrollbars", "--mute-audio"};
    } else {
        a = {"--window-size=1280,800"};
    }
    a.push_back("--user-data-dir=" + profile.string());
    for (const char* s :
         {"--no-first-run", "--no-default-browser-check", "--disable-background-networking",
          "--disable-component-update", "--disable-default-apps", "--disable-extensions",
          "--disable-sync", "--disable-breakpad", "--disable-popup-blocking",
          "--disable-dev-shm-usage", "--password-store=basic", "--use-mock-keychain"})
        a.emplace_back(s);
    // The browser's sandbox stays on wherever it can run: it is what keeps a hostile page (and
    // every page here is one the model chose) inside the renderer. Only as root, where the browser
    // refuses to start with it, is it turned off, and that is said once.
    if (::geteuid() == 0) {
        // As root the browser refuses to start with its sandbox on.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            session_logger().warn(
                "ChromeAgent: running as root, so the browser's sandbox is turned off");
        a.emplace_back("--no-sandbox");
        a.emplace_back("--disable-setuid-sandbox");
    }
    return a;
}

namespace {

// True when a running browser holds the profile (its SingletonLock names a live process).
bool profile_in_use(const fs::path& dir) {
    char target[PATH_MAX];
    ssize_t n = ::readlink((dir / "SingletonLock").c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    std::string t(target, static_cast<std::size_t>(n));
    auto dash = t.rfind('-');
    if (dash == std::string::npos) return false;
    long pid = std::strtol(t.c_str() + dash + 1, nullptr, 10);
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string temp_base() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace

// Under the user's own folder, not a fixed name in the shared temporary folder: another account
// could make that name first and read the cookies and sign-ins the browser keeps there.
Result<ProfileFolder, std::string> prepare_profile(const std::optional<fs::path>& configured) {
    if (configured) return ProfileFolder{*configured, false};
    auto home = platform::profile_dir();
    if (!home) return err(std::string("no home folder for the browser profile"));
    fs::path base = *home / ".zorvinta";
    if (auto ec = platform::create_private_dirs(base))
        return err("cannot create " + base.string() + ": " + ec.message());
    fs::path dir = base / "chrome-profile";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return err("cannot create " + dir.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return err("cannot read " + dir.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return err("the profile folder " + dir.string() + " is not a folder");
    if (st.st_uid != ::geteuid())
        return err("the profile folder " + dir.string() + " belongs to another user");
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return err("cannot make " + dir.string() + " private: " + std::strerror(errno));
    if (!profile_in_use(dir)) return ProfileFolder{dir, false};
    std::string tmpl = temp_base() + "/zvt-chrome-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return err("cannot create a temporary profile: " + std::string(std::strerror(errno)));
    return ProfileFolder{tmpl, true};
}

Status<std::string> apply_launch_viewport(const platform::DevToolsPage& page,
                                          const CancelFlag* cancel) {
    auto r = page.call("Emulation.setDeviceMetricsOverride",
                       {{"width", 1280},
                        {"height", 720},
                        {"deviceScaleFactor", 1.0},
                        {"mobile", false},
                        {"screenOrientation", {{"type", "portraitPrimary"}, {"angle", 0}}}},
                       cancel);
    if (!r) return err(r.error());
    auto t = page.call("Emulation.setTouchEmulationEnabled", {{"enabled", false}}, cancel);
    if (!t) return err(t.error());
    return Unit{};
}

void ChosenFiles::add(const std::string& name, std::string bytes) {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->name == name) {
            if (it->bytes && *it->bytes == bytes) return;
            entries_.erase(it);
            entries_.push_back({name, std::nullopt});
            return;
        }
    entries_.push_back({name, std::move(bytes)});
    std::size_t total = 0;
    for (const auto& e : entries_) total += e.bytes ? e.bytes->size() : 0;
    while (total > kLimit && entries_.size() > 1) {
        total -= entries_.front().bytes ? entries_.front().bytes->size() : 0;
        entries_.erase(entries_.begin());
    }
}

std::optional<std::string> ChosenFiles::find(const std::string& name) const {
    std::lock_guard lk(mu_);
    for (const auto& e : entries_)
        if (e.name == name) return e.bytes;
    return std::nullopt;
}

Result<std::unique_ptr<BrowserSession>, ToolError> create_session(const SessionSettings& s,
                                                                  const CancelFlag* cancel) {
    auto session = std::make_unique<BrowserSession>();
    if (auto ws = find_existing_browser(s.probe_ports)) {
        session_logger().info("Connecting to existing Chrome at {}", *ws);
        auto conn = platform::DevToolsConnection::connect(*ws, kAttachTimeout, cancel);
        if (!conn)
            return err(
                ToolError::execution("failed to connect to existing browser: " + conn.error()));
        auto page = platform::open_page(*conn, "about:blank", cancel);
        if (!page)
            return err(
                ToolError::execution("failed to create page in existing browser: " + page.error()));
        session->browser = *conn;
        session->page = std::move(*page);
        session->launched = false;
    } else {
        auto exe = find_browser(s.browser_path);
        if (!exe) return err(exe.error());
        auto profile = prepare_profile(s.user_data_dir);
        if (!profile)
            return err(ToolError::execution("failed to build Chrome config: " + profile.error()));
        if (profile->temporary) session->temp_profile = profile->path;
        platform::BrowserLaunch launch;
        launch.executable = *exe;
        launch.args = launch_switches(profile->path, s.headed);
        // Every connection of its pages leaves through a proxy of ours that carries only
        // HTTP(S), and its WebRTC has no UDP of its own.
        auto proxy = platform::PageProxy::start({s.proxy_url, s.no_proxy});
        if (!proxy) return err(ToolError::execution("failed to launch browser: " + proxy.error()));
        session->proxy = std::move(*proxy);
        for (auto& a : session->proxy->browser_switches()) launch.args.push_back(std::move(a));
        // A blank start page: the browser's own start page would ask hosts no page asked for.
        launch.args.push_back("about:blank");
        launch.timeout = s.launch_timeout;
        launch.cancel = cancel;
        auto process = platform::BrowserProcess::launch(launch);
        if (!process)
            return err(ToolError::execution("failed to launch browser: " + process.error()));
        session->process = std::move(*process);
        // From here on the proxy carries this browser's connections and nobody else's.
        session->proxy->serve_only(session->process->pid());
        auto conn = platform::DevToolsConnection::connect(session->process->ws_url(),
                                                          kAttachTimeout, cancel);
        if (!conn) return err(ToolError::execution("failed to launch browser: " + conn.error()));
        session->browser = *conn;
        session->launched = true;
        auto page = platform::open_page(session->browser, "about:blank", cancel);
        if (!page) return err(ToolError::execution("failed to create page: " + page.error()));
        session->page = std::move(*page);
        if (auto v = apply_launch_viewport(session->page, cancel); !v)
            return err(ToolError::execution("failed to create page: " + v.error()));
    }
    // Before the page loads anything: its file: requests pass the read guard one by one, and
    // none of its requests carries a secret of this program, whoever built the text.
    platform::devtools::RequestGuard rules;
    rules.allow_file = s.allow_file ? s.allow_file : [](const std::string&) { return false; };
    rules.allow_request = [](const std::string& r) { return !platform::holds_known_secret(r); };
    rules.on_refused = [refused = session->refused_requests](platform::devtools::Refusal why) {
        refused->count(why);
    };
    rules.chosen_file = [chosen = session->chosen_files](const std::string& name) {
        return chosen->find(name);
    };
    rules.redirects = session->redirects;
    auto guard = platform::devtools::guard_requests(session->page, std::move(rules), cancel);
    if (!guard)
        return err(
            ToolError::execution("failed to guard the page's file requests: " + guard.error()));
    session->tasks.push_back(*guard);
    session->created_at = Clock::now();
    session->last_used = session->created_at;
    return session;
}

namespace {

// One listener for a domain's events on the page: every event of its kinds is applied to the
// buffers in the order the browser sent it.
Status<ToolError> enable_capture(BrowserSession& s, const CancelFlag* cancel, const char* command,
                                 const char* error_prefix, PageCapture capture) {
    auto id = s.browser->add_listener(s.page.session_id,
                                      [capture](const std::string& method, const json& params) {
                                          apply_page_event(capture, method, params);
                                      });
    auto r = s.page.call(command, json::object(), cancel);
    if (!r) {
        s.browser->remove_listener(id);
        return err(ToolError::execution(error_prefix + r.error()));
    }
    s.tasks.push_back(id);
    // The domain is on, but the connection ended before its events could come: each listener of
    // the domain says so once, and capture of those events stays off for the session.
    if (!s.browser->is_open()) {
        const std::string domain = std::string(command).substr(0, std::string(command).find('.'));
        for (const auto& method : captured_event_methods())
            if (method.starts_with(domain + "."))
                session_logger().warn("{}",
                                      listener_failure(method, s.browser->close_reason()).warning);
    }
    return Unit{};
}

}  // namespace

Status<ToolError> enable_network_capture(BrowserSession& s, const CancelFlag* cancel) {
    if (s.network_enabled) return Unit{};
    auto r = enable_capture(s, cancel, "Network.enable", "failed to enable Network domain: ",
                            PageCapture{s.created_at, nullptr, s.network_requests});
    if (r) s.network_enabled = true;
    return r;
}

Status<ToolError> enable_runtime_capture(BrowserSession& s, const CancelFlag* cancel) {
    if (s.runtime_enabled) return Unit{};
    auto r = enable_capture(s, cancel, "Runtime.enable", "failed to enable Runtime domain: ",
                            PageCapture{s.created_at, s.console_logs, nullptr});
    if (r) s.runtime_enabled = true;
    return r;
}

}  // namespace zv::tools
