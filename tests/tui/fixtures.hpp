// Views of the interface state that the widget tests and the render benchmark draw.
#pragma once

#include <string>
#include <vector>

#include "tui/view.hpp"

namespace zv::test {

// The slash-command table as the reducer defines it.
const std::vector<tui::view::CommandInfo>& command_table();

// A conversation with every kind of cell: wide characters, emoji, tool calls and an edit diff.
tui::view::AppView rich_view();

// n messages cycling through user text, assistant text, collapsed tool calls and edits.
std::vector<tui::view::MessageCell> long_transcript(std::size_t n);

}  // namespace zv::test
