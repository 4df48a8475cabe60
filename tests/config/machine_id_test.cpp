// The machine identity and the platform sources it is made from.
#include "config/machine_id.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/machine_id.hpp"
#include "support/temp_dir.hpp"

namespace zv::config {
namespace {

namespace fs = std::filesystem;

// The closures capture by value, so the returned sources stay valid after the arguments are gone.
// nullopt stands for a source that has no answer, and cwd matters only when there is no profile
// folder.
MachineIdSources fake(std::optional<std::string> guid, std::optional<std::string> host,
                      std::optional<fs::path> profile, fs::path cwd = {}) {
    return {[=] { return guid; }, [=] { return host; }, [=] { return profile; }, cwd};
}

TEST(MachineId, HashIsZvAndTheDigestsFirst16BytesInLowercaseHex) {
    auto id = hash_machine_id("linux:abc");
    ASSERT_TRUE(id) << id.error();
    // SHA-256 of "linux:abcvintaro": the identity a relay already knows this machine by.
    EXPECT_EQ(*id, "zv-0023df592a3b8dbd165b29f764fe0fb6");
    EXPECT_NE(*id, *hash_machine_id("linux:abd"));
}

TEST(MachineId, SourceText) {
    // The machine's own id is trimmed but keeps its case. A blank one counts as missing and leads
    // to the fallback, built from host and profile. An empty host name stays empty, giving
    // "fallback:-/home/u"; only a missing one becomes "unknown".
    EXPECT_EQ(machine_id_source(fake(" ABC-def\n", "h", fs::path("/p"))), "linux:ABC-def");
    EXPECT_EQ(machine_id_source(fake(std::nullopt, " host \n", fs::path("/home/u"))),
              "fallback:host-/home/u");
    EXPECT_EQ(machine_id_source(fake("  ", "", fs::path("/home/u"))), "fallback:-/home/u");
    EXPECT_EQ(machine_id_source(fake(std::nullopt, std::nullopt, std::nullopt)),
              "fallback:unknown-");
}

TEST(MachineId, FileFollowsTheComputedIdentity) {
    zv::test::TempDir tmp;
    auto src = fake("guid", "h", tmp.path());
    std::string id = *hash_machine_id("linux:guid");
    EXPECT_EQ(*load_machine_id(src), id);
    fs::path file = tmp / ".zorvinta/machine-id";
    EXPECT_EQ(zv::test::read_file(file), id);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps only the permission bits, so the file type in st_mode does not disturb the
    // comparison.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    tmp.write(".zorvinta/machine-id", "  " + id + "\n");  // same identity: left untouched
    EXPECT_EQ(*load_machine_id(src), id);
    EXPECT_EQ(zv::test::read_file(file), "  " + id + "\n");

    // The file is a record and not a source: a different id found there is overwritten with the
    // computed one.
    tmp.write(".zorvinta/machine-id", "zv-other");
    EXPECT_EQ(*load_machine_id(src), id);
    EXPECT_EQ(zv::test::read_file(file), id);
}

TEST(MachineId, NoProfileUsesTheWorkingFolderAndWriteFailuresAreIgnored) {
    zv::test::TempDir tmp;
    auto src = fake(std::nullopt, "h", std::nullopt, tmp / "cwd");
    std::string id = *load_machine_id(src);
    EXPECT_EQ(id, *hash_machine_id("fallback:h-"));
    EXPECT_EQ(zv::test::read_file(tmp / "cwd/.zorvinta/machine-id"), id);

    tmp.write("ro/.zorvinta/placeholder", "");
    // A folder without write permission makes saving fail, and the identity must be returned all
    // the same.
    fs::permissions(tmp / "ro/.zorvinta", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(*load_machine_id(fake("g", "h", tmp / "ro")), *hash_machine_id("linux:g"));
    // The permission is given back so that the temporary folder can be removed.
    fs::permissions(tmp / "ro/.zorvinta", fs::perms::owner_all);
}

TEST(PlatformMachineId, GuidFilesInOrderAndHostName) {
    zv::test::TempDir tmp;
    auto empty = tmp.write("empty", " \n");
    auto second = tmp.write("second", "0123abcd\n");
    // The first file with text in it wins: the missing one and the blank one are passed over, and
    // the newline is trimmed.
    EXPECT_EQ(platform::machine_guid_from({tmp / "missing", empty, second}), "0123abcd");
    EXPECT_EQ(platform::machine_guid_from({tmp / "missing"}), std::nullopt);
    auto host = platform::host_name();
    ASSERT_TRUE(host);
    EXPECT_FALSE(host->empty());
}

}  // namespace
}  // namespace zv::config
