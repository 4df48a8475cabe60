// The reducer's state as the widgets see it.
#include "tui/state_view.hpp"

#include <gtest/gtest.h>

#include "app_state/state.hpp"
#include "fixtures.hpp"
#include "tui/widgets/widgets.hpp"

using namespace zv;

TEST(StateView, InitialStateDrawsTheWelcomeCell) {
    auto state = app_state::AppState::initial(std::chrono::steady_clock::now(), 7);
    tui::view::AppView v = tui::make_view(state);
    EXPECT_EQ(v.screen, tui::view::Screen::Ready);
    EXPECT_EQ(v.mode, tui::view::Mode::Act);
    ASSERT_EQ(v.cells().size(), 1u);
    EXPECT_FALSE(v.connected);
    tui::Buffer b(tui::Rect{0, 0, 80, 24});
    tui::Frame f{b, std::nullopt};
    tui::render_app(f, v);
    std::string text = b.to_text();
    EXPECT_NE(text.find("│  Welcome to Zorvinta! Type a message to begin."), std::string::npos);
    EXPECT_NE(text.find("  not connected "), std::string::npos);
    EXPECT_NE(text.find("[Act]"), std::string::npos);
}

// The view reads the state's cells in place (no copy per frame); its stamp stays while they are
// unchanged and moves with any edit the transcript's cache must see.
TEST(StateView, CellsAreReadInPlaceAndTheStampFollowsEveryChange) {
    auto state = app_state::AppState::initial(std::chrono::steady_clock::now(), 7);
    auto& ready = *state.as<app_state::ReadyState>();
    auto v = tui::make_view(state);
    ASSERT_EQ(&v.cells(), &ready.transcript.cells.all());
    EXPECT_TRUE(v.transcript.empty());
    auto stamp = v.transcript_stamp;
    EXPECT_NE(stamp, 0u);
    EXPECT_EQ(tui::make_view(state).transcript_stamp, stamp);

    ready.transcript.cells.edit()[0].content += " more";
    auto edited = tui::make_view(state).transcript_stamp;
    EXPECT_NE(edited, stamp);
    ready.transcript.cells.edit()[0].collapsed = !ready.transcript.cells[0].collapsed;
    auto folded = tui::make_view(state).transcript_stamp;
    EXPECT_NE(folded, edited);
    app_state::add_cell(ready.transcript, state.ids, std::chrono::steady_clock::now(),
                        types::MessageRole::User, "next");
    EXPECT_NE(tui::make_view(state).transcript_stamp, folded);
}

TEST(StateView, StreamingBlocksAndQuestion) {
    auto state = app_state::AppState::initial(std::chrono::steady_clock::now(), 7);
    app_state::StreamingState s;
    s.model = "m1";
    s.blocks.push_back(app_state::block::Text{"partial answer"});
    app_state::block::Tool tool;
    tool.name = "Edit";
    s.blocks.push_back(tool);
    s.approval_pending = true;
    s.status_line = "Thinking...";
    s.ticks = 8;
    app_state::QuestionDialog q;
    q.question = "Go?";
    q.question_type = types::QuestionType::Confirm;
    s.question = q;
    state.screen = s;
    tui::view::AppView v = tui::make_view(state);
    ASSERT_EQ(v.blocks.size(), 2u);
    EXPECT_EQ(v.blocks[1].name, "Edit");
    EXPECT_EQ(v.blocks[1].input_json, "null");
    ASSERT_TRUE(v.question);
    EXPECT_EQ(v.question->question_type, 2);
    EXPECT_TRUE(v.approval_pending);
    // While an approval waits, the status bar says so rather than what the model was doing.
    EXPECT_EQ(v.status_line, "Waiting for approval");
    EXPECT_TRUE(v.approval_notes.empty());
    // What Ctrl+C says there is too long for the header at 120 columns: it goes whole into the
    // approval band, in rows of its width.
    state.screen_width = 120;
    std::get<app_state::StreamingState>(state.screen).status_line =
        std::string(app_state::kCtrlCAtApproval);
    v = tui::make_view(state);
    EXPECT_EQ(v.status_line, "Waiting for approval");
    std::string note;
    for (const auto& row : v.approval_notes) note += row;
    EXPECT_EQ(note, app_state::kCtrlCAtApproval);
}

TEST(StateView, CommandTableMatchesTheTestFixture) {
    const auto& real = tui::command_infos();
    const auto& fixture = test::command_table();
    ASSERT_EQ(real.size(), fixture.size());
    for (std::size_t i = 0; i < real.size(); ++i) {
        EXPECT_EQ(real[i].name, fixture[i].name);
        EXPECT_EQ(real[i].aliases, fixture[i].aliases);
        EXPECT_EQ(real[i].description, fixture[i].description);
        EXPECT_EQ(real[i].category, fixture[i].category);
    }
}

// A long answer streamed in small deltas, drawn as it comes and once more after it became the
// transcript's last cell: the view that follows the end shows the answer's last characters every
// time, on one unbroken line and broken at words.
TEST(StateView, TheViewReachesTheEndOfALongStreamedAnswer) {
    for (bool words : {false, true}) {
        auto state = app_state::AppState::initial(std::chrono::steady_clock::now(), 7);
        app_state::StreamingState s;
        s.transcript = state.as<app_state::ReadyState>()->transcript;
        s.blocks.push_back(app_state::block::Text{""});
        state.screen = s;
        auto& live =
            std::get<app_state::block::Text>(state.as<app_state::StreamingState>()->blocks[0]);
        tui::TranscriptCache cache;
        // The frame's text without blanks, line ends, gutter and scrollbar: a marker that
        // the unbroken line carries over two rows reads whole.
        auto draw = [&] {
            tui::Buffer b(tui::Rect{0, 0, 100, 30});
            tui::Frame f{b, std::nullopt};
            tui::render_app(f, tui::make_view(state), &cache);
            std::string out = b.to_text();
            for (std::string_view drop : {" ", "\n", "│", "●", "░", "█"})
                for (auto at = out.find(drop); at != std::string::npos; at = out.find(drop, at))
                    out.erase(at, drop.size());
            return out;
        };
        const std::string piece = words ? "lorem ipsum dolor sit amet, consectetur adipiscing "
                                        : "loremipsumdolorsitametconsecteturadipiscingelitsed";
        std::size_t deltas = 0;
        while (live.text.size() < 300'000) {
            live.text += piece + piece.substr(0, 100 - piece.size());
            if (++deltas % 97 == 0) {
                auto marker = "M" + std::to_string(deltas) + "M";
                live.text += marker;
                ASSERT_NE(draw().find(marker), std::string::npos) << words << " at " << deltas;
            }
        }
        live.text += "STREAM-END";
        ASSERT_NE(draw().find("STREAM-END"), std::string::npos) << words;

        // The turn ends: the answer is the last cell of the transcript.
        app_state::ReadyState r;
        r.transcript = state.as<app_state::StreamingState>()->transcript;
        app_state::add_cell(r.transcript, state.ids, std::chrono::steady_clock::now(),
                            types::MessageRole::Assistant, std::move(live.text));
        state.screen = std::move(r);
        EXPECT_NE(draw().find("STREAM-END"), std::string::npos) << words;
    }
}
