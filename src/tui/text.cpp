// Grapheme segmentation and widths come from utf8proc; everything else is byte arithmetic.
#include "tui/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "runtime/unicode_class.hpp"

namespace zv::tui {

namespace detail {

// Decodes one scalar at pos; an invalid byte counts as one scalar of value -1.
static std::size_t decode(std::string_view t, std::size_t pos, utf8proc_int32_t* cp) {
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.data() + pos),
                              static_cast<utf8proc_ssize_t>(t.size() - pos), cp);
    if (n <= 0) {
        *cp = -1;
        return 1;
    }
    return static_cast<std::size_t>(n);
}

static bool is_regional_indicator(utf8proc_int32_t cp) {
    return cp >= 0x1F1E6 && cp <= 0x1F1FF;
}

static int cp_width(utf8proc_int32_t cp) {
    if (cp < 0) return 1;
    return column_width(static_cast<char32_t>(cp));
}

std::size_t next_grapheme(std::string_view t, std::size_t pos, int* width) {
    unsigned char c = static_cast<unsigned char>(t[pos]);
    // Fast path: printable ASCII followed by ASCII (or the end) is a grapheme of its own.
    if (c >= 0x20 && c < 0x7f &&
        (pos + 1 >= t.size() || static_cast<unsigned char>(t[pos + 1]) < 0x80)) {
        *width = 1;
        return pos + 1;
    }
    utf8proc_int32_t cp;
    std::size_t end = pos + decode(t, pos, &cp);
    int w = cp_width(cp);
    if (cp < 0) {
        *width = 1;
        return end;
    }
    utf8proc_int32_t state = 0;
    utf8proc_int32_t prev = cp;
    bool emoji_sequence = false;
    // Marks the program's table joins to their base but the C library's gives a column of their
    // own (spacing vowel signs): counted at the wider, each adds its column.
    int spacing = 0;
    while (end < t.size()) {
        utf8proc_int32_t next;
        std::size_t n = decode(t, end, &next);
        if (next < 0 || utf8proc_grapheme_break_stateful(prev, next, &state)) break;
        int nw = cp_width(next);
        if (width_disputed(static_cast<char32_t>(next)) &&
            utf8proc_charwidth(next) == 0)
            spacing += nw;
        else if (nw > w)
            w = nw;
        // A flag (two regional indicators) or a character asking for emoji presentation.
        if (next == 0xFE0F || (is_regional_indicator(prev) && is_regional_indicator(next)))
            emoji_sequence = true;
        prev = next;
        end += n;
    }
    // Emoji sequences take two columns, as one cluster.
    *width = emoji_sequence ? 2 : std::min(w + spacing, 8);
    return end;
}

}  // namespace detail

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const auto& s : spans) w += display_width(s.text);
    return w;
}

std::vector<Grapheme> graphemes(std::string_view text) {
    std::vector<Grapheme> out;
    for_each_grapheme(text, [&](Grapheme g) {
        out.push_back(g);
        return true;
    });
    return out;
}

std::size_t display_width(std::string_view text) {
    // Printable ASCII throughout: one column a byte, no grapheme joins one character to another.
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) - 0x20u < 0x5fu) ++i;
    if (i == text.size()) return i;
    std::size_t w = 0;
    for_each_grapheme(text, [&](Grapheme g) {
        w += static_cast<std::size_t>(g.width);
        return true;
    });
    return w;
}

static bool is_cont(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (char c : text)
        if (!is_cont(c)) ++n;
    return n;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t at) {
    if (at >= text.size()) return text.size();
    while (at > 0 && is_cont(text[at])) --at;
    return at;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0, seen = 0;
    while (i < text.size()) {
        if (!is_cont(text[i])) {
            if (seen == n) break;
            ++seen;
        }
        ++i;
    }
    return text.substr(0, i);
}

std::string_view last_chars(std::string_view text, std::size_t n) {
    std::size_t total = char_count(text);
    if (n >= total) return text;
    std::size_t skip = total - n, i = 0, seen = 0;
    while (i < text.size()) {
        if (!is_cont(text[i])) {
            if (seen == skip) break;
            ++seen;
        }
        ++i;
    }
    return text.substr(i);
}

std::string clip_bytes(std::string_view text, std::size_t limit, std::string_view suffix) {
    if (text.size() <= limit) return std::string(text);
    std::string out(text.substr(0, floor_char_boundary(text, limit)));
    out += suffix;
    return out;
}

std::string pad_right(std::string_view text, std::size_t n) {
    std::string out(text);
    std::size_t c = char_count(text);
    if (c < n) out.append(n - c, ' ');
    return out;
}

std::string pad_left(std::string_view text, std::size_t n) {
    std::size_t c = char_count(text);
    std::string out = c < n ? std::string(n - c, ' ') : std::string();
    out += text;
    return out;
}

std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view piece = text.substr(pos, end - pos);
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        out.push_back(piece);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

namespace {

// A grapheme of a line, tagged with its span.
struct G {
    std::string_view text;
    int width;
    std::size_t span;
    bool blank;
};

// Breaks a line greedily at blanks into rows of at most `first` columns for the first row and
// `rest` for the others, reading its graphemes once and keeping only the row being filled:
// emit(row) gets each row's graphemes. Blanks at the break point stay on their row, even past
// the width (they draw nothing); a word longer than a row is cut by grapheme, and a grapheme
// wider than the row gets a row of its own. Both widths are at least 1. False for a line
// without graphemes (nothing is emitted).
template <class Emit>
class RowBreaker {
  public:
    RowBreaker(std::size_t first, std::size_t rest, Emit& emit)
        : first_(first), rest_(rest), emit_(emit) {}

    void push(const G& g) {
        for (;;) {
            if (spill_) {
                if (g.blank) {
                    row_.push_back(g);
                    return;
                }
                next_row();
            }
            const std::size_t limit = first_row_ ? first_ : rest_;
            if (w_ + static_cast<std::size_t>(g.width) <= limit) {
                row_.push_back(g);
                w_ += static_cast<std::size_t>(g.width);
                if (g.blank) brk_ = row_.size();
                return;
            }
            if (g.blank) {
                row_.push_back(g);
                spill_ = true;
                return;
            }
            if (brk_ > 0) {
                // The row ends after its last blank; the word after it starts the next row.
                std::vector<G> word(row_.begin() + static_cast<std::ptrdiff_t>(brk_), row_.end());
                row_.resize(brk_);
                next_row();
                for (const auto& x : word) push(x);
                continue;
            }
            if (row_.empty()) {
                row_.push_back(g);
                next_row();
                return;
            }
            next_row();
        }
    }
    void finish() {
        if (!row_.empty()) emit_(std::as_const(row_));
    }

  private:
    void next_row() {
        emit_(std::as_const(row_));
        row_.clear();
        w_ = brk_ = 0;
        spill_ = false;
        first_row_ = false;
    }

    std::size_t first_, rest_;
    Emit& emit_;
    std::vector<G> row_;
    std::size_t w_ = 0;
    std::size_t brk_ = 0;  // graphemes of the row up to its last blank; 0: none
    bool spill_ = false;   // blanks past the width follow the row
    bool first_row_ = true;
};

template <class Emit>
bool break_line(const Line& line, std::size_t first, std::size_t rest, Emit&& emit) {
    RowBreaker<Emit> breaker(first, rest, emit);
    bool any = false;
    for (std::size_t si = 0; si < line.spans.size(); ++si)
        for_each_grapheme(line.spans[si].text, [&](Grapheme g) {
            any = true;
            breaker.push({g.text, g.width, si, g.text == " "});
            return true;
        });
    breaker.finish();
    return any;
}

}  // namespace

namespace {
// The text of graphemes [i, j) of one span, which follow one another in it.
std::string_view run_of(const std::vector<G>& gs, std::size_t i, std::size_t j) {
    const char* from = gs[i].text.data();
    const char* to = gs[j - 1].text.data() + gs[j - 1].text.size();
    return std::string_view(from, std::size_t(to - from));
}

// The hang's columns, or 0 when it would leave no room for text.
std::size_t hang_width(const Line& line, std::size_t width) {
    if (line.hang.empty()) return 0;
    std::size_t w = display_width(line.hang);
    return w < width ? w : 0;
}
}  // namespace

std::vector<Line> wrap_line(const Line& line, std::size_t width) {
    if (width == 0) width = 1;
    std::vector<Line> rows;
    std::size_t hang = hang_width(line, width);
    Style hang_style = line.spans.empty() ? Style{} : line.spans[0].style;
    bool any = break_line(line, width, width - hang, [&](const std::vector<G>& gs) {
        Line row;
        row.style = line.style;
        if (!rows.empty() && hang > 0) row.spans.push_back({line.hang, hang_style});
        // The graphemes of one span lie one after the other in its text: each run is appended
        // whole.
        for (std::size_t i = 0; i < gs.size();) {
            std::size_t j = i + 1;
            while (j < gs.size() && gs[j].span == gs[i].span) ++j;
            row.spans.push_back({std::string(run_of(gs, i, j)), line.spans[gs[i].span].style});
            i = j;
        }
        rows.push_back(std::move(row));
    });
    if (!any) {
        Line row;
        row.style = line.style;
        rows.push_back(row);
    }
    return rows;
}

WrappedRows wrap_line_rows(const Line& line, std::size_t width, bool continued) {
    if (width == 0) width = 1;
    WrappedRows out;
    std::size_t hang = hang_width(line, width);
    Style first = line.spans.empty() ? Style{} : line.spans[0].style;
    const char* base = line.spans.empty() ? nullptr : line.spans[0].text.data();
    bool any = break_line(line, continued ? width - hang : width, width - hang,
                          [&](const std::vector<G>& gs) {
                              Line row;
                              row.style = line.style;
                              if ((!out.rows.empty() || continued) && hang > 0)
                                  row.spans.push_back({line.hang, first});
                              row.spans.push_back({std::string(run_of(gs, 0, gs.size())), first});
                              out.rows.push_back(std::move(row));
                              out.starts.push_back(std::size_t(gs.front().text.data() - base));
                          });
    if (!any) {
        Line row;
        row.style = line.style;
        if (continued && hang > 0) row.spans.push_back({line.hang, first});
        out.rows.push_back(std::move(row));
        out.starts.push_back(0);
    }
    return out;
}

std::size_t wrap_rows(const Line& line, std::size_t width) {
    if (width == 0) width = 1;
    std::size_t n = 0;
    std::size_t hang = hang_width(line, width);
    bool any = break_line(line, width, width - hang, [&](const std::vector<G>&) { ++n; });
    return any ? n : 1;
}

}  // namespace zv::tui
