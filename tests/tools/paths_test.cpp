// Path resolution, the write guards on real targets, scope roots and large-result files.
#include "tools/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "test_util.hpp"
#include "tools/tool_result_persistence.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
namespace fs = std::filesystem;

TEST(ResolvePath, HomeRelativeAndAbsolute) {
    zv::test::TempDir home, work;
    {
        // The inner block ends the override, so the relative paths further down are resolved
        // without it.
        ScopedEnv h("HOME", home.path().string());
        EXPECT_EQ(resolve_path("~"), home.path());
        EXPECT_EQ(resolve_path("~/x"), home.path() / "x");
    }
    ScopedCwd cwd(work.path());
    // Read back from the system instead of using work.path(), because the reported directory has
    // its links resolved and the two can differ.
    auto here = fs::current_path();
    {
        // Without HOME a "~" has no meaning of its own and is taken as an ordinary name below the
        // current directory.
        ScopedEnv h("HOME", std::nullopt);
        EXPECT_EQ(resolve_path("~"), here / "~");
        EXPECT_EQ(resolve_path("~/x"), here / "~/x");
    }
    EXPECT_EQ(resolve_path("src/main.rs"), here / "src/main.rs");
    EXPECT_EQ(resolve_path("/abs/p"), fs::path("/abs/p"));
    // An empty path is no error here: it gives the current directory itself.
    EXPECT_EQ(resolve_path(""), here);
}

TEST(RealTarget, RemovesDotDotAndFollowsLinksOfExistingAncestors) {
    zv::test::TempDir t;
    fs::create_directories(t / "proj/sub");
    fs::create_directories(t / "secret");
    fs::create_directory_symlink(t / "secret", t / "proj/link");
    // real_target also resolves links in the temp folder's own path, so the expected values must
    // start from the canonical form.
    auto base = fs::canonical(t.path());
    EXPECT_EQ(real_target(t / "proj/sub/../new/file.txt"), base / "proj/new/file.txt");
    // "proj/link" exists and is followed to "secret"; "not/yet.txt" does not exist and is added
    // unchanged. A target can thus be judged before it is created.
    EXPECT_EQ(real_target(t / "proj/link/not/yet.txt"), base / "secret/not/yet.txt");
    EXPECT_EQ(real_target("/tmp/../etc/cron.d/x"), fs::path("/etc/cron.d/x"));
}

TEST(WriteGuard, RefusesSystemFoldersAndSensitiveComponents) {
    struct Case {
        const char* path;
        const char* error;  // empty: allowed
    } cases[] = {
        {"/etc/hosts", "Permission denied: Cannot write to system path: '/etc/hosts'"},
        {"/etcetera/x", ""},
        {"/w/.git/config",
         "Permission denied: Cannot write to '/w/.git/config': path contains sensitive component "
         "'.git'"},
        {"/w/.config/app/x",
         "Permission denied: Cannot write to '/w/.config/app/x': path contains "
         "sensitive component '.config'"},
        {"/w/.ssh",
         "Permission denied: Cannot write to '/w/.ssh': path contains sensitive "
         "component '.ssh'"},
        {"/w/.github/workflows/ci.yml", ""},
    };
    // "/etcetera/x" begins like "/etc" and ".github" like ".git", yet both are allowed: whole path
    // components are compared, not leading letters.
    for (const auto& c : cases) {
        auto r = check_write_path(c.path);
        // Success becomes an empty string, so allowed and refused cases share one comparison.
        EXPECT_EQ(r.ok() ? std::string() : r.error().display(), c.error) << c.path;
    }
    // Edits have a guard of their own, whose message says "edit" where the other says "write".
    auto e = check_edit_path("/proc/self/x");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().display(), "Permission denied: Cannot edit system path: '/proc/self/x'");
}

TEST(WriteGuard, RunsOnTheRealTargetSoDotDotAndLinksCannotSlipThrough) {
    zv::test::TempDir t;
    fs::create_directories(t / "proj");
    fs::create_directories(t / "home/.ssh");
    fs::create_directory_symlink(t / "home/.ssh", t / "proj/keys");
    // check_write_path is handed the resolved path. The path as typed shows just "proj/keys", so a
    // caller that skips real_target would hide the ".ssh" from it.
    auto via_link = real_target(t / "proj/keys/authorized_keys");
    auto r = check_write_path(via_link);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("sensitive component '.ssh'"), std::string::npos);

    auto dotdot = resolve_target("/tmp/../etc/cron.d/job");
    EXPECT_FALSE(check_write_path(dotdot).ok());

    fs::path roots[] = {t / "proj"};
    EXPECT_TRUE(is_within_roots(real_target(t / "proj/a/b.txt"), roots));
    EXPECT_FALSE(is_within_roots(via_link, roots));
    // As text this path starts with the root, but it resolves to "home/x" outside it. Roots, too,
    // must be tested against the resolved target.
    EXPECT_FALSE(is_within_roots(real_target(t / "proj/../home/x"), roots));
}

TEST(PersistLargeOutput, KeepsSmallOutputAndStoresLargeOnePrivately) {
    zv::test::TempDir tmp;
    // The result folder is placed under TMPDIR, so this keeps the test's files inside its own temp
    // folder.
    ScopedEnv env("TMPDIR", tmp.path().string());
    std::string exact(RESULT_PERSIST_LIMIT, 'a');
    // Output of exactly the limit comes back unchanged; one byte more, as below, is what gets
    // stored.
    EXPECT_EQ(persist_large_output(exact, "grep"), exact);

    std::string big(RESULT_PERSIST_LIMIT + 1, 'b');
    auto out = persist_large_output(big, "grep");
    auto marker =
        std::string("\n\n[... grep output truncated at 5000 characters. Full result saved to: ");
    ASSERT_EQ(out.substr(0, 5000), big.substr(0, 5000));
    // Fatal, because the next statement cuts the file path out by position and makes sense only if
    // the marker stands right after the 5000 characters.
    ASSERT_EQ(out.compare(5000, marker.size(), marker), 0) << out.substr(5000);
    // The path runs from the end of the marker to the last character but one; the final -1 leaves
    // out the closing character of the notice.
    fs::path file = out.substr(5000 + marker.size(), out.size() - 5000 - marker.size() - 1);
    EXPECT_EQ(zv::test::read_file(file), big);
    EXPECT_TRUE(file.filename().string().starts_with("zvt-result-"));
    EXPECT_EQ(file.parent_path(), result_dir());
    struct stat st {};
    ASSERT_EQ(::stat(result_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // For the file just the group and other bits are checked: its owner bits may vary, but nobody
    // else may have access.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // Three-byte characters: 9000 bytes but only 3000 characters, so the head is all of it.
    std::string wide;
    for (int i = 0; i < 3000; ++i) wide += "\u4e2d";
    // The limit for storing is counted in bytes and the head in characters. This text is therefore
    // stored and gets the notice although nothing of it is cut.
    auto w = persist_large_output(wide, "exec_shell");
    EXPECT_TRUE(w.starts_with(wide + "\n\n[... exec_shell output truncated at 5000 characters."));
}

TEST(ResultFileWriter, HoldsWholeLinesUpToItsLimitAndSaysWhatItLeftOut) {
    zv::test::TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path().string());
    ResultFileWriter w(100);
    std::size_t sent = 0;
    for (int i = 0; i < 50; ++i) {
        std::string line = "line " + std::to_string(i) + " of matches\n";  // 16-17 bytes
        w.write(line);
        sent += line.size();
    }
    auto file = w.finish();
    // An empty path is how finish reports failure; the reason is then in error().
    ASSERT_FALSE(file.empty()) << w.error();
    auto text = zv::test::read_file(file);
    auto note = text.find("[... cut at 100 bytes: ");
    ASSERT_NE(note, std::string::npos) << text;
    EXPECT_LE(note, 100u);
    EXPECT_EQ(text[note - 1], '\n');  // whole lines only
    // The note starts right after the kept text, so its position is the number of bytes kept. Kept
    // plus dropped must equal sent, which shows that no refused line goes uncounted.
    EXPECT_EQ(note + w.dropped_bytes(), sent);
    EXPECT_TRUE(text.ends_with(" more bytes not kept]\n"));

    ResultFileWriter small(100);
    small.write(std::string(40, 'a') + "\n");
    // 41 bytes stay below the limit of 100, so nothing is dropped and the file gets no note.
    EXPECT_EQ(small.dropped_bytes(), 0u);
    EXPECT_EQ(zv::test::read_file(small.finish()), std::string(40, 'a') + "\n");
}

TEST(PersistLargeOutput, UnwritableFolderIsNamedInTheNotice) {
    zv::test::TempDir tmp;
    // The temporary stream creates an empty file and closes it at once. With the name taken by a
    // file, the result folder cannot be made.
    std::ofstream(tmp /
                  ("zorvinta-results-" + std::to_string(::getuid())));  // a file, not a folder
    ScopedEnv env("TMPDIR", tmp.path().string());
    auto out = persist_large_output(std::string(6000, 'x'), "grep");
    // A failure to store does not fail the call: the output is still shortened, and the notice
    // gives the reason where the path would have been.
    EXPECT_NE(out.find("\n\n[... grep output truncated at 5000 characters (failed to persist to "
                       "temp file: "),
              std::string::npos);
}

TEST(PersistLargeOutput, RefusesAFolderPlantedAsALink) {
    zv::test::TempDir tmp, elsewhere;
    // The link leads to a real, writable folder, so a check that follows links would accept it.
    // The entry itself has to be examined.
    fs::create_directory_symlink(elsewhere.path(),
                                 tmp / ("zorvinta-results-" + std::to_string(::getuid())));
    ScopedEnv env("TMPDIR", tmp.path().string());
    auto out = persist_large_output(std::string(6000, 'x'), "grep");
    EXPECT_NE(out.find("failed to persist"), std::string::npos);
    // The refusal must come before anything is written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}
