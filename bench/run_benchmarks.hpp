// The main() of the benchmarks built on Google Benchmark: one line with the targets the figures
// are read against, then the cases.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>

inline int run_benchmarks(int argc, char** argv, const char* targets) {
    std::printf("targets: %s\n", targets);
    std::fflush(stdout);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
