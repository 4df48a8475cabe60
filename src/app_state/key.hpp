// One key press: decoded by the terminal layer, read by the reducer. Both use this one record so
// the main loop passes keys straight on.
#pragma once

#include <cstdint>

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

}  // namespace zv::app_state
