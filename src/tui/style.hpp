// Colours and text attributes of one terminal cell, and the palette the screens share.
#pragma once

#include <cstdint>

namespace zv::tui {

struct Color {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Color&) const = default;
};

// Text modifiers as bit flags.
enum Mod : std::uint8_t { kBold = 1, kDim = 2, kItalic = 4, kUnderline = 8 };

// A style whose parts may be unset; patching one style with another keeps the unset parts.
struct Style {
    bool has_fg = false, has_bg = false;
    Color fg, bg;
    std::uint8_t add = 0;  // modifiers switched on

    static Style plain() { return {}; }
    Style& with_fg(Color c) {
        has_fg = true, fg = c;
        return *this;
    }
    Style& with_bg(Color c) {
        has_bg = true, bg = c;
        return *this;
    }
    Style& with(std::uint8_t m) {
        add |= m;
        return *this;
    }

    Style patched(const Style& over) const {
        Style s = *this;
        if (over.has_fg) s.has_fg = true, s.fg = over.fg;
        if (over.has_bg) s.has_bg = true, s.bg = over.bg;
        s.add |= over.add;
        return s;
    }
    bool operator==(const Style&) const = default;
};

inline Style fg(Color c) {
    return Style{}.with_fg(c);
}
inline Style fg(Color c, std::uint8_t mods) {
    return Style{}.with_fg(c).with(mods);
}
inline Style fg_bg(Color f, Color b) {
    return Style{}.with_fg(f).with_bg(b);
}

namespace pal {
inline constexpr Color kBackground{17, 17, 27};
inline constexpr Color kPanel{30, 30, 46};
inline constexpr Color kMantle{24, 24, 37};
inline constexpr Color kText{205, 214, 244};
inline constexpr Color kGrey{147, 153, 178};
inline constexpr Color kAccent{53, 120, 229};
inline constexpr Color kHint{100, 140, 200};
inline constexpr Color kLightBlue{137, 180, 250};
inline constexpr Color kGreen{166, 227, 161};
inline constexpr Color kRed{243, 139, 168};
inline constexpr Color kYellow{249, 226, 175};
inline constexpr Color kPeach{250, 179, 135};
inline constexpr Color kTeal{148, 226, 213};
inline constexpr Color kViolet{187, 154, 247};
inline constexpr Color kOrange{220, 150, 60};
inline constexpr Color kWhite{255, 255, 255};
}  // namespace pal

}  // namespace zv::tui
