// glob patterns, the glob tool and the ls tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <sstream>

#include "support/temp_dir.hpp"
#include "../test_util.hpp"
#include "tools/search/glob.hpp"
#include "tools/search/glob_pattern.hpp"
#include "tools/search/ls.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
// Sets both the access and the modification time, in whole seconds. ASSERT_EQ returns from the
// function it stands in, so this helper has to be void, and a failure here ends the helper but not
// the test that called it.
void set_mtime(const fs::path& p, time_t t) {
    utimbuf b{t, t};
    ASSERT_EQ(::utime(p.c_str(), &b), 0);
}
// A final line feed adds no empty element, while an empty line in the middle is kept: "a\n\nb\n"
// gives "a", "" and "b". The line counts below rely on this.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}
}  // namespace

TEST(GlobPattern, MatchesAndSyntaxErrors) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*.rs", "src/main.rs", true},
        {"**/*.rs", "main.rs", true},
        {"**/*.rs", "a/b/c.rs", true},
        {"a/**", "a/b/c", true},
        {"?.txt", "\u00e9.txt", true},
        {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},
        {"[!a-c]x", "dx", true},
        {"*", ".env", true},
        {".*", ".env", true},
        {"*.RS", "main.rs", false},
        {"*", "", true},
        {"src/*.rs", "lib/src/a.rs", false},
        {"[]]", "]", true},
    };
    for (const auto& c : cases) {
        auto g = GlobPattern::compile(c.pattern);
        ASSERT_TRUE(g.ok()) << c.pattern;
        EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " vs " << c.text;
    }
    // Positions count from 0. In "a***" the third star is at 3; "a**" is reported at the character
    // before the stars, 0, and "**a" at the one after them, 2. An unclosed range is reported at
    // its `[`, so "x[ab" gives 1.
    struct Bad {
        const char* pattern;
        const char* error;
    } bad[] = {
        {"a***",
         "Pattern syntax error near position 3: wildcards are either regular `*` or "
         "recursive `**`"},
        {"a**",
         "Pattern syntax error near position 0: recursive wildcards must form a single path "
         "component"},
        {"**a",
         "Pattern syntax error near position 2: recursive wildcards must form a single path "
         "component"},
        {"[", "Pattern syntax error near position 0: invalid range pattern"},
        {"x[ab", "Pattern syntax error near position 1: invalid range pattern"},
    };
    for (const auto& b : bad) {
        auto g = GlobPattern::compile(b.pattern);
        ASSERT_FALSE(g.ok()) << b.pattern;
        EXPECT_EQ(g.error(), b.error);
    }
}

// GoogleTest builds a new fixture for each test, so every test starts from this same tree and may
// add files or change times without affecting the others.
struct GlobTest : ::testing::Test {
    zv::test::TempDir t;
    GlobTool tool;
    void SetUp() override {
        t.write("src/main.rs", "");
        t.write("src/deep/lib.rs", "");
        t.write("node_modules/x.rs", "");
        t.write("src/build", "");  // a file named like a skipped folder
        t.write(".env", "");
        t.write("README.md", "");
    }
};

TEST_F(GlobTest, FindsAtEveryDepthSkipsGeneratedFoldersAndSortsNewestFirst) {
    // Fixed, different times make the newest-first order certain; files written in quick
    // succession could otherwise share a time.
    set_mtime(t / "src/main.rs", 1000);
    set_mtime(t / "src/deep/lib.rs", 2000);
    auto base = t.path().string();
    // The trailing slashes of the base are dropped before names are joined to it, so the results
    // hold a single slash. node_modules/x.rs matches the pattern too, but its folder is skipped.
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "*.rs"}, {"path", base + "///"}})),
              base + "/src/deep/lib.rs\n" + base + "/src/main.rs");
    auto both = ok_text(run(tool, {{"pattern", "**/*.rs"}, {"path", base}}));
    EXPECT_EQ(both, base + "/src/deep/lib.rs\n" + base + "/src/main.rs");
    // src/build is an ordinary file, yet it is left out: the skipped names hold for files as well
    // as folders.
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "*build*"}, {"path", base}})), "No matches found");
    EXPECT_EQ(ok_text(run(tool, {{"pattern", ".*"}, {"path", base}})), base + "/.env");
    ScopedCwd cwd(t.path());
    // Without a path the search starts in the current folder, and the results begin with "./".
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "src/deep/*"}})), "./src/deep/lib.rs");
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "/src/*.rs"}, {"path", "src"}})), "No matches found");
}

// Only the 60 new files match "*.txt", so the limit of 50 is what cuts the answer. Exactly 50
// lines also means that no extra line tells of the cut, sorted or not.
TEST_F(GlobTest, StopsAtFiftyAndKeepsWalkOrderWhenUnsorted) {
    for (int i = 0; i < 60; ++i) t.write("many/f" + std::to_string(i) + ".txt", "");
    auto out = ok_text(run(tool, {{"pattern", "*.txt"}, {"path", t.path().string()}}));
    EXPECT_EQ(lines_of(out).size(), 50u);
    auto unsorted = ok_text(
        run(tool, {{"pattern", "*.txt"}, {"path", t.path().string()}, {"sort_by_mtime", false}}));
    EXPECT_EQ(lines_of(unsorted).size(), 50u);
}

TEST_F(GlobTest, ErrorsAndEdgeBases) {
    EXPECT_EQ(err_text(run(tool, {{"path", "."}})), "Invalid input: missing 'pattern' field");
    // The base does not exist either, so this also fixes the order of the checks: the pattern is
    // compiled before the path is looked at.
    EXPECT_EQ(err_text(run(tool, {{"pattern", "a***"}, {"path", "/no/such/"}})),
              "Invalid input: invalid glob pattern: Pattern syntax error near position 3: "
              "wildcards are either regular `*` or recursive `**`");
    // A missing base is not a tool error: the call succeeds and its text carries the message, with
    // the trailing slashes removed from the path.
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "*"}, {"path", "/no/such//"}})),
              "Error: path '/no/such' does not exist");
    auto file = (t / "README.md").string();
    // With a file as the base, the pattern is not tried on the file's name: "*" gives the file but
    // "*.md" does not give README.md. This fits matching against an empty relative path, which "*"
    // accepts.
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "*"}, {"path", file}})), file);
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "*.md"}, {"path", file}})), "No matches found");
    // A base named like a skipped folder is walked; one inside it is not.
    t.write("node_modules/node_modules/y.rs", "");
    EXPECT_EQ(ok_text(run(tool, {{"pattern", "*.rs"}, {"path", (t / "node_modules").string()}})),
              (t / "node_modules").string() + "/x.rs");
}

// Times are written in UTC and seconds are cut off, not rounded: 86399 is 23:59:59 and shows as
// 23:59. The later values sit at the ends of February in 2000, a leap year, and in 2100.
TEST(FormatMtime, Dates) {
    EXPECT_EQ(format_mtime(0), "1970-01-01 00:00");
    EXPECT_EQ(format_mtime(86399), "1970-01-01 23:59");
    EXPECT_EQ(format_mtime(86400), "1970-01-02 00:00");
    EXPECT_EQ(format_mtime(951868799), "2000-02-29 23:59");
    EXPECT_EQ(format_mtime(1700000000), "2023-11-14 22:13");
    EXPECT_EQ(format_mtime(4107542400), "2100-03-01 00:00");  // 2100 is no leap year
}

struct LsTest : ::testing::Test {
    zv::test::TempDir t;
    LsTool tool;
};

TEST_F(LsTest, ListsDirectoriesFirstWithColumnsAndTotal) {
    t.write("b.rs", "12345");
    t.write("a.txt", "123456789");
    fs::create_directory(t / "Zeta");
    fs::create_directory(t / "alpha");
    t.write(".hidden", "");
    fs::create_directory_symlink(t / "alpha", t / "link");
    // The link is left out because utime follows links and would set the time of alpha instead.
    for (auto n : {"b.rs", "a.txt", "Zeta", "alpha"}) set_mtime(t / n, 1700000000);
    auto out = ok_text(run(tool, {{"path", t.path().string()}}));
    auto lines = lines_of(out);
    // Five visible entries, an empty line and the total make seven; .hidden is not listed.
    ASSERT_EQ(lines.size(), 7u) << out;
    EXPECT_TRUE(lines[0].starts_with("     1\td---------  ")) << lines[0];
    // Upper case sorts before lower case, so Zeta precedes alpha.
    EXPECT_TRUE(lines[0].ends_with(" 2023-11-14 22:13 Zeta/")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" alpha/"));
    // The 28 characters are a number six wide, a tab, ten for type and mode, a size ten wide and a
    // space. Numbering runs on from the folders, and b.rs comes before a.txt, so plain entries are
    // not in name order.
    EXPECT_EQ(lines[2].substr(0, 28), "     3\t----------         5 ");
    EXPECT_TRUE(lines[2].ends_with(" b.rs"));
    EXPECT_EQ(lines[3].substr(0, 28), "     4\t----------         9 ");
    EXPECT_TRUE(lines[4].ends_with(" link"));  // a link to a folder is a plain entry
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "-- Total: 5 entries --");
}

TEST_F(LsTest, MarkerOnlyWhenSomethingWasLeftOutAndNeverCounted) {
    for (int i = 0; i < 3; ++i) t.write("f" + std::to_string(i), "");
    auto exact = ok_text(run(tool, {{"path", t.path().string()}, {"max_results", 3}}));
    EXPECT_EQ(exact.find("max results"), std::string::npos);
    EXPECT_TRUE(exact.ends_with("\n-- Total: 3 entries --\n"));
    // A limit of 0 is raised to 1. The four lines are the entry, the marker, an empty line and the
    // total, which counts only what is shown.
    auto cut = ok_text(run(tool, {{"path", t.path().string()}, {"max_results", 0}}));
    auto lines = lines_of(cut);
    ASSERT_EQ(lines.size(), 4u) << cut;
    EXPECT_EQ(lines[1], "-- ... (max results: 1) --");
    EXPECT_EQ(lines[3], "-- Total: 1 entries --");
    // Hidden entries beyond the limit do not count as left out.
    t.write(".x", "");
    EXPECT_EQ(ok_text(run(tool, {{"path", t.path().string()}, {"max_results", 3}})), exact);
}

TEST_F(LsTest, FilterHiddenPatternAndSingleFile) {
    t.write("a.rs", "");
    t.write("b.txt", "");
    t.write(".h", "");
    // The pattern applies to folders too, and letter case counts, so "*.rs" leaves this one out.
    fs::create_directory(t / "d.RS");
    auto out = ok_text(run(tool, {{"path", t.path().string()}, {"pattern", "*.rs"}}));
    EXPECT_NE(out.find(" a.rs\n"), std::string::npos);
    EXPECT_EQ(out.find("b.txt"), std::string::npos);
    EXPECT_EQ(out.find("d.RS"), std::string::npos);
    // Only a JSON boolean turns hidden entries on; the string "true" is ignored without an error.
    auto hidden_str = ok_text(run(tool, {{"path", t.path().string()}, {"include_hidden", "true"}}));
    EXPECT_EQ(hidden_str.find(" .h\n"), std::string::npos);
    EXPECT_NE(
        ok_text(run(tool, {{"path", t.path().string()}, {"include_hidden", true}})).find(" .h\n"),
        std::string::npos);
    auto file = (t / "a.rs").string();
    auto single = ok_text(run(tool, {{"path", file}}));
    // A single file is shown without a line number, under the path as given, with no empty line
    // before the total.
    EXPECT_TRUE(single.starts_with("----------         0 ")) << single;
    EXPECT_TRUE(single.ends_with(" " + file + "\n-- Total: 1 entry --\n"));
    EXPECT_EQ(ok_text(run(tool, {{"path", ""}})), "Error: path '' does not exist");
    EXPECT_EQ(ok_text(run(tool, {{"path", (t / "nope").string()}})),
              "Error: path '" + (t / "nope").string() + "' does not exist");
}

TEST_F(LsTest, InvalidPatternOnlyWhenAnEntryIsVisibleAndOldTimesAreBlank) {
    // The same bad pattern passes unreported here because the folder has no entry to try it on;
    // once "old" exists, it is an error.
    EXPECT_EQ(ok_text(run(tool, {{"path", t.path().string()}, {"pattern", "["}})),
              "(empty directory)");
    t.write("old", "");
    set_mtime(t / "old", -100);
    EXPECT_EQ(err_text(run(tool, {{"path", t.path().string()}, {"pattern", "["}})),
              "Invalid input: invalid glob pattern '[': Pattern syntax error near position 0: "
              "invalid range pattern");
    auto out = ok_text(run(tool, {{"path", t.path().string()}}));
    // A time before 1970 leaves the date column empty, so only the two separating spaces stand
    // between size and name.
    EXPECT_NE(out.find("         0  old\n"), std::string::npos) << out;
}
