// Full-screen set-up and restore, the POSIX terminal, and the signal handlers that put the
// terminal back when the program dies without running its normal clean-up.
#include "tui/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "platform/descendants.hpp"
#include "platform/fd_io.hpp"
#include "platform/live_groups.hpp"
#include "platform/wake_fd.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"
#include "tui/input.hpp"

// GCC 12 reports moves of these std::variant messages as maybe-uninitialized (a known false
// positive of its optimiser).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zv::tui {

Status<> setup_terminal(TerminalBackend& term, TerminalGuard& guard) {
    if (auto st = term.enable_raw_mode(); !st) return st;
    guard.raw_mode = true;
    log::hold_stderr(true);
    for (TermCommand c : {TermCommand::EnterAltScreen, TermCommand::HideCursor, TermCommand::Flush,
                          TermCommand::EnableMouse, TermCommand::Flush})
        if (auto st = term.execute(c); !st) return st;
    return ok();
}

void restore_terminal(TerminalBackend& term, const TerminalGuard& guard) {
    for (TermCommand c : {TermCommand::LeaveAltScreen, TermCommand::ShowCursor, TermCommand::Flush,
                          TermCommand::DisableMouse, TermCommand::Flush})
        if (!term.execute(c)) break;
    if (guard.raw_mode) (void)term.disable_raw_mode();
    log::hold_stderr(false);
}

// ---- signal safety net ----
namespace {

constexpr char kRestoreSeq[] =
    "\x1b[?2004l\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[0m\x1b[?25h\x1b[?1049l"
    "\x1b[23;0t";

struct termios g_saved;
struct termios g_raw;
std::atomic<bool> g_raw_active{false};
std::atomic<int> g_in_fd{-1};
std::atomic<int> g_out_fd{-1};
std::atomic<int> g_winch_write{-1};
// The full-screen modes asked of the terminal, so that a continue can ask for them again.
std::atomic<bool> g_alt{false}, g_mouse{false}, g_paste{false};
void write_raw(int fd, const char* s, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::write(fd, s, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        s += r;
        n -= std::size_t(r);
    }
}

std::atomic<bool> g_repaint{false};
std::atomic<bool> g_redraw{false};
// Set when the terminal's modes may have been changed behind the program's back: they are all
// asked for again, and the screen drawn whole, on the next pass.
std::atomic<bool> g_modes_lost{false};
// How often, in milliseconds, the terminal's modes are looked at while one of the user's
// commands runs (a child of it may open the terminal by its name). Never while none runs.
constexpr int kModesEvery = 250;

constexpr char kMouseOn[] = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h";
// The alternate screen without the cursor save and clearing of 1049, and the hidden cursor.
constexpr char kAltScreenAgain[] = "\x1b[?1047h\x1b[?25l";
// While a command runs, every cell is written again every this many passes of the modes check.
constexpr unsigned kWholeEvery = 8;

// Asks the terminal again for every mode the program set (async-signal-safe): the title it
// found (kept on the terminal's stack at set-up), the alternate screen, the hidden cursor (each
// frame places it), mouse reports and bracketed paste.
void write_modes(int out) {
    if (out < 0) return;
    if (g_alt.load()) {
        static constexpr char kScreen[] = "\x1b[23;0t\x1b[22;0t\x1b[?1049h\x1b[?25l";
        write_raw(out, kScreen, sizeof(kScreen) - 1);
    }
    if (g_mouse.load()) write_raw(out, kMouseOn, sizeof(kMouseOn) - 1);
    if (g_paste.load()) write_raw(out, "\x1b[?2004h", 8);
}

void install_handler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// Wakes the loop as a resize does (async-signal-safe).
void poke_winch() {
    int fd = g_winch_write.load();
    if (fd >= 0) {
        char b = 1;
        ssize_t r = ::write(fd, &b, 1);
        (void)r;
    }
}

void install_tstp();

void tstp_handler(int) {
    int saved = errno;
    int out = g_out_fd.load();
    bool raw = g_raw_active.load();
    // Hand the terminal back as it was found, then stop for real.
    if (out >= 0) write_raw(out, kRestoreSeq, sizeof(kRestoreSeq) - 1);
    // Input typed before the stop stays queued for whoever reads next.
    if (raw) tcsetattr(g_in_fd.load(), TCSADRAIN, &g_saved);
    signal(SIGTSTP, SIG_DFL);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    raise(SIGTSTP);
    // Continued: take the terminal again and have the next frame drawn whole.
    install_tstp();
    if (raw) tcsetattr(g_in_fd.load(), TCSADRAIN, &g_raw);
    write_modes(out);
    g_repaint.store(true);
    poke_winch();
    errno = saved;
}

void restore_handler(int sig) {
    // The program is about to die: its children's groups go with it.
    // Every descendant first, held before any is killed, then the groups still noted.
    platform::kill_descendants();
    platform::kill_tracked_groups();
    int out = g_out_fd.load();
    if (out >= 0) {
        ssize_t r = ::write(out, kRestoreSeq, sizeof(kRestoreSeq) - 1);
        (void)r;
    }
    if (g_raw_active.load()) tcsetattr(g_in_fd.load(), TCSAFLUSH, &g_saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

// SIGTERM and SIGHUP (a shutdown, a logout, the terminal closed) ask the loop to quit as the
// user's quit does: the conversation is kept and the terminal restored. A second one, or either
// signal before the loop runs, ends the program at once.
std::atomic<bool> g_quit_asked{false};

void quit_handler(int sig) {
    int saved = errno;
    if (g_quit_asked.exchange(true) || g_winch_write.load() < 0) {
        errno = saved;
        restore_handler(sig);
        return;
    }
    poke_winch();
    errno = saved;
}

// A SIGINT or SIGQUIT from the terminal (sent by the kernel) while the loop runs means its signal
// keys were switched on behind the program's back: a child opened the terminal by its name (a
// pinentry, a command that runs stty). Whatever key made it (a child may have made Esc the
// interrupt key), it is heard as Esc while one of the user's commands runs, so that the call
// stops as Esc stops it, and in every case the program's modes are put back at once. Sent by
// another process, SIGINT asks the loop to quit as SIGTERM does and SIGQUIT ends the program, as
// the signals mean; before the loop runs, or once it is gone, both end the program.
std::atomic<bool> g_cancel_key{false};

void terminal_key_handler(int sig, siginfo_t* info, void*) {
    int saved = errno;
    const bool looping = g_winch_write.load() >= 0 && g_raw_active.load();
    if (!looping || !info || info->si_code != SI_KERNEL) {
        errno = saved;
        if (looping && sig == SIGINT)
            quit_handler(sig);
        else
            restore_handler(sig);
        return;
    }
    tcsetattr(g_in_fd.load(), TCSANOW, &g_raw);
    if (platform::calls_running() > 0) g_cancel_key.store(true);
    g_modes_lost.store(true);
    poke_winch();
    errno = saved;
}

// A SIGTSTP the terminal sends from a suspend key a child made something other than Ctrl+Z (Esc,
// say) is one more terminal key's signal, taken as above; from Ctrl+Z, or raised by the program
// for that key, it suspends.
void tstp_action(int sig, siginfo_t* info, void* context) {
    const bool looping = g_winch_write.load() >= 0 && g_raw_active.load();
    if (looping && info && info->si_code == SI_KERNEL) {
        struct termios now {};
        if (tcgetattr(g_in_fd.load(), &now) == 0 && now.c_cc[VSUSP] != static_cast<cc_t>(0x1a)) {
            terminal_key_handler(sig, info, context);
            return;
        }
    }
    tstp_handler(sig);
}

void install_tstp() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = tstp_action;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigaction(SIGTSTP, &sa, nullptr);
}

void winch_handler(int) {
    int saved = errno;
    poke_winch();
    errno = saved;
}

// Counts the program's continues after a stop (SIGSTOP or a suspend): input read after one may
// have been typed at any moment of the stop, however the loop's clock reads it. The handler runs
// on the loop's thread (a signal sent to the process goes to its first thread), before any call
// the stop broke off returns.
std::atomic<unsigned> g_continues{0};

void cont_handler(int) {
    int saved = errno;
    g_continues.fetch_add(1);
    poke_winch();
    errno = saved;
}

}  // namespace

void install_restore_on_signal() {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = restore_handler;
    sigemptyset(&sa.sa_mask);
    // On the thread's own signal stack: a thread that overflowed its stack must still get here.
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    runtime::use_signal_stack();
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(s, &sa, nullptr);
    sa.sa_sigaction = terminal_key_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigaction(SIGQUIT, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = quit_handler;
    sa.sa_flags = SA_RESTART | SA_ONSTACK;
    for (int s : {SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

bool quit_asked_by_signal() {
    return g_quit_asked.load();
}

// ---- POSIX terminal ----
struct PosixTerminal::Impl {
    int in = 0, out = 1;
    int winch[2] = {-1, -1};
    std::string pending;
    InputDecoder decoder;
    std::deque<TermEvent> extra;  // resize events, ahead of decoded input
    std::shared_ptr<platform::WakeFd> wake = platform::WakeFd::create();
    std::size_t typed_early = 0;  // bytes typed before raw mode, not yet read
    // Since when the input has ended in what may be the start of a sequence (a lone Esc): it is
    // settled as a key once the decoder's wait has passed since its last byte.
    std::optional<std::chrono::steady_clock::time_point> prefix_since;
    // The last moment the input was known to hold nothing: a byte read later came after it. Set
    // by a poll that timed out or woke for something else, and by a read that took everything.
    std::optional<std::chrono::steady_clock::time_point> quiet_since =
        std::chrono::steady_clock::time_point{};
    // The continues counted when the input was last seen empty: a read after another one holds
    // keys of unknown time.
    unsigned quiet_continues = 0;
    // When input other than the pointer's motion was last read: the input is looked at again
    // kPasteGap after it, so that what comes later is known to be no part of it.
    std::optional<std::chrono::steady_clock::time_point> input_read;
    bool input_unsettled() const {
        return input_read && (!quiet_since || *quiet_since < *input_read + kPasteGap);
    }
    void quiet_at(std::chrono::steady_clock::time_point t) {
        if (!quiet_since || *quiet_since < t) quiet_since = t;
        quiet_continues = g_continues.load();
    }
    unsigned long calls_seen = platform::calls_ended();  // the commands' ends already answered
    std::chrono::steady_clock::time_point modes_asked;   // mouse and paste last asked for
    unsigned passes = 0;                                 // modes checks while commands ran

    Status<> send_all(std::string_view s) {
        if (int e = platform::write_all(out, s))
            return err(std::string("terminal write failed: ") + std::strerror(e));
        return ok();
    }
};

PosixTerminal::PosixTerminal(int in_fd, int out_fd) : impl_(std::make_unique<Impl>()) {
    impl_->in = in_fd;
    impl_->out = out_fd;
    if (pipe(impl_->winch) == 0) {
        for (int fd : impl_->winch) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        for (int fd : impl_->winch) fcntl(fd, F_SETFD, FD_CLOEXEC);
        g_winch_write.store(impl_->winch[1]);
        install_handler(SIGWINCH, winch_handler);
        install_handler(SIGCONT, cont_handler);
        install_tstp();
    }
    g_in_fd.store(in_fd);
    g_out_fd.store(out_fd);
}

PosixTerminal::~PosixTerminal() {
    signal(SIGWINCH, SIG_DFL);
    signal(SIGTSTP, SIG_DFL);
    signal(SIGCONT, SIG_DFL);
    g_winch_write.store(-1);
    for (int fd : impl_->winch)
        if (fd >= 0) close(fd);
}

Status<> PosixTerminal::enable_raw_mode() {
    struct termios t;
    if (tcgetattr(impl_->in, &t) != 0)
        return err(std::string("cannot read terminal modes: ") + std::strerror(errno));
    g_saved = t;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    g_raw = t;
    // Keys typed before this point are kept: a prompt typed while the program was starting is
    // still sent. The terminal turned their carriage returns into line feeds, so those bytes
    // (the ones waiting now) read a line feed as Enter.
    if (tcsetattr(impl_->in, TCSANOW, &t) != 0)
        return err(std::string("cannot enter raw mode: ") + std::strerror(errno));
    int waiting = 0;
    if (::ioctl(impl_->in, FIONREAD, &waiting) == 0 && waiting > 0)
        impl_->typed_early = std::size_t(waiting);
    g_raw_active.store(true);
    return ok();
}

Status<> PosixTerminal::disable_raw_mode() {
    if (!g_raw_active.exchange(false)) return ok();
    if (tcsetattr(impl_->in, TCSAFLUSH, &g_saved) != 0)
        return err(std::string("cannot leave raw mode: ") + std::strerror(errno));
    return ok();
}

Status<> PosixTerminal::execute(TermCommand c) {
    auto& p = impl_->pending;
    switch (c) {
        case TermCommand::EnterAltScreen:
            g_alt.store(true);
            // The title the terminal has now is kept on its stack, to be put back.
            p += "\x1b[22;0t\x1b[?1049h";
            break;
        case TermCommand::LeaveAltScreen:
            g_alt.store(false);
            p += "\x1b[?1049l\x1b[23;0t";
            break;
        case TermCommand::HideCursor:
            p += "\x1b[?25l";
            break;
        case TermCommand::ShowCursor:
            p += "\x1b[?25h";
            break;
        case TermCommand::EnableMouse:
            g_mouse.store(true);
            p += "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1006h";
            break;
        case TermCommand::DisableMouse:
            g_mouse.store(false);
            p += "\x1b[?1006l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
            break;
        case TermCommand::EnablePaste:
            g_paste.store(true);
            p += "\x1b[?2004h";
            break;
        case TermCommand::DisablePaste:
            g_paste.store(false);
            p += "\x1b[?2004l";
            break;
        case TermCommand::Flush: {
            std::string out;
            out.swap(p);
            return impl_->send_all(out);
        }
    }
    return ok();
}

Status<> PosixTerminal::write(std::string_view bytes) {
    impl_->pending.append(bytes);
    return ok();
}

Result<TermSize> PosixTerminal::size() {
    struct winsize ws;
    if (ioctl(impl_->out, TIOCGWINSZ, &ws) != 0 && ioctl(impl_->in, TIOCGWINSZ, &ws) != 0)
        return err(std::string("cannot read the terminal size: ") + std::strerror(errno));
    return TermSize{ws.ws_col, ws.ws_row};
}

// A child of the same user can open the terminal by its name and change its modes (echo, line
// mode, the signal keys) or write its own (leave the alternate screen, turn mouse reports and
// bracketed paste off, set a title). While one of the user's commands runs the termios modes are
// looked at (one ioctl) and mouse and paste asked for again; when one ends, or whenever the
// termios modes were found changed or a terminal key's signal came, every mode is asked for
// again and the screen drawn whole, on the same pass. Idle, nothing is looked at. True when the
// screen needs drawing.
bool PosixTerminal::keep_modes() {
    if (!g_raw_active.load()) return false;
    bool lost = g_modes_lost.exchange(false);
    const unsigned long ended = platform::calls_ended();
    if (ended != impl_->calls_seen) {
        impl_->calls_seen = ended;
        lost = true;
    }
    const bool running = platform::calls_running() > 0;
    if (!lost && !running) return false;
    struct termios now;
    const int in = g_in_fd.load();
    if (tcgetattr(in, &now) == 0 &&
        (now.c_iflag != g_raw.c_iflag || now.c_oflag != g_raw.c_oflag ||
         now.c_lflag != g_raw.c_lflag || now.c_cflag != g_raw.c_cflag ||
         now.c_cc[VMIN] != g_raw.c_cc[VMIN] || now.c_cc[VTIME] != g_raw.c_cc[VTIME])) {
        tcsetattr(in, TCSANOW, &g_raw);
        lost = true;
    }
    if (!lost) {
        // Cheap and harmless to repeat, at the check's pace: a paste never arrives as keys while
        // a command runs, and a child that left the alternate screen does not keep the program
        // on the main one. The alternate screen is asked for without saving the cursor or
        // clearing (a terminal already there does nothing); one that switched back may show it
        // empty, so every few passes each cell that is not blank is written again (no clearing:
        // nothing flickers).
        const auto now = std::chrono::steady_clock::now();
        if (now - impl_->modes_asked < std::chrono::milliseconds(kModesEvery)) return false;
        impl_->modes_asked = now;
        if (g_alt.load()) write_raw(impl_->out, kAltScreenAgain, sizeof(kAltScreenAgain) - 1);
        if (g_mouse.load()) write_raw(impl_->out, kMouseOn, sizeof(kMouseOn) - 1);
        if (g_paste.load()) write_raw(impl_->out, "\x1b[?2004h", 8);
        if (++impl_->passes % kWholeEvery != 0) return false;
        g_redraw.store(true);
        return true;
    }
    write_modes(impl_->out);
    g_repaint.store(true);
    return true;
}

Result<bool> PosixTerminal::poll(std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const bool forever = timeout == kWaitForever;
    auto deadline = forever ? clock::time_point::max() : clock::now() + timeout;
    for (;;) {
        if (g_cancel_key.exchange(false)) {
            KeyEvent esc;
            esc.key.code = KeyCode::Esc;
            impl_->extra.push_back(esc);
        }
        const bool redraw = keep_modes();
        if (!impl_->extra.empty() || !impl_->decoder.empty()) return true;
        if (redraw) return false;
        int wait = -1;
        if (!forever) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            wait = int(std::clamp<long long>(left.count(), 0, 1 << 30));
        }
        // While a command runs the modes are looked at again at least this often.
        if (g_raw_active.load() && platform::calls_running() > 0)
            wait = wait < 0 ? kModesEvery : std::min(wait, kModesEvery);
        bool capped = false;
        if (impl_->input_unsettled()) {
            const auto left = std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(
                                                      *impl_->input_read + kPasteGap - clock::now())
                                                      .count(),
                                                  0);
            if (wait < 0 || left < wait) {
                wait = int(left);
                capped = true;
            }
        }
        bool prefix = impl_->decoder.has_pending_prefix();
        if (!prefix) {
            impl_->prefix_since.reset();
        } else {
            // Counted from its last byte, not from this poll: news that wakes the poll again and
            // again (a streamed answer) does not hold a lone Esc back.
            auto now = clock::now();
            if (!impl_->prefix_since) impl_->prefix_since = now;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(
                            *impl_->prefix_since +
                            std::chrono::milliseconds(impl_->decoder.wait_ms()) - now)
                            .count();
            if (left <= 0) {
                impl_->decoder.flush_pending();
                impl_->prefix_since.reset();
                continue;
            }
            wait = wait < 0 ? int(left) : std::min(wait, int(left));
        }
        struct pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {impl_->in, POLLIN, 0};
        int winch_at = -1, wake_at = -1;
        if (impl_->winch[0] >= 0) winch_at = int(n), fds[n++] = {impl_->winch[0], POLLIN, 0};
        if (impl_->wake) wake_at = int(n), fds[n++] = {impl_->wake->fd(), POLLIN, 0};
        const auto entered = clock::now();
        int r = ::poll(fds, n, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return err(std::string("terminal poll failed: ") + std::strerror(errno));
        }
        if (r == 0) {
            // The kernel looked last once the time was up, and saw nothing.
            if (wait >= 0) impl_->quiet_at(entered + std::chrono::milliseconds(wait));
            if (prefix) {
                impl_->decoder.flush_pending();
                impl_->prefix_since.reset();
                continue;
            }
            // Only the look after the last input: the caller's wait goes on.
            if (capped) {
                if (!forever && clock::now() >= deadline) return false;
                continue;
            }
            if (wait == 0 || clock::now() >= deadline) return false;
            continue;  // woke before the time was up (a signal): wait for the rest
        }
        bool woken = wake_at >= 0 && (fds[wake_at].revents & POLLIN);
        if (woken) impl_->wake->drain();
        if (winch_at >= 0 && (fds[winch_at].revents & POLLIN)) {
            char b[64];
            while (::read(impl_->winch[0], b, sizeof b) > 0) {
            }
            if (auto sz = size()) impl_->extra.push_back(ResizeEvent{sz->cols, sz->rows});
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) impl_->quiet_at(entered);
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char b[4096];
            const auto reading = clock::now();
            const auto quiet = impl_->quiet_since;
            ssize_t got = ::read(impl_->in, b, sizeof b);
            // Keys read first after a stop could have come at any moment of it, with others:
            // none of them counts as pressed alone.
            const bool stopped_since = g_continues.load() != impl_->quiet_continues;
            // Input that follows other input within a paste's gap, or the rest of a read that
            // filled the buffer, is one paste with it however it is handed over: no key of it
            // is alone. The pointer's motion is neither typed nor pasted.
            const bool motion =
                got > 0 && InputDecoder::only_pointer_motion(std::string_view(b, std::size_t(got)));
            const bool continues = !motion && continues_input(impl_->input_read, quiet);
            // A read that did not fill the buffer took all there was: what comes next came after
            // it began.
            if (got >= 0 && std::size_t(got) < sizeof b) impl_->quiet_at(reading);
            if (got < 0 && errno != EINTR && errno != EAGAIN)
                return err(std::string("terminal read failed: ") + std::strerror(errno));
            if (got == 0) {
                // A child put the terminal back in line mode, where its end-of-file key (which
                // it may have made Esc) reads as nothing: that key is heard as the signal keys
                // are, and raw mode comes back. Otherwise the terminal is gone.
                struct termios now {};
                if (!g_raw_active.load() || tcgetattr(impl_->in, &now) != 0 ||
                    !(now.c_lflag & ICANON))
                    return err("terminal input closed");
                tcsetattr(impl_->in, TCSANOW, &g_raw);
                if (platform::calls_running() > 0) g_cancel_key.store(true);
                g_modes_lost.store(true);
                continue;
            }
            if (got > 0 && impl_->typed_early > 0) {
                auto early = std::min(impl_->typed_early, std::size_t(got));
                std::replace(b, b + early, '\n', '\r');
                impl_->typed_early -= early;
            }
            if (got > 0) {
                impl_->decoder.feed(std::string_view(b, std::size_t(got)),
                                    {quiet, reading, stopped_since, continues});
                impl_->prefix_since.reset();  // a new last byte
                if (!motion) impl_->input_read = reading;
            }
        }
        if (woken) return !impl_->extra.empty() || !impl_->decoder.empty();
    }
}

bool PosixTerminal::take_repaint() {
    return g_repaint.exchange(false);
}

std::optional<std::chrono::steady_clock::time_point> PosixTerminal::input_quiet_since() const {
    if (g_continues.load() != impl_->quiet_continues) return std::nullopt;
    return impl_->quiet_since;
}

std::optional<std::chrono::steady_clock::time_point> PosixTerminal::input_key_read() const {
    return impl_->decoder.last_key_read();
}

bool PosixTerminal::take_redraw() {
    return g_redraw.exchange(false);
}

std::shared_ptr<Waker> PosixTerminal::waker() {
    return impl_->wake;
}

Result<TermEvent> PosixTerminal::read() {
    for (;;) {
        if (!impl_->extra.empty()) {
            TermEvent e = std::move(impl_->extra.front());
            impl_->extra.pop_front();
            return e;
        }
        if (!impl_->decoder.empty()) {
            TermEvent e = impl_->decoder.next();
            // Raw mode turns the suspend key into a byte: it suspends as the signal would (the
            // handler hands the terminal back and takes it again on continue).
            if (const auto* k = std::get_if<KeyEvent>(&e);
                k && k->key.code == KeyCode::Char && k->key.ctrl && !k->key.alt &&
                (k->key.ch == U'z' || k->key.ch == U'Z')) {
                ::raise(SIGTSTP);
                continue;
            }
            return e;
        }
        auto r = poll(std::chrono::milliseconds(1000));
        if (!r) return err(r.error());
    }
}

}  // namespace zv::tui
