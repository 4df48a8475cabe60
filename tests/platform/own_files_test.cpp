// Our own files opened beneath their folder: a link anywhere on the way is refused and nothing is
// written through it.
#include "platform/own_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zv::platform;

namespace {
std::string slurp(const fs::path& p) {
    auto r = read_file_beneath(p.parent_path(), p.filename(), 1 << 20);
    return r ? r.value() : std::string("<") + r.error() + ">";
}
}  // namespace

TEST(OwnFiles, WritesBeneathMakingFoldersAndReplacing) {
    zv::test::TempDir t;
    ASSERT_TRUE(write_file_beneath(t.path(), ".zorvinta/a/b.json", "one").ok());
    ASSERT_TRUE(write_file_beneath(t.path(), ".zorvinta/a/b.json", "two").ok());
    EXPECT_EQ(slurp(t.path() / ".zorvinta/a/b.json"), "two");
    EXPECT_EQ(fs::status(t.path() / ".zorvinta/a").permissions() & fs::perms::all,
              fs::perms::owner_all);
    // Only the file itself is left: the temporary name was renamed over it.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(t.path() / ".zorvinta/a"), fs::directory_iterator()),
        1);
    auto big = read_file_beneath(t.path(), ".zorvinta/a/b.json", 2);
    EXPECT_FALSE(big.ok());
}

TEST(OwnFiles, ALinkAnywhereOnTheWayIsRefused) {
    struct Case {
        const char* name;
        const char* link;  // made a link to the outside folder (or file)
        bool to_file;
    };
    const std::vector<Case> cases = {
        {"the first folder", ".zorvinta", false},
        {"a middle folder", ".zorvinta/a", false},
        {"the file itself", ".zorvinta/a/b.json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zv::test::TempDir t;
        fs::create_directories(t.path() / "outside");
        fs::create_directories(t.path() / "base/.zorvinta/a");
        const fs::path target = c.to_file ? t.path() / "outside/victim" : t.path() / "outside";
        if (c.to_file) std::ofstream(target) << "keep";
        fs::remove_all(t.path() / "base" / c.link);
        fs::create_symlink(target, t.path() / "base" / c.link);
        auto read = read_file_beneath(t.path() / "base", ".zorvinta/a/b.json", 1 << 20);
        EXPECT_FALSE(read.ok());
        auto opened =
            open_beneath(t.path() / "base", ".zorvinta/a/b.json", O_WRONLY | O_CREAT | O_TRUNC);
        EXPECT_FALSE(opened.ok());
        auto w = write_file_beneath(t.path() / "base", ".zorvinta/a/b.json", "evil");
        if (c.to_file) {
            // The link itself is replaced; what it pointed at is untouched.
            ASSERT_TRUE(w.ok()) << w.error();
            EXPECT_FALSE(fs::is_symlink(t.path() / "base/.zorvinta/a/b.json"));
            EXPECT_EQ(slurp(t.path() / "outside/victim"), "keep");
        } else {
            ASSERT_FALSE(w.ok());
            EXPECT_NE(w.error().find("link"), std::string::npos) << w.error();
            EXPECT_TRUE(fs::is_empty(t.path() / "outside"));
        }
    }
    zv::test::TempDir t;
    EXPECT_FALSE(write_file_beneath(t.path(), "../x", "evil").ok());
    EXPECT_FALSE(write_file_beneath(t.path(), "/tmp/x", "evil").ok());
}
