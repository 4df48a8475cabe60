// Styled text: spans and lines, grapheme segmentation and display width (utf8proc), word wrapping
// and the byte/character helpers the widgets use to shorten texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tui/style.hpp"

namespace zv::tui {

struct Span {
    std::string text;
    Style style;
};

struct Line {
    std::vector<Span> spans;
    Style style;  // applied under every span
    // When the line is wrapped, the rows after the first begin with this text (a gutter such as
    // "│  ") in the first span's style; empty: they begin at the left edge.
    std::string hang;

    Line() = default;
    Line(std::string text, Style st = {}) { spans.push_back({std::move(text), st}); }
    Line(std::vector<Span> s, Style st = {}) : spans(std::move(s)), style(st) {}
    Line& add(std::string text, Style st = {}) {
        spans.push_back({std::move(text), st});
        return *this;
    }
    std::size_t width() const;
};

// One user-perceived character and the columns it takes (0, 1 or 2).
struct Grapheme {
    std::string_view text;
    int width;
};

// Splits UTF-8 text into graphemes; invalid bytes become single one-column graphemes.
std::vector<Grapheme> graphemes(std::string_view text);
// Calls f(grapheme) for each grapheme without building a list; f returns false to stop.
template <class F>
void for_each_grapheme(std::string_view text, F&& f);
std::size_t display_width(std::string_view text);

// Number of Unicode scalar values.
std::size_t char_count(std::string_view text);
// The largest index <= at that lies on a character boundary.
std::size_t floor_char_boundary(std::string_view text, std::size_t at);
// The first n characters (scalar values).
std::string_view first_chars(std::string_view text, std::size_t n);
// The last n characters.
std::string_view last_chars(std::string_view text, std::size_t n);
// text cut at a byte limit on a character boundary, followed by "..." when it was cut.
std::string clip_bytes(std::string_view text, std::size_t limit, std::string_view suffix = "...");
// Pads with blanks on the right (or left) to n characters; longer texts stay whole.
std::string pad_right(std::string_view text, std::size_t n);
std::string pad_left(std::string_view text, std::size_t n);

// The lines of a text: split at line feeds, one trailing carriage return dropped from each piece,
// no empty last line after a final line feed, no lines for an empty text.
std::vector<std::string_view> text_lines(std::string_view text);

// Breaks a styled line into rows of at most width columns at word boundaries (blanks stay at the
// end of the row they follow; leading blanks of a row are kept); longer words are cut by
// grapheme. Rows after the first start with the line's `hang` when it leaves room for text. An
// empty line gives one empty row.
std::vector<Line> wrap_line(const Line& line, std::size_t width);
// The number of rows wrap_line gives, without building them.
std::size_t wrap_rows(const Line& line, std::size_t width);

// wrap_line for a line of one span, with the byte offset in that span at which each row's text
// begins. With `continued` the line is taken as the rest of a longer line from one of its later
// rows on (the first row too gets the hang and its narrower width), so text that grows at its
// end can be wrapped again from the start of its last row alone.
struct WrappedRows {
    std::vector<Line> rows;
    std::vector<std::size_t> starts;
};
WrappedRows wrap_line_rows(const Line& line, std::size_t width, bool continued);

// ---- implementation of the template ----
namespace detail {
std::size_t next_grapheme(std::string_view text, std::size_t pos, int* width);
}

template <class F>
void for_each_grapheme(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Printable ASCII followed by ASCII (or the end) is a grapheme of its own, one column.
        auto c = static_cast<unsigned char>(text[pos]);
        if (c - 0x20u < 0x5fu &&
            (pos + 1 == text.size() || static_cast<unsigned char>(text[pos + 1]) < 0x80)) {
            if (!f(Grapheme{text.substr(pos, 1), 1})) return;
            ++pos;
            continue;
        }
        int w = 0;
        std::size_t end = detail::next_grapheme(text, pos, &w);
        if (!f(Grapheme{text.substr(pos, end - pos), w})) return;
        pos = end;
    }
}

}  // namespace zv::tui
