// A budget for what a PDF's compressed streams may inflate to before poppler reads its text: a
// small file can hold a Flate stream of hundreds of megabytes of text, which poppler would inflate
// and lay out whole.
#pragma once

#include <cstddef>
#include <string>

namespace zv::tools {

// The decompressed bytes all the streams text extraction reads may produce together.
inline constexpr std::size_t kPdfInflateBudget = std::size_t{32} << 20;

struct PdfStreamCuts {
    std::size_t streams_cut = 0;  // streams that keep only what fitted, or nothing
    bool refused = false;         // a stream of objects or of the cross-reference went past it
};

// Cuts, in place and at their own length (so that every offset the file records stays true), the
// Flate streams past `budget` decompressed bytes: the stream that crosses it keeps what fits when
// that compresses back into its room, the later ones keep nothing. Images, which text extraction
// does not decode, are not counted.
PdfStreamCuts limit_pdf_streams(std::string& pdf, std::size_t budget = kPdfInflateBudget);

}  // namespace zv::tools
