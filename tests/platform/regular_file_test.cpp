// The bounded reader against what a hostile folder can hold in place of a file: devices, FIFOs,
// huge sparse files, process memory, links out of the folder, and a file that grows while read.
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zv::platform::read_regular_file;
using zv::platform::ReadFailure;
using zv::platform::ReadOptions;
using Kind = ReadFailure::Kind;

struct Hostile : ::testing::Test {
    zv::test::TempDir tmp;
    fs::path root = tmp.path() / "project";
    fs::path outside = tmp.path() / "outside";

    void SetUp() override {
        tmp.write("project/plain.txt", "hello\n");
        tmp.write("project/sub/inner.txt", "inner\n");
        tmp.write("outside/secret.txt", "CANARY-SECRET\n");
        fs::create_symlink("/dev/zero", root / "zero");
        ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
        // 2 GiB that take no room on disk.
        int fd = ::open((root / "sparse.bin").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
        ::close(fd);
        fs::create_symlink("/proc/self/mem", root / "mem");
        fs::create_symlink(outside / "secret.txt", root / "link_out");
        fs::create_symlink("sub/inner.txt", root / "link_in");
        fs::create_directory_symlink(outside, root / "dir_out");
    }
};

TEST_F(Hostile, EveryHostileFileEndsAtOnceWithItsReason) {
    struct Case {
        const char* name;
        Kind kind;
        const char* reason;  // start of the reason
    };
    const Case cases[] = {
        {"zero", Kind::NotRegular, "not a regular file (character device)"},
        {"fifo", Kind::NotRegular, "not a regular file (FIFO)"},
        {"sparse.bin", Kind::TooLarge, "larger than the 1 MiB limit"},
        {"sub", Kind::NotRegular, "not a regular file (folder)"},
        {"missing", Kind::Os, "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto r = read_regular_file(root / c.name, 1 << 20);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_TRUE(r.error().reason.starts_with(c.reason)) << c.name << ": " << r.error().reason;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    }
    EXPECT_EQ(read_regular_file(root / "zero", 100).error().describe("/p/zero"),
              "'/p/zero' is not a regular file (character device)");
    // Process memory is a regular file of size 0: it ends in an error or within the limit.
    auto mem = read_regular_file(root / "mem", 1 << 20);
    EXPECT_TRUE(!mem.ok() || mem->size() <= (1u << 20));
    EXPECT_EQ(*read_regular_file(root / "plain.txt", 6), "hello\n");
    EXPECT_EQ(read_regular_file(root / "plain.txt", 5).error().kind, Kind::TooLarge);
}

TEST_F(Hostile, InsideAFolderOnlyItsOwnRegularFilesAreRead) {
    ReadOptions in_project;
    in_project.within = root;
    EXPECT_EQ(*read_regular_file(root / "plain.txt", 100, nullptr, in_project), "hello\n");
    // A link that stays inside is followed; one that leads out is not read at all.
    EXPECT_EQ(*read_regular_file(root / "link_in", 100, nullptr, in_project), "inner\n");
    for (const char* name : {"link_out", "dir_out/secret.txt", "zero", "mem"}) {
        auto r = read_regular_file(root / name, 100, nullptr, in_project);
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error().kind, Kind::OutsideRoot) << name;
    }
    ReadOptions no_follow;
    no_follow.no_follow = true;
    EXPECT_EQ(read_regular_file(root / "link_in", 100, nullptr, no_follow).error().kind,
              Kind::OutsideRoot);
}

TEST_F(Hostile, TheLimitHoldsWhileReadingAndACancelStopsTheRead) {
    // Files under /proc say they are empty; what they hold is counted as it arrives.
    auto status = read_regular_file("/proc/self/status", 100);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, Kind::TooLarge);
    EXPECT_TRUE(read_regular_file("/proc/self/status", 1 << 20)->starts_with("Name:"));

    zv::CancelFlag cancel;
    cancel.cancel();
    auto c = read_regular_file(root / "plain.txt", 100, &cancel);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, Kind::Cancelled);
}

}  // namespace
