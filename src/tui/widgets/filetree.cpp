// The file tree panel at the left of the idle screen: the tree of the project's folders and
// files, and beside it the preview of the chosen file, one file line per row.
#include <algorithm>

#include "app_state/state.hpp"
#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"

namespace zv::tui {

namespace {

bool is_open(const app_state::FileTreeState& tree, const std::string& path) {
    return std::find(tree.expanded.begin(), tree.expanded.end(), path) != tree.expanded.end();
}

}  // namespace

std::uint16_t file_tree_column(std::uint16_t w, bool preview) {
    int p = std::min({std::max(w * 35 / 100, 24), std::max(w - 10, 0), 48});
    // A preview beside the tree gets room of its own: the column grows to three fifths of the
    // screen, leaving the conversation at least 30 columns.
    if (preview) p = std::max(p, std::min(w * 60 / 100, w - 30));
    return std::uint16_t(p);
}

void render_file_tree(Buffer& buf, Rect area, const app_state::FileTreeState& tree) {
    area = area.intersect(buf.area());
    if (area.empty()) return;
    buf.reset(area);
    Block box = rounded_block(pal::kHint, " Files ", pal::kMantle);
    box.render(buf, area);
    Rect in = box.inner(area);
    // The rows are the visible ones in display order: a closed folder holds none under it.
    const auto& rows = tree.rows;
    if (rows.empty() || in.empty()) return;
    std::size_t first = std::min<std::size_t>(tree.first_visible, rows.size() - 1);
    for (std::uint16_t y = 0; y < in.height && first + y < rows.size(); ++y) {
        std::size_t i = first + y;
        const auto& e = rows[i];
        std::string text(std::size_t(e.depth) * 2, ' ');
        text += e.is_dir ? (is_open(tree, e.path) ? "▾ " : "▸ ") : "  ";
        text += e.name;
        Style st = i == tree.selected ? fg_bg(pal::kBackground, pal::kAccent)
                                      : fg_bg(e.is_dir ? pal::kHint : pal::kText, pal::kMantle);
        buf.set_string(in.x, std::uint16_t(in.y + y), text, st, in.width);
    }
}

void render_file_tree_panel(Frame& f, Rect area, const app_state::FileTreeState& tree) {
    if (area.width < 20 || area.height < 3) return;
    int w = area.width;
    int c = w * 35 / 100;
    if (!tree.preview) {
        // The screen sized the column for the tree alone: it fills it, with no empty gap
        // between the tree and the conversation.
        render_file_tree(f.buf, area, tree);
        return;
    }
    auto parts =
        split_horizontal(area, {length(std::uint16_t(std::min(std::max(c, 20), 40))), min(1)});
    render_file_tree(f.buf, parts[0], tree);
    Rect right = parts[1].intersect(f.buf.area());
    if (right.empty()) return;
    f.buf.reset(right);
    std::string title =
        tree.preview_path ? " Preview: " + *tree.preview_path + " " : std::string(" Preview ");
    Block box = rounded_block(pal::kTeal, std::move(title), pal::kBackground);
    box.render(f.buf, right);
    Rect in = box.inner(right);
    std::uint16_t y = 0;
    // A file's lines are cut at the edge, as code reads best; a message about the file (it
    // could not be read) is wrapped, so it is never cut off.
    if (tree.preview->starts_with("[")) {
        Line message;
        message.add(*tree.preview, fg(pal::kText));
        for (const auto& row : wrap_line(message, in.width)) {
            if (y >= in.height) break;
            f.buf.set_line(in.x, std::uint16_t(in.y + y++), row, in.width);
        }
        return;
    }
    for (auto line : text_lines(*tree.preview)) {
        if (y >= in.height) break;
        f.buf.set_string(in.x, std::uint16_t(in.y + y++), line, fg(pal::kText), in.width);
    }
}

}  // namespace zv::tui
