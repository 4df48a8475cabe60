// The older turns of a resumed conversation, read back into the transcript as they are needed: a
// page when the view comes near the oldest turn shown, every one of them for a search or a jump
// to the top. The reads run on the persistence actor; the loop never waits for them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "app_state/state.hpp"
#include "persistence/records.hpp"
#include "runtime/oneshot.hpp"

namespace zv::tui {
class TranscriptCache;
}

namespace zv::app {

class App;

// Turns read per page as the view comes near the oldest one shown.
inline constexpr std::int32_t kOlderTurnsPage = 200;
// How often the loop looks for the answer while a read is on its way.
inline constexpr std::chrono::milliseconds kOlderTurnsPoll{2};

// A read on its way: the transcript's note when it was asked, how many turns (0: every one), and
// where the answer comes.
struct OlderTurnsRead {
    app_state::OlderTurns asked;
    std::int32_t limit = 0;
    ReplyReceiver<std::vector<persistence::TurnRecord>> answer;
};

// A live transcript keeps the cells of its newest kLiveTurns turns while its view follows the
// end; once kLiveTurnsSlack more have come, the oldest go at once and are read back from the
// store as the view comes near them, like a resumed conversation's.
inline constexpr std::size_t kLiveTurns = 200;
inline constexpr std::size_t kLiveTurnsSlack = 10;

// Asks for the turns the chat transcript's view needs, unless a read is already on its way.
void want_older_turns(App& app);
// Puts turns that came into the transcript; true when the state changed.
bool take_older_turns(App& app, app_state::Instant now);

// Puts `page` (read for `asked`, at most `limit` turns, 0 for every one) above the oldest turn
// `chat` shows, with the held cells that stand among its turns in their places and the turns
// marked again, and notes what is still stored before them. The view stays where it is (the new
// cells' rows are measured with `cache`), or at the top when a jump to the top asked for them. A
// page for a transcript that has changed since (another session, cleared, a page already put in)
// is dropped: false, nothing changed.
// Lets the chat transcript's oldest turns go when it holds more than `keep` + `slack` marked
// turns, keeping the newest `keep`: only between turns, with the view at the end and no search
// open, and only turns stored in the session the kept ones are stored in. The welcome text
// stays on top. What the store cannot give back as it was shown (a command and its answer, a
// notice, an error, thinking) stays in memory with its place (`Transcript::held`): the turn it
// stands in, or all the cells above the oldest turn. True when cells went.
bool let_go_older_turns(app_state::ChatState& chat, tui::TranscriptCache* cache,
                        std::size_t keep = kLiveTurns, std::size_t slack = kLiveTurnsSlack);

// The cells of stored `turns` of session `session_id`, each user message's cell marked in
// `marks`, so that a long transcript can let the turn go and read it back.
std::vector<types::MessageCell> marked_cells_from_turns(
    const std::vector<persistence::TurnRecord>& turns, const std::string& session_id,
    app_state::Instant now, app_state::CellIds& ids, std::vector<app_state::TurnMark>& marks);

bool insert_older_turns(app_state::ChatState& chat, app_state::CellIds& ids,
                        const app_state::OlderTurns& asked, std::int32_t limit,
                        const std::vector<persistence::TurnRecord>& page, app_state::Instant now,
                        tui::TranscriptCache* cache);

}  // namespace zv::app
