// grep and read_file as an ordinary user meets them, with a key of ordinary length set: the first
// grep over a generated tree of 4,700 files (188 MB of code, minified lines, hashes and a few
// base64 blobs), the same search again, and read_file of a 4 MB one-line base64 JSON file; rg over
// the same tree is the yardstick. Every file grep may answer from is judged by the secret check.
// Targets: the first grep within 3 times rg and 1 s ("target_ms" beside it), again within the
// same; read_file within 1 s. Measured on a loaded 8-core machine (wall time): before the check
// read noise once and the files were judged on several threads, 24 s for the first grep over such
// a tree and 11 s for the read; with both, rg 98 ms, the first grep 2.7 s (target 1.3 s), again
// 193 ms, the read 0.92 s. With the faster check and the read guard asking the kernel whether its
// stores changed rather than looking at each on every file (it held every thread at its lock):
// rg 45-60 ms, the first grep 0.54-0.69 s (target 1.15 s), again 0.1 s, the read 0.16-0.22 s.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/known_secrets.hpp"
#include "platform/process.hpp"
#include "run_benchmarks.hpp"
#include "runtime/cancel.hpp"
#include "tools/files/read_file.hpp"
#include "tools/search/grep.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "sk-proj-Zq3xV9mB2nK7pL4wR8tY6uE1oI5aS0dF";

std::string base64_of(std::mt19937& rng, std::size_t bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(bytes * 4 / 3 + 4);
    for (std::size_t i = 0; i < bytes * 4 / 3; ++i) out += a[rng() % 64];
    return out + "==";
}

// One file of ordinary code: lines of identifiers, numbers and strings, now and then a hash, a
// minified line, or an inline source map.
std::string source_file(std::mt19937& rng, int n) {
    static const char* words[] = {"const",   "function", "return",  "module",    "exports",
                                  "require", "value",    "options", "callback",  "error",
                                  "result",  "index",    "length",  "prototype", "undefined",
                                  "this",    "default",  "string",  "object",    "buffer"};
    std::string out;
    while (out.size() < 40000) {
        switch (rng() % 40) {
            case 0:
                out += "// sha512-";
                out += base64_of(rng, 64);
                out += "\n";
                break;
            case 1: {
                out += "var a=function(){";
                for (int k = 0; k < 60; ++k)
                    out += std::string(words[rng() % 20]) + "." + words[rng() % 20] + "(" +
                           std::to_string(rng() % 1000) + ");";
                out += "};\n";
                break;
            }
            default:
                out += "  ";
                for (int k = 0; k < 8; ++k) {
                    out += words[rng() % 20];
                    out += k % 3 == 2 ? " = \"" + std::to_string(rng() % 100000) + "\"; " : " ";
                }
                out += "\n";
        }
    }
    if (n % 50 == 7)
        out += "//# sourceMappingURL=data:application/json;base64," + base64_of(rng, 30000) + "\n";
    if (n == 4242) out += "const marker = 'NEEDLE-here';\n";
    // Most modules start with a few long imports: the common word most files hold, whose matches
    // (some 3 MB of lines) are more than the search keeps in memory.
    if (n % 5 < 3) {
        std::string head;
        for (int k = 0; k < 4; ++k) {
            head += "import {";
            for (int w = 0; w < 24; ++w)
                head += std::string(w ? ", " : " ") + words[(n + k + w) % 20];
            head += " } from '../pkg" + std::to_string((n + k) % 94) + "/f" + std::to_string(k) +
                    ".js';\n";
        }
        out = head + out;
    }
    return out;
}

struct Tree {
    fs::path root;
    fs::path blob;
    // What grep and rg search: the generated tree's node_modules folder, named (a search of a
    // folder holding it leaves it out unless named), or the given tree.
    fs::path searched;
    double rg_ms = 0;
    bool own = true;  // made here, removed at the end
    Tree() {
        // ZV_BENCH_GREP_TREE names a tree of one's own to search (a node_modules, a repository)
        // in place of the generated one.
        if (const char* given = std::getenv("ZV_BENCH_GREP_TREE"); given && *given) {
            root = given;
            own = false;
            blob = root / "data.json";
            searched = root;
            rg_ms = best_rg_ms();
            return;
        }
        char tmpl[] = "/tmp/zv-bench-grep-XXXXXX";
        root = ::mkdtemp(tmpl);
        std::mt19937 rng(7);
        for (int i = 0; i < 4700; ++i) {
            auto p = root / "node_modules" / ("pkg" + std::to_string(i / 50)) /
                     ("f" + std::to_string(i) + ".js");
            fs::create_directories(p.parent_path());
            std::ofstream(p) << source_file(rng, i);
        }
        blob = root / "data.json";
        std::ofstream(blob) << "{\"blob\":\"" << base64_of(rng, 3 << 20) << "\"}";
        searched = root / "node_modules";
        rg_ms = best_rg_ms();
    }
    ~Tree() {
        std::error_code ec;
        if (own) fs::remove_all(root, ec);
    }
    double best_rg_ms(const char* pattern = "NEEDLE-") const {
        double best = 1e9;
        for (int k = 0; k < 5; ++k) {
            auto t0 = std::chrono::steady_clock::now();
            zv::platform::RunOptions o;
            o.timeout = std::chrono::seconds(120);
            (void)zv::platform::run_capture({"rg", "-n", "--null", pattern, searched.string()}, o);
            best = std::min(best, std::chrono::duration<double, std::milli>(
                                      std::chrono::steady_clock::now() - t0)
                                      .count());
        }
        return best;
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

// A fresh value each time: the files found clean are judged again, as on a first call.
void new_secret(int& n) {
    zv::platform::remember_secret("zv-bench-extra-secret-" + std::to_string(++n), "bench");
}

void BM_Ripgrep(benchmark::State& state) {
    auto& t = tree();
    for (auto _ : state) state.SetIterationTime(t.best_rg_ms() / 1000.0);
}
BENCHMARK(BM_Ripgrep)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The first grep of a session for `pattern`: a fresh secret each time makes every file be judged
// again. `seen` is a text the answer must hold.
void grep_first_call(benchmark::State& state, const char* pattern, const char* seen) {
    auto& t = tree();
    ::setenv("ZORVINTA_API_KEY", kKey, 1);
    zv::tools::GrepTool grep;
    int n = 0;
    bool found = false;
    for (auto _ : state) {
        state.PauseTiming();
        new_secret(n);
        state.ResumeTiming();
        zv::CancelFlag flag;
        auto r = grep.execute({{"pattern", pattern}, {"path", t.searched.string()}}, flag);
        found = r && r->find(seen) != std::string::npos;
    }
    state.counters["target_ms"] = 3 * t.best_rg_ms(pattern) + 1000;
    state.counters["found"] = found;
}

void grep_again(benchmark::State& state, const char* pattern) {
    auto& t = tree();
    ::setenv("ZORVINTA_API_KEY", kKey, 1);
    zv::tools::GrepTool grep;
    zv::CancelFlag first;
    (void)grep.execute({{"pattern", pattern}, {"path", t.searched.string()}}, first);
    for (auto _ : state) {
        zv::CancelFlag flag;
        benchmark::DoNotOptimize(
            grep.execute({{"pattern", pattern}, {"path", t.searched.string()}}, flag));
    }
    state.counters["target_ms"] = 3 * t.best_rg_ms(pattern) + 1000;
}

void BM_GrepFirstCall(benchmark::State& state) {
    grep_first_call(state, "NEEDLE-", "NEEDLE-here");
}
BENCHMARK(BM_GrepFirstCall)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GrepAgain(benchmark::State& state) {
    grep_again(state, "NEEDLE-");
}
BENCHMARK(BM_GrepAgain)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A common word: each file that matches is one whose lines the answer shows, judged by the read
// guard once for the search.
void BM_GrepCommonWordFirstCall(benchmark::State& state) {
    grep_first_call(state, "import", "Full result saved to");
}
BENCHMARK(BM_GrepCommonWordFirstCall)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GrepCommonWordAgain(benchmark::State& state) {
    grep_again(state, "import");
}
BENCHMARK(BM_GrepCommonWordAgain)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReadFileBase64(benchmark::State& state) {
    auto& t = tree();
    ::setenv("ZORVINTA_API_KEY", kKey, 1);
    zv::tools::ReadFileTool read;
    int n = 100;
    std::size_t answer = 0;
    for (auto _ : state) {
        state.PauseTiming();
        new_secret(n);
        state.ResumeTiming();
        zv::CancelFlag flag;
        auto r = read.execute({{"path", t.blob.string()}, {"intent", "what the blob field holds"}},
                              flag);
        answer = r ? r->size() : 0;
        if (!r) {
            state.SkipWithError(r.error().text().c_str());
            break;
        }
    }
    state.counters["target_ms"] = 1000;
    state.counters["answer_bytes"] = static_cast<double>(answer);
}
BENCHMARK(BM_ReadFileBase64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks(
        argc, argv,
        "with a key set: the first grep over 188 MB within 3x rg + 1 s "
        "(target_ms), again within the same, for a rare pattern and a common word; read_file "
        "of 4 MB base64 within 1 s");
}
