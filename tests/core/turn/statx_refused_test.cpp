// Where the file system will not say what a file is (statx refused with EPERM, as a seccomp
// profile older than statx does), the guards that tell one file from another cannot see: every
// write they would judge is refused with that reason, never judged as "nothing there".
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "../engine_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {
std::atomic<bool> statx_refused{false};
}  // namespace

// The program's statx calls come here (this executable's definition comes before the C
// library's): refused while the test says so, else passed on to the kernel.
extern "C" int statx(int dirfd, const char* __restrict path, int flags, unsigned int mask,
                     struct statx* __restrict buf) noexcept {
    if (statx_refused.load()) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_statx, dirfd, path, flags, mask, buf));
}

namespace zv::core::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct RefusedWhileOn {
    RefusedWhileOn() { statx_refused = true; }
    ~RefusedWhileOn() { statx_refused = false; }
};

TEST(StatxRefused, EveryJudgedWriteIsRefusedWithTheReason) {
    for (auto mode : {types::InteractionMode::Yolo, types::InteractionMode::Act}) {
        SCOPED_TRACE(mode == types::InteractionMode::Yolo ? "Yolo" : "Act");
        EngineHarness h;
        const auto d = h.tmp.path();
        std::ofstream(d / "notes.txt", std::ios::binary) << "alpha\n";
        std::ofstream(d / "other.txt", std::ios::binary) << "other\n";
        h.start();
        struct Call {
            std::string tool;
            json args;
        };
        const std::vector<Call> calls = {
            {"read_file", {{"path", (d / "notes.txt").string()}, {"intent", "to edit it"}}},
            {"Edit",
             {{"file_path", (d / "notes.txt").string()},
              {"old_string", "alpha"},
              {"new_string", "ALPHA"}}},
            {"write_file", {{"path", (d / "new.md").string()}, {"content", "x\n"}}},
        };
        std::vector<llm::StreamEvent> script;
        for (std::size_t k = 0; k < calls.size(); ++k)
            script.push_back(
                call_delta("c" + std::to_string(k), calls[k].tool, calls[k].args.dump(), k));
        script.push_back(llm::Done{});
        h.provider->push({std::move(script)});
        h.provider->push({{llm::TextDelta{"ok"}, llm::Done{}}});
        std::vector<std::string> results(calls.size());
        {
            RefusedWhileOn refused;
            h.send(types::op::SubmitPrompt{"go", mode});
            for (int i = 0; i < 2000; ++i) {
                auto e = h.next();
                if (std::holds_alternative<types::ev::ToolAwaitingApproval>(e)) {
                    // A hard link of another file put in place while the card waits.
                    fs::remove(d / "notes.txt");
                    fs::create_hard_link(d / "other.txt", d / "notes.txt");
                    h.send(types::op::ApproveToolCalls{});
                } else if (auto* r = std::get_if<types::ev::ToolExecutionResult>(&e)) {
                    results[std::stoul(r->tool_id.substr(1))] = r->result;
                } else if (std::holds_alternative<types::ev::TurnCompleted>(e) ||
                           std::holds_alternative<types::ev::Error>(e)) {
                    break;
                }
            }
        }
        h.stop();
        for (std::size_t k : {1u, 2u}) {
            EXPECT_NE(results[k].find("the file system does not say which file"), std::string::npos)
                << results[k];
            EXPECT_NE(results[k].find("Operation not permitted"), std::string::npos) << results[k];
        }
        EXPECT_EQ(zv::test::read_file(d / "other.txt"), "other\n");
        EXPECT_FALSE(fs::exists(d / "new.md"));
    }
}

// The door itself refuses where the file's identity cannot be read now, though it could be when
// the call was judged.
TEST(StatxRefused, TheDoorRefusesWhatItCannotSee) {
    zv::test::TempDir t;
    const auto file = platform::real_target(t.path() / "notes.txt");
    std::ofstream(file, std::ios::binary) << "alpha\n";
    const auto judged = platform::identity_of(file);
    ASSERT_TRUE(judged.exists);
    platform::JudgedFilesScope scope({file}, {judged});
    Status<std::string> w = ok();
    {
        RefusedWhileOn refused;
        EXPECT_EQ(platform::identity_of(file).unreadable, EPERM);
        w = platform::write_through_door(file, "edited\n");
    }
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().find("the file system does not say which file"), std::string::npos)
        << w.error();
    EXPECT_EQ(zv::test::read_file(file), "alpha\n");
}

}  // namespace
}  // namespace zv::core::test
