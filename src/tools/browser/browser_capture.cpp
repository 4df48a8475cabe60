// The per-event rules of the page recorder: how a console call, an exception and the four
// network events become or change entries.
#include "tools/browser/browser_capture.hpp"

#include <nlohmann/json.hpp>

namespace zv::tools {

namespace {

using json = nlohmann::json;

// Whole milliseconds since `created`. An instant still ahead gives 0, because a negative count
// cast to unsigned would become a huge timestamp.
std::uint64_t elapsed_ms(CaptureClock::time_point created) {
    auto now = CaptureClock::now();
    if (now < created) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - created).count());
}

// Makes room before adding: a full buffer of 500 drops to 300 and then holds 301. Evicting in a
// batch spares shifting the whole vector on each later append.
template <class Entry>
void append(EntryBuffer<Entry>& buf, CaptureClock::time_point created, Entry e) {
    std::lock_guard lk(buf.mu);
    if (buf.entries.size() >= CAPTURE_BUFFER_LIMIT)
        buf.entries.erase(buf.entries.begin(), buf.entries.begin() + CAPTURE_EVICT_COUNT);
    // Taken under the lock so that timestamps never decrease along the list.
    e.timestamp_ms = elapsed_ms(created);
    buf.entries.push_back(std::move(e));
}

// Returns a pointer into `j`, valid as long as `j` is unchanged. Null means a non-object or an
// absent key; a member that is present as JSON null gives a non-null pointer.
const json* member(const json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// An absent member and one of another type look the same to the caller; an empty string is kept as
// a value.
std::optional<std::string> text_member(const json& j, const char* key) {
    const json* v = member(j, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Integers are printed as they are and fractions are cut toward zero, so 12.7 gives "12". An
// absent or non-numeric value gives "0".
std::string number_text(const json* v) {
    if (v && v->is_number_integer()) return v->dump();
    if (v && v->is_number()) return std::to_string(static_cast<std::int64_t>(v->get<double>()));
    return "0";
}

// Folds the browser's many call types into the recorded levels: "warning" becomes "warn", and
// types without a level of their own, such as "table", become "log".
std::string console_level(std::string_view type) {
    if (type == "debug" || type == "info" || type == "error") return std::string(type);
    if (type == "warning") return "warn";
    return "log";
}

// Without `type` there is no entry; arguments and stack are optional, so a call without them still
// gives an entry with empty text and no source.
std::optional<ConsoleEntry> console_entry(const json& p) {
    auto type = text_member(p, "type");
    if (!type) return std::nullopt;
    ConsoleEntry e;
    e.level = console_level(*type);
    if (const json* args = member(p, "args"); args && args->is_array()) {
        bool first = true;
        for (const auto& a : *args) {
            // A JSON null is a value ("null"); objects and undefined arrive without one.
            const json* v = member(a, "value");
            if (!v) continue;
            if (!first) e.text += ' ';
            // dump keeps the JSON form, quotes included: the arguments "a" and 1 become `"a" 1`.
            // The replace handler puts U+FFFD for ill-formed UTF-8, where the default one would
            // throw.
            e.text += v->dump(-1, ' ', false, json::error_handler_t::replace);
            first = false;
        }
    }
    if (const json* st = member(p, "stackTrace")) {
        const json* frames = member(*st, "callFrames");
        // The first frame is the innermost one, where the console call was made. The emptiness
        // check must precede front(), which is undefined on an empty array.
        if (frames && frames->is_array() && !frames->empty()) {
            const json& f = frames->front();
            e.source =
                text_member(f, "url").value_or("") + ":" + number_text(member(f, "lineNumber"));
        }
    }
    return e;
}

// Needs `exceptionDetails` with its `text`. Without a URL the source stays unset, whereas a
// console entry with a stack frame gets one even if the URL is missing.
std::optional<ConsoleEntry> exception_entry(const json& p) {
    const json* d = member(p, "exceptionDetails");
    if (!d) return std::nullopt;
    auto text = text_member(*d, "text");
    if (!text) return std::nullopt;
    ConsoleEntry e;
    e.level = "exception";
    e.text = *text;
    if (auto url = text_member(*d, "url"))
        e.source = *url + ":" + number_text(member(*d, "lineNumber"));
    return e;
}

// Maps the protocol's spelling to the recorded one, which differs for XHR, CSPViolationReport and
// FedCM. The match is exact, and an unknown type gives an empty string.
std::string resource_type_name(std::string_view t) {
    static const std::pair<std::string_view, std::string_view> kNames[] = {
        {"Document", "Document"},
        {"Stylesheet", "Stylesheet"},
        {"Image", "Image"},
        {"Media", "Media"},
        {"Font", "Font"},
        {"Script", "Script"},
        {"TextTrack", "TextTrack"},
        {"XHR", "Xhr"},
        {"Fetch", "Fetch"},
        {"Prefetch", "Prefetch"},
        {"EventSource", "EventSource"},
        {"WebSocket", "WebSocket"},
        {"Manifest", "Manifest"},
        {"SignedExchange", "SignedExchange"},
        {"Ping", "Ping"},
        {"CSPViolationReport", "CspViolationReport"},
        {"Preflight", "Preflight"},
        {"FedCM", "FedCm"},
        {"Other", "Other"},
    };
    for (const auto& [wire, name] : kNames)
        if (wire == t) return std::string(name);
    return {};
}

// Id, URL and method are required; a missing type leaves resource_type empty. The timestamp is
// left for append to set.
std::optional<NetworkEntry> request_entry(const json& p) {
    auto id = text_member(p, "requestId");
    const json* req = member(p, "request");
    if (!id || !req) return std::nullopt;
    auto url = text_member(*req, "url");
    auto method = text_member(*req, "method");
    if (!url || !method) return std::nullopt;
    NetworkEntry e;
    e.request_id = *id;
    e.method = *method;
    e.url = *url;
    if (auto t = text_member(p, "type")) e.resource_type = resource_type_name(*t);
    return e;
}

// Changes the newest entry of the request, if there is one.
template <class F>
void update_newest(NetworkBuffer& buf, const std::string& id, F change) {
    // Held while `change` runs, so `change` must not lock this buffer itself.
    std::lock_guard lk(buf.mu);
    // Searched from the back because an id can repeat: a redirect announces a new request under
    // the same id, and later events belong to the newest. If the entry has been evicted, the event
    // is dropped.
    for (auto it = buf.entries.rbegin(); it != buf.entries.rend(); ++it) {
        if (it->request_id == id) {
            change(*it);
            return;
        }
    }
}

// The result tells whether the method is a recorded one, not whether anything changed: an
// incomplete event of a known method returns true as well.
bool apply_network(NetworkBuffer& buf, CaptureClock::time_point created, std::string_view method,
                   const json& p) {
    if (method == "Network.requestWillBeSent") {
        if (auto e = request_entry(p)) append(buf, created, std::move(*e));
        return true;
    }
    auto id = text_member(p, "requestId");
    if (method == "Network.responseReceived") {
        const json* r = member(p, "response");
        const json* status = r ? member(*r, "status") : nullptr;
        auto mime = r ? text_member(*r, "mimeType") : std::nullopt;
        // All or nothing: a response lacking its status or MIME type leaves the entry as it was.
        if (!id || !status || !status->is_number() || !mime) return true;
        auto code = static_cast<std::int64_t>(status->get<double>());
        update_newest(buf, *id, [&](NetworkEntry& e) {
            e.status = code;
            e.mime_type = *mime;
        });
        return true;
    }
    if (method == "Network.loadingFinished") {
        if (id) update_newest(buf, *id, [](NetworkEntry& e) { e.finished = true; });
        return true;
    }
    if (method == "Network.loadingFailed") {
        auto reason = text_member(p, "errorText");
        if (!id || !reason) return true;
        // `finished` means the request has ended, not that it succeeded; failed_reason tells the
        // two apart.
        update_newest(buf, *id, [&](NetworkEntry& e) {
            e.finished = true;
            e.failed_reason = *reason;
        });
        return true;
    }
    return false;
}

}  // namespace

bool apply_page_event(const PageCapture& capture, std::string_view method, const json& params) {
    if (method == "Runtime.consoleAPICalled" || method == "Runtime.exceptionThrown") {
        // With no console buffer the event is dropped but still reported as a recorded kind.
        if (capture.console) {
            auto e = method == "Runtime.consoleAPICalled" ? console_entry(params)
                                                          : exception_entry(params);
            if (e) append(*capture.console, capture.created, std::move(*e));
        }
        return true;
    }
    if (method.rfind("Network.", 0) == 0) {
        // With no buffer apply_network cannot be called, so the method is looked up in the list:
        // Network.loadingFinished still gives true, Network.dataReceived false.
        if (!capture.network) {
            for (const auto& m : captured_event_methods())
                if (m == method) return true;
            return false;
        }
        return apply_network(*capture.network, capture.created, method, params);
    }
    return false;
}

ListenerFailure listener_failure(std::string_view method, std::string_view client_error) {
    struct Texts {
        std::string_view method, error_prefix, warning_prefix;
    };
    static constexpr Texts kTexts[] = {
        {"Runtime.consoleAPICalled",
         "consoleAPICalled listener: ", "consoleAPICalled listener error: "},
        {"Runtime.exceptionThrown",
         "exceptionThrown listener: ", "exceptionThrown listener error: "},
        {"Network.requestWillBeSent",
         "requestWillBeSent listener: ", "Network requestWillBeSent listener error: "},
        {"Network.responseReceived",
         "responseReceived listener: ", "Network responseReceived listener error: "},
        {"Network.loadingFinished",
         "loadingFinished listener: ", "Network loadingFinished listener error: "},
        {"Network.loadingFailed",
         "loadingFailed listener: ", "Network loadingFailed listener error: "},
    };
    for (const auto& t : kTexts) {
        if (t.method != method) continue;
        ListenerFailure f;
        f.error = std::string(t.error_prefix) + std::string(client_error);
        // The warning contains the whole error text, so both prefixes appear in it: "Network
        // loadingFailed listener error: loadingFailed listener: " and then the client's text.
        f.warning = std::string(t.warning_prefix) + f.error;
        return f;
    }
    return {};
}

// Built on first use and kept for the life of the program, so callers may hold the reference.
const std::vector<std::string>& captured_event_methods() {
    static const std::vector<std::string> kMethods = {
        "Runtime.consoleAPICalled", "Runtime.exceptionThrown", "Network.requestWillBeSent",
        "Network.responseReceived", "Network.loadingFinished", "Network.loadingFailed"};
    return kMethods;
}

}  // namespace zv::tools
