// What the approval prompt shows of the calls it asks about: every argument whole, control
// characters made visible, cut into rows for the screen. The reducer and the prompt's widget both
// use it, so that a call is never approved before each of its rows has been on the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/state.hpp"

namespace zv::app_state {

// `text` split at its line feeds with every control character made visible: a line ends in
// " ↵" when a line feed followed it, a tab and the other C0 controls read "^I", "^[" …, DEL "^?",
// C1, bidirectional and other invisible format characters, and those that draw as a blank (every
// space but U+0020, the Hangul fillers, the blank Braille pattern) "\u{202E}", bytes that are not
// UTF-8 "\x{ff}". A character that would draw like another text (a mark that composes with the
// letter before it, a conjoining Hangul letter, U+212B for "Å") is escaped too, and with
// `mark_trailing_spaces` so is a space that ends a line.
std::vector<std::string> visible_lines(std::string_view text, bool mark_trailing_spaces = false);
// The same on one line (each line feed shown as " ↵"): how the transcript, the card and a
// refusal name a path, a command or a tool.
std::string visible_text(std::string_view text);

// Whether a tool block is a sub-agent's call put to the user ("exec_shell (sub-agent 'x')"): while
// one waits, the call that started the agent is running, not waiting for approval.
bool is_subagent_call(std::string_view tool_name);

// The lines of the calls waiting for approval (tool blocks without a result; a sub-agent's calls
// alone when one of them waits), in order: the
// tool's name, then each argument as "  key: value" with the value whole at every depth; the file
// changes show what changes: an edit's line diff ("  - old", "  + new", "    same") and every
// line a write_file puts in the file ("  + line").
std::vector<std::string> approval_lines(const std::vector<LiveBlock>& blocks);
// The card of the pending approval: the calls the engine said it waits on (the blocks without a
// result only when it named none).
std::vector<std::string> approval_lines(const StreamingState& s);

// The argument lines of one call as above ("  key: value", continuation lines indented by four),
// a blank that ends a key or a line of a value drawn as "\u{0020}"; arguments that are not an
// object are drawn as the value they are, never as an argument.
// Numbers are shown as the model wrote them ("1e2", an integer too long for 64 bits) where
// `numbers` (the texts of the value `input` sits at `at` in) holds their text.
std::vector<std::string> argument_lines(const nlohmann::json& input,
                                        const types::JsonValue::NumberTexts* numbers = nullptr,
                                        std::string_view at = {});

// True when a one-line summary of the call's input could hide part of it: a text argument holds
// a line break, another control or invisible character, or a blank at its end.
bool input_hides_text(const nlohmann::json& input);

// `approval_lines(s)` cut into rows of `width` (below): built once per approval and width and
// kept with the state, for the frames and keys that follow.
const std::vector<std::string>& approval_rows(const StreamingState& s, std::size_t width);

// `lines` cut into rows of at most `width` columns (wide characters counted as two, and those a
// terminal may draw either way); each row past a line's first starts with `kContinuedMark`.
// A row that goes on from the row above it starts with this mark (the text's own "↪" is drawn
// escaped, so only a cut row can start so).
// The approval's keys after an Enter that came too soon to approve (held down, typed ahead,
// pasted, or before the card had been on the screen long enough to be read).
inline constexpr std::string_view kEnterAgainKeys = " again to approve (that one came too soon)  ";
// The same while an Enter pressed now would be held back too.
inline constexpr std::string_view kEnterWaitKeys =
    " came too soon: wait a moment before pressing it again  ";
inline constexpr std::string_view kContinuedMark = "\u21AA ";
inline constexpr char32_t kContinuedMarkChar = 0x21AA;
std::vector<std::string> wrap_rows(const std::vector<std::string>& lines, std::size_t width);

// Records that a frame showing the waiting approval as `st` holds it now (its view, its `rows`
// at the screen's size) was written to the terminal at `at`; a frame that shows the same as the
// last keeps the time that one was written.
void note_approval_drawn(const AppState& st, StreamingState& s, std::size_t rows, Instant at);
// Records that a frame written at `at` showed the plan's approval or the governance question
// waiting now (the first such frame counts).
void note_decision_drawn(AppState& st, Instant at);
// When an Enter that comes from now on could first answer the decision on the screen (none
// waits, or none has been drawn: nothing). The interface looks at its input once that time has
// come, so that a key pressed after it is known to have come after it. While an Enter waits to be
// let go: when it has.
std::optional<Instant> decision_answerable_at(const AppState& st);

// The rows of detail the approval band has room for on a screen `height` rows high.
std::size_t approval_band_rows(std::uint16_t height);

// What a question dialog draws before its question's text and before its context.
inline constexpr std::string_view kQuestionMark = " [Main Answer]";
inline constexpr std::string_view kContextMark = "📋 ";
// A question dialog's text cut into rows inside its border, on a screen `width` columns wide:
// nothing of it is cut off at the edge (the call a governance question asks about among it).
std::vector<std::string> question_rows(std::string_view text, std::uint16_t width);
// The dialog's height at that width: its fixed rows, every row of its question and its context.
std::size_t question_dialog_height(const std::string& question,
                                   const std::optional<std::string>& context, int question_type,
                                   std::size_t choices, std::uint16_t width);
// Whether the governance screen (`width` × `height`) shows the whole of `q` beside its header,
// transcript and input: an approval is answered yes only then.
bool question_shown_whole(const QuestionDialog& q, std::uint16_t width, std::uint16_t height);
// The rows the governance screen keeps for its header, transcript and input besides a question.
inline constexpr std::size_t kGovernanceOtherRows = 7;

// The rows the full view shows at once on a screen `height` rows high (a title and a key line
// take two).
std::size_t approval_page_rows(std::uint16_t height);

}  // namespace zv::app_state
