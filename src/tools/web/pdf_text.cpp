// PDF text through poppler-cpp (opened on first use), from the file's bytes. Poppler's own
// complaints about damaged files go to our log at DEBUG rather than to standard error, under the
// full-screen interface.
#include "tools/web/pdf_text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

#include "platform/os_error.hpp"
#include "platform/poppler_loader.hpp"
#include "platform/regular_file.hpp"
#include "runtime/log.hpp"
#include "tools/web/pdf_streams.hpp"

namespace zv::tools {

namespace {

void route_poppler_messages(const platform::Poppler& lib) {
    static std::once_flag once;
    std::call_once(once, [&] {
        lib.set_debug_error_function(
            [](const std::string& msg, void*) {
                log::get("zorvinta_tools::pdf_reader").debug("poppler: {}", msg);
            },
            nullptr);
    });
}

// The most a PDF may weigh to be read: what read_file accepts.
constexpr std::size_t kPdfBytesLimit = 20 * 1024 * 1024;
// Pages read at most; a page tree may claim any number.
constexpr int kPdfPagesLimit = 2000;

Result<std::string, std::string> read_bytes(const std::filesystem::path& path) {
    auto read = platform::read_regular_file(path, kPdfBytesLimit);
    if (!read) return err(read.error().reason);
    return std::move(read).value();
}

}  // namespace

Result<std::string, ToolError> extract_pdf_text(const std::filesystem::path& path) {
    const std::string shown = path.string();
    auto open_failed = [&](const std::string& why) {
        return err(ToolError::execution("failed to open PDF '" + shown + "': " + why));
    };
    const auto* lib = platform::poppler_library();
    if (!lib) return open_failed("the PDF library (libpoppler-cpp) cannot be loaded");
    route_poppler_messages(*lib);
    auto bytes = read_bytes(path);
    if (!bytes) return open_failed(bytes.error());
    if (bytes->size() > static_cast<std::size_t>(INT_MAX)) return open_failed("file too large");
    const auto cuts = limit_pdf_streams(*bytes);
    if (cuts.refused)
        return open_failed(
            fmt::format("its object streams inflate to more than {} MB", PdfBudget{}.total >> 20));
    using Deleter = platform::Poppler::Deleter;
    std::unique_ptr<poppler::document, Deleter> doc(lib->load_from_raw_data(
        bytes->data(), static_cast<int>(bytes->size()), std::string(), std::string()));
    if (!doc) return open_failed("not a PDF document, or damaged");
    if (lib->is_locked(doc.get())) return open_failed("the document is encrypted");
    const int pages = lib->pages(doc.get());
    if (pages < 0) {
        return err(ToolError::execution("failed to get page count for PDF '" + shown +
                                        "': the page tree cannot be read"));
    }
    std::string out;
    // A page tree may claim any count: the room reserved never exceeds the file's own size.
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(pages) * 512, bytes->size()));
    const int read_pages = std::min(pages, kPdfPagesLimit);
    for (int i = 0; i < read_pages; ++i) {
        std::unique_ptr<poppler::page, Deleter> page(lib->create_page(doc.get(), i));
        if (!page) {
            return err(ToolError::execution("failed to extract text from PDF '" + shown +
                                            "' page " + std::to_string(i + 1) +
                                            ": the page cannot be read"));
        }
        alignas(poppler::ustring) unsigned char room[sizeof(poppler::ustring)];
        struct Text {
            const platform::Poppler& lib;
            poppler::ustring* text;
            ~Text() { lib.destroy_text(text); }
        } text{*lib, lib->page_text(room, page.get(), poppler::rectf())};
        auto utf8 = lib->to_utf8(text.text);
        out += "--- Page " + std::to_string(i + 1) + " ---\n";
        out.append(utf8.data(), utf8.size());
        out += '\n';
    }
    // What was left out is said where the text stops.
    if (cuts.streams_cut > 0)
        out += fmt::format(
            "[PDF text cut: {} of its compressed streams inflate past the reading budget ({} MB a "
            "stream, {} MB in all); the text past that is left out]\n",
            cuts.streams_cut, PdfBudget{}.per_stream >> 20, PdfBudget{}.total >> 20);
    if (read_pages < pages)
        out += fmt::format("[PDF text stops after page {} of {}: the rest is left out]\n",
                           read_pages, pages);
    return out;
}

}  // namespace zv::tools
