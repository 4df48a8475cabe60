// Per-file backups and undo_file against real files and real git repositories: every
// file-changing tool leaves a backup that undo_file restores byte for byte, in a fresh
// repository, one with packed references and outside git; the commit check, pruning, same-
// millisecond snapshots, and a failed backup that keeps the file unchanged.
#include "tools/files/file_backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "../test_util.hpp"
#include "platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/files/edit_file.hpp"
#include "tools/files/leftovers.hpp"
#include "tools/files/multi_edit.hpp"
#include "tools/files/notebook_edit.hpp"
#include "tools/files/undo_file.hpp"
#include "tools/files/write_file.hpp"

namespace zv::tools {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using test::err_text;
using test::ok_text;
using test::run;

void git(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv{"git",
                                  "-c",
                                  "user.name=t",
                                  "-c",
                                  "user.email=t@example.com",
                                  "-c",
                                  "init.defaultBranch=main",
                                  "-c",
                                  "commit.gpgsign=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions o;
    o.spawn.cwd = repo;
    o.timeout = std::chrono::seconds(60);
    auto r = platform::run_capture(argv, o);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.value().status.success()) << r.value().err;
}

void commit_all(const fs::path& repo, const std::string& message) {
    git(repo, {"add", "-A", "."});
    git(repo, {"commit", "-q", "--allow-empty", "-m", message});
}

void put(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class Backups : public ::testing::Test {
  protected:
    void SetUp() override {
        backups::set_backup_root(root.path());
        backups::install_backup_hook();
    }
    void TearDown() override { set_backup_function(nullptr); }

    std::string list(const fs::path& p) {
        return ok_text(run(undo, {{"operation", "list"}, {"path", p.string()}}));
    }
    ToolResult restore(const fs::path& p, json version = json()) {
        json args{{"operation", "restore"}, {"path", p.string()}};
        if (!version.is_null()) args["version"] = version;
        return run(undo, args);
    }
    std::size_t snapshot_count(const fs::path& p) {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(*backups::backup_dir_for(p)))
            n += backups::is_snapshot_name(e.path().filename().string());
        return n;
    }
    backups::Meta meta_of(const fs::path& p) {
        auto m =
            backups::parse_meta(zv::test::read_file(*backups::backup_dir_for(p) / "meta.json"));
        EXPECT_TRUE(m.ok());
        return m.ok() ? m.value() : backups::Meta{};
    }

    zv::test::TempDir root;
    UndoFileTool undo;
};

enum class Repo { Fresh, PackedRefs, NoGit };

class EveryWriter : public Backups, public ::testing::WithParamInterface<Repo> {};

TEST_P(EveryWriter, LeavesABackupThatUndoRestoresByteForByte) {
    const fs::path dir = root.path();
    if (GetParam() != Repo::NoGit) git(dir, {"init", "-q"});
    if (GetParam() == Repo::PackedRefs) {
        put(dir / "seed", "x");
        commit_all(dir, "one");
        git(dir, {"pack-refs", "--all"});
        ASSERT_FALSE(fs::exists(dir / ".git/refs/heads/main"));
    }

    const std::string original("bin\0\xff\xfe\r\nend", 12);
    const fs::path f = dir / "f.txt";
    put(f, original);
    WriteFileTool write;
    EditTool edit;
    MultiEditTool multi;
    ok_text(run(write, {{"path", f.string()}, {"content", "one"}}));
    ok_text(run(edit, {{"file_path", f.string()}, {"old_string", "one"}, {"new_string", "two"}}));
    ok_text(run(multi,
                {{"file_path", f.string()},
                 {"operations", json::array({{{"old_string", "two"}, {"new_string", "three"}}})}}));

    const std::string listed = list(f);
    EXPECT_EQ(listed.rfind("Backups for '" + f.string() + "':\n  [0] ", 0), 0u) << listed;
    EXPECT_NE(listed.find("  [2] "), std::string::npos);
    EXPECT_NE(listed.find("  12 bytes\n"), std::string::npos);

    auto r = ok_text(restore(f, 2));
    EXPECT_EQ(r.rfind("✅ Restored [2] (from ", 0), 0u) << r;
    EXPECT_NE(r.find(") for '" + f.string() + "' (12 bytes)"), std::string::npos) << r;
    EXPECT_EQ(zv::test::read_file(f), original);
    // The restore backed up what it replaced, so restoring version 0 undoes it.
    ok_text(restore(f));
    EXPECT_EQ(zv::test::read_file(f), "three");
    ok_text(restore(f));
    EXPECT_EQ(zv::test::read_file(f), original);

    const fs::path nb = dir / "n.ipynb";
    const std::string notebook =
        R"({"cells":[{"cell_type":"code","source":["x = 1"],"metadata":{},"outputs":[],)"
        R"("execution_count":null}],"metadata":{},"nbformat":4,"nbformat_minor":5})";
    put(nb, notebook);
    NotebookEditTool nbedit;
    ok_text(
        run(nbedit, {{"notebook_path", nb.string()}, {"cell_number", 0}, {"new_source", "y = 2"}}));
    EXPECT_NE(zv::test::read_file(nb), notebook);
    ok_text(restore(nb));
    EXPECT_EQ(zv::test::read_file(nb), notebook);
}

INSTANTIATE_TEST_SUITE_P(Repos, EveryWriter,
                         ::testing::Values(Repo::Fresh, Repo::PackedRefs, Repo::NoGit));

// A snapshot under .zorvinta/backups can come with a repository: one that states a huge size
// (sparse: nothing on disk) or is no file at all is refused with its name before anything is
// read or written, and the file stays as it was.
TEST_F(Backups, ASnapshotThatLiesIsRefused) {
    const fs::path f = root.path() / "main.py";
    WriteFileTool write;
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* says;
    };
    const Row rows[] = {
        {"sparse 1.5 GiB", [](const fs::path& s) { fs::resize_file(s, (3ull << 30) / 2); },
         "is larger than the 256 MiB limit"},
        {"a FIFO",
         [](const fs::path& s) {
             fs::remove(s);
             ASSERT_EQ(::mkfifo(s.c_str(), 0600), 0);
         },
         "is not a regular file (FIFO)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root.path() / ".zorvinta");
        put(f, "print(1)\n");
        ok_text(run(write, {{"path", f.string()}, {"content", "print(2)\n"}}));
        auto meta = meta_of(f);
        ASSERT_EQ(meta.versions.size(), 1u);
        row.spoil(*backups::backup_dir_for(f) / meta.versions[0].snapshot_name());
        auto text = err_text(restore(f));
        EXPECT_NE(text.find("backup: failed to read snapshot: '"), std::string::npos) << text;
        EXPECT_NE(text.find(row.says), std::string::npos) << text;
        EXPECT_EQ(zv::test::read_file(f), "print(2)\n");
        EXPECT_EQ(meta_of(f).versions.size(), 1u);  // not even a backup of the current content
    }
}

// Once a call is cancelled it writes nothing more: the cancel arrives while the call runs (while
// its backup is taken, the step before the write) or before it starts, and afterwards the
// file is as it was, with no temporary file left beside it.
TEST_F(Backups, ACancelledCallWritesNothingMore) {
    const fs::path dir = root.path();
    const fs::path f = dir / "f.txt";
    const fs::path nb = dir / "n.ipynb";
    const std::string notebook =
        R"({"cells":[{"cell_type":"code","source":["x = 1"],"metadata":{},"outputs":[],)"
        R"("execution_count":null}],"metadata":{},"nbformat":4,"nbformat_minor":5})";
    WriteFileTool write;
    EditTool edit;
    MultiEditTool multi;
    NotebookEditTool nbedit;
    struct Row {
        const char* name;
        const Tool& tool;
        json args;
        fs::path file;
        std::string before;
        bool during;  // the cancel arrives while the call runs, else before it
    };
    // A stream opened before the cancel: its next chunk is the write that is cancelled.
    put(f, "one");
    auto opened = ok_text(run(write, {{"path", f.string()}, {"content", "one"}}));
    auto id = opened.substr(opened.find('\'') + 1, 36);
    const Row rows[] = {
        {"write_file", write, {{"path", f.string()}, {"content", "new"}}, f, "one", true},
        {"write_file to a new file",
         write,
         {{"path", (dir / "new.txt").string()}, {"content", "x"}},
         dir / "new.txt",
         "",
         false},
        {"write_file's stream", write, {{"stream_id", id}, {"content", " more"}}, f, "one", false},
        {"Edit",
         edit,
         {{"file_path", f.string()}, {"old_string", "one"}, {"new_string", "two"}},
         f,
         "one",
         true},
        {"MultiEdit",
         multi,
         {{"file_path", f.string()},
          {"operations", json::array({{{"old_string", "one"}, {"new_string", "two"}}})}},
         f,
         "one",
         true},
        {"NotebookEdit",
         nbedit,
         {{"notebook_path", nb.string()}, {"cell_number", 0}, {"new_source", "y = 2"}},
         nb,
         notebook,
         true},
        {"undo_file", undo, {{"operation", "restore"}, {"path", f.string()}}, f, "one", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        put(f, "one");
        put(nb, notebook);
        fs::remove(dir / "new.txt");
        CancelFlag flag;
        if (row.during) {
            set_backup_function([&](const fs::path& p) -> Status<ToolError> {
                auto b = backups::backup_file(p);
                flag.cancel();  // Esc, once the backup is taken and the write is next
                if (!b) return err(ToolError::execution(b.error()));
                return ok();
            });
        } else {
            backups::install_backup_hook();
            flag.cancel();
        }
        auto r = row.tool.run(row.args, flag);
        EXPECT_FALSE(r.ok()) << r.value();
        if (row.before.empty())
            EXPECT_FALSE(fs::exists(row.file));
        else
            EXPECT_EQ(zv::test::read_file(row.file), row.before);
        for (const auto& e : fs::directory_iterator(dir))
            EXPECT_FALSE(is_write_temp_name(e.path().filename().string())) << e.path();
    }
}

TEST_F(Backups, HeadCommitOfEachKindOfRepository) {
    const fs::path dir = root.path();
    EXPECT_EQ(backups::head_commit(dir).value(), "");
    git(dir, {"init", "-q"});
    EXPECT_EQ(backups::head_commit(dir).value(), "");  // unborn branch
    commit_all(dir, "one");
    std::string id = backups::head_commit(dir).value();
    EXPECT_EQ(id.size(), 40u);
    git(dir, {"pack-refs", "--all"});
    EXPECT_EQ(backups::head_commit(dir).value(), id);
    git(dir, {"checkout", "-q", "--detach"});
    EXPECT_EQ(backups::head_commit(dir).value(), id);
}

// HEAD and the ref it names are read beneath .git only, a line's worth at most: a HEAD that
// leads out of the folder, through a link, or that is huge is an error, and nothing outside is
// read.
TEST_F(Backups, HeadThatLeavesTheGitFolderNamesNoCommit) {
    const fs::path dir = root.path() / "repo";
    fs::create_directories(dir);
    git(dir, {"init", "-q", "-b", "main"});
    commit_all(dir, "one");
    const std::string fake(40, 'f');
    put(root.path() / "big.bin", fake + "\n");
    // A FIFO: opening it would block, reading it would never end.
    ASSERT_EQ(::mkfifo((root.path() / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::function<void()> arm;
    };
    std::vector<Case> cases = {
        {"a ref that climbs out",
         [&] { put(dir / ".git/HEAD", "ref: refs/heads/../../../big.bin\n"); }},
        {"a ref that climbs out to a FIFO",
         [&] { put(dir / ".git/HEAD", "ref: refs/heads/../../../fifo\n"); }},
        {"an absolute ref",
         [&] { put(dir / ".git/HEAD", "ref: " + (root.path() / "big.bin").string()); }},
        {"a loose ref that is a link",
         [&] {
             put(dir / ".git/HEAD", "ref: refs/heads/evil\n");
             fs::create_symlink(root.path() / "big.bin", dir / ".git/refs/heads/evil");
         }},
        {"HEAD itself a link",
         [&] {
             fs::remove(dir / ".git/HEAD");
             fs::create_symlink(root.path() / "big.bin", dir / ".git/HEAD");
         }},
        {"a huge HEAD", [&] { put(dir / ".git/HEAD", std::string(8u << 20, 'f')); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / ".git/HEAD");
        fs::remove(dir / ".git/refs/heads/evil");
        c.arm();
        auto head = backups::head_commit(dir);
        ASSERT_FALSE(head.ok()) << head.value();
        EXPECT_EQ(head.error().find(fake), std::string::npos);
    }
}

// The backup folder is kept out of `git status` through .git/info/exclude, written once when
// the folder is made; a tracked .gitignore is never touched, and a linked info folder is left be.
TEST_F(Backups, TheFolderIsExcludedFromGitWhenMade) {
    const fs::path dir = root.path();
    git(dir, {"init", "-q"});
    put(dir / ".gitignore", "*.log\n");
    commit_all(dir, "one");
    put(dir / ".git/info/exclude", "# mine\n*.tmp");  // no final line break
    put(dir / "a", "a1");
    ASSERT_TRUE(backups::backup_file(dir / "a").ok());
    ASSERT_TRUE(backups::backup_file(dir / "a").ok());
    EXPECT_EQ(zv::test::read_file(dir / ".git/info/exclude"),
              "# mine\n*.tmp\n# file backups kept by Zorvinta\n/.zorvinta/backups/\n");
    EXPECT_EQ(zv::test::read_file(dir / ".gitignore"), "*.log\n");
    platform::RunOptions o;
    o.spawn.cwd = dir;
    auto status =
        platform::run_capture({"git", "status", "--porcelain", "--untracked-files=all"}, o);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.value().out, "?? a\n");

    // Made again after a clean: the line is not repeated.
    fs::remove_all(dir / ".zorvinta");
    ASSERT_TRUE(backups::backup_file(dir / "a").ok());
    EXPECT_EQ(zv::test::read_file(dir / ".git/info/exclude"),
              "# mine\n*.tmp\n# file backups kept by Zorvinta\n/.zorvinta/backups/\n");

    // A repository whose info folder is a link elsewhere: nothing is written there.
    zv::test::TempDir other;
    const fs::path repo = other.path() / "repo";
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    fs::remove_all(repo / ".git/info");
    fs::create_directories(other.path() / "elsewhere");
    fs::create_directory_symlink(other.path() / "elsewhere", repo / ".git/info");
    backups::set_backup_root(repo);
    put(repo / "b", "b1");
    ASSERT_TRUE(backups::backup_file(repo / "b").ok());
    EXPECT_FALSE(fs::exists(other.path() / "elsewhere/exclude"));
    backups::set_backup_root(root.path());
}

TEST_F(Backups, ANewCommitClearsEveryBackupOnce) {
    const fs::path dir = root.path();
    git(dir, {"init", "-q"});
    commit_all(dir, "one");
    put(dir / "a", "a1");
    put(dir / "b", "b1");
    ASSERT_TRUE(backups::backup_file(dir / "a").ok());  // first sighting: only remembered
    ASSERT_TRUE(backups::backup_file(dir / "a").ok());
    EXPECT_EQ(snapshot_count(dir / "a"), 2u);
    commit_all(dir, "two");
    ASSERT_TRUE(backups::backup_file(dir / "b").ok());
    EXPECT_FALSE(fs::exists(*backups::backup_dir_for(dir / "a")));
    EXPECT_EQ(snapshot_count(dir / "b"), 1u);
    ASSERT_TRUE(backups::backup_file(dir / "b").ok());
    EXPECT_EQ(snapshot_count(dir / "b"), 2u);
}

TEST_F(Backups, SnapshotsOfOneMillisecondStayApart) {
    const fs::path f = root / "f";
    put(f, "mine");
    // Occupy the plain name of the millisecond the backup is stamped with, so it must take a
    // suffixed name.
    const fs::path dir = *backups::backup_dir_for(f);
    fs::create_directories(dir);
    const std::uint64_t now = 1797425447060;
    backups::test_hooks::set_clock_ms(now);
    struct ClockBack {
        ~ClockBack() { backups::test_hooks::set_clock_ms(0); }
    } clock_back;
    put(dir / std::to_string(now), "planted");
    ASSERT_TRUE(backups::backup_file(f, 0).ok());
    auto meta = meta_of(f);
    ASSERT_EQ(meta.versions.size(), 1u);
    EXPECT_EQ(meta.versions[0].file, std::to_string(meta.versions[0].timestamp_ms) + "_1");
    put(f, "changed");
    ok_text(restore(f));
    EXPECT_EQ(zv::test::read_file(f), "mine");

    // A burst of backups: every snapshot keeps its own content, listed newest first.
    const fs::path g = root / "g";
    for (int i = 0; i < 30; ++i) {
        put(g, "content " + std::to_string(i));
        ASSERT_TRUE(backups::backup_file(g, 0).ok());
    }
    EXPECT_EQ(snapshot_count(g), 30u);
    auto burst = meta_of(g);
    ASSERT_EQ(burst.versions.size(), 30u);
    for (std::size_t v = 0; v < 30; ++v)
        EXPECT_EQ(
            zv::test::read_file(*backups::backup_dir_for(g) / burst.versions[v].snapshot_name()),
            "content " + std::to_string(29 - v));
}

TEST_F(Backups, PruningAndTheIndexShareOneLimit) {
    const fs::path f = root / "f";
    for (int i = 0; i < 4; ++i) {
        put(f, std::string(static_cast<std::size_t>(i + 1), 'x'));
        ASSERT_TRUE(backups::backup_file(f, 3).ok());
    }
    EXPECT_EQ(snapshot_count(f), 3u);
    auto meta = meta_of(f);
    EXPECT_EQ(meta.max_backups, 3u);
    ASSERT_EQ(meta.versions.size(), 3u);
    EXPECT_EQ(meta.versions[0].size, 4u);
    EXPECT_EQ(meta.versions[2].size, 2u);

    // An index that allows more than the limit never lists a pruned snapshot.
    meta.max_backups = 50;
    put(*backups::backup_dir_for(f) / "meta.json", backups::write_meta(meta));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(backups::backup_file(f, 2).ok());
    meta = meta_of(f);
    EXPECT_EQ(meta.versions.size(), 2u);
    for (const auto& v : meta.versions)
        EXPECT_TRUE(fs::exists(*backups::backup_dir_for(f) / v.snapshot_name()));
}

TEST_F(Backups, OddFoldersAreRepairedOrLeftAlone) {
    const fs::path f = root / "f";
    put(f, "now");
    EXPECT_TRUE(backups::backup_file(root / "missing").ok());
    EXPECT_FALSE(fs::exists(backups::backups_base_dir()));

    const fs::path dir = *backups::backup_dir_for(f);
    fs::create_directories(dir);
    for (const char* legacy : {"v0", "v1", "meta.json"}) put(dir / legacy, "old");
    ASSERT_TRUE(backups::backup_file(f).ok());
    EXPECT_FALSE(fs::exists(dir / "v0"));
    EXPECT_FALSE(fs::exists(dir / "v1"));
    EXPECT_EQ(meta_of(f).versions.size(), 1u);

    put(dir / "meta.json", "{not json");
    ASSERT_TRUE(backups::backup_file(f, 7).ok());
    EXPECT_EQ(meta_of(f).versions.size(), 1u);
    EXPECT_EQ(meta_of(f).max_backups, 7u);
    put(dir / "meta.json", "{not json");
    EXPECT_EQ(err_text(run(undo, {{"operation", "list"}, {"path", f.string()}}))
                  .rfind("Execution error: backup: corrupt meta.json: ", 0),
              0u);
}

// A backup folder can come with the project: a link planted at its index, at a snapshot or at
// the folder itself is refused by list and restore alike, and nothing of what it leads to is
// shown or written.
TEST_F(Backups, ReadingBackupsNeverFollowsLinks) {
    zv::test::TempDir outside;
    put(outside / "private", "TOKEN-PRIVATE-1234\n");
    const fs::path f = root.path() / "main.py";
    struct Row {
        const char* name;
        std::function<void(const fs::path& dir, const std::string& snapshot)> plant;
    };
    const Row rows[] = {
        {"meta.json",
         [&](const fs::path& dir, const std::string&) {
             fs::remove(dir / "meta.json");
             fs::create_symlink(outside / "private", dir / "meta.json");
         }},
        {"a snapshot",
         [&](const fs::path& dir, const std::string& snapshot) {
             fs::remove(dir / snapshot);
             fs::create_symlink(outside / "private", dir / snapshot);
         }},
        {"the file's folder",
         [&](const fs::path& dir, const std::string&) {
             fs::rename(dir, outside / "moved");
             fs::create_directory_symlink(outside / "moved", dir);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root.path() / ".zorvinta");
        fs::remove_all(outside / "moved");
        put(f, "print(1)\n");
        ASSERT_TRUE(backups::backup_file(f).ok());
        put(f, "print(2)\n");
        row.plant(*backups::backup_dir_for(f), meta_of(f).versions[0].snapshot_name());
        auto listed = run(undo, {{"operation", "list"}, {"path", f.string()}});
        auto restored = restore(f, 0);
        for (const auto* r : {&listed, &restored}) {
            std::string text = r->ok() ? r->value() : r->error().display();
            EXPECT_EQ(text.find("TOKEN"), std::string::npos) << text;
        }
        EXPECT_FALSE(restored.ok());
        if (std::string(row.name) != "a snapshot") {
            ASSERT_FALSE(listed.ok());
            EXPECT_NE(listed.error().text().find("not followed"), std::string::npos)
                << listed.error().text();
        }
        EXPECT_EQ(zv::test::read_file(f), "print(2)\n");
        EXPECT_EQ(zv::test::read_file(outside / "private"), "TOKEN-PRIVATE-1234\n");
    }
}

TEST_F(Backups, ClearingNeverFollowsLinks) {
    zv::test::TempDir outside;
    put(outside / "keep", "precious");
    const fs::path base = backups::backups_base_dir();
    fs::create_directories(base / "0123456789abcdef");
    fs::create_directory_symlink(outside.path(), base / "link");
    EXPECT_EQ(ok_text(run(undo, {{"operation", "clean"}})), "✅ All backups cleared.");
    EXPECT_TRUE(fs::exists(base));
    EXPECT_TRUE(fs::is_empty(base));
    EXPECT_EQ(zv::test::read_file(outside / "keep"), "precious");

    // A backup folder that is itself a link is refused, not emptied.
    fs::remove(base);
    fs::create_directory_symlink(outside.path(), base);
    EXPECT_NE(err_text(run(undo, {{"operation", "clean"}})).find("is a symbolic link"),
              std::string::npos);
    EXPECT_EQ(zv::test::read_file(outside / "keep"), "precious");
}

TEST_F(Backups, AFailedBackupLeavesTheFileUnchanged) {
    const fs::path f = root / "f.txt";
    put(f, "one");
    fs::create_directories(root / ".zorvinta");
    put(root / ".zorvinta" / "backups", "not a folder");
    WriteFileTool write;
    EditTool edit;
    MultiEditTool multi;
    struct Case {
        const Tool* tool;
        json args;
    } cases[] = {
        {&write, {{"path", f.string()}, {"content", "two"}}},
        {&edit, {{"file_path", f.string()}, {"old_string", "one"}, {"new_string", "two"}}},
        {&multi,
         {{"file_path", f.string()},
          {"operations", json::array({{{"old_string", "one"}, {"new_string", "two"}}})}}},
    };
    for (const auto& c : cases) {
        auto text = err_text(run(*c.tool, c.args));
        EXPECT_EQ(text.rfind("Execution error: backup: failed to create backup dir: ", 0), 0u)
            << text;
        EXPECT_NE(text.find("(the file was left unchanged)"), std::string::npos);
        EXPECT_EQ(zv::test::read_file(f), "one");
    }
    // undo_file refuses to restore over a file it could not back up: here the commit check
    // cannot read the branch that HEAD names.
    fs::remove(root / ".zorvinta" / "backups");
    ASSERT_TRUE(backups::backup_file(f).ok());
    put(f, "current");
    fs::create_directories(root / ".git" / "refs" / "heads" / "x");
    put(root / ".git" / "HEAD", "ref: refs/heads/x\n");
    auto text = err_text(restore(f));
    EXPECT_EQ(
        text.rfind("Execution error: backup git check failed: failed to read .git/refs/heads/x: ",
                   0),
        0u)
        << text;
    EXPECT_EQ(zv::test::read_file(f), "current");
}

// A backup is a copy anyone who reads the project can read: a file the read guard closes, by its
// name or as another name (a hard link) of a key or a credential store, is never copied, and the
// writer's result says why.
TEST_F(Backups, AFileTheReadGuardClosesIsNeverCopied) {
    const auto home = root / "home";
    zv::test::ScopedEnv env("HOME", home.string());
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / ".aws");
    put(home / ".ssh" / "id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    put(home / ".aws" / "credentials", "aws_secret_access_key = k\n");
    put(home / ".netrc", "machine h password p\n");
    const std::vector<std::pair<fs::path, fs::path>> linked = {
        {home / ".ssh" / "id_ed25519", root / "KEY.md"},
        {home / ".aws" / "credentials", root / "aws.md"},
        {home / ".netrc", root / "netrc.txt"},
    };
    WriteFileTool write;
    for (const auto& [secret, name] : linked) {
        SCOPED_TRACE(name.string());
        fs::create_hard_link(secret, name);
        auto text = ok_text(run(write, {{"path", name.string()}, {"content", "# notes\n"}}));
        EXPECT_NE(text.find("(No backup was kept of '" + name.string() +
                            "': it is another name (a hard link or a mount) of a guarded "
                            "credential file."),
                  std::string::npos)
            << text;
        auto dir = backups::backup_dir_for(name);
        ASSERT_TRUE(dir.ok());
        EXPECT_FALSE(fs::exists(*dir));
        // Nor by the backup itself, whoever asks for it.
        ASSERT_TRUE(backups::backup_file(name).ok());
        EXPECT_FALSE(fs::exists(*dir));
    }
    // A file with one name of its own is backed up as ever.
    put(root / "plain.md", "one");
    auto text = ok_text(run(write, {{"path", (root / "plain.md").string()}, {"content", "two"}}));
    EXPECT_EQ(text.find("No backup was kept"), std::string::npos) << text;
    EXPECT_EQ(snapshot_count(root / "plain.md"), 1u);
}

TEST_F(Backups, WithBackupsOffTheResultSaysSo) {
    set_backup_function(nullptr);
    const fs::path f = root / "f.txt";
    WriteFileTool write;
    EXPECT_EQ(
        ok_text(run(write, {{"path", f.string()}, {"content", "new"}})).find("backups are off"),
        std::string::npos);
    EXPECT_NE(ok_text(run(write, {{"path", f.string()}, {"content", "again"}}))
                  .find("\n(File backups are off: no backup of the previous content was kept.)"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(backups::backups_base_dir()));
}

TEST_F(Backups, UndoFileArgumentsAndReplies) {
    const fs::path f = root / "f.txt";
    const std::string p = f.string();
    struct Case {
        json args;
        std::string text;
    } cases[] = {
        {json::object(), "Invalid input: missing 'operation' field"},
        {{{"operation", 3}}, "Invalid input: missing 'operation' field"},
        {{{"operation", "List"}, {"path", p}},
         "Invalid input: unknown operation 'List'. Use 'list', 'restore', or 'clean'."},
        {{{"operation", "list"}, {"path", 4}},
         "Invalid input: missing 'path' field for list operation"},
        {{{"operation", "restore"}}, "Invalid input: missing 'path' field for restore operation"},
        {{{"operation", "restore"}, {"path", p}},
         "Invalid input: No backups found for '" + p +
             "'. Use 'undo_file list' to see available versions."},
    };
    for (const auto& c : cases) EXPECT_EQ(err_text(run(undo, c.args)), c.text) << c.args.dump();
    EXPECT_EQ(list(f), "No backups found for '" + p + "'");
    EXPECT_EQ(ok_text(run(undo, {{"operation", "clean"}, {"path", p}})),
              "✅ Backups cleared for '" + p + "'.");

    put(f, "a");
    ASSERT_TRUE(backups::backup_file(f).ok());
    put(f, "b");
    ASSERT_TRUE(backups::backup_file(f).ok());
    EXPECT_EQ(err_text(restore(f, 2)),
              "Invalid input: Version index 2 out of range (0-1 available). Use 'undo_file list' "
              "to see available versions.");
    // The version is the one the card showed or none: 1.0 is version 1, anything that is not a
    // whole number is refused and the file stays as it is.
    put(f, "c");
    for (json v : {json(-1), json(1.5), json("1"), json(true)}) {
        EXPECT_NE(err_text(restore(f, v)).find("'version' must be a whole number"),
                  std::string::npos)
            << v.dump();
        EXPECT_EQ(zv::test::read_file(f), "c") << v.dump();
        EXPECT_TRUE(undo.argument_fault({{"operation", "restore"}, {"path", p}, {"version", v}}))
            << v.dump();
    }
    ok_text(restore(f, json(1.0)));
    EXPECT_EQ(zv::test::read_file(f), "a");
    // A path that is not text cleans every file's backups.
    EXPECT_EQ(ok_text(run(undo, {{"operation", "clean"}, {"path", 1}})), "✅ All backups cleared.");
    EXPECT_EQ(list(f), "No backups found for '" + p + "'");

    fs::create_directories(*backups::backup_dir_for(f));
    put(*backups::backup_dir_for(f) / "meta.json",
        R"({"file_path":"x","max_backups":1,"versions":[]})");
    EXPECT_EQ(err_text(restore(f, 0)),
              "Invalid input: Version index 0 out of range (0-0 available). Use 'undo_file list' "
              "to see available versions.");
    EXPECT_EQ(undo.category(), ToolCategory::FileWrite);
    EXPECT_EQ(undo.input_schema()["required"], json{"operation"});
}

TEST(BackupFormats, IndexLayoutNamesAndTimes) {
    backups::Meta m{"/p/f", 10, {{1700000000000, 3, "2023-11-14T22:13:20Z", "1700000000000_1"}}};
    EXPECT_EQ(
        backups::write_meta(m),
        "{\n  \"file_path\": \"/p/f\",\n  \"max_backups\": 10,\n  \"versions\": [\n    {\n"
        "      \"timestamp_ms\": 1700000000000,\n      \"size\": 3,\n      \"timestamp_iso\": "
        "\"2023-11-14T22:13:20Z\",\n      \"file\": \"1700000000000_1\"\n    }\n  ]\n}");
    EXPECT_EQ(backups::parse_meta(backups::write_meta(m)).value(), m);
    EXPECT_EQ(backups::write_meta({"", 0, {}}),
              "{\n  \"file_path\": \"\",\n  \"max_backups\": 0,\n  \"versions\": []\n}");
    // An index must not send a restore outside its folder.
    auto hostile = backups::parse_meta(
        R"({"file_path":"x","max_backups":1,"versions":[{"timestamp_ms":5,"size":1,)"
        R"("timestamp_iso":"t","file":"1_/../../etc/passwd"}]})");
    EXPECT_EQ(hostile.value().versions[0].snapshot_name(), "5");
    EXPECT_FALSE(backups::parse_meta(R"({"file_path":"x","max_backups":-1,"versions":[]})").ok());
    EXPECT_FALSE(backups::parse_meta(R"({"file_path":"x","max_backups":1})").ok());

    struct Name {
        const char* name;
        bool snapshot;
    } names[] = {{"1700000000000", true},
                 {"1_1", true},
                 {"12345678901234567890", true},
                 {"123456789012345678901", false},
                 {"_1", false},
                 {"meta.json", false},
                 {"v0", false}};
    for (const auto& n : names) EXPECT_EQ(backups::is_snapshot_name(n.name), n.snapshot) << n.name;

    // The key is the path's text as given: no normalisation.
    EXPECT_NE(*backups::backup_dir_for("/a/b/../c"), *backups::backup_dir_for("/a/c"));
    EXPECT_NE(*backups::backup_dir_for("/a/C"), *backups::backup_dir_for("/a/c"));
    // The first 16 hex digits of SHA-256("/a/c"): folders made before stay found.
    EXPECT_EQ(backups::backup_dir_for("/a/c")->filename(), "61f97427d95425df");
}

}  // namespace
}  // namespace zv::tools
