// The watch says "quiet" only while nothing it watches has changed, and never again after.
#include "platform/change_watch.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using zv::platform::ChangeWatch;

// Each row gets a fresh tree and a fresh watch on the same six paths, so one row's change cannot
// leak into the next. The row must start quiet, makes its one change, and is then compared with
// quiet_after, which stays false unless the row says otherwise.
TEST(ChangeWatch, EachKindOfChangeEndsTheQuiet) {
    struct Case {
        const char* what;
        std::function<void(zv::test::TempDir&)> change;
        bool quiet_after = false;
    };
    // The replacement is built under "incoming" and then renamed in, so the watched name exists
    // again by the time the watch is asked. With "real", linked/key still opens a file, but a
    // different one; with "deep", deep/er/key is gone, since the new folder holds only "key".
    auto replace_folder = [](zv::test::TempDir& t, const char* folder) {
        fs::rename(t.path() / folder, t.path() / "old");
        t.write("incoming/key", "another secret");
        fs::rename(t.path() / "incoming", t.path() / folder);
    };
    const std::vector<Case> cases = {
        {"a file written", [](auto& t) { t.write("store/key", "other"); }},
        {"a file's time set",
         [](auto& t) {
             // The first entry is the access time, left alone by UTIME_OMIT; the second sets the
             // modification time to 12345 seconds. The content stays "secret", so only the
             // metadata changes.
             struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
             ::utimensat(AT_FDCWD, (t.path() / "store/key").c_str(), times, 0);
         }},
        {"a file removed", [](auto& t) { fs::remove(t.path() / "store/key"); }},
        {"a file replaced by a rename",
         [](auto& t) {
             t.write("elsewhere", "new");
             fs::rename(t.path() / "elsewhere", t.path() / "store/key");
         }},
        {"an entry made in a watched folder", [](auto& t) { t.write("store/new", "x"); }},
        {"a watched folder moved", [](auto& t) { fs::rename(t.path() / "store", t.path() / "m"); }},
        {"an absent place made, two folders down",
         [](auto& t) { t.write("absent/deeper/key", "x"); }},
        {"a folder on the way renamed away and another moved in",
         [&](auto& t) { replace_folder(t, "deep"); }},
        {"the folder a link on the way leads to replaced",
         [&](auto& t) { replace_folder(t, "real"); }},
        {"the link on the way pointed elsewhere",
         [](auto& t) {
             // other/key is written first so that linked/key still resolves afterwards. The folder
             // "real" is untouched: only the link differs.
             t.write("other/key", "x");
             fs::remove(t.path() / "linked");
             fs::create_directory_symlink(t.path() / "other", t.path() / "linked");
         }},
        {"the middle one of two links on the way pointed elsewhere",
         [](auto& t) {
             // chain/key goes through chain to mid to real. Only mid changes here, so a watch on
             // just the first link and the final folder would miss it.
             t.write("other/key", "x");
             fs::remove(t.path() / "mid");
             fs::create_directory_symlink(t.path() / "other", t.path() / "mid");
         }},
        {"an entry beside the way, not on it", [](auto& t) { t.write("unrelated", "x"); }, true},
        {"a file beside a watched file, not watched",
         [](auto& t) { t.write("deep/er/other", "x"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zv::test::TempDir t;
        t.write("store/key", "secret");
        t.write("deep/er/key", "secret");
        t.write("real/key", "secret");
        fs::create_directory_symlink(t.path() / "real", t.path() / "linked");
        // These two targets are relative, so they resolve from the folder holding the link;
        // "linked" above has an absolute target. Both forms have to be followed.
        fs::create_directory_symlink("real", t.path() / "mid");
        fs::create_directory_symlink("mid", t.path() / "chain");
        // A separate watch finds out whether this file system can be watched at all. Adding the
        // top folder to w instead would break the row that writes "unrelated" there and expects
        // quiet.
        ChangeWatch probe;
        probe.watch(t.path());
        if (!probe.quiet()) GTEST_SKIP() << "the temporary folder is not on a local file system";
        ChangeWatch w;
        w.watch(t.path() / "store");
        w.watch(t.path() / "store/key");
        w.watch(t.path() / "deep/er/key");
        w.watch(t.path() / "linked/key");
        w.watch(t.path() / "chain/key");
        w.watch(t.path() / "absent/deeper/key");
        ASSERT_TRUE(w.quiet());
        ASSERT_TRUE(w.quiet()) << "asking changes nothing";
        c.change(t);
        EXPECT_EQ(w.quiet(), c.quiet_after);
        // For the rows that stayed quiet, this is the first watched change. For "a file written"
        // it puts the original content back, and the watch must still not return to quiet.
        t.write("store/key", "secret");
        EXPECT_FALSE(w.quiet()) << "a change ends the quiet for good";
    }
}

TEST(ChangeWatch, WhatItCannotWatchIsNeverQuiet) {
    zv::test::TempDir t;
    ChangeWatch in_proc;
    in_proc.watch("/proc/self/status");  // no file system of this machine's own changes
    EXPECT_FALSE(in_proc.quiet());
    ChangeWatch nowhere;
    // Being absent is not enough to be quiet: absent/deeper/key above is quiet under an absolute
    // path, while this relative one never is.
    nowhere.watch("relative/and/absent");
    EXPECT_FALSE(nowhere.quiet());
}

TEST(ChangeWatch, AMountAnywhereEndsTheQuiet) {
    // Mounted in a namespace of this test's own: the other tests running meanwhile see no mount.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of its own here";
    zv::test::TempDir t;
    t.write("store/key", "secret");
    t.write("cover/other", "x");
    ChangeWatch w;
    w.watch(t.path() / "store");
    // Quiet has to hold before the mount, or the false expected below would prove nothing about
    // it.
    if (!w.quiet()) GTEST_SKIP() << "the temporary folder is not on a local file system";
    // A folder mounted over a watched one changes nothing inotify sees.
    if (::mount((t.path() / "cover").c_str(), (t.path() / "store").c_str(), nullptr, MS_BIND,
                nullptr) != 0)
        GTEST_SKIP() << "bind mounts are not allowed here";
    // EXPECT rather than ASSERT, so that a failure still reaches the unmount below while the
    // temporary folder exists.
    EXPECT_FALSE(w.quiet());
    ::umount2((t.path() / "store").c_str(), MNT_DETACH);
}
