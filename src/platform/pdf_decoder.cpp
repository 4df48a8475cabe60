// PDF text through poppler-cpp (opened on first use) inside the decoder child, and the reading of
// its answer: "N <count>\n", then "T <bytes>\n<text>" for each page, or "E <what> …\n" on failure.
#include "platform/pdf_decoder.hpp"

#include <fmt/format.h>

#include <charconv>
#include <climits>
#include <memory>

#include "platform/fd_io.hpp"
#include "platform/poppler_loader.hpp"

namespace zv::platform {

namespace {

bool say(int fd, std::string_view text) {
    return write_all(fd, text) == 0;
}

// The whole of `s` has to be one decimal number: "12" gives 12, while "12x", an empty string or a
// value too large for long long gives nullopt. A minus sign is accepted, so callers that need a
// count check the range themselves.
std::optional<long long> number(std::string_view s) {
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Returns 1 only when the page count or a page's text could not be written. A document that cannot
// be decoded still returns 0, because the "E" line in the answer carries that failure to the
// parent.
int decode_pdf(std::string_view input, int out_fd) {
    const auto* lib = poppler_library();
    if (!lib) {
        say(out_fd, "E open the PDF library (libpoppler-cpp) cannot be loaded\n");
        return 0;
    }
    // Poppler's complaints about damaged files would land on standard error, which nobody reads.
    lib->set_debug_error_function([](const std::string&, void*) {}, nullptr);
    // The length is passed to poppler as an int, so a larger input is turned down before the cast
    // below could change its value.
    if (input.size() > static_cast<std::size_t>(INT_MAX)) {
        say(out_fd, "E open file too large\n");
        return 0;
    }
    using Deleter = Poppler::Deleter;
    std::unique_ptr<poppler::document, Deleter> doc(lib->load_from_raw_data(
        input.data(), static_cast<int>(input.size()), std::string(), std::string()));
    if (!doc) {
        say(out_fd, "E open not a PDF document, or damaged\n");
        return 0;
    }
    if (lib->is_locked(doc.get())) {
        say(out_fd, "E open the document is encrypted\n");
        return 0;
    }
    const int pages = lib->pages(doc.get());
    if (pages < 0) {
        say(out_fd, "E pages the page tree cannot be read\n");
        return 0;
    }
    // The full count is announced even when fewer pages are read: a document of 5000 pages sends
    // "N 5000" and then at most 2000 "T" records, so the reader can see that text was left out.
    if (!say(out_fd, fmt::format("N {}\n", pages))) return 1;
    const int read_pages = std::min(pages, kPdfPagesLimit);
    for (int i = 0; i < read_pages; ++i) {
        std::unique_ptr<poppler::page, Deleter> page(lib->create_page(doc.get(), i));
        if (!page) {
            say(out_fd, fmt::format("E page {} the page cannot be read\n", i + 1));
            return 0;
        }
        // page_text builds its result in this stack buffer, which therefore needs the size and
        // alignment of a ustring. Text runs only the destructor on it, on the early return too,
        // and nothing is freed because the storage is not from the heap.
        alignas(poppler::ustring) unsigned char room[sizeof(poppler::ustring)];
        struct Text {
            const Poppler& lib;
            poppler::ustring* text;
            ~Text() { lib.destroy_text(text); }
        } text{*lib, lib->page_text(room, page.get(), poppler::rectf())};
        auto utf8 = lib->to_utf8(text.text);
        // The size is counted in UTF-8 bytes, not characters, and no newline follows the text, so
        // the next record starts right after the last byte.
        if (!say(out_fd, fmt::format("T {}\n", utf8.size())) ||
            !say(out_fd, std::string_view(utf8.data(), utf8.size())))
            return 1;
    }
    return 0;
}

PdfAnswer parse_pdf_answer(std::string_view out) {
    PdfAnswer a;
    while (!out.empty()) {
        // For "N 2\nT 5\nhelloT 9\nwor" the loop sets page_count to 2, stores "hello", then stops
        // because 9 is more than the 3 bytes left. Whole pages before a cut are kept, and failure
        // stays None.
        auto nl = out.find('\n');
        if (nl == std::string_view::npos) break;  // cut in the middle of a line
        std::string_view line = out.substr(0, nl);
        std::string_view rest = out.substr(nl + 1);
        if (line.starts_with("N ")) {
            if (auto n = number(line.substr(2)); n && *n >= 0 && *n <= INT_MAX)
                a.page_count = static_cast<int>(*n);
            out = rest;
        } else if (line.starts_with("T ")) {
            auto n = number(line.substr(2));
            // Checked before the text is taken, since substr would quietly shorten a page that was
            // cut off. Taking it by length also lets the text hold newlines or lines that look
            // like records.
            if (!n || *n < 0 || static_cast<unsigned long long>(*n) > rest.size()) break;
            a.pages.emplace_back(rest.substr(0, static_cast<std::size_t>(*n)));
            out = rest.substr(static_cast<std::size_t>(*n));
        } else if (line.starts_with("E open ")) {
            a.failure = PdfAnswer::Failure::Open;
            a.reason = std::string(line.substr(7));
            break;
        } else if (line.starts_with("E pages ")) {
            a.failure = PdfAnswer::Failure::PageCount;
            a.reason = std::string(line.substr(8));
            break;
        } else if (line.starts_with("E page ")) {
            auto body = line.substr(7);
            auto sp = body.find(' ');
            a.failure = PdfAnswer::Failure::Page;
            // For "E page 12 the page cannot be read", body starts at "12", sp is 2 and
            // failed_page becomes 12. A number that does not parse gives 0, which no real page
            // has.
            a.failed_page = static_cast<int>(number(body.substr(0, sp)).value_or(0));
            a.reason =
                sp == std::string_view::npos ? std::string() : std::string(body.substr(sp + 1));
            break;
        } else {
            break;
        }
    }
    return a;
}

}  // namespace zv::platform
