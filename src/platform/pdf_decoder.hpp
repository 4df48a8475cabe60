// The PDF decoder that runs in a bounded child (bounded_child.hpp): poppler reads the document
// from standard input and each page's text is written out as soon as it is made, so a child
// stopped at a limit has already handed over the pages before it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

// Pages read at most; a page tree may claim any number.
inline constexpr int kPdfPagesLimit = 2000;

// The child's side: decodes `input` and writes the answer to `out_fd`. The exit status.
int decode_pdf(std::string_view input, int out_fd);

// The parent's side: the answer read back, complete or cut where the child stopped.
struct PdfAnswer {
    enum class Failure { None, Open, PageCount, Page };
    Failure failure = Failure::None;
    std::string reason;              // the library's or the decoder's text
    int failed_page = 0;             // counted from 1
    int page_count = -1;             // -1 until the child said
    std::vector<std::string> pages;  // the pages whose text arrived whole
};
PdfAnswer parse_pdf_answer(std::string_view out);

}  // namespace zv::platform
