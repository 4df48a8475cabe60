// The session commands the interface carries out itself against the persistence actor: list,
// delete (one, several, the small ones), rename, name the current one, and switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/state.hpp"
#include "persistence/records.hpp"
#include "types/commands.hpp"
#include "types/records.hpp"

namespace zv::app {

class App;

// Carries out one of the commands for which types::is_session_op is true; results are posted as
// the interface's own events.
void run_session_command(App& app, types::EngineOp command);

void handle_session_list(App& app);
void handle_session_delete(App& app, const std::string& id);
void handle_session_rename(App& app, const std::string& id, const std::string& title);
void handle_session_name(App& app, const std::string& title);
void handle_session_switch(App& app, const std::string& id);
void handle_session_delete_batch(App& app, const std::vector<std::string>& ids);
void handle_session_delete_messages(App& app, std::uint64_t max_messages);

// ---- The pure parts, used by the handlers ----

// How a stored tool call ended, as its stored result tells it: "cancelled", a text beginning
// "Error" (failed), or nothing said (drawn as a success).
std::optional<types::ToolOutcome> outcome_of_stored_result(std::string_view result);

// The "Sessions:" table with its header, rule, one row per record and the closing hint.
std::string session_list_text(const std::vector<persistence::SessionRecord>& sessions);
std::vector<types::SessionEntry> session_entries_from_records(
    const std::vector<persistence::SessionRecord>& sessions);
// User turns stay User; every other role becomes Assistant, except the tool calls an assistant
// turn made and the tool turns with their results: each call is a Tool cell (name, input, the
// result once its tool turn is met), as the turn drew it while it ran. Ids come from `ids`.
std::vector<types::MessageCell> cells_from_turns(const std::vector<persistence::TurnRecord>& turns,
                                                 app_state::Instant now, app_state::CellIds& ids);
// The id equal to `text`, else the only id beginning with it.
std::optional<std::string> resolve_session_id(
    std::string_view text, const std::vector<persistence::SessionRecord>& sessions);
// The switch's wider rule: an equal id, a unique id prefix, a unique title (any case), or the
// only title containing the text (any case). Index into `sessions`.
std::optional<std::size_t> find_switch_target(
    std::string_view text, const std::vector<persistence::SessionRecord>& sessions);

}  // namespace zv::app
