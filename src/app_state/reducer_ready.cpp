// The idle chat screen: editing the prompt line, its pickers and overlays, scrolling and
// searching the transcript, cycling the interaction mode, and Enter with everything behind it.
#include <algorithm>

#include "app_state/reducer_internal.hpp"
#include "app_state/slash.hpp"
#include "app_state/state_helpers.hpp"
#include "app_state/state_text.hpp"

namespace zv::app_state::reducer {
namespace {

// Both flags must hold: the panel can be open without its form, and then keys and pastes go
// elsewhere.
bool form_takes_text(const ReadyState& r) {
    return r.settings_open && r.login_form_open;
}

// Returns a reference, so typing, pasting and Backspace edit the field in place. Tab flips
// login_focus_password to move between the two.
std::string& focused_login_field(ReadyState& r) {
    return r.login_focus_password ? r.login_password : r.login_email;
}

void close_account_panel(ChatState& c) {
    c.settings_open = false;
    text::wipe(c.login_password);  // a password never outlives the panel it was typed in
}

// After an edit: the query follows the text between the "@" and the cursor. When the "@" itself
// is gone, a deletion keeps the picker open with an empty query; typing closes it.
void refilter_mention(ReadyState& r, bool deleting = false) {
    if (!r.mention) return;
    if (!r.mention->set_mention_query(r.input, r.cursor)) {
        if (!deleting) {
            r.mention.reset();
            return;
        }
        r.mention->query.clear();
    }
    // Until the entries have arrived only the query is updated; the candidates are worked out from
    // the full entry list again after each edit, never from the previous candidates.
    if (r.mention->entries_ready && r.mention_entries)
        r.mention->candidates = filter_mention_entries(*r.mention_entries, {}, r.mention->query);
}

// The completion popup is drawn only while it has entries: "/mcp list" matches none, so Enter,
// Tab, the arrows and Esc act on the line as if there were no popup.
bool completion_drawn(const ReadyState& r) {
    // The visible flag stays set while the query matches nothing, so deleting back to a matching
    // prefix brings the popup up again without a new "/".
    return r.slash_completion && r.slash_completion->visible &&
           matching_command_count(r.slash_completion->query) > 0;
}

// The caller must have checked that slash_completion is set. The query is the text between the
// leading "/" and the cursor, not the whole line: "/mode" with the cursor at 3 gives "mo". A
// cursor at 0 gives an empty query instead of letting the length wrap below zero.
void update_completion_query(ReadyState& r) {
    auto& comp = *r.slash_completion;
    if (r.input.starts_with('/'))
        comp.query = r.input.substr(1, r.cursor > 0 ? r.cursor - 1 : 0);
    else
        comp.visible = false;
    // The list behind the index has changed with the query, so the choice goes back to the first
    // entry.
    comp.selected = 0;
}

InteractionMode next_mode(InteractionMode m) {
    // Yolo approves every tool call, so a plain Tab never reaches it: only "/mode yolo" does.
    switch (m) {
        case InteractionMode::Plan:
            return InteractionMode::Ask;
        case InteractionMode::Ask:
            return InteractionMode::Act;
        case InteractionMode::Act:
            return InteractionMode::Plan;
        case InteractionMode::Yolo:
            return InteractionMode::Plan;
        case InteractionMode::Governance:
            return InteractionMode::Ask;
    }
    // Reached only by a value that none of the cases names, so that every path returns a mode.
    return InteractionMode::Act;
}

// Shift+Tab goes the other way round the same three modes.
InteractionMode previous_mode(InteractionMode m) {
    // The order is Plan, Act, Ask and back to Plan. The default covers Ask, and it also takes Yolo
    // and Governance to Plan, whereas next_mode sends Governance to Ask.
    switch (m) {
        case InteractionMode::Plan:
            return InteractionMode::Act;
        case InteractionMode::Act:
            return InteractionMode::Ask;
        default:
            return InteractionMode::Plan;
    }
}

// The first scope folder is the root of the tree; without a scope the root is an empty string.
// ready_file_tree compares this same value to tell whether a listing belongs to the open tree.
std::string file_tree_root(const ReadyState& r) {
    return r.scope.empty() ? "" : r.scope.front();
}

Effects toggle_file_tree(ReadyState& r) {
    if (r.file_tree) {
        r.file_tree.reset();
        return none();
    }
    // The tree opens without rows. They come later through ready_file_tree, and the empty folder
    // name in the request stands for the top level.
    FileTreeState tree;
    tree.root = file_tree_root(r);
    r.file_tree = std::move(tree);
    return {effect::None{}, effect::ListFileTree{file_tree_root(r), ""}};
}

// The rows under the folder at `at`: those after it that are deeper.
std::size_t subtree_end(const FileTreeState& tree, std::size_t at) {
    // The rows are one flat list with each folder directly before its contents, so depth alone
    // marks where a subtree ends. With depths 0, 1, 2, 1, 0 the subtree of row 0 ends at 4 and
    // that of row 1 at 3. A closed or empty folder gives at + 1.
    std::size_t end = at + 1;
    while (end < tree.rows.size() && tree.rows[end].depth > tree.rows[at].depth) ++end;
    return end;
}

// Opens the folder at `at`: marked open now, listed by the effect.
Effects open_tree_folder(FileTreeState& tree, std::size_t at) {
    const auto& row = tree.rows[at];
    // A folder that is already open is not listed a second time, and its path is kept only once in
    // the open marks.
    if (position_of(tree.expanded, row.path)) return none();
    // The mark has to be set by the time the listing comes back: ready_file_tree ignores a listing
    // for a folder that is not marked open.
    tree.expanded.push_back(row.path);
    return {effect::None{}, effect::ListFileTree{tree.root, row.path}};
}

// Closes the folder at `at`: its rows and the open marks below it go.
void close_tree_folder(FileTreeState& tree, std::size_t at) {
    const std::string path = tree.rows[at].path;
    // The slash keeps siblings with a longer name open: closing "src" drops the mark of "src/app"
    // but not that of "src2".
    const std::string prefix = path + "/";
    std::erase_if(tree.expanded,
                  [&](const std::string& p) { return p == path || p.starts_with(prefix); });
    // Both numbers are taken before the rows are erased, since the selection is corrected by them
    // afterwards. With the folder at 2 and end at 6, rows 3 to 5 go and removed is 3: a selection
    // at 4 falls back to the folder at 2, one at 7 becomes 4 and still means the same row.
    std::size_t end = subtree_end(tree, at);
    std::size_t removed = end - at - 1;
    tree.rows.erase(tree.rows.begin() + static_cast<std::ptrdiff_t>(at + 1),
                    tree.rows.begin() + static_cast<std::ptrdiff_t>(end));
    if (tree.selected > at && tree.selected < end)
        tree.selected = at;
    else if (tree.selected >= end)
        tree.selected -= removed;
}

// Called by char_key for Ctrl with a letter from a to t. Ctrl+B, Ctrl+P and Ctrl+R are taken there
// first and never get here.
Effects ctrl_letter(AppState& st, ReadyState& r, const KeyInput& key, Ctx& cx) {
    switch (key.ch) {
        case 'a': {
            // One expanded run is enough to collapse them all; they are expanded only when every
            // one is collapsed.
            bool any_open = std::any_of(r.agent_runs.begin(), r.agent_runs.end(),
                                        [](const AgentRun& a) { return !a.collapsed; });
            for (auto& a : r.agent_runs) a.collapsed = any_open;
            return none();
        }
        case 'c':
            return {effect::Quit{}};
        case 'd': {
            // The overlays are closed before the state is put away, so the saved copy holds no
            // open popup, picker or password.
            r.model_popup_open = false;
            close_account_panel(r);
            r.session_picker.reset();
            // r refers to the screen inside st, so the number is read first and the state is moved
            // out before st is handed to open_dashboard. r must not be used after that.
            auto next = r.next_result_num;
            ReadyState saved = std::move(r);
            open_dashboard(st, std::move(saved), next);
            return {effect::None{}, effect::Command{op::AgentList{}},
                    effect::Command{op::McpList{}}, effect::Command{op::SkillList{}}};
        }
        case 'e':
            return toggle_session_picker(r);
        case 'f':
            r.search_open = !r.search_open;
            if (!r.search_open) {
                r.search_query.clear();
                r.search_index = 0;
            }
            return none();
        case 'g': {
            // Wipes the password before the whole chat state is parked in gov.saved.
            close_account_panel(r);
            GovernanceState gov;
            // The state has to be moved into gov before st.screen is assigned, because the
            // assignment replaces the object r refers to.
            gov.saved = std::move(r);
            st.screen = std::move(gov);
            return cmd(op::SetMode{InteractionMode::Governance});
        }
        case 'm':
            // Ctrl+M alone does nothing here; the popup needs Alt as well. Alt+M without Ctrl is
            // handled in char_key with the same steps.
            if (key.alt) {
                r.model_popup_open = !r.model_popup_open;
                close_account_panel(r);
                r.session_picker.reset();
            }
            return none();
        case 's':
            if (r.settings_open)
                close_account_panel(r);
            else
                r.settings_open = true;
            return none();
        case 't':
            toggle_thinking_cells(r.transcript.cells.edit());
            return none();
        default:
            (void)cx;
            return none();
    }
}

// The character goes to the first taker in this order: account panel, search line, prompt line.
// With the panel open but its form closed, only "s" and "o" are commands; other characters pass on
// to the search or the prompt.
Effects type_char(ReadyState& r, char32_t c) {
    auto piece = text::encode(c);
    if (r.settings_open) {
        if (!r.login_form_open && c == 's') {
            r.login_form_open = true;
            r.login_email.clear();
            r.login_password.clear();
            r.login_focus_password = false;
            return none();
        }
        if (!r.login_form_open && c == 'o') return {effect::None{}, effect::Logout{}};
        if (r.login_form_open) {
            focused_login_field(r) += piece;
            return none();
        }
    }
    if (r.search_open) {
        r.search_query += piece;
        search_refresh(r);
        return none();
    }
    // Completion starts only for a slash typed at the very start of the line; anywhere else it is
    // an ordinary character.
    if (c == '/' && r.cursor == 0 && !r.mention) {
        r.cursor = text::insert_at(r.input, 0, "/");
        r.slash_completion = SlashCompletion{"", 0, true};
        return none();
    }
    if (c == '@') {
        r.slash_completion.reset();
        // Only an "@" at the start or after white space opens the picker, so "a@b" stays plain
        // text and falls through to the ordinary insertion below.
        if (r.cursor == 0 || text::is_white_space(text::char_before(r.input, r.cursor))) {
            MentionState m;
            // The anchor is the offset of the "@" itself, so it is taken before the insertion
            // moves the cursor past it.
            m.anchor = r.cursor;
            r.cursor = text::insert_at(r.input, r.cursor, piece);
            r.mention = std::move(m);
            return none();
        }
    }
    r.cursor = text::insert_at(r.input, r.cursor, piece);
    if (r.slash_completion && r.slash_completion->visible)
        update_completion_query(r);
    else if (r.mention && r.cursor >= r.mention->anchor)
        refilter_mention(r);
    return none();
}

Effects char_key(AppState& st, ReadyState& r, const KeyInput& key, Ctx& cx) {
    char32_t c = key.ch;
    // Tested ahead of the general Ctrl branch below, whose range a to t also includes p, r and b
    // but whose handler has no case for them.
    if (c == 'p' && key.ctrl) {
        r.plan_overlay_open = !r.plan_overlay_open;
        r.error_log_open = false;
        r.help_open = false;
        return none();
    }
    if (c == 'r' && key.ctrl) {
        r.error_log_open = !r.error_log_open;
        r.error_log_scroll = 0;
        r.plan_overlay_open = false;
        return none();
    }
    if (c == '?') {
        // "?" is typed wherever text is being entered; on an empty line it toggles help.
        bool typing =
            !key.ctrl && !key.alt && (form_takes_text(r) || r.search_open || !r.input.empty());
        if (!typing) {
            r.help_open = !r.help_open;
            return none();
        }
    }
    if (c == 'b' && key.ctrl) return toggle_file_tree(r);
    // A Ctrl combination without a binding is swallowed, as is one with Alt below, so neither ends
    // up as text in the prompt.
    if (key.ctrl) {
        if (c >= 'a' && c <= 't') return ctrl_letter(st, r, key, cx);
        return none();
    }
    if (key.alt) {
        if (c == 'm') {
            r.model_popup_open = !r.model_popup_open;
            close_account_panel(r);
            r.session_picker.reset();
        }
        return none();
    }
    return type_char(r, c);
}

// Each press undoes one thing, the first that applies, so the order of the branches is the order
// of priority. Clearing the prompt line comes last, when nothing else is open or pending.
Effects esc_key(ReadyState& r, Ctx& cx) {
    if (completion_drawn(r)) {
        // Only hidden, not dropped: type_char leaves a hidden completion alone, so further typing
        // does not bring it back. A new "/" at the start of the line or Tab on a partial command
        // does.
        r.slash_completion->visible = false;
    } else if (r.session_picker && r.session_picker->menu_open) {
        r.session_picker->menu_open = false;
    } else if (r.session_picker) {
        r.session_picker.reset();
    } else if (r.settings_open) {
        // Leaving the form takes one press and leaves the panel open; the next press closes the
        // panel.
        if (r.login_form_open) {
            r.login_form_open = false;
            r.login_email.clear();
            r.login_password.clear();
        } else {
            close_account_panel(r);
        }
    } else if (r.model_popup_open) {
        r.model_popup_open = false;
    } else if (r.file_tree) {
        r.file_tree.reset();
    } else if (r.plan_overlay_open) {
        r.plan_overlay_open = false;
    } else if (r.error_log_open) {
        r.error_log_open = false;
    } else if (r.mention) {
        r.mention.reset();
    } else if (r.scope_prompt_pending) {
        r.scope_prompt_pending = false;
        r.proposed_scope.clear();
        // The status line is cleared only if it still shows this question's own hint, so an
        // unrelated message stays.
        if (r.status_line == kEnterAgainForScope) r.status_line.reset();
        return cmd(op::ScopeCreateReject{});
    } else if (r.plan_approval_pending) {
        // Unlike the scope question above, this sends nothing to the engine, and the mode stays as
        // it is.
        r.plan_approval_pending = false;
        if (r.status_line == kEnterAgainForPlan) r.status_line.reset();
        cx.notice(r.transcript, "Plan approval cancelled. You can continue refining the plan.");
    } else if (r.help_open) {
        r.help_open = false;
    } else if (r.search_open) {
        r.search_open = false;
        r.search_query.clear();
        r.search_index = 0;
    } else {
        r.input.clear();
        r.cursor = 0;
    }
    return none();
}

Effects accept_mention(ReadyState& r) {
    // Taken out and reset first, so the picker closes even when there is no candidate to insert.
    auto m = std::move(*r.mention);
    r.mention.reset();
    if (m.selected < m.candidates.size() && r.input.size() >= m.anchor) {
        // What is replaced runs from the "@" up to the cursor, held within the input and never
        // ending before the anchor. In "see @re now" with anchor 4 and cursor 7, inserting "x.cpp"
        // gives "see x.cpp now" with the cursor at 9. The "@" goes too, so it remains only if
        // insert_text brings its own.
        auto end = std::min<std::size_t>(r.cursor, r.input.size());
        if (end < m.anchor) end = m.anchor;
        const auto& insert = m.candidates[m.selected].insert_text;
        r.input.replace(m.anchor, end - m.anchor, insert);
        r.cursor = m.anchor + insert.size();
    }
    return none();
}

// Tab or Enter in the open completion list: the chosen command and a blank replace the input.
Effects accept_slash_completion(ReadyState& r) {
    auto list = matching_commands(r.slash_completion->query);
    // The list is built again from the same query the selection was made on. If the index is out
    // of range the input stays as typed and only the popup closes.
    if (r.slash_completion->selected < list.size()) {
        r.input = "/" + std::string(list[r.slash_completion->selected]->name) + " ";
        r.cursor = r.input.size();
    }
    r.slash_completion.reset();
    return none();
}

Effects tab_key(ReadyState& r, bool back) {
    if (r.login_form_open) {
        r.login_focus_password = !r.login_focus_password;
        return none();
    }
    if (completion_drawn(r)) return accept_slash_completion(r);
    if (r.mention) return accept_mention(r);
    // Leading blanks only: a trailing space after "/mode" still asks for its options.
    auto trimmed = text::trim_start(r.input);
    // Tab on a slash line tries to complete it; if there is nothing to add, it falls through to
    // the mode switch at the end.
    if (text::trim(trimmed).starts_with('/')) {
        auto space = trimmed.find(' ');
        if (space != std::string_view::npos) {
            auto word = trimmed.substr(1, space - 1);
            if (const auto* command = find_command_word(word)) {
                auto options = usage_options(command->usage);
                auto arg = text::trim(trimmed.substr(space + 1));
                // Only an absent or unknown argument is replaced, by the first option: "/mode xy"
                // becomes "/mode " and that option. An argument that is already a listed option is
                // left alone, and Tab then changes the mode.
                if (!options.empty() && (arg.empty() || !position_of(options, arg))) {
                    r.input = "/" + std::string(word) + " " + options.front();
                    r.cursor = r.input.size();
                    return none();
                }
            }
        } else if (text::trim(trimmed).size() > 1) {
            auto prefix = text::trim(trimmed).substr(1);
            auto list = matching_commands(prefix);
            // A single match is filled in at once, several open the popup, and none leaves the
            // line as it is. A bare "/" does not get this far, because of the size check.
            if (list.size() == 1) {
                r.input = "/" + std::string(list.front()->name) + " ";
                r.cursor = r.input.size();
                return none();
            }
            if (list.size() > 1) {
                r.slash_completion = SlashCompletion{std::string(prefix), 0, true};
                return none();
            }
        }
    }
    // While a plan waits for its answer, Tab leaves the mode alone; approving the plan sets it to
    // Ask.
    if (r.plan_approval_pending) return none();
    r.mode = back ? previous_mode(r.mode) : next_mode(r.mode);
    // The mode shown is the mode in force: the engine hears of the switch at once, so a run
    // going on (an agent, a background run) judges its next call by it.
    return cmd(op::SetMode{r.mode});
}

Effects backspace_key(ReadyState& r) {
    if (form_takes_text(r)) {
        text::pop_char(focused_login_field(r));
        return none();
    }
    if (r.search_open) {
        text::pop_char(r.search_query);
        search_refresh(r);
        return none();
    }
    if (r.mention) {
        auto start = text::prev_boundary(r.input, r.cursor);
        // Tells whether the character to be deleted belongs to the mention. With the anchor at 4,
        // a cursor at 7 shortens the query and one at 5 deletes the "@" itself, both with the
        // picker kept; with the cursor at 4 the character lies before the "@" and the picker
        // closes.
        if (r.mention->anchor < r.cursor && start >= r.mention->anchor) {
            r.cursor = text::erase_before(r.input, r.cursor);
            refilter_mention(r, true);
        } else {
            r.mention.reset();
            r.cursor = text::erase_before(r.input, r.cursor);
        }
        return none();
    }
    if (!r.slash_completion || !r.slash_completion->visible) {
        r.cursor = text::erase_before(r.input, r.cursor);
        return none();
    }
    // Here the deletion would reach the leading slash, so the command is over and the popup goes
    // with it.
    if (r.cursor < 2) {
        r.slash_completion.reset();
        r.input.clear();
        r.cursor = 0;
        return none();
    }
    r.cursor = text::erase_before(r.input, r.cursor);
    update_completion_query(r);
    return none();
}

// The selection stops at both ends instead of wrapping. An index beyond the rows is put back to
// the first one.
void tree_move(FileTreeState& tree, bool down) {
    if (tree.rows.empty()) return;
    if (tree.selected >= tree.rows.size())
        tree.selected = 0;
    else if (down && tree.selected + 1 < tree.rows.size())
        ++tree.selected;
    else if (!down && tree.selected > 0)
        --tree.selected;
}

// The arrows belong to the first open element in this order: completion, session menu, session
// list, model popup, file tree, mention list, search. Only when none of them takes the key does it
// scroll the transcript.
Effects up_down_key(ReadyState& r, const KeyInput& key, Instant now) {
    bool down = key.code == KeyCode::Down;
    if (completion_drawn(r)) {
        auto& sel = r.slash_completion->selected;
        if (down) {
            auto n = matching_command_count(r.slash_completion->query);
            sel = std::min<std::uint64_t>(sel + 1, n > 0 ? n - 1 : 0);
        } else if (sel > 0) {
            --sel;
        }
        return none();
    }
    if (r.session_picker && r.session_picker->menu_open) {
        auto& p = *r.session_picker;
        // The menu has two actions, 0 and 1, so Down can set 1 directly.
        if (down)
            p.action = 1;
        else if (p.action > 0)
            --p.action;
        return none();
    }
    if (r.session_picker) {
        auto& p = *r.session_picker;
        if (p.rows.empty()) return none();
        if (down) {
            if (p.selected + 1 < p.rows.size()) ++p.selected;
            // Keeps the selection inside a window of eight rows: moving to row 8 with
            // first_visible at 0 makes it 1, and rows 1 to 8 show.
            if (p.selected >= p.first_visible + 8) p.first_visible = p.selected - 7;
        } else {
            if (p.selected > 0) --p.selected;
            if (p.selected < p.first_visible) p.first_visible = p.selected;
        }
        return none();
    }
    if (r.model_popup_open && !r.models.empty()) {
        // This list wraps. With three models, Down from 2 gives 0, and Up from 0 gives (0 + 3 - 1)
        // % 3 = 2; adding n first keeps the unsigned value from going below zero. A current model
        // that is not in the list counts as the first for Down, while Up goes to the last.
        auto pos = position_of(r.models, r.model);
        auto n = r.models.size();
        std::size_t next;
        if (down)
            next = pos ? (*pos + 1) % n : (n > 1 ? 1 : 0);
        else
            next = pos ? (*pos + n - 1) % n : n - 1;
        r.model = r.models[next];
        // The switch is sent on each arrow press; there is no separate step to confirm it.
        return cmd(op::SwitchModel{r.model});
    }
    if (r.file_tree) {
        tree_move(*r.file_tree, down);
        return none();
    }
    if (!r.mention) {
        if (r.search_open) {
            search_step(r, down);
            return none();
        }
        auto lines = transcript_line_count(r.transcript);
        return down ? scroll_down_key(r, key, lines, now) : scroll_up_key(r, key, lines, now);
    }
    auto& m = *r.mention;
    if (!m.candidates.empty()) {
        if (down)
            m.selected = std::min<std::size_t>(m.selected + 1, m.candidates.size() - 1);
        else if (m.selected > 0)
            --m.selected;
    }
    return none();
}

// With the tree open, Right opens a closed folder and Left closes an open one. Left on a file or a
// closed folder moves the selection to its parent. Without the tree both move the cursor in the
// prompt.
Effects left_right_key(ReadyState& r, bool right) {
    if (r.file_tree) {
        auto& tree = *r.file_tree;
        if (tree.selected >= tree.rows.size()) return none();
        const auto& row = tree.rows[tree.selected];
        auto pos = position_of(tree.expanded, row.path);
        if (right) {
            if (row.is_dir && !pos) return open_tree_folder(tree, tree.selected);
        } else if (row.is_dir && pos) {
            close_tree_folder(tree, tree.selected);
        } else if (row.depth > 0) {
            // The parent is found by its path: from "src/app/x.cpp" the row "src/app" is looked
            // up. If there is no such row, the selection stays.
            auto slash = row.path.rfind('/');
            if (slash != std::string::npos) {
                auto parent = row.path.substr(0, slash);
                for (std::size_t i = 0; i < tree.rows.size(); ++i)
                    if (tree.rows[i].path == parent) {
                        tree.selected = i;
                        break;
                    }
            }
        }
        return none();
    }
    // The cursor is a byte offset, so it moves by character boundaries and not by one.
    r.cursor =
        right ? text::next_boundary(r.input, r.cursor) : text::prev_boundary(r.input, r.cursor);
    return none();
}

}  // namespace

// The screen must already be ReadyState: the pointer is used unchecked. The error log sees each
// key first, and a key it takes goes no further.
Effects ready_key(AppState& st, const KeyInput& key, Ctx& cx) {
    auto& r = *st.as<ReadyState>();
    if (error_log_key(r, key)) return none();
    switch (key.code) {
        case KeyCode::Char:
            return char_key(st, r, key, cx);
        case KeyCode::Esc:
            return esc_key(r, cx);
        case KeyCode::Tab:
            return tab_key(r, key.shift);
        case KeyCode::Backspace:
            return backspace_key(r);
        case KeyCode::Delete:
            if (!r.search_open) text::erase_at(r.input, r.cursor);
            return none();
        case KeyCode::Up:
        case KeyCode::Down:
            return up_down_key(r, key, cx.now);
        case KeyCode::Left:
            return left_right_key(r, false);
        case KeyCode::Right:
            return left_right_key(r, true);
        case KeyCode::Home:
            r.cursor = 0;
            return none();
        case KeyCode::End:
            r.cursor = r.input.size();
            return none();
        case KeyCode::PageUp:
            page_up(r, transcript_line_count(r.transcript));
            return none();
        case KeyCode::PageDown:
            page_down(r, transcript_line_count(r.transcript));
            return none();
        case KeyCode::F:
        // Enter does nothing here; its work is done in ready_enter.
        case KeyCode::Enter:
            return none();
    }
    return none();
}

Effects ready_scroll(ReadyState& r, std::int16_t delta) {
    if (r.search_open) return ignored();
    wheel(r, delta, transcript_line_count(r.transcript));
    return none();
}

Effects ready_paste(ReadyState& r, std::string text) {
    // Keeps a password pasted into the open login form out of the prompt line.
    if (form_takes_text(r)) {
        focused_login_field(r) += text;
        return none();
    }

    r.cursor = text::insert_at(r.input, r.cursor, text);
    return none();
}

Effects ready_file_tree(ReadyState& r, msg::FileTreeListed listing) {
    // A listing can arrive after the tree was closed or opened again on another root; it is
    // dropped then.
    if (!r.file_tree || r.file_tree->root != listing.root) return ignored();
    auto& tree = *r.file_tree;
    std::size_t at = 0;
    std::uint64_t depth = 0;
    if (listing.folder.empty()) {
        // The top level is filled once per opened tree, so a repeated listing cannot throw away
        // folders opened since.
        if (tree.loaded) return ignored();
        tree.rows.clear();
        tree.loaded = true;
        tree.selected = 0;
        tree.first_visible = 0;
    } else {
        // The folder must still be on screen and open; a listing for a closed one is stale.
        auto it = std::find_if(tree.rows.begin(), tree.rows.end(), [&](const FileTreeRow& row) {
            return row.is_dir && row.path == listing.folder;
        });
        if (it == tree.rows.end() || !position_of(tree.expanded, listing.folder)) return ignored();
        std::size_t folder = static_cast<std::size_t>(it - tree.rows.begin());
        std::size_t end = subtree_end(tree, folder);
        if (end > folder + 1) {
            // Listed again: the new listing replaces the old rows.
            close_tree_folder(tree, folder);
            // close_tree_folder also removed the folder's own open mark, so it is set again. Marks
            // of folders below it stay gone, like their rows.
            tree.expanded.push_back(listing.folder);
        }
        // The new rows go directly under their folder and one level deeper: for a folder at row 2
        // with depth 1 they start at row 3 with depth 2.
        at = folder + 1;
        depth = tree.rows[folder].depth + 1;
    }
    std::vector<FileTreeRow> rows;
    rows.reserve(listing.entries.size());
    for (auto& e : listing.entries) {
        FileTreeRow row;
        row.name = std::move(e.name);
        row.path = std::move(e.relative_path);
        row.depth = depth;
        row.is_dir = e.is_dir;
        rows.push_back(std::move(row));
    }
    // Rows at or below the insertion point move down, and the selection moves with them: with at 3
    // and four new rows, a selection at 5 becomes 9. A selection on the folder itself is above
    // that point and stays.
    if (tree.selected >= at && !listing.folder.empty()) tree.selected += rows.size();
    tree.rows.insert(tree.rows.begin() + static_cast<std::ptrdiff_t>(at),
                     std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    // The names were moved out of the entries above, but the vector keeps its size, so the count
    // in the message is still right. An error takes precedence over the note about a cut listing.
    const std::string name = listing.folder.empty() ? std::string(".") : listing.folder;
    if (listing.error)
        r.status_line = "Cannot read folder " + name + ": " + *listing.error;
    else if (listing.cut)
        r.status_line = "Folder " + name +
                        " holds more entries than the tree lists; showing the first " +
                        std::to_string(listing.entries.size());
    return none();
}

void keep_tree_selection_in_view(FileTreeState& tree, std::uint16_t screen_height) {
    // Below three rows nothing is left inside the box, and the subtraction that follows would give
    // no usable height.
    if (screen_height < 3) return;
    const std::uint64_t rows = screen_height - 2u;  // the tree's box takes two rows
    // Scrolls just far enough: a height of 12 shows 10 rows, so a selection at 15 with
    // first_visible at 0 gives 6, and rows 6 to 15 show.
    if (tree.selected < tree.first_visible)
        tree.first_visible = tree.selected;
    else if (tree.selected >= tree.first_visible + rows)
        tree.first_visible = tree.selected - rows + 1;
}

Effects ready_file_preview(ReadyState& r, msg::FilePreviewRead preview) {
    // Accepts only the file chosen last. If another was opened while this one was being read, the
    // late result is dropped.
    if (!r.file_tree || r.file_tree->preview_path != preview.path) return ignored();
    if (preview.text)
        r.file_tree->preview = join(numbered_file_lines(*preview.text), "\n");
    else
        r.file_tree->preview = "[Cannot read file: " + preview.path + "]";
    return none();
}

// Like Esc, Enter serves the first thing that applies: login form, completion, session list, file
// tree, search, mention, the two pending questions, and only then the prompt line.
Effects ready_enter(AppState& st, Ctx& cx) {
    auto& r = *st.as<ReadyState>();
    if (r.settings_open && r.login_form_open) {
        // The effect is filled before the fields are cleared, as it is built from them.
        effect::Login login{r.login_email, r.login_password};
        r.login_email.clear();
        text::wipe(r.login_password);
        r.login_form_open = false;
        return {effect::None{}, std::move(login)};
    }
    if (completion_drawn(r)) {
        // A command name typed whole runs at once; a part of one is completed first.
        auto list = matching_commands(r.slash_completion->query);
        // The whole trimmed line is compared with the selected entry: with "mode" selected,
        // "/mode" goes on to be run while "/mod" is completed and waits for another Enter.
        auto sel = r.slash_completion->selected;
        if (sel >= list.size() || text::trim(r.input) != "/" + std::string(list[sel]->name))
            return accept_slash_completion(r);
        r.slash_completion.reset();
    }
    // An empty session list does not hold on to Enter; the key passes to the steps below.
    if (r.session_picker && !r.session_picker->rows.empty()) return session_picker_enter(r);
    if (r.file_tree) {
        auto& tree = *r.file_tree;
        if (tree.selected >= tree.rows.size()) return none();
        const auto& row = tree.rows[tree.selected];
        if (row.is_dir) return open_tree_folder(tree, tree.selected);
        // Records which file is wanted before the read is requested, since ready_file_preview
        // compares against it. The old preview is dropped so that it does not stand under the new
        // path.
        tree.preview_path = row.path;
        tree.preview.reset();
        return {effect::None{}, effect::ReadFilePreview{tree.root, row.path}};
    }
    if (r.search_open) {
        search_step(r, true);
        return none();
    }
    if (r.mention) {
        // Picked only from a list on screen; with none drawn the line is sent.
        if (!r.mention->candidates.empty() && r.mention->query.size() <= 60)
            return accept_mention(r);
        r.mention.reset();
    }
    if (r.scope_prompt_pending) {
        // Folders are made only for an Enter pressed once the question could be read.
        if (!cx.enter_answers(r.scope_prompt_shown_at)) {
            // This Enter does not answer the question, which stays pending; only the hint in the
            // status line is set or withdrawn.
            if (!cx.enter_waits())
                r.status_line = std::string(kEnterAgainForScope);
            else if (r.status_line == kEnterAgainForScope)
                r.status_line.reset();
            return none();
        }
        if (r.status_line == kEnterAgainForScope) r.status_line.reset();
        r.scope_prompt_pending = false;
        r.proposed_scope.clear();
        return cmd(op::ScopeCreateApprove{});
    }
    if (r.plan_approval_pending) {
        // The mode loosens only for an Enter pressed once the plan's question was there to
        // read: not one held down, typed ahead or pasted.
        if (!cx.enter_answers(r.plan_shown_at)) {
            if (!cx.enter_waits())
                r.status_line = std::string(kEnterAgainForPlan);
            else if (r.status_line == kEnterAgainForPlan)
                r.status_line.reset();
            return none();
        }
        // The pending flag is cleared before the switch, so one approval is acted on once and the
        // next Enter goes to the prompt line again.
        r.plan_approval_pending = false;
        r.status_line.reset();
        r.mode = InteractionMode::Ask;
        cx.notice(
            r.transcript,
            "Plan approved. Switched to Ask mode \u2014 you can now guide the implementation.");
        // The engine judges by the mode on the screen (a run still going meets Ask now): it is
        // told, as a switch by Tab tells it.
        return cmd(op::SetMode{InteractionMode::Ask});
    }

    if (r.input.empty()) return none();
    if (r.turn_open && !r.prompt_held()) {
        // The last turn is still ending: the line waits in the input and goes once it has;
        // Enter again sends it at once (an engine that never ends its turn holds nothing).
        hold_prompt(r);
        return none();
    }
    return send_input(st, cx);
}

// The line is copied, not moved, so it stays visible in the input while it waits.
void hold_prompt(ChatState& c) {
    c.held_line = c.input;
    c.status_line = std::string(kHeldLineNote);
}

Effects send_input(AppState& st, Ctx& cx) {
    auto& r = *st.as<ReadyState>();
    // The input is cleared explicitly because a moved-from string has no guaranteed content.
    // Dropping held_line as well ends the wait, so the same line is not held any longer.
    std::string line = std::move(r.input);
    r.input.clear();
    r.cursor = 0;
    r.held_line.reset();
    if (line.empty()) return none();
    // The line enters the transcript before the command runs, so whatever the command adds appears
    // below it. Slash commands are recorded like prompts.
    add_cell(r.transcript, cx.ids, cx.now, MessageRole::User, line);
    r.scroll = kFollowEnd;
    Effects out;
    if (!run_slash_command(st, text::trim(line), cx, out)) {
        // The state is fetched again instead of using r, because run_slash_command is given the
        // whole of st. For the same reason the lookup further down checks for null.
        auto& ready = *st.as<ReadyState>();
        ready.turn_cancelled = false;
        out = cmd(op::SubmitPrompt{expand_agent_mentions(line, ready.agent_runs), ready.mode});
    }
    // A submitted prompt is a running turn from this moment: the screen shows it and Esc
    // cancels it, even before the model sends anything.
    bool submits = std::any_of(out.begin(), out.end(), [](const Effect& e) {
        auto* c = std::get_if<effect::Command>(&e);
        return c && std::holds_alternative<op::SubmitPrompt>(c->op);
    });
    // The check looks at the effects and not at the kind of line, so a slash command that submits
    // a prompt opens a turn as well.
    if (auto* ready = st.as<ReadyState>(); submits && ready) {
        // Set before the state is moved into the streaming screen, so that it is carried along.
        // After the assignment ready must not be used.
        ready->turn_open = true;
        st.screen = start_stream(std::move(*ready), std::nullopt, true, cx.now);
    }
    return out;
}

}  // namespace zv::app_state::reducer
