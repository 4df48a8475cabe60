// The interactive session's state: the seven screens, the transcript, the messages that drive the
// reducer and the effects it hands back. All plain data: the main loop owns one value of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app_state/key.hpp"
#include "types/commands.hpp"
#include "types/context_ref.hpp"
#include "types/events.hpp"
#include "types/governance.hpp"
#include "types/json_value.hpp"
#include "types/records.hpp"

namespace zv::app_state {

// The interface's state is written in the protocol's vocabulary: events, commands and records.
using namespace ::zv::types;

using Instant = std::chrono::steady_clock::time_point;

// Scroll offset that means "follow the end of the transcript".
inline constexpr std::uint64_t kFollowEnd = ~std::uint64_t{0};
inline constexpr std::uint8_t kNoScrollKey = 255;
inline constexpr std::size_t kErrorLogLimit = 100;

// A copyable owning pointer: lets a screen keep another whole AppState to return to.
template <class T>
class Box {
  public:
    Box() = default;
    explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;

    explicit operator bool() const { return p_ != nullptr; }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    // Moves the value out and leaves the box empty.
    T take() {
        T v = std::move(*p_);
        p_.reset();
        return v;
    }
    void reset() { p_.reset(); }

  private:
    std::unique_ptr<T> p_;
};

// ---- Input ----

namespace msg {
struct Scroll {
    std::int16_t delta = 0;  // lines, positive towards the end
};
struct Resize {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
};
struct Tick {
    // The last moment the terminal's input was seen empty, when known: a key pressed before it
    // has been read already.
    std::optional<Instant> input_quiet_since;
    // When the last read that brought a key was made (one the terminal drops counted).
    std::optional<Instant> input_key_read;
};
struct Paste {
    std::string text;
};
// What the last frame could show of the chat transcript, in wrapped rows: the largest offset a
// scrolled view can have, and the offset of the view that follows the end. Sent by the main loop
// when it changes, so that scrolling moves only within what is drawn.
struct TranscriptExtent {
    std::uint64_t last_offset = 0;
    std::uint64_t end_offset = 0;
    // The offset that shows the current search match, when the frame was asked to find it.
    std::optional<std::uint64_t> match_offset;
    bool operator==(const TranscriptExtent&) const = default;
};
// What the last frame could show of the open error log, in wrapped rows: the largest offset its
// view can have and the rows one view holds.
struct ErrorLogExtent {
    std::uint64_t last_offset = 0;
    std::uint64_t page = 0;
    bool operator==(const ErrorLogExtent&) const = default;
};
// The answer to effect::ListFileTree: collect_mention_entries of the root.
// One folder of the file tree, listed: `folder` is its path under `root` ("" for the root).
struct FileTreeListed {
    std::string root;
    std::vector<MentionEntry> entries;  // sorted: folders first, then files, by name
    std::string folder;
    bool cut = false;                  // the folder held more entries than are listed
    std::optional<std::string> error;  // the folder could not be read
};
// The answer to effect::ReadFilePreview: the file's first lines, or nothing when unreadable.
struct FilePreviewRead {
    std::string path;
    std::optional<std::string> text;
};
}  // namespace msg

// One message for the reducer. Whatever the reducer needs from the world (the time, the wall
// clock for UTC texts, file contents) travels in here, so the reducer itself touches nothing.
struct AppMessage {
    std::variant<KeyInput, msg::Scroll, EngineEvent, msg::Resize, msg::Tick, msg::Paste,
                 msg::FileTreeListed, msg::FilePreviewRead, msg::TranscriptExtent,
                 msg::ErrorLogExtent>
        body;
    Instant now{};
    std::int64_t unix_seconds = 0;
    KeyArrival arrival{};  // for a key: when it could have come
};

// ---- Effects ----

namespace effect {
struct None {};
struct Command {
    EngineOp op;
};
struct CopyToClipboard {
    std::string text;
};
struct Quit {};
// Carries a password: never log or print this effect.
struct Login {
    std::string email;
    std::string password;
};
struct Logout {};
struct LoginResult {
    bool success = false;
    std::string account;
    std::string email;
    std::string plan;
    std::string error;
};
// Walk `root` (the current folder when empty) to depth 8 and answer with msg::FileTreeListed.
struct ListFileTree {
    std::string root;
    std::string folder;  // under root, "/"-separated; "" for the root itself
};
// Read the first 30 lines of root/path (a bounded read) and answer with msg::FilePreviewRead.
struct ReadFilePreview {
    std::string root;
    std::string path;
};
}  // namespace effect

using Effect = std::variant<effect::None, effect::Command, effect::CopyToClipboard, effect::Quit,
                            effect::Login, effect::Logout, effect::LoginResult,
                            effect::ListFileTree, effect::ReadFilePreview>;

// ---- Records of the chat screens ----

// The stored turns of a resumed conversation that the transcript does not hold yet: every one
// before its oldest shown turn. The main loop reads them back as the view comes near them (all
// of them at once for a search or a jump to the top) and puts them above that turn's cell.
struct OlderTurns {
    std::string session_id;
    std::int32_t before_seq = 0;  // the oldest turn shown
    std::string first_cell_id;    // its cell
    // A jump to the top asked for the first message: the view stays at the top when they come.
    bool to_top = false;
    bool operator==(const OlderTurns&) const = default;
};

// A transcript's cells with a stamp that changes whenever they do, so that a frame can tell
// unchanged cells by one number instead of looking at each of them. Reading is open; every way
// of changing them goes through a member that takes a new stamp first (`edit` for anything the
// others do not cover). Stamps are unique in the process: two lists with the same stamp hold the
// same cells (one was copied from the other, or both are empty and were never changed).
class CellList {
  public:
    using value_type = MessageCell;
    using const_iterator = std::vector<MessageCell>::const_iterator;

    CellList() = default;
    CellList(std::vector<MessageCell> cells) : cells_(std::move(cells)), stamp_(next_stamp()) {}
    CellList(const CellList&) = default;
    CellList& operator=(const CellList&) = default;
    // What is moved from is left empty under a stamp of its own.
    CellList(CellList&& o) noexcept
        : cells_(std::move(o.cells_)), stamp_(std::exchange(o.stamp_, next_stamp())) {
        o.cells_.clear();
    }
    CellList& operator=(CellList&& o) noexcept {
        cells_ = std::move(o.cells_);
        stamp_ = std::exchange(o.stamp_, next_stamp());
        o.cells_.clear();
        return *this;
    }
    CellList& operator=(std::vector<MessageCell> cells) {
        cells_ = std::move(cells);
        stamp_ = next_stamp();
        return *this;
    }

    const std::vector<MessageCell>& all() const { return cells_; }
    operator const std::vector<MessageCell>&() const { return cells_; }
    std::size_t size() const { return cells_.size(); }
    bool empty() const { return cells_.empty(); }
    const_iterator begin() const { return cells_.begin(); }
    const_iterator end() const { return cells_.end(); }
    auto rbegin() const { return cells_.rbegin(); }
    auto rend() const { return cells_.rend(); }
    const MessageCell& operator[](std::size_t i) const { return cells_[i]; }
    const MessageCell& front() const { return cells_.front(); }
    const MessageCell& back() const { return cells_.back(); }
    bool operator==(const CellList& o) const { return cells_ == o.cells_; }

    // The cells to change in place: the stamp changes now, so the caller changes them before
    // the next frame is drawn and keeps no reference past that.
    std::vector<MessageCell>& edit() {
        stamp_ = next_stamp();
        return cells_;
    }
    void push_back(MessageCell c) { edit().push_back(std::move(c)); }
    void clear() { edit().clear(); }
    void reserve(std::size_t n) { cells_.reserve(n); }

    // Changes with every change of the cells; never 0.
    std::uint64_t stamp() const { return stamp_; }

  private:
    static std::uint64_t next_stamp();
    std::vector<MessageCell> cells_;
    std::uint64_t stamp_ = 1;  // empty and never changed
};

// Where a user message shown in the live transcript is stored: the cell that shows it and the
// stored turn's session and number. A long live transcript lets go of its oldest turns by these
// marks and reads them back like a resumed conversation's.
struct TurnMark {
    std::string cell_id;
    std::string session_id;
    std::int32_t seq = 0;
    bool operator==(const TurnMark&) const = default;
};

// Cells a long live transcript let go of that the store cannot give back as they were shown
// (command answers, notices, errors, thinking, and the turn each of them stands in), kept with
// their place among the stored turns: they go back in when the turns around them are read back.
struct HeldCells {
    // The stored turns [from_seq, to_seq) the cells show (none when the two are equal); they go
    // back just above stored turn to_seq.
    std::int32_t from_seq = 0;
    std::int32_t to_seq = 0;
    std::vector<MessageCell> cells;
    std::vector<TurnMark> marks;
};

struct Transcript {
    CellList cells;
    std::uint64_t revision = 1;
    std::optional<OlderTurns> older;
    std::vector<TurnMark> turn_marks;  // in the order of their cells
    std::vector<HeldCells> held;       // oldest first; only while `older` is set
};

// Adds one to the revision, then appends the cell unchanged.
void push_cell(Transcript& transcript, MessageCell cell);
// Notes where the newest user message shown is stored, when a turn started from it says so (a
// turn with no user message cell of its own, or one not stored, leaves no mark).
void mark_turn(Transcript& transcript, const types::ev::TurnStarted& started);

enum class RunStatus : std::uint8_t { Running, Completed, Failed };

struct AgentRun {
    std::string agent_name;
    std::string input;
    std::string output;
    std::uint64_t result_num = 0;
    bool collapsed = true;
    RunStatus status = RunStatus::Running;
    // False for a run asked for by /agent run until the engine says it started: "started..." is
    // said then, never before an answer that the agent does not exist.
    bool announced = true;
};

struct ErrorLogEntry {
    std::string source;  // "Engine Error", "Notification" or "Warning"
    std::string message;
    std::optional<Instant> shown_at;
    bool recoverable = false;
    std::uint8_t level = 2;  // 1 warning, 2 error
    Instant at{};
};

struct FileTreeRow {
    std::string name;
    std::string path;
    std::uint64_t depth = 0;
    bool is_dir = false;
};

// The rows are in display order and are exactly the visible ones: a closed folder holds no rows
// under it (its contents are listed again when it is opened).
struct FileTreeState {
    std::string root;  // as asked for; empty means the current folder
    bool loaded = false;
    std::vector<FileTreeRow> rows;
    std::vector<std::string> expanded;
    std::optional<std::string> preview;
    std::optional<std::string> preview_path;
    std::uint64_t selected = 0;
    std::uint64_t first_visible = 0;
};

struct SessionPickerState {
    std::vector<SessionEntry> rows;
    std::uint64_t selected = 0;
    std::uint64_t first_visible = 0;
    std::uint8_t action = 0;  // 0 switch, 1 delete
    bool menu_open = false;
};

struct SlashCompletion {
    std::string query;
    std::uint64_t selected = 0;
    bool visible = true;
};

// A pending ask_user question and the answer being composed.
struct QuestionDialog {
    std::string question;
    std::vector<std::string> choices;
    std::string tool_id;
    std::string answer;
    std::string supplementary;
    std::optional<std::string> context;
    std::uint64_t selected = 0;
    std::uint64_t answer_cursor = 0;
    std::uint64_t supplementary_cursor = 0;
    bool editing_supplementary = false;
    bool confirm = true;
    QuestionType question_type = QuestionType::Text;
    // Since when a frame has shown it, and whether an Enter came too soon to answer it.
    std::optional<Instant> shown_at;
    bool enter_held = false;
};

namespace block {
struct Text {
    std::string text;
};
struct Thinking {
    std::string text;
    Instant started_at{};
    std::optional<double> duration_secs;
    bool collapsed = true;
};
struct Tool {
    std::string id;
    std::string name;
    JsonValue input;
    std::optional<std::string> result;
    bool collapsed = true;
    std::optional<ToolOutcome> outcome;  // with the result
    // A write put to the user: the file as it was when asked (see ev::FileBefore).
    std::optional<types::ev::FileBefore> file_before;
};
}  // namespace block

using LiveBlock = std::variant<block::Text, block::Thinking, block::Tool>;

// The fields the idle and the streaming screen share.
struct ChatState {
    std::optional<double> context_usage_pct;
    std::optional<double> session_cost_usd;
    std::optional<double> budget_cap_usd;  // the cap set with /budget set, until /budget off
    std::uint64_t session_input_tokens = 0;
    std::uint64_t session_output_tokens = 0;
    Transcript transcript;
    std::string primary_model = "not connected";
    std::string startup_label = "none";
    std::string model = "not connected";
    std::vector<std::string> models;
    std::optional<std::string> secondary_model;
    // No API key (or a provider name the program does not know): the offline echo answers
    // instead of a model, for the reason shown beside it.
    bool offline = false;
    std::string offline_reason = "no API key";
    std::vector<AgentRun> agent_runs;
    std::string search_query;
    std::optional<PlanData> plan;
    std::vector<std::string> scope;
    std::optional<std::string> status_line;
    std::vector<ErrorLogEntry> error_log;
    std::uint64_t error_log_scroll = 0;  // the wrapped rows of the open log scrolled past
    // The open log's extent once a frame has reported it.
    std::optional<msg::ErrorLogExtent> error_log_extent;
    std::string login_email;
    std::string login_password;  // cleared as soon as the form closes or is submitted
    std::optional<SessionPickerState> session_picker;
    std::vector<PersonaTabInfo> persona_tabs;
    std::optional<std::string> active_persona;
    std::optional<Instant> last_scroll_key_at;
    std::uint8_t last_scroll_key = kNoScrollKey;
    std::uint64_t scroll = kFollowEnd;
    // The drawn transcript's extent once a frame has reported it.
    std::optional<msg::TranscriptExtent> extent;
    std::uint64_t next_result_num = 1;
    std::uint64_t search_index = 0;
    // The next frame puts the current search match in view and reports where it drew it: only
    // the drawing knows the wrapped rows above a match.
    bool scroll_to_match = false;
    bool search_open = false;
    bool help_open = false;
    bool error_log_open = false;
    bool plan_overlay_open = false;
    bool settings_open = false;
    bool login_form_open = false;
    bool login_focus_password = false;
    bool model_popup_open = false;
    InteractionMode mode = InteractionMode::Act;
    // The input line lives through a turn: what is typed or pasted while an answer streams, an
    // approval or a question waits, is kept for after it.
    std::string input;
    std::uint64_t cursor = 0;
    // Enter was pressed while a turn was still running: the line as it was then, sent once the
    // turn has ended. Any change to the line withdraws it (see `prompt_held`).
    std::optional<std::string> held_line;
    // The engine's turn has not ended yet (no TurnCompleted since the last prompt), though the
    // screen may already be idle again (after the final answer, a cancel or an error).
    bool turn_open = false;

    // A message is held only while the line still reads what it did when Enter was pressed.
    bool prompt_held() const { return held_line && *held_line == input; }
};

struct ReadyState : ChatState {
    std::vector<std::string> proposed_scope;
    std::optional<MentionState> mention;
    std::optional<std::vector<MentionEntry>> mention_entries;
    std::optional<FileTreeState> file_tree;
    std::optional<SlashCompletion> slash_completion;
    bool turn_ended = false;
    bool turn_cancelled = false;
    bool scope_prompt_pending = false;
    bool plan_approval_pending = false;
    std::optional<Instant> plan_shown_at;  // since when a frame has shown the plan's question
    std::optional<Instant> scope_prompt_shown_at;  // the same for the folders' question
};

struct StreamingState : ChatState {
    std::vector<LiveBlock> blocks;
    Instant turn_started_at{};
    std::optional<QuestionDialog> question;
    bool approval_pending = false;
    // The calls the pending approval answers (none listed: every card without a result).
    std::vector<std::string> approval_ids;
    // The calls the pending approval answers as the engine sent them with it: the card's source.
    std::vector<LiveBlock> approval_calls;
    // Which approval `approval_calls` holds: a number no other approval of the program had, so
    // the card's rows are cut once per approval and width, not on every frame and key.
    std::uint64_t approval_generation = 0;
    struct ApprovalRows {
        std::uint64_t generation = 0;
        std::size_t width = 0;
        std::vector<std::string> rows;
    };
    std::shared_ptr<ApprovalRows> approval_rows_cache = std::make_shared<ApprovalRows>();
    // The approval's full view (when its calls do not fit the band) and its first row shown.
    bool approval_expanded = false;
    std::size_t approval_scroll = 0;
    // What the last frame written to the terminal showed of the approval, set by whoever writes
    // frames: Enter answers only for rows a frame has shown, never for a page a key in the same
    // read turned to.
    struct ApprovalDrawn {
        std::uint64_t generation = 0;
        std::size_t rows = 0;
        std::uint16_t width = 0, height = 0;
        bool expanded = false;
        std::size_t scroll = 0;
        Instant at{};
    };
    std::optional<ApprovalDrawn> approval_drawn;
    // An Enter came too soon to approve: the keys say that another one is needed.
    bool approval_enter_held = false;
    std::uint64_t ticks = 0;
    Instant last_event_at{};  // the engine's last sign of life in this turn
    // Seconds without any sign from the model, once that is long enough to say so.
    std::optional<std::uint64_t> waiting_secs;
    // A tool result came in since the last text or thinking: the model's next words belong to a
    // new round and start a block of their own.
    bool round_closed = false;
    // When Ctrl+C was pressed while the answer ran (no call waiting for approval), no key since:
    // an answer that ends by itself within kQuitAsItEnds of it quits, for a Ctrl+C pressed as the
    // last words came in was meant for the prompt that follows.
    std::optional<Instant> quit_pressed_at;
};

inline constexpr std::chrono::seconds kQuitAsItEnds{3};
// How long a decision (a call's card or the last page of its full view, the plan's approval, the
// governance question) is on the screen before an Enter that came since answers it.
inline constexpr std::chrono::milliseconds kApprovalSettle{250};
// How far an Enter must come after the one before it to answer: a held key repeats faster.
inline constexpr std::chrono::milliseconds kEnterRepeatGap{150};
// The same after an Enter that was held back: Enters are coming as a stream (a held key, however
// unevenly a loaded relay spaces its repeats), and only a longer pause ends it.
inline constexpr std::chrono::milliseconds kEnterAfterHeldGap{800};
// How long no key must follow an Enter for it to answer a decision: a held key's next repeat
// comes sooner.
inline constexpr std::chrono::milliseconds kEnterLetGo{200};

// ---- The auxiliary screens ----

struct SetupState {
    std::string title;
    std::string message;
    bool flag = false;
};

struct AppState;

struct ErrorScreen {
    std::string title = "Engine Error";
    std::string message;
    std::optional<Instant> shown_at;
    bool recoverable = false;
    std::uint8_t level = 2;
    InteractionMode resume_mode = InteractionMode::Act;
    // The conversation the error interrupted; dismissing returns to it (else to a fresh screen).
    // The engine's events reach it meanwhile, so a turn that ends behind the error still ends
    // there, and a prompt held for that end goes out.
    Box<AppState> resume;
};

enum class WizardStep : std::uint8_t { Name, Description, SystemPrompt, Model, Confirm };

struct WizardState {
    std::string name;
    std::string description;
    std::string system_prompt;
    std::string model;
    std::string input;
    ReadyState kept;  // the idle screen the wizard returns to
    std::uint64_t cursor = 0;
    WizardStep step = WizardStep::Name;
};

enum class DashboardTab : std::uint8_t { McpServers, Agents, Skills };
enum class DashboardFocus : std::uint8_t { List, Results, Form };

struct AgentRow {
    std::string name;
    std::string description;
    std::optional<std::string> model;
    bool running = false;
    bool daily_disabled = false;
    // False for a row shown only while a run of it goes on (a built-in agent has no file to be
    // listed by): it leaves when the run ends.
    bool listed = true;
};

struct AgentResultRow {
    std::string agent_name;
    std::string input;
    std::string output;
    std::uint64_t result_num = 0;
    std::uint8_t flags = 0;
    RunStatus status = RunStatus::Running;
};

struct DashboardState {
    std::optional<std::uint64_t> result_selection;
    std::string form_name;
    std::vector<McpServerInfo> mcp_servers;
    std::string form_command;
    std::string form_args;
    std::vector<AgentRow> agents;
    std::vector<AgentResultRow> agent_results;
    std::string form_description;
    std::string form_prompt;
    std::string form_model;
    std::vector<SkillRow> skills;
    std::string form_run_as;
    std::string form_content;
    std::optional<std::string> pending_target;
    std::optional<std::string> expanded_server;
    // The expanded server's tools, once the engine has answered (marked when not offered).
    std::optional<std::vector<McpToolInfo>> expanded_tools;
    std::optional<std::string> detail_name;
    std::optional<std::string> detail_text;
    std::optional<std::string> status;
    Box<AppState> saved_state;
    std::uint64_t selected = 0;
    std::uint64_t first_visible = 0;
    std::uint64_t form_field = 0;
    std::uint64_t next_result_num = 1;  // shared with the saved screen's /agent run numbering
    bool form_open = false;
    bool results_open = false;
    DashboardTab tab = DashboardTab::McpServers;
    DashboardFocus focus = DashboardFocus::List;
};

struct AgentCard {
    std::string task_id;
    std::string agent_name;
    std::string status;  // "running", "completed" or "failed"
    std::vector<std::string> produced_files;
    std::optional<std::string> output_summary;
    std::optional<std::string> finished_at;
};

struct GovernanceState {
    Transcript transcript;
    std::string input;
    std::vector<AgentCard> agent_cards;
    std::optional<SharedGovPlan> plan;
    std::optional<QuestionDialog> question;
    std::uint64_t cursor = 0;
    std::optional<std::uint64_t> scroll;  // wrapped rows scrolled past; empty: follow the end
    // The drawn transcript's extent once a frame has reported it.
    std::optional<msg::TranscriptExtent> extent;
    bool streaming = false;
    // A governance turn runs (from its prompt to its end): Esc cancels it, as on the chat screen.
    bool turn_running = false;
    // Ctrl+C was pressed while the turn ran: the input line says that Esc stops it first, until
    // the next key or the turn's end.
    bool ctrl_c_hint = false;
    // Whether the engine's state of the session (its stored turns and plan) has arrived.
    bool session_arrived = false;
    // The idle screen governance was opened from; Esc returns to it and to its mode.
    std::optional<ReadyState> saved;
    // Ctrl+E: the stored governance sessions, one of which Enter resumes.
    std::optional<SessionPickerState> session_picker;
};

// Source of the ids of new transcript cells: version-4 UUID texts drawn from a seeded sequence,
// so the reducer needs no random device. The main loop seeds it once from real randomness.
struct CellIds {
    std::uint64_t seed = 0;
    std::uint64_t counter = 0;
    std::string next();
};

struct AppState {
    using Screen = std::variant<SetupState, ReadyState, StreamingState, ErrorScreen, WizardState,
                                DashboardState, GovernanceState>;
    Screen screen;
    CellIds ids;
    // The terminal's size as last reported (0 until then): what the approval prompt can show.
    std::uint16_t screen_width = 0;
    std::uint16_t screen_height = 0;
    // Turns the engine could not save yet, and why; quitting while any wait has the engine try
    // them once more (`quit_after_save` until it answers), then asks if any are still unsaved,
    // and the question stands until the next key.
    std::uint64_t unsaved_turns = 0;
    std::string unsaved_reason;
    std::string unsaved_lost_why;  // why they cannot be kept either; empty while they can
    bool quit_after_save = false;
    bool quit_question = false;
    // When the last Enter was handled, on any screen: an Enter soon after it is a held key's
    // repeat or a paste's, never the answer to a decision.
    std::optional<Instant> last_enter_at;
    bool last_enter_held = false;  // and whether it was held back from answering a decision
    // An Enter that answers a decision once no key has followed it for kEnterLetGo: a held key
    // goes on repeating, however its repeats are spaced on their way. What it was judged with is
    // kept, to judge it again when that is known.
    struct EnterLetGo {
        Instant read_at;
        KeyArrival arrival;
        std::optional<Instant> previous_enter;
        bool previous_held = false;
    };
    std::optional<EnterLetGo> enter_let_go;
    // A held-back Enter's wait runs: an Enter pressed now would be held back too, so the sign
    // says to wait; once it ends (the loop wakes then) the sign says to press Enter again.
    bool enter_wait = false;

    // Copies, moves and destruction of the seven screens are compiled once, in state.cpp.
    AppState();
    AppState(const AppState&);
    AppState(AppState&&) noexcept;
    AppState& operator=(const AppState&);
    AppState& operator=(AppState&&) noexcept;
    ~AppState();

    // The first idle screen: the welcome cell and every field at its starting value.
    static AppState initial(Instant now, std::uint64_t id_seed);
    // The same with another interaction mode.
    static AppState fresh(InteractionMode mode, Instant now, std::uint64_t id_seed);

    template <class T>
    T* as() {
        return std::get_if<T>(&screen);
    }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&screen);
    }
    // The conversation of the two chat screens (idle or streaming); null on any other screen.
    ChatState* chat() {
        if (auto* r = as<ReadyState>()) return r;
        return as<StreamingState>();
    }
    const ChatState* chat() const { return const_cast<AppState*>(this)->chat(); }
};

// Ctrl+C quits only when no answer runs (a stray press must not lose a turn), so the welcome
// text says what to press first.
inline constexpr std::string_view kWelcomeText =
    "Welcome to Zorvinta! Type a message to begin.\n\nSuggestions:\n"
    "\u2022  Explain this codebase\n\u2022  Refactor the main function\n"
    "\u2022  Write a test for this module\n\u2022  Fix the bug in parse().trim()\n\n"
    "Press Ctrl+C to exit (while an answer runs, Esc stops it first), Esc to clear input.";

// The status line after Ctrl+C while a turn runs: it quits only when no answer runs.
inline constexpr std::string_view kCtrlCWhileRunning =
    "An answer is running: Esc stops it, then Ctrl+C quits";
// The same at an approval, where Esc rejects the waiting call and the answer goes on.
inline constexpr std::string_view kCtrlCAtApproval =
    "A call waits for approval: Esc rejects it and the answer goes on; Ctrl+C quits once no "
    "answer runs";

// The status line while a message waits for the end of the turn.
inline constexpr std::string_view kHeldLineNote =
    "Message held for the end of this turn; Enter again sends it now";
// An Enter that came before the plan's question could be read (held down, typed ahead, pasted).
inline constexpr std::string_view kEnterAgainForPlan =
    "That Enter came before the plan could be read: press Enter again to approve it";
inline constexpr std::string_view kEnterAgainForScope =
    "That Enter came before the question could be read: press Enter again to create the folders";
// The same while an Enter pressed now would be held back too (`enter_wait`).
inline constexpr std::string_view kEnterWaitForPlan =
    "That Enter came before the plan could be read: wait a moment before pressing it again";
inline constexpr std::string_view kEnterWaitForScope =
    "That Enter came before the question could be read: wait a moment before pressing it again";

// The approval band's keys while text is in the input line (Enter then keeps the text, Esc
// clears it).
inline constexpr std::string_view kApprovalKeysWithText =
    "Enter on an empty line approves, Esc clears the line";

// A fresh idle screen; ids are drawn from `ids`.
ReadyState make_ready(InteractionMode mode, Instant now, CellIds& ids);

// A cell built the common way: timestamp, the transcript's revision, a new id; then pushed.
void add_cell(Transcript& transcript, CellIds& ids, Instant now, MessageRole role,
              std::string content, bool collapsed = false);

}  // namespace zv::app_state
