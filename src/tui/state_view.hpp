// The picture the widgets draw, taken from the reducer's interface state.
#pragma once

#include "tui/view.hpp"

namespace zv::app_state {
struct AppState;
}

namespace zv::tui {

// The slash-command table of the reducer in the widgets' form.
const std::vector<view::CommandInfo>& command_infos();

// The transcript cells of the last frame's view, handed back after drawing: the next view takes
// them over instead of copying every cell of the state again, as long as their stamp holds.
struct ViewCells {
    std::uint64_t stamp = 0;
    std::vector<view::MessageCell> cells;
};

// Copies what the screens draw out of the state. The view is only valid for one frame (it holds
// copies, not references, so the state may change right after). With `reuse`, the cells kept by
// keep_cells are taken over when the state's cells have the same stamp.
view::AppView make_view(const app_state::AppState& state, ViewCells* reuse = nullptr);
void keep_cells(view::AppView& v, ViewCells& reuse);

}  // namespace zv::tui
