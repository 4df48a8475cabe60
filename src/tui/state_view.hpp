// The picture the widgets draw, taken from the reducer's interface state.
#pragma once

#include "tui/view.hpp"

namespace zv::app_state {
struct AppState;
}

namespace zv::tui {

// The slash-command table of the reducer in the widgets' form.
const std::vector<view::CommandInfo>& command_infos();

// Copies what the screens draw out of the state. The view is only valid for one frame (it holds
// copies, not references, so the state may change right after).
view::AppView make_view(const app_state::AppState& state);

}  // namespace zv::tui
