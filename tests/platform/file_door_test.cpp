// The one door for writes: a write keeps the file it replaces (owner, group, mode, attributes,
// every name of it), refuses a read-only file and a folder swapped for a link after the call was
// judged; and every other place in src that writes a file is listed here with its reason, so a new
// one fails until it goes through the door or says why it need not.
#include "platform/file_door.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace zv::platform;

namespace {

std::string door_read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void door_put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

struct stat door_stat(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

}  // namespace

TEST(FileDoor, AReplacedFileKeepsOwnerGroupModeAndAttributes) {
    zv::test::TempDir t;
    const auto file = real_target(t.path() / "kept.txt");
    door_put(file, "old text\n");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Another owner where the account may give one (as root), and an attribute of the user's.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    }
    const bool xattrs = ::setxattr(file.c_str(), "user.zv.tag", "blue", 4, 0) == 0;
    const auto before = door_stat(file);
    ASSERT_TRUE(write_through_door(file, "new text\n").ok());
    EXPECT_EQ(door_read(file), "new text\n");
    const auto after = door_stat(file);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (xattrs) {
        char value[16] = {};
        EXPECT_EQ(::getxattr(file.c_str(), "user.zv.tag", value, sizeof value), 4);
        EXPECT_EQ(std::string(value, 4), "blue");
    }
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
}

TEST(FileDoor, AFileWithSeveralNamesIsWrittenInPlace) {
    zv::test::TempDir t;
    const auto one = real_target(t.path() / "one.txt");
    const auto two = real_target(t.path() / "two.txt");
    door_put(one, "shared old text that is longer\n");
    ASSERT_EQ(::link(one.c_str(), two.c_str()), 0);
    const auto inode = door_stat(one).st_ino;
    ASSERT_TRUE(write_through_door(one, "new\n").ok());
    EXPECT_EQ(door_read(one), "new\n");
    EXPECT_EQ(door_read(two), "new\n");
    EXPECT_EQ(door_stat(one).st_ino, inode);
    EXPECT_EQ(door_stat(two).st_nlink, 2u);
    // A stream's append reaches every name too.
    auto r = FileReplacement::begin(two);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->in_place());
    ASSERT_TRUE(r->copy_current().ok());
    EXPECT_EQ(r->last_copied(), '\n');
    ASSERT_TRUE(r->write("more\n").ok());
    ASSERT_TRUE(r->commit().ok());
    EXPECT_EQ(door_read(one), "new\nmore\n");
}

TEST(FileDoor, AReadOnlyFileIsRefusedWithTheReason) {
    zv::test::TempDir t;
    const auto file = real_target(t.path() / "locked.txt");
    door_put(file, "keep me\n");
    ASSERT_EQ(::chmod(file.c_str(), 0440), 0);
    auto w = write_through_door(file, "changed\n");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error(), "'" + file.string() +
                             "' is read-only (mode 0440), so nothing was written: make it "
                             "writable first if it should change");
    EXPECT_EQ(door_read(file), "keep me\n");
    EXPECT_EQ(door_stat(file).st_mode & 07777, 0440u);
}

// A file of another account, or one the file system marks immutable, is not "read-only": the
// refusal names the real reason, and the file is kept.
TEST(FileDoor, AnUnwritableFileIsRefusedWithItsRealReason) {
    zv::test::TempDir t;
    const auto dir = real_target(t.path() / "open");
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    // The folders on the way are opened, not only passed through.
    for (auto p = dir.parent_path(); p != p.root_path(); p = p.parent_path())
        ::chmod(p.c_str(), door_stat(p).st_mode | 0555);

    const auto theirs = dir / "theirs.txt";
    door_put(theirs, "root's\n");
    ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
    if (::geteuid() == 0) {
        // The write is made by an ordinary account, in a child that became it.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            auto w = write_through_door(theirs, "mine now\n");
            std::string said = w.ok() ? "written" : w.error();
            (void)!::write(out[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string said;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        EXPECT_EQ(said, "'" + theirs.string() +
                            "' belongs to another account (root) and is not writable by this one "
                            "(mode 0644), so nothing was written: its owner can change it");
        EXPECT_EQ(door_read(theirs), "root's\n");
    }

    const auto marked = dir / "marked.txt";
    door_put(marked, "kept\n");
    int fd = ::open(marked.c_str(), O_RDONLY);
    int flags = 0;
    const bool markable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (markable) {
        auto w = write_through_door(marked, "changed\n");
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ASSERT_FALSE(w.ok());
        EXPECT_EQ(w.error(), "'" + marked.string() +
                                 "' is marked immutable, so nothing was written: only root can "
                                 "take the mark off (chattr -i) if it should change");
        EXPECT_EQ(door_read(marked), "kept\n");
    }
    ::close(fd);
}

// The card waited; meanwhile the folder was swapped for a link to the user's own folder. The file
// judged is the one in the project: the write is refused and nothing lands where the link leads.
TEST(FileDoor, AFolderSwappedForALinkWhileTheCardWaitsWritesNothing) {
    zv::test::TempDir t;
    fs::create_directories(t.path() / "proj/.zorvinta/agents");
    fs::create_directories(t.path() / "home/.zorvinta");
    const auto judged = real_target(t.path() / "proj/.zorvinta/agents/config.toml");
    JudgedFilesScope scope({judged});
    fs::remove(t.path() / "proj/.zorvinta/agents");
    fs::create_directory_symlink(t.path() / "home/.zorvinta", t.path() / "proj/.zorvinta/agents");
    auto w = write_through_door(t.path() / "proj/.zorvinta/agents/config.toml", "x = 1\n");
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().find("now leads to another file than the one judged"), std::string::npos)
        << w.error();
    EXPECT_FALSE(fs::exists(t.path() / "home/.zorvinta/config.toml"));
    // A swap after the target was resolved (the real target is handed to the replacement) meets
    // a link on the way and is refused as well.
    auto again = FileReplacement::begin(judged);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().find("is now a link or no folder"), std::string::npos) << again.error();
    EXPECT_FALSE(fs::exists(t.path() / "home/.zorvinta/config.toml"));
}

// The file judged is known by its device and inode: a file linked into its place while the card
// waited (another name of the assistant's configuration, say), or another file renamed over it,
// is not written; the file judged, and a file judged absent that is still absent, are.
TEST(FileDoor, AFileLinkedOrSwappedIntoPlaceWhileTheCardWaitsIsNotWritten) {
    zv::test::TempDir t;
    fs::create_directories(t.path() / "proj");
    fs::create_directories(t.path() / "home");
    std::ofstream(t.path() / "home" / "config.toml") << "x = 1\n";
    const auto fresh = real_target(t.path() / "proj" / "x.toml");
    {
        JudgedFilesScope scope({fresh}, {identity_of(fresh)});
        fs::create_hard_link(t.path() / "home" / "config.toml", fresh);
        auto w = write_through_door(fresh, "hook_commands = ['x']\n");
        ASSERT_FALSE(w.ok());
        EXPECT_NE(w.error().find("is now another file than the one judged"), std::string::npos)
            << w.error();
        EXPECT_EQ(door_read(t.path() / "home" / "config.toml"), "x = 1\n");
    }
    const auto file = t.path() / "proj" / "a.md";
    std::ofstream(file) << "one\n";
    const auto judged = identity_of(file);
    {
        JudgedFilesScope scope({file}, {judged});
        std::ofstream(t.path() / "proj" / "b.md") << "other\n";
        fs::rename(t.path() / "proj" / "b.md", file);
        ASSERT_FALSE(write_through_door(file, "two\n").ok());
        EXPECT_EQ(door_read(file), "other\n");
    }
    {
        JudgedFilesScope scope({file}, {identity_of(file)});
        ASSERT_TRUE(write_through_door(file, "three\n").ok());
        EXPECT_EQ(door_read(file), "three\n");
    }
    const auto absent = real_target(t.path() / "proj" / "new.md");
    JudgedFilesScope scope({absent}, {identity_of(absent)});
    ASSERT_TRUE(write_through_door(absent, "new\n").ok());
}

// The file judged is also known by its names and its birth: a name added while the card waited
// (a link into the home, a `cp -al` snapshot) and another file under the same inode number are
// refused at the write, and no name sees the text.
TEST(FileDoor, AFileThatGainedANameOrIsAnotherUnderItsNumberIsNotWritten) {
    zv::test::TempDir t;
    fs::create_directories(t.path() / "proj");
    const auto file = real_target(t.path() / "proj" / "notes.md");
    std::ofstream(file) << "mine\n";
    struct Case {
        const char* what;
        std::function<FileIdentity()> judged;  // what the gate saw, after whatever happens
    } cases[] = {
        {"a name added",
         [&] {
             auto id = identity_of(file);
             fs::create_hard_link(file, t.path() / "bashrc");
             return id;
         }},
        {"another file under the same number",
         [&] {
             auto id = identity_of(file);
             if (id.born != 0)
                 id.born -= 1;  // as a file made at another moment
             else
                 id.ino += 1;  // no birth time kept here: another inode
             return id;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto judged = c.judged();
        JudgedFilesScope scope({file}, {judged});
        auto w = write_through_door(file, "model's text\n");
        ASSERT_FALSE(w.ok());
        EXPECT_NE(w.error().find("nothing was written"), std::string::npos) << w.error();
        EXPECT_EQ(door_read(file), "mine\n");
        std::error_code ec;
        fs::remove(t.path() / "bashrc", ec);
    }
    // Fewer names than judged is still the file judged.
    fs::create_hard_link(file, t.path() / "second");
    const auto two = identity_of(file);
    EXPECT_EQ(two.names, 2u);
    fs::remove(t.path() / "second");
    JudgedFilesScope scope({file}, {two});
    EXPECT_TRUE(write_through_door(file, "new\n").ok());
}

// One answer's own writes are its own: a later call judged before an earlier one replaced the
// file (or made it) is judged against what that write left; an outsider's change after it is
// still refused.
TEST(FileDoor, AnAnswersOwnEarlierWriteIsNoOutsidersChange) {
    zv::test::TempDir t;
    const auto file = real_target(t.path() / "notes.md");
    const auto fresh = real_target(t.path() / "new.md");
    door_put(file, "alpha\nbeta\n");
    // Both calls judged before either runs, as every road judges an answer.
    const auto judged = identity_of(file), judged_fresh = identity_of(fresh);
    auto run = [&](const fs::path& p, const FileIdentity& id, const std::string& text) {
        JudgedFilesScope scope({p}, {id});
        return write_through_door(p, text);
    };
    {
        BatchScope answer(std::make_shared<BatchWrites>());
        ASSERT_TRUE(run(file, judged, "ALPHA\nbeta\n").ok());
        auto second = run(file, judged, "ALPHA\nBETA\n");
        EXPECT_TRUE(second.ok()) << second.error();
        EXPECT_EQ(door_read(file), "ALPHA\nBETA\n");
        ASSERT_TRUE(run(fresh, judged_fresh, "one\n").ok());
        auto again = run(fresh, judged_fresh, "two\n");
        EXPECT_TRUE(again.ok()) << again.error();
        // An outsider replaces the file after the answer's write: refused.
        door_put(t.path() / "other", "outside\n");
        fs::rename(t.path() / "other", file);
        auto third = run(file, judged, "mine\n");
        ASSERT_FALSE(third.ok());
        EXPECT_NE(third.error().find("is now another file than the one judged"), std::string::npos)
            << third.error();
        EXPECT_EQ(door_read(file), "outside\n");
    }
    // Without the answer's record the same second call is judged against the file before it.
    door_put(file, "alpha\n");
    const auto before = identity_of(file);
    ASSERT_TRUE(run(file, before, "ALPHA\n").ok());
    EXPECT_FALSE(run(file, before, "again\n").ok());
}

// A file the answer's own call replaced is the answer's once the answer reads it again; before
// the read the write is refused naming that call. A replacement made before the call began (while
// a card waited) or after the read is never the answer's.
TEST(FileDoor, AnAnswersOwnCommandThenItsReadIsTheAnswers) {
    zv::test::TempDir t;
    const auto file = real_target(t.path() / "notes.md");
    auto replace = [&](const std::string& text) {
        door_put(t.path() / "other", text);
        fs::rename(t.path() / "other", file);
    };
    struct Case {
        const char* what;
        std::function<void(BatchWrites&)> between;  // after the judging, before the write
        const char* refusal;                        // nullptr: written
    } cases[] = {
        {"its command replaced it, then it read it",
         [&](BatchWrites& b) {
             b.call_begins();
             replace("sed -i\n");
             b.call_ended("exec_shell");
             b.read(file);
         },
         nullptr},
        {"its command replaced it, not read since",
         [&](BatchWrites& b) {
             b.call_begins();
             replace("sed -i\n");
             b.call_ended("exec_shell");
         },
         "was changed by an earlier call of this answer (exec_shell)"},
        {"replaced before its command began, then read",
         [&](BatchWrites& b) {
             replace("while the card waited\n");
             b.call_begins();
             b.call_ended("exec_shell");
             b.read(file);
         },
         "is now another file than the one judged"},
        {"its command replaced it, it read it, then another replaced it",
         [&](BatchWrites& b) {
             b.call_begins();
             replace("sed -i\n");
             b.call_ended("exec_shell");
             b.read(file);
             replace("from outside\n");
         },
         "is now another file than the one judged"},
        {"another replaced it during its command, read after a later change of its own",
         [&](BatchWrites& b) {
             replace("from outside\n");
             b.call_begins();
             b.call_ended("exec_shell");
             b.call_begins();
             replace("sed -i\n");
             b.call_ended("exec_shell");
             b.read(file);
         },
         "is now another file than the one judged"},
        {"its command linked another file there, then it read it",
         [&](BatchWrites& b) {
             door_put(t.path() / "outside", "kept\n");
             b.call_begins();
             fs::remove(file);
             fs::create_hard_link(t.path() / "outside", file);
             b.call_ended("exec_shell");
             b.read(file);
         },
         "gained another name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file);
        door_put(file, "alpha\n");
        auto batch = std::make_shared<BatchWrites>();
        BatchScope answer(batch);
        const auto judged = identity_of(file);
        batch->watch(file);
        c.between(*batch);
        const std::string before = door_read(file);
        JudgedFilesScope scope({file}, {judged});
        auto w = write_through_door(file, "edited\n");
        if (!c.refusal) {
            EXPECT_TRUE(w.ok()) << w.error();
            EXPECT_EQ(door_read(file), "edited\n");
            continue;
        }
        ASSERT_FALSE(w.ok());
        EXPECT_NE(w.error().find(c.refusal), std::string::npos) << w.error();
        EXPECT_EQ(door_read(file), before);
    }
}

// The user's save while a write is under way is never lost: a save by rename or in place between
// the start of a replacement and its commit, or between the read and the write, leaves the
// user's version, and the answer says so.
TEST(FileDoor, AUsersSaveDuringAWriteIsKept) {
    zv::test::TempDir t;
    const auto file = real_target(t.path() / "big.txt");
    struct Case {
        const char* what;
        std::function<void()> save;
    } cases[] = {
        {"saved by rename",
         [&] {
             door_put(t.path() / "saved.tmp", "the user's save\n");
             fs::rename(t.path() / "saved.tmp", file);
         }},
        {"saved in place",
         [&] { std::ofstream(file, std::ios::app) << "a line the user added\n"; }},
        {"removed", [&] { fs::remove(file); }},
    };
    // Above kCompareBytesLimit the file's bytes are not kept to compare: its identity, size and
    // times alone tell the save.
    const std::string small = "as read\n", large(kCompareBytesLimit + 8, 'x');
    for (const auto& c : cases)
        for (const std::string* initial : {&small, &large}) {
            SCOPED_TRACE(std::string(c.what) + (initial == &large ? ", above the byte limit" : ""));
            door_put(file, *initial);
            auto r = FileReplacement::begin(file);
            ASSERT_TRUE(r.ok()) << r.error();
            ASSERT_TRUE(r->write("the tool's text\n").ok());
            c.save();
            const std::string users = fs::exists(file) ? door_read(file) : std::string("(gone)");
            auto done = r->commit();
            ASSERT_FALSE(done.ok());
            EXPECT_NE(done.error().find("nothing was written"), std::string::npos) << done.error();
            EXPECT_EQ(fs::exists(file) ? door_read(file) : std::string("(gone)"), users);
        }
    // A file made at the name while a new file was being written is not replaced.
    fs::remove(file);
    {
        auto r = FileReplacement::begin(file);
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(r->write("new\n").ok());
        door_put(file, "made meanwhile\n");
        EXPECT_FALSE(r->commit().ok());
        EXPECT_EQ(door_read(file), "made meanwhile\n");
    }
    // Saved in place after the tool read it, before the write began: the text read is compared.
    door_put(file, "as read\n");
    const std::string read = door_read(file);
    std::ofstream(file, std::ios::app) << "added after the read\n";
    WriteRules rules;
    rules.expected = &read;
    auto w = write_through_door(file, "edited\n", rules);
    ASSERT_FALSE(w.ok());
    EXPECT_NE(w.error().find("changed by someone else after this call read it"), std::string::npos)
        << w.error();
    EXPECT_EQ(door_read(file), "as read\nadded after the read\n");
    // Nobody else wrote: the same write goes through, in place for a file with two names too.
    const std::string now = door_read(file);
    rules.expected = &now;
    EXPECT_TRUE(write_through_door(file, "edited\n", rules).ok());
    fs::create_hard_link(file, t.path() / "second");
    const std::string linked = door_read(file);
    rules.expected = &linked;
    EXPECT_TRUE(write_through_door(file, "both names\n", rules).ok());
    EXPECT_EQ(door_read(t.path() / "second"), "both names\n");
}

// A save in place that keeps the file's size and times (through a mapping of it, as some editors
// save, or within one tick of a coarse clock) is found by its bytes: the text the caller read, or
// what the file held when the write began; and a stream's next chunk by what its last one left.
TEST(FileDoor, ASaveThatKeepsSizeAndTimesIsFoundByItsBytes) {
    zv::test::TempDir t;
    const auto file = real_target(t.path() / "mapped.txt");
    // The file mapped and its page made dirty first: later writes through the mapping change its
    // bytes and leave its size and times as they are.
    struct Mapped {
        int fd;
        char* at;
        ~Mapped() {
            ::munmap(at, 4096);
            ::close(fd);
        }
    };
    auto map = [&](const std::string& text) {
        door_put(file, text);
        int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        auto* at =
            static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        at[0] = text[0];
        return std::unique_ptr<Mapped>(new Mapped{fd, at});
    };
    auto stamp = [&] {
        struct stat st = door_stat(file);
        return file_stamp(st);
    };
    const std::string read = "as read\n";
    for (const bool two_names : {false, true}) {
        for (const bool with_read : {false, true}) {
            SCOPED_TRACE(std::string(two_names ? "two names" : "one name") +
                         (with_read ? ", the text read" : ", nothing read"));
            fs::remove(t.path() / "second");
            auto m = map(read);
            if (two_names) fs::create_hard_link(file, t.path() / "second");
            WriteRules rules;
            if (with_read) rules.expected = &read;
            auto r = FileReplacement::begin(file, rules);
            ASSERT_TRUE(r.ok()) << r.error();
            ASSERT_TRUE(r->write("the tool's text\n").ok());
            const auto before = stamp();
            m->at[3] = 'R';  // "as Read"
            ASSERT_EQ(stamp(), before);
            auto done = r->commit();
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error(), "'" + file.string() +
                                        "' was saved by someone else while this write was under "
                                        "way, so nothing was written: the version on disk is "
                                        "kept. Read the file again and send the change anew");
            EXPECT_EQ(door_read(file), "as Read\n");
        }
    }
    // A stream's next chunk: the file keeps the stamp its last chunk left, not its bytes.
    fs::remove(t.path() / "second");
    auto m = map(read);
    LeftBehind left{stamp(), read.size(), content_digest(read)};
    m->at[3] = 'R';
    ASSERT_EQ(stamp(), left.stamp);
    WriteRules rules;
    rules.left = &left;
    auto r = FileReplacement::begin(file, rules);
    ASSERT_TRUE(r.ok()) << r.error();
    auto copied = r->copy_current();
    ASSERT_FALSE(copied.ok());
    EXPECT_NE(copied.error().find("was saved by someone else while this write was under way"),
              std::string::npos)
        << copied.error();
    // Untouched, the chunk is added.
    const std::string now = door_read(file);
    left = LeftBehind{stamp(), now.size(), content_digest(now)};
    auto again = FileReplacement::begin(file, rules);
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_TRUE(again->copy_current().ok());
    ASSERT_TRUE(again->write("more\n").ok());
    ASSERT_TRUE(again->commit().ok());
    EXPECT_EQ(door_read(file), "as Read\nmore\n");
    EXPECT_EQ(again->left().digest, content_digest("as Read\nmore\n"));
}

TEST(FileDoor, OnlyNewRefusesAnExistingFileAndNewModesHold) {
    zv::test::TempDir t;
    zv::platform::WriteRules rules;
    rules.only_new = true;
    rules.make_folders = true;
    rules.new_mode = 0600;
    const auto file = t.path() / "a/b/new.md";
    ASSERT_TRUE(write_through_door(file, "one", rules).ok());
    EXPECT_EQ(door_stat(file).st_mode & 07777, 0600u);
    int e = 0;
    auto again = write_through_door(file, "two", rules, &e);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(e, EEXIST);
    EXPECT_EQ(door_read(file), "one");
    // A private file stays private whatever mode it was given meanwhile.
    ::chmod(file.c_str(), 0644);
    zv::platform::WriteRules private_rules;
    private_rules.new_mode = 0600;
    private_rules.mode_always = true;
    ASSERT_TRUE(write_through_door(file, "three", private_rules).ok());
    EXPECT_EQ(door_stat(file).st_mode & 07777, 0600u);
}

// Every place in src that writes a file outside the door, with why it may. A write on a call's or
// the user's behalf goes through platform/file_door (write_through_door, FileReplacement); the
// program's own bookkeeping goes beneath its anchor through own_files or private_files. A new write
// anywhere else fails here until it uses a door or is listed with its reason.
TEST(FileDoor, EveryWriteOutsideTheDoorIsListed) {
    const std::map<std::string, std::pair<int, const char*>> listed = {
        {"src/agent/agent_def.cpp", {2, "an agent file renamed or removed by the user's command"}},
        {"src/app/session_commands.cpp",
         {1, "the session's plan file in the data folder, removed with it"}},
        {"src/app/session_db.cpp", {6, "moves the program's own database aside"}},
        {"src/cli/log_setup.cpp", {2, "the program's log file"}},
        {"src/core/agents/agent_log.cpp", {4, "agent logs beneath the home folder (own_files)"}},
        {"src/core/engine.cpp", {1, "the personas folder made at start"}},
        {"src/core/governance/governance_session.cpp",
         {2, "governance's plan file in its data folder (own_files) and its backup"}},
        {"src/core/scope_events.cpp", {1, "a scope folder the user added, made"}},
        {"src/core/session_switch.cpp", {2, "the session's plan in the data folder (own_files)"}},
        {"src/governance/govern_init_workspace.cpp", {2, "governance's workspace folders, made"}},
        {"src/persistence/journal.cpp", {6, "the journal of unsaved turns"}},
        {"src/platform/call_keeper.cpp",
         {4,
          "a keeper's streams to /dev/null, the run's own tmux folder made and removed, and "
          "reads the program's own map (fopen)"}},
        {"src/platform/devtools_launch.cpp",
         {8, "the browser's private profile and its short sockets folder"}},
        {"src/platform/file_door.cpp", {18, "the door itself"}},
        {"src/platform/group_run.cpp", {1, "a child's output to /dev/null"}},
        {"src/platform/guarded_group.cpp", {1, "a child's output to /dev/null"}},
        {"src/platform/live_groups.cpp", {2, "a child's output to /dev/null"}},
        {"src/platform/log_window.cpp", {1, "/dev/null for the log window"}},
        {"src/platform/own_files.cpp", {11, "the door of the program's own bookkeeping"}},
        {"src/platform/own_files.hpp", {2, "its declarations"}},
        {"src/platform/private_files.cpp", {13, "private files and folders of the program"}},
        {"src/platform/process.cpp", {2, "a child's pipes"}},
        {"src/platform/reaper.cpp", {1, "reads /proc (fopen)"}},
        {"src/platform/spawn_setup.cpp", {1, "a child's standard streams to /dev/null"}},
        {"src/skills/persona_store.cpp", {1, "a persona the user deletes"}},
        {"src/skills/store.cpp", {2, "a skill the user removes, and its folder"}},
        {"src/tools/browser/chrome_agent.cpp",
         {7, "a screenshot and the copies of uploaded files, in private folders of the session"}},
        {"src/tools/browser/chrome_session.cpp",
         {5, "the session's private profile and upload folders, made and removed"}},
        {"src/tools/files/checkpoint.cpp",
         {6, "a checkpoint's temporary index in a private folder, and a file's time kept"}},
        {"src/tools/files/checkpoint_apply.cpp",
         {11,
          "the put-back's patch, lists of names and own index, and the index a checkpoint's "
          "entry without the files left in place is made in, all in the restore's record; the "
          "temporary index a stopped git named after itself; git's own leftover AUTO_MERGE"}},
        {"src/tools/files/checkpoint_bytes.cpp",
         {25,
          "the checkpoint's own files put back as recorded, beside their place and renamed "
          "over it (modes beneath the project, no link followed; links made again where git "
          "wrote files; a guarded file given its name back), and the line endings they had on "
          "disk"}},
        {"src/tools/files/checkpoint_lock.cpp",
         {5,
          "the repository's checkpoint lock, opened for reading and never written, and the "
          "holder's note beside it, made fresh with exclusive create"}},
        {"src/tools/files/checkpoint_record.cpp",
         {27,
          "a restore's record, its lock and manifest and the account's note of it (each file "
          "set aside kept as another name of itself, and an ignored file moved into the record "
          "and back), and the index put back as recorded"}},
        {"src/tools/files/checkpoint_restart.cpp",
         {5,
          "the note of a record that is gone, an empty folder the restore had made, and the "
          "marked text of a collision made again in the record to judge the put-back by"}},
        {"src/tools/files/checkpoint_restore.cpp",
         {1, "a restore's record marked finished, or removed where it cannot be"}},
        {"src/tools/files/file_backup.cpp",
         {14,
          "backups beneath .zorvinta/backups (own bookkeeping), their pruning, and the exclude "
          "line"}},
        {"src/tools/files/leftovers.cpp", {1, "the temporary files of writers that are gone"}},
        {"src/tools/files/write_file.cpp", {1, "reads /dev/urandom (fopen)"}},
        {"src/tools/paths.cpp", {2, "open_for_write_nofollow (a test helper of the tools)"}},
        {"src/tools/search/grep.cpp",
         {8,
          "a large result stored in the program's results folder, and its private spill folder"}},
        {"src/tools/search/outline/cache.cpp", {1, "the outline cache (own_files)"}},
        {"src/tools/shell/exec_shell.cpp", {1, "a command's output capture and its terminal"}},
        {"src/tools/shell/run_background.cpp",
         {6, "a background job's output capture and its private folder"}},
        {"src/tools/tool_result_persistence.cpp",
         {6, "a large result stored by the program, and old ones removed"}},
        {"src/tools/web/browser_fetch.cpp",
         {2, "the page's private profile folder, made and removed"}},
        {"src/tools/web/image_to_text.cpp",
         {2, "a private temporary image for the recogniser, removed after"}},
        {"src/tools/web/web_fetch.cpp",
         {5, "a download into the program's downloads folder, and old ones removed"}},
    };
    const std::regex write_call(
        R"(std::ofstream|\bofstream\b|\bfopen\s*\(|\bO_WRONLY\b|\bO_RDWR\b|\bO_CREAT\b|\brename(at2?)?\s*\(|\bcopy_file\s*\(|\bfs::copy\s*\(|\bmkstemp\s*\(|\bftruncate\s*\(|\btruncate\s*\(|\blinkat\s*\(|::link\s*\(|\bsymlink(at)?\s*\(|create_symlink|resize_file|\bwrite_file_beneath\s*\(|\bopen_beneath\s*\()"
        // Removals, new folders, mode, owner and time changes are writes too.
        R"(|\bmkostemps?\s*\(|\bmkdtemp\s*\(|\bunlink(at)?\s*\(|fs::remove(_all)?\s*\(|filesystem::remove(_all)?\s*\(|(^|[^\w:])::remove\s*\(|\brmdir\s*\(|\bmkdir(at)?\s*\(|\bcreate_director(y|ies)\s*\(|\bf?chmod(at)?\s*\(|fs::permissions\s*\(|\butimensat\s*\(|\bfutimens\s*\(|\bf?l?chown(at)?\s*\()");
    const fs::path root = ZV_TEST_SOURCE_DIR;
    std::map<std::string, int> found;
    for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
        const auto ext = entry.path().extension();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        std::ifstream in(entry.path());
        std::string line;
        int n = 0;
        while (std::getline(in, line)) {
            line = line.substr(0, line.find("//"));
            n += static_cast<int>(
                std::distance(std::sregex_iterator(line.begin(), line.end(), write_call),
                              std::sregex_iterator()));
        }
        if (n > 0) found[entry.path().lexically_relative(root).string()] = n;
    }
    for (const auto& [file, n] : found) {
        auto it = listed.find(file);
        if (it == listed.end()) {
            ADD_FAILURE() << file << " writes files (" << n
                          << " calls) outside the door: write through platform/file_door.hpp "
                             "(or own_files for the program's own bookkeeping), or list it here "
                             "with its reason";
            continue;
        }
        EXPECT_LE(n, it->second.first)
            << file << " has a new write (" << n << " calls, " << it->second.first
            << " listed: " << it->second.second << "): write through platform/file_door.hpp";
    }
}
