// PDF text for read_file: the file's bytes, a first count of what its compressed streams inflate
// to, then poppler in a bounded child (platform/bounded_child.hpp). What the child could not read
// before a limit stopped it is named where the text ends.
#include "tools/web/pdf_text.hpp"

#include <fmt/format.h>

#include <mutex>

#include "platform/bounded_child.hpp"
#include "platform/pdf_decoder.hpp"
#include "platform/regular_file.hpp"
#include "tools/web/pdf_streams.hpp"

namespace zv::tools {

namespace {

// The most a PDF may weigh to be read: what read_file accepts.
constexpr std::size_t kPdfBytesLimit = 20 * 1024 * 1024;

std::mutex limits_mu;
platform::ChildLimits limits_value;  // guarded by limits_mu

}  // namespace

// Takes effect for calls that start later: extract_pdf_text copies the limits once, so a child
// already running keeps the ones it began with.
void set_pdf_reader_limits(const platform::ChildLimits& limits) {
    std::lock_guard lk(limits_mu);
    limits_value = limits;
}

// Hands out a copy made under the lock, so the caller never sees a half-written set and holds no
// lock while a child runs.
platform::ChildLimits pdf_reader_limits() {
    std::lock_guard lk(limits_mu);
    return limits_value;
}

// A file that can be read only in part is still a success: its pages come back with bracketed
// notes at the end. Errors are kept for a refused or unreadable file, a cancelled call, and a
// failure the child names.
Result<std::string, ToolError> extract_pdf_text(const std::filesystem::path& path,
                                                const CancelFlag* cancel,
                                                const platform::ReadOptions& options) {
    const std::string shown = path.string();
    auto open_failed = [&](const std::string& why) {
        return err(ToolError::execution("failed to open PDF '" + shown + "': " + why));
    };
    auto read = platform::read_regular_file(path, kPdfBytesLimit, cancel, options);
    // Tested before the general failure below, which would turn a refusal into an ordinary
    // execution error.
    if (!read && read.error().kind == platform::ReadFailure::Kind::Refused)
        return err(ToolError::permission_denied(read.error().reason));
    if (!read) return open_failed(read.error().reason);
    std::string bytes = std::move(read).value();
    // The cut is made in this buffer before the child gets it, so the child parses the shortened
    // streams.
    const auto cuts = limit_pdf_streams(bytes);
    if (cuts.refused)
        return open_failed(
            fmt::format("its object streams inflate to more than {} MB", PdfBudget{}.total >> 20));

    // The same copy starts the child and words the notes, so the limit named is the one that
    // applied even if the setter runs meanwhile.
    const platform::ChildLimits limits = pdf_reader_limits();
    auto child = platform::run_decoder_child("pdf", bytes, limits, cancel);
    if (!child) return open_failed(child.error());
    const auto end = child.value().end;
    // Answered before the output is parsed, so pages a cancelled child had already written are
    // dropped. A child ended by a limit goes on instead, and its pages are kept.
    if (end == platform::ChildEnd::Cancelled) return err(ToolError::execution("cancelled"));
    auto answer = platform::parse_pdf_answer(child.value().out);
    using F = platform::PdfAnswer::Failure;
    switch (answer.failure) {
        case F::Open:
            return open_failed(answer.reason);
        case F::PageCount:
            return err(ToolError::execution("failed to get page count for PDF '" + shown +
                                            "': " + answer.reason));
        case F::Page:
            return err(
                ToolError::execution(fmt::format("failed to extract text from PDF '{}' page {}: {}",
                                                 shown, answer.failed_page, answer.reason)));
        case F::None:
            break;
    }
    const bool stopped = end != platform::ChildEnd::Finished;
    // A negative count means the answer never got as far as the number of pages. That is an error,
    // since an empty text would look like an empty PDF.
    if (answer.page_count < 0)
        return open_failed(stopped ? fmt::format("the PDF reader stopped at {} before reading it",
                                                 platform::describe_child_end(end, limits))
                                   : std::string("the PDF reader gave no answer"));
    std::string out;
    for (std::size_t i = 0; i < answer.pages.size(); ++i) {
        // Pages are numbered from 1: pages[0] goes under "--- Page 1 ---".
        out += "--- Page " + std::to_string(i + 1) + " ---\n";
        out += answer.pages[i];
        out += '\n';
    }
    // What was left out is said where the text stops.
    const int read_pages = static_cast<int>(answer.pages.size());
    if (stopped)
        out += fmt::format(
            "[PDF text stops after page {} of {}: the PDF reader stopped at {}; the rest is left "
            "out]\n",
            read_pages, answer.page_count, platform::describe_child_end(end, limits));
    // limit_pdf_streams ran with its default budget, so the defaults are what is printed: 1 MB a
    // stream and 16 MB in all.
    if (cuts.streams_cut > 0)
        out += fmt::format(
            "[PDF text cut: {} of its compressed streams inflate past the reading budget ({} MB a "
            "stream, {} MB in all); the text past that is left out]\n",
            cuts.streams_cut, PdfBudget{}.per_stream >> 20, PdfBudget{}.total >> 20);
    // Left out after a stop, whose own note already gives both page numbers.
    if (!stopped && read_pages < answer.page_count)
        out += fmt::format("[PDF text stops after page {} of {}: the rest is left out]\n",
                           read_pages, answer.page_count);
    return out;
}

}  // namespace zv::tools
