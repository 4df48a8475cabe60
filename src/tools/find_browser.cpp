// Browser discovery on POSIX systems. A candidate counts when it names an executable regular
// file; names without a slash are looked up on PATH.
#include "tools/find_browser.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace zv::tools {

namespace {

// Collects candidates in order of preference and returns the first that resolves to a program, so
// the order of this array decides between several installed browsers. A candidate that does not
// resolve, even a configured one, is passed over and only adds its name to the error text. Nothing
// is kept between calls: each reads the environment and the disk again.
constexpr const char* kProgramNames[] = {"chromium",      "chromium-browser",
                                         "google-chrome", "google-chrome-stable",
                                         "brave-browser", "microsoft-edge"};

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// stat follows links, so a link to a program counts. The regular-file test is needed because a
// folder with search permission passes X_OK too.
bool executable(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<std::string> resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (executable(name)) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // An unset PATH becomes an empty view, so the loop does not run.
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        // When no colon is left, substr takes the whole rest. "/usr/bin::/opt" is tried as
        // "/usr/bin", the current folder (the empty entry) and "/opt".
        std::string dir(rest.substr(0, colon));
        auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (executable(candidate)) return candidate.string();
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    return std::nullopt;
}

}  // namespace

Result<std::string, ToolError> find_browser(const std::optional<std::string>& configured) {
    std::vector<std::string> candidates;
    // A blank value counts as not set and is kept out of the error's list.
    if (configured && !trim(*configured).empty()) candidates.push_back(trim(*configured));
    if (const char* env = std::getenv("BROWSER_PATH"); env && !trim(env).empty())
        candidates.push_back(trim(env));
    for (const char* n : kProgramNames) candidates.emplace_back(n);
    std::string searched;
    for (const auto& c : candidates) {
        if (auto found = resolve(c)) return *found;
        if (!searched.empty()) searched += ", ";
        searched += c;
    }
    return err(ToolError::execution(
        "No Chromium-based browser found. Searched for: " + searched +
        ". Set the BROWSER_PATH environment variable, configure browser_path in config, or "
        "install one of: Google Chrome, Brave, Edge, Chromium, Opera, Vivaldi, Arc, Yandex."));
}

}  // namespace zv::tools
