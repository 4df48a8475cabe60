// The look for the project's remote at start, against a repository whose git does not answer:
// the quit, a Cancel and its own deadline each end it, and the git it started goes with it.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "engine_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/shell.hpp"

namespace zv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EngineHarness;

// A `git` first on PATH that runs the real one, except that `remote get-url` writes its process
// id and then waits a minute, as a git held by what the repository holds would.
fs::path slow_remote_git(const fs::path& bin, const fs::path& pid_file) {
    fs::create_directories(bin);
    auto real = zv::test::shell_output("command -v git");
    while (!real.empty() && real.back() == '\n') real.pop_back();
    std::ofstream(bin / "git") << "#!/bin/sh\ncase \"$*\" in *'remote get-url'*) echo $$ > "
                               << zv::test::shell_quoted(pid_file.string())
                               << "; exec sleep 60;; esac\nexec " << real << " \"$@\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
    return bin;
}

TEST(ProjectDiscovery, TheLookForTheRemoteEndsAtTheQuitAtACancelAndAtItsDeadline) {
    struct Case {
        const char* name;
        std::chrono::milliseconds bound;          // timings.remote_lookup
        std::function<void(EngineHarness&)> end;  // nothing: the deadline ends it
        bool quits;                               // the engine's loop ends, else it serves on
    };
    const Case cases[] = {
        {"the quit (the command channel closed)", 30s, [](EngineHarness& h) { h.ops.close(); },
         true},
        {"a Shutdown", 30s, [](EngineHarness& h) { h.send(types::op::Shutdown{}); }, true},
        {"a Cancel (Esc on a waiting prompt)", 30s,
         [](EngineHarness& h) { h.send(types::op::Cancel{}); }, false},
        // Long enough for the checks before the look on a loaded machine, short beside 30 s.
        {"its deadline", 3s, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h([&](EngineSetup& s) { s.timings.remote_lookup = c.bound; });
        const fs::path pid_file = h.tmp.path() / "git.pid";
        zv::test::ScopedEnv path("PATH", slow_remote_git(h.tmp.path() / "bin", pid_file).string() +
                                             ":" + std::getenv("PATH"));
        ASSERT_EQ(zv::test::shell_output("git -C " + zv::test::shell_quoted(h.tmp.path().string()) +
                                         " init -q && echo ok"),
                  "ok\n");
        const auto started = std::chrono::steady_clock::now();
        h.start();
        // The slow git is running before anything ends it. The shell makes the file before it
        // writes the number, so wait for the number, not the file.
        pid_t pid = 0;
        for (int i = 0; i < 3000 && pid <= 0; ++i) {
            std::this_thread::sleep_for(10ms);
            std::ifstream(pid_file) >> pid;
        }
        ASSERT_GT(pid, 0);
        const auto asked = std::chrono::steady_clock::now();
        if (c.end) c.end(h);
        if (c.quits) {
            // The engine's thread ends well before the git would have, and before its deadline.
            auto ended = std::async(std::launch::async, [&] { h.thread.join(); });
            ASSERT_EQ(ended.wait_for(10s), std::future_status::ready)
                << "the engine still waits for the look";
        } else {
            h.send(types::op::ListModels{});
            (void)h.until<types::ev::ModelList>();
        }
        const auto took = std::chrono::steady_clock::now() - (c.end ? asked : started);
        EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                             << " ms";
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the git still runs";
        h.stop();
    }
}

}  // namespace
}  // namespace zv::core
