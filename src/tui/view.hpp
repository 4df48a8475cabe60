// What the screens draw: a read-only picture of the interface state. The main loop fills it from
// the reducer's state (field names follow that state) right before drawing; large lists (file
// tree, dashboards, governance plan) are read in place through pointers, not copied.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/records.hpp"

// The screens whose data can grow large read it in place from the reducer's state.
namespace zv::app_state {
struct FileTreeState;
struct WizardState;
struct DashboardState;
struct GovernanceState;
}  // namespace zv::app_state

namespace zv::tui::view {

using Instant = std::chrono::steady_clock::time_point;

enum class Screen : std::uint8_t { Setup, Ready, Streaming, Error, Wizard, Dashboard, Governance };
enum class Mode : std::uint8_t { Plan, Ask, Act, Yolo, Governance };
// The conversation's cells are the state's own: a frame reads them in place.
using Role = types::MessageRole;
// How a tool call ended: ran and succeeded, failed or refused, cancelled.
using Outcome = types::ToolOutcome;
using MessageCell = types::MessageCell;

// One part of the answer that is arriving.
struct LiveBlock {
    enum class Kind : std::uint8_t { Text, Thinking, Tool } kind = Kind::Text;
    std::string text;  // Text and Thinking
    // The state's text in place of `text` (make_view): a long answer is not copied per frame.
    const std::string* text_ref = nullptr;
    std::string_view body() const { return text_ref ? std::string_view(*text_ref) : text; }
    Instant started_at{};               // Thinking
    std::optional<double> duration;     // Thinking: set once finished
    bool collapsed = false;             // Thinking and Tool
    std::string name;                   // Tool
    std::string input_json = "null";    // Tool: the input as JSON text
    std::optional<std::string> result;  // Tool
    std::optional<Outcome> outcome;     // Tool: with the result
};

// The input and the output are the state's, read in place (an output can be long).
struct AgentRun {
    std::string agent_name;
    std::string_view input, output;
    std::uint64_t result_num = 0;
    bool collapsed = true;
    std::uint8_t status = 0;  // 0 Running, 1 Completed, 2 Failed
};

struct ErrorLogEntry {
    std::string source, message;
    std::uint8_t level = 1;  // 0 info, 1 warning, 2 error, 3 critical
    Instant at{};
};

struct PersonaTabInfo {
    std::string id, name, tab_label, color;
};

struct PlanTask {
    std::string id, description;
    std::uint8_t status = 0;  // 0 pending, 1 in_progress, 2 completed, 3 skipped
};
struct PlanData {
    std::string title;
    std::vector<PlanTask> tasks;
};

struct SessionEntry {
    std::string id, title, updated_at;
    std::int32_t message_count = 0;
};
struct SessionPickerState {
    std::vector<SessionEntry> sessions;
    std::size_t selected = 0, scroll = 0, action_selected = 0;
    bool action_open = false;
};

struct MentionCandidate {
    std::string label, insert_text, detail;
    std::uint8_t kind = 0;  // 0 file, 1 folder, 2 agent
};
struct MentionState {
    std::string query;
    std::vector<MentionCandidate> candidates;
    std::size_t selected = 0;
};

struct SlashCompletion {
    std::string query;
    std::size_t selected = 0;
    bool active = false;
};

struct Question {
    std::string question;
    std::uint8_t question_type = 0;  // 0 Text, 1 Choice, 2 Confirm
    std::vector<std::string> choices;
    std::optional<std::string> context;
    std::string answer;
    std::size_t answer_cursor = 0;
    std::string supplementary;
    std::size_t supplementary_cursor = 0;
    std::size_t selected = 0;
    bool confirm_yes = true;
    bool focus_supplementary = false;
    bool enter_held = false;  // an Enter came too soon to answer: the keys ask for another
    bool enter_wait = false;  // and one pressed now would be too: the keys say to wait
    // Set where the screen cannot show the whole dialog: it says so at its top.
    bool not_whole = false;
};

// One row of the slash-command table.
struct CommandInfo {
    std::string name;
    std::vector<std::string> aliases;
    std::string description;
    std::uint8_t category = 0;  // 0 Basic, 1 Model & Context, 2 Session, 3 Extensions, 4 System
};

struct AppView {
    Screen screen = Screen::Ready;
    Mode mode = Mode::Act;

    // conversation: the state's cells when `transcript_ref` is set (make_view), else `transcript`
    // (tests and benchmarks fill it); widgets read them through cells().
    std::vector<MessageCell> transcript;
    const std::vector<MessageCell>* transcript_ref = nullptr;
    const std::vector<MessageCell>& cells() const {
        return transcript_ref ? *transcript_ref : transcript;
    }
    std::vector<LiveBlock> blocks;  // Streaming
    std::vector<AgentRun> agent_runs;
    // Not 0: equal stamps on two frames promise the same cells, so the transcript's cache need
    // not compare them one by one (make_view derives it from what identifies each cell).
    std::uint64_t transcript_stamp = 0;
    std::uint64_t scroll = UINT64_MAX;  // all ones: follow the end
    std::string search_query;
    std::uint64_t search_index = 0;
    bool scroll_to_match = false;  // draw the current match in view, whatever `scroll` says
    bool search_open = false;
    std::uint64_t ticks = 0;  // Streaming spinner

    // input line (Ready, and kept while a turn streams)
    std::string input;
    std::size_t cursor = 0;
    bool prompt_held = false;  // Enter was pressed during the turn: sent when it ends

    // header
    std::string model = "not connected";
    std::vector<std::string> models;
    std::optional<std::string> secondary_model;
    bool connected = false;
    bool offline = false;  // no API key: the offline echo answers
    std::string offline_reason = "no API key";
    std::vector<PersonaTabInfo> persona_tabs;
    std::optional<std::string> active_persona;
    std::vector<std::string> scope;
    std::optional<double> context_usage_pct;
    std::optional<double> session_cost_usd;
    std::uint64_t session_input_tokens = 0, session_output_tokens = 0;
    std::optional<std::string> status_line;
    std::vector<ErrorLogEntry> error_log;  // newest first
    std::size_t error_log_scroll = 0;      // the open log's wrapped rows scrolled past

    // overlays and pickers
    bool help_open = false, error_log_open = false, plan_overlay_open = false;
    bool settings_open = false, model_popup_open = false;
    std::optional<PlanData> plan;
    std::optional<SessionPickerState> session_picker;
    std::optional<MentionState> mention;
    std::optional<SlashCompletion> slash_completion;

    // Streaming
    bool approval_pending = false;
    // What the waiting calls run, in rows of the screen's width; whether they fit the band (else
    // the band shows the first of them and the full view, when open, from approval_scroll on).
    std::vector<std::string> approval_rows;
    bool approval_fits = true;
    bool approval_expanded = false;
    bool approval_enter_held = false;  // an Enter came too soon to approve
    bool approval_enter_wait = false;  // and one pressed now would be too: the keys say to wait
    std::size_t approval_scroll = 0;
    std::size_t approval_band_rows = 0;
    // What Ctrl+C said at the approval, in rows of the band's width: too long for the header.
    std::vector<std::string> approval_notes;
    std::optional<Question> question;

    // file tree (Ready) and settings overlay
    const app_state::FileTreeState* file_tree = nullptr;
    bool login_form_open = false, login_focus_password = false;
    std::string login_email;
    std::size_t login_password_bytes = 0;  // the password itself never reaches the view
    struct Status {
        std::string text;
        bool is_error = false;
    };
    std::optional<Status> login_status;  // the outcome of the last sign-in or sign-out

    // other screens; the pointers are valid while the state the view was made from is unchanged
    std::string error_message;          // Error
    bool governance_streaming = false;  // Governance
    bool governance_turn_running = false;
    const app_state::WizardState* wizard = nullptr;
    const app_state::DashboardState* dashboard = nullptr;
    // The governance conversation is in `transcript` (with its stamp); plan, agents and input here.
    const app_state::GovernanceState* governance = nullptr;

    // Clocks for the animated parts; tests pin them, the application leaves them empty.
    std::optional<Instant> now;
    std::optional<std::int64_t> wall_ms;

    Instant steady_now() const { return now.value_or(std::chrono::steady_clock::now()); }

    // the slash-command table of the reducer
    const std::vector<CommandInfo>* commands = nullptr;
};

}  // namespace zv::tui::view
