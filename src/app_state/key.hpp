// One key press: decoded by the terminal layer, read by the reducer. Both use this one record so
// the main loop passes keys straight on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zv::app_state {

enum class KeyCode : std::uint8_t {
    Char,
    Enter,
    Esc,
    Tab,
    Backspace,
    Delete,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown,
    F,
};

// `ch` is the character of Char and the number of F. Keys the terminal layer cannot name are
// dropped there, not sent.
struct KeyInput {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool repeat = false;
    bool operator==(const KeyInput&) const = default;
};

// When a key could have come, as the terminal layer saw its read: not before `after` (the last
// moment the input was seen empty), and whether it came alone in its read. A paste a terminal
// does not bracket comes as many keys in one read; a key typed ahead or held while the program
// was busy waits in the input and is read with what came before it. Unknown: handled as it is
// read, alone. `after_esc`: an Esc came just before it, within the terminal's escape wait (or
// folded into it as Alt): the Enter of a user who pressed Esc and then Enter, never an answer.
struct KeyArrival {
    std::optional<std::chrono::steady_clock::time_point> after;
    bool alone = true;
    bool after_esc = false;
    // When the read that brought it was made, when known.
    std::optional<std::chrono::steady_clock::time_point> read;
};

}  // namespace zv::app_state
