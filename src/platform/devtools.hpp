// A client of the browser's DevTools protocol: one WebSocket connection on the loopback interface
// with a reader thread of its own, commands matched to their replies by id, pages spoken to
// through flattened sessions, and the events of each session handed to its listeners in the
// order the browser sent them. Also launches a browser that announces its address on stderr.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::platform {

inline constexpr std::chrono::seconds DEVTOOLS_COMMAND_TIMEOUT{30};

// The host and port of a ws:// address on the loopback interface, and its path.
struct LoopbackWsAddress {
    std::string host;  // 127.0.0.1, localhost or ::1
    std::uint16_t port = 0;
    std::string path;
};
// Nothing unless the address is ws:// on 127.0.0.1, localhost or [::1] with a port.
std::optional<LoopbackWsAddress> parse_loopback_ws(const std::string& url);

class DevToolsConnection {
  public:
    // Handed (method, params) of one event, on the reader thread, in arrival order.
    using EventHandler = std::function<void(const std::string&, const nlohmann::json&)>;

    // Connects and upgrades within `timeout`; only loopback addresses are accepted.
    static Result<std::shared_ptr<DevToolsConnection>, std::string> connect(
        const std::string& ws_url, std::chrono::milliseconds timeout,
        const CancelFlag* cancel = nullptr);

    ~DevToolsConnection();
    DevToolsConnection(const DevToolsConnection&) = delete;
    DevToolsConnection& operator=(const DevToolsConnection&) = delete;

    // Sends a command (to the page session `session_id`, or the browser when empty) and waits
    // for its reply's `result`. An error reply, the time-out, a closed connection and the flag
    // are error texts.
    Result<nlohmann::json, std::string> call(
        const std::string& method, nlohmann::json params = nlohmann::json::object(),
        const std::string& session_id = {},
        std::chrono::milliseconds timeout = DEVTOOLS_COMMAND_TIMEOUT,
        const CancelFlag* cancel = nullptr);

    // Sends a command without waiting: its reply is dropped. For answers given from a listener,
    // which runs on the reader thread and so cannot wait for a reply.
    void post(const std::string& method, nlohmann::json params, const std::string& session_id);
    // The same, with the reply (or its error) handed to `on_reply` on the reader thread.
    void post(const std::string& method, nlohmann::json params, const std::string& session_id,
              std::function<void(const Result<nlohmann::json, std::string>&)> on_reply);

    // Events of one session ("" for the browser's own). The id removes the listener again.
    std::uint64_t add_listener(const std::string& session_id, EventHandler handler);
    void remove_listener(std::uint64_t id);

    bool is_open() const;
    // Why the connection ended; empty while it is open.
    std::string close_reason() const;
    // Ends the connection and joins the reader; calls waiting for replies fail. Called on the
    // reader thread itself (the last holder let go inside a listener), it stops the reader
    // without waiting for it: the reader keeps its own share of the state until it returns.
    void close();

    struct Impl;

  private:
    explicit DevToolsConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// One page (tab) of the browser, spoken to through its own flattened session.
struct DevToolsPage {
    std::shared_ptr<DevToolsConnection> conn;
    std::string target_id;
    std::string session_id;

    Result<nlohmann::json, std::string> call(
        const std::string& method, nlohmann::json params = nlohmann::json::object(),
        const CancelFlag* cancel = nullptr,
        std::chrono::milliseconds timeout = DEVTOOLS_COMMAND_TIMEOUT) const {
        return conn->call(method, std::move(params), session_id, timeout, cancel);
    }
};

// Opens a new tab at `url` and attaches to it.
Result<DevToolsPage, std::string> open_page(const std::shared_ptr<DevToolsConnection>& conn,
                                            const std::string& url,
                                            const CancelFlag* cancel = nullptr);

// What the page operations of the browser agent need of the protocol.
namespace devtools {

enum class NavigateOutcome { Loaded, TimedOut, RedirectRefused };

// The top document while a navigation the caller asked for is under way: a redirect to another
// server (host and port, `redirect_server`: http and https on their own ports are one server), or a new document the page goes to there by itself (a refresh,
// its script, a form), is refused, and the address it led to kept, so that the caller can say
// where the page wanted to go; that address is then asked for by itself, and judged as what it
// is. Shared by the page's guard and `navigate`.
struct RedirectHold {
    std::mutex mu;
    std::string origin;  // the server asked for; empty while no navigation is under way
    // Of the navigation's first request, as the browser wrote the address (a name in another
    // script, a number written otherwise).
    std::string first_origin;
    std::string refused_to;  // where the first refused document led
    // Set by a caller that keeps the page held after the wait (while a script of its own runs in
    // the page and its markup is read): the wait's end then leaves the hold as it is.
    bool kept_after_wait = false;
};

// Goes to `url` and waits for the page's load event, at most `limit`. A navigation the browser
// refuses (errorText) or a failed command is an error text. With `hold` (the one the page's guard
// was given), a redirect to another server is refused: RedirectRefused, its address in the hold;
// the hold lasts until the load, and `settle` longer (the page waiting that long).
Result<NavigateOutcome, std::string> navigate(
    const DevToolsPage& page, const std::string& url, std::chrono::milliseconds limit,
    const CancelFlag* cancel, RedirectHold* hold = nullptr,
    std::chrono::milliseconds settle = std::chrono::milliseconds(0));

// Goes to `url` and lets the page run for `budget` of its own virtual time, in which its timers
// fire at once and waiting for the network takes none, as a page printed after a virtual-time
// budget: Loaded once the budget has run out (the page then stands still), otherwise as
// `navigate`, `limit` bounding the whole in real time.
Result<NavigateOutcome, std::string> run_for(const DevToolsPage& page, const std::string& url,
                                             std::chrono::milliseconds budget,
                                             std::chrono::milliseconds limit,
                                             const CancelFlag* cancel,
                                             RedirectHold* hold = nullptr);

// Runtime.evaluate with awaitPromise and returnByValue: the value (nothing for undefined), or
// the error text (for a thrown exception, its description).
Result<std::optional<nlohmann::json>, std::string> evaluate(const DevToolsPage& page,
                                                            const std::string& expression,
                                                            const CancelFlag* cancel);

// Pauses the page's requests — its navigations, frames, images, scripts, fetches, forms and
// beacons — and lets through only what the guard accepts (asked on the reader thread); the others
// fail as blocked. A file: address is asked of `allow_file` (none: refused); any other request,
// when `allow_request` is given, with the text it would send (address, headers and body; a body
// the browser does not hand over whole, with a file, a blob or a stream in it, is refused), and
// `on_refused` hears of each it refused and why. A body
// part the browser names without its bytes is filled in from `chosen_file` when its form part
// names a file the page was handed by upload (the bytes checked then, and sent as they were
// checked): the request goes out with that body. Any other such part (a blob a script made, a
// stream) cannot be accounted for and the request is refused. Without
// `allow_request` only file: requests are paused. With it, the same holds for every target the
// page opens — windows and popups, frames in other processes, workers and service workers — each
// attached while it waits to start and let run only once its requests are paused, and WebSocket
// connections are refused in all of them (their address carries data, and they are not paused).
// Answers the listener's id, to be removed with the page (the guard of the targets goes with it).
enum class Refusal {
    Secret,      // allow_request said no (the text held a secret of this program)
    UnreadBody,  // a part of its body was neither handed over nor a file chosen by upload
    Redirect,    // a redirect of the top document to another server (see RedirectHold)
    Sends        // it would send (another method than GET or HEAD, or a body) while pages read only
};
// The user's own login for one server (scheme, host and port as read_http_url reads them), given
// to that server when it asks for one.
struct ServerLogin {
    std::string scheme;
    std::string host;
    std::string port;
    std::string user;
    std::string password;
};
struct RequestGuard {
    std::function<bool(const std::string& url)> allow_file;
    std::function<bool(const std::string& request)> allow_request;
    std::function<void(Refusal)> on_refused;
    // The bytes of a file handed to the page by upload, by the file name its form part gives;
    // nothing for a name no upload gave (or two uploads gave with different bytes).
    std::function<std::optional<std::string>(const std::string& name)> chosen_file;
    std::shared_ptr<RedirectHold> redirects;
    // Asked at each request: while it answers true, only a GET or HEAD without a body goes out
    // (see page_reads_only.hpp). None: pages_read_only().
    std::function<bool()> reads_only;
    // With a login, the page's challenges for credentials are answered: a challenge of exactly
    // that server (scheme, host and port of the request and of the challenge, the server's own,
    // not a proxy's) is given the login once per request, and every other challenge, and the
    // same request's second one (a wrong password), is cancelled. Without one, and in the targets
    // the page opens, the browser keeps its own answer (it has no credentials to give).
    std::optional<ServerLogin> login;
};

// What a guard refused, counted by reason.
struct RefusalCounts {
    int secret = 0;
    int unread_body = 0;
    int redirect = 0;
    int sends = 0;
};
// What a guard refused, counted by reason, shared with the tool that reports it.
struct RefusedRequests {
    std::atomic<int> secret{0};
    std::atomic<int> unread_body{0};
    std::atomic<int> redirect{0};
    std::atomic<int> sends{0};
    void count(Refusal why) {
        (why == Refusal::Secret       ? secret
         : why == Refusal::UnreadBody ? unread_body
         : why == Refusal::Redirect   ? redirect
                                      : sends)
            .fetch_add(1);
    }
    RefusalCounts now() const {
        return {secret.load(), unread_body.load(), redirect.load(), sends.load()};
    }
};
// The note a tool adds for the requests refused since `before` (RefusedRequests::now), naming
// each reason ("[1 request of the page was refused: …]"), `to_what` being where they would have
// gone ("a web page"); empty when none was.
std::string refusal_note(const RefusedRequests& refused, RefusalCounts before,
                         std::string_view to_what);
// The same between two counts taken by the caller (`now` from RefusedRequests::now).
std::string refusal_note(RefusalCounts now, RefusalCounts before, std::string_view to_what);
Result<std::uint64_t, std::string> guard_requests(const DevToolsPage& page, RequestGuard guard,
                                                  const CancelFlag* cancel);

// The node ids of the elements matching `selector`, in document order.
Result<std::vector<std::int64_t>, std::string> query_selector_all(const DevToolsPage& page,
                                                                  const std::string& selector,
                                                                  const CancelFlag* cancel);
// The centre of the element's first content quad larger than one square pixel.
Result<std::pair<double, double>, std::string> clickable_point(const DevToolsPage& page,
                                                               std::int64_t node_id,
                                                               const CancelFlag* cancel);
// Move, press and release the left button once.
Status<std::string> click_at(const DevToolsPage& page, double x, double y,
                             const CancelFlag* cancel);
Status<std::string> move_mouse(const DevToolsPage& page, double x, double y,
                               const CancelFlag* cancel);
// Runs `function_declaration` with the element as `this`; a thrown exception is an error, and so
// is a string answer when `string_answer_is_error`.
Status<std::string> call_on_node(const DevToolsPage& page, std::int64_t node_id,
                                 const std::string& function_declaration, const CancelFlag* cancel,
                                 bool string_answer_is_error = false);
Status<std::string> focus(const DevToolsPage& page, std::int64_t node_id, const CancelFlag* cancel);
Status<std::string> scroll_into_view_if_needed(const DevToolsPage& page, std::int64_t node_id,
                                               const CancelFlag* cancel);

// One key of a US keyboard: what Input.dispatchKeyEvent is given for a character.
struct KeyDefinition {
    std::string key;
    std::string code;
    int key_code = 0;
    std::string text;
};
// Printable ASCII, Enter ("\n", "\r") and Tab; nothing for any other character.
std::optional<KeyDefinition> key_for(char32_t c);
// Types the text key by key; a character without a key fails with "Key not found: {c}", after
// the ones before it were typed.
Status<std::string> type_text(const DevToolsPage& page, const std::string& text,
                              const CancelFlag* cancel);

}  // namespace devtools

// A browser started with --remote-debugging-port=0 in its own process group. Its stderr is read
// until it announces "DevTools listening on ws://…", then drained to the log, so the browser
// never blocks on it. The group is killed and the browser reaped when the handle goes.
struct BrowserLaunch {
    std::string executable;
    std::vector<std::string> args;  // switches; --remote-debugging-port=0 is added
    std::vector<std::pair<std::string, std::string>> env;
    std::chrono::milliseconds timeout{30000};
    const CancelFlag* cancel = nullptr;
};

class BrowserProcess {
  public:
    static Result<std::unique_ptr<BrowserProcess>, std::string> launch(const BrowserLaunch& l);
    ~BrowserProcess();
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    const std::string& ws_url() const { return ws_url_; }
    pid_t pid() const;
    // The exit status once the browser has ended (it is then reaped).
    std::optional<ExitStatus> exited();
    // Kills the group and reaps the browser; the status.
    ExitStatus kill();

    struct Drain;

  private:
    BrowserProcess() = default;
    std::string ws_url_;
    std::unique_ptr<Drain> drain_;
};

std::string describe_exit(const ExitStatus& s);

}  // namespace zv::platform
