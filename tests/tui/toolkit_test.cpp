// Cells, widths, wrapping, layout, differential output and the line diff.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include "runtime/unicode_class.hpp"
#include "tui/layout.hpp"
#include "tui/line_diff.hpp"
#include "tui/output.hpp"

using namespace zv::tui;

TEST(Text, WidthsOfGraphemes) {
    struct Case {
        const char* text;
        std::size_t width;
    } cases[] = {{"abc", 3}, {"日本", 4}, {"e\u0301", 1}, {"😀", 2}, {"👍🏽", 2}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
    EXPECT_EQ(graphemes("e\u0301x").size(), 2u);
    EXPECT_EQ(graphemes("\xff"
                        "a")
                  .size(),
              2u);  // an invalid byte is its own grapheme
}

TEST(Text, LinesAndByteHelpers) {
    auto lines = text_lines("hello\r\nworld\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "hello");
    EXPECT_TRUE(text_lines("").empty());
    EXPECT_EQ(text_lines("\n").size(), 1u);
    EXPECT_EQ(clip_bytes("ééé", 3), "é...");  // byte 3 falls inside the second é
    EXPECT_EQ(first_chars("日本語", 2), "日本");
    EXPECT_EQ(last_chars("日本語", 1), "語");
    EXPECT_EQ(pad_left("7", 3), "  7");
}

TEST(Text, WrapsAtWordsAndCutsLongWords) {
    auto rows = [](const char* text, std::size_t w) {
        std::vector<std::string> out;
        for (const auto& r : wrap_line(Line(text), w)) {
            std::string s;
            for (const auto& sp : r.spans) s += sp.text;
            out.push_back(s);
        }
        return out;
    };
    EXPECT_EQ(rows("hello big world", 9), (std::vector<std::string>{"hello big ", "world"}));
    EXPECT_EQ(rows("hello world", 8), (std::vector<std::string>{"hello ", "world"}));
    EXPECT_EQ(rows("abcdefgh", 3), (std::vector<std::string>{"abc", "def", "gh"}));
    EXPECT_EQ(rows("日本語", 3), (std::vector<std::string>{"日", "本", "語"}));
    EXPECT_EQ(rows("", 5).size(), 1u);
}

TEST(Text, WrappedRowsBeginWithTheLinesHang) {
    auto rows = [](Line line, std::size_t w) {
        std::vector<std::string> out;
        auto wrapped = wrap_line(line, w);
        EXPECT_EQ(wrap_rows(line, w), wrapped.size());
        for (const auto& r : wrapped) {
            std::string s;
            for (const auto& sp : r.spans) s += sp.text;
            out.push_back(s);
            EXPECT_LE(r.width(), w) << s;
        }
        return out;
    };
    Line l("│● hello big world", fg(pal::kRed));
    l.hang = "│  ";
    EXPECT_EQ(rows(l, 10), (std::vector<std::string>{"│● hello ", "│  big ", "│  world"}));
    EXPECT_EQ(rows(l, 30), (std::vector<std::string>{"│● hello big world"}));
    // The hang is drawn in the line's first style.
    EXPECT_EQ(wrap_line(l, 10)[1].spans[0].style.fg, pal::kRed);
    // Long words are cut to the room beside the hang.
    Line word("│● abcdefghij");
    word.hang = "│  ";
    EXPECT_EQ(rows(word, 6),
              (std::vector<std::string>{"│● ", "│  abc", "│  def", "│  ghi", "│  j"}));
    // A hang as wide as the row leaves no room: rows start at the edge as without one.
    Line narrow("abcdef");
    narrow.hang = "│  ";
    EXPECT_EQ(rows(narrow, 3), (std::vector<std::string>{"abc", "def"}));
}

TEST(Buffer, WideGraphemesAndClipping) {
    Buffer b(Rect{0, 0, 5, 1});
    EXPECT_EQ(b.set_string(0, 0, "a日b", fg(pal::kRed)), 4);
    EXPECT_EQ(b.to_text(), "a日b \n");
    EXPECT_TRUE(b.at(2, 0).symbol.empty());
    // A wide grapheme that does not fit the last column is not drawn half.
    Buffer c(Rect{0, 0, 3, 1});
    c.set_string(0, 0, "ab日", Style{});
    EXPECT_EQ(c.to_text(), "ab \n");
    // Overwriting the first half of a wide grapheme leaves no orphaned continuation.
    b.set_string(1, 0, "x", Style{});
    EXPECT_EQ(b.to_text(), "ax b \n");
}

TEST(Buffer, NoControlCharacterOrInvalidByteReachesACell) {
    // A title sequence, a clear-screen sequence, a UTF-8 C1 CSI, a raw 8-bit CSI, DEL and a
    // truncated sequence: every control becomes a blank and every invalid byte U+FFFD.
    const std::string text =
        "\x1b]0;pwned\x07|\x1b[2J|\xC2\x9B"
        "31m|\x9B"
        "2J|\x7f|\xE6\x97";
    Buffer b(Rect{0, 0, 40, 1});
    b.set_string(0, 0, text, Style{});
    EXPECT_EQ(b.to_text(),
              " ]0;pwned | [2J| 31m|\uFFFD2J| |\uFFFD\uFFFD" + std::string(11, ' ') + "\n");
    for (const auto& c : b.cells())
        for (unsigned char ch : c.symbol) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << int(ch);
    std::string out = diff_frames(Buffer(Rect{0, 0, 40, 1}), b, std::nullopt);
    // What is written holds only the writer's own sequences: no OSC, no C1 byte, no raw 0x9B.
    EXPECT_EQ(out.find("\x1b]"), std::string::npos);
    EXPECT_EQ(out.find("\xC2\x9B"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[2J"), std::string::npos);
}

TEST(Layout, Constraints) {
    auto v =
        split_vertical(Rect{0, 0, 80, 24}, {length(1), min(1), length(0), length(3), length(1)});
    EXPECT_EQ(v[1], (Rect{0, 1, 80, 19}));
    EXPECT_EQ(v[2].height, 0);
    EXPECT_EQ(v[4], (Rect{0, 23, 80, 1}));
    auto h = split_horizontal(Rect{0, 0, 100, 5}, {percent(8), percent(84), percent(8)});
    EXPECT_EQ(h[0].width, 8);
    EXPECT_EQ(h[1], (Rect{8, 0, 84, 5}));
    // Too little room: lengths are cut in order.
    auto tight = split_vertical(Rect{0, 0, 10, 3}, {length(2), min(1), length(3)});
    EXPECT_EQ(tight[0].height, 2);
    EXPECT_EQ(tight[1].height, 1);
    EXPECT_EQ(tight[2].height, 0);
}

TEST(Output, WritesOnlyChangedCellsInsideSyncBrackets) {
    Buffer a(Rect{0, 0, 20, 3}), b(Rect{0, 0, 20, 3});
    a.set_string(0, 0, "same text", Style{});
    b.set_string(0, 0, "same text", Style{});
    b.set_string(5, 2, "X", fg(Color{1, 2, 3}, kBold));
    std::string out = diff_frames(a, b, CursorPos{2, 1});
    EXPECT_EQ(out.rfind("\x1b[?2026h", 0), 0u);
    EXPECT_NE(out.find("\x1b[3;6H\x1b[0;1;38;2;1;2;3mX"), std::string::npos);
    EXPECT_EQ(out.find("same"), std::string::npos);
    EXPECT_NE(out.find("\x1b[2;3H\x1b[?25h"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\x1b[?2026l"));
    EXPECT_NE(diff_frames(b, b, std::nullopt).find("\x1b[?25l"), std::string::npos);
}

namespace {
// Applies our output to a grid of symbols the way a terminal would: cursor moves, text, scroll
// regions and scrolling. Enough to check that a diff turns one frame into the next.
// `ambiguous_two`: a terminal set to draw letters of ambiguous width (Cyrillic, é) two columns.
void replay(std::vector<std::vector<std::string>>& g, std::string_view s,
            bool ambiguous_two = false) {
    int cx = 0, cy = 0, top = 0, bot = int(g.size()) - 1;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < s.size() && !(s[j] >= '@' && s[j] <= '~')) ++j;
            std::string params(s.substr(i + 2, j - i - 2));
            char cmd = s[j];
            std::vector<int> n;
            std::size_t p = 0;
            while (!params.empty() && params[0] != '?' && p <= params.size()) {
                auto q = params.find(';', p);
                n.push_back(std::atoi(params.substr(p, q - p).c_str()));
                if (q == std::string::npos) break;
                p = q + 1;
            }
            if (cmd == 'H') cy = n.at(0) - 1, cx = n.at(1) - 1;
            if (cmd == 'r') {
                top = n.empty() ? 0 : n[0] - 1, bot = n.empty() ? int(g.size()) - 1 : n[1] - 1;
                cx = cy = 0;
            }
            if (cmd == 'S')
                for (int k = 0; k < n.at(0); ++k) {
                    g.erase(g.begin() + top);
                    g.insert(g.begin() + bot, std::vector<std::string>(g[0].size(), " "));
                }
            i = j + 1;
            continue;
        }
        auto gs = graphemes(s.substr(i));
        int width = gs[0].width;
        if (ambiguous_two && width == 1 && gs[0].text.size() > 1) {
            utf8proc_int32_t cp = 0;
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(gs[0].text.data()),
                             utf8proc_ssize_t(gs[0].text.size()), &cp);
            if (zv::ambiguous_width(char32_t(cp))) width = 2;
        }
        g.at(std::size_t(cy)).at(std::size_t(cx)) = std::string(gs[0].text);
        for (int k = 1; k < width && cx + k < int(g[0].size()); ++k)
            g[std::size_t(cy)][std::size_t(cx + k)] = "";
        cx += width;
        i += gs[0].text.size();
    }
}

std::vector<std::vector<std::string>> grid(const Buffer& b) {
    std::vector<std::vector<std::string>> g(b.area().height);
    for (std::uint16_t y = 0; y < b.area().height; ++y)
        for (std::uint16_t x = 0; x < b.area().width; ++x) g[y].push_back(b.at(x, y).symbol);
    return g;
}
}  // namespace

TEST(Output, ScrolledFramesReplayExactly) {
    Rect r{0, 0, 30, 12};
    auto fill = [&](int first) {
        Buffer b(r);
        b.set_string(0, 0, "header 日本", Style{});
        for (int y = 1; y < 10; ++y)
            b.set_string(0, std::uint16_t(y), "line " + std::to_string(first + y) + " 😀", Style{});
        b.set_string(0, 11, "status", fg(pal::kRed));
        return b;
    };
    Buffer prev = fill(0);
    auto screen = grid(prev);
    for (int step = 1; step <= 4; ++step) {
        Buffer next = fill(step * step);  // shifts of 1, 3, 5 and 7 rows
        std::string out = diff_frames(prev, next, std::nullopt);
        replay(screen, out);
        EXPECT_EQ(screen, grid(next)) << "step " << step;
        if (step == 1) {
            EXPECT_NE(out.find("\x1b[2;10r\x1b[1S"), std::string::npos);
        }
        prev = std::move(next);
    }
}

// A terminal that draws letters of ambiguous width two columns wide still shows every cell of a
// row at its place: what follows such a letter is written at its own position, so a command's
// tail ("; touch x") is never covered or pushed off the row.
TEST(Output, AmbiguousLettersKeepEveryCellInPlaceInATerminalThatDrawsThemWide) {
    Rect r{0, 0, 30, 2};
    Buffer prev(r), next(r);
    next.set_string(0, 0, "echo жжж é; touch x", Style{});
    next.set_string(0, 1, "±± then plain", Style{});
    for (bool wide : {false, true}) {
        auto screen = grid(prev);
        replay(screen, diff_frames(prev, next, std::nullopt), wide);
        EXPECT_EQ(screen, grid(next)) << (wide ? "wide" : "narrow");
    }
}

namespace {
std::vector<std::pair<char, std::string>> simple(const std::vector<DiffLine>& d) {
    std::vector<std::pair<char, std::string>> out;
    for (const auto& l : d)
        out.emplace_back(l.kind == DiffKind::Context ? ' '
                         : l.kind == DiffKind::Added ? '+'
                                                     : '-',
                         l.text);
    return out;
}
using P = std::vector<std::pair<char, std::string>>;
}  // namespace

TEST(LineDiff, Cases) {
    EXPECT_TRUE(line_diff("a\nb\n", "a\r\nb", 2).empty());
    EXPECT_TRUE(line_diff("", "", 2).empty());
    EXPECT_EQ(simple(line_diff("", "x\ny", 2)), (P{{'+', "x"}, {'+', "y"}}));
    EXPECT_EQ(simple(line_diff("a\nX\nb", "a\nY\nb", 2)),
              (P{{' ', "a"}, {'-', "X"}, {'+', "Y"}, {' ', "b"}}));
    EXPECT_EQ(simple(line_diff("a\nb\n", "a\n\nb\n", 2)), (P{{' ', "a"}, {'+', ""}, {' ', "b"}}));
}

TEST(LineDiff, WindowAndMarks) {
    std::string a, b;
    for (int i = 1; i <= 10; ++i) {
        a += std::to_string(i) + "\n";
        b += (i == 6 ? std::string("six") : std::to_string(i)) + "\n";
    }
    EXPECT_EQ(simple(line_diff(a, b, 2)),
              (P{{' ', "⋯ 4"}, {' ', "5"}, {'-', "6"}, {'+', "six"}, {' ', "7"}, {' ', "8 ⋯"}}));
    EXPECT_EQ(simple(line_diff(a, b, 0)), (P{{'-', "6"}, {'+', "six"}}));
    // Two changes far apart stay one block.
    std::string c = "first\n" + a.substr(a.find('\n') + 1);
    c.replace(c.rfind("10"), 2, "ten");
    auto d = line_diff(a, c, 1);
    EXPECT_EQ(d.size(), 12u);
    EXPECT_EQ(d.front().text, "1");
}

TEST(LineDiff, HugeInputsAreSummarised) {
    std::string a, b;
    for (int i = 0; i < 3000; ++i)
        a += "a" + std::to_string(i) + "\n", b += "b" + std::to_string(i) + "\n";
    auto d = line_diff(a, b, 2);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_NE(d[0].text.find("too large"), std::string::npos);
}
