// Throughput of the page conversion on 1 MB of realistic markup (navigation, articles with
// emphasis and links, lists, tables, code), against gumbo's parse alone; and a 1 MB page of
// nested divs, which must take the stripper quickly and without growing memory much.
#include <benchmark/benchmark.h>
#include <gumbo.h>
#include <sys/resource.h>

#include <string>

#include "run_benchmarks.hpp"
#include "tools/web/html_to_md.hpp"

namespace {

// Appends whole articles until `bytes` is reached and then the closing tags, so the page ends up a
// little over the size asked for and is never cut inside a tag.
std::string realistic_page(std::size_t bytes) {
    std::string s =
        "<!DOCTYPE html><html><head><meta charset=utf-8><title>Bench</title>"
        "<style>body{font:14px sans-serif}</style><script>var x = 1;</script></head><body>"
        "<header><nav><a href='/'>Home</a> <a href='/docs'>Docs</a> <a href='/blog'>Blog</a></nav>"
        "</header><main>";
    int n = 0;
    while (s.size() < bytes) {
        // The number goes into headings, links, cells and code, so no two articles are the same
        // text.
        std::string k = std::to_string(n++);
        s += "<article><h2>Section " + k + "</h2><p>This is <b>paragraph</b> " + k +
             " with <a href='/p/" + k +
             "'>a link</a>, some <em>emphasis</em> and <code>code()</code>."
             " Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.</p>"
             "<ul><li>First item</li><li>Second <i>item</i></li><li>Third item</li></ul>"
             "<table><tr><th>Key</th><th>Value</th></tr><tr><td>a" +
             k +
             "</td><td>1</td></tr>"
             "<tr><td>b</td><td>2</td></tr></table>"
             "<pre class='language-cpp'><code>int main() { return " +
             k +
             "; }</code></pre>"
             "<div class='meta'><span>Posted</span> <span>today</span><img src='/i/" +
             k + ".png' alt='pic'></div></article>\n";
    }
    return s + "</main><footer>&copy; 2026</footer></body></html>";
}

// Built once, on the first call, and shared, so that the parse and both conversions work on the
// same bytes and their times can be compared.
const std::string& page() {
    static const std::string p = realistic_page(1 << 20);
    return p;
}

void BM_GumboParse(benchmark::State& state) {
    for (auto _ : state) {
        GumboOptions o = kGumboDefaultOptions;
        // Keeps gumbo from collecting parse errors, whose cost would otherwise count as parsing.
        o.max_errors = 0;
        GumboOutput* out = gumbo_parse_with_options(&o, page().data(), page().size());
        benchmark::DoNotOptimize(out);
        // Inside the timed loop, so the figure covers freeing the tree as well as building it. It
        // needs the same options as the parse, since they carry the allocator.
        gumbo_destroy_output(&o, out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_GumboParse)->Unit(benchmark::kMillisecond);

void BM_Conversion(benchmark::State& state) {
    for (auto _ : state) {
        auto md = zv::tools::html_to_markdown(page());
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_Conversion)->Unit(benchmark::kMillisecond);

// Unlike `BM_Conversion`, the limit is given to the converter and then applied again to its result
// by `truncate_content`.
void BM_ConversionAsTheToolsCallIt(benchmark::State& state) {
    for (auto _ : state) {
        auto md = zv::tools::truncate_content(
            zv::tools::html_to_markdown(page(), zv::tools::WEB_PAGE_LIMIT),
            zv::tools::WEB_PAGE_LIMIT);
        benchmark::DoNotOptimize(md);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page().size()));
}
BENCHMARK(BM_ConversionAsTheToolsCallIt)->Unit(benchmark::kMillisecond);

// The highest resident size the process has reached so far, in kB on Linux; it never goes down
// when memory is freed.
long max_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// No div is closed, so each one nests in the one before: 1,048,576 / 5 rounds up to 209,716
// levels, with the only text at the innermost. A converter that recursed once per level would need
// a very deep stack.
void BM_NestedDivs(benchmark::State& state) {
    std::string deep;
    while (deep.size() < (1u << 20)) deep += "<div>";
    deep += "bottom";
    // Read after the input is built, so the input itself is not counted.
    long before = max_rss_kb();
    for (auto _ : state) {
        auto md = zv::tools::html_to_markdown(deep);
        benchmark::DoNotOptimize(md);
    }
    // Growth over all iterations together, and only beyond the peak already reached, which
    // benchmarks run earlier in the same process may have raised; run this one alone to see its
    // full growth.
    state.counters["rss_growth_MB"] = static_cast<double>(max_rss_kb() - before) / 1024.0;
}
BENCHMARK(BM_NestedDivs)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks(
        argc, argv,
        "BM_ConversionAsTheToolsCallIt <= 150 ms for the 1 MB page (2x gumbo's parse alone; a"
        " web_fetch call's share of a model round), BM_Conversion <= 3x BM_GumboParse,"
        " BM_NestedDivs <= 100 ms with rss_growth_MB <= 64");
}
