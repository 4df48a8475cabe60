// The picture the widgets draw, taken from the reducer's interface state.
#pragma once

#include "tui/view.hpp"

namespace zv::app_state {
struct AppState;
}

namespace zv::tui {

// The slash-command table of the reducer in the widgets' form.
const std::vector<view::CommandInfo>& command_infos();

// Takes what the screens draw out of the state. Small fields are copied; the transcript's cells
// and the large lists are read in place, so the view is valid only while the state it was made
// from is unchanged (one frame).
view::AppView make_view(const app_state::AppState& state);

}  // namespace zv::tui
