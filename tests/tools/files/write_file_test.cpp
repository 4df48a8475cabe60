// write_file: one-shot writes, streams, argument errors and guards.
#include "tools/files/write_file.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "../test_util.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/backup_hook.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Returns an empty string when the text holds no id of this form, so a test can check the size
// before it indexes into the result.
std::string stream_id_of(const std::string& text) {
    std::smatch m;
    // Static, so the pattern is compiled once. It takes lowercase hex digits and dashes, 36 in
    // all, which is the length of a UUID in text form.
    static const std::regex id("Stream '([0-9a-f-]{36})'");
    return std::regex_search(text, m, id) ? m[1].str() : "";
}

// The count also takes in "." and ".." and the descriptor that opendir itself holds, so it is
// three above the real number. Use it to compare two moments, not as an absolute figure. It gives
// 0 when the folder can't be opened.
int open_fds() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

struct WriteFileTest : ::testing::Test {
    zv::test::TempDir t;
    WriteFileTool tool;
    // The tool's replies name the resolved target, so the expected texts need the real folder too:
    // a temp folder reached through a link would not match. It must stay declared after t, because
    // its initialiser reads t.path().
    fs::path dir = fs::canonical(t.path());
};

}  // namespace

TEST_F(WriteFileTest, OpenAppendCloseWritesInCallOrderAndReportsCounts) {
    // Neither "deep" nor "deep/new" exists yet, so the first call has to create the parent folders
    // as well.
    auto p = (dir / "deep/new/f.txt").string();
    auto opened = ok_text(run(tool, {{"path", p}, {"content", "0123456789"}}));
    auto id = stream_id_of(opened);
    // Must be fatal: with an empty id, the index on the next line would be out of range.
    ASSERT_EQ(id.size(), 36u) << opened;
    // Groups of 8 and 4 digits, each with a dash after it, take indexes 0 to 13, so index 14
    // starts the third group. That digit is the UUID version, and 4 means a random one.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(opened, "Stream '" + id + "' opened. Wrote 10 bytes to '" + p +
                          "'. Continue by calling write_file with stream_id='" + id +
                          "' and more content, or close with stream_id='" + id +
                          "' and close=true.");
    EXPECT_EQ(ok_text(run(tool, {{"stream_id", id}, {"content", "abcde"}})),
              "Stream '" + id + "': wrote 5 bytes (total: 15)");
    // The text "true" is not the boolean, so the stream stays open. With no content either, the
    // call counts as a chunk of 0 bytes and the total stays at 15.
    EXPECT_EQ(ok_text(run(tool, {{"stream_id", id}, {"close", "true"}})),  // a string: appends
              "Stream '" + id + "': wrote 0 bytes (total: 15)");
    // Content sent along with close is written before the stream ends: 15 bytes so far plus 3
    // gives the 18 reported.
    EXPECT_EQ(ok_text(run(tool, {{"stream_id", id}, {"content", "XYZ"}, {"close", true}})),
              "Closed stream '" + id + "'. Wrote 18 bytes to '" + p + "'.");
    EXPECT_EQ(zv::test::read_file(p), "0123456789abcdeXYZ");
    // Once closed, the id is forgotten, so a second close gets the same answer as an id that never
    // existed.
    EXPECT_EQ(
        err_text(run(tool, {{"stream_id", id}, {"close", true}})),
        "Invalid input: stream '" + id + "' not found — it may have been closed or never opened");
}

TEST_F(WriteFileTest, HintAboveThirtyThousandBytesAndEmptyContent) {
    auto p = (dir / "f").string();
    // Exactly 30000 bytes still gets the plain reply, so the limit itself does not bring the hint.
    EXPECT_EQ(ok_text(run(tool, {{"path", p}, {"content", std::string(30000, 'a')}}))
                  .find("For files over"),
              std::string::npos);
    auto big = ok_text(run(tool, {{"path", p}, {"content", std::string(40000, 'a')}}));
    EXPECT_NE(big.find("'. For files over ~30KB, use streaming to avoid JSON truncation errors. "
                       "Continue"),
              std::string::npos);
    // A call with a path starts the file afresh: the size is 40000, not the 70000 that appending
    // to the first write would give.
    EXPECT_EQ(fs::file_size(p), 40000u);
    // Empty content is a valid write which empties the file. It differs from a missing content
    // field, which is refused.
    EXPECT_NE(ok_text(run(tool, {{"path", p}, {"content", ""}})).find("Wrote 0 bytes"),
              std::string::npos);
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST_F(WriteFileTest, APathUnderAnotherKeyIsRecoveredButNeverFromTheContent) {
    auto p = (dir / "x.txt").string();
    for (auto key : {"file_path", "destination"}) {
        EXPECT_TRUE(run(tool, {{key, p}, {"content", "k"}}).ok()) << key;
    }
    // The cases below give relative paths, which resolve against the working directory. Moving
    // into dir makes "r.md" and dir / "r.md" the same file.
    ScopedCwd cwd(dir);
    // The recognised keys first; then any other member whose text holds "/" or "." or begins
    // with "~", in key order; never "content", the text to be written.
    struct Case {
        json args;
        const char* written;  // relative to dir, or "" for a refusal
    } cases[] = {
        {{{"filepath", "notes/out.txt"}, {"content", "hello"}}, "notes/out.txt"},
        {{{"content", "a.b"}, {"out", "r.md"}}, "r.md"},
        {{{"a", "dir/one.txt"}, {"b", "two.txt"}, {"content", "x"}}, "dir/one.txt"},
        {{{"content", "a.b"}, {"name", "x"}}, ""},
        {{{"content", "see ./docs"}, {"n", ""}}, ""},
    };
    // In the third case both "a" and "b" look like paths, and "a" wins because it sorts first. In
    // the fourth, "x" has neither slash nor dot, and the "a.b" that would pass sits under
    // "content", so the call is refused.
    for (const auto& c : cases) {
        auto r = run(tool, c.args);
        // An empty string starts with its terminator, so this tests for the refusal cases.
        if (*c.written) {
            EXPECT_TRUE(r.ok()) << c.args.dump();
            EXPECT_TRUE(fs::exists(dir / c.written)) << c.args.dump();
        } else {
            EXPECT_TRUE(err_text(std::move(r)).starts_with("Invalid input: missing 'path' field"))
                << c.args.dump();
        }
    }
    // Two of the cases carry "a.b" as content; a file of that name would mean the text had been
    // taken for the path.
    EXPECT_FALSE(fs::exists(dir / "a.b"));
    // A path key that holds no text is refused, never passed over for another member.
    EXPECT_EQ(err_text(run(tool, {{"path", 7}, {"where", "seven.txt"}, {"content", "x"}})),
              "Invalid input: 'path' must be a file path as a string, not a number");
    EXPECT_FALSE(fs::exists(dir / "seven.txt"));
    // The whole message is compared, including the order of the accepted keys, so adding or moving
    // a key in the tool changes this text too.
    EXPECT_EQ(err_text(run(tool, {{"content", "a.b"}, {"name", "x"}})),
              "Invalid input: missing 'path' field. The 'path' parameter must use the key name "
              "'path' (not any other name). Received keys: [content, name]. Expected keys: path, "
              "file_path, file, filename, filePath, target, destination.");
    // Unlike the path, the content is not looked for under other keys, nor taken as empty when it
    // is absent.
    EXPECT_EQ(err_text(run(tool, {{"path", p}})), "Invalid input: missing 'content' field");

    // A backslash does not count as a separator: "src\main" fails, while "C:\work\notes.txt"
    // passes because of its dot. A value that is not a string fails whatever its key.
    struct Look {
        json value;
        bool passes;
    } looks[] = {{"a/b", true},
                 {"a.b", true},
                 {"~x", true},
                 {"src\\main", false},
                 {"C:\\work\\notes.txt", true},
                 {"", false},
                 {5, false},
                 {"plain", false}};
    for (const auto& l : looks)
        EXPECT_EQ(looks_like_path("k", l.value).has_value(), l.passes) << l.value.dump();
}

TEST_F(WriteFileTest, NonObjectArgumentsNameWhatWasReceived) {
    // The token is how the received value is shown in brackets. Strings, booleans and numbers show
    // their value, while null and arrays show just their type.
    struct Case {
        json args;
        std::string token, hint;
    } cases[] = {
        {json("out.txt"), "(string: \"out.txt\")",
         "arguments is a bare string, not a JSON object."},
        {json(nullptr), "(null)", "tool call arguments are null"},
        {json(true), "(bool: true)", "arguments is a boolean"},
        {json(4.5), "(number: 4.5)", "arguments is a number"},
        {json::array(), "(array)", "arguments is a JSON array"},
    };
    for (const auto& c : cases) {
        auto e = err_text(run(tool, c.args));
        // Token and hint are searched for separately because the list of expected keys stands
        // between them.
        EXPECT_NE(e.find("Received keys: [" + c.token + "]."), std::string::npos) << e;
        EXPECT_NE(e.find("destination.\nHint: " + c.hint), std::string::npos) << e;
    }
    // The two bytes of the accented letter are the 200th and 201st, so a cut at 200 bytes would
    // split it. The expected text ends after the 199 plain letters: the cut moves back to a
    // character boundary and the message stays valid UTF-8.
    std::string s(199, 'a');
    s += "\u00e9tail";
    EXPECT_NE(err_text(run(tool, json(s))).find(std::string(199, 'a') + "\u2026\")"),
              std::string::npos);
}

TEST_F(WriteFileTest, DispatchErrorsAndBrokenStreams) {
    // A close without a stream is refused even though a path is given; the path is not used to
    // find the stream.
    EXPECT_EQ(err_text(run(tool, {{"close", true}, {"path", "x"}})),
              "Invalid input: 'close' requires a 'stream_id' parameter, but none was provided");
    // A numeric stream_id does not select a stream. The call is handled as a fresh write and fails
    // for want of a path, since 7 is no text that could serve as one.
    EXPECT_NE(err_text(run(tool, {{"stream_id", 7}, {"content", "c"}})).find("missing 'path'"),
              std::string::npos);
    auto p = dir / "s.txt";
    auto id = stream_id_of(ok_text(run(tool, {{"path", p.string()}, {"content", "a"}})));
    // A stream id with a path naming another file is refused: the chunk goes to its stream's
    // file or nowhere. The stream's own path (as the gate names it) appends.
    EXPECT_NE(err_text(run(tool, {{"stream_id", id}, {"path", "/etc/passwd"}, {"content", "b"}}))
                  .find("send the chunk with its stream_id alone"),
              std::string::npos);
    // The refusal above did not stop the stream, so this chunk is still accepted. The file then
    // holds one "b", which shows that the refused chunk left nothing behind.
    ok_text(run(tool, {{"stream_id", id}, {"path", p.string()}, {"content", "b"}}));
    EXPECT_EQ(zv::test::read_file(p), "ab");
}

// A save made between a stream's chunks is the user's: the next chunk is refused with the reason,
// the user's version stays as saved, and the stream takes no more chunks.
TEST_F(WriteFileTest, ASaveBetweenChunksIsKeptAndTheChunkRefused) {
    // Each row is one way a file can change behind the stream's back: save makes the change, and
    // says is the middle part of the error it must lead to.
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> save;
        std::string says;
    };
    const std::vector<Row> rows = {
        {"saved by rename",
         [&](const fs::path& p) {
             // Writing aside and renaming over the path puts a different file under the same name,
             // the way many editors save.
             t.write("saved.tmp", "the user's save\n");
             fs::rename(dir / "saved.tmp", p);
         },
         "was saved by someone else"},
        {"the same bytes saved by rename",
         [&](const fs::path& p) {
             // The content stays equal here, so comparing bytes would miss this save. The refusal
             // shows that the identity of the file counts as well.
             t.write("saved.tmp", zv::test::read_file(p));
             fs::rename(dir / "saved.tmp", p);
         },
         "was saved by someone else"},
        {"saved in place", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "mine\n"; },
         "was saved by someone else"},
        {"removed", [](const fs::path& p) { fs::remove(p); },
         "was removed or renamed by someone else"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto p = dir / "r.txt";
        // The rows share one name, so each has to start without the file. Removing a file that is
        // not there is no error, which covers the first row.
        fs::remove(p);
        auto id = stream_id_of(ok_text(run(tool, {{"path", p.string()}, {"content", "first\n"}})));
        // This chunk comes before the outside change and must succeed: the stream's own earlier
        // write may not be mistaken for somebody else's save.
        ok_text(run(tool, {{"stream_id", id}, {"content", "second\n"}}));
        row.save(p);
        // The placeholder lets the "removed" row go through the same comparisons: if a later chunk
        // created the file again, its text would differ from "(gone)".
        const auto users = fs::exists(p) ? zv::test::read_file(p) : std::string("(gone)");
        EXPECT_EQ(err_text(run(tool, {{"stream_id", id}, {"content", "third\n"}})),
                  "Execution error: write to stream '" + id + "' failed: '" + p.string() + "' " +
                      row.says +
                      " while this write was under way, so nothing was written: the version on "
                      "disk is kept. Read the file again and send the change anew");
        EXPECT_EQ(fs::exists(p) ? zv::test::read_file(p) : std::string("(gone)"), users);
        // Nothing has touched the file since the last refusal, yet this chunk fails too. The
        // stream may not take the user's version as its new starting point and carry on.
        EXPECT_FALSE(run(tool, {{"stream_id", id}, {"content", "fourth\n"}}).ok());
        EXPECT_EQ(fs::exists(p) ? zv::test::read_file(p) : std::string("(gone)"), users);
        // Closing it says what became of it, and writes nothing.
        const auto closed = err_text(run(tool, {{"stream_id", id}, {"close", true}}));
        // The close is answered with the reason and not with "not found", so a failed stream has
        // to be remembered until it is closed.
        EXPECT_NE(closed.find("stream '" + id + "' was stopped when one of its chunks failed"),
                  std::string::npos)
            << closed;
        EXPECT_EQ(fs::exists(p) ? zv::test::read_file(p) : std::string("(gone)"), users);
        // Its leftover temporary files are gone.
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".zv-tmp-"), std::string::npos) << e.path();
    }
    // Unsaved, a stream goes on to its end; a file with two names too (written in place).
    const auto p = dir / "two.txt";
    t.write("two.txt", "");
    // Replacing the file by a rename would separate the two names and leave the old, empty text
    // under the second one. Reading the result through "other-name.txt" therefore shows that all
    // three chunks went into the shared file.
    fs::create_hard_link(p, dir / "other-name.txt");
    auto id = stream_id_of(ok_text(run(tool, {{"path", p.string()}, {"content", "a\n"}})));
    ok_text(run(tool, {{"stream_id", id}, {"content", "b\n"}}));
    ok_text(run(tool, {{"stream_id", id}, {"content", "c\n"}, {"close", true}}));
    EXPECT_EQ(zv::test::read_file(dir / "other-name.txt"), "a\nb\nc\n");
}

TEST_F(WriteFileTest, NoDescriptorOutlivesACallAndTheTableIsBounded) {
    // Taken before the loop, so descriptors the test program already holds cancel out.
    int before = open_fds();
    // None of these 300 streams is closed. An equal descriptor count afterwards means that an open
    // stream does not keep its file open between calls.
    for (int i = 0; i < 300; ++i)
        ok_text(
            run(tool, {{"path", (dir / ("f" + std::to_string(i))).string()}, {"content", "x"}}));
    EXPECT_EQ(open_fds(), before);
    EXPECT_LE(open_write_streams(), MAX_WRITE_STREAMS);
}

TEST_F(WriteFileTest, GuardsRefuseSystemPathsDotDotAndLinksOut) {
    EXPECT_EQ(err_text(run(tool, {{"path", "/etc/hosts"}, {"content", "x"}})),
              "Permission denied: Cannot write to system path: '/etc/hosts'");
    // The error names "/etc/zv-x" and not the text that was passed in: ".." is removed first, and
    // the guard judges the result.
    EXPECT_EQ(err_text(run(tool, {{"path", "/tmp/../etc/zv-x"}, {"content", "x"}})),
              "Permission denied: Cannot write to system path: '/etc/zv-x'");
    fs::create_directories(dir / "store/.ssh");
    fs::create_directories(dir / "proj");
    // The path used below has no ".ssh" in it. The guard can find that component only after it has
    // followed "proj/keys" to its target.
    fs::create_directory_symlink(dir / "store/.ssh", dir / "proj/keys");
    EXPECT_NE(err_text(run(tool, {{"path", (dir / "proj/keys/id").string()}, {"content", "x"}}))
                  .find("sensitive component '.ssh'"),
              std::string::npos);
    // The refusal has to come before the file is created, not merely before its content is
    // written.
    EXPECT_FALSE(fs::exists(dir / "store/.ssh/id"));
}

TEST_F(WriteFileTest, WritesThroughALinkInTheProjectLandOnItsTargetAfterItsBackup) {
    t.write("real.txt", "old");
    fs::create_symlink(dir / "real.txt", dir / "alias.txt");
    std::vector<fs::path> backed_up;
    // The hook captures this by reference, so clearing it later turns the same hook from failing
    // to succeeding.
    bool fail = true;
    set_backup_function([&](const fs::path& p) -> zv::Status<ToolError> {
        backed_up.push_back(p);
        if (fail) return zv::err(ToolError::execution("backup: failed to create backup dir: nope"));
        return zv::ok();
    });
    // Without a backup there is no write: the hook's error becomes the tool's error, with a note
    // added that the file is unchanged.
    auto refused = run(tool, {{"path", (dir / "alias.txt").string()}, {"content", "new"}});
    EXPECT_EQ(err_text(refused),
              "Execution error: backup: failed to create backup dir: nope (the file was left "
              "unchanged)");
    EXPECT_EQ(zv::test::read_file(dir / "real.txt"), "old");
    fail = false;
    auto r = run(tool, {{"path", (dir / "alias.txt").string()}, {"content", "new"}});
    // Must be reset before the test ends, as the hook refers to local variables. It is done ahead
    // of the checks because a failed ASSERT returns early.
    set_backup_function(nullptr);
    EXPECT_NE(ok_text(r).find("to '" + (dir / "real.txt").string() + "'"), std::string::npos);
    EXPECT_EQ(zv::test::read_file(dir / "real.txt"), "new");
    // Replacing the link itself would also have made "new" readable under alias.txt. This check
    // tells the two apart.
    EXPECT_TRUE(fs::is_symlink(dir / "alias.txt"));
    // One entry for the failed attempt and one for the good one: each write asks for its backup
    // once, and with the link's target as the path.
    ASSERT_EQ(backed_up.size(), 2u);
    EXPECT_EQ(backed_up[1], dir / "real.txt");
}

TEST_F(WriteFileTest, ArtifactIndexWritesKeepRowsAnotherAgentAdded) {
    auto index = dir / "proj/.zorvinta/workspace/ARTIFACT_INDEX.md";
    const std::string header = "# Artifact Index\n\n| Task ID | Agent |\n|---|---|\n";
    fs::create_directories(index.parent_path());
    { std::ofstream(index) << header; }
    // Both agents read the header alone, then write it back with their own row.
    ok_text(run(tool, {{"path", index.string()}, {"content", header + "| t1 | a |\n"}}));
    // This text lacks the t1 row that is on disk by now, so the row is carried over below the new
    // one. The text ends without a newline, and one has to be put in or both rows would share a
    // line.
    ok_text(run(tool, {{"path", index.string()}, {"content", header + "| t2 | b |"}}));
    EXPECT_EQ(zv::test::read_file(index), header + "| t2 | b |\n| t1 | a |\n");
    // Any other file is written as given.
    auto other = dir / "proj/ARTIFACT_INDEX.md";
    { std::ofstream(other) << "| keep |\n"; }
    // The file name is the same, but the folder is not .zorvinta/workspace, so no rows are merged
    // and "| keep |" is lost.
    ok_text(run(tool, {{"path", other.string()}, {"content", "new"}}));
    EXPECT_EQ(zv::test::read_file(other), "new");
}

// A disk that fills up in the middle of a write: a small tmpfs of our own.
struct FullDisk : WriteFileTest {
    fs::path mnt = dir / "mnt";
    bool mounted = false;
    // A skip in SetUp keeps the test body from running, but TearDown still runs. That is why the
    // result of the mount is kept in a member.
    void SetUp() override {
        fs::create_directories(mnt);
        std::string cmd =
            "mount -t tmpfs -o size=64k,mode=0755 zv-full " + mnt.string() + " 2>/dev/null";
        mounted = std::system(cmd.c_str()) == 0;
        if (!mounted) GTEST_SKIP() << "mounting a small tmpfs was refused here (not root?)";
        // Backups would fill the same small disk: this test is about the write itself.
        set_backup_function([](const fs::path&) -> zv::Status<ToolError> { return zv::ok(); });
    }
    void TearDown() override {
        set_backup_function(nullptr);
        // The lazy unmount detaches the folder even when something still uses it. It has to happen
        // here, before the fixture's destructor lets TempDir clean up around the mount point.
        if (mounted) (void)!std::system(("umount -l " + mnt.string()).c_str());
    }
    // Directory order is not defined, so compare the result directly just where one name at most
    // is expected, or sort it first.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(mnt)) out.push_back(e.path().filename());
        return out;
    }
};

TEST_F(FullDisk, AWriteThatDoesNotFitLeavesTheFileByteForByte) {
    const auto p = mnt / "notes.txt";
    const std::string original(4000, 'o');
    { std::ofstream(p, std::ios::binary) << original; }
    fs::permissions(p, fs::perms(0640));
    // 200 KiB cannot fit on a 64 KiB disk, while the 4000 original bytes leave room for a good
    // part of it. The write therefore fails midway and not at its start.
    const std::string big(200 * 1024, 'n');
    auto r = run(tool, {{"path", p.string()}, {"content", big}});
    EXPECT_NE(err_text(r).find("No space left on device"), std::string::npos);
    // Emptying the file and then writing in place would have lost the original by now; the new
    // text must be complete before it takes the old one's place.
    EXPECT_EQ(zv::test::read_file(p), original);
    EXPECT_EQ(names(), std::vector<std::string>{"notes.txt"});  // no temporary file left

    // A stream: the chunk that does not fit leaves what the stream wrote so far.
    auto id = stream_id_of(ok_text(run(tool, {{"path", p.string()}, {"content", "first"}})));
    EXPECT_EQ(zv::test::read_file(p), "first");
    EXPECT_EQ(fs::status(p).permissions(), fs::perms(0640));  // the file's mode is kept
    // This chunk fails for lack of space, and none of its bytes may stay behind the five already
    // written.
    EXPECT_FALSE(run(tool, {{"stream_id", id}, {"content", big}}).ok());
    EXPECT_EQ(zv::test::read_file(p), "first");
    EXPECT_EQ(names(), std::vector<std::string>{"notes.txt"});
}
