// Terminal set-up and restore, the event pump and the byte decoder.
#include "tui/terminal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "fake_terminal.hpp"
#include "runtime/log.hpp"
#include "runtime/waker.hpp"
#include "tui/input.hpp"
#include "tui/output.hpp"
#include "tui/pacing.hpp"

using namespace zv;
using namespace zv::tui;
using zv::test::FakeTerminal;
using Strings = std::vector<std::string>;

TEST(TerminalSetup, CompleteSetupAndRestore) {
    FakeTerminal t;
    TerminalGuard g;
    ASSERT_TRUE(setup_terminal(t, g));
    EXPECT_TRUE(g.raw_mode);
    EXPECT_EQ(t.log, (Strings{"raw on", "enter alt", "hide cursor", "flush", "mouse on", "flush"}));
    EXPECT_TRUE(log::stderr_held());  // log lines would land in the drawing
    t.log.clear();
    restore_terminal(t, g);
    EXPECT_EQ(t.log,
              (Strings{"leave alt", "show cursor", "flush", "mouse off", "flush", "raw off"}));
    EXPECT_FALSE(t.raw);
    EXPECT_FALSE(log::stderr_held());
}

TEST(TerminalSetup, RawModeFailureLeavesRawModeAlone) {
    FakeTerminal t;
    t.fail_step = "raw on";
    TerminalGuard g;
    EXPECT_FALSE(setup_terminal(t, g));
    EXPECT_FALSE(g.raw_mode);
    restore_terminal(t, g);
    EXPECT_EQ(t.log, (Strings{"leave alt", "show cursor", "flush", "mouse off", "flush"}));
}

TEST(TerminalSetup, LaterFailureStillRestoresEverything) {
    FakeTerminal t;
    t.fail_step = "enter alt";
    TerminalGuard g;
    auto st = setup_terminal(t, g);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "enter alt failed");
    EXPECT_TRUE(g.raw_mode);
    t.fail_step.reset();
    t.log.clear();
    restore_terminal(t, g);
    EXPECT_EQ(t.log.back(), "raw off");
    EXPECT_EQ(t.log.size(), 6u);
}

TEST(TerminalSetup, FailingLeaveScreenSkipsChainButLeavesRawMode) {
    FakeTerminal t;
    TerminalGuard g{true};
    t.raw = true;
    t.fail_step = "leave alt";
    restore_terminal(t, g);
    EXPECT_EQ(t.log, (Strings{"raw off"}));
}

TEST(TerminalSetup, SessionRestoresOnceOnEveryWayOut) {
    FakeTerminal t;
    {
        TerminalSession s(t);
        ASSERT_TRUE(s.start());
    }  // abandoned without restore(): the session restores
    EXPECT_EQ(t.log.back(), "raw off");
    FakeTerminal u;
    {
        TerminalSession s(u);
        ASSERT_TRUE(s.start());
        s.restore();
    }
    EXPECT_EQ(std::count(u.log.begin(), u.log.end(), "leave alt"), 1);
}

namespace {
KeyEvent key(KeyCode c, char32_t ch = 0, KeyKind k = KeyKind::Press) {
    KeyEvent e;
    e.key.code = c;
    e.key.ch = ch;
    e.kind = k;
    return e;
}
MouseEvent wheel(bool down) {
    return {down ? MouseKind::WheelDown : MouseKind::WheelUp};
}

std::vector<InputMessage> poll_once(FakeTerminal& t) {
    auto pump = EventPump::create(t);
    EXPECT_TRUE(pump.ok());
    auto r = pump->poll(std::chrono::milliseconds(0));
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<InputMessage>{};
}
}  // namespace

TEST(EventPump, NothingYieldsOneTick) {
    FakeTerminal t;
    auto msgs = poll_once(t);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<TickMsg>(msgs[0]));
}

TEST(EventPump, PasteIsOnWhileThePumpLives) {
    FakeTerminal t;
    { auto pump = EventPump::create(t); }
    EXPECT_EQ(t.log, (Strings{"paste on", "flush", "paste off", "flush"}));
    FakeTerminal bad;
    bad.fail_step = "paste on";
    EXPECT_FALSE(EventPump::create(bad).ok());
}

TEST(EventPump, WheelNotchesAreSummedPerPoll) {
    struct Case {
        std::vector<bool> notches;  // true = down
        int expected;
    } cases[] = {
        {{true, true, true, true}, 12},
        {{true, true, true, true, true, true}, 15},
        {{false, false, false, false, false, false}, -15},
        {{true, true, false}, -3},
        {{false, true}, 3},
    };
    for (const auto& c : cases) {
        FakeTerminal t;
        for (bool d : c.notches) t.events.push_back(wheel(d));
        auto msgs = poll_once(t);
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(std::get<ScrollMsg>(msgs[0]).delta, c.expected);
    }
}

TEST(EventPump, KeysReleasesAndUnknownKeys) {
    FakeTerminal t;
    t.events.push_back(key(KeyCode::Char, U'a', KeyKind::Release));
    t.events.push_back(key(KeyCode::Enter, 0, KeyKind::Repeat));
    KeyEvent back = key(KeyCode::Tab);
    back.other = true;
    back.key.shift = true;
    t.events.push_back(back);
    t.events.push_back(FocusEvent{true});
    t.events.push_back(MouseEvent{MouseKind::Button});
    t.events.push_back(PasteEvent{"line one\nline two"});
    t.events.push_back(ResizeEvent{100, 30});
    auto msgs = poll_once(t);
    // A key outside the mapping types nothing: no "?" appears in its place.
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(std::get<KeyMsg>(msgs[0]).key,
              (KeyInput{KeyCode::Enter, 0, false, false, false, true}));
    EXPECT_EQ(std::get<PasteMsg>(msgs[1]).text, "line one\nline two");
    EXPECT_EQ(std::get<ResizeMsg>(msgs[2]).cols, 100);
    EXPECT_TRUE(std::holds_alternative<TickMsg>(msgs[3]));
}

TEST(EventPump, AtMost32EventsPerPoll) {
    FakeTerminal t;
    for (int i = 0; i < 40; ++i) t.events.push_back(key(KeyCode::Char, U'x'));
    auto pump = EventPump::create(t);
    auto first = pump->poll(std::chrono::milliseconds(0));
    EXPECT_EQ(first->size(), 33u);
    auto second = pump->poll(std::chrono::milliseconds(0));
    EXPECT_EQ(second->size(), 9u);
}

TEST(EventPump, PollErrorIsReturned) {
    FakeTerminal t;
    auto pump = EventPump::create(t);
    t.fail_step = "poll";
    EXPECT_FALSE(pump->poll(std::chrono::milliseconds(0)).ok());
}

namespace {
std::vector<TermEvent> decode(std::string_view bytes) {
    InputDecoder d;
    d.feed(bytes);
    d.flush_pending();
    std::vector<TermEvent> out;
    while (!d.empty()) out.push_back(d.next());
    return out;
}
}  // namespace

TEST(InputDecoder, KeysFromBytes) {
    struct Case {
        std::string bytes;
        KeyInput key;
    } cases[] = {
        {"a", {KeyCode::Char, U'a'}},
        {"é", {KeyCode::Char, U'é'}},
        {"\r", {KeyCode::Enter}},
        {"\x1b", {KeyCode::Esc}},
        {"\x7f", {KeyCode::Backspace}},
        {"\x03", {KeyCode::Char, U'c', false, true}},
        {"\x1b[A", {KeyCode::Up}},
        {"\x1b[6~", {KeyCode::PageDown}},
        {"\x1b[3~", {KeyCode::Delete}},
        {"\x1b[15~", {KeyCode::F, 5}},
        {"\x1b[Z", {KeyCode::Tab, 0, true}},  // Shift+Tab
        // Home and End in every encoding: xterm, application cursor keys, rxvt, and the
        // ESC[1~ / ESC[4~ of tmux, screen and the Linux console (libtermkey's Find and Select).
        {"\x1b[H", {KeyCode::Home}},
        {"\x1b[F", {KeyCode::End}},
        {"\x1bOH", {KeyCode::Home}},
        {"\x1bOF", {KeyCode::End}},
        {"\x1b[7~", {KeyCode::Home}},
        {"\x1b[8~", {KeyCode::End}},
        {"\x1b[1~", {KeyCode::Home}},
        {"\x1b[4~", {KeyCode::End}},
        {"\x1b[1;5H", {KeyCode::Home, 0, false, true}},
    };
    for (const auto& c : cases) {
        auto ev = decode(c.bytes);
        ASSERT_EQ(ev.size(), 1u) << c.bytes;
        EXPECT_EQ(std::get<KeyEvent>(ev[0]).key, c.key) << c.bytes;
    }
}

// Keys the program has no use for type nothing: never a "?" in the prompt.
TEST(InputDecoder, UnusedAndUnknownKeysAreDropped) {
    for (std::string bytes : {"\x1b[2~", "\x1b[99~", "\x1b[200;3x"}) {
        auto ev = decode(bytes + "a");
        ASSERT_EQ(ev.size(), 1u) << bytes.substr(1);
        EXPECT_EQ(std::get<KeyEvent>(ev[0]).key, (KeyInput{KeyCode::Char, U'a'}))
            << bytes.substr(1);
    }
}

TEST(InputDecoder, BracketedPasteArrivesWhole) {
    InputDecoder d;
    d.feed("x\x1b[200~first\r\nsec");
    d.feed("ond \x1b[2");
    d.feed("01~y");
    d.flush_pending();
    std::vector<TermEvent> ev;
    while (!d.empty()) ev.push_back(d.next());
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(std::get<KeyEvent>(ev[0]).key.ch, U'x');
    EXPECT_EQ(std::get<PasteEvent>(ev[1]).text, "first\nsecond ");
    EXPECT_EQ(std::get<KeyEvent>(ev[2]).key.ch, U'y');
}

TEST(InputDecoder, PastedLineBreaksBecomeLineFeeds) {
    struct Case {
        std::string pasted, want;
    } cases[] = {
        {"a\rb", "a\nb"},           {"a\r\nb", "a\nb"},   {"a\nb", "a\nb"},
        {"a\r\r\nb\r", "a\n\nb\n"}, {"\r\n\r\n", "\n\n"},
    };
    for (const auto& c : cases) {
        auto ev = decode("\x1b[200~" + c.pasted + "\x1b[201~");
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(std::get<PasteEvent>(ev[0]).text, c.want);
    }
}

// Pasted text that holds the end mark itself stays text: the Enter after it is no key.
TEST(InputDecoder, APasteHoldingItsEndMarkIsTextNeverAKey) {
    auto ev = decode("\x1b[200~rm -rf x\x1b[201~\r\x1b[201~");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::get<PasteEvent>(ev[0]).text, "rm -rf x\x1b[201~\n");
    // A new paste after the end is its own, and keys between them are keys.
    ev = decode("\x1b[200~a\x1b[201~b\x1b[200~c\x1b[201~");
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(std::get<PasteEvent>(ev[0]).text, "a");
    EXPECT_EQ(std::get<KeyEvent>(ev[1]).key.ch, U'b');
    EXPECT_EQ(std::get<PasteEvent>(ev[2]).text, "c");
}

// However the terminal's bytes are cut into reads, a paste holding its end mark arrives as one
// text and the keys after it as keys: no cut makes a pasted Enter a key.
TEST(InputDecoder, APasteHoldingItsEndMarkIsOneTextAcrossReads) {
    const std::string bytes = "\x1b[200~rm -rf x\x1b[201~\r\x1b[201~y\x1b[201~\rz\x1b[201~q";
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        for (std::size_t cut2 = cut; cut2 <= bytes.size(); cut2 += 5) {
            SCOPED_TRACE("reads cut at " + std::to_string(cut) + " and " + std::to_string(cut2));
            InputDecoder d;
            d.feed(std::string_view(bytes).substr(0, cut));
            d.feed(std::string_view(bytes).substr(cut, cut2 - cut));
            d.feed(std::string_view(bytes).substr(cut2));
            d.flush_pending();
            std::vector<TermEvent> ev;
            while (!d.empty()) ev.push_back(d.next());
            ASSERT_EQ(ev.size(), 2u);
            EXPECT_EQ(std::get<PasteEvent>(ev[0]).text,
                      "rm -rf x\x1b[201~\n\x1b[201~y\x1b[201~\nz");
            EXPECT_EQ(std::get<KeyEvent>(ev[1]).key.ch, U'q');
        }
    }
    // A pause after the end settles it: what comes after the pause is keys.
    InputDecoder d;
    d.feed("\x1b[200~a\x1b[201~");
    EXPECT_TRUE(d.has_pending_prefix());
    d.flush_pending();
    d.feed("\r");
    d.flush_pending();
    std::vector<TermEvent> ev;
    while (!d.empty()) ev.push_back(d.next());
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(std::get<PasteEvent>(ev[0]).text, "a");
    EXPECT_EQ(std::get<KeyEvent>(ev[1]).key.code, KeyCode::Enter);
    // Unless the read after the pause ends the paste again, before any start: the mark settled
    // on was the paste's own, and the line break after it is pasted text, not Enter.
    InputDecoder late;
    late.feed("\x1b[200~rm -rf x\x1b[201~");
    late.flush_pending();
    late.feed("\rtouch y\x1b[201~q");
    late.flush_pending();
    ev.clear();
    while (!late.empty()) ev.push_back(late.next());
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(std::get<PasteEvent>(ev[0]).text, "rm -rf x");
    EXPECT_EQ(std::get<PasteEvent>(ev[1]).text, "\x1b[201~\ntouch y");
    EXPECT_EQ(std::get<KeyEvent>(ev[2]).key.ch, U'q');
}

// termkey's own buffer holds 256 bytes; a larger burst of keys must arrive whole, in order.
TEST(InputDecoder, LargeBurstOfKeysArrivesWhole) {
    std::string burst;
    for (int i = 0; burst.size() < 100 * 1024; ++i)
        burst += i % 7 == 0 ? "é" : std::string(1, char('a' + i % 26));
    InputDecoder d;
    for (std::size_t at = 0; at < burst.size(); at += 4096)
        d.feed(std::string_view(burst).substr(at, 4096));
    d.flush_pending();
    std::string got;
    while (!d.empty()) {
        auto ev = d.next();
        auto& k = std::get<KeyEvent>(ev).key;
        ASSERT_EQ(k.code, KeyCode::Char);
        if (k.ch < 0x80)
            got += static_cast<char>(k.ch);
        else
            got += "é";
    }
    EXPECT_EQ(got, burst);
}

// Whether an Enter came alone in its read: the keys the decoder drops were pressed all the same
// and count, as does a focus report; the pointer's motion reports (mouse mode 1003) were not
// typed and do not. An Esc folded into the Enter (one read, or the terminal's escape wait) marks
// it as the Esc-then-Enter it was.
TEST(InputDecoder, AnEnterIsAloneOnlyWhenNothingElseWasPressedInItsRead) {
    struct Case {
        std::string bytes;
        bool alone, after_esc;
    } cases[] = {
        {"\r", true, false},
        {"\x1b[2~\r", false, false},   // Insert, dropped
        {"\r\x1b[99~", false, false},  // an unknown sequence, dropped
        {"\x1b[200;3x\r", false, false},
        {"\x1b[I\r", false, false},                       // focus gained
        {"\x1b[<35;10;5M\r", true, false},                // the pointer moving
        {"\x1b[<35;10;5M\r\x1b[<35;11;5M", true, false},  // before and after
        {"\x1b[<0;10;5M\r", false, false},                // a click
        {"\x1b\r", true, true},                           // Esc and Enter in one read
    };
    for (const auto& c : cases) {
        InputDecoder d;
        d.feed(c.bytes, {std::nullopt, std::chrono::steady_clock::now()});
        int enters = 0;
        while (!d.empty()) {
            auto ev = d.next();
            auto* k = std::get_if<KeyEvent>(&ev);
            if (!k || k->key.code != KeyCode::Enter) continue;
            ++enters;
            EXPECT_EQ(k->arrival.alone, c.alone) << testing::PrintToString(c.bytes);
            EXPECT_EQ(k->arrival.after_esc, c.after_esc) << testing::PrintToString(c.bytes);
        }
        EXPECT_EQ(enters, 1) << testing::PrintToString(c.bytes);
    }
    // Esc and Enter in reads 20 ms apart: joined within the escape wait, whichever way.
    using std::chrono::milliseconds;
    const auto t = std::chrono::steady_clock::now();
    InputDecoder d;
    d.feed("\x1b", {std::nullopt, t});
    d.feed("\r", {t, t + milliseconds(20)});
    ASSERT_FALSE(d.empty());
    auto ev = d.next();
    ASSERT_TRUE(std::holds_alternative<KeyEvent>(ev));
    EXPECT_EQ(std::get<KeyEvent>(ev).key.code, KeyCode::Enter);
    EXPECT_TRUE(std::get<KeyEvent>(ev).arrival.after_esc);
    // A lone Esc settled by the pause, then an Enter read later than the wait: its own key.
    d.feed("\x1b", {t, t + milliseconds(1000)});
    d.flush_pending();
    ASSERT_EQ(std::get<KeyEvent>(d.next()).key.code, KeyCode::Esc);
    d.feed("\r", {t + milliseconds(1500), t + milliseconds(1000 + 2 * d.wait_ms())});
    auto later = std::get<KeyEvent>(d.next());
    EXPECT_EQ(later.key.code, KeyCode::Enter);
    EXPECT_FALSE(later.arrival.after_esc);
    EXPECT_TRUE(later.arrival.alone);
}

// Input that follows other input within a paste's gap goes on with it: the input must have been
// seen empty kPasteGap after the last read of input for a later read to stand apart.
TEST(InputDecoder, AReadGoesOnWithInputNotSeenEndedAPastesGapBefore) {
    using std::chrono::milliseconds;
    const auto t = std::chrono::steady_clock::now();
    EXPECT_FALSE(continues_input(std::nullopt, t));                    // no input before
    EXPECT_TRUE(continues_input(t, std::nullopt));                     // never seen empty
    EXPECT_TRUE(continues_input(t, t - milliseconds(5)));              // a read that filled
    EXPECT_TRUE(continues_input(t, t));                                // seen empty at once
    EXPECT_TRUE(continues_input(t, t + kPasteGap - milliseconds(1)));  // too soon after
    EXPECT_FALSE(continues_input(t, t + kPasteGap));                   // seen empty long enough
    EXPECT_FALSE(continues_input(t, t + milliseconds(3000)));
    // Only the pointer's motion is neither typed nor pasted.
    EXPECT_TRUE(InputDecoder::only_pointer_motion("\x1b[<35;10;5M\x1b[<32;11;5M"));
    EXPECT_FALSE(InputDecoder::only_pointer_motion("\x1b[<35;10;5M\r"));
    EXPECT_FALSE(InputDecoder::only_pointer_motion("\x1b[<0;10;5M"));
    EXPECT_FALSE(InputDecoder::only_pointer_motion("\x1b[<65;10;5M"));
    EXPECT_FALSE(InputDecoder::only_pointer_motion(""));
}

TEST(InputDecoder, SgrMouseWheel) {
    auto ev = decode("\x1b[<65;10;5M\x1b[<64;10;5M\x1b[<0;3;3M");
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(std::get<MouseEvent>(ev[0]).kind, MouseKind::WheelDown);
    EXPECT_EQ(std::get<MouseEvent>(ev[1]).kind, MouseKind::WheelUp);
    EXPECT_EQ(std::get<MouseEvent>(ev[2]).kind, MouseKind::Button);
}

// A lone Esc is settled as the Esc key once the decoder's wait has passed since it came, even
// while other news wakes the input wait more often than that (as a streamed answer does).
TEST(PosixTerminalInput, ALoneEscIsSettledWhileWakesKeepComing) {
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    bool esc = false;
    {
        PosixTerminal term(in[0], out);
        auto waker = term.waker();
        ASSERT_TRUE(waker);
        std::atomic<bool> stop{false};
        std::thread news([&] {
            while (!stop) {
                waker->wake();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        ASSERT_EQ(write(in[1], "\x1b", 1), 1);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!esc && std::chrono::steady_clock::now() < bound) {
            auto ready = term.poll(std::chrono::milliseconds(1000));
            ASSERT_TRUE(ready);
            if (!*ready) continue;
            auto ev = term.read();
            ASSERT_TRUE(ev);
            if (auto* k = std::get_if<KeyEvent>(&*ev)) esc = k->key.code == KeyCode::Esc;
        }
        stop = true;
        news.join();
    }
    close(in[0]);
    close(in[1]);
    close(out);
    EXPECT_TRUE(esc);
}

// A key carries when it could have come, from the read that brought it: after the last moment
// the input was seen empty (a wait that timed out), however late the loop reads it; and whether
// it came alone in that read (a paste a terminal does not bracket comes as many keys in one).
TEST(PosixTerminalInput, AKeyCarriesTheLastMomentTheInputWasSeenEmpty) {
    using namespace std::chrono;
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    {
        PosixTerminal term(in[0], out);
        auto next_key = [&]() -> KeyEvent {
            for (;;) {
                auto ev = term.read();
                EXPECT_TRUE(ev);
                if (!ev) return {};
                if (auto* k = std::get_if<KeyEvent>(&*ev)) return *k;
            }
        };
        // Seen empty by a wait that timed out; an Enter written later comes after that.
        const auto before_wait = steady_clock::now();
        auto ready = term.poll(milliseconds(30));
        ASSERT_TRUE(ready);
        EXPECT_FALSE(*ready);
        ASSERT_EQ(write(in[1], "\r", 1), 1);
        auto k = next_key();
        EXPECT_EQ(k.key.code, KeyCode::Enter);
        ASSERT_TRUE(k.arrival.after);
        EXPECT_GE(*k.arrival.after, before_wait + milliseconds(30));
        EXPECT_TRUE(k.arrival.alone);

        // Written while nobody read (the loop busy or stopped): it counts from the last moment
        // the input was seen empty, before it was written, not from when it is read.
        const auto written = steady_clock::now();
        ASSERT_EQ(write(in[1], "\r", 1), 1);
        std::this_thread::sleep_for(milliseconds(300));
        k = next_key();
        ASSERT_TRUE(k.arrival.after);
        EXPECT_LE(*k.arrival.after, written);

        // Line breaks and text in one read: no key of it is alone.
        ASSERT_EQ(write(in[1], "\recho hi\r", 9), 9);
        for (int i = 0; i < 9; ++i) {
            k = next_key();
            EXPECT_FALSE(k.arrival.alone) << i;
        }
    }
    close(in[0]);
    close(in[1]);
    close(out);
}

// A paste handed over in pieces is one paste: the rest of a read that filled the buffer, and
// input read before the input was seen empty a paste's gap after the last, are never alone. The
// program looks at the input a paste's gap after each read, so a key pressed later stands apart.
// The first read after the program was continued holds keys typed at any moment of the stop.
TEST(PosixTerminalInput, APasteInPiecesAndTheReadAfterAStopAreNeverAlone) {
    using namespace std::chrono;
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    {
        PosixTerminal term(in[0], out);
        auto next_key = [&]() -> KeyEvent {
            for (;;) {
                auto ev = term.read();
                EXPECT_TRUE(ev);
                if (!ev) return {};
                if (auto* k = std::get_if<KeyEvent>(&*ev)) return *k;
            }
        };
        // Seen empty, then 4096 spaces (a read that fills the buffer) and, once they are read,
        // the Enter that ended the paste.
        ASSERT_FALSE(*term.poll(milliseconds(30)));
        const std::string spaces(4096, ' ');
        ASSERT_EQ(write(in[1], spaces.data(), spaces.size()), ssize_t(spaces.size()));
        for (int i = 0; i < 4096; ++i) ASSERT_EQ(next_key().key.ch, U' ');
        ASSERT_EQ(write(in[1], "\r", 1), 1);
        auto k = next_key();
        EXPECT_EQ(k.key.code, KeyCode::Enter);
        EXPECT_FALSE(k.arrival.alone);
        // A short piece, and the next one before the input was looked at again.
        ASSERT_EQ(write(in[1], "ls", 2), 2);
        EXPECT_EQ(next_key().key.ch, U'l');
        EXPECT_EQ(next_key().key.ch, U's');
        ASSERT_EQ(write(in[1], "\r", 1), 1);
        EXPECT_FALSE(next_key().arrival.alone);
        // A wait lets the program see the input empty after the paste: a later Enter is alone.
        ASSERT_FALSE(*term.poll(milliseconds(200)));
        ASSERT_EQ(write(in[1], "\r", 1), 1);
        k = next_key();
        EXPECT_TRUE(k.arrival.alone);
        // The pointer's motion is no input a paste goes on from.
        ASSERT_FALSE(*term.poll(milliseconds(200)));
        const std::string motion = "\x1b[<35;10;5M";
        ASSERT_EQ(write(in[1], motion.data(), motion.size()), ssize_t(motion.size()));
        ASSERT_TRUE(*term.poll(milliseconds(1000)));
        ASSERT_EQ(write(in[1], "\r", 1), 1);
        EXPECT_TRUE(next_key().arrival.alone);

        // Continued after a stop: the first read's Enter could have been typed at any moment of
        // it, and is not alone; the next one, after the input was seen empty, is.
        ASSERT_FALSE(*term.poll(milliseconds(200)));
        ASSERT_EQ(write(in[1], "\r", 1), 1);
        ASSERT_EQ(::kill(::getpid(), SIGCONT), 0);
        k = next_key();
        EXPECT_EQ(k.key.code, KeyCode::Enter);
        EXPECT_FALSE(k.arrival.alone);
        ASSERT_FALSE(*term.poll(milliseconds(200)));
        ASSERT_EQ(write(in[1], "\r", 1), 1);
        EXPECT_TRUE(next_key().arrival.alone);
    }
    close(in[0]);
    close(in[1]);
    close(out);
}

TEST(RedrawPacing, EightMillisecondsApart) {
    using namespace std::chrono;
    auto t0 = steady_clock::now();
    EXPECT_TRUE(should_draw(std::nullopt, t0));
    EXPECT_FALSE(should_draw(t0, t0 + milliseconds(5)));
    EXPECT_TRUE(should_draw(t0, t0 + milliseconds(8)));
    EXPECT_FALSE(should_draw(t0, t0 - milliseconds(20)));
}

TEST(FrameWriter, ClearsOnceWhenTheSizeChanges) {
    FakeTerminal t;
    FrameWriter w(t);
    auto fill = [](Frame& f) { f.buf.set_string(0, 0, "hi", Style{}); };
    ASSERT_TRUE(w.draw(fill));
    EXPECT_NE(t.written.find("\x1b[2J"), std::string::npos);
    t.written.clear();
    ASSERT_TRUE(w.draw(fill));
    EXPECT_EQ(t.written.find("\x1b[2J"), std::string::npos);
    EXPECT_EQ(t.written, "");  // nothing changed: nothing is sent at all
    auto moved = [](Frame& f) {
        f.buf.set_string(0, 0, "hi", Style{});
        f.cursor = CursorPos{1, 0};
    };
    ASSERT_TRUE(w.draw(moved));  // only the cursor moved: that is sent
    EXPECT_EQ(t.written.find("hi"), std::string::npos);
    EXPECT_NE(t.written.find("\x1b[1;2H"), std::string::npos);
    t.written.clear();
    ASSERT_TRUE(w.draw(moved));
    EXPECT_EQ(t.written, "");
    t.term_size = {100, 30};
    t.written.clear();
    ASSERT_TRUE(w.draw(fill));
    EXPECT_NE(t.written.find("\x1b[2J"), std::string::npos);
    EXPECT_NE(t.written.find("hi"), std::string::npos);
    EXPECT_EQ(w.current().area().width, 100);
}
