// App::run on a scripted terminal, with the test playing the engine: prompts reach the command
// channel, replies reach the transcript, quitting restores the terminal, and nothing is lost while
// an effect waits.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "app/app.hpp"
#include "persistence/messages.hpp"
#include "runtime/log_forward.hpp"
#include "support/temp_dir.hpp"
#include "tui/fake_terminal.hpp"

namespace {

using namespace zv;
namespace op = zv::types::op;
namespace ev = zv::types::ev;

// Runs a hook before every poll, so the test can act as the engine between ticks.
class ScriptedTerminal : public zv::test::FakeTerminal {
  public:
    std::function<void(int)> before_poll;
    int polls = 0;
    Result<bool> poll(std::chrono::milliseconds timeout) override {
        if (before_poll) before_poll(polls);
        ++polls;
        return FakeTerminal::poll(timeout);
    }
    void type(std::string_view s) {
        for (char c : s) key({tui::KeyCode::Char, static_cast<char32_t>(c)});
    }
    void key(tui::KeyInput k) { events.push_back(tui::KeyEvent{k, tui::KeyKind::Press, false}); }
    void enter() { key({tui::KeyCode::Enter}); }
    void ctrl(char c) {
        tui::KeyInput k{tui::KeyCode::Char, static_cast<char32_t>(c)};
        k.ctrl = true;
        key(k);
    }
};

class Loop : public ::testing::Test {
  protected:
    app::App app;
    ScriptedTerminal* term = nullptr;
    std::vector<types::EngineOp> received;  // what the "engine" read

    void SetUp() override {
        auto t = std::make_unique<ScriptedTerminal>();
        term = t.get();
        app.terminal = std::move(t);
        app.state = app_state::AppState::initial(std::chrono::steady_clock::now(), 11);
    }
    void read_commands() {
        while (auto r = app.op_tx.try_recv()) received.push_back(std::move(*r.value));
    }
    // Quits at the given poll at the latest, so a broken script ends instead of hanging.
    void run(std::function<void(int)> script) {
        term->before_poll = [this, script](int n) {
            script(n);
            if (n == 10000) term->ctrl('c');
        };
        auto st = app.run();
        ASSERT_TRUE(st) << st.error();
        ASSERT_LT(term->polls, 10000) << "the script never quit";
    }
    app_state::ReadyState& ready() {
        auto* r = app.state.as<app_state::ReadyState>();
        EXPECT_TRUE(r);
        return *r;
    }
    std::string last_cell() { return ready().transcript.cells.back().content; }
};

TEST_F(Loop, APromptGoesToTheEngineAndItsReplyToTheTranscript) {
    bool replied = false;
    run([&](int n) {
        if (n == 0) {
            term->type("hello");
            term->enter();
        }
        read_commands();
        if (!replied && !received.empty()) {
            replied = true;
            // The engine's reply, as the channel would carry it.
            app.own_event_tx.try_send(ev::TextDelta{"Echo: hello"});
            app.own_event_tx.try_send(ev::TextComplete{});
            app.own_event_tx.try_send(ev::TurnCompleted{});
        } else if (replied && app.state.as<app_state::ReadyState>() &&
                   app.state.as<app_state::ReadyState>()->transcript.cells.back().content ==
                       "Echo: hello") {
            term->ctrl('c');
        }
    });
    ASSERT_GE(received.size(), 1u);
    EXPECT_EQ(received[0],
              (types::EngineOp{op::SubmitPrompt{"hello", types::InteractionMode::Act}}));
    EXPECT_EQ(last_cell(), "Echo: hello");
    // Quit sent Shutdown; the terminal was drawn and then left as it was.
    read_commands();
    EXPECT_EQ(received.back(), types::EngineOp{op::Shutdown{}});
    EXPECT_FALSE(term->written.empty());
    EXPECT_FALSE(term->raw);
    auto at = [&](const char* s) {
        return std::find(term->log.begin(), term->log.end(), s) - term->log.begin();
    };
    EXPECT_EQ(at("raw on"), 0);
    // Leaving the screen first, then bracketed paste off with the pump.
    EXPECT_LT(at("leave alt"), at("paste off"));
    EXPECT_LT(at("raw off"), static_cast<long>(term->log.size()));
}

TEST_F(Loop, QuitDropsTheRestOfTheTick) {
    run([&](int n) {
        if (n != 0) return;
        term->ctrl('c');
        term->type("x");
        app.own_event_tx.try_send(ev::TextDelta{"late"});
    });
    // Neither the key after Ctrl+C nor the delta (which would start a turn) was reduced.
    ASSERT_TRUE(app.state.as<app_state::ReadyState>());
    EXPECT_TRUE(ready().input.empty());
}

TEST_F(Loop, TerminalFailuresRestoreTheTerminalAndReturnTheError) {
    term->fail_step = "mouse on";
    auto st = app.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(term->polls, 0);
    EXPECT_FALSE(term->raw);

    auto t2 = std::make_unique<ScriptedTerminal>();
    auto* second = t2.get();
    app.terminal = std::move(t2);
    second->fail_step = "poll";
    st = app.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "poll failed");
    EXPECT_FALSE(second->raw);
    // Paste off (the pump) before the alternate screen is left.
    auto at = [&](const char* s) {
        return std::find(second->log.begin(), second->log.end(), s) - second->log.begin();
    };
    EXPECT_LT(at("paste off"), at("leave alt"));
}

TEST_F(Loop, AFullCommandChannelKeepsThePromptAndSaysSo) {
    for (int i = 0; i < 32; ++i) app.op_tx.try_send(op::ListModels{});
    run([&](int n) {
        if (n == 0) {
            term->type("important");
            term->enter();
        }
        auto* r = app.state.as<app_state::ReadyState>();
        if (n > 0 && r && r->status_line && term->events.empty()) term->ctrl('c');
    });
    EXPECT_EQ(ready().input, "important");
    ASSERT_TRUE(ready().status_line);
    EXPECT_NE(ready().status_line->find("busy"), std::string::npos) << *ready().status_line;
}

TEST_F(Loop, TheMentionPickerLoadsItsCandidatesOnceAFolderExists) {
    zv::test::TempDir dir;
    dir.write("notes/plan.md", "");
    ready().scope = {(dir / "missing").string()};
    int open_ticks = 0;
    bool scoped = false, quit = false;
    run([&](int n) {
        if (n == 0) term->type("@");
        auto* r = app.state.as<app_state::ReadyState>();
        if (!r || !r->mention || quit) return;
        if (!scoped && ++open_ticks == 3) {
            EXPECT_FALSE(r->mention->entries_ready);  // a missing root loads nothing, again
            r->scope = {dir.path().string()};
            scoped = true;
        } else if (scoped && r->mention->entries_ready) {
            quit = true;
            term->ctrl('c');
        }
    });
    ASSERT_TRUE(scoped);
    ASSERT_TRUE(ready().mention);
    EXPECT_TRUE(ready().mention->entries_ready);
    std::vector<std::string> labels;
    for (const auto& c : ready().mention->candidates) labels.push_back(c.insert_text);
    EXPECT_NE(std::find(labels.begin(), labels.end(), "@file notes/plan.md"), labels.end());
}

TEST_F(Loop, ForwardedLogLinesReachTheErrorLog) {
    auto forward = log::log_forward_channel();
    run([&](int n) {
        if (n == 0) {
            forward.try_send({"warn", "disk almost full"});
            forward.try_send({"error", "database locked"});
        }
        auto* r = app.state.as<app_state::ReadyState>();
        if (r && r->error_log.size() == 2 && term->events.empty()) term->ctrl('c');
    });
    const auto& log = ready().error_log;
    ASSERT_EQ(log.size(), 2u);
    // Newest first: the lines arrived in the order sent.
    EXPECT_EQ(log[0].message, "database locked");
    EXPECT_EQ(log[0].level, 2);
    EXPECT_EQ(log[1].message, "disk almost full");
    EXPECT_EQ(log[1].level, 1);
}

// The session list waits for persistence; meanwhile the engine streams 600 deltas, more than
// the event channel holds. None may be lost.
TEST_F(Loop, EngineEventsKeepFlowingWhileAnEffectWaits) {
    Channel<persistence::PersistMsg> inbox;
    app.persist_tx = persistence::PersistTx(inbox);
    std::atomic<bool> actor_done{false};
    std::atomic<int> dropped{0};
    std::jthread actor([&, events = app.own_event_tx] {
        auto m = inbox.recv();
        auto* list = std::get_if<persistence::msg::ListSessions>(&*m);
        if (!list) return;
        for (int batch = 0; batch < 3; ++batch) {
            for (int i = 0; i < 200; ++i)
                if (events.try_send(ev::TextDelta{"x"}) != TrySend::Ok) ++dropped;
            // The interface must empty the channel although it is still waiting for us.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (events.size() != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
        events.try_send(ev::TextComplete{});
        list->reply.send({});
        actor_done = true;
    });
    bool quit = false;
    run([&](int n) {
        if (n == 0) term->ctrl('e');  // the session picker asks for the list
        if (actor_done && !quit && app.state.as<app_state::ReadyState>() &&
            app.pending_events.empty() && app.drained_events.empty() && n > 2) {
            quit = true;
            term->ctrl('c');
        }
    });
    actor.join();
    EXPECT_EQ(dropped, 0);
    bool found = false;
    for (const auto& c : ready().transcript.cells)
        if (c.content == std::string(600, 'x')) found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(last_cell(), "No sessions found.");
}

}  // namespace
