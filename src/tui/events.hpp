// What the terminal reports (keys, wheel, paste, resize) and the messages the interface loop gets
// from it. KeyInput mirrors the reducer's key record so the main loop can pass it straight on.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace zv::tui {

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
    F
};

struct KeyInput {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;  // the character of Char, the number of F
    bool shift = false, ctrl = false, alt = false, repeat = false;
    bool operator==(const KeyInput&) const = default;
};

// ---- raw terminal events ----
enum class KeyKind : std::uint8_t { Press, Repeat, Release };
// A key the interface has no code for (back-tab, Insert, keypad centre, media keys...).
struct OtherKey {};
struct KeyEvent {
    KeyInput key;
    KeyKind kind = KeyKind::Press;
    bool other = false;  // true for keys outside the mapping table
};
enum class MouseKind : std::uint8_t { WheelUp, WheelDown, WheelLeft, WheelRight, Button, Move };
struct MouseEvent {
    MouseKind kind;
};
struct PasteEvent {
    std::string text;
};
struct ResizeEvent {
    std::uint16_t cols, rows;
};
struct FocusEvent {
    bool gained;
};
using TermEvent = std::variant<KeyEvent, MouseEvent, PasteEvent, ResizeEvent, FocusEvent>;

// ---- messages of one poll ----
struct KeyMsg {
    KeyInput key;
};
struct ScrollMsg {
    std::int16_t delta;
};
struct ResizeMsg {
    std::uint16_t cols, rows;
};
struct TickMsg {};
struct PasteMsg {
    std::string text;
};
using InputMessage = std::variant<KeyMsg, ScrollMsg, ResizeMsg, TickMsg, PasteMsg>;

}  // namespace zv::tui
