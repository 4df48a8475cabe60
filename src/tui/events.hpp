// What the terminal reports (keys, wheel, paste, resize) and the messages the interface loop gets
// from it. Keys are the reducer's own key record.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "app_state/key.hpp"

namespace zv::tui {

using app_state::KeyArrival;
using app_state::KeyCode;
using app_state::KeyInput;

// ---- raw terminal events ----
enum class KeyKind : std::uint8_t { Press, Repeat, Release };
// A key the interface has no code for (back-tab, Insert, keypad centre, media keys...).
struct OtherKey {};
struct KeyEvent {
    KeyInput key;
    KeyKind kind = KeyKind::Press;
    bool other = false;  // true for keys outside the mapping table
    app_state::KeyArrival arrival;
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
    app_state::KeyArrival arrival{};
};
struct ScrollMsg {
    std::int16_t delta;
};
struct ResizeMsg {
    std::uint16_t cols, rows;
};
struct TickMsg {
    // The last moment the input was seen empty, when the terminal knows it.
    std::optional<std::chrono::steady_clock::time_point> input_quiet_since;
    // When the last read that brought a key was made, when the terminal knows it.
    std::optional<std::chrono::steady_clock::time_point> input_key_read;
};
struct PasteMsg {
    std::string text;
};
using InputMessage = std::variant<KeyMsg, ScrollMsg, ResizeMsg, TickMsg, PasteMsg>;

}  // namespace zv::tui
