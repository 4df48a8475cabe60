// MultiEdit: validation against the file as read, application in order, atomic replacement.
#include "tools/files/multi_edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"
#include "../test_util.hpp"
#include "tools/files/backup_hook.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
// Gives each test its own temporary folder and a backup hook that only counts its calls. The hook
// is set through a free function and captures this fixture, so TearDown must clear it before the
// fixture is destroyed.
struct MultiEditTest : ::testing::Test {
    zv::test::TempDir t;
    MultiEditTool tool;
    // Canonical because the expected messages contain full paths: with a link in the temporary
    // path, a tool that resolves links would print other text. It is initialised from t, so t must
    // stay declared first.
    fs::path dir = fs::canonical(t.path());
    int backups = 0;
    void SetUp() override {
        set_backup_function([this](const fs::path&) -> zv::Status<ToolError> {
            ++backups;
            return zv::ok();
        });
    }
    void TearDown() override { set_backup_function(nullptr); }
    ToolResult edit(const std::string& file, json ops) {
        return run(tool, {{"file_path", (dir / file).string()}, {"operations", std::move(ops)}});
    }
};
}  // namespace

TEST_F(MultiEditTest, AppliesInOrderAndKeepsModeAndLinks) {
    auto p = t.write("f.txt", "one two three");
    ::chmod(p.c_str(), 0751);
    fs::create_symlink(dir / "f.txt", dir / "link.txt");
    // The second operation has no new_string and the third has a number for it; both count as
    // empty text, so they delete their match.
    EXPECT_EQ(ok_text(edit("link.txt", {{{"old_string", "one"}, {"new_string", "1"}},
                                        {{"old_string", "three"}},
                                        {{"old_string", "two"}, {"new_string", 2}}})),
              "Successfully applied 3 edit(s) to '" + (dir / "f.txt").string() + "'");
    // "one two three" becomes "1 two three", then "1 two ", then "1  ", where the two spaces that
    // stood around "two" remain.
    EXPECT_EQ(t.read("f.txt"), "1  ");
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    // One backup covers the whole call, however many operations it holds.
    EXPECT_EQ(backups, 1);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(MultiEditTest, ValidatesEveryOperationAgainstTheOriginalBeforeTouchingTheFile) {
    t.write("f.txt", "A x A");
    // In the first case "B" exists only after operation 0 has run, so checking against the
    // original text rejects it. In the last case both operations find "x" once in the original and
    // pass that check, but the first removes it, so the second fails during application.
    struct Case {
        json ops;
        std::string error;
    } cases[] = {
        {json::array({{{"old_string", "x"}, {"new_string", "B"}}, {{"old_string", "B"}}}),
         "Invalid input: operations[1]: old_string not found in '" + (dir / "f.txt").string() +
             "'. The exact text to replace must appear in the file. Check for whitespace "
             "differences."},
        {json::array({{{"old_string", "A"}}}),
         "Invalid input: operations[0]: found 2 occurrences of old_string in '" +
             (dir / "f.txt").string() +
             "'; add surrounding context so that it matches exactly once"},
        {json::array({{{"old_string", ""}, {"new_string", "pre"}}}),
         "Invalid input: operations[0]: 'old_string' must not be empty"},
        {json::array({"plain"}), "Invalid input: operations[0]: missing 'old_string'"},
        {json::array({{{"old_string", "x"}, {"new_string", ""}}, {{"old_string", "x"}}}),
         "Execution error: operations[1]: old_string not found during application"},
    };
    // The file is not rewritten between cases, so each one relies on the earlier failures having
    // left it unchanged.
    for (const auto& c : cases) EXPECT_EQ(err_text(edit("f.txt", c.ops)), c.error) << c.ops.dump();
    EXPECT_EQ(t.read("f.txt"), "A x A");
    // Zero even for the case that fails during application: the backup comes after every operation
    // has succeeded.
    EXPECT_EQ(backups, 0);
}

TEST_F(MultiEditTest, ArgumentAndFileErrors) {
    t.write("ok.txt", "x");
    auto path = (dir / "ok.txt").string();
    EXPECT_EQ(err_text(run(tool, json("x"))), "Invalid input: missing 'file_path' field");
    // A value of the wrong type is reported like an absent field; only a real but empty array gets
    // the separate message below.
    for (json ops : {json::object(), json("s"), json(nullptr)})
        EXPECT_EQ(err_text(run(tool, {{"file_path", path}, {"operations", ops}})),
                  "Invalid input: missing 'operations' array");
    EXPECT_EQ(err_text(run(tool, {{"file_path", path}, {"operations", json::array()}})),
              "Invalid input: 'operations' array must not be empty");
    auto missing = err_text(edit("none.txt", {{{"old_string", "x"}}}));
    EXPECT_TRUE(missing.starts_with("Execution error: cannot access '" +
                                    (dir / "none.txt").string() + "': "))
        << missing;
    EXPECT_FALSE(fs::exists(dir / "none.txt"));
    // The bytes FF and FE cannot occur in UTF-8, so the edit fails at reading although "x" is
    // present.
    t.write("bad.txt", "ok \xFF\xFE x");
    EXPECT_TRUE(err_text(edit("bad.txt", {{{"old_string", "x"}}}))
                    .starts_with("Execution error: failed to read '"));
    t.write(".git/config", "x");
    EXPECT_EQ(err_text(edit(".git/config", {{{"old_string", "x"}}})),
              "Permission denied: Cannot edit '" + (dir / ".git/config").string() +
                  "': path contains sensitive component '.git'");
}

TEST_F(MultiEditTest, SizeLimitIsInclusive) {
    // One byte below the limit of 10485760, so adding "Z" lands exactly on it and "ZZ" goes one
    // over. "Z" would also match twice there, so the size error shows that the size is checked
    // before the matches.
    std::string body(MAX_EDIT_FILE_SIZE - 1, 'a');
    t.write("max.txt", body + "Z");
    EXPECT_TRUE(edit("max.txt", {{{"old_string", "Z"}, {"new_string", "Y"}}}).ok());
    t.write("over.txt", body + "ZZ");
    EXPECT_EQ(err_text(edit("over.txt", {{{"old_string", "Z"}}})),
              "Execution error: file '" + (dir / "over.txt").string() +
                  "' is too large (10485761 bytes, max 10485760)");
}

TEST_F(MultiEditTest, TypographicQuotesMatchStraightOnesBothWays) {
    // The curly apostrophe takes three bytes, so the match covers seven bytes of the file while
    // old_string has five. The replacement must span the file's bytes, or part of the word would
    // be left behind.
    t.write("q.txt", "say Don\u2019t stop");
    EXPECT_TRUE(edit("q.txt", {{{"old_string", "Don't"}, {"new_string", "Do"}}}).ok());
    EXPECT_EQ(t.read("q.txt"), "say Do stop");
    t.write("q2.txt", "a \"quoted\" b");
    EXPECT_TRUE(edit("q2.txt", {{{"old_string", "\u201cquoted\u201d"}, {"new_string", "x"}}}).ok());
    EXPECT_EQ(t.read("q2.txt"), "a x b");
}
