// extract_pdf_text on a 100-page PDF that chromium prints at start-up, and pdftotext (poppler's
// own command-line tool) on the same file for comparison.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process.hpp"
#include "run_benchmarks.hpp"
#include "tools/web/pdf_text.hpp"

namespace fs = std::filesystem;

namespace {

// The static path makes the PDF once per process: both benchmarks, and the library's repeated
// calls of each, share one file, and chromium's start stays out of every figure. The callers run
// it before their timed loops.
fs::path make_pdf() {
    static fs::path pdf;
    if (!pdf.empty()) return pdf;
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zv-bench-pdf-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    std::string html = "<html><body style='font:12px serif'>";
    // Each div ends with a forced page break, so the page count follows this loop and not how the
    // text happens to flow.
    for (int p = 1; p <= 100; ++p) {
        html += "<div style='page-break-after:always'><h1>Page " + std::to_string(p) + "</h1>";
        for (int i = 0; i < 30; ++i)
            html +=
                "<p>Line " + std::to_string(i) +
                " of a page of ordinary text, long enough to fill a line or two of the page.</p>";
        html += "</div>";
    }
    html += "</body></html>";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // page before chromium reads it.
    std::ofstream(dir / "page.html") << html;
    pdf = dir / "bench.pdf";
    // A profile directory of its own keeps this run apart from a chromium already open on the
    // user's profile, which could otherwise take over the request.
    std::vector<std::string> argv = {"chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--user-data-dir=" + (dir / "profile").string(),
                                     "--print-to-pdf=" + pdf.string(),
                                     "--no-pdf-header-footer"};
    // Chromium refuses to start as root with its sandbox on, as happens in many containers.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("file://" + (dir / "page.html").string());
    zv::platform::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    (void)zv::platform::run_capture(argv, o);
    return pdf;
}

void BM_ExtractPdfText(benchmark::State& state) {
    auto pdf = make_pdf();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto r = zv::tools::extract_pdf_text(pdf);
        if (!r.ok()) {
            state.SkipWithError(r.error().display().c_str());
            break;
        }
        bytes = r->size();
    }
    // Size of the text from the last extraction, or 0 if the first one failed. A figure that drops
    // between runs shows that the time was won by reading less text.
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExtractPdfText)->Unit(benchmark::kMillisecond);

void BM_Pdftotext(benchmark::State& state) {
    auto pdf = make_pdf();
    for (auto _ : state) {
        // The "-" sends the text to standard output, where run_capture collects it. Every
        // iteration therefore pays for a process start and the pipe as well as the extraction.
        auto r = zv::platform::run_capture({"pdftotext", pdf.string(), "-"});
        if (!r.ok()) {
            state.SkipWithError("pdftotext failed");
            break;
        }
        benchmark::DoNotOptimize(r->out);
    }
}
BENCHMARK(BM_Pdftotext)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks(
        argc, argv,
        "BM_ExtractPdfText <= 1000 ms for the 100 pages (a read_file call within a model"
        " round) and <= 1.5x BM_Pdftotext (the same library, less a process start)");
}
