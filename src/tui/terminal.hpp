// The terminal the interface runs in: a backend interface (POSIX here, a scripted fake in tests),
// switching into full-screen mode and back, and the safety net that restores the terminal when
// the program is killed or crashes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "tui/events.hpp"

namespace zv {
class Waker;
}

namespace zv::tui {

// A poll time-out that never ends: the poll waits for input, a resize or a wake.
inline constexpr std::chrono::milliseconds kWaitForever = std::chrono::milliseconds::max();

enum class TermCommand : std::uint8_t {
    EnterAltScreen,
    LeaveAltScreen,
    HideCursor,
    ShowCursor,
    EnableMouse,
    DisableMouse,
    EnablePaste,
    DisablePaste,
    Flush,
};

struct TermSize {
    std::uint16_t cols = 0, rows = 0;
};

class TerminalBackend {
  public:
    virtual ~TerminalBackend() = default;
    virtual Status<> enable_raw_mode() = 0;
    virtual Status<> disable_raw_mode() = 0;
    virtual Status<> execute(TermCommand c) = 0;
    // Queues bytes for the terminal; Flush sends them.
    virtual Status<> write(std::string_view bytes) = 0;
    virtual Result<TermSize> size() = 0;
    // Waits at most timeout (kWaitForever: no limit) for an event; true when one is ready,
    // false on time-out or when woken.
    virtual Result<bool> poll(std::chrono::milliseconds timeout) = 0;
    virtual Result<TermEvent> read() = 0;
    // Ends a poll that waits, from any thread; a wake that comes first ends the next poll at
    // once. Attached to the channels the interface reads, so their news wakes it. Nothing when
    // the backend's polls never wait.
    virtual std::shared_ptr<Waker> waker() { return nullptr; }
    // True once after the screen was handed back (a stop and continue): the next frame has to
    // be drawn whole, as nothing of the last one can be trusted to be on the terminal.
    virtual bool take_repaint() { return false; }
    // True once when the terminal may show an emptied screen (it was switched back to the
    // alternate screen): the next frame writes every cell that is not blank, without clearing.
    virtual bool take_redraw() { return false; }
    // The last moment the input was seen empty, when known (no stop of the program since).
    virtual std::optional<std::chrono::steady_clock::time_point> input_quiet_since() const {
        return std::nullopt;
    }
    // When the last read that brought a key was made (a key the program drops, as Insert or an
    // unknown sequence, counted; the pointer's motion not), when known.
    virtual std::optional<std::chrono::steady_clock::time_point> input_key_read() const {
        return std::nullopt;
    }
};

// Remembers whether set-up turned raw mode on; only then does restore turn it off.
struct TerminalGuard {
    bool raw_mode = false;
};

Status<> setup_terminal(TerminalBackend& term, TerminalGuard& guard);
// Never fails: every error is dropped and raw mode is left when the guard says it was entered.
void restore_terminal(TerminalBackend& term, const TerminalGuard& guard);

// Owns a guard for the life of the interface: set-up on start(), restore at most once, either
// through restore() or when the session is dropped on a way out that forgot it.
class TerminalSession {
  public:
    explicit TerminalSession(TerminalBackend& term) : term_(&term) {}
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;
    ~TerminalSession() { restore(); }

    Status<> start() {
        live_ = true;
        return setup_terminal(*term_, guard_);
    }
    void restore() {
        if (!live_) return;
        live_ = false;
        restore_terminal(*term_, guard_);
    }
    const TerminalGuard& guard() const { return guard_; }

  private:
    TerminalBackend* term_;
    TerminalGuard guard_;
    bool live_ = false;
};

// The terminal on stdin/stdout: termios raw mode, xterm escape sequences, SIGWINCH as resize
// events, and input decoded by InputDecoder. A stop signal (SIGTSTP) hands the terminal back
// in its normal mode before the program stops; on continuing the modes come back and the next
// frame is drawn whole.
class PosixTerminal final : public TerminalBackend {
  public:
    PosixTerminal(int in_fd = 0, int out_fd = 1);
    ~PosixTerminal() override;

    Status<> enable_raw_mode() override;
    Status<> disable_raw_mode() override;
    Status<> execute(TermCommand c) override;
    Status<> write(std::string_view bytes) override;
    Result<TermSize> size() override;
    Result<bool> poll(std::chrono::milliseconds timeout) override;
    Result<TermEvent> read() override;
    std::shared_ptr<Waker> waker() override;
    bool take_repaint() override;
    bool take_redraw() override;
    std::optional<std::chrono::steady_clock::time_point> input_quiet_since() const override;
    std::optional<std::chrono::steady_clock::time_point> input_key_read() const override;

  private:
    bool keep_modes();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Installs handlers for the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) that write
// the restore sequences and put back the saved terminal modes before the signal takes its default
// course. SIGTERM and SIGHUP, and a SIGINT another process sends, instead wake the loop and ask it
// to quit (quit_asked_by_signal); a second one, or one before a terminal is open, ends the program
// at once with the terminal restored. A SIGINT or SIGQUIT the terminal sends while the loop runs
// (its signal keys switched on by a child) puts the program's modes back and, while one of the
// user's commands runs, is read as Esc. Idempotent.
void install_restore_on_signal();
bool quit_asked_by_signal();

}  // namespace zv::tui
