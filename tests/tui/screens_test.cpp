// The wizard, file tree, settings, dashboards and governance screen: golden snapshots at 80×24
// and 120×40 (ZV_UPDATE_GOLDEN=1 rewrites them), the rules that matter checked cell by cell, and
// every screen drawn at every small size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "fixtures.hpp"
#include "golden.hpp"
#include "support/temp_dir.hpp"
#include "tui/widgets/widgets.hpp"

using namespace zv;
using namespace zv::tui;
using namespace zv::tui::view;
using app_state::DashboardFocus;
using app_state::DashboardTab;
using app_state::WizardStep;
using zv::test::expect_golden;
using zv::test::row;

namespace {

Buffer draw_screen(const AppView& v, std::uint16_t w, std::uint16_t h,
                   TranscriptCache* cache = nullptr) {
    Buffer b(Rect{0, 0, w, h});
    Frame f{b, std::nullopt};
    render_app(f, v, cache);
    if (v.screen != Screen::Ready && v.screen != Screen::Streaming) {
        EXPECT_FALSE(f.cursor) << "these screens draw their own cursor cells";
    }
    return b;
}

bool contains(const Buffer& b, std::string_view text) {
    return b.to_text().find(text) != std::string::npos;
}

// Everything a case needs to stay alive while its view points into it.
struct Scene {
    AppView v = zv::test::rich_view();
    app_state::FileTreeState tree;
    app_state::WizardState wizard;
    app_state::DashboardState dash;
    app_state::GovernanceState gov;
};

struct Case {
    const char* name;
    std::function<void(Scene&)> setup;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"wizard_edit",
         [](Scene& s) {
             s.wizard = zv::test::wizard_state(WizardStep::Name, "翻訳 bad name");
             s.v.screen = Screen::Wizard, s.v.wizard = &s.wizard;
         }},
        {"wizard_confirm",
         [](Scene& s) {
             s.wizard = zv::test::wizard_state(WizardStep::Confirm, "");
             s.v.screen = Screen::Wizard, s.v.wizard = &s.wizard;
         }},
        {"file_tree",
         [](Scene& s) {
             s.tree = zv::test::file_tree_state(4, false);
             s.v.file_tree = &s.tree;
         }},
        {"file_tree_preview",
         [](Scene& s) {
             s.tree = zv::test::file_tree_state(4, true);
             s.v.file_tree = &s.tree;
         }},
        {"settings",
         [](Scene& s) {
             s.v.settings_open = true, s.v.scope = {"src", "docs", "数据"};
         }},
        {"settings_signin_failed",
         [](Scene& s) {
             s.v.settings_open = true;
             s.v.login_form_open = true, s.v.login_focus_password = true;
             s.v.login_email = "ユーザー@example.com";
             s.v.login_password_bytes = 25;
             s.v.login_status = AppView::Status{"Login failed: Invalid credentials ❌", true};
         }},
        {"agents",
         [](Scene& s) {
             s.dash = zv::test::dashboard_state(DashboardTab::Agents, 4, 3);
             s.v.screen = Screen::Dashboard, s.v.dashboard = &s.dash;
         }},
        {"agents_form",
         [](Scene& s) {
             s.dash = zv::test::dashboard_state(DashboardTab::Agents, 4, 0);
             s.dash.form_open = true, s.dash.focus = DashboardFocus::Form, s.dash.form_field = 1;
             s.dash.form_name = "翻訳者-ja", s.dash.form_description = "Translates 🚀";
             s.dash.pending_target = "翻訳者-ja";
             s.v.screen = Screen::Dashboard, s.v.dashboard = &s.dash;
         }},
        {"agents_form_prompt_lines",  // a prompt of several lines is shown as lines
         [](Scene& s) {
             s.dash = zv::test::dashboard_state(DashboardTab::Agents, 4, 0);
             s.dash.form_open = true, s.dash.focus = DashboardFocus::Form, s.dash.form_field = 2;
             s.dash.form_name = "writer", s.dash.form_description = "Writes";
             s.dash.form_prompt = "You write.\nKeep it short.\n";
             s.dash.form_model = "default";
             s.dash.pending_target = "writer";
             s.v.screen = Screen::Dashboard, s.v.dashboard = &s.dash;
         }},
        {"agents_run",
         [](Scene& s) {
             s.dash = zv::test::dashboard_state(DashboardTab::Agents, 4, 0);
             s.dash.form_open = true, s.dash.focus = DashboardFocus::Form;
             s.dash.pending_target = "run:翻訳者-ja", s.dash.form_description = "README を翻訳";
             s.v.screen = Screen::Dashboard, s.v.dashboard = &s.dash;
         }},
        {"skills",
         [](Scene& s) {
             s.dash = zv::test::dashboard_state(DashboardTab::Skills, 4, 0);
             s.v.screen = Screen::Dashboard, s.v.dashboard = &s.dash;
         }},
        {"skills_detail",
         [](Scene& s) {
             s.dash = zv::test::dashboard_state(DashboardTab::Skills, 4, 0);
             s.dash.detail_text = "name: 部署-deploy\nrun_as: agent:翻訳者-ja\n\nDeploys 🚀\n";
             s.v.screen = Screen::Dashboard, s.v.dashboard = &s.dash;
         }},
        {"skills_form",
         [](Scene& s) {
             s.dash = zv::test::dashboard_state(DashboardTab::Skills, 4, 0);
             s.dash.form_open = true, s.dash.focus = DashboardFocus::Form, s.dash.form_field = 3;
             s.dash.form_name = "部署-deploy", s.dash.form_content = "Run ./deploy.sh 🚀";
             s.v.screen = Screen::Dashboard, s.v.dashboard = &s.dash;
         }},
        {"mcp",
         [](Scene& s) {
             s.dash = zv::test::dashboard_state(DashboardTab::McpServers, 4, 0);
             s.v.screen = Screen::Dashboard, s.v.dashboard = &s.dash;
         }},
        {"mcp_form",
         [](Scene& s) {
             s.dash = zv::test::dashboard_state(DashboardTab::McpServers, 4, 0);
             s.dash.form_open = true, s.dash.focus = DashboardFocus::Form, s.dash.form_field = 2;
             s.dash.form_name = "ファイル-fs", s.dash.form_command = "npx";
             s.dash.form_args = "-y @scope/server-fs /tmp/数据";
             s.v.screen = Screen::Dashboard, s.v.dashboard = &s.dash;
         }},
        {"governance_no_plan",
         [](Scene& s) {
             s.gov = zv::test::governance_state(false, 0);
             s.v = zv::test::governance_view(s.gov);
         }},
        {"governance_plan",
         [](Scene& s) {
             s.gov = zv::test::governance_state(true, 7);
             s.v = zv::test::governance_view(s.gov);
         }},
    };
    return all;
}

}  // namespace

TEST(ScreenGolden, EveryNewScreenAtTwoSizes) {
    for (const auto& c : cases())
        for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {120, 40}}) {
            Scene s;
            c.setup(s);
            expect_golden(std::string(c.name) + "_" + std::to_string(w) + "x" + std::to_string(h),
                          draw_screen(s.v, w, h));
        }
}

TEST(ScreenSizes, EveryScreenDrawsAtEverySmallSize) {
    for (const auto& c : cases())
        for (std::uint16_t w = 1; w <= 45; w += 2)
            for (std::uint16_t h = 1; h <= 14; ++h) {
                Scene s;
                c.setup(s);
                Buffer b = draw_screen(s.v, w, h);
                ASSERT_EQ(b.cells().size(), std::size_t(w) * h) << c.name;
            }
}

TEST(Wizard, CursorCellValidationAndSmallBody) {
    auto w = zv::test::wizard_state(WizardStep::Name, "abc");
    w.cursor = 1;
    AppView v;
    v.screen = Screen::Wizard, v.wizard = &w;
    Buffer b = draw_screen(v, 80, 24);
    // The box is centred in the middle 70 %: x from 12, rows 11 to 13; the text at (13, 12).
    EXPECT_EQ(b.at(13, 12).symbol + b.at(14, 12).symbol + b.at(15, 12).symbol, "abc");
    EXPECT_EQ(b.at(14, 12).style.bg, pal::kAccent);
    EXPECT_FALSE(b.at(13, 12).style.bg == pal::kAccent);
    EXPECT_TRUE(contains(b, "Name cannot be empty") == false);
    w.input = "Имя_агента-1";  // letters of another script pass
    EXPECT_FALSE(contains(draw_screen(v, 80, 24), "Only letters"));
    w.input = "a b";
    EXPECT_TRUE(contains(draw_screen(v, 80, 24), "Only letters"));
    w.step = WizardStep::Model, w.input.clear();
    EXPECT_FALSE(contains(draw_screen(v, 80, 24), "cannot be empty"));
    // System Prompt's step text is 29 bytes: a 28-column screen leaves the row empty.
    w.step = WizardStep::SystemPrompt;
    Buffer narrow = draw_screen(v, 28, 24);
    EXPECT_EQ(row(narrow, 1), std::string(28, ' '));
    EXPECT_NE(row(narrow, 2).find("Terminal too small"), std::string::npos);
    // A prompt of 61 characters is shown as 28 + "..." + 28.
    w.step = WizardStep::Confirm;
    w.system_prompt = std::string(30, 'a') + "X" + std::string(30, 'b');
    EXPECT_TRUE(
        contains(draw_screen(v, 120, 40), std::string(28, 'a') + "..." + std::string(28, 'b')));
}

TEST(FileTree, PanelWidthsMarksAndPreviewRows) {
    EXPECT_EQ(file_tree_column(100), 35);
    EXPECT_EQ(file_tree_column(60), 24);
    EXPECT_EQ(file_tree_column(200), 48);
    EXPECT_EQ(file_tree_column(30), 20);
    // With a preview the column grows, and the conversation keeps 30 columns.
    EXPECT_EQ(file_tree_column(80, true), 48);
    EXPECT_EQ(file_tree_column(60, true), 30);
    EXPECT_EQ(file_tree_column(200, true), 120);
    auto tree = zv::test::file_tree_state(3, true);
    tree.preview = "   1  first\n   2  second";
    Buffer b(Rect{0, 0, 150, 10});
    Frame f{b, std::nullopt};
    render_file_tree_panel(f, b.area(), tree);
    // 150 columns: a 40-column tree and the preview beside it, one file line per row.
    EXPECT_EQ(row(b, 0).find("╭ Files "), 0u);
    EXPECT_NE(row(b, 0).find("╭ Preview: README 🚀.md "), std::string::npos);
    EXPECT_NE(row(b, 1).find("   1  first"), std::string::npos);
    EXPECT_NE(row(b, 2).find("   2  second"), std::string::npos);
    EXPECT_NE(row(b, 2).find("▾ 数据"), std::string::npos);
    EXPECT_NE(row(b, 3).find("  ▸ 子目录"), std::string::npos);
    // A message about the file wraps instead of being cut.
    tree.preview = "[Cannot read file: docs/a-rather-long-name.md]";
    Buffer m(Rect{0, 0, 48, 10});
    Frame mf{m, std::nullopt};
    render_file_tree_panel(mf, m.area(), tree);
    std::string shown;
    for (std::uint16_t y = 1; y < 5; ++y) shown += row(m, y).substr(row(m, y).find("││") + 6);
    EXPECT_NE(shown.find("rather"), std::string::npos) << shown;
    EXPECT_NE(shown.find("name.md"), std::string::npos) << shown;
    // Without a preview the tree fills the column it was given.
    tree.preview.reset();
    Buffer full(Rect{0, 0, 28, 4});
    Frame ff{full, std::nullopt};
    render_file_tree_panel(ff, full.area(), tree);
    EXPECT_EQ(full.at(27, 0).symbol, "╮");
    // Scrolled past the end: only the last row.
    tree.first_visible = 1000;
    tree.preview.reset();
    Buffer c(Rect{0, 0, 40, 6});
    Frame g{c, std::nullopt};
    render_file_tree_panel(g, c.area(), tree);
    EXPECT_NE(row(c, 1).find("main.cpp"), std::string::npos);
    EXPECT_EQ(row(c, 2).find("main.cpp"), std::string::npos);
}

TEST(Settings, BoxGeometryAndThePasswordNeverDrawn) {
    AppView v = zv::test::rich_view();
    v.settings_open = true;
    Buffer b = draw_screen(v, 100, 40);
    EXPECT_EQ(b.at(22, 11).symbol, "╭");
    EXPECT_EQ(b.at(76, 27).symbol, "╯");  // 55 × 17
    v.login_form_open = true, v.login_password_bytes = 3;
    v.login_email = "me@example.com";
    b = draw_screen(v, 100, 40);
    EXPECT_EQ(b.at(22, 9).symbol, "╭");
    EXPECT_TRUE(contains(b, "Password:    ●●●"));
    EXPECT_FALSE(contains(b, "●●●●"));
    v.login_password_bytes = 25;
    EXPECT_TRUE(contains(
        draw_screen(v, 100, 40), std::string("Password:    ") + [] {
            std::string d;
            for (int i = 0; i < 20; ++i) d += "●";
            return d;
        }()));
    v.connected = false;
    EXPECT_TRUE(contains(draw_screen(v, 100, 40), "Disconnected"));
    v.screen = Screen::Streaming;
    EXPECT_FALSE(contains(draw_screen(v, 100, 40), "Disconnected"));
    EXPECT_EQ(draw_screen(v, 39, 40).to_text().find("Settings"), std::string::npos);
}

TEST(Dashboard, ListWindowsAndPopupsAtTheEdges) {
    auto d = zv::test::dashboard_state(DashboardTab::Agents, 5, 0);
    d.detail_text.reset();
    AppView v;
    v.screen = Screen::Dashboard, v.dashboard = &d;
    // A main area of 3 rows shows 2 agents (the window is one row shorter on this tab); the
    // governance marker under the third does not count.
    Buffer b = draw_screen(v, 80, 5);
    EXPECT_NE(row(b, 1).find("reviewer"), std::string::npos);
    EXPECT_NE(row(b, 2).find("翻訳者-ja"), std::string::npos);
    EXPECT_EQ(b.at(0, 2).style.bg, pal::kAccent);  // the selected row
    EXPECT_EQ(row(b, 3).find("planner"), std::string::npos);
    // A long name is drawn whole and the status follows it without a space.
    d.agents[0].name = std::string(25, 'n');
    EXPECT_TRUE(contains(draw_screen(v, 80, 5), std::string(25, 'n') + "running"));
    // The form popup on a 6-row main area starts on its first row and stops at the screen.
    d.form_open = true;
    Buffer p = draw_screen(v, 40, 8);
    EXPECT_EQ(row(p, 1).find("╭ New Agent "), 0u);
    EXPECT_EQ(row(p, 7).find(" [Enter] Save"), 0u);
    // run: exactly opens the dialog with an empty name; a shorter target is the edit form.
    d.pending_target = "run:";
    EXPECT_TRUE(contains(draw_screen(v, 80, 24), " Run Agent:  "));
    d.pending_target = "run";
    EXPECT_TRUE(contains(draw_screen(v, 80, 24), " Edit Agent "));
    // MCP rows: bullet, name between blanks, tool count, state.
    auto m = zv::test::dashboard_state(DashboardTab::McpServers, 3, 0);
    v.dashboard = &m;
    Buffer mb = draw_screen(v, 80, 24);
    EXPECT_EQ(row(mb, 1).find(" ●  server-00000  — 14 tools — Connected"), 0u);
    // The expanded server: its whole command line, then its tools, one not offered marked.
    EXPECT_NE(mb.to_text().find("     command: npx -y @scope/server-fs /tmp/数据"),
              std::string::npos);
    EXPECT_NE(mb.to_text().find("     • read_text"), std::string::npos);
    EXPECT_NE(mb.to_text().find("     ✗ read_file (not offered: a built-in tool has that name)"),
              std::string::npos);
    EXPECT_NE(mb.to_text().find(" ○  server-00002  — 0 tools — Disconnected"), std::string::npos);
    // A command line wider than the pane wraps under itself: its last argument is still shown.
    auto long_args = m.mcp_servers[1].args;
    m.mcp_servers[1].args.insert(m.mcp_servers[1].args.end(),
                                 {"--root", std::string(70, 'r'), "--last-argument-shown"});
    mb = draw_screen(v, 80, 24);
    EXPECT_NE(mb.to_text().find("--last-argument-shown"), std::string::npos) << mb.to_text();
    EXPECT_NE(mb.to_text().find("              " + std::string(20, 'r')), std::string::npos);
    m.mcp_servers[1].args = long_args;
    // A server that failed says so, with the same reason /mcp list gives, and so do its tools.
    m.mcp_servers[2].state = "failed: Timeout waiting for response";
    m.expanded_server = m.mcp_servers[2].name;
    m.expanded_tools = std::vector<types::McpToolInfo>{};
    mb = draw_screen(v, 100, 24);
    EXPECT_NE(
        mb.to_text().find(" ○  server-00002  — 0 tools — Failed: Timeout waiting for response"),
        std::string::npos);
    EXPECT_NE(mb.to_text().find("     tools: none (Failed: Timeout waiting for response)"),
              std::string::npos);
}

TEST(Governance, FollowModeScrollAndTheTaskTree) {
    auto g = zv::test::governance_state(true, 0);
    for (int i = 0; i < 25; ++i) {
        app_state::MessageCell c;
        c.role = types::MessageRole::System;
        c.content = "line " + std::to_string(i);
        c.id = "c" + std::to_string(i);
        g.transcript.cells.push_back(c);
    }
    AppView v = zv::test::governance_view(g);
    TranscriptCache cache;
    // 50 lines (each cell and its empty line) in a panel of 19 rows: the last 19 are shown.
    Buffer b = draw_screen(v, 100, 25, &cache);
    EXPECT_NE(row(b, 3).find("-- line 16"), std::string::npos) << b.to_text();
    EXPECT_NE(row(b, 19).find("-- line 24"), std::string::npos);
    // The drawn extent, in wrapped rows: a scrolled view stops at the last full view.
    ASSERT_TRUE(cache.extent);
    EXPECT_EQ(cache.extent->last_offset, 31u);
    EXPECT_EQ(cache.extent->end_offset, 31u);
    v.scroll = 100;  // past the end: the last full view, as when following the end
    EXPECT_EQ(draw_screen(v, 100, 25, &cache).to_text(), b.to_text());
    v.scroll = 0;
    EXPECT_NE(row(draw_screen(v, 100, 25, &cache), 2).find("-- line 0"), std::string::npos);
    // A line wider than the panel wraps, and its rows count: following the end shows its end.
    g.transcript.cells.edit().back().content = "line 24 " + std::string(200, 'x') + " END";
    ++g.transcript.cells.edit().back().revision;
    v = zv::test::governance_view(g);
    Buffer wrapped = draw_screen(v, 100, 25, &cache);
    EXPECT_TRUE(contains(wrapped, "END")) << wrapped.to_text();
    EXPECT_GT(cache.extent->last_offset, 31u);
    // The plan: 3 of 8 leaves completed gives 6 full blocks of 16.
    types::GovPlan p;
    p.root.description = "root";
    for (int i = 0; i < 8; ++i) {
        types::GovTask t;
        t.description = "t" + std::to_string(i);
        t.status = i < 3 ? types::GovTaskStatus::Completed : types::GovTaskStatus::Pending;
        p.root.children.push_back(t);
    }
    g.plan = p;
    Buffer pb = draw_screen(v, 100, 25, &cache);
    EXPECT_TRUE(contains(pb, "██████░░░░░░░░░░ 3/8 (37%)"));
    EXPECT_TRUE(contains(pb, "  ☐ t7"));
    // The input shows its cursor as an inserted cell.
    EXPECT_TRUE(contains(pb, "go ahead,  日本"));
}
