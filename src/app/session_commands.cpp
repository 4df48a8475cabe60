// Session commands against the persistence actor. Every wait for the actor is bounded and keeps
// the engine's events draining; results go back to the reducer as the interface's own events.
#include "app/session_commands.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "app/app.hpp"
#include "app/app_log.hpp"
#include "app/effects.hpp"
#include "app_state/state_text.hpp"
#include "persistence/messages.hpp"
#include "runtime/log.hpp"
#include "types/shown_arguments.hpp"
#include "types/tool_call.hpp"

namespace zv::app {
namespace {

using persistence::SessionRecord;
using persistence::TurnRecord;
namespace pmsg = persistence::msg;

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx, 0x80 to 0xBF). "é" is the
// bytes C3 A9, so it counts as 1. `pad` relies on this; a plain byte count would leave columns
// with accented text too narrow.
std::size_t char_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The longest beginning of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
    // Past this return `s` is longer than `max_bytes`, so reading `s[cut]` below stays inside the
    // text.
    if (s.size() <= max_bytes) return s;
    // `s[cut]` is the first byte left out. If it is a continuation byte, the limit falls inside a
    // character, and the cut moves back to that character's first byte. For "aé" (61 C3 A9) with a
    // limit of 2, byte 2 is A9, so the cut moves to 1 and the result is "a".
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

// Takes at most `n` steps of `next_boundary` and returns what they covered, as a view into `s`. A
// shorter text comes back whole. The view lives no longer than the text behind it, so a caller
// that keeps the result has to copy it.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0, seen = 0;
    while (i < s.size() && seen < n) {
        i = app_state::text::next_boundary(s, i);
        ++seen;
    }
    return s.substr(0, i);
}

// Fills `value` up to `width` code points, with the filling in front when `right` is set: "42" at
// width 5 becomes three blanks and "42". It does not cut: a longer value is written whole and
// pushes the rest of the line along, so callers shorten their values first.
void pad(std::string& out, std::string_view value, std::size_t width, char fill, bool right) {
    // The comparison with `width` comes before the subtraction because both are unsigned: a value
    // longer than the column would otherwise wrap round to an enormous padding.
    const std::size_t n = char_count(value);
    const std::string padding(n < width ? width - n : 0, fill);
    if (right) out += padding;
    out += value;
    if (!right) out += padding;
}

// Writes one table line with columns of 12, 28, 20, 5 and 34; only the message count is
// right-aligned. The gaps between columns stay blank whatever `fill` is, so a row of empty values
// filled with '-' gives five separate dashes runs, the rule under the header.
void row(std::string& out, std::string_view id, std::string_view title, std::string_view updated,
         std::string_view msgs, std::string_view preview, char fill = ' ') {
    pad(out, id, 12, fill, false);
    out += ' ';
    pad(out, title, 28, fill, false);
    out += "  ";
    pad(out, updated, 20, fill, false);
    out += "  ";
    pad(out, msgs, 5, fill, true);
    out += "  ";
    pad(out, preview, 34, fill, false);
    out += '\n';
}

// The placeholder is for display only. `find_switch_target` compares the stored title, so typing
// "(unnamed)" does not find a session without one.
std::string display_title(const SessionRecord& s) {
    return s.title.empty() ? std::string("(unnamed)") : s.title;
}

// The handlers change little themselves: what they have to tell goes through here as an event for
// the reducer.
void post(App& app, types::EngineEvent e) {
    app.post_event(std::move(e));
}

// Plain text answers, refusals and failures included, travel as a `SessionListResult`, not just
// the session table.
void post_text(App& app, std::string text) {
    post(app, types::ev::SessionListResult{std::move(text)});
}

// The name is built from the full id, so callers pass a resolved id and not the prefix a user
// typed.
std::filesystem::path plan_file(const App& app, const std::string& id) {
    return app.config.data_dir / "plans" / (id + ".json");
}

// The error code overload keeps a failure from throwing. A session without a plan file is the
// ordinary case and is no error for `remove`; other failures are ignored, since the session itself
// is already gone by then.
void remove_plan_file(const App& app, const std::string& id) {
    std::error_code ec;
    std::filesystem::remove(plan_file(app, id), ec);
}

// Compares whole ids, so a typed prefix must be resolved first or the current session would not be
// recognised. Before any session is set, the answer is false.
bool is_live_session(const App& app, const std::string& id) {
    return app.session_id && *app.session_id == id;
}

// `id` is repeated as the user typed it, which may be a prefix of the real one.
void refuse_live_delete(App& app, const std::string& id) {
    post_text(app, fmt::format("Cannot delete the current session '{}'. Switch to another session "
                               "first.",
                               id));
}

// Every stored session, newest first; nothing without persistence, when the actor is gone or
// when it does not answer in time.
std::optional<std::vector<SessionRecord>> list_sessions(App& app) {
    if (!app.persist_tx) return std::nullopt;
    auto [reply, answer] = reply_channel<std::vector<SessionRecord>>();
    if (!app.persist_tx->send(persistence::PersistMsg(pmsg::ListSessions{std::move(reply)})))
        return std::nullopt;
    // The wait goes through `await_reply` and not a bare receive, so that the engine's events keep
    // draining for as long as the actor takes, up to the timeout.
    auto sessions = await_reply(app, answer, kPersistReplyTimeout);
    if (!sessions) lg().warn("App: the session list did not come from persistence");
    return sessions;
}

// True means only that the command was handed to the actor. It carries no reply channel, so
// whether the row really went is found out afterwards by `confirm_deleted`.
bool send_delete(App& app, const std::string& id) {
    return app.persist_tx && app.persist_tx->send(persistence::PersistMsg(pmsg::DeleteSession{id}));
}

// The ids of `asked` that the store no longer holds. The actor serves commands in order, so a
// list asked after the deletions shows their outcome; nothing when it cannot be asked.
std::optional<std::set<std::string>> confirm_deleted(App& app,
                                                     const std::vector<std::string>& asked) {
    // This has to come after the deletions were sent; a list asked earlier would still show the
    // sessions.
    auto sessions = list_sessions(app);
    if (!sessions) return std::nullopt;
    // Starts from all the ids asked for and strikes out those still listed. With a and b asked and
    // b and c listed, a is left. Being a set, it counts an id given twice once.
    std::set<std::string> gone(asked.begin(), asked.end());
    for (const auto& s : *sessions) gone.erase(s.id);
    for (const auto& id : asked)
        if (!gone.count(id)) lg().warn("App: session {} is still stored after its deletion", id);
    return gone;
}

// Deletes the sessions and removes the plan files of those that are really gone; the count.
std::size_t delete_confirmed(App& app, const std::vector<std::string>& sent) {
    // The delete commands were already sent by the caller; this step checks their outcome. With
    // nothing sent it returns at once and spares the actor a query.
    if (sent.empty()) return 0;
    auto gone = confirm_deleted(app, sent);
    // Without a list there is no proof that anything went, so the count is 0 and the plan files
    // stay.
    if (!gone) return 0;
    for (const auto& id : *gone) remove_plan_file(app, id);
    return gone->size();
}

// Waits for the engine's answer to a switch, SessionSwitched naming the session it is on, while
// every event keeps its place in line for the reducer. Nothing when no answer came in time.
std::optional<std::string> await_engine_session(App& app, std::chrono::milliseconds timeout) {
    // Moves what has already arrived into `drained_events` first, so that an answer that came
    // before this call is found without waiting.
    drain_engine_events(app);
    // Looks for the first `SessionSwitched` from position `from` on and copies its id. The event
    // itself stays in the queue, because the reducer still has to see it.
    auto answer = [&](std::size_t from) -> std::optional<std::string> {
        for (std::size_t i = from; i < app.drained_events.size(); ++i)
            if (auto* s = std::get_if<types::ev::SessionSwitched>(&app.drained_events[i]))
                return s->id;
        return std::nullopt;
    };
    if (auto id = answer(0)) return id;
    // One deadline covers the whole wait. Other engine events arriving in between shorten the
    // remaining time instead of starting it afresh, so a busy engine cannot stretch the wait
    // without end.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        auto got = app.event_rx.recv_for(deadline - now);
        // Nothing received means either a closed channel, which ends the wait, or time run out,
        // which the check at the top of the loop settles.
        if (!got.value) {
            if (got.status == RecvStatus::Closed) return std::nullopt;
            continue;
        }
        // Queued before it is examined, whatever it is, so that the order of arrival is kept. Only
        // this newest event then needs a look, as the earlier ones were searched already.
        app.drained_events.push_back(std::move(*got.value));
        if (auto id = answer(app.drained_events.size() - 1)) return id;
    }
}

}  // namespace

// ---- Pure parts ----

std::string session_list_text(const std::vector<SessionRecord>& sessions) {
    // Each value is cut to fit its column: 8 bytes of the id in 12, 26 of the title in 28. A
    // shortened id can still be typed into the commands, since they accept a prefix as long as it
    // is unique.
    std::string out = "Sessions:\n";
    row(out, "ID", "Title", "Updated", "Msgs", "Preview");
    row(out, "", "", "", "", "", '-');
    for (const auto& s : sessions)
        row(out, cut_bytes(s.id, 8), cut_bytes(display_title(s), 26), first_chars(s.updated_at, 19),
            std::to_string(s.message_count), cut_bytes(s.preview.value_or(""), 34));
    out += "\nUse /session delete <id> to delete, /session rename <id> <title> to rename.";
    return out;
}

// The same records as in the table, but as data: the id and title are whole here, so a choice made
// from these entries names its session exactly.
std::vector<types::SessionEntry> session_entries_from_records(
    const std::vector<SessionRecord>& sessions) {
    std::vector<types::SessionEntry> out;
    out.reserve(sessions.size());
    for (const auto& s : sessions)
        out.push_back({s.id, display_title(s), std::string(first_chars(s.updated_at, 19)),
                       s.message_count, s.session_type});
    return out;
}

// "cancelled" must be the entire result, while "Error" need only begin it; both are
// case-sensitive. "cancelled by user" therefore gives no outcome, and "Error: no such file" gives
// `Failed`.
std::optional<types::ToolOutcome> outcome_of_stored_result(std::string_view result) {
    if (result == "cancelled") return types::ToolOutcome::Cancelled;
    if (result.starts_with("Error")) return types::ToolOutcome::Failed;
    return std::nullopt;
}

// Turns and cells do not match one to one. An assistant turn with the text "Looking" and calls A
// and B makes cells 0, 1 and 2. A tool turn answering B is then added to cell 2 and one answering
// A to cell 1, so three turns end as three cells, with no cell of their own for the results.
std::vector<types::MessageCell> cells_from_turns(const std::vector<TurnRecord>& turns,
                                                 app_state::Instant now, app_state::CellIds& ids) {
    std::vector<types::MessageCell> cells;
    // Only a first estimate, as calls can add more cells than there are turns.
    cells.reserve(turns.size());
    // The returned reference is good until the next `add`, which may move the vector's storage.
    // That is why waiting calls are remembered by index and not by pointer.
    auto add = [&](types::MessageRole role, std::string content) -> types::MessageCell& {
        types::MessageCell c;
        c.role = role;
        c.content = std::move(content);
        // Restored cells carry the moment of restoring, not the time the turn was stored.
        c.timestamp = now;
        c.revision = 0;
        c.id = ids.next();
        cells.push_back(std::move(c));
        return cells.back();
    };
    // The Tool cell of each call still waiting for its result, by call id.
    std::vector<std::pair<std::string, std::size_t>> open_calls;
    for (const auto& t : turns) {
        if (t.role == "tool") {
            auto r = types::stored_tool_result(t.content);
            // A tool turn whose content cannot be read as a stored result is still shown, as an
            // Assistant cell with its raw text, so nothing drops out of the transcript.
            if (!r) {
                add(types::MessageRole::Assistant, t.content);
                continue;
            }
            auto it = std::find_if(open_calls.begin(), open_calls.end(),
                                   [&](const auto& o) { return o.first == r->call_id; });
            std::size_t at;
            // The call is taken off the list once answered, so a second result with the same id
            // goes to another waiting call or to a cell of its own, and does not overwrite this
            // one's outcome.
            if (it != open_calls.end()) {
                at = it->second;
                open_calls.erase(it);
            } else {
                // A result whose call is not among these turns gets its own Tool cell, with `null`
                // where the input would stand.
                at = cells.size();
                add(types::MessageRole::Tool, fmt::format("Tool: {}\nInput: null\n\n", r->name));
                cells.back().collapsed = true;
            }
            // Both branches leave the cell's text ending in a blank line after the input, so the
            // result can be appended directly.
            cells[at].content += r->result;
            cells[at].outcome = outcome_of_stored_result(r->result);
            continue;
        }
        // A user turn is not searched for calls. For other roles, calls that cannot be parsed, or
        // an empty list, fall through to the plain cell at the end of the loop.
        if (t.role != "user" && t.tool_calls) {
            auto calls = types::tool_calls_from_json(*t.tool_calls);
            if (calls && !calls->empty()) {
                auto text = types::text_before_call_note(t.content);
                // The text goes in ahead of its calls; when there was none, no empty cell is made.
                if (!text.empty()) add(types::MessageRole::Assistant, std::string(text));
                for (const auto& call : *calls) {
                    // Read as the live card keeps it: never the whole value, never all of it
                    // printed.
                    std::string shown =
                        types::shown_arguments_text(call.function.arguments)
                            .dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
                    // Must come before `add`: at this point `cells.size()` is the index the new
                    // Tool cell is about to get.
                    open_calls.emplace_back(call.id, cells.size());
                    add(types::MessageRole::Tool,
                        fmt::format("Tool: {}\nInput: {}\n\n", call.function.name, shown))
                        .collapsed = true;
                }
                continue;
            }
        }
        add(t.role == "user" ? types::MessageRole::User : types::MessageRole::Assistant, t.content);
    }
    return cells;
}

// An exact id is looked for first, so an id that is also the beginning of another can still be
// named. With "ab1" and "ab2" stored, "ab1" resolves and "ab" does not.
std::optional<std::string> resolve_session_id(std::string_view text,
                                              const std::vector<SessionRecord>& sessions) {
    for (const auto& s : sessions)
        if (s.id == text) return s.id;
    const SessionRecord* only = nullptr;
    for (const auto& s : sessions)
        if (std::string_view(s.id).starts_with(text)) {
            // A second match makes the text ambiguous. Nothing is returned then, so that a
            // deletion or renaming does not hit a session picked by chance.
            if (only) return std::nullopt;
            only = &s;
        }
    if (!only) return std::nullopt;
    return only->id;
}

// The rules run from strict to loose and stop at the first that gives one hit. With the titles
// "Fix" and "fix bug", "FIX" picks the first, because an equal title is tried before a contained
// one.
std::optional<std::size_t> find_switch_target(std::string_view text,
                                              const std::vector<SessionRecord>& sessions) {
    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (sessions[i].id == text) return i;
    std::optional<std::size_t> hit;
    std::size_t hits = 0;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (std::string_view(sessions[i].id).starts_with(text)) hit = i, ++hits;
    // Several ids with this prefix do not end the search: the text may still be the title of one
    // session.
    if (hits == 1) return hit;

    // Only titles are compared without regard to case; the id rules above take the text as typed.
    const std::string needle = app_state::text::lower(text);
    hit.reset();
    hits = 0;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (app_state::text::lower(sessions[i].title) == needle) hit = i, ++hits;
    if (hits == 1) return hit;
    // Titles that are equal also contain the text, so the looser rule could not single one out.
    // Going on also means that `hits` is 0 and `hit` empty for the last loop.
    if (hits > 1) return std::nullopt;

    for (std::size_t i = 0; i < sessions.size(); ++i)
        if (app_state::text::lower(sessions[i].title).find(needle) != std::string::npos)
            hit = i, ++hits;
    if (hits == 1) return hit;
    return std::nullopt;
}

// ---- Handlers ----

void handle_session_list(App& app) {
    lg().info("handle_session_list called");
    // Tested here as well as in `list_sessions`, so that the user can tell missing persistence
    // from a query that failed.
    if (!app.persist_tx) {
        lg().warn("handle_session_list: persist_tx is None");
        post_text(app, "Persistence is not available.");
        return;
    }
    auto sessions = list_sessions(app);
    if (!sessions) {
        lg().warn("handle_session_list: oneshot reply failed");
        post_text(app, "Failed to retrieve session list.");
        return;
    }
    lg().info("handle_session_list: received {} sessions", sessions->size());
    if (sessions->empty()) {
        lg().warn("handle_session_list: sessions list is empty");
        post_text(app, "No sessions found.");
        return;
    }
    auto table = session_list_text(*sessions);
    lg().info("handle_session_list: sending SessionListResult ({} bytes)", table.size());
    post_text(app, std::move(table));
    // The table goes out first and the structured entries second, both built from the same answer.
    // When there are no sessions or the query fails, only a text is posted.
    post(app, types::ev::SessionListStructured{session_entries_from_records(*sessions)});
}

void handle_session_delete(App& app, const std::string& id) {
    // Failures up to the confirmation are reported by the same event as success, with `false`, and
    // with the id as typed. The current session is the exception: it gets a text saying why.
    auto fail = [&] { post(app, types::ev::SessionDeleted{id, false}); };
    auto sessions = list_sessions(app);
    if (!sessions) return fail();
    auto resolved = resolve_session_id(id, *sessions);
    if (!resolved) return fail();
    // The check uses the resolved id, so a prefix of the current session is refused too.
    if (is_live_session(app, *resolved)) return refuse_live_delete(app, id);
    if (!send_delete(app, *resolved)) {
        lg().error("PersistActor channel closed during session delete");
        return fail();
    }
    // One session was asked for, so the count is 1 when the list no longer has it, and 0 when it
    // is still there or the list did not come.
    if (delete_confirmed(app, {*resolved}) != 1) return fail();
    post(app, types::ev::SessionDeleted{id, true});
}

void handle_session_rename(App& app, const std::string& id, const std::string& title) {
    // A list that did not come and a text that matches no single session end in the same message.
    auto sessions = list_sessions(app);
    auto resolved = sessions ? resolve_session_id(id, *sessions) : std::nullopt;
    if (!resolved) {
        post_text(app, fmt::format("No unique session found matching '{}'. Use /session list to "
                                   "see all sessions.",
                                   id));
        return;
    }
    if (app.persist_tx)
        (void)app.persist_tx->send(persistence::PersistMsg(pmsg::UpdateTitle{*resolved, title}));
    post(app, types::ev::SessionRenamed{id, title});
}

// Names the current session without looking it up, since its full id is known. The event is posted
// even when there is no session or no persistence to store the title, with an empty id in the
// first case.
void handle_session_name(App& app, const std::string& title) {
    if (app.session_id && app.persist_tx) {
        if (!app.persist_tx->send(
                persistence::PersistMsg(pmsg::UpdateTitle{*app.session_id, title})))
            lg().error("PersistActor channel closed during session name");
    }
    post(app, types::ev::SessionRenamed{app.session_id.value_or(""), title});
}

// Everything that can fail without the engine comes first: finding the session, loading its turns,
// building its cells. Only then is the engine asked to move, and only after its answer does
// `session_id` change and the interface get the cells. A failure before the engine is asked thus
// leaves both sides where they were.
void handle_session_switch(App& app, const std::string& id) {
    if (!app.persist_tx) return post_text(app, "Persistence is not available.");
    auto sessions = list_sessions(app);
    if (!sessions) return post_text(app, "Failed to query sessions.");
    auto target = find_switch_target(id, *sessions);
    if (!target)
        return post_text(app, fmt::format("No unique session found matching '{}'. Use /session "
                                          "list to see all sessions.",
                                          id));
    const std::string target_id = (*sessions)[*target].id;
    // A governance session opens on the governance screen only: the chat would file its own
    // prompts under it.
    if ((*sessions)[*target].session_type == "governance" || target_id.starts_with("gov-"))
        return post_text(app, fmt::format("'{}' is a governance session: open it from the "
                                          "governance screen (Ctrl+G, then Ctrl+E).",
                                          target_id));

    auto [reply, answer] = reply_channel<std::vector<TurnRecord>>();
    std::optional<std::vector<TurnRecord>> turns;
    if (app.persist_tx->send(persistence::PersistMsg(pmsg::LoadTurns{target_id, std::move(reply)})))
        turns = await_reply(app, answer, kPersistReplyTimeout);
    // Covers both a command the actor did not take and an answer that did not come in time. A
    // session with no turns is neither: it gives an empty list and the switch goes on.
    if (!turns)
        return post_text(app, fmt::format("Failed to load turns for session '{}'.", target_id));
    auto cells = cells_from_turns(*turns, std::chrono::steady_clock::now(), app.state.ids);

    // The interface follows the engine: it shows the other session only once the engine has
    // moved there, so the two never write and show different sessions.
    types::EngineOp to_engine = types::op::EngineSessionSwitch{target_id};
    if (!send_op_waiting(app, to_engine, kControlSendTimeout)) {
        // Asked after the failed send, to choose between a message that invites another try and
        // one that does not.
        const bool closed = app.op_tx.is_closed();
        lg().warn("App: session switch not sent: the engine's command channel is {}",
                  closed ? "closed" : "full");
        return post_text(app, closed ? "The engine has stopped: the session was not switched."
                                     : "Engine is busy: the session was not switched. Try again.");
    }
    auto engine_on = await_engine_session(app, app.switch_answer_wait);
    if (!engine_on) {
        // A late switch would leave the engine on the other session: send it back to ours.
        lg().warn("App: the engine did not answer the switch to {}", target_id);
        if (app.session_id)
            (void)app.op_tx.try_send(types::op::EngineSessionSwitch{*app.session_id});
        return post_text(app, "The engine did not answer: the session was not switched.");
    }
    // An answer naming another session counts as a refusal, so `session_id` stays as it is.
    if (*engine_on != target_id)
        return post_text(app, fmt::format("The engine stayed on its session: the session was not "
                                          "switched to '{}'.",
                                          target_id));
    // From now on "the current session" is the one switched to: naming, and sparing it from
    // deletion, follow the engine.
    app.session_id = target_id;
    post(app, types::ev::SessionSwitchedUi{target_id, std::move(cells)});
}

void handle_session_delete_batch(App& app, const std::vector<std::string>& ids) {
    std::vector<std::string> sent;
    // The list is asked again for each id, after the deletions already sent. A repeated id
    // therefore no longer resolves once its session is gone, and it is not sent twice.
    for (const auto& id : ids) {
        auto sessions = list_sessions(app);
        if (!sessions) continue;
        auto resolved = resolve_session_id(id, *sessions);
        if (!resolved) continue;
        if (is_live_session(app, *resolved)) {
            refuse_live_delete(app, id);
            continue;
        }
        if (send_delete(app, *resolved)) sent.push_back(*resolved);
    }
    const auto count = delete_confirmed(app, sent);
    // The second number is what was asked for, including ids that were not resolved and the
    // refused current session. Three ids, one current, one unknown and one deleted, give "Deleted
    // 1/3".
    post_text(app, fmt::format("Deleted {}/{} session(s).", count, ids.size()));
}

void handle_session_delete_messages(App& app, std::uint64_t max_messages) {
    if (!app.persist_tx) return post_text(app, "Persistence is not available.");
    auto sessions = list_sessions(app);
    if (!sessions) return post_text(app, "Failed to query sessions.");
    std::vector<std::string> selected;
    // The sign is tested before the cast, because a negative count would turn into a huge unsigned
    // number. Sessions without messages qualify at any limit, and the current session is passed
    // over silently.
    for (const auto& s : *sessions)
        if (s.message_count >= 0 && static_cast<std::uint64_t>(s.message_count) <= max_messages &&
            !is_live_session(app, s.id))
            selected.push_back(s.id);
    if (selected.empty())
        return post_text(app,
                         fmt::format("No sessions found with \u2264{} messages.", max_messages));
    std::vector<std::string> sent;
    // These ids come straight from the store's list, so they need no resolving and one list serves
    // for all.
    for (const auto& id : selected) {
        if (send_delete(app, id))
            sent.push_back(id);
        else
            lg().error("PersistActor channel closed during messages delete");
    }
    const auto count = delete_confirmed(app, sent);
    post_text(app, fmt::format("Deleted {}/{} session(s) with \u2264{} messages.", count,
                               selected.size(), max_messages));
}

// Runs on the caller's thread and returns when the handler is done, waits included. The branch is
// chosen at compile time for each alternative of `EngineOp`; one without a branch does nothing, so
// a new session command needs its line here.
void run_session_command(App& app, types::EngineOp command) {
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            namespace op = types::op;
            if constexpr (std::is_same_v<C, op::SessionList>)
                handle_session_list(app);
            else if constexpr (std::is_same_v<C, op::SessionDelete>)
                handle_session_delete(app, c.id);
            else if constexpr (std::is_same_v<C, op::SessionRename>)
                handle_session_rename(app, c.id, c.title);
            else if constexpr (std::is_same_v<C, op::SessionName>)
                handle_session_name(app, c.title);
            else if constexpr (std::is_same_v<C, op::SessionSwitch>)
                handle_session_switch(app, c.id);
            else if constexpr (std::is_same_v<C, op::SessionDeleteBatch>)
                handle_session_delete_batch(app, c.ids);
            else if constexpr (std::is_same_v<C, op::SessionDeleteMessages>)
                handle_session_delete_messages(app, c.max_messages);
        },
        command);
}

}  // namespace zv::app
