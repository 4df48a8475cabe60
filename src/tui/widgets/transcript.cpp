// The transcript view: every line of the conversation, scrolled and wrapped, with a scrollbar.
// Each cell's lines and their row counts are cached per width, so a frame only walks cached
// numbers and wraps the rows it shows.
#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <deque>

#include "tui/layout.hpp"
#include "tui/widgets/widgets.hpp"

namespace zv::tui {

namespace {

struct Measured {
    std::vector<Line> lines;
    std::vector<std::uint32_t> est, wrap;  // per line, at `width`
    std::size_t est_total = 0, wrap_total = 0;
    std::uint16_t width = 0;

    void measure(std::uint16_t w) {
        if (width == w && est.size() == lines.size()) return;
        width = w;
        est.resize(lines.size());
        wrap.resize(lines.size());
        est_total = wrap_total = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::size_t lw = lines[i].width();
            est[i] = std::uint32_t(lw == 0 ? 1 : (lw + w - 1) / w);
            wrap[i] = std::uint32_t(wrap_line(lines[i], w).size());
            est_total += est[i];
            wrap_total += wrap[i];
        }
    }
};

// What identifies a cell's drawn lines: its id, role and collapsed flag, and its content's size
// and last bytes (streamed text is appended to the last cell in place).
struct CellKey {
    std::string id;
    view::Role role{};
    bool collapsed = false;
    std::size_t size = SIZE_MAX;
    char tail[16] = {};

    bool matches(const view::MessageCell& c) const {
        if (size != c.content.size() || role != c.role || collapsed != c.collapsed || id != c.id)
            return false;
        std::size_t n = std::min<std::size_t>(size, sizeof tail);
        return std::memcmp(tail, c.content.data() + size - n, n) == 0;
    }
    void assign(const view::MessageCell& c) {
        id = c.id, role = c.role, collapsed = c.collapsed, size = c.content.size();
        std::size_t n = std::min<std::size_t>(size, sizeof tail);
        std::memcpy(tail, c.content.data() + size - n, n);
    }
};

}  // namespace

struct TranscriptCache::Impl {
    struct Entry {
        CellKey key;
        Measured m;
    };
    std::vector<Entry> cells;
};

TranscriptCache::TranscriptCache() : impl_(std::make_unique<Impl>()) {}
TranscriptCache::~TranscriptCache() = default;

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
    if (v.screen == Screen::Ready && v.transcript.empty() && v.agent_runs.empty()) {
        render_welcome(f, area);
        return;
    }
    TranscriptCache local;
    if (!cache) cache = &local;
    auto& entries = cache->impl().cells;

    Rect text = area, strip{};
    bool bar = area.width >= 3;
    if (bar) {
        auto cols = split_horizontal(area, {min(1), length(1)});
        text = cols[0];
        strip = cols[1];
    }
    std::uint16_t w = std::max<std::uint16_t>(text.width, 1);
    std::size_t h = text.height;

    // Segments in display order; cached cells point into the cache, the rest into `fresh`.
    std::vector<Measured*> segs;
    std::deque<Measured> fresh;
    auto add_fresh = [&](std::vector<Line> lines) {
        fresh.emplace_back();
        fresh.back().lines = std::move(lines);
        fresh.back().measure(w);
        segs.push_back(&fresh.back());
    };
    if (!v.search_query.empty()) {
        add_fresh(render_message_cells(v.transcript, v.search_query, v.search_index));
    } else {
        if (entries.size() > v.transcript.size()) entries.resize(v.transcript.size());
        entries.resize(v.transcript.size());
        for (std::size_t i = 0; i < v.transcript.size(); ++i) {
            auto& e = entries[i];
            if (!e.key.matches(v.transcript[i])) {
                e.key.assign(v.transcript[i]);
                e.m = Measured{};
                cell_lines(e.m.lines, v.transcript[i]);
            }
            e.m.measure(w);
            segs.push_back(&e.m);
        }
    }
    bool streaming = v.screen == Screen::Streaming;
    if (streaming) {
        std::vector<Line> turn;
        if (!v.transcript.empty() && !v.blocks.empty()) turn.emplace_back("│", fg(pal::kPanel));
        for (std::size_t i = 0; i < v.blocks.size(); ++i) {
            live_block_lines(turn, v.blocks[i], v.steady_now());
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
        add_fresh(std::move(turn));
    } else if (v.screen == Screen::Ready) {
        std::vector<Line> agents;
        render_agents_block(agents, v.agent_runs);
        if (!agents.empty()) add_fresh(std::move(agents));
    }

    std::size_t nlines = 0, total_est = 0;
    for (auto* s : segs) nlines += s->lines.size(), total_est += s->est_total;

    // Offset in lines.
    std::size_t offset = 0;
    bool follow = v.scroll == UINT64_MAX;
    if (follow) {
        std::size_t target = h > 4 ? h - 3 : 1, sum = 0, idx = nlines;
        for (std::size_t si = segs.size(); si-- > 0 && sum < target;) {
            auto& s = *segs[si];
            for (std::size_t li = s.lines.size(); li-- > 0 && sum < target;) {
                sum += s.est[li];
                --idx;
            }
        }
        offset = idx;
    } else {
        offset = nlines > h ? std::min<std::size_t>(v.scroll, nlines - h) : 0;
    }

    // The paragraph skips `offset` wrapped rows.
    Style base = fg_bg(pal::kText, pal::kBackground);
    f.buf.set_style(text, base);
    std::size_t skip = offset, row = 0;
    for (auto* s : segs) {
        if (row >= h) break;
        if (skip >= s->wrap_total) {
            skip -= s->wrap_total;
            continue;
        }
        for (std::size_t li = 0; li < s->lines.size() && row < h; ++li) {
            if (skip >= s->wrap[li]) {
                skip -= s->wrap[li];
                continue;
            }
            auto rows = wrap_line(s->lines[li], w);
            for (std::size_t r = skip; r < rows.size() && row < h; ++r, ++row)
                f.buf.set_line(text.x, std::uint16_t(text.y + row), rows[r], text.width);
            skip = 0;
        }
    }

    if (bar) render_scrollbar(f.buf, strip, total_est, offset);

    if (streaming && !follow && text.height > 0) {
        std::size_t before = 0, idx = 0;
        for (auto* s : segs) {
            if (idx + s->lines.size() <= offset) {
                before += s->est_total;
                idx += s->lines.size();
                continue;
            }
            for (std::size_t li = 0; li < s->lines.size() && idx < offset; ++li, ++idx)
                before += s->est[li];
        }
        std::size_t from = total_est - before;
        if (from > h) {
            std::string label = fmt::format(" ↓{}", from - h);
            int left = int(text.right()) - int(label.size()) - 1;
            if (left >= int(text.x))
                f.buf.set_string(std::uint16_t(left), std::uint16_t(text.bottom() - 1), label,
                                 fg_bg(pal::kAccent, pal::kBackground),
                                 std::uint16_t(label.size()));
        }
    }
}

}  // namespace zv::tui
