// The skills index that every model round builds: 200 skills (100 in the project, 100 in the
// user's folder), the first call on a fresh store (cold) and the mean of later calls (warm).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "skills/store.hpp"

namespace fs = std::filesystem;

namespace {

// Numbers run from 0, so a count of 100 with "user-skill-" gives user-skill-0.md to
// user-skill-99.md. The callers' prefixes differ, so no name occurs in both folders.
void write_skills(const fs::path& dir, const std::string& prefix, int count) {
    fs::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        auto name = prefix + std::to_string(i);
        // The temporary stream closes at the end of this statement, so each file is on disk before
        // the store is made.
        std::ofstream(dir / (name + ".md"))
            << "---\nname: " << name << "\ndescription: Runs the " << name
            << " playbook for the project's release work\nrunAs: inline\n---\n\n"
            << std::string(2000, 'x') << "\n";
    }
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    auto root = fs::temp_directory_path() / "zv-bench-skills-index";
    // The folder name is fixed, so files left by a run that ended early must go before new ones
    // are written.
    fs::remove_all(root);
    write_skills(root / "home/.zorvinta/skills", "user-skill-", 100);
    write_skills(root / "project/.zorvinta/skills", "project-skill-", 100);

    zv::skills::SkillStore store(root / "home/.zorvinta", root / "project", true);
    auto t0 = std::chrono::steady_clock::now();
    // This must stay the store's first index call, or the cold figure would measure a warm one.
    auto first = store.index_daily();
    double cold = ms_since(t0);

    constexpr int kRuns = 200;
    std::size_t total = 0;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRuns; ++i) total += store.index_daily().size();
    double warm = ms_since(t0) / kRuns;

    std::printf("skills_index: 200 skills (100 project, 100 user), index of %zu bytes\n",
                first.size());
    std::printf("  index_daily cold: %.3f ms\n", cold);
    std::printf("  index_daily warm: %.3f ms (target <= 1 ms)\n", warm);
    fs::remove_all(root);
    // A total of zero means that every warm index was empty, which fails the run.
    return total == 0 ? 1 : 0;
}
