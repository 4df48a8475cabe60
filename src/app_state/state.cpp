// Constructors of the interface state and the one way new transcript cells are made.
#include "app_state/state.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace zv::app_state {
namespace {

// Each step can be undone, so distinct inputs give distinct outputs; CellIds::next builds on that.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

std::uint64_t CellList::next_stamp() {
    // 1 is the stamp of a list never changed.
    static std::atomic<std::uint64_t> last{1};
    // fetch_add returns the old value, so the first stamp handed out is 2. Relaxed order is enough
    // because only the uniqueness of the number matters, not the order of other memory.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void push_cell(Transcript& transcript, MessageCell cell) {
    transcript.revision += 1;
    transcript.cells.push_back(std::move(cell));
}

void mark_turn(Transcript& transcript, const types::ev::TurnStarted& started) {
    if (started.seq <= 0 || started.session_id.empty()) return;
    const auto& cells = transcript.cells;
    auto user = std::find_if(cells.rbegin(), cells.rend(),
                             [](const MessageCell& c) { return c.role == MessageRole::User; });
    if (user == cells.rend()) return;
    auto& marks = transcript.turn_marks;
    // A turn started without a message of its own (an agent's result, a skill) finds the cell
    // of an earlier turn, already marked.
    if (!marks.empty() &&
        (marks.back().cell_id == user->id ||
         (marks.back().session_id == started.session_id && marks.back().seq >= started.seq)))
        return;
    // Within one session the marks' numbers only rise: after a mark for turn 3, a start with seq 3
    // or 2 adds nothing. Another session may begin again at 1.
    marks.push_back({user->id, started.session_id, started.seq});
}

// Counter 0 mixes in 1 and 2, counter 1 mixes in 3 and 4, so no two calls share an input. The same
// seed and counter give the same id again, so a copied CellIds repeats the ids of its source.
std::string CellIds::next() {
    std::uint64_t hi = splitmix64(seed ^ splitmix64(counter * 2 + 1));
    std::uint64_t lo = splitmix64(seed + splitmix64(counter * 2 + 2));
    ++counter;
    hi = (hi & ~0xf000ULL) | 0x4000ULL;                         // version 4
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    // 32 hex digits, four hyphens and the terminating null.
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", unsigned(hi >> 32),
                  unsigned((hi >> 16) & 0xffff), unsigned(hi & 0xffff), unsigned(lo >> 48),
                  static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return buf;
}

void add_cell(Transcript& transcript, CellIds& ids, Instant now, MessageRole role,
              std::string content, bool collapsed) {
    MessageCell cell;
    cell.role = role;
    cell.content = std::move(content);
    cell.timestamp = now;
    // Read before push_cell raises it: the welcome cell carries revision 1 while its transcript
    // ends at 2.
    cell.revision = transcript.revision;
    cell.id = ids.next();
    cell.collapsed = collapsed;
    push_cell(transcript, std::move(cell));
}

ReadyState make_ready(InteractionMode mode, Instant now, CellIds& ids) {
    ReadyState ready;
    ready.transcript.revision = 1;
    add_cell(ready.transcript, ids, now, MessageRole::System, std::string(kWelcomeText));
    ready.mode = mode;
    return ready;
}

AppState AppState::initial(Instant now, std::uint64_t id_seed) {
    return fresh(InteractionMode::Act, now, id_seed);
}

AppState AppState::fresh(InteractionMode mode, Instant now, std::uint64_t id_seed) {
    AppState state;
    state.ids.seed = id_seed;
    // The seed must be set first, and the state's own ids are passed so that the counter stays
    // advanced past the welcome cell's id.
    state.screen = make_ready(mode, now, state.ids);
    return state;
}

AppState::AppState() = default;
// A deep copy: a conversation kept in a Box is cloned too.
AppState::AppState(const AppState&) = default;
AppState::AppState(AppState&&) noexcept = default;
AppState& AppState::operator=(const AppState&) = default;
AppState& AppState::operator=(AppState&&) noexcept = default;
AppState::~AppState() = default;

}  // namespace zv::app_state
