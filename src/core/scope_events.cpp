// Two small operations of the engine: the perception scope (show it, change it, create missing
// folders once the user agreed, keep it with the session) and the event log's timeline and
// pruning.
#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "core/event_recorder.hpp"
#include "governance/state.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::core {
namespace {

namespace ev = types::ev;
namespace fs = std::filesystem;

constexpr std::string_view kEventsHelp =
    "/events              — Show event timeline\n"
    "/events summary      — Show summary statistics\n"
    "/events --type NAME  — Filter by event type\n"
    "/events --round N    — Filter by round\n"
    "/events prune 30d    — Prune events older than N days";

// A day count as "7d" (trailing d's dropped): 30 for what is no whole number, nullopt for a
// count too large to hold.
std::optional<long long> day_count(std::string text) {
    while (!text.empty() && text.back() == 'd') text.pop_back();
    std::size_t i = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return 30;
    for (std::size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return 30;
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return v;
}

// An event's data whole, on one line, with a space after each comma and colon between values,
// so the transcript wraps it between members rather than inside a word. Not cut at 120 bytes: the
// cut fell mid-word and hid the rest of the event.
std::string summary_of(const std::string& event_data) {
    auto j = zv::parse_json_bounded<nlohmann::json>(event_data);
    if (j.is_discarded()) return {};
    auto compact = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(compact.size() + compact.size() / 8);
    bool in_string = false, escaped = false;
    for (char ch : compact) {
        out += ch;
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (ch == '\\')
                escaped = true;
            else if (ch == '"')
                in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == ',' || ch == ':') {
            out += ' ';
        }
    }
    return out;
}

// The local time of day of an event ("14:03:07"), in place of epoch milliseconds nobody can read.
std::string local_time(std::int64_t timestamp_ms) {
    std::time_t t = static_cast<std::time_t>(timestamp_ms / 1000);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return std::to_string(timestamp_ms);
    char out[16];
    std::strftime(out, sizeof out, "%H:%M:%S", &tm);
    return out;
}

// How many events of each kind, and the tokens the provider requests reported: "/events summary"
// promises statistics, and showing the timeline again gave none.
std::string events_summary(const std::vector<persistence::EventRow>& rows) {
    std::map<std::string, std::size_t> kinds;
    std::uint64_t in = 0, out = 0, cached = 0;
    for (const auto& row : rows) {
        ++kinds[row.event_type];
        if (row.event_type != "ProviderRequestCompleted") continue;
        auto whole = zv::parse_json_bounded<nlohmann::json>(row.event_data);
        if (!whole.is_object()) continue;
        const auto& j = whole.contains("data") ? whole["data"] : whole;
        if (!j.is_object()) continue;
        auto count = [&](const char* key) -> std::uint64_t {
            auto it = j.find(key);
            return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
        };
        in += count("input_tokens");
        out += count("output_tokens");
        cached += count("cached_tokens");
    }
    std::string text = fmt::format("=== Event Summary | {} events ===", rows.size());
    for (const auto& [kind, n] : kinds) text += fmt::format("\n  {:<28} {}", kind, n);
    text += fmt::format("\nTokens: {} in, {} out", in, out);
    if (cached) text += fmt::format(" ({} cached)", cached);
    return text;
}

}  // namespace

std::optional<fs::path> resolve_scope_folder(const std::string& text) {
    std::error_code ec;
    auto p = fs::canonical(fs::path(text), ec);
    if (ec) return std::nullopt;
    return p;
}

std::string scope_text(const fs::path& p) {
    return to_valid_utf8(p.string());
}

std::vector<std::string> Engine::scope_texts() const {
    std::vector<std::string> out;
    for (const auto& f : scope_folders) out.push_back(scope_text(f));
    return out;
}

void Engine::handle_set_scope(const std::vector<std::string>& paths) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    bool cwd_known = !ec;
    std::vector<fs::path> found;
    std::vector<std::string> missing;
    for (const auto& t : paths) {
        if (auto p = resolve_scope_folder(t))
            found.push_back(*p);
        else
            missing.push_back(t);
    }
    if (!missing.empty()) {
        emit(ev::ScopeCreatePrompt{missing});
        bool approved = false;
        for (;;) {
            auto op = recv_handing_over(op_rx, event_recorder.get());
            if (!op) {
                lg().warn("Engine: op channel closed while waiting for scope create response");
                break;
            }
            if (std::holds_alternative<types::op::ScopeCreateApprove>(*op)) {
                approved = true;
                break;
            }
            if (std::holds_alternative<types::op::ScopeCreateReject>(*op) ||
                std::holds_alternative<types::op::Cancel>(*op))
                break;
            // Only the answer is awaited; anything else hears that the engine is busy.
            busy(*op);
        }
        if (!approved) {
            emit(ev::ScopeInfo{scope_texts()});
            return;
        }
        for (const auto& t : missing) {
            auto dir = cwd_known ? cwd / t : fs::path(t);
            std::error_code cec;
            fs::create_directories(dir, cec);
            if (cec) {
                emit(ev::Error{types::ErrorKind::Internal,
                               fmt::format("Failed to create scope directory '{}': {}",
                                           scope_text(dir), cec.message()),
                               false});
                return;
            }
            lg().info("Created scope directory: {}", scope_text(dir));
            if (auto p = resolve_scope_folder(dir.string())) found.push_back(*p);
        }
    }
    scope_folders = std::move(found);
    apply_backup_root();
    // The govern_* tools set up their workspaces in the same folders.
    if (governance_state) governance_state->lock()->set_scope_paths(scope_folders);
    if (persist_tx && session_id)
        persist_tx->send(persistence::msg::SetScopePath{*session_id, scope_texts()});
    emit(ev::ScopeInfo{scope_texts()});
}

void Engine::restore_scope(const std::vector<std::string>& stored) {
    std::vector<fs::path> kept;
    for (const auto& t : stored) {
        if (auto p = resolve_scope_folder(t)) {
            kept.push_back(*p);
            continue;
        }
        lg().warn("Engine: stored scope folder {} is gone, left out", t);
        emit(ev::StatusUpdate{
            fmt::format("Scope folder {} no longer exists; left out of the scope", t)});
    }
    if (kept.empty()) return;  // nothing usable stored: the scope stays as it is
    scope_folders = std::move(kept);
    apply_backup_root();
    if (governance_state) governance_state->lock()->set_scope_paths(scope_folders);
}

void Engine::handle_events(const std::string& command, std::vector<std::string> args) {
    // The interface repeats the subcommand as the first argument.
    if (!args.empty() && args.front() == command) args.erase(args.begin());
    std::string output;
    if (command.empty() || command == "help") {
        output = std::string(kEventsHelp);
    } else if (command == "prune") {
        auto days = args.empty() ? std::optional<long long>(30) : day_count(args.front());
        constexpr long long kMaxDays = LLONG_MAX / 86400000LL;
        // 0 or a negative count puts the cut-off at now or later: every session's log would go.
        if (!days || *days <= 0 || *days > kMaxDays) {
            output = fmt::format("Not pruned: '{}' is not a positive number of days.",
                                 args.empty() ? std::string() : args.front());
        } else if (!persist_tx) {
            output = "Event recording is not available (no persistence).";
        } else {
            auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            auto cutoff = std::max<long long>(now, 0) - *days * 86400000LL;
            if (event_recorder) event_recorder->flush();
            auto r = persistence::ask(*persist_tx, persistence::msg::PruneEvents{cutoff, {}},
                                      timings.persist_wait);
            if (!r)
                output = "Failed to prune events.";
            else if (!r->ok())
                output = "Failed to prune events: " + r->error();
            else
                output = fmt::format("Pruned events older than {} days.", *days);
        }
    } else if (!persist_tx) {
        output = "Event recording is not available (no persistence).";
    } else {
        // What was recorded so far belongs in the timeline.
        if (event_recorder) event_recorder->flush();
        auto rows = persistence::ask(
            *persist_tx,
            persistence::msg::QueryEvents{session_id.value_or(""),
                                          std::nullopt,
                                          std::nullopt,
                                          command == "summary" ? std::optional<std::uint64_t>()
                                                               : std::optional<std::uint64_t>(100),
                                          {}},
            timings.persist_wait);
        if (!rows) {
            output = "Failed to query events.";
        } else if (rows->empty()) {
            output = "No events recorded yet.";
        } else if (command == "summary") {
            output = events_summary(*rows);
        } else {
            output = fmt::format("=== Event Timeline | {} events ===", rows->size());
            for (const auto& row : *rows)
                output += fmt::format("\n[{}] {} | {}", local_time(row.timestamp_ms),
                                      row.event_type, summary_of(row.event_data));
        }
    }
    emit(ev::EventsResult{std::move(output), command});
}

}  // namespace zv::core
