// grep and glob on a generated tree of 20,000 files, against running rg directly on the same tree.
// Prints the median times and the ratios (targets: grep <= 1.3x rg, glob <= 1.5x rg --files).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "tools/search/glob.hpp"
#include "tools/search/grep.hpp"

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

namespace {

// prefix, number, suffix (built in steps: GCC 12 warns falsely on "x" + std::string).
std::string label(const char* prefix, int n, std::string_view suffix = "") {
    std::string r = prefix;
    r += std::to_string(n);
    r += suffix;
    return r;
}

// 20,000 files spread over folders six levels deep, sizes from a few bytes to 64 KiB; one file in
// 500 holds the needle and one in 1,000 has the rare extension. A .git and a node_modules folder
// hold files that the tools must skip.
void make_tree(const fs::path& root) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> size_pick(0, 99);
    const char* exts[] = {".rs", ".py", ".ts", ".md", ".txt", ".json", ".cpp", ".h"};
    std::string filler = "lorem ipsum dolor sit amet consectetur adipiscing elit sed do\n";
    int made = 0;
    auto write = [&](const fs::path& p, int n) {
        fs::create_directories(p.parent_path());
        std::ofstream out(p);
        int sz = size_pick(rng);
        size_t bytes = sz < 70 ? 200 : sz < 95 ? 4000 : 64000;
        for (size_t w = 0; w < bytes; w += filler.size()) out << filler;
        if (n % 500 == 7) out << "the zvneedle is here\n";
    };
    for (int i = 0; made < 19000; ++i) {
        fs::path dir = root;
        int x = i;
        for (int d = 0; d < 6; ++d) {
            dir /= label("d", x % 5);
            x /= 5;
        }
        for (int f = 0; f < 10 && made < 19000; ++f, ++made) {
            std::string ext = made % 1000 == 3 ? ".zvrare" : exts[made % 8];
            write(dir / label("f", made, ext), made);
        }
    }
    for (int i = 0; i < 500; ++i)
        write(root / ".git/objects" / std::to_string(i % 20) / label("o", i), i * 500 + 7);
    for (int i = 0; i < 500; ++i)
        write(root / "node_modules/pkg" / std::to_string(i % 25) / label("m", i, ".js"),
              i * 500 + 7);
}

double median_ms(int runs, const std::function<void()>& fn) {
    std::vector<double> t;
    fn();  // warm the page cache
    for (int i = 0; i < runs; ++i) {
        auto a = clk::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(clk::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void report(const char* what, double ours, double theirs, double target) {
    std::printf("%-34s %8.2f ms  vs rg %8.2f ms  ratio %.2f (target <= %.1f)%s\n", what, ours,
                theirs, ours / theirs, target, ours / theirs <= target ? "" : "  OVER");
}

}  // namespace

int main() {
    fs::path root = fs::temp_directory_path() / label("zv-bench-tree-", ::getpid());
    make_tree(root);
    fs::current_path(root);
    zv::CancelFlag cancel;
    const int runs = 15;

    zv::tools::GrepTool grep;
    if (zv::tools::rg_missing()) {
        std::fprintf(stderr, "rg is not installed\n");
        return 1;
    }
    auto rg = [](std::vector<std::string> argv) {
        auto r = zv::platform::run_capture(argv);
        if (!r) std::fprintf(stderr, "rg failed\n");
    };
    double g_ours = median_ms(runs, [&] { (void)grep.execute({{"pattern", "zvneedle"}}, cancel); });
    double g_rg = median_ms(runs, [&] { rg({"rg", "zvneedle"}); });
    report("grep zvneedle", g_ours, g_rg, 1.3);

    zv::tools::GlobTool glob;
    double f_ours = median_ms(runs, [&] {
        (void)glob.execute({{"pattern", "**/*.zvrare"}}, cancel);
    });
    double f_rg = median_ms(runs, [&] { rg({"rg", "--files", "-g", "**/*.zvrare"}); });
    report("glob **/*.zvrare (full walk)", f_ours, f_rg, 1.5);
    double c_ours = median_ms(runs, [&] { (void)glob.execute({{"pattern", "*.rs"}}, cancel); });
    double c_rg = median_ms(runs, [&] { rg({"rg", "--files", "-g", "*.rs"}); });
    report("glob *.rs (stops at 50)", c_ours, c_rg, 1.5);

    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);
    return 0;
}
