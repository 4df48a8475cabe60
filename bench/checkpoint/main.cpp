// Checkpoint figures on this machine: a repository of 20,000 committed files (~80 MB) with 200
// files modified, 50 deleted and 100 untracked; checkpoint create, then restore after 300 more
// changes, each against the plain git steps it stands for, timed on an identical copy.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "persistence/actor.hpp"
#include "persistence/messages.hpp"
#include "tools/files/checkpoint.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// The bench's temporary folder, removed however the program ends.
fs::path g_base;
void remove_base() {
    std::error_code ec;
    if (!g_base.empty()) fs::remove_all(g_base, ec);
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

void write(const fs::path& p, std::size_t bytes, unsigned seed) {
    std::string s(bytes, 'a');
    for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    for (std::size_t i = 63; i < bytes; i += 64) s[i] = '\n';
    std::ofstream(p, std::ios::binary) << s;
}

fs::path file(const fs::path& repo, int i) {
    return repo / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".txt");
}

// The work before a checkpoint: 200 modified, 50 deleted, 100 untracked.
void dirty(const fs::path& repo) {
    for (int i = 0; i < 200; ++i) write(file(repo, i), 4000, 99);
    for (int i = 200; i < 250; ++i) fs::remove(file(repo, i));
    for (int i = 0; i < 100; ++i) write(repo / "new" / ("u" + std::to_string(i) + ".txt"), 4000, 5);
}

// The experiment after it: 300 more changes.
void experiment(const fs::path& repo) {
    for (int i = 1000; i < 1300; ++i) write(file(repo, i), 4000, 42);
}

}  // namespace

// `bench_checkpoint --create-in REPO [RUNS]`: only checkpoint create in an existing repository,
// RUNS times (default 5), each time printed in milliseconds on a line of its own; the database is
// a temporary one. scripts/measure-checkpoint times it beside `git stash create`.
int create_in(const fs::path& repo, int runs) {
    auto base = fs::temp_directory_path() / ("zv-bench-checkpoint-" + std::to_string(::getpid()));
    fs::create_directories(base);
    g_base = base;
    std::atexit(remove_base);
    auto p = zv::persistence::start_persistence(base / "db" / "sessions.db");
    auto project = zv::persistence::ask(
        p.tx, zv::persistence::msg::FindOrCreateProject{repo.string(), std::nullopt, {}},
        std::chrono::seconds(30));
    if (!project || !project->ok()) {
        std::fprintf(stderr, "no project row\n");
        return 1;
    }
    zv::tools::init_checkpoint_context(p.tx, project->value(), std::string("s"), repo.string());
    zv::tools::CheckpointTool tool;
    zv::CancelFlag cancel;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        auto created = tool.execute({{"operation", "create"}, {"description", "bench"}}, cancel);
        double ms = ms_since(t);
        if (!created) {
            std::fprintf(stderr, "create failed: %s\n", created.error().display().c_str());
            return 1;
        }
        std::printf("%.1f\n", ms);
    }
    zv::tools::reset_checkpoint_context();
    p.tx.close();
    p.actor.join();
    return 0;
}

// `bench_checkpoint --restore-in REPO [RUNS]`: one checkpoint of the repository's work, then
// RUNS times: five more files changed (other than the checkpoint's), the checkpoint restored,
// each restore printed in milliseconds on a line of its own.
int restore_in(const fs::path& repo, int runs) {
    auto base = fs::temp_directory_path() / ("zv-bench-checkpoint-" + std::to_string(::getpid()));
    fs::create_directories(base);
    g_base = base;
    std::atexit(remove_base);
    auto p = zv::persistence::start_persistence(base / "db" / "sessions.db");
    auto project = zv::persistence::ask(
        p.tx, zv::persistence::msg::FindOrCreateProject{repo.string(), std::nullopt, {}},
        std::chrono::seconds(30));
    if (!project || !project->ok()) {
        std::fprintf(stderr, "no project row\n");
        return 1;
    }
    zv::tools::init_checkpoint_context(p.tx, project->value(), std::string("s"), repo.string());
    zv::tools::CheckpointTool tool;
    zv::CancelFlag cancel;
    auto created = tool.execute({{"operation", "create"}, {"description", "bench"}}, cancel);
    if (!created) {
        std::fprintf(stderr, "create failed: %s\n", created.error().display().c_str());
        return 1;
    }
    const auto id = created.value().substr(created.value().find("- ID: ") + 6, 36);
    for (int i = 0; i < runs; ++i) {
        sh("cd " + q(repo) + " && for f in $(git ls-files | tail -n 5); do echo later" +
           std::to_string(i) + " >> \"$f\"; done");
        auto t = Clock::now();
        auto restored = tool.execute({{"operation", "restore"}, {"id", id}}, cancel);
        double ms = ms_since(t);
        if (!restored) {
            std::fprintf(stderr, "restore failed: %s\n", restored.error().display().c_str());
            return 1;
        }
        std::printf("%.1f\n", ms);
    }
    zv::tools::reset_checkpoint_context();
    p.tx.close();
    p.actor.join();
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--create-in")
        return create_in(fs::absolute(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 5);
    if (argc >= 3 && std::string(argv[1]) == "--restore-in")
        return restore_in(fs::absolute(argv[2]), argc >= 4 ? std::atoi(argv[3]) : 5);
    auto base = fs::temp_directory_path() / ("zv-bench-checkpoint-" + std::to_string(::getpid()));
    fs::create_directories(base);
    g_base = base;
    std::atexit(remove_base);
    ::setenv("HOME", base.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    auto repo = base / "repo", copy = base / "copy";
    std::printf("building 20,000 files…\n");
    for (int i = 0; i < 20000; ++i) {
        fs::create_directories(file(repo, i).parent_path());
        write(file(repo, i), 4000, static_cast<unsigned>(i));
    }
    fs::create_directories(repo / "new");
    sh("cd " + q(repo) +
       " && git init -q -b main && git config user.name B && git config user.email b@e.x && "
       "git add -A && git commit -qm base");
    sh("cp -a " + q(repo) + " " + q(copy));
    dirty(repo);
    dirty(copy);

    auto p = zv::persistence::start_persistence(base / "db" / "sessions.db");
    // The checkpoint's row names a project that must exist.
    auto project = zv::persistence::ask(
        p.tx, zv::persistence::msg::FindOrCreateProject{repo.string(), std::nullopt, {}},
        std::chrono::seconds(30));
    if (!project || !project->ok()) {
        std::fprintf(stderr, "no project row\n");
        return 1;
    }
    zv::tools::init_checkpoint_context(p.tx, project->value(), std::string("s"), repo.string());
    zv::tools::CheckpointTool tool;
    zv::CancelFlag cancel;

    auto t = Clock::now();
    auto created = tool.execute({{"operation", "create"}, {"description", "bench"}}, cancel);
    double create_ms = ms_since(t);
    if (!created) {
        std::fprintf(stderr, "create failed: %s\n", created.error().display().c_str());
        return 1;
    }
    auto text = created.value();
    auto id = text.substr(text.find("- ID: ") + 6, 36);

    t = Clock::now();
    sh("cd " + q(copy) + " && git add -A && git stash create > ../commit && git reset -q");
    double plain_create_ms = ms_since(t);
    sh("cd " + q(copy) + " && git stash store -m cp \"$(cat ../commit)\"");

    experiment(repo);
    experiment(copy);
    t = Clock::now();
    auto restored = tool.execute({{"operation", "restore"}, {"id", id}}, cancel);
    double restore_ms = ms_since(t);
    if (!restored) {
        std::fprintf(stderr, "restore failed: %s\n", restored.error().display().c_str());
        return 1;
    }
    t = Clock::now();
    sh("cd " + q(copy) +
       " && git stash push -q -u -m auto && git stash apply -q stash@{1} "
       ">/dev/null 2>&1");
    double plain_restore_ms = ms_since(t);
    // The restore also tries to put the changes it saved back on top, which the two steps above
    // leave out (here they touch the checkpoint's files, so git refuses, as it does for the tool).
    t = Clock::now();
    sh("cd " + q(copy) + " && { git stash pop -q stash@{0} >/dev/null 2>&1; true; }");
    double plain_pop_ms = ms_since(t);

    // A checkpoint is git's own work plus a row in the database: the user should wait for it
    // about as long as for the git steps it stands for.
    std::printf(
        "checkpoint create:  %8.0f ms   plain git (add -A, stash create, reset): %8.0f ms"
        "   ratio %.2f (target <= 1.5)\n",
        create_ms, plain_create_ms, create_ms / plain_create_ms);
    std::printf(
        "checkpoint restore: %8.0f ms   plain git (stash push -u, stash apply):  %8.0f ms"
        "   ratio %.2f\n",
        restore_ms, plain_restore_ms, restore_ms / plain_restore_ms);
    std::printf(
        "  with the pop of the saved changes (stash pop):   plain %8.0f ms   ratio %.2f "
        "(target <= 1.5)\n",
        plain_restore_ms + plain_pop_ms, restore_ms / (plain_restore_ms + plain_pop_ms));
    p.tx.close();
    p.actor.join();
    std::error_code ec;
    fs::remove_all(base, ec);
}
