// Reading a resumed conversation's older turns back into the transcript, page by page.
#include "app/older_turns.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <climits>
#include <iterator>

#include "app/app.hpp"
#include "app/app_log.hpp"
#include "app/session_commands.hpp"
#include "app_state/state_helpers.hpp"
#include "persistence/messages.hpp"
#include "tui/widgets/widgets.hpp"

namespace zv::app {
namespace {

// The same stored turns above the same cell (whether a jump to the top wants them does not
// change which they are).
bool same_place(const app_state::OlderTurns& a, const app_state::OlderTurns& b) {
    return a.session_id == b.session_id && a.before_seq == b.before_seq &&
           a.first_cell_id == b.first_cell_id;
}

// Whether the store gives the cell back as it was shown: a message or a tool call of a stored
// turn. Command answers, notices, errors and thinking are shown only. A tool call comes back with
// its stored result, whose mark is read from its text (a failure's begins "Error"): a call that
// ended otherwise than that text says (rejected, refused in other words, cancelled, a success
// whose answer begins "Error") would come back with another mark, and is kept as shown.
bool read_back_as_shown(const types::MessageCell& c) {
    if (c.role == types::MessageRole::User || c.role == types::MessageRole::Assistant) return true;
    if (c.role != types::MessageRole::Tool) return false;
    const auto gap = c.content.find("\n\n");  // the input ends at the first empty line
    std::string_view result =
        gap == std::string::npos ? std::string_view() : std::string_view(c.content).substr(gap + 2);
    result.remove_prefix(std::min(result.size(), result.find_first_not_of(" \t\r\n\f\v")));
    // A cancelled call may not be stored at all: it is kept as shown.
    constexpr auto kSucceeded = types::ToolOutcome::Succeeded;
    const auto shown = c.outcome.value_or(kSucceeded);
    return shown != types::ToolOutcome::Cancelled &&
           shown == outcome_of_stored_result(result).value_or(kSucceeded);
}

// Calls `f(begin, end)` for each turn of `records`: a user message and the records after it
// (the first may begin inside one).
template <class F>
void for_each_turn(const std::vector<persistence::TurnRecord>& records, F f) {
    auto i = records.begin();
    while (i != records.end()) {
        auto j = std::next(i);
        while (j != records.end() && j->role != "user") ++j;
        f(i, j);
        i = j;
    }
}

// Appends the cells of the stored records [b, e) (one turn at most) to `out`, and marks its
// user message's cell.
void marked_cells(std::vector<persistence::TurnRecord>::const_iterator b,
                  std::vector<persistence::TurnRecord>::const_iterator e,
                  const std::string& session_id, app_state::Instant now, app_state::CellIds& ids,
                  std::vector<types::MessageCell>& out, std::vector<app_state::TurnMark>& marks) {
    auto cells = cells_from_turns({b, e}, now, ids);
    if (b->role == "user" && !cells.empty())
        marks.push_back({cells.front().id, session_id, b->seq});
    for (auto& c : cells) out.push_back(std::move(c));
}

// The cells of `page` (stored turns before `before`, the oldest of them first; `lo` the oldest
// turn a page with more before it holds, or the least seq for the last page), with the held
// cells that stand among them put back in their places in place of the turns they show. The
// held cells put back leave `held`; user messages get their marks again, so that a later cut
// finds them.
std::vector<types::MessageCell> cells_with_held(const std::vector<persistence::TurnRecord>& page,
                                                std::int32_t lo, std::int32_t before,
                                                std::vector<app_state::HeldCells>& held,
                                                const std::string& session_id,
                                                std::vector<app_state::TurnMark>& marks,
                                                app_state::Instant now, app_state::CellIds& ids) {
    std::vector<types::MessageCell> out;
    // Every held run that stands above stored turn `seq` and belongs to this page. A run put
    // back keeps its turns (now empty of cells) until a page has read past them, so that no
    // older page shows them twice.
    auto put_held_above = [&](std::int32_t seq) {
        for (auto& e : held) {
            if (e.cells.empty() || e.to_seq > seq || e.to_seq < lo || e.to_seq > before) continue;
            for (auto& c : e.cells) out.push_back(std::move(c));
            e.cells.clear();
            marks.insert(marks.end(), e.marks.begin(), e.marks.end());
        }
    };
    auto shown_by_held = [&](std::int32_t seq) {
        return std::any_of(held.begin(), held.end(), [&](const app_state::HeldCells& e) {
            return e.from_seq <= seq && seq < e.to_seq;
        });
    };
    for_each_turn(page, [&](auto b, auto e) {
        put_held_above(b->seq);
        if (!shown_by_held(b->seq)) marked_cells(b, e, session_id, now, ids, out, marks);
    });
    put_held_above(before);
    std::erase_if(
        held, [&](const app_state::HeldCells& e) { return e.cells.empty() && e.from_seq >= lo; });
    return out;
}

}  // namespace

std::vector<types::MessageCell> marked_cells_from_turns(
    const std::vector<persistence::TurnRecord>& turns, const std::string& session_id,
    app_state::Instant now, app_state::CellIds& ids, std::vector<app_state::TurnMark>& marks) {
    std::vector<types::MessageCell> out;
    out.reserve(turns.size());
    for_each_turn(turns,
                  [&](auto b, auto e) { marked_cells(b, e, session_id, now, ids, out, marks); });
    return out;
}

void want_older_turns(App& app) {
    if (app.older_read) return;
    auto* chat = app.state.chat();
    if (!chat || !chat->transcript.older) return;
    auto& older = *chat->transcript.older;
    // A search and the very first message need every turn; otherwise the next page once the
    // top of the view is within three screens of the oldest turn shown (a view that follows the
    // end stands at the offset the last frame reported).
    const bool every = older.to_top || chat->search_open;
    const std::uint64_t near = 3 * std::max<std::uint64_t>(app.state.screen_height, 20);
    std::uint64_t top = chat->scroll;
    if (top == app_state::kFollowEnd) top = chat->extent ? chat->extent->end_offset : top;
    if (!every && top >= near) return;
    const std::int32_t limit = every ? 0 : kOlderTurnsPage;
    auto [reply, answer] = reply_channel<std::vector<persistence::TurnRecord>>();
    if (!app.persist_tx ||
        !app.persist_tx->send(persistence::PersistMsg(persistence::msg::LoadTurnPage{
            older.session_id, older.before_seq, limit, std::move(reply)}))) {
        // The store is gone: the transcript begins with what it shows.
        lg().warn("App: the older turns of session {} cannot be read", older.session_id);
        // What is held in memory goes back in place all the same.
        const app_state::OlderTurns asked = older;
        insert_older_turns(*chat, app.state.ids, asked, 0, {}, std::chrono::steady_clock::now(),
                           app.transcript_cache.get());
        return;
    }
    app.older_read = OlderTurnsRead{older, limit, std::move(answer)};
}

bool take_older_turns(App& app, app_state::Instant now) {
    if (!app.older_read || !app.older_read->answer.settled()) return false;
    OlderTurnsRead read = std::move(*app.older_read);
    app.older_read.reset();
    auto page = read.answer.recv_for(std::chrono::milliseconds(0));
    // Without an answer (the store has stopped) the next look asks again, and finds it gone.
    if (!page) return false;
    // On another screen the turns are asked for again once the chat is back.
    auto* chat = app.state.chat();
    if (!chat) return false;
    return insert_older_turns(*chat, app.state.ids, read.asked, read.limit, *page, now,
                              app.transcript_cache.get());
}

bool let_go_older_turns(app_state::ChatState& chat, tui::TranscriptCache* cache, std::size_t keep,
                        std::size_t slack) {
    auto& t = chat.transcript;
    auto& marks = t.turn_marks;
    if (marks.size() <= keep + slack || keep == 0) return false;
    if (chat.turn_open || chat.scroll != app_state::kFollowEnd || chat.search_open) return false;
    // The marks whose cells are still shown (in order), and where those cells stand.
    std::vector<std::size_t> at;
    at.reserve(marks.size());
    {
        std::size_t i = 0;
        std::erase_if(marks, [&](const app_state::TurnMark& m) {
            std::size_t j = i;
            while (j < t.cells.size() && t.cells[j].id != m.cell_id) ++j;
            if (j == t.cells.size()) return true;  // gone
            at.push_back(j);
            i = j + 1;
            return false;
        });
    }
    if (marks.size() <= keep + slack) return false;
    const std::size_t first = marks.size() - keep;
    const auto& cut = marks[first];
    // Every turn let go must be read back from the cut's session.
    for (std::size_t i = 0; i < first; ++i)
        if (marks[i].session_id != cut.session_id) return false;
    if (t.older && t.older->session_id != cut.session_id) return false;
    const std::size_t from = !t.cells.empty() && t.cells[0].role == types::MessageRole::System &&
                                     t.cells[0].content == app_state::kWelcomeText
                                 ? 1
                                 : 0;
    const std::size_t to = at[first];
    if (to <= from) return false;
    // What the store cannot give back as it was shown stays here, with its place: each turn
    // that shows such a cell, and the cells above the oldest turn when one of them is such a cell
    // (a command's echo goes with its answer; stored turns shown there carry marks).
    auto& cells = t.cells.edit();
    std::vector<app_state::HeldCells> held;
    {
        const auto b = cells.begin() + std::ptrdiff_t(from);
        const auto e = cells.begin() + std::ptrdiff_t(at[0]);
        if (!std::all_of(b, e, read_back_as_shown))
            held.push_back({marks[0].seq,
                            marks[0].seq,
                            {std::make_move_iterator(b), std::make_move_iterator(e)},
                            {}});
    }
    for (std::size_t i = 0; i < first; ++i) {
        const auto b = cells.begin() + std::ptrdiff_t(at[i]);
        const auto e = cells.begin() + std::ptrdiff_t(at[i + 1]);
        if (std::all_of(b, e, read_back_as_shown)) continue;
        held.push_back({marks[i].seq,
                        marks[i + 1].seq,
                        {std::make_move_iterator(b), std::make_move_iterator(e)},
                        {marks[i]}});
    }
    app_state::OlderTurns older{cut.session_id, cut.seq, cut.cell_id};
    cells.erase(cells.begin() + std::ptrdiff_t(from), cells.begin() + std::ptrdiff_t(to));
    cells.shrink_to_fit();
    ++t.revision;
    marks.erase(marks.begin(), marks.begin() + std::ptrdiff_t(first));
    t.older = std::move(older);
    for (auto& h : held) t.held.push_back(std::move(h));
    if (cache) cache->erase(from, to - from);
    return true;
}

bool insert_older_turns(app_state::ChatState& chat, app_state::CellIds& ids,
                        const app_state::OlderTurns& asked, std::int32_t limit,
                        const std::vector<persistence::TurnRecord>& page, app_state::Instant now,
                        tui::TranscriptCache* cache) {
    auto& t = chat.transcript;
    if (!t.older || !same_place(*t.older, asked)) return false;
    auto first = std::find_if(t.cells.begin(), t.cells.end(),
                              [&](const auto& c) { return c.id == asked.first_cell_id; });
    const bool to_top = t.older->to_top;
    const bool more = limit > 0 && !page.empty() && page.size() >= std::size_t(limit);
    if (first == t.cells.end() || (page.empty() && t.held.empty())) {
        // Nothing older is stored, or the cell they belong above is gone.
        t.older.reset();
        t.held.clear();
        return true;
    }
    const auto at = static_cast<std::size_t>(first - t.cells.begin());
    std::vector<app_state::TurnMark> marks;
    auto fresh = cells_with_held(page, more ? page.front().seq : INT32_MIN, asked.before_seq,
                                 t.held, asked.session_id, marks, now, ids);
    t.turn_marks.insert(t.turn_marks.begin(), marks.begin(), marks.end());
    const std::size_t n = fresh.size();
    // The search stays on the match it shows: the new cells' matches come before it. A search
    // that found nothing among the cells shown goes to the first match the new ones hold.
    const bool first_match = !chat.search_query.empty() &&
                             app_state::count_search_matches(fresh, chat.search_query) > 0 &&
                             app_state::count_search_matches(t.cells, chat.search_query) == 0;
    if (!chat.search_query.empty() && !first_match)
        chat.search_index += app_state::count_search_matches(fresh, chat.search_query);
    ++t.revision;
    for (auto& c : fresh) c.revision = t.revision;
    auto& cells = t.cells.edit();
    cells.insert(cells.begin() + std::ptrdiff_t(at), std::make_move_iterator(fresh.begin()),
                 std::make_move_iterator(fresh.end()));
    if (more) {
        t.older->before_seq = page.front().seq;
        t.older->first_cell_id = t.cells[at].id;
    } else {
        t.older.reset();
        t.held.clear();  // all put back by now
    }

    if (cache) cache->insert(t.cells, at, n);
    if (first_match) {
        chat.search_index = 0;
        chat.scroll = app_state::search_match_scroll(
            t.cells, app_state::search_transcript(t.cells, chat.search_query), 0);
        chat.scroll_to_match = true;
        if (chat.extent) chat.extent->match_offset.reset();
        return true;
    }
    // A view that follows the end stays there; the loop measures the new cells before the next
    // input needs the extent. A scrolled one moves down by the rows put above it.
    if (chat.scroll == app_state::kFollowEnd) return true;
    const std::uint64_t rows = cache ? cache->rows_of(t.cells, at, n) : 0;
    if (!(to_top && chat.scroll == 0)) chat.scroll += rows;
    if (chat.extent) {
        chat.extent->last_offset += rows;
        chat.extent->end_offset += rows;
    }
    return true;
}

}  // namespace zv::app
