// Views of the interface state that the widget tests and the render benchmark draw.
#pragma once

#include <string>
#include <vector>

#include "app_state/state.hpp"
#include "tui/view.hpp"

namespace zv::test {

// The slash-command table as the reducer defines it.
const std::vector<tui::view::CommandInfo>& command_table();

// A conversation with every kind of cell: wide characters, emoji, tool calls and an edit diff.
tui::view::AppView rich_view();

// n messages cycling through user text, assistant text, collapsed tool calls and edits.
std::vector<tui::view::MessageCell> long_transcript(std::size_t n);

// A project tree: a folder 数据 opened with `files` files, the file "README 🚀.md" previewed
// when `preview` is set.
app_state::FileTreeState file_tree_state(std::size_t files, bool preview);

// The dashboard on `tab` with `rows` rows per list (at least 3: a running agent, a governance-only
// one, wide names) and `results` agent results; the second row selected and expanded.
app_state::DashboardState dashboard_state(app_state::DashboardTab tab, std::size_t rows,
                                          std::size_t results);

// A three-level plan of about `tasks` tasks (at least 7) with agents assigned.
types::GovPlan governance_plan(std::size_t tasks);
// The governance screen: no plan, or the plan and three agents; `cells` conversation cells
// cycling through the roles.
app_state::GovernanceState governance_state(bool with_plan, std::size_t cells,
                                            std::size_t tasks = 7);
// A view of the governance state, as make_view gives it.
tui::view::AppView governance_view(const app_state::GovernanceState& g);

// The wizard at `step`, with wide characters in its answers.
app_state::WizardState wizard_state(app_state::WizardStep step, std::string input);

}  // namespace zv::test
