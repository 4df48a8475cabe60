// chrome_agent: the tool's description and schema, the dispatch of one action per call, and the
// actions themselves. A call holds the session's lock from obtaining the session to the end of
// its action; a browser or connection that died ends its session, and the next call starts anew.
#include "tools/browser/chrome_agent.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "persistence/timestamp.hpp"
#include "platform/devtools.hpp"
#include "platform/fd_io.hpp"
#include "platform/known_secrets.hpp"
#include "platform/openssl_library.hpp"
#include "platform/os_error.hpp"
#include "platform/page_proxy.hpp"
#include "platform/regular_file.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/log.hpp"
#include "tools/browser/chrome_page.hpp"
#include "tools/browser/chrome_report.hpp"
#include "tools/browser/chrome_session.hpp"
#include "tools/effect_args.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/tool_result_persistence.hpp"

namespace zv::tools {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace dt = platform::devtools;

// Runs browser actions against one session that outlives the call, kept here for dispatch to reuse
// or replace. A call is checked by refuse_targets before mu is taken, then dispatch finds or
// creates the session and hands it to run_action in a Call. Two records link one call to the next:
// the numbered element list that closing_step refreshes, used by click, type and select, and the
// snapshot refs, used by act and upload. mu guards the session, proxy settings and idle timeout.
// probe_mu guards just the ports, and where both are held, mu is taken first.
struct ChromeAgent::State {
    std::timed_mutex mu;  // the session slot's lock, held for a whole action
    std::unique_ptr<BrowserSession> session;
    // The loopback ports a new session looks for a running browser on; read by the declaration
    // too, which never waits for an action.
    std::mutex probe_mu;
    std::vector<std::uint16_t> probe_ports;  // guarded by probe_mu
    // The proxy settings are read when a session is created, so a change leaves a session already
    // open as it was.
    std::optional<std::string> proxy_url;
    std::optional<std::string> no_proxy;
    // Compared with the session's last_used at the start of the next call. Nothing here ends an
    // idle session in between.
    milliseconds idle_timeout = CHROME_IDLE_TIMEOUT;
};

namespace {

spdlog::logger& logger() {
    return log::get("zorvinta_tools::chrome_agent");
}

// Builds the execution kind of ToolError, the usual failure here. Refusals over secrets or over
// files outside the project use permission_denied instead.
ToolError fail(std::string text) {
    return ToolError::execution(std::move(text));
}

// Arguments count only with the JSON type the action expects.
std::optional<std::string> text_arg(const json& a, const char* key) {
    if (!a.is_object()) return std::nullopt;
    auto it = a.find(key);
    if (it == a.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
// A string such as "true" is not a boolean and counts as absent, so the caller's default applies.
std::optional<bool> flag_arg(const json& a, const char* key) {
    if (!a.is_object()) return std::nullopt;
    auto it = a.find(key);
    if (it == a.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}
// Gives a value for whole numbers from zero up. -1, 5.0 and "5" all count as absent, so an
// optional count falls back to its default and a required one is reported as missing.
std::optional<std::uint64_t> count_arg(const json& a, const char* key) {
    if (!a.is_object()) return std::nullopt;
    auto it = a.find(key);
    if (it == a.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // The JSON library keeps signed and unsigned integers apart, and a value built from a signed
    // C++ integer is stored as signed even when it is positive. Both forms have to be accepted.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}
// Unlike count_arg this lets negative numbers through, since a scroll may go either way.
std::optional<std::int32_t> amount_arg(const json& a) {
    if (!a.is_object()) return std::nullopt;
    auto it = a.find("amount");
    if (it == a.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        // Keeps the low 32 bits, so 300 stays 300 while 4294967297 (2^32 + 1) becomes 1. The
        // signed branch below narrows in the same way.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    }
    if (it->is_number_integer())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
    return std::nullopt;
}

// The folder the browser may read files from: the project's.
std::optional<fs::path> project_folder() {
    // The backup root is preferred and the working directory is the fallback. An empty result
    // means neither is known, which the callers treat as a refusal and not as permission.
    if (auto root = backups::backup_root()) return root;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    return cwd;
}

// Everything an action handler works with.
struct Call {
    // Call holds references only, so it must not outlive the dispatch that made it. dispatch keeps
    // the session alive until run_action has returned.
    BrowserSession& s;
    // Const, and for a const object the JSON library's operator[] requires the key to exist.
    // run_action therefore checks "request" and "paths" with contains before the handlers index
    // them.
    const json& args;
    const CancelFlag& cancel;
    PageContext page() const { return PageContext{s.page, &cancel}; }
};

// True when the whole time went by, false as soon as the call is cancelled. Handlers answer
// cancelled() on false, so a wait inside an action never holds up a cancel.
bool pause(const Call& c, milliseconds d) {
    return !c.cancel.wait_for(d);
}

ToolResult cancelled() {
    return err(fail("chrome_agent call cancelled"));
}

// Refresh the element list and answer the page summary.
std::string closing_step(const Call& c) {
    // The list is refreshed before the summary is built from it, so the element numbers the model
    // reads are the indexes list_element will look up on the next call.
    refresh_elements(c.page(), c.s.elements);
    return page_summary(c.page(), c.s.elements);
}

ToolResult do_navigate(const Call& c, const std::string& url) {
    {
        // Both logs are emptied before the new page is asked for, so that a later network or
        // console report doesn't mix in entries from the page being left. Each lock is held only
        // for its own clear.
        std::lock_guard lk(c.s.network_requests->mu);
        c.s.network_requests->entries.clear();
    }
    {
        std::lock_guard lk(c.s.console_logs->mu);
        c.s.console_logs->entries.clear();
    }
    // Capture has to be on before the navigation starts, or the page's first requests and console
    // lines would be missed.
    if (auto r = enable_network_capture(c.s, &c.cancel); !r) return err(r.error());
    if (auto r = enable_runtime_capture(c.s, &c.cancel); !r) return err(r.error());
    // The page is held to the host asked for until it has loaded and settled: a refresh in its
    // markup to another host is refused as a redirect is.
    auto nav = dt::navigate(c.s.page, url, std::chrono::seconds(30), &c.cancel, c.s.redirects.get(),
                            milliseconds(500));
    // Checked before the outcome is looked at: a cancelled navigation must be answered as
    // cancelled and not as a failed load or a redirect.
    if (c.cancel.is_cancelled()) return cancelled();
    if (nav && *nav == dt::NavigateOutcome::RedirectRefused) {
        std::string to;
        {
            // Copied out under the lock that guards it, so the message below is built without
            // holding it.
            std::lock_guard lk(c.s.redirects->mu);
            to = c.s.redirects->refused_to;
        }
        // As web_fetch does: the other host is asked for by itself, and judged as itself.
        return err(fail("navigate stopped: '" + url + "' redirects to '" + to +
                        "', another server (another host, or another port of it), which is not "
                        "followed; navigate to that address to open it"));
    }
    // A failed or slow load is logged and not returned as an error. The model still gets the
    // summary of whatever the page shows, which is often enough to go on with.
    if (!nav)
        logger().warn("Page navigation partially failed: {}", nav.error());
    else if (*nav == dt::NavigateOutcome::TimedOut)
        logger().warn("Page navigation timed out after {}s", 30);
    // A page that did not load still gets its moment.
    if ((!nav || *nav != dt::NavigateOutcome::Loaded) && !pause(c, milliseconds(500)))
        return cancelled();
    return closing_step(c);
}

// Polls the page about every 200 ms until the selector matches or the timeout, in milliseconds,
// has passed. With the default of 5000 that is at most some 25 probes.
ToolResult do_wait_for_selector(const Call& c, const std::string& selector, std::uint64_t timeout) {
    // js_string turns the selector into a script literal, so quotes inside it don't end the string
    // early.
    const std::string probe = "(() => {\n  var el = document.querySelector(" + js_string(selector) +
                              ");\n  return el ? 'found' : 'not found';\n})()";
    const auto start = Clock::now();
    for (;;) {
        auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        // Tested before each probe, so a timeout of 0 fails at once without looking at the page.
        if (static_cast<std::uint64_t>(elapsed) >= timeout)
            return err(fail("wait_for_selector timed out after " + std::to_string(timeout) +
                            "ms \u2014 selector '" + selector + "' did not appear"));
        auto r = evaluate_script(c.page(), probe);
        // A probe that fails counts like "not found": a document being replaced may refuse one
        // evaluation and answer the next. The price is that a selector the browser can't parse is
        // reported as a timeout.
        if (r && *r == "found") break;
        if (!pause(c, milliseconds(200))) return cancelled();
    }
    return closing_step(c);
}

// Lists the page's elements and stores their refs for act and upload. The numbered element list
// used by click, type and select is left alone.
ToolResult do_snapshot(const Call& c) {
    auto elements = take_snapshot(c.page());
    if (!elements) return err(elements.error());
    std::string url = evaluate_script_or_empty(c.page(), "window.location.href");
    std::string title = evaluate_script_or_empty(c.page(), "document.title");
    std::string listing = format_snapshot("t0", url, title, *elements);
    // Replaced only once the new snapshot exists, so a failed snapshot leaves the earlier refs
    // usable.
    c.s.refs = build_snapshot_refs(*elements);
    return listing;
}

ToolResult do_evaluate(const Call& c, const std::string& code) {
    auto v = dt::evaluate(c.s.page, code, &c.cancel);
    if (!v) return err(fail("JS evaluation failed: " + v.error()));
    // The evaluation worked but gave no value, as for a statement with no result. That is a
    // success and gets a fixed text.
    if (!*v) return std::string("JS evaluated");
    // Strings are returned bare: 'abc' answers abc, without quotes. Other values come back as
    // JSON, so {x: 1} answers {"x":1}.
    if ((*v)->is_string()) return (*v)->get<std::string>();
    // With the replace handler, invalid UTF-8 in the page's value becomes a replacement character.
    // The default handler would throw.
    return (*v)->dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string, std::string> base64_decode(const std::string& in) {
    // The library has to be open before EVP_DecodeBlock is called. A failure is returned as a
    // message, like bad data.
    if (std::string problem; !platform::open_openssl_library(problem))
        return err("cannot decode the image: " + problem);
    if (in.size() % 4 != 0) return err(std::string("invalid base64 data"));
    // Each group of four characters decodes to three bytes, so this is the largest size the output
    // can have. It is cut down once the padding is known.
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return err(std::string("invalid base64 data"));
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. "TWE="
    // gives n = 3 and pad = 1, leaving the two bytes "Ma"; "TQ==" gives 3 - 2 = 1 byte.
    std::size_t pad = 0;
    if (!in.empty() && in.back() == '=') ++pad;
    if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

ToolResult do_screenshot(const Call& c) {
    std::string format = text_arg(c.args, "format").value_or("png");
    bool full_page = flag_arg(c.args, "full_page").value_or(false);
    // Anything other than "jpeg", an unknown name included, gives a PNG. The capture format and
    // the file extension both follow from this flag, so they can't disagree.
    bool jpeg = format == "jpeg";
    BrowserSession& s = c.s;
    // Sends one command and gives its failure the screenshot wording. An empty session id
    // addresses the browser itself, as Target commands need; Page and Emulation commands carry the
    // page's session id.
    auto step = [&](const std::string& method, json params,
                    const std::string& session) -> Result<json, ToolError> {
        auto r = s.browser->call(method, std::move(params), session,
                                 platform::DEVTOOLS_COMMAND_TIMEOUT, &c.cancel);
        if (!r) return err(fail("screenshot failed: " + r.error()));
        return *r;
    };
    if (auto r = step("Target.activateTarget", {{"targetId", s.page.target_id}}, {}); !r)
        return err(r.error());
    json capture = {{"format", jpeg ? "jpeg" : "png"}};
    Result<json, ToolError> shot = json();
    // For a full page the viewport is enlarged to the size of the content, the capture is clipped
    // to the same area, and the viewport is put back afterwards.
    if (full_page) {
        auto metrics = step("Page.getLayoutMetrics", json::object(), s.page.session_id);
        if (!metrics) return err(metrics.error());
        const json size = metrics->value("cssContentSize", json::object());
        double w = size.value("width", 0.0), h = size.value("height", 0.0);
        // The protocol takes whole numbers for the viewport while the clip may be fractional.
        // Content of 1280 by 2400.5 sets a viewport of 1280 by 2400 and a clip 2400.5 high. A
        // scale factor of 1 makes one CSS pixel one image pixel.
        if (auto r = step("Emulation.setDeviceMetricsOverride",
                          {{"width", static_cast<std::int64_t>(std::trunc(w))},
                           {"height", static_cast<std::int64_t>(std::trunc(h))},
                           {"deviceScaleFactor", 1},
                           {"mobile", false}},
                          s.page.session_id);
            !r)
            return err(r.error());
        capture["clip"] = {{"x", 0}, {"y", 0}, {"width", w}, {"height", h}, {"scale", 1}};
        // The result is not examined yet. Returning here on a failure would skip the restore below
        // and leave the page at the enlarged size for later actions.
        shot = step("Page.captureScreenshot", capture, s.page.session_id);
        // The viewport the session had comes back whatever the capture did.
        if (s.launched) {
            // A launched browser gets back the viewport it was started with. For one the session
            // merely attached to, the override is cleared, which returns it to its own window's
            // size. Neither failing spoils an image already taken.
            if (auto v = apply_launch_viewport(s.page, &c.cancel); !v)
                logger().warn("ChromeAgent: viewport not restored: {}", v.error());
        } else {
            s.page.call("Emulation.clearDeviceMetricsOverride", json::object(), &c.cancel);
        }
    } else {
        shot = step("Page.captureScreenshot", capture, s.page.session_id);
    }
    if (!shot) return err(shot.error());
    auto data = shot->find("data");
    // The reply is checked before use, because indexing a missing field or reading another type as
    // a string would fail inside the JSON library.
    if (data == shot->end() || !data->is_string())
        return err(fail("screenshot failed: the browser sent no image"));
    auto bytes = base64_decode(data->get<std::string>());
    if (!bytes) return err(fail("screenshot failed: " + bytes.error()));

    // Into the user's private results folder rather than loose in the shared temporary folder:
    // a page's image can show whatever the signed-in user sees.
    if (std::string why; !ensure_result_dir(why))
        return err(fail("failed to write screenshot: " + why));
    fs::path path = result_dir() /
                    ("chrome_screenshot_" + persistence::new_uuid() + "." + (jpeg ? "jpg" : "png"));
    // O_EXCL makes the open fail if the name exists, O_NOFOLLOW refuses a link in its place, and
    // 0600 keeps the image readable by this user alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return err(fail("failed to write screenshot: " + std::string(std::strerror(errno))));
    std::size_t off = 0;
    // write may take only part of the data, so the loop goes on from off until all of it is
    // written. An interrupted write is simply repeated.
    while (off < bytes->size()) {
        ssize_t n = ::write(fd, bytes->data() + off, bytes->size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, since close and unlink may overwrite errno before the message is built.
            // The partial file is removed so that no broken image stays behind.
            int e = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return err(fail("failed to write screenshot: " + std::string(std::strerror(e))));
        }
        off += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so an error here also means the image
    // can't be relied on, and the file is removed.
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return err(fail("failed to write screenshot: " + std::string(std::strerror(e))));
    }
    return "Screenshot saved to: " + path.string();
}

// Serves both the network and the console action. The two differ in which log they read, in the
// name of the text filter, and in the level, which applies to the console alone.
ToolResult do_report(const Call& c, bool network) {
    ReportOptions o;
    // Reading empties the log unless the caller says otherwise, so repeated reports show what is
    // new.
    o.clear = flag_arg(c.args, "clear").value_or(true);
    // 50 entries when none are asked for, never more than 200: 500 becomes 200, and -1 counts as
    // absent and becomes 50.
    o.max_entries = static_cast<std::size_t>(
        std::min<std::uint64_t>(count_arg(c.args, "max_entries").value_or(50), 200));
    if (network) {
        // Asked for here as well as in navigate, since a report may be the first action of a
        // session that attached to a page already open.
        if (auto r = enable_network_capture(c.s, &c.cancel); !r) return err(r.error());
        o.filter = text_arg(c.args, "url_filter").value_or("");
        return network_report(*c.s.network_requests, o);
    }
    if (auto r = enable_runtime_capture(c.s, &c.cancel); !r) return err(r.error());
    o.filter = text_arg(c.args, "text_filter").value_or("");
    o.level = text_arg(c.args, "level").value_or("all");
    return console_report(*c.s.console_logs, o);
}

// An entry of the element list, found again on the live page.
Result<std::pair<ElementTarget, std::int64_t>, ToolError> list_element(const Call& c,
                                                                       std::uint64_t id) {
    // The id is an index into the list as last refreshed. A new session has none until an action
    // ends in closing_step, so any number is refused here before the vector is indexed.
    if (id >= c.s.elements.size())
        return err(fail("element " + std::to_string(id) +
                        " not found in cache \u2014 use get_content to refresh"));
    const auto& e = c.s.elements[id];
    ElementTarget t{e.selector, e.nth};
    // Node ids don't outlast changes to the document, so the list stores a selector and a position
    // and the node is looked up for each use. An entry whose element has gone is an error, not a
    // click elsewhere.
    auto node = find_node(c.page(), t);
    if (!node) return err(fail("failed to find element: " + node.error()));
    if (!node->found) return err(fail("element '" + t.selector + "' no longer exists on the page"));
    return std::pair{t, node->node_id};
}

// Clicks by position: the element's clickable point is worked out from its node, and the mouse
// event is sent to those coordinates.
ToolResult do_click(const Call& c, std::uint64_t id) {
    auto el = list_element(c, id);
    if (!el) return err(el.error());
    auto point = dt::clickable_point(c.s.page, el->second, &c.cancel);
    if (!point) return err(fail("failed to get clickable point: " + point.error()));
    if (auto r = dt::click_at(c.s.page, point->first, point->second, &c.cancel); !r)
        return err(fail("click failed: " + r.error()));
    // Gives the page a moment to react, so the list and summary that follow show the result of the
    // click and not the state before it.
    if (!pause(c, milliseconds(300))) return cancelled();
    return closing_step(c);
}

ToolResult do_type(const Call& c, std::uint64_t id, const std::string& text) {
    auto el = list_element(c, id);
    if (!el) return err(el.error());
    // Typed text goes to whatever has the focus, so focusing must succeed before any key is sent.
    if (auto r = dt::focus(c.s.page, el->second, &c.cancel); !r)
        return err(fail("failed to focus element: " + r.error()));
    if (auto r = dt::type_text(c.s.page, text, &c.cancel); !r)
        return err(fail("failed to type text: " + r.error()));
    return closing_step(c);
}

ToolResult do_select(const Call& c, std::uint64_t id, const std::string& value) {
    if (id >= c.s.elements.size())
        return err(fail("element " + std::to_string(id) +
                        " not found in cache \u2014 use get_content to refresh"));
    // Here the element is found by the script itself and not through list_element, so an element
    // that has gone gives a warning with a fresh summary where click and type give an error.
    const auto& e = c.s.elements[id];
    // Setting value from a script fires no event, so a bubbling change event is dispatched by
    // hand; without it the page's own handlers would not notice the choice. Both the selector and
    // the value are written as script literals.
    std::string script =
        "(function() {\n  var el = " + js_element({e.selector, e.nth}) +
        ";\n  if (!el) return 'element not found';\n  el.value = " + js_string(value) +
        ";\n  el.dispatchEvent(new Event('change', { bubbles: true }));\n"
        "  return 'ok';\n})()";
    auto answer = evaluate_script(c.page(), script);
    // A script that failed is an error: the bare page summary would read as a choice made.
    if (!answer) return err(fail("select failed: " + answer.error().text()));
    // Run in the "not found" case too, so the warning comes with a current element list to choose
    // from.
    std::string summary = closing_step(c);
    if (*answer == "element not found")
        return "Warning: element not found for selection.\n" + summary;
    return summary;
}

ToolResult do_scroll(const Call& c, const std::string& direction) {
    // Left optional, because the default depends on the direction: 300 pixels for down and up, 0
    // (the top of the page) for "to".
    auto amount = amount_arg(c.args);
    std::int64_t by;
    std::string call;
    if (direction == "down") {
        by = amount.value_or(300);
        call = "window.scrollBy(0, ";
    } else if (direction == "up") {
        // Negated as a number, so a negative amount scrolls down instead of breaking the script.
        by = -static_cast<std::int64_t>(amount.value_or(300));
        // The value was widened to 64 bits before it was negated: the lowest 32-bit number,
        // -2147483648, has no positive counterpart in 32 bits. An amount of -50 with "up" gives
        // 50, which scrolls down.
        call = "window.scrollBy(0, ";
    } else if (direction == "to") {
        by = amount.value_or(0);
        call = "window.scrollTo(0, ";
    } else {
        return err(fail("invalid scroll direction '" + direction + "' \u2014 use down, up, or to"));
    }
    std::string script = call + std::to_string(by) +
                         "); JSON.stringify({scrollY: window.scrollY || window.pageYOffset || 0})";
    if (auto r = dt::evaluate(c.s.page, script, &c.cancel); !r)
        return err(fail("scroll failed: " + r.error()));
    if (!pause(c, milliseconds(100))) return cancelled();
    return closing_step(c);
}

// Carries out one request against the stored refs, then takes a new snapshot and replaces them.
// Refs from before the act must not be used afterwards; the listing in the answer holds the
// current ones.
ToolResult do_act(const Call& c) {
    // Relies on run_action having checked that "request" is present.
    const json& request = c.args["request"];
    auto text = handle_act(c.page(), request, c.s.refs);
    if (!text) return err(text.error());
    if (!pause(c, milliseconds(300))) return cancelled();
    std::string url = evaluate_script_or_empty(c.page(), "window.location.href");
    std::string title = evaluate_script_or_empty(c.page(), "document.title");
    std::string listing;
    // One snapshot for the listing and the references: with two, a page still changing gave the
    // model refs that named other elements than the ones stored.
    auto snap = take_snapshot(c.page());
    if (snap) {
        listing = format_snapshot("current", url, title, *snap);
        c.s.refs = build_snapshot_refs(*snap);
    } else {
        // The act itself has already happened, so a failed snapshot is put in the text and not
        // returned as an error, which could lead the model to do the act twice. The earlier refs
        // stay in place.
        listing = "Snapshot failed after action: " + snap.error().display();
        logger().warn("post-act snapshot failed: {}", snap.error().display());
    }
    return *text + "\n\n" + listing;
}

// At most this much of each file is handed to a page.
constexpr std::size_t kUploadLimit = std::size_t(100) << 20;

// A private folder made afresh (mode 0700) under the temporary folder.
Result<fs::path, std::string> private_folder(const fs::path& under) {
    // mkdtemp writes the chosen characters over the X's in this string, so afterwards the pattern
    // holds the real path. It must be a writable string of our own, not a literal.
    std::string pattern = (under / "zv-upload-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return err(platform::sys_error(errno));
    return fs::path(pattern);
}

// The copy of `real` the page is given: its bytes read once through the descriptor the read
// guard checked (no link followed), written under the session's copies folder with the file's
// own name, so the page sees the name it would have seen.
Result<fs::path, ToolError> upload_copy(BrowserSession& s, const fs::path& real,
                                        const CancelFlag& cancel) {
    auto options = guarded_read(real.string());
    options.no_follow = true;
    // Reads the whole file into memory, up to kUploadLimit (100 MiB). The secret check, the copy
    // and the record in chosen_files all use these same bytes, so a file changed in the meantime
    // can't slip between check and use.
    auto bytes = platform::read_regular_file(real, kUploadLimit, &cancel, options);
    if (!bytes) return err(fail("upload — " + bytes.error().describe(real.string())));
    // The page may send what it is given anywhere: a file holding a secret of this program is
    // never handed to it (nor a name that spells one).
    const auto name = real.filename().string();
    // A name that itself holds a secret is left out of the message, which says "its name" instead;
    // otherwise the refusal would repeat the value it protects.
    const bool secret_name = platform::holds_known_secret(name);
    if (secret_name || platform::holds_known_secret(*bytes))
        return err(ToolError::permission_denied(
            "upload refused: " + (secret_name ? std::string("its name") : name) +
            " holds the value of one of this program's secrets (an API key, a sign-in token or a "
            "login of yours); "
            "secrets are never handed to a web page"));
    // Made at the first upload and kept in the session, so later uploads put their copies under
    // the same parent folder.
    if (!s.upload_copies) {
        std::error_code ec;
        auto tmp = fs::temp_directory_path(ec);
        auto made = private_folder(ec ? fs::path("/tmp") : tmp);
        if (!made) return err(fail("upload — no folder for the copy: " + made.error()));
        s.upload_copies = *made;
    }
    // Every copy gets a folder of its own. Two files with the same name, such as a/data.csv and
    // b/data.csv, can then both keep it, where in one folder the second exclusive open would fail.
    auto dir = private_folder(*s.upload_copies);
    if (!dir) return err(fail("upload — no folder for the copy: " + dir.error()));
    const auto copy = *dir / real.filename();
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(fail("upload — cannot write the copy: " + platform::sys_error(errno)));
    // write_all answers 0 or an error number, which is kept in a variable because the close that
    // follows may change errno.
    const int failed = platform::write_all(fd, *bytes);
    ::close(fd);
    if (failed) return err(fail("upload — cannot write the copy: " + platform::sys_error(failed)));
    // A form of the page that sends it is sent these bytes, the ones checked here.
    s.chosen_files->add(name, std::move(*bytes));
    return copy;
}

ToolResult do_upload(const Call& c) {
    // Without a ref the first file input of the page is used.
    ElementTarget target{"input[type='file']", 0};
    if (auto ref = text_arg(c.args, "ref")) {
        auto t = resolve_ref(*ref, c.s.refs);
        if (!t) return err(t.error());
        target = *t;
    }
    std::vector<std::string> files;
    auto project = project_folder();
    if (!project) return err(fail("upload refused: the project folder is unknown"));
    // All the files are checked and copied before the page is touched, so one refused file means
    // that none are handed over. Entries that are not strings are skipped and don't count in the
    // answer.
    for (const auto& p : c.args["paths"]) {
        if (!p.is_string()) continue;
        // The page is given the real file's bytes (empty stand-ins would upload nothing), checked
        // to lie in the project, never a link that could be turned elsewhere: a copy read
        // through the checked descriptor, since the browser opens what it is given by name.
        auto real = upload_target(p.get_ref<const std::string&>(), *project);
        if (!real) return err(real.error());
        auto copy = upload_copy(c.s, *real, c.cancel);
        if (!copy) return err(copy.error());
        files.push_back(copy->string());
    }
    // Looked up after the copying, right before the node id is used, so there is little time for
    // the page to change under it.
    auto node = find_node(c.page(), target);
    if (!node) return err(fail("upload failed: " + node.error()));
    if (!node->found)
        return err(fail("upload \u2014 file input '" + target.selector + "' not found"));
    auto r = c.s.page.call("DOM.setFileInputFiles", {{"files", files}, {"nodeId", node->node_id}},
                           &c.cancel);
    if (!r) return err(fail("upload failed: " + r.error()));
    return "Uploaded " + std::to_string(files.size()) + " file(s) via '" + target.selector + "'";
}

ToolResult do_dialog(const Call& c) {
    // No dialog needs to be open. The script replaces the page's alert, confirm and prompt with
    // functions that answer at once, so it must run before the step that would open one. The
    // replacements belong to the current document, and after navigating elsewhere the action is
    // needed again.
    bool accept = flag_arg(c.args, "accept").value_or(true);
    auto prompt_text = text_arg(c.args, "promptText");
    std::string script =
        "(() => {\n  const saved = {alert: window.alert, confirm: window.confirm, prompt: "
        "window.prompt};\n  window.alert = function() { return undefined; };\n"
        "  window.confirm = function() { return " +
        std::string(accept ? "true" : "false") + "; };\n  window.prompt = function() { return " +
        js_string(prompt_text.value_or("")) +
        "; };\n  window._dialogRestore = function() { window.alert = saved.alert; window.confirm "
        "= saved.confirm; window.prompt = saved.prompt; };\n  return 'ok';\n})()";
    // A script that failed is an error: the model must not count on dialogs being answered.
    if (auto r = evaluate_script(c.page(), script); !r)
        return err(fail("dialog failed: " + r.error().text()));
    std::string out = std::string("Dialog auto-respond set: accept=") + (accept ? "true" : "false");
    if (prompt_text) out += ", promptText=\"" + *prompt_text + "\"";
    return out;
}

// Writes no file: it adds a print style that keeps the colours exact and asks the page to print.
// The answer points to the screenshot action for an image.
ToolResult do_pdf(const Call& c) {
    auto r = evaluate_script(
        c.page(),
        "(() => {\n  const style = document.createElement('style');\n  style.textContent = "
        "'@media print { body { -webkit-print-color-adjust: exact; } }';\n  "
        "document.head.appendChild(style);\n  window.print();\n  return 'ok';\n})()");
    if (!r) return err(fail("pdf print trigger failed: " + r.error().display()));
    return std::string(
        "Print dialog triggered. For headless PDF capture use screenshot action instead.");
}

// Pads by characters and not by bytes. In UTF-8 the continuation bytes have the form 10xxxxxx, so
// counting the others counts code points: "é" is two bytes but counts as 1, and for a width of 3
// gets two spaces. Longer text is returned uncut.
std::string padded(const std::string& s, std::size_t width) {
    std::size_t n = 0;
    for (char ch : s)
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    return n >= width ? s : s + std::string(width - n, ' ');
}

ToolResult do_tabs(const Call& c) {
    std::string action = text_arg(c.args, "tabAction").value_or("list");
    if (action == "list") {
        auto r = c.s.browser->call("Target.getTargets", json::object(), {},
                                   platform::DEVTOOLS_COMMAND_TIMEOUT, &c.cancel);
        if (!r) return err(fail("tabs list failed: " + r.error()));
        std::string out = "\u2500\u2500 Browser Tabs \u2500\u2500\n";
        // Missing fields fall back to empty values, so an odd target still gets a line. All
        // targets the browser reports are listed, with their type, not just ordinary tabs.
        for (const auto& t : r->value("targetInfos", json::array())) {
            out += "- " + padded("TargetId(\"" + t.value("targetId", std::string()) + "\")", 30) +
                   " " + padded(t.value("url", std::string()), 60) + " [\"" +
                   t.value("type", std::string()) + "\"]\n";
        }
        return out;
    }
    // Opens the tab but leaves the session's page as it is, so later actions go on working on the
    // page they had. The address was judged by refuse_targets, which follows the same default of
    // "list".
    if (action == "new") {
        std::string url = text_arg(c.args, "url").value_or("about:blank");
        auto r = c.s.browser->call("Target.createTarget", {{"url", url}}, {},
                                   platform::DEVTOOLS_COMMAND_TIMEOUT, &c.cancel);
        if (!r) return err(fail("tabs new failed: " + r.error()));
        return "Opened new tab: " + url;
    }
    return err(fail("unknown tabs action: " + action + ". Use 'list' or 'new'."));
}

// Picks the handler and checks the fields it requires; optional ones are read with their defaults
// here or in the handler. args is known to be an object, since dispatch found the action in it.
// "close" has no branch because dispatch answers it before a session is needed.
ToolResult run_action(const Call& c, const std::string& action) {
    const json& a = c.args;
    if (action == "navigate") {
        auto url = text_arg(a, "url");
        if (!url) return err(fail("missing required field: url for navigate action"));
        return do_navigate(c, *url);
    }
    if (action == "snapshot") return do_snapshot(c);
    if (action == "act") {
        if (!a.contains("request")) return err(fail("act requires 'request' field"));
        return do_act(c);
    }
    if (action == "screenshot") return do_screenshot(c);
    if (action == "evaluate") {
        auto code = text_arg(a, "code");
        if (!code) return err(fail("missing required field: code for evaluate action"));
        return do_evaluate(c, *code);
    }
    // Reading the page is just the closing step alone: refresh the list and answer the summary.
    if (action == "get_content") return closing_step(c);
    if (action == "network") return do_report(c, true);
    if (action == "console") return do_report(c, false);
    if (action == "wait") {
        if (!pause(c, milliseconds(count_arg(a, "timeout_ms").value_or(5000)))) return cancelled();
        return closing_step(c);
    }
    if (action == "wait_for_selector") {
        auto selector = text_arg(a, "selector");
        if (!selector) return err(fail("wait_for_selector requires 'selector' field"));
        return do_wait_for_selector(c, *selector, count_arg(a, "timeout_ms").value_or(5000));
    }
    if (action == "upload") {
        // Both checks are needed before do_upload, which indexes "paths" and walks it as an array.
        if (!a.contains("paths") || !a["paths"].is_array())
            return err(fail("upload requires 'paths' field (array of file paths)"));
        return do_upload(c);
    }
    if (action == "dialog") return do_dialog(c);
    if (action == "pdf") return do_pdf(c);
    if (action == "tabs") return do_tabs(c);
    if (action == "click") {
        auto id = count_arg(a, "element_id");
        if (!id) return err(fail("missing required field: element_id for click action"));
        return do_click(c, *id);
    }
    if (action == "type") {
        auto id = count_arg(a, "element_id");
        if (!id) return err(fail("missing required field: element_id for type action"));
        auto text = text_arg(a, "text");
        if (!text) return err(fail("missing required field: text for type action"));
        return do_type(c, *id, *text);
    }
    if (action == "select") {
        auto id = count_arg(a, "element_id");
        if (!id) return err(fail("missing required field: element_id for select action"));
        auto value = text_arg(a, "value");
        if (!value) return err(fail("missing required field: value for select action"));
        return do_select(c, *id, *value);
    }
    if (action == "scroll") {
        auto direction = text_arg(a, "direction");
        if (!direction) return err(fail("missing required field: direction for scroll action"));
        return do_scroll(c, *direction);
    }
    return err(fail("unknown chrome_agent action: " + action));
}

// Checks an action's addresses and files before any browser is touched.
std::optional<ToolError> refuse_targets(const std::string& action, const json& args) {
    // No secret of this program leaves through the page: not in an address it opens, nor in a
    // script, a typed text or a request, however it is encoded.
    if (args.is_object() && action != "upload" &&
        platform::holds_known_secret(args.dump(-1, ' ', false, json::error_handler_t::replace)))
        return ToolError::permission_denied(
            "refused: the request holds the value of one of this program's secrets (an API key, "
            "a sign-in token or a login of yours); secrets are never sent to a web page");
    auto project = project_folder();
    auto check_url = [&](const std::optional<std::string>& url) -> std::optional<ToolError> {
        // A missing address is no refusal: run_action reports it as a missing field, and for a new
        // tab it means about:blank.
        if (!url) return std::nullopt;
        if (!project) return fail("navigate refused: the project folder is unknown");
        if (auto why = navigation_refusal(*url, *project)) return fail(*why);
        return std::nullopt;
    };
    if (action == "navigate") return check_url(text_arg(args, "url"));
    if (action == "tabs" && text_arg(args, "tabAction").value_or("list") == "new")
        return check_url(text_arg(args, "url"));
    if (action == "upload" && args.is_object() && args.contains("paths") &&
        args["paths"].is_array()) {
        // Judging the paths here means a refused upload neither waits for the session's lock nor
        // starts a browser. The resolved paths are dropped, and do_upload works them out again.
        for (const auto& p : args["paths"]) {
            if (!p.is_string()) continue;
            if (!project) return fail("upload refused: the project folder is unknown");
            if (auto t = upload_target(p.get_ref<const std::string&>(), *project); !t)
                return t.error();
        }
    }
    return std::nullopt;
}

// Ends a session outside any lock of the caller's (its teardown joins threads).
void end_session(std::unique_ptr<BrowserSession> s) {
    s.reset();
}

}  // namespace

ChromeAgent::ChromeAgent(std::optional<std::string> browser_path,
                         std::optional<fs::path> user_data_dir,
                         std::optional<std::uint16_t> debug_port, bool headed)
    : browser_path_(std::move(browser_path)),
      user_data_dir_(std::move(user_data_dir)),
      debug_port_(debug_port),
      headed_(std::make_shared<std::atomic<bool>>(headed)),
      state_(std::make_shared<State>()) {
    // A configured debug port goes ahead of the two usual ones: with 9333 the list is 9333, 9222,
    // 9223.
    if (debug_port_) state_->probe_ports.push_back(*debug_port_);
    state_->probe_ports.push_back(9222);
    state_->probe_ports.push_back(9223);
}

ChromeAgent::~ChromeAgent() {
    // Waits for an action still running, so the session is not torn down under it.
    std::lock_guard lk(state_->mu);
    end_session(std::move(state_->session));
}

void ChromeAgent::set_probe_ports(std::vector<std::uint16_t> ports) {
    // Takes probe_mu and not mu, so the ports can be set while an action runs. They matter to the
    // next session created, not to one already open.
    std::lock_guard lk(state_->probe_mu);
    state_->probe_ports = std::move(ports);
}

void ChromeAgent::set_upstream_proxy(std::optional<std::string> proxy_url,
                                     std::optional<std::string> no_proxy) {
    // Waits for a running action, since mu is held for the whole of it. The same goes for the
    // other members that lock mu.
    std::lock_guard lk(state_->mu);
    state_->proxy_url = std::move(proxy_url);
    state_->no_proxy = std::move(no_proxy);
}

void ChromeAgent::set_idle_timeout(milliseconds t) {
    std::lock_guard lk(state_->mu);
    state_->idle_timeout = t;
}

std::optional<pid_t> ChromeAgent::browser_pid() const {
    std::lock_guard lk(state_->mu);
    // Empty when there is no session, and also when the session holds no browser process of its
    // own.
    if (!state_->session || !state_->session->process) return std::nullopt;
    return state_->session->process->pid();
}

bool ChromeAgent::has_session() const {
    std::lock_guard lk(state_->mu);
    return state_->session != nullptr;
}

std::string ChromeAgent::description() const {
    // Fixed text that reads no state, so it can be fetched while an action runs. The action names
    // in it have to be kept in step with the schema and run_action.
    return "Control browser interactively via CDP. Browser session persists across calls.\n"
           "\n"
           "RECOMMENDED WORKFLOW (snapshot \u2192 act):\n"
           "1. Use 'snapshot' to get stable element refs (e12, role:button:\u767b\u5f55).\n"
           "2. Use 'act' with ref to interact: {kind:'click', ref:'e12'}.\n"
           "3. Snapshot auto-refreshes after each act.\n"
           "\n"
           "ACTIONS: navigate, snapshot, act, screenshot, evaluate, get_content,\n"
           "network, console, wait, wait_for_selector, upload, dialog, pdf, tabs, close.\n"
           "\n"
           "ACT SUB-KINDS (use with action='act'): click, doubleClick, type, fill,\n"
           "select, scrollIntoView, hover, drag, waitFor, evaluate.\n"
           "\n"
           "LEGACY ACTIONS (still supported): click, type, select, scroll.\n"
           "\n"
           "DEBUGGING: network(url_filter='/api') + console(level='error') to diagnose.\n"
           "\n"
           "\u26a0\ufe0f NOT for web search \u2014 use browser_fetch(search_query=...) instead.";
}

json ChromeAgent::input_schema() const {
    auto prop = [](const char* type, const char* description) {
        return json{{"type", type}, {"description", description}};
    };
    auto with_enum = [&](const char* type, const char* description,
                         std::vector<std::string> values) {
        json p = prop(type, description);
        p["enum"] = std::move(values);
        return p;
    };
    // The properties tell the model what may be sent; they are not enforced here. text_arg,
    // flag_arg and the other readers do the checking, treating a value of the wrong type as
    // absent.
    json props = json::object();
    props["accept"] =
        prop("boolean", "Accept (true) or dismiss (false) the dialog (required for dialog action)");
    // A name added here needs a branch in run_action. effect takes an unlisted action for one that
    // acts in the page, so one that merely looks must be added to its list too.
    props["action"] =
        with_enum("string", "The action to perform on the browser",
                  {"navigate", "snapshot", "act", "screenshot", "evaluate", "get_content",
                   "network", "console", "wait", "wait_for_selector", "upload", "dialog", "pdf",
                   "tabs", "click", "type", "select", "scroll", "close"});
    props["amount"] = prop("integer", "Scroll amount in pixels (scroll action, default 300)");
    props["clear"] =
        prop("boolean", "Clear the event buffer after reading (network/console, default true)");
    props["code"] = prop("string", "JavaScript code to execute (required for evaluate action)");
    props["direction"] =
        with_enum("string", "Scroll direction (required for scroll action)", {"down", "up", "to"});
    props["element_id"] =
        prop("integer",
             "Element ID from the interactive elements list (required for click, type, select)");
    props["format"] = with_enum(
        "string", "Screenshot image format (screenshot action, default png)", {"png", "jpeg"});
    props["full_page"] =
        prop("boolean", "Capture full-page screenshot (screenshot action, default false)");
    props["headless"] = prop(
        "boolean",
        "Run browser in headless mode (no visible window). Default: true. Set to false to show "
        "the browser window for debugging or demonstration purposes.");
    props["level"] =
        with_enum("string", "Only show console entries of this level (console action, default all)",
                  {"all", "error", "warn", "log"});
    props["max_entries"] =
        prop("integer",
             "Maximum number of log entries to return (network/console, default 50, max 200)");
    props["paths"] = prop("array", "File paths to upload (required for upload action)");
    props["paths"]["items"] = {{"type", "string"}};
    props["promptText"] = prop("string", "Text for prompt dialog response (dialog action)");
    props["ref"] = prop("string",
                        "Element ref from snapshot (e.g., e12, role:button:\u767b\u5f55, or CSS "
                        "selector). Used by act, upload, screenshot actions.");
    props["request"] = prop("object",
                            "Act request object with kind and parameters (required for act "
                            "action). E.g., {kind:'click', ref:'e12'}");
    props["selector"] = prop("string", "CSS selector to wait for (wait_for_selector action)");
    props["tabAction"] =
        with_enum("string", "Tab management action (tabs action)", {"list", "new"});
    props["text"] = prop("string", "Text to type into the element (required for type action)");
    props["text_filter"] = prop(
        "string", "Only show console entries whose text contains this substring (console action)");
    // wait_for_selector reads the same field with the same default.
    props["timeout_ms"] =
        prop("integer", "Wait timeout in milliseconds (wait action, default 5000)");
    props["url"] = prop("string", "URL to navigate to (required for navigate action)");
    props["url_filter"] = prop(
        "string", "Only show network requests whose URL contains this substring (network action)");
    props["value"] = prop("string", "Value to select (required for select action)");
    // Only "action" is required for every call. What else is needed depends on the action, and
    // run_action reports it by name.
    return json{{"type", "object"}, {"properties", std::move(props)}, {"required", {"action"}}};
}

ToolResult ChromeAgent::execute(json args, const CancelFlag& cancel) const {
    return dispatch(args, cancel);
}

// An empty result means the address may be opened; otherwise it is the text of the refusal. It is
// used before a navigation or a new tab, and again through allow_file for the files a page asks
// for.
std::optional<std::string> navigation_refusal(std::string_view url, const fs::path& project) {
    // Read as the browser reads it: tabs and line breaks dropped, spaces and controls trimmed.
    std::string u;
    for (char ch : url)
        if (ch != '\t' && ch != '\n' && ch != '\r') u += ch;
    std::size_t first = 0;
    while (first < u.size() && static_cast<unsigned char>(u[first]) <= 0x20) ++first;
    u.erase(0, first);
    std::size_t colon = 0;
    while (colon < u.size() &&
           (std::isalnum(static_cast<unsigned char>(u[colon])) ||
            (colon > 0 && (u[colon] == '+' || u[colon] == '-' || u[colon] == '.'))))
        ++colon;
    // No scheme: the browser is handed the text as it is and finds no page.
    if (colon == 0 || colon >= u.size() || u[colon] != ':' ||
        !std::isalpha(static_cast<unsigned char>(u[0])))
        return std::nullopt;
    std::string scheme = u.substr(0, colon);
    // Schemes ignore case, so FILE: must meet the same rules as file:.
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme == "http" || scheme == "https" || scheme == "data") return std::nullopt;
    if (scheme == "about") {
        // Only the blank page is let through, alone or with a fragment or query. A longer name
        // such as "blankx" is refused, which a plain prefix test would allow.
        auto rest = u.substr(colon + 1);
        if (rest == "blank" || rest.starts_with("blank#") || rest.starts_with("blank?"))
            return std::nullopt;
        return "navigate refused: '" + u + "' is one of the browser's own pages";
    }
    if (scheme != "file")
        return "navigate refused: the '" + scheme +
               ":' scheme opens the browser's own pages or other programs; only http, https, "
               "data, about:blank and files inside the project may be opened";
    // file: the path, with "\" read as "/", the host empty or localhost, escapes decoded.
    std::string rest = u.substr(colon + 1);
    for (auto& ch : rest)
        if (ch == '\\') ch = '/';
    // The query and fragment are cut off before the escapes are decoded, so a "%3F" in a file name
    // becomes a question mark in the name and doesn't end the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        // For "//localhost/home/a.html" the next slash is at 11, so the host is the 9 characters
        // from 2, "localhost", and the rest is "/home/a.html". With "///a" the slash is at 2, the
        // host is empty and the rest is "/a".
        auto slash = rest.find('/', 2);
        auto host = rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        std::string lowered = host;
        for (auto& ch : lowered)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (!host.empty() && lowered != "localhost")
            return "navigate refused: a file address with a host ('" + host +
                   "') is not inside the project";
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    std::string path = percent_decoded(rest);
    // A decoded "%00" would end the path early for system calls, so the file opened could differ
    // from the one checked. A path without a leading slash, as in "file:a", names no definite
    // file.
    if (path.find('\0') != std::string::npos || !path.starts_with('/'))
        return std::string("navigate refused: not a file address inside the project");
    // The resolved path is what gets compared with the project, while the message shows the path
    // as it was asked for.
    auto real = real_target(fs::path(path));
    const fs::path roots[] = {project};
    if (!is_within_roots(real, roots))
        return "navigate refused: '" + path + "' is outside the project (" + project.string() +
               "); only files inside it may be opened";
    // Lying inside the project is not enough: the read guard must also allow the file, as it must
    // for an upload.
    if (auto guard = check_read_path(real, path); !guard)
        return "navigate refused: " + guard.error().text();
    return std::nullopt;
}

// Answers the resolved path of a file that may be uploaded. The read guard is asked first, then
// the project's bounds, then whether it is an existing regular file. upload_copy must be given
// this path, not the one the model wrote.
Result<fs::path, ToolError> upload_target(std::string_view path, const fs::path& project) {
    auto shown = std::string(path);
    auto real = resolve_target(path);
    if (auto guard = check_read_path(real, shown); !guard) return err(guard.error());
    const fs::path roots[] = {project};
    if (!is_within_roots(real, roots))
        return err(ToolError::permission_denied("upload \u2014 '" + shown +
                                                "' is outside the project (" + project.string() +
                                                "); only files inside it may be given to a page"));
    std::error_code ec;
    // symlink_status doesn't follow a final link, so a link counts as not regular and is refused.
    // A missing file or a failed lookup ends here too, since its type is not regular either.
    if (!fs::is_regular_file(fs::symlink_status(real, ec)))
        return err(fail("upload \u2014 not an existing regular file: " + shown));
    return real;
}

// Const although it ends and creates sessions, because they live behind state_. Arguments are
// judged first, then the lock is taken, then "close" and the headless switch are dealt with, and
// only then is a session found or made for the action.
ToolResult ChromeAgent::dispatch(const json& args, const CancelFlag& cancel) const {
    auto action = text_arg(args, "action");
    if (!action) return err(fail("missing required field: action"));
    if (auto refused = refuse_targets(*action, args)) return err(std::move(*refused));
    State& st = *state_;
    // The slot's lock; a waiting call still hears its cancel flag.
    std::unique_lock lk(st.mu, std::defer_lock);
    // Waits in steps of 50 ms so a cancel is noticed between them. A lock that is free is taken on
    // the first try, and the cancel flag is then left to the action.
    while (!lk.try_lock_for(milliseconds(50)))
        if (cancel.is_cancelled()) return cancelled();

    // Answered before any session is looked for, so closing never starts a browser. With no
    // session open it succeeds with the same text.
    if (*action == "close") {
        auto s = std::move(st.session);
        if (s && !s->launched) logger().debug("Detaching from existing Chrome (CDP connection)");
        bool had = s != nullptr;
        end_session(std::move(s));
        if (had) logger().debug("Chrome browser session closed");
        return std::string("Chrome browser session closed.");
    }
    // The argument says headless while the member says headed, hence the negation. headless=false
    // against headed_=false differs, so the mode is stored and the session ended, to be made again
    // below. Without the argument the last mode stays in force.
    if (auto headless = flag_arg(args, "headless"); headless && !*headless != headed_->load()) {
        headed_->store(!*headless);
        end_session(std::move(st.session));
    }
    // get_or_create_session
    if (st.session) {
        // Idle time is judged first, so a session past its limit is closed whether or not its
        // browser is still alive. One within the limit is kept only if gone_reason finds nothing
        // wrong.
        if (Clock::now() - st.session->last_used >= st.idle_timeout) {
            logger().info(
                "ChromeAgent: idle session timed out after {}s, closing",
                std::chrono::duration_cast<std::chrono::seconds>(st.idle_timeout).count());
            end_session(std::move(st.session));
        } else if (auto gone = st.session->gone_reason()) {
            logger().warn("ChromeAgent: the browser session ended ({}); starting a new one", *gone);
            end_session(std::move(st.session));
        }
    }
    if (!st.session) {
        SessionSettings settings;
        settings.browser_path = browser_path_;
        settings.user_data_dir = user_data_dir_;
        settings.headed = headed_->load();
        {
            // A short lock just for the copy. The ports are released before create_session, which
            // may take long, so effect and set_probe_ports are not held up by it.
            std::lock_guard ports(st.probe_mu);
            settings.probe_ports = st.probe_ports;
        }
        settings.proxy_url = st.proxy_url;
        settings.no_proxy = st.no_proxy;
        // What the page may load from files: what navigate may open, judged per request.
        settings.allow_file = [](const std::string& url) {
            auto project = project_folder();
            return project && !navigation_refusal(url, *project);
        };
        auto created = create_session(settings, &cancel);
        if (!created) return err(created.error());
        st.session = std::move(*created);
    }
    if (!st.session) return err(fail("failed to create browser session"));
    // Set before the action runs, so the idle time counts from the start of the last action.
    st.session->last_used = Clock::now();

    Call call{*st.session, args, cancel};
    const auto* proxy = st.session->proxy.get();
    // Counted before the action, so that only connections that failed during it are reported with
    // its result. A session may have no proxy, and then there is nothing to count.
    const auto failures_before = proxy ? proxy->route_failures() : 0;
    auto result = run_action(call, *action);
    // A connection the page asked for that its route could not make: the page only shows the
    // browser's own words for it.
    if (proxy && proxy->route_failures() > failures_before) {
        const std::string note = "Note: a connection the page asked for was not made as asked: " +
                                 proxy->last_route_failure();
        if (result)
            result = result.value() + "\n" + note;
        else
            result = err(fail(result.error().text() + " " + note));
    }
    // Every refusal not told yet, including one the page met between two calls.
    auto& told = st.session->refusals_told;
    const auto before = told;
    told = st.session->refused_requests->now();
    if (auto note = platform::devtools::refusal_note(told, before, "a web page"); !note.empty()) {
        if (result)
            result = result.value() + "\n" + note;
        else
            result = err(fail(result.error().text() + " " + note));
    }
    // A browser that died under the action ends its session; the next call starts anew.
    if (auto gone = st.session->gone_reason()) {
        // The reason was taken before the session is destroyed. Even a successful result becomes
        // an error here, because the page it describes is gone; the text of a failed one is kept
        // in front of the reason.
        end_session(std::move(st.session));
        std::string what = result ? std::string() : result.error().text() + " ";
        return err(fail(what + "(the browser session ended: " + *gone +
                        "; the next action starts a new browser)"));
    }
    return result;
}

// Looking at pages (listing, opening, reading, waiting) reads from their hosts; anything else
// clicks, types, submits, runs a script or saves: it acts in the page. Opening an address whose
// content the call chose (data:, javascript:, blob:, file:) runs that content: a script too. An
// upload reads the files it hands over. Every action may start the session, which first asks the
// DevTools ports on the loopback for a running browser.
Effect ChromeAgent::effect(const nlohmann::json& args) const {
    Effect e;
    // Holds two kinds of name: actions that only look, and the values "list" and "new" of
    // tabAction. "tabs" itself is missing on purpose, as its effect depends on that second
    // argument.
    static const std::set<std::string> looks = {"list",     "new",         "navigate",
                                                "snapshot", "get_content", "network",
                                                "console",  "wait",        "wait_for_selector"};
    const auto action = effect_string_arg(args, "action");
    // Anything not known to be a look counts as acting in the page, so an unknown or missing
    // action gets the stricter declaration.
    e.page_script = !looks.count(action);
    // Listing the tabs and opening one are looks, as "list" and "new" are.
    if (action == "tabs")
        if (auto tab = effect_string_arg(args, "tabAction"); tab.empty() || looks.count(tab))
            e.page_script = false;
    if (!e.page_script && e.hosts.empty()) e.hosts.push_back("the open pages");
    e.programs.push_back(kBrowserProgram);
    // A session not yet open first asks the DevTools ports for a running browser to attach to.
    {
        // Takes only probe_mu, so declaring an effect never waits for a running action. The ports
        // are declared whether or not a session is open.
        std::lock_guard lk(state_->probe_mu);
        for (auto port : state_->probe_ports)
            e.hosts.push_back("127.0.0.1:" + std::to_string(port));
    }
    if (auto url = effect_string_arg(args, "url"); !url.empty()) {
        // A page whose content the call itself names (data:, javascript:, blob:, file:) is a
        // script of the model's, run in the page.
        if (url_is_page_content(url))
            e.page_script = true;
        else
            e.hosts.push_back(host_of_url(url));
    }
    // The paths are declared as the call wrote them, before they are resolved or checked. This may
    // run on arguments that dispatch will refuse, so each type is tested first.
    if (args.is_object())
        if (auto it = args.find("paths"); it != args.end() && it->is_array())
            for (const auto& p : *it)
                if (p.is_string()) e.reads.push_back(p.get<std::string>());
    return e;
}

}  // namespace zv::tools
