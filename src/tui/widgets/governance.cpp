// The governance session screen: header, the plan's phase and progress, the task tree, the
// dispatched agents, the conversation and the input box. The conversation keeps each cell's line
// count so that a frame builds and wraps only the lines it shows.
#include <fmt/format.h>

#include <algorithm>

#include "app_state/approval_text.hpp"
#include "app_state/state.hpp"
#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"

namespace zv::tui {

namespace {

using types::GovPhase;
using types::GovTask;
using types::GovTaskStatus;
using view::MessageCell;
using view::Role;

const char* phase_name(GovPhase p) {
    switch (p) {
        case GovPhase::Discuss:
            return "Discuss";
        case GovPhase::Decompose:
            return "Decompose";
        case GovPhase::Scan:
            return "Scan";
        case GovPhase::Elaborate:
            return "Elaborate";
        case GovPhase::Execute:
            return "Execute";
        case GovPhase::Verify:
            return "Verify";
        case GovPhase::Remediate:
            return "Remediate";
        case GovPhase::Aligned:
            return "Aligned";
    }
    return "Discuss";
}

// A one-line role keeps a line break inside its text on the same line.
std::string one_line(std::string_view t) {
    std::string out(t);
    std::erase_if(out, [](char ch) { return ch == '\n' || ch == '\r'; });
    return out;
}

void cell_lines_into(std::vector<Line>& out, const MessageCell& c) {
    switch (c.role) {
        case Role::User:
            out.push_back(Line(" You> " + one_line(c.content), fg(pal::kAccent)));
            break;
        case Role::System:
            out.push_back(Line(" -- " + one_line(c.content), fg(pal::kGrey)));
            break;
        case Role::Tool:
            out.push_back(Line(" 🛠 " + one_line(c.content), fg(pal::kPeach)));
            break;
        case Role::Assistant:
            for (auto l : text_lines(c.content))
                out.push_back(Line(" Governance> " + std::string(l), fg(pal::kText)));
            break;
        case Role::Thinking:
            if (!c.collapsed)
                for (auto l : text_lines(c.content))
                    out.push_back(Line("   " + std::string(l), fg(pal::kGrey)));
            break;
    }
    out.emplace_back();
}

// Leading blanks dropped, as the word wrap of the conversation trims them from every row.
Line trim_leading(Line l) {
    for (auto& sp : l.spans) {
        auto p = sp.text.find_first_not_of(' ');
        if (p == std::string::npos) {
            sp.text.clear();
            continue;
        }
        sp.text.erase(0, p);
        break;
    }
    return l;
}

}  // namespace

struct TranscriptCache::Gov {
    struct Key {
        std::string id;
        std::uint64_t revision = 0;
        std::size_t size = 0;
        Role role = Role::System;
        bool collapsed = false;
        std::uint64_t rows = 0;  // wrapped, with the empty line after the cell
        bool same(const MessageCell& c) const {
            return revision == c.revision && size == c.content.size() && role == c.role &&
                   collapsed == c.collapsed && id == c.id;
        }
    };
    std::uint64_t stamp = 0;
    std::uint16_t width = 0;
    std::vector<Key> keys;
    std::vector<std::uint64_t> ends;  // wrapped rows up to and including each cell

    // Counts again only the cells that changed; nothing at all when the stamp and the width say
    // none did.
    void update(const std::vector<MessageCell>& cells, std::uint64_t new_stamp,
                std::uint16_t new_width) {
        if (new_stamp != 0 && new_stamp == stamp && new_width == width &&
            keys.size() == cells.size())
            return;
        if (new_width != width) keys.clear();
        stamp = new_stamp;
        width = new_width;
        keys.resize(cells.size());
        ends.resize(cells.size());
        std::uint64_t total = 0;
        std::vector<Line> built;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const auto& c = cells[i];
            auto& k = keys[i];
            // Cells without an id (tests, fixtures) are counted every time.
            if (c.id.empty() || !k.same(c)) {
                built.clear();
                cell_lines_into(built, c);
                std::uint64_t rows = 0;
                for (auto& line : built) rows += wrap_rows(trim_leading(std::move(line)), width);
                k = Key{c.id, c.revision, c.content.size(), c.role, c.collapsed, rows};
            }
            total += k.rows;
            ends[i] = total;
        }
    }
};

TranscriptCache::Gov& TranscriptCache::gov() {
    if (!gov_) gov_ = {new Gov, [](Gov* g) { delete g; }};
    return *gov_;
}

void task_tree_lines(const GovTask& t, std::size_t depth, std::vector<Line>& out,
                     std::size_t limit) {
    if (out.size() >= limit) return;
    const char* glyph = "☐";
    Color c = pal::kText;
    switch (t.status) {
        case GovTaskStatus::Pending:
            break;
        case GovTaskStatus::InProgress:
            glyph = "◎", c = pal::kYellow;
            break;
        case GovTaskStatus::Completed:
            glyph = "☑", c = pal::kGreen;
            break;
        case GovTaskStatus::Skipped:
            glyph = "⊗";
            break;
        case GovTaskStatus::Failed:
            glyph = "✕", c = pal::kRed;
            break;
    }
    Line l(std::string(2 * depth, ' ') + glyph + " ", fg(c));
    l.add(t.description, fg(c));
    l.add(t.agent_assigned ? " [" + *t.agent_assigned + "]" : std::string(), fg(pal::kGrey));
    out.push_back(std::move(l));
    for (const auto& child : t.children) {
        if (out.size() >= limit) return;
        task_tree_lines(child, depth + 1, out, limit);
    }
}

void render_governance_session(Frame& f, Rect area, const view::AppView& v,
                               TranscriptCache* cache) {
    if (area.empty() || !v.governance) return;
    const auto& g = *v.governance;
    const auto* plan = g.plan ? &g.plan->plan() : nullptr;
    // A question of the lead's, or a call of its that waits for approval, is drawn above the
    // input, as on the chat screen: the keys that answer it act only while it is seen.
    const std::uint16_t asked = v.question ? ask_user_height(*v.question, area.width) : 0;
    auto rows = split_vertical(area, {length(1), min(3), length(asked), length(3)});
    Buffer& buf = f.buf;
    if (v.question) {
        // Judged as the keys judge it (question_shown_whole): a Yes waits until all is shown.
        view::Question shown = *v.question;
        shown.not_whole = asked + app_state::kGovernanceOtherRows > area.height;
        render_ask_user(f, rows[2], shown);
    }

    // Header.
    Rect head = rows[0].intersect(buf.area());
    buf.set_style(head, Style{}.with_bg(pal::kPanel));
    Line header(" ⚡ Governance Mode ", fg(pal::kAccent, kBold));
    header.add(fmt::format("│ 🟩 {} ", plan ? phase_name(plan->phase) : "Discuss"),
               fg(pal::kTeal));
    header.add(fmt::format("│ {}{} ", plan ? plan->title : std::string("(no plan)"),
                           v.governance_streaming ? " ● streaming" : ""),
               fg(pal::kGrey));
    // The keys that act now: Esc stops a running turn rather than leaving, and Ctrl+E's session
    // list is named nowhere else on this screen.
    header.add(v.governance_turn_running ? " [Esc] Cancel " : " [Esc] Exit  [Ctrl+E] Sessions ",
               fg(pal::kGrey));
    render_line(buf, head, header);

    auto cols = split_horizontal(rows[1], {percent(35), percent(65)});

    // Left column: phase box, task tree, agents.
    Block left;
    left.borders = kRight;
    left.border_style = fg(pal::kGrey);
    left.background = Style{}.with_bg(pal::kPanel);
    left.render(buf, cols[0]);
    auto parts = split_vertical(left.inner(cols[0]), {length(3), min(1), length(3)});
    std::vector<Line> phase;
    if (!plan) {
        phase.push_back(Line(" 💬 DISCUSS — Discussing requirements", fg(pal::kGrey)));
    } else {
        std::uint64_t total = plan->root.leaf_count(), done = plan->root.completed_leaf_count();
        std::uint64_t pct = 0, filled = 0;
        if (total > 0) {
            pct = done * 100 / total;
            std::uint64_t prod = done > UINT64_MAX / 16 ? UINT64_MAX : done * 16;
            filled = std::min<std::uint64_t>(prod / total, 16);
        }
        phase.push_back(Line(std::string(" 🎯 ") + phase_name(plan->phase), fg(pal::kTeal, kBold)));
        std::string bar;
        for (std::uint64_t i = 0; i < 16; ++i) bar += i < filled ? "█" : "░";
        Line l(" ");
        l.add(bar, fg(pal::kGreen));
        l.add(fmt::format(" {}/{} ({}%)", done, total, pct), fg(pal::kGrey));
        phase.push_back(std::move(l));
    }
    render_paragraph(buf, parts[0], phase, std::nullopt, false);
    if (plan) {
        std::vector<Line> tasks{Line(" 📋 Tasks", fg(pal::kGrey, kBold))};
        task_tree_lines(plan->root, 0, tasks, parts[1].height);
        render_paragraph(buf, parts[1], tasks, std::nullopt, false);
    }
    std::vector<Line> agents{Line(" 🤖 Agents", fg(pal::kViolet, kBold))};
    if (g.agent_cards.empty()) agents.push_back(Line("   (no agents dispatched)", fg(pal::kGrey)));
    for (const auto& a : g.agent_cards) {
        if (agents.size() >= parts[2].height) break;
        const char* glyph = "⏳";
        Color c = pal::kGrey;
        if (a.status == "failed")
            glyph = "❌", c = pal::kRed;
        else if (a.status == "completed")
            glyph = "✅", c = pal::kGreen;
        else if (a.status == "running")
            glyph = "🏃", c = pal::kYellow;
        Line l(std::string("   ") + glyph + " ");
        l.add(a.agent_name, fg(c));
        l.add(a.produced_files.empty() ? std::string() : " → " + a.produced_files.front(),
              fg(pal::kGrey));
        agents.push_back(std::move(l));
    }
    render_paragraph(buf, parts[2], agents, std::nullopt, false);

    // Right column: the conversation.
    Block right;
    right.border_style = fg(pal::kGrey);
    right.background = Style{}.with_bg(pal::kPanel);
    right.render(buf, cols[1]);
    Rect in = right.inner(cols[1]).intersect(buf.area());
    const auto& cells = v.cells();
    if (!in.empty() && cells.empty()) {
        if (cache) cache->extent = TranscriptCache::Extent{0, 0, {}};
        render_paragraph(buf, in,
                         {Line(" Welcome to Governance Mode.", fg(pal::kGrey)),
                          Line(" Describe your project goals and I'll help you plan and execute.",
                               fg(pal::kGrey))},
                         std::nullopt, false);
    } else if (!in.empty()) {
        TranscriptCache::Gov local;
        TranscriptCache::Gov& gc = cache ? cache->gov() : local;
        gc.update(cells, v.transcript_stamp, in.width);
        // Offsets count wrapped rows, as in the chat transcript: following the end shows the
        // last row, and a scrolled view stops at the last full view.
        const std::uint64_t n = gc.ends.empty() ? 0 : gc.ends.back();
        const std::uint64_t h = in.height;
        const std::uint64_t last_page = n > h ? n - h : 0;
        const std::uint64_t skip =
            v.scroll == app_state::kFollowEnd ? last_page : std::min(v.scroll, last_page);
        if (cache) cache->extent = TranscriptCache::Extent{last_page, last_page, {}};
        auto ci =
            std::size_t(std::upper_bound(gc.ends.begin(), gc.ends.end(), skip) - gc.ends.begin());
        std::uint64_t row_no = ci == 0 ? 0 : gc.ends[ci - 1];
        std::uint16_t y = in.y;
        std::vector<Line> built;
        for (; ci < cells.size() && y < in.bottom(); ++ci) {
            built.clear();
            cell_lines_into(built, cells[ci]);
            for (auto& line : built) {
                if (y >= in.bottom()) break;
                for (const auto& r : wrap_line(trim_leading(std::move(line)), in.width)) {
                    if (y >= in.bottom()) break;
                    if (row_no++ < skip) continue;
                    buf.set_line(in.x, y++, r, in.width);
                }
            }
        }
    }

    // Input box.
    Block box;
    box.border_style = fg(pal::kHint);
    box.title = " Governance> ";
    box.render(buf, rows[3]);
    Rect line = box.inner(rows[3]);
    if (v.input.empty() && g.ctrl_c_hint) {
        render_line(buf, line,
                    Line(" " + std::string(app_state::kCtrlCWhileRunning), fg(pal::kAccent)));
    } else if (v.input.empty()) {
        render_line(buf, line,
                    Line(" Type your message... [Enter to send, Esc to exit]", fg(pal::kGrey)));
    } else {
        std::size_t c = std::min<std::size_t>(v.cursor, v.input.size());
        Line l(v.input.substr(0, c), fg(pal::kText));
        l.add(" ", fg_bg(pal::kBackground, pal::kText));
        l.add(v.input.substr(c), fg(pal::kText));
        render_line(buf, line, l);
    }
}

}  // namespace zv::tui
