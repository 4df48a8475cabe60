// Line-by-line comparison of an edit's old and new text, cut to the changed block with a few
// lines of context around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv::tui {

enum class DiffKind : std::uint8_t { Context = 0, Added = 1, Removed = 2 };

struct DiffLine {
    std::string text;
    DiffKind kind;
    bool operator==(const DiffLine&) const = default;
};

// Above this many table cells (old lines × new lines) the texts are not compared; the result is
// one Context line that says so, so a huge edit cannot stall the interface.
inline constexpr std::size_t kMaxDiffCells = 4'000'000;

std::vector<DiffLine> line_diff(std::string_view old_text, std::string_view new_text,
                                std::size_t context);

}  // namespace zv::tui
