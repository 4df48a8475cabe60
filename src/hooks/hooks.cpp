// The hook runner: the event's JSON (kept under the kernel's limit for one variable), the
// placeholder expansion by quoting context, and one guarded child per command with its standard
// error's head kept for the log line, bounded in time and by the caller's cancel.
#include "hooks/hooks.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/guarded_group.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"

namespace zv::hooks {
namespace {

using ordered = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Runs the configured shell commands for one event, one after another, and logs how each ended.
// run_hooks renders the event once with event_json, rewrites each command with expand_placeholders
// and starts it in its own guarded group with the event in environment variables. It then reads
// standard error while it watches for the end, the deadline and a cancel. event_json keeps its
// text under a size limit by cutting long strings: collect_strings finds them, fitting_cap picks a
// length and cut_strings applies it. A failed or late hook doesn't stop the next one, but a cancel
// does.
constexpr std::size_t kStderrKept = 4096;
constexpr std::string_view kJsonPlaceholder = "{{event_json}}";
constexpr std::string_view kTypePlaceholder = "{{event_type}}";

spdlog::logger& lg() {
    return zv::log::get("zorvinta_hooks");
}

// Gathers pointers to the string values at any depth; object keys are not among them and so are
// never cut. The pointers lead into the document, which must keep its shape while they are in use.
void collect_strings(ordered& j, std::vector<std::string*>& out) {
    if (j.is_string())
        out.push_back(j.get_ptr<std::string*>());
    else if (j.is_structured())
        for (auto& v : j) collect_strings(v, out);
}

// Cuts to at most `n` bytes on a character boundary.
void cut_utf8(std::string& s, std::size_t n) {
    // Needed before the loop, which reads s[n], the first byte to be dropped. While that is a
    // UTF-8 continuation byte the cut moves back: "aé" is three bytes, and a cut at 2 falls inside
    // the é, so only "a" is left.
    if (s.size() <= n) return;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
}

// The bytes a string takes in the compact dump, as the dump escapes it.
std::size_t dumped_size(std::string_view s) {
    std::size_t n = 2;
    for (unsigned char c : s) {
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
            n += 2;
        else if (c < 0x20)
            n += 6;
        else
            ++n;
    }
    return n;
}

// Every string longer than `cap` bytes cut to at most `cap` (on a character boundary) with "…":
// all at once, so that many strings cost one pass rather than one dump each.
void cut_strings(const std::vector<std::string*>& strings, std::size_t cap) {
    for (auto* s : strings) {
        // A string cut in an earlier round is its cap plus the three bytes of "…", so a smaller
        // cap cuts it again and the marks don't pile up.
        if (s->size() <= cap) continue;
        cut_utf8(*s, cap);
        *s += "…";
    }
}

// The largest cap at which the event would fit in `limit` bytes, reckoned from each string's
// dumped size; nullopt when not even a cap of a few bytes would.
std::optional<std::size_t> fitting_cap(const std::vector<std::string*>& strings, std::size_t dumped,
                                       std::size_t limit) {
    std::vector<std::size_t> full(strings.size());
    // What remains in rest after the loop is the part that cutting can't shrink: keys, braces,
    // numbers and the like.
    std::size_t rest = dumped, longest = 0;
    for (std::size_t i = 0; i < strings.size(); ++i) {
        full[i] = dumped_size(*strings[i]);
        // The min keeps the unsigned value from wrapping if the reckoned sizes come to more than
        // the dump.
        rest -= std::min(rest, full[i]);
        longest = std::max(longest, strings[i]->size());
    }
    auto size_at = [&](std::size_t cap) {
        std::size_t total = rest;
        for (std::size_t i = 0; i < strings.size(); ++i) {
            const auto& s = *strings[i];
            // The substr may end inside a character, where cut_utf8 would step back, so a cut
            // string can be reckoned a few bytes too long.
            total += s.size() <= cap ? full[i]
                                     : dumped_size(std::string_view(s).substr(0, cap)) +
                                           std::string_view("…").size();
        }
        return total;
    };
    constexpr std::size_t kShortest = 4;
    // Gives up before the search when no string is long enough to cut, or when even the shortest
    // cap leaves too much.
    if (longest <= kShortest || size_at(kShortest) >= limit) return std::nullopt;
    std::size_t lo = kShortest, hi = longest;  // size_at(lo) fits, size_at(hi) does not
    // Halves the gap until lo and hi are neighbours. If 6 is the largest cap that fits, 4 and 10
    // go to 4 and 7, then 5 and 7, then 6 and 7, and lo is 6.
    while (hi - lo > 1) {
        std::size_t mid = lo + (hi - lo) / 2;
        (size_at(mid) < limit ? lo : hi) = mid;
    }
    return lo;
}

std::string status_words(const platform::ExitStatus& s) {
    // The order matters: a start error is reported ahead of a signal, and the exit code is used
    // only when neither is set.
    if (s.start_error != 0) return platform::start_error_text(s.start_error);
    if (s.signal != 0) return fmt::format("signal: {}", s.signal);
    return fmt::format("exit status: {}", s.code);
}

}  // namespace

// Each of these makers fills only the fields of its own kind, and event_json reads only those, so
// kind has to agree with the fields that are set.
HookEvent HookEvent::pre_tool(std::string tool_name, std::string args_json) {
    HookEvent e;
    e.kind = Kind::PreToolExecution;
    e.tool_name = std::move(tool_name);
    e.args_json = std::move(args_json);
    return e;
}

HookEvent HookEvent::post_tool(std::string tool_name, bool success, std::string result) {
    HookEvent e;
    e.kind = Kind::PostToolExecution;
    e.tool_name = std::move(tool_name);
    e.success = success;
    e.result = std::move(result);
    return e;
}

HookEvent HookEvent::turn_complete(std::string turn_id) {
    HookEvent e;
    e.kind = Kind::TurnComplete;
    e.turn_id = std::move(turn_id);
    return e;
}

HookEvent HookEvent::session_start(std::string session_id) {
    HookEvent e;
    e.kind = Kind::SessionStart;
    e.session_id = std::move(session_id);
    return e;
}

std::string_view HookEvent::type_name() const {
    switch (kind) {
        case Kind::PreToolExecution:
            return "pre_tool_execution";
        case Kind::PostToolExecution:
            return "post_tool_execution";
        case Kind::TurnComplete:
            return "turn_complete";
        case Kind::SessionStart:
            return "session_start";
    }
    return "session_start";
}

// Gives one object keyed by the event type, smaller than limit bytes, or the empty text when it
// can't be made to fit or an exception is caught.
std::string event_json(const HookEvent& e, std::size_t limit) {
    ordered fields = ordered::object();
    switch (e.kind) {
        case HookEvent::Kind::PreToolExecution: {
            fields["tool_name"] = e.tool_name;
            auto args = zv::parse_json_bounded<ordered>(e.args_json);
            // Arguments that parse become nested JSON; text that doesn't parse is kept whole as
            // one string, so the hook still sees it.
            fields["args"] = args.is_discarded() ? ordered(e.args_json) : std::move(args);
            break;
        }
        case HookEvent::Kind::PostToolExecution:
            fields["tool_name"] = e.tool_name;
            fields["success"] = e.success;
            fields["result"] = e.result;
            break;
        case HookEvent::Kind::TurnComplete:
            fields["turn_id"] = e.turn_id;
            break;
        case HookEvent::Kind::SessionStart:
            fields["session_id"] = e.session_id;
            break;
    }
    ordered doc = ordered::object();
    doc[std::string(e.type_name())] = std::move(fields);
    // The replace handler puts a substitute character for invalid UTF-8, where the default one
    // would throw.
    auto dump = [&] { return doc.dump(-1, ' ', false, ordered::error_handler_t::replace); };
    std::string text;
    try {
        text = dump();
        // Strictly less: a text of exactly limit bytes is cut as well.
        if (text.size() < limit) return text;
        std::vector<std::string*> strings;
        collect_strings(doc, strings);
        auto cap = fitting_cap(strings, text.size(), limit);
        // The reckoning can be a few bytes off (replaced bytes, a cut inside a character): a
        // smaller cap then, a bounded number of times.
        for (int attempt = 0; cap && attempt < 8; ++attempt) {
            cut_strings(strings, *cap);
            text = dump();
            if (text.size() < limit) return text;
            // At 4 another round would use the same cap again.
            if (*cap <= 4) break;
            // Takes a quarter off each time but never goes below 4: 100, 75, 56.
            cap = std::max<std::size_t>(4, *cap * 3 / 4);
        }
        return "";
    } catch (const std::exception&) {
        return "";
    }
    return text;
}

// Works in two passes. The first writes the type name in as plain text; the second follows the
// shell's quoting and replaces the JSON placeholder with a reference to the environment variable.
// The event's text itself is thus not pasted into the command line, and the shell doesn't parse it
// as code.
std::string expand_placeholders(std::string_view line, std::string_view type_name) {
    std::string typed;
    for (std::size_t i = 0; i < line.size();) {
        if (line.substr(i).starts_with(kTypePlaceholder)) {
            typed += type_name;
            i += kTypePlaceholder.size();
        } else {
            typed += line[i++];
        }
    }
    enum class Q { None, Single, Double } q = Q::None;
    std::string out;
    for (std::size_t i = 0; i < typed.size();) {
        if (std::string_view(typed).substr(i).starts_with(kJsonPlaceholder)) {
            // Outside quotes the reference brings its own double quotes, so the value stays one
            // word. Inside double quotes it needs none, and the braces part the name from any
            // letters that follow. Single quotes would block expansion, so they are closed, the
            // quoted reference is put in and they are opened again: '{{event_json}}' becomes
            // ''"$ZORVINTA_HOOK_DATA"''.
            out += q == Q::None     ? "\"$ZORVINTA_HOOK_DATA\""
                   : q == Q::Double ? "${ZORVINTA_HOOK_DATA}"
                                    : "'\"$ZORVINTA_HOOK_DATA\"'";
            i += kJsonPlaceholder.size();
            continue;
        }
        char c = typed[i];
        out += c;
        ++i;
        // Tested before the backslash, which is an ordinary character inside single quotes: only
        // the next single quote ends them.
        if (q == Q::Single) {
            if (c == '\'') q = Q::None;
        } else if (c == '\\' && i < typed.size()) {
            out += typed[i++];  // an escaped character changes no quoting
        } else if (q == Q::Double) {
            if (c == '"') q = Q::None;
        } else if (c == '\'') {
            q = Q::Single;
        } else if (c == '"') {
            q = Q::Double;
        }
    }
    return out;
}

// Blocks until the commands are done. The timeout counts for each command on its own, so the whole
// call can take about the number of commands times that long.
void run_hooks(const HookEvent& event, const std::vector<std::string>& commands,
               const HookRunOptions& options) {
    if (commands.empty()) return;
    auto type = std::string(event.type_name());
    auto data = event_json(event);
    for (const auto& command : commands) {
        platform::GuardedGroupOptions opts;
        opts.pipe_stdout = false;
        // The second name must match the one expand_placeholders writes into the command.
        opts.env = {{"ZORVINTA_HOOK_EVENT", type}, {"ZORVINTA_HOOK_DATA", data}};
        // However this program ends, even killed outright, the hook's group ends with it.
        opts.lifeline = true;
        auto spawned = platform::GuardedGroup::spawn(
            platform::lifeline_shell_argv(expand_placeholders(command, type)), opts);
        if (!spawned) {
            lg().warn("Hook execution failed: {}", spawned.error());
            continue;
        }
        auto group = std::move(spawned.value());
        if (!group.held_back().empty())
            lg().warn("Hook '{}': {}", type, platform::held_back_note(group.held_back()));
        int fd = group.stderr_fd();
        std::string err;
        // Waits up to wait_ms for standard error or the group's own descriptor, then does at most
        // one read. Polling both lets the end of the process cut the wait short.
        auto read_some = [&](int wait_ms) {
            pollfd p[2];
            nfds_t n = 0;
            if (fd >= 0) p[n++] = {fd, POLLIN, 0};
            if (group.wait_fd() >= 0) p[n++] = {group.wait_fd(), POLLIN, 0};
            if (n == 0 || ::poll(p, n, wait_ms) <= 0) {
                // With nothing to poll, the sleep keeps the calling loops from spinning.
                if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
                return;
            }
            // p[0] is standard error only while fd is open; after that the slot may hold the
            // group's descriptor, which is not read here.
            if (fd < 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return;
            char buf[8192];
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                // Bytes past the limit are still read and then dropped, because a hook that fills
                // the pipe would block and run into its timeout. With 4000 bytes kept, a read of
                // 500 adds 96.
                if (err.size() < kStderrKept)
                    err.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got),
                                                          kStderrKept - err.size()));
            } else if (got == 0 || errno != EINTR) {
                // End of file or a real error ends the reading; an interrupted read is tried again
                // at the next call.
                fd = -1;
            }
        };
        const auto started = Clock::now();
        auto deadline = started + options.timeout;
        bool timed_out = false, cancelled = false, told = false;
        while (!group.leader_ended()) {
            // Tells the caller once per command that the hook is slow; told also records that the
            // notice has to be taken back later.
            if (!told && options.waiting && Clock::now() - started >= options.slow_after) {
                told = true;
                options.waiting(&command);
            }
            if (Clock::now() >= deadline) {
                timed_out = true;
                break;
            }
            if (options.cancelled && options.cancelled()) {
                cancelled = true;
                break;
            }
            // The short wait bounds how late the loop notices a timeout or a cancel.
            read_some(50);
        }
        if (!timed_out && !cancelled) {
            // Output can still lie in the pipe after the shell has ended. The limit is needed
            // because a background child may hold the pipe open, and end of file would then not
            // come.
            auto until = Clock::now() + std::chrono::milliseconds(200);
            while (fd >= 0 && Clock::now() < until) read_some(20);
        }
        // Comes before the branches below, so the group is finished after a timeout or a cancel
        // too.
        auto status = group.finish();
        // The null takes back the slow notice. told is set only when the callback exists, so no
        // second test is needed.
        if (told) options.waiting(nullptr);
        if (timed_out) {
            lg().warn("Hook '{}' timed out after {}s", type,
                      std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count());
            continue;
        }
        if (cancelled) {
            lg().info("Hook '{}' stopped: the turn was cancelled", type);
            // Leaves the remaining commands unstarted, whereas a timeout goes on to the next one.
            return;
        }
        if (!status.success()) {
            // The kept head may end inside a character or hold other invalid bytes. Dumping with
            // replacement and parsing back gives valid UTF-8 for the log line.
            auto text =
                nlohmann::json(err).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            text = nlohmann::json::parse(text).get<std::string>();
            lg().warn("Hook '{}' exited with {}: {}", type, status_words(status), text);
        } else {
            lg().trace("Hook '{}' completed", type);
        }
    }
}

}  // namespace zv::hooks
