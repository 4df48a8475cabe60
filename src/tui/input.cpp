// Key decoding is libtermkey's; we only cut bracketed pastes out of the byte stream first, since
// pasted text must reach the interface unchanged rather than as keys.
#include "tui/input.hpp"

#include <termkey.h>

#include <algorithm>
#include <utility>

#include "tui/terminal.hpp"

// GCC 12 reports moves of these std::variant messages as maybe-uninitialized (a known false
// positive of its optimiser).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace zv::tui {

namespace {
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Length of the longest suffix of s that is a proper prefix of marker.
std::size_t partial_suffix(std::string_view s, std::string_view marker) {
    for (std::size_t n = std::min(s.size(), marker.size() - 1); n > 0; --n)
        if (s.substr(s.size() - n) == marker.substr(0, n)) return n;
    return 0;
}
// Terminals (and tmux) send pasted line breaks as CR or CR LF; the prompt keeps LF only.
std::string normalize_line_breaks(std::string text) {
    if (text.find('\r') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    return out;
}
}  // namespace

struct InputDecoder::TermKeyHandle {
    TermKey* tk = nullptr;
    ~TermKeyHandle() {
        if (tk) termkey_destroy(tk);
    }
};

InputDecoder::InputDecoder() : tk_(std::make_unique<TermKeyHandle>()) {
    tk_->tk = termkey_new_abstract("xterm",
                                   TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_NOTERMIOS | TERMKEY_FLAG_CTRLC);
    if (tk_->tk) termkey_set_canonflags(tk_->tk, TERMKEY_CANON_DELBS);
}

InputDecoder::~InputDecoder() = default;

bool InputDecoder::has_pending_prefix() const {
    return !carry_.empty() || pending_ || closing_;
}

int InputDecoder::wait_ms() const {
    return tk_->tk ? termkey_get_waittime(tk_->tk) : 50;
}

TermEvent InputDecoder::next() {
    TermEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

void InputDecoder::feed(std::string_view bytes, const InputRead& read) {
    const std::size_t before = events_.size();
    const auto esc_before = esc_read_;
    last_read_ = read.at;
    dropped_ = 0;
    feed_bytes(bytes);
    // Keys the decoder dropped were pressed all the same; the pointer's motion was not typed.
    std::size_t made = dropped_;
    for (std::size_t i = before; i < events_.size(); ++i) {
        const auto* m = std::get_if<MouseEvent>(&events_[i]);
        if (!m || m->kind != MouseKind::Move) ++made;
    }
    if (made > 0) last_key_read_ = read.at ? read.at : std::chrono::steady_clock::now();
    const bool alone = made == 1 && !read.time_unknown && !read.continues;
    const auto wait = std::chrono::milliseconds(wait_ms());
    bool esc_seen = esc_before && read.at && *read.at - *esc_before < wait;
    for (std::size_t i = before; i < events_.size(); ++i)
        if (auto* k = std::get_if<KeyEvent>(&events_[i])) {
            k->arrival.after = read.quiet_since;
            k->arrival.read = last_key_read_;
            k->arrival.alone = alone;
            if (k->key.code == KeyCode::Esc) esc_seen = true;
            // An Esc folded into the Enter as Alt (a terminal that joins an Esc and the key
            // after it within its own escape wait) is the Esc the user pressed first.
            if (k->key.code == KeyCode::Enter) k->arrival.after_esc = k->key.alt || esc_seen;
        }
}

bool InputDecoder::only_pointer_motion(std::string_view bytes) {
    if (bytes.empty()) return false;
    while (!bytes.empty()) {
        if (!bytes.starts_with("\x1b[<")) return false;
        std::size_t i = 3;
        int b = 0;
        while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9')
            b = b * 10 + (bytes[i++] - '0');
        const auto end = bytes.find_first_of("Mm", i);
        if (end == std::string_view::npos) return false;
        for (std::size_t j = i; j < end; ++j)
            if (bytes[j] != ';' && (bytes[j] < '0' || bytes[j] > '9')) return false;
        // Motion with or without a button held, never a press, release or wheel.
        if (!(b & 32) || (b & 64)) return false;
        bytes.remove_prefix(end + 1);
    }
    return true;
}

bool continues_input(std::optional<std::chrono::steady_clock::time_point> last_input_read,
                     std::optional<std::chrono::steady_clock::time_point> quiet_since) {
    if (!last_input_read) return false;
    return !quiet_since || *quiet_since < *last_input_read + kPasteGap;
}

void InputDecoder::feed_bytes(std::string_view bytes) {
    std::string data = carry_ + std::string(bytes);
    carry_.clear();
    std::string_view rest = data;
    if (std::exchange(settled_, false) && !in_paste_ && !closing_) {
        // A pause settled the last paste at an end mark that closed its read. An end mark now,
        // before any start, can only be the paste's own: the mark settled on was part of it and
        // the paste went on, so what comes before this one is pasted too, never keys.
        const auto end = rest.find(kPasteEnd);
        const auto start = rest.find(kPasteStart);
        if (end != std::string_view::npos && (start == std::string_view::npos || end < start)) {
            paste_ = std::string(kPasteEnd);
            paste_.append(rest.substr(0, end));
            closing_ = true;
            rest.remove_prefix(end + kPasteEnd.size());
        }
    }
    while (!rest.empty()) {
        if (in_paste_) {
            auto end = rest.find(kPasteEnd);
            if (end == std::string_view::npos) {
                std::size_t keep = partial_suffix(rest, kPasteEnd);
                paste_.append(rest.substr(0, rest.size() - keep));
                carry_ = std::string(rest.substr(rest.size() - keep));
                return;
            }
            paste_.append(rest.substr(0, end));
            in_paste_ = false;
            closing_ = true;
            rest.remove_prefix(end + kPasteEnd.size());
            continue;
        }
        if (closing_) {
            // Pasted text may hold the end mark itself, and what follows it may come in a later
            // read: until a new start, a later end mark or a pause settles it, what follows an
            // end mark is held. An end mark first means it was all pasted, so nothing pasted is
            // ever read as a key (an Enter that approves, an Esc that rejects).
            const auto end = rest.find(kPasteEnd);
            const auto start = rest.find(kPasteStart);
            if (end != std::string_view::npos && (start == std::string_view::npos || end < start)) {
                paste_ += kPasteEnd;
                paste_ += tail_;
                paste_.append(rest.substr(0, end));
                tail_.clear();
                rest.remove_prefix(end + kPasteEnd.size());
                continue;
            }
            if (start == std::string_view::npos) {
                std::size_t keep =
                    std::max(partial_suffix(rest, kPasteEnd), partial_suffix(rest, kPasteStart));
                tail_.append(rest.substr(0, rest.size() - keep));
                carry_ = std::string(rest.substr(rest.size() - keep));
                return;
            }
            close_paste();
            tail_.append(rest.substr(0, start));
            decode_keys(std::exchange(tail_, {}));
            rest.remove_prefix(start);
            continue;
        }
        auto start = rest.find(kPasteStart);
        if (start == std::string_view::npos) {
            // A trailing Esc may be the Esc key or the start of a paste's mark: it waits for
            // the next read, or for the pause that makes it the key (flush_pending).
            std::size_t keep = partial_suffix(rest, kPasteStart);
            decode_keys(rest.substr(0, rest.size() - keep));
            carry_ += std::string(rest.substr(rest.size() - keep));
            return;
        }
        decode_keys(rest.substr(0, start));
        drain(true);  // whatever came before the paste is complete
        in_paste_ = true;
        rest.remove_prefix(start + kPasteStart.size());
    }
}

void InputDecoder::close_paste() {
    events_.push_back(PasteEvent{normalize_line_breaks(std::exchange(paste_, {}))});
    closing_ = false;
}

void InputDecoder::decode_keys(std::string_view bytes) {
    // SGR mouse reports (ESC [ < b ; x ; y M/m) are taken out here; the rest goes to termkey.
    while (!bytes.empty()) {
        auto m = bytes.find("\x1b[<");
        std::string_view keys = bytes.substr(0, m);
        if (tk_->tk) push_keys(keys);
        if (m == std::string_view::npos) return;
        bytes.remove_prefix(m);
        std::size_t end = bytes.find_first_of("Mm", 3);
        if (end == std::string_view::npos) {
            carry_ = std::string(bytes);  // completed by the next read
            return;
        }
        int b = 0;
        for (std::size_t i = 3; i < end && bytes[i] >= '0' && bytes[i] <= '9'; ++i)
            b = b * 10 + (bytes[i] - '0');
        MouseKind kind = MouseKind::Button;
        if (b & 64) {
            static const MouseKind kWheel[] = {MouseKind::WheelUp, MouseKind::WheelDown,
                                               MouseKind::WheelLeft, MouseKind::WheelRight};
            kind = kWheel[b & 3];
        } else if (b & 32) {
            kind = MouseKind::Move;
        }
        events_.push_back(MouseEvent{kind});
        bytes.remove_prefix(end + 1);
    }
}

// termkey's buffer is small (256 bytes by default) and takes only what fits, so a burst of typed
// or pasted-as-keys text is fed in slices, decoding in between to make room.
void InputDecoder::push_keys(std::string_view keys) {
    TermKey* tk = tk_->tk;
    while (!keys.empty()) {
        std::size_t n = termkey_push_bytes(tk, keys.data(), keys.size());
        if (n == static_cast<std::size_t>(-1)) n = 0;
        keys.remove_prefix(std::min(n, keys.size()));
        drain(false);
        if (n == 0) {
            // Full with an unfinished sequence: settle it as it stands, then go on.
            drain(true);
            if (termkey_push_bytes(tk, keys.data(), 1) != 1) return;
            keys.remove_prefix(1);
            drain(false);
        }
    }
}

void InputDecoder::flush_pending() {
    const std::size_t before = events_.size();
    struct MarkSettled {
        std::deque<TermEvent>& events;
        std::size_t from;
        ~MarkSettled() {
            bool esc_seen = false;
            for (std::size_t i = from; i < events.size(); ++i)
                if (auto* k = std::get_if<KeyEvent>(&events[i])) {
                    k->arrival.alone = false;
                    if (k->key.code == KeyCode::Esc) esc_seen = true;
                    if (k->key.code == KeyCode::Enter)
                        k->arrival.after_esc = k->key.alt || esc_seen;
                }
        }
    } mark{events_, before};
    if (closing_) {
        // A pause after a paste's end: it was the end, and what followed it is keys.
        close_paste();
        tail_ += std::exchange(carry_, {});
        settled_ = tail_.empty();
        decode_keys(std::exchange(tail_, {}));
    }
    if (!carry_.empty() && !in_paste_) {
        std::string c = std::move(carry_);
        carry_.clear();
        if (tk_->tk) push_keys(c);
    }
    drain(true);
}

void InputDecoder::drain(bool force) {
    TermKey* tk = tk_->tk;
    if (!tk) return;
    for (;;) {
        TermKeyKey k;
        TermKeyResult r = termkey_getkey(tk, &k);
        if (r == TERMKEY_RES_AGAIN && force) r = termkey_getkey_force(tk, &k);
        pending_ = r == TERMKEY_RES_AGAIN;
        if (r != TERMKEY_RES_KEY) return;
        KeyEvent ev;
        ev.key.shift = k.modifiers & TERMKEY_KEYMOD_SHIFT;
        ev.key.alt = k.modifiers & TERMKEY_KEYMOD_ALT;
        ev.key.ctrl = k.modifiers & TERMKEY_KEYMOD_CTRL;
        switch (k.type) {
            case TERMKEY_TYPE_UNICODE:
                ev.key.code = KeyCode::Char;
                ev.key.ch = char32_t(k.code.codepoint);
                break;
            case TERMKEY_TYPE_FUNCTION:
                ev.key.code = KeyCode::F;
                ev.key.ch = char32_t(k.code.number);
                break;
            case TERMKEY_TYPE_KEYSYM:
                switch (k.code.sym) {
                    case TERMKEY_SYM_ENTER:
                        ev.key.code = KeyCode::Enter;
                        break;
                    case TERMKEY_SYM_ESCAPE:
                        ev.key.code = KeyCode::Esc;
                        break;
                    case TERMKEY_SYM_TAB:
                        ev.key.code = KeyCode::Tab;  // Shift+Tab keeps its shift
                        break;
                    case TERMKEY_SYM_BACKSPACE:
                        ev.key.code = KeyCode::Backspace;
                        break;
                    case TERMKEY_SYM_DELETE:
                        ev.key.code = KeyCode::Delete;
                        break;
                    case TERMKEY_SYM_UP:
                        ev.key.code = KeyCode::Up;
                        break;
                    case TERMKEY_SYM_DOWN:
                        ev.key.code = KeyCode::Down;
                        break;
                    case TERMKEY_SYM_LEFT:
                        ev.key.code = KeyCode::Left;
                        break;
                    case TERMKEY_SYM_RIGHT:
                        ev.key.code = KeyCode::Right;
                        break;
                    // tmux, screen and the Linux console send Home and End as ESC[1~ and
                    // ESC[4~, which libtermkey names Find and Select.
                    case TERMKEY_SYM_HOME:
                    case TERMKEY_SYM_FIND:
                        ev.key.code = KeyCode::Home;
                        break;
                    case TERMKEY_SYM_END:
                    case TERMKEY_SYM_SELECT:
                        ev.key.code = KeyCode::End;
                        break;
                    case TERMKEY_SYM_KPENTER:
                        ev.key.code = KeyCode::Enter;
                        break;
                    case TERMKEY_SYM_PAGEUP:
                        ev.key.code = KeyCode::PageUp;
                        break;
                    case TERMKEY_SYM_PAGEDOWN:
                        ev.key.code = KeyCode::PageDown;
                        break;
                    case TERMKEY_SYM_SPACE:
                        ev.key.code = KeyCode::Char;
                        ev.key.ch = U' ';
                        break;
                    default:
                        ev.other = true;
                        break;
                }
                break;
            case TERMKEY_TYPE_MOUSE: {
                TermKeyMouseEvent me;
                int button = 0, line = 0, col = 0;
                termkey_interpret_mouse(tk, &k, &me, &button, &line, &col);
                MouseKind kind = MouseKind::Button;
                if (me == TERMKEY_MOUSE_PRESS && button == 4)
                    kind = MouseKind::WheelUp;
                else if (me == TERMKEY_MOUSE_PRESS && button == 5)
                    kind = MouseKind::WheelDown;
                else if (me == TERMKEY_MOUSE_PRESS && button == 6)
                    kind = MouseKind::WheelLeft;
                else if (me == TERMKEY_MOUSE_PRESS && button == 7)
                    kind = MouseKind::WheelRight;
                else if (me == TERMKEY_MOUSE_DRAG)
                    kind = MouseKind::Move;
                events_.push_back(MouseEvent{kind});
                continue;
            }
            case TERMKEY_TYPE_UNKNOWN_CSI: {
                long args[16];
                std::size_t nargs = 16;
                unsigned long cmd = 0;
                if (termkey_interpret_csi(tk, &k, args, &nargs, &cmd) == TERMKEY_RES_KEY &&
                    (cmd == 'I' || cmd == 'O')) {
                    events_.push_back(FocusEvent{cmd == 'I'});
                    continue;
                }
                ev.other = true;
                break;
            }
            default:
                ev.other = true;
                break;
        }
        // A key the program does not use (Insert, an unknown sequence) is dropped: it must not
        // type anything. It was pressed all the same: the read that brought it is counted so.
        if (ev.other) {
            ++dropped_;
            continue;
        }
        // The Esc is known by when its bytes were read: an Enter soon after is the user's
        // Esc-then-Enter, never a lone Enter.
        if (ev.key.code == KeyCode::Esc) esc_read_ = last_read_;
        events_.push_back(std::move(ev));
    }
}

std::int16_t accumulate_wheel(std::int16_t acc, bool down) {
    if (down) return acc < 0 ? 3 : std::int16_t(std::min(acc + 3, 15));
    return acc > 0 ? -3 : std::int16_t(std::max(acc - 3, -15));
}

Result<EventPump> EventPump::create(TerminalBackend& term) {
    auto st = term.execute(TermCommand::EnablePaste);
    if (!st) return err(st.error());
    auto fl = term.execute(TermCommand::Flush);
    if (!fl) return err(fl.error());
    return EventPump(term);
}

EventPump::EventPump(EventPump&& o) noexcept : term_(o.term_), buffer_(std::move(o.buffer_)) {
    o.term_ = nullptr;
}

EventPump::~EventPump() {
    if (!term_) return;
    (void)term_->execute(TermCommand::DisablePaste);
    (void)term_->execute(TermCommand::Flush);
}

Result<std::vector<InputMessage>> EventPump::poll(std::chrono::milliseconds timeout) {
    buffer_.clear();
    auto ready = term_->poll(timeout);
    if (!ready) return err(ready.error());
    if (*ready) {
        std::int16_t wheel = 0;
        for (std::size_t n = 0; n < kMaxEvents; ++n) {
            if (n > 0) {
                auto more = term_->poll(std::chrono::milliseconds(0));
                if (!more) return err(more.error());
                if (!*more) break;
            }
            auto ev = term_->read();
            if (!ev) return err(ev.error());
            if (auto* k = std::get_if<KeyEvent>(&*ev)) {
                if (k->kind == KeyKind::Release) continue;
                KeyInput key = k->key;
                key.repeat = k->kind == KeyKind::Repeat;
                if (k->other) continue;  // a key no screen answers to types nothing
                buffer_.push_back(KeyMsg{key, k->arrival});
            } else if (auto* m = std::get_if<MouseEvent>(&*ev)) {
                if (m->kind == MouseKind::WheelDown) wheel = accumulate_wheel(wheel, true);
                if (m->kind == MouseKind::WheelUp) wheel = accumulate_wheel(wheel, false);
            } else if (auto* p = std::get_if<PasteEvent>(&*ev)) {
                buffer_.push_back(PasteMsg{std::move(p->text)});
            } else if (auto* r = std::get_if<ResizeEvent>(&*ev)) {
                buffer_.push_back(ResizeMsg{r->cols, r->rows});
            }
        }
        if (wheel != 0) buffer_.push_back(ScrollMsg{wheel});
    }
    buffer_.push_back(TickMsg{term_->input_quiet_since(), term_->input_key_read()});
    std::vector<InputMessage> out;
    out.reserve(kMaxEvents + 2);
    out.swap(buffer_);
    return out;
}

}  // namespace zv::tui
