// Interrupted writes: a writer killed with SIGKILL half-way leaves its temporary file, and the
// next start in the project removes it; files of a writer that still runs, and the user's own
// files that only look alike, stay.
#include "tools/files/leftovers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace zv::tools {
namespace {

namespace fs = std::filesystem;

TEST(WriteLeftovers, AKilledWritersFileIsRemovedAtTheNextStartAndNothingElse) {
    zv::test::TempDir dir;
    auto target = dir.write("src/big.txt", "old");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Half a write: the temporary file holds part of the text when the kill comes.
        auto temp = write_temp_path(target, "a1b2c3d4");
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        (void)!::write(fd, "partial", 7);
        (void)!::write(report[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    char b;
    ASSERT_EQ(::read(report[0], &b, 1), 1);
    ::close(report[0]);
    ASSERT_EQ(::kill(writer, SIGKILL), 0);
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
    const auto killed =
        target.parent_path() / (".big.txt.zv-tmp-" + std::to_string(writer) + "-a1b2c3d4");
    ASSERT_TRUE(fs::exists(killed));

    // This process writes still; the user's files only look like ours.
    const auto live = write_temp_path(dir / "live.txt", "XXXXXX");
    std::ofstream(live) << "in progress";
    for (const char* name : {".notes.zv-tmp-", ".notes.zv-tmp-12-", "notes.zv-tmp-99999999-abcdef",
                             ".x.zv-tmp-1-abc", ".y.zv-tmp-2-abcdefgh.bak"})
        dir.write(name, "mine");

    EXPECT_EQ(remove_write_leftovers(dir.path()), 1u);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 7);
}

TEST(WriteLeftovers, NamesCarryTheWritersPid) {
    long pid = 0;
    auto name = write_temp_path("/p/a.txt", "Zq09xY").filename().string();
    EXPECT_TRUE(is_write_temp_name(name, &pid));
    EXPECT_EQ(pid, ::getpid());
    EXPECT_FALSE(is_write_temp_name("a.txt.zv-tmp-12-abcdef"));  // not hidden
    EXPECT_FALSE(is_write_temp_name(".a.txt.zv-tmp-x-abcdef"));
    EXPECT_FALSE(is_write_temp_name(".a.txt.zv-tmp-12-ab/cdef"));
}

}  // namespace
}  // namespace zv::tools
