// grep over 300 files that each have a second name (a pnpm store, a `cp -al` tree), first with a
// small home folder, then with 20,000 entries in the assistant's skills folder: every file with
// several names is compared with the guarded files, whose set must not be walked again for each.
// Target: the crowded home costs no more than a few times the small one. Measured on a loaded
// 8-core machine (wall time, median of 5): when each check walked the stores again, 236 ms and
// 27.9 s; with the set kept until a store changes, 277 ms and 160 ms. "refused" is 1 when the
// files were left out instead of searched.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/locations.hpp"
#include "run_benchmarks.hpp"
#include "runtime/cancel.hpp"
#include "tools/search/grep.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// An hour ago, so that no watched place counts as just changed.
void age(const fs::path& root) {
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        fs::last_write_time(it->path(), old, ec);
    fs::last_write_time(root, old, ec);
}

struct Setup {
    fs::path root;
    fs::path project;
    explicit Setup(int skills) {
        char tmpl[] = "/tmp/zv-bench-guard-XXXXXX";
        root = ::mkdtemp(tmpl);
        auto home = root / "home";
        write(home / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
        write(home / ".zorvinta" / "config.toml", "model = \"x\"\n");
        for (int i = 0; i < skills; ++i)
            write(home / ".zorvinta" / "skills" / ("s" + std::to_string(i / 1000)) /
                      ("f" + std::to_string(i) + ".md"),
                  "x");
        project = root / "project";
        fs::create_directories(root / "store");
        for (int i = 0; i < 300; ++i) {
            auto f = project / "pkg" / ("m" + std::to_string(i) + ".js");
            write(f, "export const zvneedle = " + std::to_string(i) + ";\n");
            fs::create_hard_link(f, root / "store" / ("m" + std::to_string(i)));
        }
        age(root);
        ::setenv("HOME", home.c_str(), 1);
        zv::config::set_home_provider([home] { return home; });
    }
    ~Setup() {
        zv::config::set_home_provider(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_GrepLinkedFiles(benchmark::State& state) {
    Setup s(static_cast<int>(state.range(0)));
    zv::tools::GrepTool grep;
    std::size_t found = 0;
    bool refused = false;
    for (auto _ : state) {
        zv::CancelFlag flag;
        auto r = grep.execute({{"pattern", "zvneedle"}, {"path", s.project.string()}}, flag);
        if (!r) state.SkipWithError(r.error().text().c_str());
        found = r ? static_cast<std::size_t>(std::count(r->begin(), r->end(), '\n')) : 0;
        refused = r && r->find("left out") != std::string::npos;
        if (std::getenv("ZV_BENCH_SHOW") && r) std::fputs(r->substr(0, 400).c_str(), stderr);
    }
    state.counters["lines"] = static_cast<double>(found);
    state.counters["refused"] = refused ? 1 : 0;
}
BENCHMARK(BM_GrepLinkedFiles)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks(argc, argv,
                          "grep over 300 linked files: 20,000 store entries cost no more than a "
                          "few times a small home (a walk at each check: 236 ms against 27.9 s)");
}
