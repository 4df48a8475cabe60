// Outlining a 5,000-line C++ file, a 5,000-line Python file and minified JavaScript of 0.5, 1
// and 2 MB. Cold: the in-memory outlines are dropped before each call, so every call reads,
// parses, queries and writes the cache file. Warm: the same file again, unchanged.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "run_benchmarks.hpp"
#include "tools/search/outline/driver.hpp"

namespace fs = std::filesystem;
namespace fst = zv::tools::file_structure;

namespace {

// Whole blocks are appended until the count is reached, so the text may run slightly over. Each
// block has 22 lines after a 3-line head: for 5000, 228 blocks give 3 + 5016 = 5019 lines.
std::string cpp_source(int lines) {
    std::string s = "#include <string>\n#include <vector>\n\n";
    int n = 0;
    // Every pass counts the whole text again; this stays out of the timings because the fixture is
    // built before the timed loop starts.
    while (static_cast<int>(std::count(s.begin(), s.end(), '\n')) < lines) {
        // {0} repeats the same number within a block, so type and function names stay unique
        // across blocks; doubled braces come out as single ones.
        s += fmt::format(
            "struct Record{0} {{\n  int id;\n  std::string name;\n}};\n\n"
            "class Store{0} {{\n public:\n  void add(int v) {{ items_.push_back(v); }}\n"
            "  int size() const {{ return static_cast<int>(items_.size()); }}\n\n private:\n"
            "  std::vector<int> items_;\n}};\n\n"
            "int compute{0}(int a, int b) {{\n  int total = 0;\n  for (int i = 0; i < a; ++i) {{\n"
            "    total += i * b;\n  }}\n  return total;\n}}\n\n",
            n++);
    }
    return s;
}

// Same scheme with 16-line blocks: 313 of them after the 3-line head make 5011 lines for a request
// of 5000.
std::string python_source(int lines) {
    std::string s = "import os\nimport sys\n\n";
    int n = 0;
    while (static_cast<int>(std::count(s.begin(), s.end(), '\n')) < lines) {
        s += fmt::format(
            "class Handler{0}:\n    def __init__(self, name):\n        self.name = name\n\n"
            "    def run(self, items):\n        total = 0\n        for item in items:\n"
            "            total += len(item)\n        return total\n\n\n"
            "def helper_{0}(path):\n    with open(path) as f:\n        return f.read()\n\n\n",
            n++);
    }
    return s;
}

std::string minified_js(std::size_t bytes) {
    std::string s;
    int n = 0;
    // The size is checked between groups, so the result passes the limit by less than one group.
    // No newline is ever added: the whole file is one line.
    while (s.size() < bytes) {
        s += fmt::format(
            "function f{0}(a,b){{var c=a+b;for(var i=0;i<c;i++){{c+=i%3}}return c}}"
            "class K{0}{{constructor(x){{this.x=x}}get(){{return this.x*2}}}}"
            "var v{0}=[1,2,3].map(function(x){{return x*{0}}});",
            n++);
    }
    return s;
}

struct Fixture {
    fs::path dir;
    fs::path cpp, py, js_half, js_one, js_two;
    Fixture() {
        // The process id keeps two runs at the same time out of each other's folder.
        dir = fs::temp_directory_path() / fmt::format("zv-bench-structure-{}", ::getpid());
        fs::create_directories(dir / ".zorvinta");
        // From here on relative paths resolve inside the temporary folder, not where the program
        // was started.
        fs::current_path(dir);
        cpp = write("big.cpp", cpp_source(5000));
        py = write("big.py", python_source(5000));
        js_half = write("half.min.js", minified_js(512 * 1024));
        js_one = write("one.min.js", minified_js(1024 * 1024));
        js_two = write("two.min.js", minified_js(2 * 1024 * 1024));
    }
    // Leaves the folder before deleting it. The error_code overloads matter because an exception
    // leaving a destructor would end the program.
    ~Fixture() {
        std::error_code ec;
        fs::current_path(fs::temp_directory_path(), ec);
        fs::remove_all(dir, ec);
    }
    fs::path write(const char* name, const std::string& text) {
        // Binary mode keeps the bytes as generated, and the temporary stream is closed before the
        // path is returned.
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }
};

Fixture& fixture() {
    // Built on the first call and shared by all benchmarks, so the sources are written once;
    // removed at normal program exit.
    static Fixture f;
    return f;
}

void outline(benchmark::State& st, const fs::path& path, bool cold) {
    auto text = path.string();
    // This untimed call reports a failure before the loop starts, supplies the section count
    // below, and means a warm case never times the file's first outline.
    auto first = fst::extract_file_structure(text);
    if (!first) {
        st.SkipWithError(first.error().text().c_str());
        return;
    }
    for (auto _ : st) {
        // Dropping the outlines happens inside the timed loop, so its own cost is part of the cold
        // figure.
        if (cold) fst::forget_outlines();
        auto r = fst::extract_file_structure(text);
        benchmark::DoNotOptimize(r);
    }
    st.counters["sections"] = static_cast<double>(first->sections.size());
    st.counters["bytes"] = static_cast<double>(fs::file_size(path));
}

void BM_Cpp5000Cold(benchmark::State& st) {
    outline(st, fixture().cpp, true);
}
void BM_Cpp5000Warm(benchmark::State& st) {
    outline(st, fixture().cpp, false);
}
void BM_Python5000Cold(benchmark::State& st) {
    outline(st, fixture().py, true);
}
void BM_Python5000Warm(benchmark::State& st) {
    outline(st, fixture().py, false);
}
void BM_MinifiedJsCold(benchmark::State& st) {
    const auto& f = fixture();
    // The benchmark's argument is used as an index without a check, so registered values must stay
    // within 0 to 2; a new size needs an entry here too.
    const fs::path* paths[] = {&f.js_half, &f.js_one, &f.js_two};
    outline(st, *paths[st.range(0)], true);
}
void BM_MinifiedJsWarm(benchmark::State& st) {
    outline(st, fixture().js_two, false);
}

}  // namespace

BENCHMARK(BM_Cpp5000Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cpp5000Warm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Python5000Cold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Python5000Warm)->Unit(benchmark::kMicrosecond);
// 0: 0.5 MB, 1: 1 MB, 2: 2 MB; time should grow in proportion.
BENCHMARK(BM_MinifiedJsCold)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinifiedJsWarm)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return run_benchmarks(
        argc, argv,
        "BM_Cpp5000Cold and BM_Python5000Cold <= 100 ms (an outline answers within a tenth of a "
        "model round), the Warm cases <= 1000 us, BM_MinifiedJsCold <= 1000 ms at 2 MB and "
        "growing in proportion to the size");
}
