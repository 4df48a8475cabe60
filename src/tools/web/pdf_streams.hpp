// A budget for what a PDF's compressed streams may inflate to before poppler reads its text: a
// small file can hold a Flate stream of hundreds of megabytes, and poppler lays out every
// character a page's streams draw (a kilobyte and more of memory each).
#pragma once

#include <cstddef>
#include <string>

namespace zv::tools {

struct PdfBudget {
    // A page's content, a form, a character map: at most this much each, and all together.
    std::size_t per_stream = std::size_t{1} << 20;
    std::size_t total = std::size_t{16} << 20;
    // Embedded fonts are larger by nature and cost memory only by their size.
    std::size_t per_font = std::size_t{16} << 20;
    std::size_t fonts_total = std::size_t{64} << 20;
};

struct PdfStreamCuts {
    std::size_t streams_cut = 0;  // streams that keep only what fitted, or nothing
    bool refused = false;         // a stream of objects or of the cross-reference went past it
};

// Cuts, in place and at their own length (so that every offset the file records stays true), the
// Flate streams past the budget: a stream that crosses it keeps what fits when that compresses
// back into its room, and nothing otherwise. Images, which text extraction does not decode, are
// not counted.
PdfStreamCuts limit_pdf_streams(std::string& pdf, const PdfBudget& budget = {});

}  // namespace zv::tools
