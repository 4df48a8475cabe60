// The "@" picker: walking a real folder, filtering entries into rows, and taking the query.
#include "types/context_ref.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace zv::types {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> rel_paths(const std::vector<MentionEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.relative_path);
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(MentionWalk, SkipsHiddenAndBuildFoldersAndListsParentsFirst) {
    test::TempDir dir;
    dir.write("src/main.rs", "");
    dir.write("src/lib/util.rs", "");
    dir.write(".git/config", "");
    dir.write(".env", "");
    dir.write("target/debug/app", "");
    dir.write("node_modules/x/index.js", "");
    dir.write("docs/target", "");  // a file named target is skipped too
    dir.write("docs/Target", "");  // case matters
    auto entries = collect_mention_entries(dir.path(), kMentionDepthLimit);
    auto paths = rel_paths(entries);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/Target", "src", "src/lib",
                                               "src/lib/util.rs", "src/main.rs"}));
    auto pos = [&](const std::string& p) {
        return std::find_if(entries.begin(), entries.end(),
                            [&](const MentionEntry& e) { return e.relative_path == p; }) -
               entries.begin();
    };
    EXPECT_LT(pos("src"), pos("src/lib"));
    EXPECT_LT(pos("src/lib"), pos("src/lib/util.rs"));
    auto lib = entries[static_cast<std::size_t>(pos("src/lib"))];
    EXPECT_TRUE(lib.is_dir);
    EXPECT_EQ(lib.name, "lib");
    EXPECT_EQ(lib.path, dir.path() / "src" / "lib");
}

TEST(MentionWalk, DepthLimit) {
    test::TempDir dir;
    // Nine levels below the root is listed with the limit 8; ten is not.
    dir.write("1/2/3/4/5/6/7/8/9/f9", "");
    auto paths = rel_paths(collect_mention_entries(dir.path(), 8));
    EXPECT_TRUE(has(paths, "1/2/3/4/5/6/7/8/9"));
    EXPECT_FALSE(has(paths, "1/2/3/4/5/6/7/8/9/f9"));
    EXPECT_TRUE(collect_mention_entries(dir / "missing", 8).empty());
}

TEST(MentionWalk, LinkToAncestorDoesNotLoopAndEntriesAreCapped) {
    test::TempDir dir;
    dir.write("a/file", "");
    fs::create_directory_symlink(dir.path(), dir / "a" / "up");
    auto entries = collect_mention_entries(dir.path(), 8);
    auto paths = rel_paths(entries);
    EXPECT_TRUE(has(paths, "a/up"));  // listed, followed for is_dir, but not entered again
    EXPECT_LE(entries.size(), 4u);
    for (int i = 0; i < 30; ++i) dir.write("many/f" + std::to_string(i), "");
    EXPECT_EQ(collect_mention_entries(dir.path(), 8, 10).size(), 10u);
}

std::vector<MentionEntry> sample() {
    return {{"/r/src", "src", "src", true},
            {"/r/src/main.rs", "main.rs", "src/main.rs", false},
            {"/r/README", "README", "README", false},
            {"/r/docs", "docs", "docs", true}};
}

std::vector<std::string> labels(const std::vector<MentionCandidate>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.label);
    return out;
}

TEST(MentionFilter, ModesAndOrder) {
    auto entries = sample();
    std::vector<MentionAgent> agents = {{"reviewer", "Reviews code"}};
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {"main.rs", "README", "src", "docs", "reviewer"}},
        {"DIR src", {"src"}},
        {"dir ", {"src", "docs"}},
        {"dir", {}},  // no blank: an ordinary filter text
        {"src", {"main.rs", "src"}},
        {"file ", {"main.rs", "README"}},
        {"agent rev", {"reviewer"}},
        {"code", {"reviewer"}},  // an agent matches on its description too
    };
    for (const auto& [query, want] : cases)
        EXPECT_EQ(labels(filter_mention_entries(entries, agents, query)), want) << query;
    EXPECT_TRUE(filter_mention_entries(entries, {}, "agent ").empty());
    std::vector<MentionEntry> spaced = {{"/r/a main", "a main", "a main", false},
                                        {"/r/main", "main", "main", false}};
    EXPECT_EQ(labels(filter_mention_entries(spaced, {}, "file  main")),
              (std::vector<std::string>{"a main"}));
}

TEST(MentionFilter, RowsCarryReferenceTextAndCutDescriptions) {
    auto rows = filter_mention_entries(sample(), {}, "main");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (MentionCandidate{"main.rs", "@file src/main.rs", "src/main.rs",
                                         ContextRefKind::File}));
    auto dirs = filter_mention_entries(sample(), {}, "dir docs");
    EXPECT_EQ(dirs[0].insert_text, "@dir docs");
    std::string forty(40, 'x'), forty_one(41, 'y');
    std::string accented = std::string(36, 'z') + "\xC3\xA9" + "tail";  // é spans bytes 36-37
    auto agents =
        filter_mention_entries({}, {{"a", forty}, {"b", forty_one}, {"c", accented}}, "agent ");
    ASSERT_EQ(agents.size(), 3u);
    EXPECT_EQ(agents[0].detail, forty);
    EXPECT_EQ(agents[0].insert_text, "@agent a");
    EXPECT_EQ(agents[1].detail, std::string(37, 'y') + "...");
    EXPECT_EQ(agents[2].detail, std::string(36, 'z') + "...");
}

TEST(MentionQuery, TakesTextBetweenAnchorAndCursor) {
    MentionState m;
    m.anchor = 4;
    EXPECT_TRUE(m.set_mention_query("see @src/ma more", 11));
    EXPECT_EQ(m.query, "src/ma");
    EXPECT_TRUE(m.set_mention_query("see @src", 5));  // cursor right after the "@"
    EXPECT_EQ(m.query, "");
    EXPECT_TRUE(m.set_mention_query("see @src", 99));  // beyond the end: up to the end
    EXPECT_EQ(m.query, "src");
    m.query = "keep";
    // The text before the "@" changed: the anchor is stale and the picker should close.
    EXPECT_FALSE(m.set_mention_query("seé @src", 8));
    EXPECT_FALSE(m.set_mention_query("s", 1));
    EXPECT_EQ(m.query, "keep");
}

}  // namespace
}  // namespace zv::types
