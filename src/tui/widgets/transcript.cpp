// The transcript view: every line of the conversation, scrolled and wrapped, with a scrollbar.
// What a frame costs follows what it shows: each cell's line, row-estimate and wrapped-row counts
// are kept per width, summed per block of cells, and only the cells that are drawn (or that the
// scroll position falls into) have their lines built.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>

#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"

namespace zv::tui {

namespace {

// Cells per block of the running sums.
constexpr std::size_t kBlock = 256;
// Content from which a cell is measured from lines it keeps (see summarize).
constexpr std::size_t kBuildToMeasure = 64 << 10;

std::uint32_t est_rows(std::size_t line_width, std::uint16_t w) {
    return std::uint32_t(line_width == 0 ? 1 : (line_width + w - 1) / w);
}

// Built lines with their row estimates and wrapped rows at `width`.
struct Measured {
    std::vector<Line> lines;
    std::vector<std::uint32_t> est, wrap;  // per line, at `width`
    std::uint64_t est_total = 0, wrap_total = 0;
    std::uint16_t width = 0;
    // The rows of the lines longer than the width, by line index in ascending order, wrapped when
    // first drawn at `width` (or when measured, for lines that are drawn): a long line is not
    // broken again for every frame that shows a part of it.
    std::vector<std::pair<std::size_t, std::vector<Line>>> wrapped;

    const std::vector<Line>& rows_of(std::size_t li) {
        auto at = std::lower_bound(wrapped.begin(), wrapped.end(), li,
                                   [](const auto& x, std::size_t i) { return x.first < i; });
        if (at != wrapped.end() && at->first == li) return at->second;
        return wrapped.emplace(at, li, wrap_line(lines[li], width))->second;
    }

    // With `keep_rows` (lines about to be drawn), a line longer than the width is broken once,
    // its rows kept for drawing, rather than counted now and broken again to draw.
    void measure(std::uint16_t w, bool keep_rows = false) {
        if (width == w && est.size() == lines.size()) return;
        width = w;
        wrapped.clear();
        est.resize(lines.size());
        wrap.resize(lines.size());
        est_total = wrap_total = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::size_t lw = lines[i].width();
            est[i] = est_rows(lw, w);
            // A line that fits is one row; only longer ones are broken into words.
            if (lw <= w)
                wrap[i] = 1;
            else if (keep_rows)
                wrap[i] = std::uint32_t(rows_of(i).size());
            else
                wrap[i] = std::uint32_t(wrap_rows(lines[i], w));
            est_total += est[i];
            wrap_total += wrap[i];
        }
    }
};

// What identifies a cell's drawn lines, in one hash: its id, role and collapsed flag, and its
// content's size and last bytes (streamed text is appended to the last cell in place; the cells
// are the state's, so no copy of any of it is kept).
std::uint64_t cell_key(const view::MessageCell& c) {
    std::size_t n = std::min<std::size_t>(c.content.size(), 16);
    std::uint64_t h = std::hash<std::string_view>{}(c.id);
    h ^= std::hash<std::string_view>{}(std::string_view(c.content).substr(c.content.size() - n)) +
         0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= (std::uint64_t(c.content.size()) << 8 | std::uint64_t(c.role) << 1 |
          (c.collapsed ? 1 : 0)) +
         0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

struct Sums {
    std::uint64_t lines = 0, est = 0, rows = 0;
};

// The rows of a streaming block's text at one width, kept from frame to frame. Streamed text only
// grows at its end, so the rows before the last one stay as they are and only the last row, with
// what was added after it, is wrapped again: a frame costs what the new text costs, however long
// the line it extends. Every kept row fits the width, so it counts as one row; a text line's
// row estimate stands on its first row (the others estimate none), as for any other line.
class LiveRows {
  public:
    Measured& update(std::string_view text, const LiveTextForm& form, std::uint16_t w) {
        if (!extends(text) || w != m_.width) reset(w);
        // The last row is wrapped again with what followed it; every row before it stays.
        for (std::size_t r = last_row_; r < widths_.size(); ++r) line_width_ -= widths_[r];
        m_.lines.resize(last_row_);
        m_.est.resize(last_row_);
        m_.wrap.resize(last_row_);
        widths_.resize(last_row_);
        if (m_.wrapped.size())
            std::erase_if(m_.wrapped, [&](const auto& x) { return x.first >= last_row_; });
        std::size_t at = last_at_;
        // An empty text, or a final line feed, opens no line until text follows.
        while (!(at == text.size() && line_first_)) {
            std::size_t nl = text.find('\n', at);
            std::size_t end = nl == std::string_view::npos ? text.size() : nl;
            std::string_view piece = text.substr(at, end - at);
            if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
            wrap_piece(piece, at, form);
            if (nl == std::string_view::npos) break;
            at = nl + 1;
            ++line_;
            line_first_ = true;
            last_at_ = at;
            last_row_ = m_.lines.size();
            close_line(w);
        }
        // Every kept row fits the width: one row each. A text line's estimate stands on its
        // first row; only the open line's is counted again.
        m_.wrap.resize(m_.lines.size(), 1);
        m_.wrap_total = m_.lines.size();
        m_.est.resize(m_.lines.size(), 0);
        std::uint64_t open = 0;
        if (line_row_ < m_.lines.size()) {
            open = est_rows(line_width_, w);
            m_.est[line_row_] = std::uint32_t(open);
        }
        m_.est_total = est_closed_ + open;
        remember(text);
        return m_;
    }

  private:
    void reset(std::uint16_t w) {
        m_ = Measured{};
        widths_.clear();
        m_.width = w;
        line_ = 0;
        line_first_ = true;
        last_at_ = last_row_ = 0;
        line_row_ = 0;
        line_width_ = est_closed_ = 0;
    }
    // The text line whose rows end here is complete: its estimate is final.
    void close_line(std::uint16_t w) {
        if (line_row_ < m_.lines.size()) {
            auto e = est_rows(line_width_, w);
            m_.est.resize(m_.lines.size(), 0);
            m_.est[line_row_] = e;
            est_closed_ += e;
        }
        line_row_ = m_.lines.size();
        line_width_ = 0;
    }

    // Wraps the line piece that starts at byte `at` of the text (at its line's start when
    // line_first_, else at the start of one of its later rows) and notes where its last row
    // begins, the point the next frame wraps again from.
    void wrap_piece(std::string_view piece, std::size_t at, const LiveTextForm& form) {
        bool first_line = line_ == 0;
        const std::string& prefix = first_line ? form.first_prefix : form.rest_prefix;
        Line line(line_first_ ? prefix + std::string(piece) : std::string(piece),
                  first_line ? form.first_style : form.rest_style);
        line.hang = form.hang;
        auto wrapped = wrap_line_rows(line, m_.width, !line_first_);
        std::size_t head = line_first_ ? prefix.size() : 0;
        std::size_t last = wrapped.rows.size() - 1;
        if (line_first_ && (last == 0 || wrapped.starts[last] < head)) {
            // One row, or a width so narrow that the prefix itself wraps: the line again.
            last_row_ = m_.lines.size();
            last_at_ = at;
        } else {
            last_row_ = m_.lines.size() + last;
            last_at_ = at + (wrapped.starts[last] - head);
            line_first_ = false;
        }
        for (std::size_t r = 0; r < wrapped.rows.size(); ++r) {
            // The row's text without the hang, as the line's width counts it.
            const auto& spans = wrapped.rows[r].spans;
            widths_.push_back(spans.empty() ? 0 : std::uint32_t(display_width(spans.back().text)));
            line_width_ += widths_.back();
            m_.lines.push_back(std::move(wrapped.rows[r]));
        }
    }

    // Whether `text` is the text last wrapped with more at its end (its size and the bytes at
    // both ends of what was wrapped, as the transcript's cells are recognised).
    bool extends(std::string_view text) const {
        if (text.size() < size_) return false;
        std::size_t n = std::min<std::size_t>(size_, sizeof head_);
        return std::memcmp(head_, text.data(), n) == 0 &&
               std::memcmp(tail_, text.data() + size_ - n, n) == 0;
    }
    void remember(std::string_view text) {
        size_ = text.size();
        std::size_t n = std::min<std::size_t>(size_, sizeof head_);
        std::memcpy(head_, text.data(), n);
        std::memcpy(tail_, text.data() + size_ - n, n);
    }

    Measured m_;
    std::vector<std::uint32_t> widths_;  // per row: its text's columns
    std::size_t line_row_ = 0;           // the first row of the open (last) text line
    std::uint64_t line_width_ = 0;       // the columns of the open line's rows
    std::uint64_t est_closed_ = 0;       // the estimates of the lines before it
    std::size_t size_ = 0;
    char head_[16] = {}, tail_[16] = {};
    std::size_t line_ = 0;      // the text line the last row belongs to
    bool line_first_ = true;    // the last row is its line's first
    std::size_t last_at_ = 0;   // byte of the text where the last row begins
    std::size_t last_row_ = 0;  // index of the last row in m_.lines
};

}  // namespace

struct TranscriptCache::Impl {
    // Forty bytes a cell: a long transcript keeps one per message.
    struct Cell {
        std::uint64_t key = 0;            // cell_key, once measured
        std::uint32_t lines = 0;          // line count, whatever the width
        std::uint32_t widest = 0;         // widest line's columns, whatever the width
        std::uint32_t est = 0, rows = 0;  // at `width`, once measured
        std::unique_ptr<Measured> built;  // lines, while the cell is drawn
        std::uint32_t used = 0;           // the last frame that built or read them
        bool listed = false;              // in `live`
        bool keyed = false;               // `key`, `lines` and `widest` are the cell's
        bool measured = false;            // `est` and `rows` hold at `width`
        std::uint8_t floor = 0;           // while unmeasured: its rows are at least this
    };
    std::vector<Cell> cells;
    std::vector<Sums> blocks;  // of the measured cells
    std::vector<bool> dirty;   // per block
    std::uint16_t width = 0;
    std::uint64_t stamp = 0;
    std::uint32_t frame = 0;
    std::vector<std::size_t> live;  // cells holding built lines
    std::vector<Line> scratch;
    std::vector<LiveRows> streamed;  // per block of the streaming turn
    // The lines of a search over the cells, kept while the cells (by their stamp), the query and
    // the current match stay the same: a frame does not build every cell's lines again.
    struct Search {
        std::uint64_t stamp = 0;
        std::string query;
        std::uint64_t index = 0;
        std::size_t match_line = 0, matches = 0;
        Measured lines;
    };
    std::optional<Search> search;
    // Cells not measured at `width`, and how many of them have a line at least (every line is a
    // row at least): what the rows above the measured ones are known to come to.
    std::size_t unmeasured = 0, unmeasured_floor = 0;
    // Every cell from here on is measured; older ones may not be.
    std::size_t measured_from = 0;

    void mark(std::size_t i) { dirty[i / kBlock] = true; }

    static std::size_t floor_of(const view::MessageCell& cell) {
        return !cell.content.empty() || cell.role == view::Role::Tool ||
                       cell.role == view::Role::Thinking
                   ? 1
                   : 0;
    }
    void forget(std::size_t i, const view::MessageCell& cell) {
        Cell& c = cells[i];
        if (c.measured) {
            c.measured = false;
            c.floor = std::uint8_t(floor_of(cell));
            ++unmeasured;
            unmeasured_floor += c.floor;
            mark(i);
        }
        measured_from = std::max(measured_from, i + 1);
    }
    void counted_at_width(std::size_t i) {
        Cell& c = cells[i];
        if (!c.measured) {
            c.measured = true;
            --unmeasured;
            unmeasured_floor -= c.floor;
        }
        mark(i);
    }

    // The counts of a cell at `width`, from its lines built afresh (or kept).
    void summarize(std::size_t i, const view::MessageCell& cell) {
        Cell& c = cells[i];
        c.lines = 0, c.widest = 0, c.est = 0, c.rows = 0;
        c.key = cell_key(cell);
        c.keyed = true;
        counted_at_width(i);
        // A large cell (a long answer just ended) is built and measured from what is kept, so
        // that its text is copied and broken once, not once to count it and again to draw it;
        // a frame that does not draw it lets the lines go.
        if (!c.built && cell.content.size() >= kBuildToMeasure) lines_of(i, cell);
        if (c.built) {
            c.built->measure(width, true);
            c.lines = std::uint32_t(c.built->lines.size());
            c.est = std::uint32_t(c.built->est_total);
            c.rows = std::uint32_t(c.built->wrap_total);
            for (const auto& l : c.built->lines)
                c.widest = std::max(c.widest, std::uint32_t(l.width()));
            return;
        }
        scratch.clear();
        cell_lines(scratch, cell);
        c.lines = std::uint32_t(scratch.size());
        for (const auto& l : scratch) {
            std::size_t lw = l.width();
            c.widest = std::max(c.widest, std::uint32_t(lw));
            c.est += est_rows(lw, width);
            c.rows += lw <= width ? 1 : std::uint32_t(wrap_rows(l, width));
        }
    }
    void ensure(std::size_t i, const view::MessageCell& cell) {
        if (!cells[i].measured) summarize(i, cell);
    }

    // Brings the cells' keys up to date with the view and the width. A cell that changed, and on
    // a resize one with a line wider than the new width, is left unmeasured: the frame measures
    // what it needs (measure_all, or ensure from the newest back). Unchanged cells are not looked
    // at when the view vouches for them with the stamp of the last frame.
    void sync(const std::vector<view::MessageCell>& v, std::uint64_t view_stamp, std::uint16_t w) {
        ++frame;
        std::size_t n = v.size();
        bool trusted = view_stamp != 0 && view_stamp == stamp && cells.size() == n;
        bool resized = width != w;
        width = w;
        stamp = view_stamp;
        if (cells.size() != n) {
            std::size_t old = cells.size();
            for (std::size_t i = n; i < old; ++i)
                if (!cells[i].measured) --unmeasured, unmeasured_floor -= cells[i].floor;
            cells.resize(n);
            // A new cell counts as measured until its key is seen not to match below.
            for (std::size_t i = old; i < n; ++i) cells[i].measured = true;
            std::size_t nb = (n + kBlock - 1) / kBlock;
            blocks.resize(nb);
            dirty.resize(nb, true);
            if (old > n) {
                std::erase_if(live, [&](std::size_t i) { return i >= n; });
                if (n > 0) mark(n - 1);
            }
            measured_from = std::min(measured_from, n);
        }
        if (!trusted || resized) {
            for (std::size_t i = 0; i < n; ++i) {
                Cell& c = cells[i];
                if (!c.keyed) {
                    // Never measured: nothing of it is kept but how few rows it can have.
                    forget(i, v[i]);
                    if (!trusted) {
                        unmeasured_floor -= c.floor;
                        c.floor = std::uint8_t(floor_of(v[i]));
                        unmeasured_floor += c.floor;
                    }
                } else if (!trusted && c.key != cell_key(v[i])) {
                    c.built.reset();
                    c.keyed = false;
                    forget(i, v[i]);
                } else if (resized) {
                    // Lines that fit the new width stay one row each; the others wrap anew.
                    if (c.widest <= w) {
                        c.est = c.rows = c.lines;
                        counted_at_width(i);
                    } else {
                        forget(i, v[i]);
                    }
                }
            }
        }
        sum_blocks();
    }

    void sum_blocks() {
        std::size_t n = cells.size();
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (!dirty[b]) continue;
            Sums s;
            for (std::size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i)
                if (cells[i].measured)
                    s.lines += cells[i].lines, s.est += cells[i].est, s.rows += cells[i].rows;
            blocks[b] = s;
            dirty[b] = false;
        }
    }

    // Measures cells from the newest unmeasured one back until none is left or `deadline` has
    // passed (checked every few cells); true when every cell is measured.
    bool measure_back(const std::vector<view::MessageCell>& v,
                      std::chrono::steady_clock::time_point deadline) {
        std::size_t since_check = 0;
        while (unmeasured > 0 && measured_from > 0) {
            std::size_t i = --measured_from;
            ensure(i, v[i]);
            if (++since_check == 16) {
                since_check = 0;
                if (std::chrono::steady_clock::now() >= deadline) break;
            }
        }
        if (unmeasured == 0) measured_from = 0;
        sum_blocks();
        return unmeasured == 0;
    }
    void measure_all(const std::vector<view::MessageCell>& v) {
        measure_back(v, std::chrono::steady_clock::time_point::max());
    }

    Sums total() const {
        Sums t;
        for (const auto& b : blocks) t.lines += b.lines, t.est += b.est, t.rows += b.rows;
        return t;
    }

    Measured& lines_of(std::size_t i, const view::MessageCell& cell) {
        Cell& c = cells[i];
        if (!c.built) {
            c.built = std::make_unique<Measured>();
            cell_lines(c.built->lines, cell);
            if (!c.listed) live.push_back(i);
            c.listed = true;
        }
        c.built->measure(width, true);
        c.used = frame;
        return *c.built;
    }

    // The first cell at which the running count `field` passes `*skip`, with `*skip` reduced by
    // the cells before it and `*before` (optional) increased by their row estimates.
    template <class Field>
    std::size_t find(std::uint64_t* skip, Field field, std::uint64_t* before) const {
        std::size_t b = 0;
        for (; b < blocks.size() && *skip >= field(blocks[b]); ++b) {
            *skip -= field(blocks[b]);
            if (before) *before += blocks[b].est;
        }
        std::size_t i = b * kBlock;
        for (; i < cells.size(); ++i) {
            Sums s{cells[i].lines, cells[i].est, cells[i].rows};
            if (*skip < field(s)) break;
            *skip -= field(s);
            if (before) *before += s.est;
        }
        return i;
    }

    // Lines built for cells that were not used in this frame are let go.
    void trim() {
        std::erase_if(live, [&](std::size_t i) {
            if (cells[i].used == frame) return false;
            cells[i].built.reset();
            cells[i].listed = false;
            return true;
        });
    }
};

TranscriptCache::TranscriptCache() : impl_(std::make_unique<Impl>()) {}
TranscriptCache::~TranscriptCache() = default;

bool TranscriptCache::partial() const {
    return impl_->unmeasured > 0;
}

bool TranscriptCache::measure_more(const std::vector<view::MessageCell>& cells,
                                   std::chrono::steady_clock::time_point deadline) {
    auto& c = *impl_;
    // Cells added or removed since the last frame: that frame's sync comes first.
    if (cells.size() != c.cells.size()) return c.unmeasured == 0;
    return c.measure_back(cells, deadline);
}

void TranscriptCache::insert(const std::vector<view::MessageCell>& cells, std::size_t at,
                             std::size_t count) {
    auto& c = *impl_;
    // Nothing is known of cells from `at` on: the next frame looks at them all anyway.
    if (count == 0 || at > c.cells.size() || at + count > cells.size()) return;
    std::vector<Impl::Cell> fresh(count);
    for (std::size_t i = 0; i < count; ++i) {
        fresh[i].floor = std::uint8_t(Impl::floor_of(cells[at + i]));
        c.unmeasured_floor += fresh[i].floor;
    }
    c.unmeasured += count;
    c.cells.insert(c.cells.begin() + std::ptrdiff_t(at), std::make_move_iterator(fresh.begin()),
                   std::make_move_iterator(fresh.end()));
    for (auto& i : c.live)
        if (i >= at) i += count;
    c.measured_from = std::max(c.measured_from, at) + count;
    const std::size_t nb = (c.cells.size() + kBlock - 1) / kBlock;
    c.blocks.resize(nb);
    c.dirty.resize(nb);
    for (std::size_t b = at / kBlock; b < nb; ++b) c.dirty[b] = true;
    // The next frame compares every cell's key instead of trusting its stamp.
    c.stamp = 0;
    c.sum_blocks();
}

void TranscriptCache::erase(std::size_t at, std::size_t count) {
    auto& c = *impl_;
    if (count == 0 || at + count > c.cells.size()) return;
    for (std::size_t i = at; i < at + count; ++i)
        if (!c.cells[i].measured) --c.unmeasured, c.unmeasured_floor -= c.cells[i].floor;
    c.cells.erase(c.cells.begin() + std::ptrdiff_t(at),
                  c.cells.begin() + std::ptrdiff_t(at + count));
    std::erase_if(c.live, [&](std::size_t i) { return i >= at && i < at + count; });
    for (auto& i : c.live)
        if (i >= at + count) i -= count;
    if (c.measured_from >= at + count)
        c.measured_from -= count;
    else
        c.measured_from = std::min(c.measured_from, at);
    const std::size_t nb = (c.cells.size() + kBlock - 1) / kBlock;
    c.blocks.resize(nb);
    c.dirty.resize(nb);
    for (std::size_t b = at / kBlock; b < nb; ++b) c.dirty[b] = true;
    c.stamp = 0;
    c.streamed.clear();
    c.search.reset();
    c.sum_blocks();
}

std::uint64_t TranscriptCache::rows_of(const std::vector<view::MessageCell>& cells,
                                       std::size_t from, std::size_t count) {
    auto& c = *impl_;
    if (c.width == 0) return 0;
    std::uint64_t rows = 0;
    for (std::size_t i = from; i < from + count && i < c.cells.size() && i < cells.size(); ++i) {
        c.ensure(i, cells[i]);
        rows += c.cells[i].rows;
    }
    c.sum_blocks();
    return rows;
}

std::optional<std::size_t> TranscriptCache::search_matches(std::uint64_t stamp,
                                                           std::string_view query) const {
    const auto& s = impl_->search;
    if (!s || stamp == 0 || s->stamp != stamp || s->query != query) return std::nullopt;
    return s->matches;
}

void render_scrollbar(Buffer& buf, Rect strip, std::size_t total, std::size_t offset) {
    std::uint16_t h = strip.height;
    if (total <= h || h == 0) return;
    // 16-bit arithmetic as the bar was designed with, guarded against overflow and zero.
    std::uint32_t t = std::uint32_t(std::min<std::size_t>(total, 0xFFFF));
    std::uint32_t thumb = std::max<std::uint32_t>(
        1, std::min<std::uint32_t>(h * h / std::max<std::uint32_t>(t, 1), h));
    std::uint32_t track = h > thumb ? h - thumb : 0;
    std::uint64_t prod = std::uint64_t(offset) * track;
    std::uint32_t denom = t > h ? t - h : 0;
    std::uint32_t start = (prod > 0xFFFF || denom == 0) ? 0 : std::uint32_t(prod / denom);
    for (std::uint16_t r = 0; r < h; ++r) {
        bool on = r >= start && r < start + thumb;
        buf.set_string(strip.x, std::uint16_t(strip.y + r), on ? "█" : "░",
                       fg_bg(pal::kGrey, pal::kBackground), 1);
    }
}

void render_transcript(Frame& f, Rect area, const view::AppView& v, TranscriptCache* cache) {
    using view::Screen;
    if (v.screen != Screen::Ready && v.screen != Screen::Streaming) return;
    area = area.intersect(f.buf.area());
    if (v.screen == Screen::Ready && v.cells().empty() && v.agent_runs.empty()) {
        render_welcome(f, area);
        return;
    }
    TranscriptCache local;
    if (!cache) cache = &local;
    auto& c = cache->impl();

    Rect text = area, strip{};
    bool bar = area.width >= 3;
    if (bar) {
        auto cols = split_horizontal(area, {min(1), length(1)});
        text = cols[0];
        strip = cols[1];
    }
    std::uint16_t w = std::max<std::uint16_t>(text.width, 1);
    std::size_t h = text.height;

    // The cells come first (from the cache, unless a search highlights them), then the parts
    // built for this frame alone and the streamed texts kept in the cache.
    std::deque<Measured> fresh;
    std::vector<Measured*> parts;
    auto add_fresh = [&](std::vector<Line> lines) {
        fresh.emplace_back();
        fresh.back().lines = std::move(lines);
        fresh.back().measure(w);
        parts.push_back(&fresh.back());
    };
    bool cached = v.search_query.empty();
    std::size_t match_line = 0;  // in the search's lines, the first of parts
    Sums cells;
    std::uint64_t total_floor = 0;
    if (cached) {
        c.search.reset();
        c.sync(v.cells(), v.transcript_stamp, w);
    } else {
        auto& s = c.search;
        if (!s || v.transcript_stamp == 0 || s->stamp != v.transcript_stamp ||
            s->query != v.search_query || s->index != v.search_index) {
            s.emplace();
            s->stamp = v.transcript_stamp;
            s->query = v.search_query;
            s->index = v.search_index;
            s->lines.lines = render_message_cells(v.cells(), v.search_query, v.search_index,
                                                  &s->match_line, &s->matches);
        }
        s->lines.measure(w);
        parts.push_back(&s->lines);
        match_line = s->match_line;
    }
    bool streaming = v.screen == Screen::Streaming;
    if (streaming) {
        std::vector<Line> turn;
        auto flush = [&] {
            if (!turn.empty()) add_fresh(std::exchange(turn, {}));
        };
        if (!v.cells().empty() && !v.blocks.empty()) turn.emplace_back("│", fg(pal::kPanel));
        c.streamed.resize(v.blocks.size());
        for (std::size_t i = 0; i < v.blocks.size(); ++i) {
            if (auto form = live_block_head(turn, v.blocks[i], v.steady_now())) {
                flush();
                auto& rows = c.streamed[i].update(v.blocks[i].body(), *form, w);
                if (!rows.lines.empty()) parts.push_back(&rows);
            }
            if (i + 1 < v.blocks.size()) turn.emplace_back("│", fg(pal::kPanel));
        }
        render_agents_block(turn, v.agent_runs);
        if (v.blocks.empty()) {
            std::int64_t ms =
                v.wall_ms.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
            turn.emplace_back(fmt::format("│{} Generating response...",
                                          spinner_glyph(ms < 0 ? 0 : std::uint64_t(ms / 80))),
                              fg(pal::kAccent));
        }
        flush();
    } else {
        c.streamed.clear();
        if (v.screen == Screen::Ready) {
            std::vector<Line> agents;
            render_agents_block(agents, v.agent_runs);
            if (!agents.empty()) add_fresh(std::move(agents));
        }
    }

    std::uint64_t parts_rows = 0;
    for (const auto* s : parts) parts_rows += s->wrap_total;
    bool follow = v.scroll == UINT64_MAX;
    // Following the end needs only the newest cells, and the rows above them only for the
    // scrollbar and the extent. When what is known of those rows already settles the scrollbar
    // (a one-row thumb at the top, as a long transcript draws it), older cells stay unmeasured
    // for now: the frame is the same, and measure_more completes them. Otherwise every cell is
    // measured first.
    bool partial = false;
    if (cached && c.unmeasured > 0) {
        std::uint64_t floor = c.total().rows + c.unmeasured_floor + parts_rows;
        std::uint64_t track = h > 1 ? h - 1 : 0;
        bool settled = floor > h && (!bar || (h * h < std::min<std::uint64_t>(floor, 0xFFFF) &&
                                              (track == 0 || (floor - h) * track > 0xFFFF)));
        partial = follow && settled;
        if (!partial) c.measure_all(v.cells());
        if (partial) total_floor = floor;
    }
    if (cached) cells = c.total();
    std::uint64_t total_rows = (cached ? cells.rows : 0) + parts_rows;
    std::uint64_t last_page = total_rows > h ? total_rows - h : 0;

    // The offset counts wrapped rows, the unit the drawing skips, so that following the end
    // always shows the last row and scrolling reaches every row.
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> match_offset;
    // Partial frames: the first cell drawn, and the rows of the drawn end from its top.
    std::size_t first_cell = c.cells.size();
    std::uint64_t from_end = 0, tail_rows = parts_rows;
    if (follow) {
        // The last lines whose estimated rows fill all but three rows of the view; never so few
        // rows skipped that the end falls below the view.
        std::uint64_t target = h > 4 ? h - 3 : 1, sum = 0, after = 0;
        auto walk = [&](const Measured& s) {
            for (std::size_t li = s.lines.size(); li-- > 0 && sum < target;) {
                sum += s.est[li];
                after += s.wrap[li];
            }
        };
        for (std::size_t si = parts.size(); si-- > 0 && sum < target;) walk(*parts[si]);
        for (std::size_t i = c.cells.size(); cached && i-- > 0 && sum < target;) {
            // Every cell reached here is drawn: its lines are built once, and measured from them.
            if (!c.cells[i].measured) c.lines_of(i, v.cells()[i]);
            c.ensure(i, v.cells()[i]);
            first_cell = i;
            tail_rows += c.cells[i].rows;
            if (sum + c.cells[i].est < target) {
                sum += c.cells[i].est;  // every line of the cell is taken
                after += c.cells[i].rows;
            } else {
                walk(c.lines_of(i, v.cells()[i]));
            }
        }
        if (partial && c.unmeasured == 0) {
            // The walk measured every cell after all: the frame is a whole one.
            partial = false;
            c.sum_blocks();
            cells = c.total();
            total_rows = cells.rows + parts_rows;
            last_page = total_rows > h ? total_rows - h : 0;
        }
        if (partial) {
            // The total is more than a page: the view starts min(after, h) rows above the end.
            from_end = std::min<std::uint64_t>(after, h);
        } else {
            offset = std::max(total_rows - std::min(after, total_rows), last_page);
        }
    } else if (!cached && v.scroll_to_match && match_line < parts.front()->lines.size()) {
        // The current match three rows below the top of the view, as far as the view goes.
        std::uint64_t above = 0;
        for (std::size_t li = 0; li < match_line; ++li) above += parts.front()->wrap[li];
        offset = std::min<std::uint64_t>(above > 3 ? above - 3 : 0, last_page);
        match_offset = offset;
    } else {
        offset = std::min<std::uint64_t>(v.scroll, last_page);
    }

    // The paragraph skips `offset` wrapped rows.
    Style base = fg_bg(pal::kText, pal::kBackground);
    f.buf.set_style(text, base);
    std::uint64_t skip = offset;
    std::size_t row = 0;
    auto draw = [&](Measured& s) {
        if (skip >= s.wrap_total) {
            skip -= s.wrap_total;
            return;
        }
        std::size_t li = 0;
        if (s.wrap_total == s.lines.size()) {
            // Every line is one row (a streamed text's kept rows): the skip is a line count.
            li = static_cast<std::size_t>(skip);
            skip = 0;
        }
        for (; li < s.lines.size() && row < h; ++li) {
            if (skip >= s.wrap[li]) {
                skip -= s.wrap[li];
                continue;
            }
            if (s.wrap[li] == 1 && s.lines[li].width() <= w) {
                f.buf.set_line(text.x, std::uint16_t(text.y + row), s.lines[li], text.width);
                ++row;
            } else {
                const auto& rows = s.rows_of(li);
                for (std::size_t r = skip; r < rows.size() && row < h; ++r, ++row)
                    f.buf.set_line(text.x, std::uint16_t(text.y + row), rows[r], text.width);
            }
            skip = 0;
        }
    };
    if (partial) {
        skip = tail_rows - from_end;
        for (std::size_t i = first_cell; i < c.cells.size() && row < h; ++i)
            if (c.cells[i].lines > 0) draw(c.lines_of(i, v.cells()[i]));
    } else if (cached) {
        if (skip >= cells.rows) {
            skip -= cells.rows;
        } else {
            std::size_t i = c.find(
                &skip, [](const Sums& s) { return s.rows; }, nullptr);
            for (; i < c.cells.size() && row < h; ++i)
                if (c.cells[i].lines > 0) draw(c.lines_of(i, v.cells()[i]));
        }
    }
    for (auto* s : parts) {
        if (row >= h) break;
        draw(*s);
    }

    if (partial) {
        // What is known of the total draws the same bar as the total would; the extent waits
        // for the measured total.
        if (bar) render_scrollbar(f.buf, strip, total_floor, total_floor - from_end);
        cache->extent.reset();
    } else {
        if (bar) render_scrollbar(f.buf, strip, total_rows, offset);
        cache->extent =
            TranscriptCache::Extent{last_page, follow ? offset : last_page, match_offset};
    }

    if (streaming && !follow && text.height > 0) {
        std::uint64_t from = total_rows - offset;  // rows below the top of the view
        if (from > h) {
            std::string label = fmt::format(" ↓{}", from - h);
            int left = int(text.right()) - int(label.size()) - 1;
            if (left >= int(text.x))
                f.buf.set_string(std::uint16_t(left), std::uint16_t(text.bottom() - 1), label,
                                 fg_bg(pal::kAccent, pal::kBackground),
                                 std::uint16_t(label.size()));
        }
    }
    if (cached) c.trim();
}

}  // namespace zv::tui
