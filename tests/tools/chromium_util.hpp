// Test helpers around the real headless chromium: render a local page to a PNG or print it to a
// PDF, in a profile folder of the test's own.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace zv::tools::test {

inline std::vector<std::string> chromium_argv(const std::filesystem::path& profile) {
    std::vector<std::string> a = {"chromium", "--headless", "--disable-gpu", "--no-first-run",
                                  "--user-data-dir=" + profile.string()};
    if (::geteuid() == 0) a.push_back("--no-sandbox");
    return a;
}

// Runs chromium with `extra` flags on a local HTML file; true when `out` was written.
inline bool chromium_render(const std::filesystem::path& work, const std::string& html,
                            const std::vector<std::string>& extra,
                            const std::filesystem::path& out) {
    auto page = work / "page.html";
    {
        FILE* f = std::fopen(page.c_str(), "w");
        if (!f) return false;
        std::fwrite(html.data(), 1, html.size(), f);
        std::fclose(f);
    }
    auto argv = chromium_argv(work / "profile");
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("file://" + page.string());
    platform::RunOptions opts;
    opts.timeout = std::chrono::seconds(60);
    auto r = platform::run_capture(argv, opts);
    return r.ok() && std::filesystem::exists(out) && std::filesystem::file_size(out) > 0;
}

}  // namespace zv::tools::test
