// Starting a browser for the DevTools client: its own process group, the environment every child
// gets, the announced address read from stderr within the launch time-out, and after that a
// thread that keeps stderr drained into the log until the browser is gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/browser_quiet.hpp"
#include "platform/devtools.hpp"
#include "platform/os_error.hpp"
#include "platform/own_files.hpp"
#include "platform/wake_fd.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/utf8.hpp"

namespace zv::platform {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string describe_exit(const ExitStatus& s) {
    if (s.signal) return "killed by signal " + std::to_string(s.signal);
    return "exit status " + std::to_string(s.code);
}

namespace {

// The longest TMPDIR under which the browser's singleton socket,
// "<TMPDIR>/.org.chromium.Chromium.XXXXXX/SingletonSocket", still fits a socket address.
constexpr std::size_t kLongestTempFolder = 107 - 46;

// A private folder with a short name in /tmp, made for one browser and removed after it.
struct ShortTempFolder {
    std::string path;
    ShortTempFolder() = default;
    ShortTempFolder(ShortTempFolder&& o) noexcept : path(std::exchange(o.path, {})) {}
    ShortTempFolder& operator=(ShortTempFolder&& o) noexcept {
        remove();
        path = std::exchange(o.path, {});
        return *this;
    }
    ~ShortTempFolder() { remove(); }
    Status<> create() {
        std::string tmpl = "/tmp/zv-browser-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return err(sys_error(errno));
        path = std::move(tmpl);
        return ok();
    }
    void remove() {
        if (path.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        path.clear();
    }
};

}  // namespace

struct BrowserProcess::Drain {
    std::mutex mu;  // guards child
    Child child;
    ShortTempFolder short_tmp;  // the browser's TMPDIR when its own was too deep; goes after it
    std::shared_ptr<WakeFd> stop;
    std::thread thread;
    std::string pending;  // a started line, on the drain thread

    explicit Drain(Child c) : child(std::move(c)) {}

    void log_lines(std::string& buf, bool flush) {
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = to_valid_utf8(buf.substr(0, nl));
            buf.erase(0, nl + 1);
            if (!line.empty()) log::get("zorvinta_tools::chrome_agent").debug("browser: {}", line);
        }
        if (flush && !buf.empty()) {
            log::get("zorvinta_tools::chrome_agent").debug("browser: {}", to_valid_utf8(buf));
            buf.clear();
        }
        if (buf.size() > 65536) buf.clear();
    }

    void run() {
        int fd = child.stderr_fd();
        char chunk[8192];
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
            int rc = ::poll(fds, 2, stop ? -1 : 100);
            if (rc < 0 && errno != EINTR) break;
            if (stop && (fds[1].revents & POLLIN)) break;
            if (!stop) {
                std::lock_guard lk(mu);
                if (child.pid() <= 0) break;
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n > 0) {
                    pending.append(chunk, static_cast<std::size_t>(n));
                    log_lines(pending, false);
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    break;
                }
            }
        }
        log_lines(pending, true);
    }
};

namespace {

// Turns the browser's preloading off in the profile it is given: with it off, the prefetches and
// prerenders a page asks for (speculation rules, `<link rel=prefetch>`) are not made at all. Those
// go out through the browser's own prefetch service, which the DevTools request interception
// does not pause, so a page script could otherwise send what it likes past the guard. There is
// no command-line switch that does this; the profile setting (never predict) is what does. A
// profile's existing settings are kept; settings that cannot be read are replaced. WebRTC is
// kept to the proxy the browser is given as well (no UDP of its own, which no proxy carries), in
// the profile as on the command line, whichever of the two the browser reads.
Status<std::string> write_profile_limits(const std::filesystem::path& profile) {
    const std::filesystem::path file = "Default/Preferences";
    nlohmann::json prefs = nlohmann::json::object();
    if (auto old = read_file_beneath(profile, file, 32u << 20)) {
        auto parsed = nlohmann::json::parse(*old, nullptr, false);
        if (parsed.is_object()) prefs = std::move(parsed);
    }
    auto& net = prefs["net"];
    if (!net.is_object()) net = nlohmann::json::object();
    net["network_prediction_options"] = 2;  // never
    auto& webrtc = prefs["webrtc"];
    if (!webrtc.is_object()) webrtc = nlohmann::json::object();
    webrtc["ip_handling_policy"] = "disable_non_proxied_udp";
    return write_file_beneath(profile, file, prefs.dump());
}

// Chromium's switches for a browser that runs no service of its own: each turns off something
// that would otherwise connect out or write outside the profile unasked. Every switch and feature
// name here is one the installed browser holds among its own names (Chromium 156).
constexpr const char* kQuietSwitches[] = {
    "--no-first-run",
    "--no-default-browser-check",       // runs xdg-settings (and through it dbus-send, xprop, …)
    "--disable-background-networking",  // updates, variations, safe-browsing lists, …
    "--disable-component-update",
    "--disable-sync",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-breakpad",
    "--disable-domain-reliability",
    "--metrics-recording-only",  // metrics kept in memory, never uploaded
    "--no-pings",
    "--password-store=basic",
    "--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider,"
    "AutofillServerCommunication,AsyncDns,NetworkTimeServiceQuerying,"
    // No connection made ahead to the default search engine, whose host no page asked for.
    "PreconnectToSearch,SearchEnginePreconnector,SearchEnginePreconnect2,"
    "SearchPrefetchServicePrefetching,SearchNavigationPrefetch",
    // The component updater and the sign-in service still call home with the switches above
    // (seen on Chromium 156): their servers are set to the discard port on loopback, where
    // nothing answers, and nothing leaves the machine.
    "--component-updater=url-source=http://127.0.0.1:9/",
    "--gaia-url=http://127.0.0.1:9/",
    // Every request goes through our proxy, which looks its name up: the browser resolves
    // nothing itself (its proxy is an address, not a name).
    "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
};

}  // namespace

void add_quiet_switches(std::vector<std::string>& args) {
    for (std::string_view s : kQuietSwitches) {
        const auto name = s.substr(0, s.find('='));
        bool given = false;
        for (const auto& a : args)
            if (std::string_view(a).substr(0, a.find('=')) == name) given = true;
        if (!given) args.emplace_back(s);
    }
}

std::vector<std::pair<std::string, std::string>> private_browser_env(
    const std::filesystem::path& profile) {
    const auto home = profile / "home";
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_STATE_HOME", (home / ".local/state").string()},
        // Its singleton socket and lock, and every other temporary file, inside the profile too.
        {"TMPDIR", (home / "tmp").string()},
        // GIO keeps its settings in memory instead of dconf's files and daemon.
        {"GSETTINGS_BACKEND", "memory"},
        // No session or system bus: nothing of the desktop is asked or told.
        {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
        {"DBUS_SYSTEM_BUS_ADDRESS", "disabled:"},
    };
    for (const auto& [name, value] : env)
        if (name.starts_with("XDG_") || name == "HOME" || name == "TMPDIR") {
            std::error_code ec;
            std::filesystem::create_directories(value, ec);
        }
    // The authorities the user trusts (a company's, a test's) stay trusted: the browser reads
    // them from its home's NSS database, a copy of the user's certificates and their trust made at
    // each start. The user's private keys (key4.db, key3.db) are not copied, and a copy an earlier
    // start left is removed: a page of the browser has no use for them, and the home is the
    // browser's to write.
    if (const char* user_home = std::getenv("HOME"); user_home && *user_home) {
        const std::filesystem::path from = std::filesystem::path(user_home) / ".pki" / "nssdb";
        const std::filesystem::path to = home / ".pki" / "nssdb";
        std::error_code ec;
        if (std::filesystem::is_directory(from, ec) && from != to) {
            std::filesystem::create_directories(to, ec);
            for (const char* f : {"key4.db", "key3.db"}) {
                std::error_code removed;
                std::filesystem::remove(to / f, removed);
            }
            for (const char* f : {"cert9.db", "pkcs11.txt", "cert8.db", "secmod.db"}) {
                std::error_code copied;
                if (std::filesystem::is_regular_file(from / f, copied))
                    std::filesystem::copy_file(from / f, to / f,
                                               std::filesystem::copy_options::overwrite_existing,
                                               copied);
            }
        }
    }
    return env;
}

Result<std::unique_ptr<BrowserProcess>, std::string> BrowserProcess::launch(
    const BrowserLaunch& l) {
    // Only a profile of its own is changed: without one named, the browser's default profile is
    // the user's, and stays as it is.
    constexpr std::string_view kProfileSwitch = "--user-data-dir=";
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto& a : l.args) {
        if (!a.starts_with(kProfileSwitch) || a.size() == kProfileSwitch.size()) continue;
        std::filesystem::path profile = a.substr(kProfileSwitch.size());
        std::error_code ec;
        std::filesystem::create_directories(profile, ec);
        if (auto off = write_profile_limits(profile); !off)
            return err("could not turn off the browser's preloading in its profile: " +
                       off.error());
        // A browser of its own profile keeps to it: its home and XDG folders lie inside.
        env = private_browser_env(profile);
    }
    // The caller's variables win (a call's own TMPDIR).
    for (const auto& kv : l.env) {
        std::erase_if(env, [&](const auto& e) { return e.first == kv.first; });
        env.push_back(kv);
    }
    // The browser's singleton socket lies in a folder of its own inside TMPDIR, and a socket's
    // path has room for 107 bytes: under a deep home the profile's folder leaves none, and the
    // browser aborts at start. Its sockets then go to a short private folder, removed with it.
    ShortTempFolder short_tmp;
    {
        auto tmp =
            std::find_if(env.begin(), env.end(), [](const auto& e) { return e.first == "TMPDIR"; });
        if (tmp != env.end() && tmp->second.size() > kLongestTempFolder) {
            if (auto made = short_tmp.create(); !made)
                return err("could not create a short temporary folder for the browser: " +
                           made.error());
            tmp->second = short_tmp.path;
        }
    }
    std::vector<std::string> args = l.args;
    add_quiet_switches(args);
    std::vector<std::string> argv = {l.executable};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--remote-debugging-port=0");
    SpawnOptions opts;
    opts.pipe_stdout = false;
    opts.pipe_stderr = true;
    opts.env = std::move(env);
    // Below a keeper of its own: its helpers (a crash handler that double-forks) stay below it,
    // end with it, and end once this process is gone, however it ended (a crash, SIGKILL).
    opts.lifeline = true;
    // The browser reserves far more address space than it uses and bounds its own renderers:
    // the user's limits hold, not the bound of the program's small helpers.
    opts.memory = 0;
    auto spawned = Child::spawn(argv, opts);
    if (!spawned) return err(spawned.error());
    Child child = std::move(*spawned);

    auto fail = [&](std::string why) -> Result<std::unique_ptr<BrowserProcess>, std::string> {
        child.kill_and_reap();
        return err(std::move(why));
    };
    const std::string marker = "DevTools listening on ";
    std::string seen, last_line;
    std::string url;
    CancelWatch watch(l.cancel);
    auto deadline = Clock::now() + l.timeout;
    char chunk[4096];
    while (url.empty()) {
        if (l.cancel && l.cancel->is_cancelled()) return fail("cancelled");
        auto now = Clock::now();
        if (now >= deadline)
            return fail("the browser did not announce its DevTools address within " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::seconds>(l.timeout).count()) +
                        "s");
        int left =
            static_cast<int>(std::chrono::duration_cast<milliseconds>(deadline - now).count() + 1);
        pollfd fds[2] = {{child.stderr_fd(), POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        int rc = ::poll(fds, 2, watch.bound(left));
        if (rc < 0 && errno != EINTR) return fail(sys_error(errno));
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(child.stderr_fd(), chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            auto status = child.wait_for(milliseconds(2000));
            std::string why = "the browser exited before announcing its DevTools address";
            if (status) why += " (" + describe_exit(*status) + ")";
            if (!last_line.empty()) why += ": " + last_line;
            return fail(why);
        }
        seen.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = seen.find('\n')) != std::string::npos) {
            std::string line = to_valid_utf8(seen.substr(0, nl));
            seen.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind(marker, 0) == 0) {
                url = line.substr(marker.size());
                break;
            }
            if (!line.empty()) {
                last_line = line;
                log::get("zorvinta_tools::chrome_agent").debug("browser: {}", line);
            }
        }
        if (seen.size() > 65536) seen.clear();
    }

    auto p = std::unique_ptr<BrowserProcess>(new BrowserProcess());
    p->ws_url_ = url;
    p->drain_ = std::make_unique<Drain>(std::move(child));
    p->drain_->stop = WakeFd::create();
    p->drain_->pending = std::move(seen);
    p->drain_->short_tmp = std::move(short_tmp);
    Drain* d = p->drain_.get();
    p->drain_->thread = std::thread([d] {
        zv::runtime::name_this_thread("zv-browser-err");
        d->run();
    });
    return p;
}

BrowserProcess::~BrowserProcess() {
    if (!drain_) return;
    kill();
    if (drain_->stop) drain_->stop->wake();
    if (drain_->thread.joinable()) drain_->thread.join();
}

pid_t BrowserProcess::pid() const {
    std::lock_guard lk(drain_->mu);
    return drain_->child.pid();
}

std::optional<ExitStatus> BrowserProcess::exited() {
    std::lock_guard lk(drain_->mu);
    // Once the browser has ended, what it left ends with it before its keeper is reaped.
    return drain_->child.try_wait();
}

ExitStatus BrowserProcess::kill() {
    std::lock_guard lk(drain_->mu);
    return drain_->child.kill_and_reap();
}

}  // namespace zv::platform
