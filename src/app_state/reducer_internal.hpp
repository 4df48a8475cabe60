// Shared pieces of the reducer's handlers; not part of the library's contract.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_state/state.hpp"

namespace zv::app_state::reducer {

using Effects = std::vector<Effect>;

// What a handler may use of the moment: the message's clock readings and the cell-id source.
struct Ctx {
    Instant now;
    std::int64_t unix_seconds;
    CellIds& ids;
    KeyArrival arrival{};                   // for a key: when it could have come
    std::optional<Instant> previous_enter;  // for an Enter: when the one before it was handled
    bool previous_held = false;             // and whether that one was held back

    // Whether this Enter answers a decision a frame has shown since `shown_at`: it came alone in
    // its read (no paste), not before the decision had been on screen kApprovalSettle, and
    // kEnterRepeatGap after the Enter before it (no held key's repeat). When it came is judged
    // by the read that brought it, so a key that waited in the input while the loop was busy
    // counts from the last moment the input was seen empty.
    // An Enter that passes is not taken at once: it answers once no key has followed it for
    // kEnterLetGo (enter_waits(); the reducer then judges it again, `let_go`).
    bool enter_answers(std::optional<Instant> shown_at) {
        held_back = true;
        if (!shown_at || !arrival.alone) return false;
        const Instant came = arrival.after.value_or(now);
        if (came < *shown_at + kApprovalSettle) return false;
        const auto gap = previous_held ? kEnterAfterHeldGap : kEnterRepeatGap;
        if (previous_enter && came < *previous_enter + gap) return false;
        held_back = false;
        if (let_go) return true;
        waits_for_let_go = true;
        return false;
    }
    // Whether the Enter just judged waits to be let go, rather than held back.
    bool enter_waits() const { return waits_for_let_go; }

    bool let_go = false;            // this Enter is judged again: no key has followed it
    bool waits_for_let_go = false;  // set by enter_answers
    bool held_back = false;         // the same: this Enter was held back

    void notice(Transcript& t, std::string text, bool folded = false) {
        add_cell(t, ids, now, MessageRole::System, std::move(text), folded);
    }
};

// The event as one of its kinds, or null.
template <class E>
E* as(EngineEvent& e) {
    return std::get_if<E>(&e);
}

inline Effects none() {
    return {effect::None{}};
}
inline Effects ignored() {
    return {};
}
inline Effects cmd(EngineOp op) {
    return {effect::None{}, effect::Command{std::move(op)}};
}

void log_error(ChatState& chat, std::string source, std::string message, bool recoverable,
               std::uint8_t level, Instant now);
// A provider failure as the user reads it: whole in the transcript, short in the status bar,
// and in the error log.
void report_error(ChatState& c, ev::Error& e, Ctx& cx);

// The idle screen (keys other than Enter, scroll, paste, file-tree answers).
Effects ready_key(AppState& st, const KeyInput& key, Ctx& cx);
Effects ready_scroll(ReadyState& r, std::int16_t delta);
Effects ready_paste(ReadyState& r, std::string text);
Effects ready_file_tree(ReadyState& r, msg::FileTreeListed listing);
Effects ready_file_preview(ReadyState& r, msg::FilePreviewRead preview);
// Scrolls the file tree so that its selected row is inside the panel of a screen this high.
void keep_tree_selection_in_view(FileTreeState& tree, std::uint16_t screen_height);
// Enter on the idle screen, with the slash commands behind it.
Effects ready_enter(AppState& st, Ctx& cx);
// Sends the input line as a prompt or runs it as a slash command, from the idle screen.
Effects send_input(AppState& st, Ctx& cx);
// Keeps the input line to be sent once the running turn has ended, and says so.
void hold_prompt(ChatState& c);
// Runs the trimmed line as a slash command; false when it is no command (a prompt).
bool run_slash_command(AppState& st, std::string_view line, Ctx& cx, Effects& out);

// The streaming screen's keys and scroll.
Effects streaming_key(AppState& st, const KeyInput& key, Ctx& cx);
Effects streaming_scroll(StreamingState& s, std::int16_t delta);
Effects streaming_paste(StreamingState& s, std::string text);

// Engine events in the chat screens; false when the event is not theirs (the shared handler).
bool chat_event(AppState& st, EngineEvent& event, Ctx& cx, Effects& out);

// The auxiliary screens.
Effects error_key(AppState& st, const KeyInput& key, Ctx& cx);
Effects wizard_key(AppState& st, const KeyInput& key, Ctx& cx);
Effects governance_key(AppState& st, const KeyInput& key, Ctx& cx);
Effects dashboard_key(AppState& st, const KeyInput& key, Ctx& cx);
// The shared handler for messages no screen-specific branch takes.
Effects shared_message(AppState& st, AppMessage& message, Ctx& cx);

// Screen changes used by several handlers.
ReadyState ready_from_streaming(StreamingState&& s);
// The idle screen becomes the streaming screen; `first` is the first live block when there is one.
StreamingState start_stream(ReadyState&& r, std::optional<LiveBlock> first, bool keep_totals,
                            Instant now);
// Writes a turn's live blocks into the transcript, one cell per block (tool cards with a result).
void commit_blocks(ReadyState& ready, std::vector<LiveBlock> blocks, Ctx& cx);
void open_wizard(AppState& st, ReadyState&& kept, std::string name, std::string description,
                 std::string system_prompt, std::string model, bool editing);
// Leaves for a dashboard that keeps `saved` to return to.
void open_dashboard(AppState& st, AppState::Screen saved, std::uint64_t next_result_num);

// Question dialog keys shared by the streaming and the governance screens; returns the answer
// command when Enter finished the question (the dialog is then to be discarded).
std::optional<EngineOp> question_key(QuestionDialog& q, const KeyInput& key);

// Scrolling with the key throttle and double press of the chat screens.
Effects scroll_up_key(ChatState& c, const KeyInput& key, std::uint64_t line_count, Instant now);
Effects scroll_down_key(ChatState& c, const KeyInput& key, std::uint64_t line_count, Instant now);
void page_up(ChatState& c, std::uint64_t line_count);
void page_down(ChatState& c, std::uint64_t line_count);
void wheel(ChatState& c, std::int16_t delta, std::uint64_t line_count);
// A wheel turn of `delta` rows on a transcript view whose offset is `scroll` (kFollowEnd while it
// follows the end), within the drawn `extent` (before the first frame, within `line_count`).
void scroll_within(std::uint64_t& scroll, const std::optional<msg::TranscriptExtent>& extent,
                   std::uint64_t line_count, std::int64_t delta);
// Up, Down, PgUp and PgDn move the open error log by drawn row, within what the last frame drew;
// false when the log is closed or the key is another.
bool error_log_key(ChatState& c, const KeyInput& key);
// The extent the last frame drew; a scrolled offset beyond it is pulled back.
void set_extent(ChatState& c, msg::TranscriptExtent extent);
void set_error_log_extent(ChatState& c, msg::ErrorLogExtent extent);
// Ctrl+E: closes the session list, or opens it empty and asks the engine for the sessions.
Effects toggle_session_picker(ChatState& c);
// Enter in a session list with rows: the first opens the action menu, the second switches to or
// deletes the selected session and closes the list.
Effects session_picker_enter(ChatState& c);
// Search helpers over the chat transcript.
void search_step(ChatState& c, bool forward);
void search_refresh(ChatState& c);

// The name rule of agents and skills (the agent files' rule), checked before a name reaches a
// file path.
bool valid_extension_name(std::string_view name);
std::string invalid_name_text(std::string_view name);

}  // namespace zv::app_state::reducer
