// Checkpoints against real git in throw-away repositories (own HOME, no system configuration) and
// a real persistence actor: create, list, restore, delete, and what each must leave alone.
#include "tools/files/checkpoint.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "../test_util.hpp"
#include "persistence/actor.hpp"
#include "persistence/messages.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using nlohmann::json;
using zv::test::read_file;
using zv::test::shell_output;
using zv::test::shell_quoted;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class CheckpointTest : public ::testing::Test {
  protected:
    zv::test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv nosys{"GIT_CONFIG_NOSYSTEM", "1"};
    fs::path repo = home / "repo";
    std::unique_ptr<zv::persistence::Persistence> db;
    std::string project;
    CheckpointTool tool;

    void SetUp() override {
        fs::create_directories(repo);
        git("init -q -b main && git config user.name T && git config user.email t@e.x");
        db = std::make_unique<zv::persistence::Persistence>(
            zv::persistence::start_persistence(home / "db/sessions.db"));
        auto p = zv::persistence::ask(
            db->tx, zv::persistence::msg::FindOrCreateProject{repo.string(), std::nullopt, {}},
            30s);
        project = p->value();
        init_checkpoint_context(db->tx, project, "s1", repo.string());
    }
    void TearDown() override {
        reset_checkpoint_context();
        db->tx.close();
        db->actor.join();
    }

    std::string git(const std::string& cmd, const fs::path& where = {}) {
        auto dir = where.empty() ? repo : where;
        return shell_output("cd " + shell_quoted(dir.string()) + " && git " + cmd + " 2>&1");
    }
    void write(const std::string& rel, const std::string& content) {
        fs::create_directories((repo / rel).parent_path());
        std::ofstream(repo / rel, std::ios::binary) << content;
    }
    std::string read(const std::string& rel) { return read_file(repo / rel); }
    void commit_base() {
        write("a.txt", "a1\nline2\n");
        write("b.txt", "b1\n");
        write("gone.txt", "soon deleted\n");
        git("add -A && git commit -qm base");
    }
    ToolResult call(json args) { return run(tool, std::move(args)); }
    std::string create(const std::string& desc) {
        auto text = ok_text(call({{"operation", "create"}, {"description", desc}}));
        auto at = text.find("- ID: ");
        return at == std::string::npos ? "" : text.substr(at + 6, 36);
    }
    std::string index_bytes() { return read_file(repo / ".git/index"); }
};

}  // namespace

TEST(CheckpointLookup, FindsOnlyTheExactMessage) {
    const std::string id = "0b5c7e9a-1111-4222-8333-444455556666";
    std::string list = "stash@{0}: On main: user work mentioning zv-cp:" + id +
                       " x\n"
                       "stash@{1}: WIP on main: 1234 zv-cp:" +
                       id +
                       " in a commit subject\n"
                       "stash@{2}: zv-cp:" +
                       id +
                       " the real one\r\n"
                       "stash@{3}: On main: zv-cp-auto-save-17\n";
    EXPECT_EQ(find_stash_entry(list, "zv-cp:" + id + " "), "stash@{2}");
    EXPECT_EQ(find_stash_entry(list, "zv-cp-auto-save-17", true), "stash@{3}");
    EXPECT_EQ(find_stash_entry(list, "zv-cp-auto-save-1", true), std::nullopt);
    EXPECT_EQ(find_stash_entry("", "zv-cp:"), std::nullopt);
    EXPECT_TRUE(is_checkpoint_id(id));
    for (auto bad : {"", "stash", "0B5C7E9A-1111-4222-8333-444455556666",
                     "0b5c7e9a-1111-4222-8333-44445555666", "0b5c7e9a11114222833344445555666600"})
        EXPECT_FALSE(is_checkpoint_id(bad)) << bad;
}

TEST_F(CheckpointTest, ArgumentTexts) {
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {json::object(),
         "Invalid input: Missing required field 'operation' — must be one of: create, restore, "
         "delete, list"},
        {{{"operation", "List"}},
         "Invalid input: Unknown operation 'List' — must be one of: create, restore, delete, list"},
        {{{"operation", "create"}},
         "Invalid input: Missing 'description' field — required for create"},
        {{{"operation", "restore"}}, "Invalid input: Missing 'id' field — required for restore"},
        {{{"operation", "delete"}, {"id", ""}},
         "Invalid input: Invalid checkpoint id '' — expected the UUID that create returned"},
    };
    for (const auto& c : cases) EXPECT_EQ(err_text(call(c.args)), c.error) << c.args;
    reset_checkpoint_context();
    EXPECT_EQ(err_text(call({{"operation", "create"}, {"description", "x"}})),
              "Execution error: Checkpoint system not initialized — Engine startup may be "
              "incomplete");
    EXPECT_EQ(err_text(call({{"operation", "list"}})),
              "Execution error: Checkpoint system not initialized");
}

TEST_F(CheckpointTest, NoCommitsAndCleanTreeGetClearAnswers) {
    write("a.txt", "x");
    EXPECT_EQ(err_text(call({{"operation", "create"}, {"description", "d"}})),
              "Execution error: Cannot create a checkpoint: the repository has no commits yet. "
              "Make a first commit, then try again.");
    git("add -A && git commit -qm base");
    auto text = ok_text(call({{"operation", "create"}, {"description", "d"}}));
    EXPECT_TRUE(text.starts_with("📭 Nothing to checkpoint")) << text;
    EXPECT_EQ(git("stash list"), "");
    EXPECT_EQ(ok_text(call({{"operation", "list"}})), "📭 No checkpoints found for this project.");
    zv::test::TempDir plain;
    init_checkpoint_context(db->tx, project, "s1", plain.path().string());
    EXPECT_TRUE(err_text(call({{"operation", "create"}, {"description", "d"}}))
                    .starts_with("Execution error: Not a git repository (or git not available): "));
}

TEST_F(CheckpointTest, CreateKeepsIndexTreeAndUserStash) {
    commit_base();
    write("a.txt", "user stash\n");
    git("stash push -qm mine");
    // Partial staging: one hunk staged, more changes unstaged, a staged new file.
    write("a.txt", "a1 staged\nline2\n");
    git("add a.txt");
    write("a.txt", "a1 staged\nline2 unstaged\n");
    write("new staged.txt", "n\n");
    git("add 'new staged.txt'");
    write("untracked\nname.bin", std::string("\0\1\2\xff", 4));
    fs::remove(repo / "gone.txt");
    write(".zorvinta/backups/k/1.bak", "undo history");
    auto index = index_bytes();
    auto status = git("status --porcelain");

    auto id = create("before the experiment");
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(index_bytes(), index);
    EXPECT_EQ(git("status --porcelain"), status);
    EXPECT_EQ(read("a.txt"), "a1 staged\nline2 unstaged\n");
    auto stashes = git("stash list");
    EXPECT_NE(stashes.find("stash@{0}: zv-cp:" + id + " before the experiment"), std::string::npos)
        << stashes;
    EXPECT_NE(stashes.find("stash@{1}: On main: mine"), std::string::npos);
    auto files = git("stash show --include-untracked --name-only stash@{0}");
    EXPECT_EQ(files.find(".zorvinta"), std::string::npos) << files;

    auto list = ok_text(call({{"operation", "list"}}));
    EXPECT_TRUE(list.starts_with("📦 Found 1 checkpoint(s):\n\n0. `" + id +
                                 "`  [stash@{0}]\n   📝 "
                                 "before the experiment\n   📁 "))
        << list;
}

TEST_F(CheckpointTest, RestoreBringsBackEveryKindOfFile) {
    commit_base();
    write("a.txt", "a changed\n");
    write("odd name\nwith lf.txt", "odd\n");
    write("bin.dat", std::string("\0\x01\xfe\xff", 4));
    fs::remove(repo / "gone.txt");
    write(".zorvinta/backups/k/1.bak", "v1");
    auto id = create("cp");

    // The experiment: everything changed, the undo history grew.
    write("a.txt", "broken\n");
    write("b.txt", "broken too\n");
    fs::remove(repo / "bin.dat");
    fs::remove(repo / "odd name\nwith lf.txt");
    write(".zorvinta/backups/k/2.bak", "v2");
    git("checkout -q -- . 2>/dev/null; true");  // back to HEAD for the tracked files
    fs::remove(repo / "b.txt");
    git("checkout -q -- b.txt");
    ASSERT_EQ(git("status --porcelain --untracked-files=no"), "");
    auto index = index_bytes();

    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(text, "✅ Checkpoint restored: `" + id + "`\n- Description: cp\n- Stash: stash@{0}");
    EXPECT_EQ(read("a.txt"), "a changed\n");
    EXPECT_EQ(read("odd name\nwith lf.txt"), "odd\n");
    EXPECT_EQ(read("bin.dat"), std::string("\0\x01\xfe\xff", 4));
    EXPECT_FALSE(fs::exists(repo / "gone.txt"));
    EXPECT_EQ(read(".zorvinta/backups/k/2.bak"), "v2");
    EXPECT_EQ(index_bytes(), index);
    EXPECT_NE(git("stash list").find("zv-cp:" + id), std::string::npos);  // restorable again
}

TEST_F(CheckpointTest, RestorePopsTheUsersChangesBackOrReportsTheConflict) {
    commit_base();
    write("a.txt", "checkpoint a\n");
    auto id = create("cp");
    git("checkout -q -- a.txt");

    // Changes elsewhere come back on top.
    write("b.txt", "user b\n");
    git("add b.txt");
    auto index = index_bytes();
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_NE(text.find("- Stash: stash@{1}"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n\n✅ Auto-saved changes restored (stash popped).")) << text;
    EXPECT_EQ(read("a.txt"), "checkpoint a\n");
    EXPECT_EQ(read("b.txt"), "user b\n");
    EXPECT_EQ(index_bytes(), index);
    EXPECT_EQ(git("stash list").find("auto-save"), std::string::npos);

    // The same lines changed otherwise since collide: the file keeps the checkpoint's version,
    // the auto-save stays, and the answer is no success; it names the file and the stash.
    git("checkout -q -- a.txt && git reset -q");
    write("a.txt", "user a\n");
    text = err_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read("a.txt"), "checkpoint a\n");
    EXPECT_NE(text.find("\n\n⚠️ Auto-saved changes conflict with checkpoint files.\nFiles: "
                        "a.txt\nStash `zv-cp-auto-save-"),
              std::string::npos)
        << text;
    EXPECT_NE(git("stash list").find("zv-cp-auto-save-"), std::string::npos);
}

// The ordinary flow: a checkpoint taken with work in progress, work goes on, the checkpoint is
// restored. What changed since comes back on top (the checkpoint's own change, present on both
// sides, is no collision); files untracked stay untracked; no stash is left behind.
TEST_F(CheckpointTest, ChangesMadeAfterTheCheckpointComeBackOnTop) {
    struct Case {
        const char* what;
        std::function<void()> later;
        std::map<std::string, std::string> expect;
    };
    const Case cases[] = {
        {"another file",
         [&] { write("b.txt", "b1\nLATER-CHANGE\n"); },
         {{"a.txt", "a1\nline2\nin progress\n"}, {"b.txt", "b1\nLATER-CHANGE\n"}}},
        {"the same file, other lines",
         [&] { write("a.txt", "LATER-CHANGE\na1\nline2\nin progress\n"); },
         {{"a.txt", "LATER-CHANGE\na1\nline2\nin progress\n"}}},
        {"an untracked file",
         [&] { write("new.txt", "LATER-CHANGE\n"); },
         {{"a.txt", "a1\nline2\nin progress\n"}, {"new.txt", "LATER-CHANGE\n"}}},
    };
    for (const auto& c : cases) {
        git("reset -q --hard; git clean -qfdx; git stash clear");
        commit_base();
        write("a.txt", "a1\nline2\nin progress\n");  // work in progress at the checkpoint
        write("notes.txt", "untracked at the checkpoint\n");
        auto id = create("cp");
        c.later();
        auto index = index_bytes();
        auto result = call({{"operation", "restore"}, {"id", id}});
        ASSERT_TRUE(result) << c.what << ": " << err_text(result);
        EXPECT_TRUE(result.value().ends_with("✅ Auto-saved changes restored (stash popped)."))
            << c.what;
        for (const auto& [file, content] : c.expect) EXPECT_EQ(read(file), content) << c.what;
        EXPECT_EQ(read("notes.txt"), "untracked at the checkpoint\n") << c.what;
        EXPECT_EQ(index_bytes(), index) << c.what;
        EXPECT_EQ(git("status --porcelain --untracked-files=all -- notes.txt new.txt").find("A "),
                  std::string::npos)
            << c.what;  // untracked, not staged
        EXPECT_EQ(git("stash list").find("auto-save"), std::string::npos) << c.what;
    }
}

TEST_F(CheckpointTest, IntegrityReportNamesMissingFiles) {
    commit_base();
    write("a.txt", "changed\n");
    auto id = create("cp");
    git("checkout -q -- a.txt");
    // A row that remembers a file the entry never held.
    auto row = zv::persistence::ask(db->tx, zv::persistence::msg::GetCheckpoint{id, {}}, 30s);
    ASSERT_TRUE(row && *row);
    auto hashes = json::parse((*row)->file_hashes);
    EXPECT_EQ(hashes.size(), 3u);  // a, b, gone
    fs::remove(repo / "gone.txt");
    git("commit -qam 'drop gone'");
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_NE(
        text.find("\n\n⚠️  Integrity check: 2/3 files match, 1 mismatch(es):\n❌  gone.txt: "
                  "file missing after restore"),
        std::string::npos)
        << text;
}

TEST_F(CheckpointTest, TheCheckReadsOnlyRecordedFilesInsideTheWorkspace) {
    write("a.txt", "first\n");
    write(".zorvinta/backups/k/1.bak", "undo");
    zv::test::TempDir outside;
    std::ofstream(outside / "x.txt") << "outside\n";
    fs::create_directories(outside / "deep");
    std::ofstream(outside / "deep/y.txt") << "outside too\n";
    fs::create_directory_symlink(outside.path(), repo / "linked");
    std::vector<std::string> asked = {
        "a.txt",        "../repo/a.txt",     (outside / "x.txt").string(),
        "linked/x.txt", "missing.txt",       ".zorvinta/backups/k/1.bak",
        "./a.txt",      "linked/deep/y.txt", "linked/deep/y.txt"};
    auto first = hash_listed_files(repo, asked);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 1u);
    auto listed = compute_file_hashes(repo);
    ASSERT_TRUE(listed);
    EXPECT_EQ(first->at("a.txt"), listed->at("a.txt"));
    // Rewritten at once with the same size: read again, not taken from the earlier reading.
    write("a.txt", "other\n");
    auto second = hash_listed_files(repo, {"a.txt"});
    ASSERT_TRUE(second && second->count("a.txt"));
    EXPECT_NE(second->at("a.txt"), first->at("a.txt"));
}

TEST_F(CheckpointTest, AnUntrackedNestedRepositoryIsLeftOutOfTheHashes) {
    commit_base();
    write("a.txt", "changed\n");
    write("vendor/lib/x.c", "int x;\n");
    git("init -q && git add -A && git -c user.name=T -c user.email=t@e.x commit -qm lib",
        repo / "vendor/lib");
    auto listed = compute_file_hashes(repo);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->count("a.txt"));
    for (const auto& [path, digest] : *listed) EXPECT_FALSE(path.starts_with("vendor")) << path;
    EXPECT_EQ(create("with a nested repository").size(), 36u);
}

TEST_F(CheckpointTest, FileDigestsAreSha256InLowercaseHex) {
    // Published vectors; the million bytes span many reads, and a link is hashed over its target.
    struct Case {
        std::string name, content, digest;
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two-blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    std::vector<std::string> names = {"link"};
    for (const auto& c : cases) {
        write(c.name, c.content);
        names.push_back(c.name);
    }
    fs::create_symlink("abc", repo / "link");
    auto hashes = hash_listed_files(repo, names);
    ASSERT_TRUE(hashes) << hashes.error();
    for (const auto& c : cases) EXPECT_EQ(hashes->at(c.name), c.digest) << c.name;
    EXPECT_EQ(hashes->at("link"), cases[1].digest);
}

TEST_F(CheckpointTest, WorkspaceBelowTheTopFolder) {
    commit_base();
    write("sub/x.txt", "x1\n");
    git("add -A && git commit -qm sub");
    write("sub/x.txt", "x2\n");
    write("a.txt", "top change\n");
    init_checkpoint_context(db->tx, project, "s1", (repo / "sub").string());
    auto id = create("sub");
    auto row = zv::persistence::ask(db->tx, zv::persistence::msg::GetCheckpoint{id, {}}, 30s);
    auto hashes = json::parse((*row)->file_hashes);
    EXPECT_TRUE(hashes.contains("x.txt")) << hashes;
    git("checkout -q -- .", repo);
    ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read("sub/x.txt"), "x2\n");
    EXPECT_EQ(read("a.txt"), "top change\n");  // the stash covers the whole repository
}

TEST_F(CheckpointTest, DroppedEntryAndDelete) {
    commit_base();
    write("a.txt", "one\n");
    auto first = create("first");
    git("checkout -q -- a.txt");
    write("b.txt", "two\n");
    auto second = create("second");
    git("checkout -q -- b.txt");
    write("a.txt", "mine\n");
    git("stash push -qm 'mine mentions zv-cp:" + second + " too'");

    git("stash drop -q stash@{2}");  // the first checkpoint's entry, by hand
    EXPECT_EQ(err_text(call({{"operation", "restore"}, {"id", first}})),
              "Execution error: Stash for checkpoint '" + first +
                  "' no longer exists in git. It may have been manually removed via `git stash "
                  "drop` or `git stash clear`. The database record remains but cannot be "
                  "restored.");
    EXPECT_EQ(ok_text(call({{"operation", "delete"}, {"id", second}})),
              "✅ Checkpoint deleted: `" + second + "`\nGit stash stash@{1} dropped.");
    EXPECT_EQ(ok_text(call({{"operation", "delete"}, {"id", second}})),
              "✅ Checkpoint deleted: `" + second + "`\nStash already removed from git.");
    EXPECT_NE(git("stash list").find("mine mentions"), std::string::npos);
    EXPECT_EQ(err_text(call({{"operation", "restore"}, {"id", second}})),
              "Execution error: Checkpoint '" + second +
                  "' not found in database — has it been deleted?");
}

TEST_F(CheckpointTest, RowRefusedMeansNoCheckpoint) {
    commit_base();
    write("a.txt", "x\n");
    db->tx.close();  // the actor is gone: no row can be stored
    db->actor.join();
    auto text = err_text(call({{"operation", "create"}, {"description", "d"}}));
    EXPECT_TRUE(text.starts_with("Execution error: Failed to record the checkpoint")) << text;
    EXPECT_EQ(git("stash list"), "");
    EXPECT_EQ(read("a.txt"), "x\n");
    db = std::make_unique<zv::persistence::Persistence>(
        zv::persistence::start_persistence(home / "db/sessions.db"));
}
