// Pieces the idle and the streaming screen share: scrolling, search steps, the session list, the
// error log, the ask_user dialog keys and the extension-name rule.
#include <fmt/format.h>

#include <algorithm>

#include "app_state/reducer_internal.hpp"
#include "app_state/state_helpers.hpp"
#include "app_state/state_text.hpp"
#include "types/agent_name.hpp"

namespace zv::app_state::reducer {
namespace {

using namespace std::chrono_literals;

// The repeat throttle and double press shared by Up and Down. Returns true when the key is
// consumed by the throttle (`dropped`) or by the double press (`doubled`).
enum class Press { Normal, Dropped, Doubled };

Press throttle(ChatState& c, const KeyInput& key, std::uint8_t code, Instant now) {
    if (key.repeat && c.last_scroll_key_at && now - *c.last_scroll_key_at < 50ms) {
        c.last_scroll_key_at = now;
        c.last_scroll_key = code;
        return Press::Dropped;
    }
    bool same = c.last_scroll_key == code && c.last_scroll_key_at;
    auto previous = c.last_scroll_key_at;
    c.last_scroll_key_at = now;
    c.last_scroll_key = code;
    if (same && now - *previous < 300ms) return Press::Doubled;
    return Press::Normal;
}

}  // namespace

void log_error(ChatState& chat, std::string source, std::string message, bool recoverable,
               std::uint8_t level, Instant now) {
    ErrorLogEntry entry;
    entry.source = std::move(source);
    entry.message = std::move(message);
    entry.recoverable = recoverable;
    entry.level = level;
    entry.at = now;
    // The same message again is one problem, not another: its entry comes to the top with the
    // new time, so the counters count what went wrong, not how often it was said.
    std::erase_if(chat.error_log, [&](const ErrorLogEntry& e) {
        return e.level == entry.level && e.source == entry.source && e.message == entry.message;
    });
    chat.error_log.insert(chat.error_log.begin(), std::move(entry));
    if (chat.error_log.size() > kErrorLogLimit) chat.error_log.resize(kErrorLogLimit);
}

namespace {

// The offsets a scrolled view can take: up to `last`; `end` is where the view following the end
// stands. Every change is clamped to them, so that no press is spent beyond what is drawn.
struct Range {
    std::uint64_t last;
    std::uint64_t end;
};

Range range_of(const std::optional<msg::TranscriptExtent>& extent, std::uint64_t line_count) {
    if (extent) return {extent->last_offset, extent->end_offset};
    // Before the first frame the text's own lines stand in for the drawn rows.
    return {line_count > 0 ? line_count - 1 : 0, line_count > 4 ? line_count - 4 : 0};
}

// The view moves up by `d` rows from where it stands.
void move_up(std::uint64_t& scroll, Range r, std::uint64_t d) {
    std::uint64_t from = scroll == kFollowEnd ? r.end : std::min(scroll, r.last);
    scroll = std::min(from > d ? from - d : 0, r.last);
}

// The view moves down by `d` rows; past the last offset it follows the end again.
void move_down(std::uint64_t& scroll, Range r, std::uint64_t d) {
    if (scroll == kFollowEnd) return;
    std::uint64_t from = std::min(scroll, r.last);
    scroll = from + d > r.last ? kFollowEnd : from + d;
}

}  // namespace

void scroll_within(std::uint64_t& scroll, const std::optional<msg::TranscriptExtent>& extent,
                   std::uint64_t line_count, std::int64_t delta) {
    if (delta >= 0)
        move_down(scroll, range_of(extent, line_count), static_cast<std::uint64_t>(delta));
    else
        move_up(scroll, range_of(extent, line_count), static_cast<std::uint64_t>(-delta));
}

bool error_log_key(ChatState& c, const KeyInput& key) {
    if (!c.error_log_open) return false;
    std::uint64_t last = 0, page = 10;
    if (c.error_log_extent) {
        last = c.error_log_extent->last_offset;
        page = std::max<std::uint64_t>(c.error_log_extent->page, 1);
    } else {
        // Before the first frame the messages' own lines stand in for the drawn rows.
        for (const auto& e : c.error_log) last += 1 + text_line_count(e.message);
        last = last > 0 ? last - 1 : 0;
    }
    // A page leaves one row of the last view in sight.
    const std::uint64_t step = page > 1 ? page - 1 : 1;
    auto& at = c.error_log_scroll;
    at = std::min(at, last);
    switch (key.code) {
        case KeyCode::Up:
            at = at > 0 ? at - 1 : 0;
            return true;
        case KeyCode::Down:
            at = std::min(at + 1, last);
            return true;
        case KeyCode::PageUp:
            at = at > step ? at - step : 0;
            return true;
        case KeyCode::PageDown:
            at = std::min(at + step, last);
            return true;
        default:
            return false;
    }
}

void set_extent(ChatState& c, msg::TranscriptExtent extent) {
    if (c.scroll_to_match && extent.match_offset) {
        c.scroll = *extent.match_offset;
        c.scroll_to_match = false;
    }
    c.extent = extent;
    if (c.scroll != kFollowEnd && c.scroll > extent.last_offset) c.scroll = extent.last_offset;
}

void set_error_log_extent(ChatState& c, msg::ErrorLogExtent extent) {
    c.error_log_extent = extent;
    c.error_log_scroll = std::min(c.error_log_scroll, extent.last_offset);
}

Effects scroll_up_key(ChatState& c, const KeyInput& key, std::uint64_t line_count, Instant now) {
    switch (throttle(c, key, static_cast<std::uint8_t>(KeyCode::Up), now)) {
        case Press::Dropped:
            return ignored();
        case Press::Doubled:
            c.scroll = 0;
            // The very first message, even when it is not read back yet.
            if (c.transcript.older) c.transcript.older->to_top = true;
            return none();
        case Press::Normal:
            break;
    }
    move_up(c.scroll, range_of(c.extent, line_count), 1);
    return none();
}

Effects scroll_down_key(ChatState& c, const KeyInput& key, std::uint64_t line_count, Instant now) {
    switch (throttle(c, key, static_cast<std::uint8_t>(KeyCode::Down), now)) {
        case Press::Dropped:
            return ignored();
        case Press::Doubled:
            c.scroll = kFollowEnd;
            return none();
        case Press::Normal:
            break;
    }
    move_down(c.scroll, range_of(c.extent, line_count), 1);
    return none();
}

void page_up(ChatState& c, std::uint64_t line_count) {
    move_up(c.scroll, range_of(c.extent, line_count), 10);
}

void page_down(ChatState& c, std::uint64_t line_count) {
    move_down(c.scroll, range_of(c.extent, line_count), 10);
}

void wheel(ChatState& c, std::int16_t delta, std::uint64_t line_count) {
    scroll_within(c.scroll, c.extent, line_count, delta);
}

namespace {

// The line estimate above stands until the next frame, which finds the match among the drawn
// rows; the extent it reports must then differ from the one held, so that it is heard.
void ask_for_match(ChatState& c) {
    c.scroll_to_match = true;
    if (c.extent) c.extent->match_offset.reset();
}

}  // namespace

void search_step(ChatState& c, bool forward) {
    auto n = count_search_matches(c.transcript.cells, c.search_query);
    if (n == 0) return;
    c.search_index =
        forward ? (c.search_index + 1) % n : (c.search_index == 0 ? n - 1 : c.search_index - 1);
    auto matches = search_transcript(c.transcript.cells, c.search_query);
    c.scroll = search_match_scroll(c.transcript.cells, matches, c.search_index);
    ask_for_match(c);
}

void search_refresh(ChatState& c) {
    c.search_index = 0;
    auto matches = search_transcript(c.transcript.cells, c.search_query);
    if (matches.empty()) return;
    c.scroll = search_match_scroll(c.transcript.cells, matches, 0);
    ask_for_match(c);
}

Effects toggle_session_picker(ChatState& c) {
    if (c.session_picker) {
        c.session_picker.reset();
        return none();
    }
    c.session_picker = SessionPickerState{};
    return cmd(op::SessionList{});
}

Effects session_picker_enter(ChatState& c) {
    auto& p = *c.session_picker;
    if (!p.menu_open) {
        p.menu_open = true;
        p.action = 0;
        return none();
    }
    if (p.selected >= p.rows.size()) return none();
    auto id = p.rows[p.selected].id;
    auto action = p.action;
    c.session_picker.reset();
    if (action == 0) return cmd(op::SessionSwitch{std::move(id)});
    return cmd(op::SessionDelete{std::move(id)});
}

std::optional<EngineOp> question_key(QuestionDialog& q, const KeyInput& key) {
    // Esc rejects a yes-or-no question: the user who pressed it, perhaps just before an Enter,
    // never meant yes.
    if (key.code == KeyCode::Esc && q.question_type == QuestionType::Confirm)
        return op::AskUserResponse{q.tool_id,
                                   AskUserResponse{answer::Confirm{false}, q.supplementary}};
    if (key.code == KeyCode::Enter) {
        AskUserAnswer answer;
        switch (q.question_type) {
            case QuestionType::Text:
                answer = answer::Text{q.answer};
                break;
            case QuestionType::Choice:
                answer = answer::Choice{q.selected,
                                        q.selected < q.choices.size() ? q.choices[q.selected] : ""};
                break;
            case QuestionType::Confirm:
                answer = answer::Confirm{q.confirm};
                break;
        }
        return op::AskUserResponse{q.tool_id, AskUserResponse{std::move(answer), q.supplementary}};
    }
    if (key.code == KeyCode::Tab) {
        q.editing_supplementary = !q.editing_supplementary;
        return std::nullopt;
    }
    auto edit = [&](std::string& text, std::uint64_t& cursor) {
        switch (key.code) {
            case KeyCode::Char:
                if (!key.ctrl && !key.alt)
                    cursor = text::insert_at(text, cursor, text::encode(key.ch));
                break;
            case KeyCode::Backspace:
                cursor = text::erase_before(text, cursor);
                break;
            case KeyCode::Delete:
                text::erase_at(text, cursor);
                break;
            case KeyCode::Left:
                cursor = text::prev_boundary(text, cursor);
                break;
            case KeyCode::Right:
                cursor = text::next_boundary(text, cursor);
                break;
            case KeyCode::Home:
                cursor = 0;
                break;
            case KeyCode::End:
                cursor = text.size();
                break;
            default:
                break;
        }
    };
    if (q.editing_supplementary) {
        edit(q.supplementary, q.supplementary_cursor);
        return std::nullopt;
    }
    switch (q.question_type) {
        case QuestionType::Confirm:
            if (key.code == KeyCode::Left || key.code == KeyCode::Right) q.confirm = !q.confirm;
            if (key.code == KeyCode::Char && (key.ch == 'y' || key.ch == 'Y')) q.confirm = true;
            if (key.code == KeyCode::Char && (key.ch == 'n' || key.ch == 'N')) q.confirm = false;
            break;
        case QuestionType::Choice:
            if (key.code == KeyCode::Up && q.selected > 0) --q.selected;
            if (key.code == KeyCode::Down && q.selected + 1 < q.choices.size()) ++q.selected;
            if (key.code == KeyCode::Char && !key.ctrl && key.ch >= '1' && key.ch <= '9') {
                std::uint64_t n = key.ch - '0';
                if (q.choices.size() >= n) q.selected = n - 1;
            }
            break;
        case QuestionType::Text:
            edit(q.answer, q.answer_cursor);
            break;
    }
    return std::nullopt;
}

bool valid_extension_name(std::string_view name) {
    return types::is_valid_agent_name(name);
}

std::string invalid_name_text(std::string_view name) {
    return fmt::format("Invalid name '{}': use only letters, digits, '-' and '_'.", name);
}

}  // namespace zv::app_state::reducer
