// Longest-common-subsequence table with 16-bit counters, walked back from the end; ties go to
// the added line so that removals print before additions.
#include "tui/line_diff.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tui/text.hpp"

namespace zv::tui {

// Finds a longest common subsequence of the two texts' lines and turns it into a list of kept,
// added and removed lines. A table of subsequence lengths is filled forwards and then walked from
// its last cell to its first, so the records are gathered in reverse and turned round afterwards.
// The list is trimmed to the span from the first change to the last, plus the context on either
// side. Equal texts give an empty list.
std::vector<DiffLine> line_diff(std::string_view old_text, std::string_view new_text,
                                std::size_t context) {
    auto a = text_lines(old_text);
    auto b = text_lines(new_text);
    if (a.empty() && b.empty()) return {};
    std::size_t m = a.size(), n = b.size();
    if ((m + 1) * (n + 1) > kMaxDiffCells) {
        if (a == b) return {};
        return {DiffLine{fmt::format("⋯ diff too large to show ({} lines → {} lines)", m, n),
                         DiffKind::Context}};
    }
    // The cell limit keeps the smaller of m and n below 2000, so no length in the table can
    // overflow 16 bits.
    std::vector<std::uint16_t> t((m + 1) * (n + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint16_t& { return t[i * (n + 1) + j]; };
    for (std::size_t i = 1; i <= m; ++i)
        for (std::size_t j = 1; j <= n; ++j)
            at(i, j) = a[i - 1] == b[j - 1] ? std::uint16_t(at(i - 1, j - 1) + 1)
                                            : std::max(at(i - 1, j), at(i, j - 1));
    std::vector<DiffLine> rec;
    std::size_t i = m, j = n;
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && a[i - 1] == b[j - 1]) {
            rec.push_back({std::string(a[i - 1]), DiffKind::Context});
            --i, --j;
        } else if (j > 0 && (i == 0 || at(i, j - 1) >= at(i - 1, j))) {
            rec.push_back({std::string(b[j - 1]), DiffKind::Added});
            --j;
        } else {
            rec.push_back({std::string(a[i - 1]), DiffKind::Removed});
            --i;
        }
    }
    std::reverse(rec.begin(), rec.end());
    std::size_t N = rec.size(), f = N, l = 0;
    for (std::size_t k = 0; k < N; ++k)
        if (rec[k].kind != DiffKind::Context) {
            if (f == N) f = k;
            l = k;
        }
    if (f == N) return {};
    // With 10 records, changes at 4 and 5 and a context of 2, start is 2 and end is 8, and both
    // ends get the ellipsis. With a context of 0 the end records are changes and stay unmarked.
    std::size_t start = f < context ? 0 : f - context;
    std::size_t end = std::min(l + context + 1, N);
    std::vector<DiffLine> out(std::make_move_iterator(rec.begin() + std::ptrdiff_t(start)),
                              std::make_move_iterator(rec.begin() + std::ptrdiff_t(end)));
    if (f > context && out.front().kind == DiffKind::Context)
        out.front().text = "⋯ " + out.front().text;
    if (l + context + 1 < N && out.back().kind == DiffKind::Context) out.back().text += " ⋯";
    return out;
}

}  // namespace zv::tui
