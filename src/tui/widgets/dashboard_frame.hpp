// What the three dashboard tabs share: the frame with its tab strip and footer, the list window,
// the row conventions, the centred popup and the form's field lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_state/state.hpp"
#include "tui/layout.hpp"
#include "tui/output.hpp"

namespace zv::tui::dash {

// The main area between the tab strip and the footer; the strip is drawn here.
Rect draw_frame(Frame& f, Rect area, const app_state::DashboardState& d, std::size_t count);
void draw_footer(Frame& f, Rect area, std::string_view text);

// The rows [first, end) of a list of n rows shown in `visible` rows.
struct Window {
    std::size_t first = 0, end = 0;
};
Window list_window(std::size_t n, std::uint64_t scroll, std::size_t visible);

// Background and name colours of a row.
Style row_bg(bool selected);
Style name_style(bool selected);
Line governance_marker(bool selected);

// Clears and frames the popup of height h centred in the main area; returns its inner area.
Rect popup(Frame& f, Rect main, std::uint16_t h, Color border, std::string title,
           std::optional<Color> bg = pal::kPanel);

struct FormField {
    std::string_view label;
    std::uint16_t index;
    std::string_view value;
};
std::vector<Line> form_field_lines(const std::vector<FormField>& fields, bool editing,
                                   std::uint64_t form_field);

// A detail text split at line feeds (a carriage return before one dropped).
std::vector<std::string_view> detail_lines(std::string_view text);

inline constexpr std::string_view kFormFooter = " [Enter] Save  [Esc] Cancel  [Tab] Focus fields";

}  // namespace zv::tui::dash
