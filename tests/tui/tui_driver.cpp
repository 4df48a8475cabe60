// A small full-screen program for the end-to-end test: the POSIX terminal, the event pump and the
// conversation screen, with just enough input handling to type, submit and paste. After each
// frame it signals the tmux channel named by ZV_FRAME_CHANNEL so the test never has to sleep.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "fixtures.hpp"
#include "runtime/thread_name.hpp"
#include "tui/input.hpp"
#include "tui/output.hpp"
#include "tui/pacing.hpp"
#include "tui/terminal.hpp"
#include "tui/widgets/widgets.hpp"

using namespace zv::tui;

// Does nothing when the variable is unset, so the program also runs outside the test. The
// command's result is read but not acted on, so a failed signal does not stop the loop.
static void signal_frame() {
    if (const char* ch = std::getenv("ZV_FRAME_CHANNEL")) {
        std::string cmd = std::string("tmux wait-for -S ") + ch + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) std::fputs("", stderr);
    }
}

// Never returns: each call takes another kilobyte of stack.
[[gnu::noinline]] int recurse(int n) {
    volatile char pad[1024];
    pad[0] = static_cast<char>(n);
    // Adding pad[0] after the call keeps this frame in use until the inner call returns, so the
    // recursion can't be turned into a loop that uses no stack.
    if (n > 0) return recurse(n + 1) + pad[0];
    return 0;
}

int main(int argc, char** argv) {
    // The temporary stream is closed at the end of this statement, so the process id is already in
    // the file before terminal set-up begins.
    if (argc > 1) std::ofstream(argv[1]) << getpid() << "\n";
    install_restore_on_signal();
    PosixTerminal term;
    TerminalGuard guard;
    if (auto st = setup_terminal(term, guard); !st) {
        restore_terminal(term, guard);
        std::fprintf(stderr, "set-up failed: %s\n", st.error().c_str());
        return 1;
    }
    // Stays 0 when the loop ends by key or signal, and becomes 1 when polling or drawing fails.
    // Those paths leave by break, so the pump and the writer are destroyed before the terminal is
    // restored below.
    int code = 0;
    {
        auto pump = EventPump::create(term);
        if (!pump) {
            restore_terminal(term, guard);
            return 1;
        }
        FrameWriter out(term);
        TranscriptCache cache;
        view::AppView v;
        v.commands = &zv::test::command_table();
        // Starting dirty lets the first frame be drawn without any input.
        bool running = true, dirty = true;
        std::optional<std::chrono::steady_clock::time_point> last;
        while (running) {
            auto now = std::chrono::steady_clock::now();
            auto msgs = pump->poll(std::chrono::milliseconds(48));
            // SIGTERM and SIGHUP quit as the program's own loop does.
            if (quit_asked_by_signal()) break;
            if (!msgs) {
                code = 1;
                break;
            }
            for (auto& m : *msgs) {
                if (auto* k = std::get_if<KeyMsg>(&m)) {
                    dirty = true;
                    const KeyInput& key = k->key;
                    if (key.code == KeyCode::Char && key.ctrl &&
                        (key.ch == U'c' || key.ch == U'd')) {
                        // The rest of this batch is still handled, and a due frame may still be
                        // drawn, before the loop condition is tested again.
                        running = false;
                    } else if (key.code == KeyCode::Enter && v.input == "overflow") {
                        // A crash as deep input once caused it: a thread runs out of stack.
                        std::thread([] {
                            zv::runtime::name_this_thread("zv-overflow");
                            recurse(1);
                        }).join();
                    } else if (key.code == KeyCode::Enter && !v.input.empty()) {
                        view::MessageCell c;
                        c.role = view::Role::User;
                        c.content = v.input;
                        // The size before the push serves as the id: "0" for the first cell, "1"
                        // for the next. Pasted cells use the same sequence and nothing is removed,
                        // so ids don't repeat.
                        c.id = std::to_string(v.transcript.size());
                        v.transcript.push_back(c);
                        v.input.clear();
                    } else if (key.code == KeyCode::Backspace && !v.input.empty()) {
                        v.input.erase(floor_char_boundary(v.input, v.input.size() - 1));
                    } else if (key.code == KeyCode::Char && !key.ctrl && key.ch < 0x80) {
                        // The check for values below 0x80 means the cast loses nothing, and the
                        // input holds one byte per character.
                        v.input += char(key.ch);
                    }
                    // Edits happen only at the end of the input, so the cursor is put back there
                    // after each key.
                    v.cursor = v.input.size();
                } else if (auto* p = std::get_if<PasteMsg>(&m)) {
                    dirty = true;
                    view::MessageCell c;
                    c.role = view::Role::System;
                    c.content = "Pasted: " + p->text;
                    c.id = std::to_string(v.transcript.size());
                    v.transcript.push_back(c);
                } else if (std::holds_alternative<ResizeMsg>(m)) {
                    dirty = true;
                }
            }
            // When pacing refuses a draw, dirty stays set and a later pass tries again, so the
            // change is delayed rather than lost.
            if (dirty && should_draw(last, now)) {
                if (!out.draw([&](Frame& f) { render_app(f, v, &cache); })) {
                    code = 1;
                    break;
                }
                last = now;
                dirty = false;
                signal_frame();
            }
        }
    }
    restore_terminal(term, guard);
    return code;
}
