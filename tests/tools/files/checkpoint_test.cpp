// Checkpoints against real git in throw-away repositories (own HOME, no system configuration) and
// a real persistence actor: create, list, restore, delete, and what each must leave alone.
#include "tools/files/checkpoint.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../test_util.hpp"
#include "persistence/actor.hpp"
#include "persistence/messages.hpp"
#include "platform/git_command.hpp"
#include "platform/process.hpp"
#include "runtime/must_finish.hpp"
#include "support/memory_peak.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/checkpoint_internal.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using nlohmann::json;
using zv::test::read_file;
using zv::test::shell_output;
using zv::test::shell_quoted;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The git a wrapper on PATH hands over to: the one PATH finds before the wrapper is put first.
std::string git_program() {
    auto path = shell_output("command -v git");
    while (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

void write_text(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

// A git on PATH in `bin` that counts its runs in $FAKEGIT_COUNT and, after run number
// $FAKEGIT_KILL_AT, kills the process $ZV_KILL_PID with SIGKILL.
void write_killing_git(const fs::path& bin) {
    fs::create_directories(bin);
    const auto real_git = git_program();
    write_text(bin / "git",
               "#!/bin/sh\n"
               "case \"$*\" in *'config --file'*|*'rev-parse --absolute-git-dir'*) exec " +
                   real_git +
                   " \"$@\";; esac\n"
                   "n=$(cat \"$FAKEGIT_COUNT\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "
                   "\"$FAKEGIT_COUNT\"\n"
                   "[ -n \"$FAKEGIT_LOG\" ] && echo \"$n $*\" >> \"$FAKEGIT_LOG\"\n" +
                   real_git +
                   " \"$@\"; rc=$?\n"
                   "[ \"$n\" = \"$FAKEGIT_KILL_AT\" ] && [ -n \"$ZV_KILL_PID\" ] && kill -9 "
                   "\"$ZV_KILL_PID\"\nexit $rc\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
}

// `target` (absolute) written from the home of the account running the test, `~name/../..`,
// as a setting naming a path may write it.
std::string from_own_home(const fs::path& target) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw) return target.string();
    std::string out = std::string("~") + pw->pw_name;
    for (const auto& part : fs::weakly_canonical(pw->pw_dir).relative_path()) {
        (void)part;
        out += "/..";
    }
    return out + "/" + target.relative_path().string();
}

// How a restore ends when the changes made since went back on top and their auto-save went.
constexpr const char* kBackOnTop =
    "✅ The changes made since the checkpoint are back on top; the auto-save that held them while "
    "the checkpoint was applied was removed from the stash.";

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
    // The tree as it stands, kept to start each round of a killed or failed restore from.
    void save_tree() {
        fs::copy(repo, home / "saved",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    void back_to_saved_tree() {
        fs::remove_all(repo);
        fs::copy(home / "saved", repo,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    // How many git runs one whole restore of `id` makes (the killing git counts them).
    int restore_git_runs(const std::string& id) {
        fs::remove(home / "count");
        EXPECT_TRUE(call({{"operation", "restore"}, {"id", id}}));
        return std::stoi(read_file(home / "count"));
    }
    // A restore of `id` in a child copy of this test binary, killed after its git run `n`.
    void restore_killed_after(const std::string& id, int n) {
        fs::remove(home / "count");
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        shell_output("ZV_KILLED_RESTORE_HOME=" + shell_quoted(home.path().string()) +
                     " ZV_KILLED_RESTORE_ID=" + id + " FAKEGIT_KILL_AT=" + std::to_string(n) + " " +
                     shell_quoted(self) +
                     " --gtest_filter=CheckpointKilledChild.Restore >/dev/null 2>&1");
    }
    ToolResult call(json args) { return run(tool, std::move(args)); }
    std::string create(const std::string& desc) {
        auto text = ok_text(call({{"operation", "create"}, {"description", desc}}));
        auto at = text.find("- ID: ");
        return at == std::string::npos ? "" : text.substr(at + 6, 36);
    }
    std::string index_bytes() { return read_file(repo / ".git/index"); }
    // Everything a restore must leave as it found it when it fails: each file's kind, mode and
    // bytes (a link by its target), the index byte for byte and git's view of the tree.
    std::string tree_state() { return tree_state_of(repo); }
    std::string tree_state_of(const fs::path& dir) {
        std::string out;
        std::vector<fs::path> paths;
        for (auto it = fs::recursive_directory_iterator(dir);
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            paths.push_back(it->path());
        }
        std::sort(paths.begin(), paths.end());
        for (const auto& p : paths) {
            struct stat st {};
            ::lstat(p.c_str(), &st);
            out += p.lexically_relative(dir).string() + " " + std::to_string(st.st_mode) + " ";
            if (S_ISLNK(st.st_mode))
                out += "-> " + fs::read_symlink(p).string();
            else if (S_ISREG(st.st_mode))
                out += read_file(p);
            out += "\n";
        }
        // Without optional locks: the test's own look must not refresh the index it compares.
        auto in_dir = "cd " + shell_quoted(dir.string()) + " && GIT_OPTIONAL_LOCKS=0 git ";
        auto index = shell_output(in_dir + "rev-parse --path-format=absolute --git-path index");
        while (!index.empty() && index.back() == '\n') index.pop_back();
        return out + "index:" + read_file(index) +
               "\nstatus:" + shell_output(in_dir + "status --porcelain --untracked-files=all");
    }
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

// Repository files built to make git grow (a commit-graph chain that is a sparse 3 GB file): the
// checkpoint's git runs under the bound of the program's helpers, and what fails for it says so;
// the tree is left as it was. (Slower layouts are measured by scripts/measure-child-bounds.)
TEST_F(CheckpointTest, HostileRepositoryFilesCostGitABoundedShareOfMemory) {
    commit_base();
    write("a.txt", "changed\n");
    const auto status = git("status --porcelain");
    auto sparse = [](const fs::path& p, std::uintmax_t size) {
        fs::create_directories(p.parent_path());
        std::ofstream(p).close();
        fs::resize_file(p, size);
    };
    struct Case {
        const char* what;
        fs::path file;
    } cases[] = {
        {"a sparse 3 GB commit-graph chain",
         repo / ".git/objects/info/commit-graphs/commit-graph-chain"},
    };
    for (const auto& c : cases) {
        sparse(c.file, 3ull << 30);
        auto r = call({{"operation", "create"}, {"description", "hostile"}});
        fs::remove(c.file);
        if (!r.ok()) {
            auto text = err_text(r);
            if (text.find("needed more than") != std::string::npos)
                EXPECT_NE(text.find("git needed more than 2048 MB"), std::string::npos) << text;
        }
        // (A sanitized build leaves the bound off.)
        if (zv::platform::kChildMemory > 0)
            EXPECT_LT(zv::test::children_peak_rss_bytes(),
                      zv::platform::kChildMemory + (std::size_t(256) << 20))
                << c.what;
        EXPECT_EQ(git("status --porcelain"), status) << c.what;
        EXPECT_EQ(read("a.txt"), "changed\n") << c.what;
    }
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

// A project at the home folder holds the assistant's own folder: its configuration, sign-in
// and sessions are neither saved into a checkpoint nor put back or set aside by a restore.
TEST_F(CheckpointTest, TheAssistantsOwnFolderIsNoPartOfACheckpoint) {
    ScopedEnv at_home{"HOME", repo.string()};
    commit_base();
    write(".zorvinta/config.toml", "# v1\n");
    write(".zorvinta/auth.json", "{\"access_token\":\"tokv1\"}");
    write("a.txt", "a changed\n");
    auto id = create("cp");
    const std::string saved = git("stash show --include-untracked --name-only stash@{0}");
    EXPECT_EQ(saved.find(".zorvinta"), std::string::npos) << saved;
    EXPECT_NE(saved.find("a.txt"), std::string::npos) << saved;

    write(".zorvinta/config.toml", "# v2 (the user's)\n");
    write(".zorvinta/auth.json", "{\"access_token\":\"tokv2\"}");
    git("checkout -q -- a.txt");
    ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read("a.txt"), "a changed\n");
    EXPECT_EQ(read(".zorvinta/config.toml"), "# v2 (the user's)\n");
    EXPECT_EQ(read(".zorvinta/auth.json"), "{\"access_token\":\"tokv2\"}");
}

// A checkpoint is a copy anyone who can read the repository can read: the credential stores the
// read guard closes are left out however the project's folder is named (a name with glob magic
// in it is taken as it is), and so is another name (a hard link) of a key, by what the file is,
// with the reason in the answer.
TEST_F(CheckpointTest, NoCredentialIsStoredWhateverTheFolderIsNamed) {
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_ed25519") << "PRIVATE KEY\n";
    commit_base();
    for (const std::string folder : {"proj[1]", "p*j", "p?j"}) {
        SCOPED_TRACE(folder);
        write(folder + "/note.txt", "n1\n");
        git("add -A && git commit -qm " + shell_quoted(folder));
        write(folder + "/note.txt", "n2\n");
        write(folder + "/.ssh/id_rsa", "PRIVATE KEY\n");
        write(folder + "/.aws/credentials", "aws_secret_access_key = k\n");
        write(folder + "/id_ed25519", "PRIVATE KEY\n");
        fs::create_hard_link(home / ".ssh" / "id_ed25519", repo / folder / "KEY.md");
        init_checkpoint_context(db->tx, project, "s1", (repo / folder).string());
        auto text = ok_text(call({{"operation", "create"}, {"description", "cp"}}));
        EXPECT_NE(text.find("- Left out (the read guard closes them, and a checkpoint is a copy):"
                            "\n  - " +
                            folder +
                            "/KEY.md: it is another name (a hard link or a mount) of a "
                            "guarded credential file"),
                  std::string::npos)
            << text;
        const std::string saved = git("stash show --name-only stash@{0}");
        EXPECT_NE(saved.find(folder + "/note.txt"), std::string::npos) << saved;
        for (const char* secret : {".ssh", ".aws", "id_ed25519", "KEY.md"})
            EXPECT_EQ(saved.find(secret), std::string::npos) << secret << " in\n" << saved;
        fs::remove_all(repo / folder);
        git("checkout -q -- .");
    }
    // Where the project's place in its repository cannot be told, nothing is taken for it.
    fs::create_directories(home / "plain");
    EXPECT_FALSE(project_pathspec(home / "plain", GitOptions{}).ok());
}

// git never hashes a guarded file into its object store, on any road: not while the
// checkpoint is made (before anything is left out of it), nor in the auto-save a restore makes.
// The key is known by what it is, a second name of ~/.ssh/id_ed25519, whatever it is called.
TEST_F(CheckpointTest, NoGuardedFileReachesTheObjectStore) {
    const std::string secret = "SECRET-KEY-BYTES-7Q3";
    fs::create_directories(home / ".ssh");
    std::ofstream(home / ".ssh" / "id_ed25519") << secret << "\n";
    commit_base();
    for (const std::string folder : {"", "sub"}) {
        SCOPED_TRACE("project at '" + folder + "'");
        const auto ws = folder.empty() ? repo : repo / folder;
        const std::string shown = folder.empty() ? "KEY.md" : folder + "/KEY.md";
        if (!folder.empty()) {
            write(folder + "/s.txt", "s1\n");
            git("add -A && git commit -qm sub");
        }
        init_checkpoint_context(db->tx, project, "s1", ws.string());
        fs::create_hard_link(home / ".ssh" / "id_ed25519", ws / "KEY.md");
        std::ofstream(ws / "note.txt") << "n1\n";
        auto text = ok_text(call({{"operation", "create"}, {"description", "cp"}}));
        EXPECT_NE(text.find("\n  - " + shown + ": it is another name"), std::string::npos) << text;
        auto id = text.substr(text.find("- ID: ") + 6, 36);
        auto objects = [&] { return git("cat-file --batch-all-objects --batch"); };
        EXPECT_EQ(objects().find(secret), std::string::npos) << "after create";

        std::ofstream(ws / "note.txt") << "n2\n";
        auto restored = call({{"operation", "restore"}, {"id", id}});
        auto said = restored.ok() ? restored.value() : restored.error().display();
        EXPECT_NE(said.find("Left out of the auto-save"), std::string::npos) << said;
        EXPECT_NE(said.find("\n  - KEY.md: it is another name"), std::string::npos) << said;
        EXPECT_EQ(objects().find(secret), std::string::npos) << "after restore";
        EXPECT_EQ(read_file(ws / "KEY.md"), secret + "\n");
        struct stat st {};
        ASSERT_EQ(::stat((ws / "KEY.md").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 2u);
        fs::remove(ws / "KEY.md");
        fs::remove(ws / "note.txt");
        git("stash clear");
    }
}

// A key given a tracked file's name since the checkpoint is set aside during a restore as another
// name of itself, never copied: whether the restore fails or not, the name leads to the key
// itself afterwards and no copy of its bytes is left beside the repository.
TEST_F(CheckpointTest, ARestoreNeverCopiesAKeyItSetsAside) {
    const std::string secret = "SECRET-KEY-BYTES-9Z4";
    fs::create_directories(home / ".ssh");
    const auto key = home / ".ssh" / "id_ed25519";
    std::ofstream(key) << secret << "\n";
    commit_base();
    write("KEY.md", "notes at the base\n");
    git("add KEY.md && git commit -qm key");
    write("KEY.md", "notes at the checkpoint\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    fs::remove(repo / "KEY.md");
    fs::create_hard_link(key, repo / "KEY.md");
    // A git that notes, at each run, which files of the restore's record hold the key's bytes.
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    const auto real_git = git_program();
    const auto seen = home / "seen";
    write_text(bin / "git", "#!/bin/sh\nfor f in " + (repo / ".git").string() +
                                "/zv-restore-*/*; do grep -q " + secret +
                                " \"$f\" 2>/dev/null && stat -c %i \"$f\" >> " + seen.string() +
                                "; done\nexec " + real_git + " \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
    auto r = call({{"operation", "restore"}, {"id", id}});
    const auto said = r.ok() ? r.value() : r.error().display();
    // The record held the key while the restore ran, as the key itself: no copy of its bytes.
    const auto inodes = read_file(seen);
    ASSERT_FALSE(inodes.empty()) << said;
    struct stat key_st {};
    ASSERT_EQ(::stat(key.c_str(), &key_st), 0);
    std::istringstream each(inodes);
    for (std::string ino; std::getline(each, ino);) EXPECT_EQ(ino, std::to_string(key_st.st_ino));
    struct stat at {
    }, k{};
    ASSERT_EQ(::stat((repo / "KEY.md").c_str(), &at), 0);
    ASSERT_EQ(::stat(key.c_str(), &k), 0);
    EXPECT_EQ(at.st_ino, k.st_ino) << said;
    EXPECT_EQ(read_file(key), secret + "\n");
    for (const auto& e : fs::recursive_directory_iterator(repo / ".git")) {
        if (!e.is_regular_file() || e.path().string().find("/objects/") != std::string::npos)
            continue;
        EXPECT_EQ(read_file(e.path()).find(secret), std::string::npos) << e.path() << "\n" << said;
    }
    EXPECT_EQ(git("cat-file --batch-all-objects --batch").find(secret), std::string::npos);
}

// A restore gives modes back only through the project's own folders: a folder that was a link at
// the checkpoint, a real folder at the restore, is a link again afterwards, and the mode recorded
// for a file in the real folder never reaches the file the link leads to.
TEST_F(CheckpointTest, ARestoreChangesNoModeThroughALink) {
    const auto outside = home / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / ".bashrc") << "x\n";
    fs::permissions(outside / ".bashrc", fs::perms(0644));
    commit_base();
    fs::create_directory_symlink(outside, repo / "h");
    git("add -A && git commit -qm link");
    write("a.txt", "changed\n");
    auto id = create("cp");
    ASSERT_FALSE(id.empty());
    fs::remove(repo / "h");
    write("h/.bashrc", "x\n");
    fs::permissions(repo / "h" / ".bashrc", fs::perms(0666));
    (void)call({{"operation", "restore"}, {"id", id}});
    struct stat st {};
    ASSERT_EQ(::stat((outside / ".bashrc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A mode is the file's, not the name's: a tracked file made another name of a file outside the
// project (same bytes, so git sees no change) keeps that file's mode, and the answer says why.
TEST_F(CheckpointTest, ARestoreChangesNoModeOfAFileWithOtherNames) {
    const auto outside = home / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / ".bashrc") << "# rc\n";
    fs::permissions(outside / ".bashrc", fs::perms(0644));
    commit_base();
    write("x.sh", "# rc\n");
    fs::permissions(repo / "x.sh", fs::perms(0666));
    git("add -A && git commit -qm x");
    write("a.txt", "changed\n");
    auto id = create("cp");
    ASSERT_FALSE(id.empty());
    fs::remove(repo / "x.sh");
    fs::create_hard_link(outside / ".bashrc", repo / "x.sh");
    auto result = call({{"operation", "restore"}, {"id", id}});
    auto text = result.ok() ? result.value() : result.error().display();
    struct stat st {};
    ASSERT_EQ(::stat((outside / ".bashrc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << text;
    // Not the checkpoint's file: kept as it is now, and named since its mode moved.
    EXPECT_NE(text.find("so kept as they are now: x.sh"), std::string::npos) << text;
    EXPECT_EQ(read("a.txt"), "changed\n");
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
    // Where the checkpoint's entry stands once the auto-save is gone again.
    EXPECT_NE(text.find("- Stash: stash@{0}\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(std::string("\n\n") + kBackOnTop)) << text;
    EXPECT_EQ(read("a.txt"), "checkpoint a\n");
    EXPECT_EQ(read("b.txt"), "user b\n");
    EXPECT_EQ(index_bytes(), index);
    EXPECT_EQ(git("stash list").find("auto-save"), std::string::npos);

    // The same lines changed otherwise since collide: the file keeps the checkpoint's version,
    // the auto-save stays, and the answer's first line says the restore stopped short there; it
    // names the file and the auto-save, and how to bring the file back.
    git("checkout -q -- a.txt && git reset -q");
    write("a.txt", "user a\n");
    text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read("a.txt"), "checkpoint a\n");
    auto first_line = text.substr(0, text.find('\n'));
    EXPECT_EQ(first_line,
              "⚠️ Checkpoint restored, except where the changes made since collide "
              "with it: `" +
                  id + "`")
        << text;
    EXPECT_NE(text.find("- Collided (the checkpoint's version is in the tree; yours is kept in the "
                        "stash as `zv-cp-auto-save-"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("`): a.txt\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Checkpoint restored: `"), std::string::npos) << text;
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
        EXPECT_TRUE(result.value().ends_with(kBackOnTop)) << c.what;
        for (const auto& [file, content] : c.expect) EXPECT_EQ(read(file), content) << c.what;
        EXPECT_EQ(read("notes.txt"), "untracked at the checkpoint\n") << c.what;
        EXPECT_EQ(index_bytes(), index) << c.what;
        EXPECT_EQ(git("status --porcelain --untracked-files=all -- notes.txt new.txt").find("A "),
                  std::string::npos)
            << c.what;  // untracked, not staged
        EXPECT_EQ(git("stash list").find("auto-save"), std::string::npos) << c.what;
    }
}

TEST_F(CheckpointTest, AFileTheCheckpointDidNotChangeGoneSinceIsNamedAsKept) {
    commit_base();
    write("a.txt", "changed\n");
    auto id = create("cp");
    git("checkout -q -- a.txt");
    // A row that remembers a file the entry never held.
    auto row = zv::persistence::ask(db->tx, zv::persistence::msg::GetCheckpoint{id, {}}, 30s);
    ASSERT_TRUE(row && *row);
    auto hashes = json::parse((*row)->file_hashes);
    EXPECT_EQ(hashes.size(), 4u);  // a, b, gone, and the entry's commit
    EXPECT_EQ(hashes[""]["commit"], git("stash list --format=%H").substr(0, 40));
    fs::remove(repo / "gone.txt");
    git("commit -qam 'drop gone'");
    // A file the checkpoint did not change, gone since: named as kept, never written.
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_TRUE(text.starts_with("✅ Checkpoint restored")) << text;
    EXPECT_NE(text.find("so kept as they are now: gone.txt."), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(repo / "gone.txt"));
}

// The record keeps a name that is not UTF-8 with U+FFFD for its odd bytes: the check finds the
// file by that form, not "missing".
TEST_F(CheckpointTest, ANameThatIsNotUtf8IsCheckedLikeAnyOther) {
    commit_base();
    write(
        "bad\xff"
        "byte.txt",
        "one\n");
    git("add -A");
    git("commit -qm odd");
    write(
        "bad\xff"
        "byte.txt",
        "cp\n");
    const auto id = create("odd name");
    write(
        "bad\xff"
        "byte.txt",
        "one\n");
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(text.find("Integrity check"), std::string::npos) << text;
    EXPECT_EQ(read("bad\xff"
                   "byte.txt"),
              "cp\n");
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
    // A link's digest is marked as a link's: never the digest of a file holding its target.
    EXPECT_NE(hashes->at("link"), cases[1].digest);
    EXPECT_EQ(hashes->at("link"), link_digest("abc"));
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
    // The checkpoint is the workspace's: a file of the repository outside it is neither saved
    // nor put back.
    EXPECT_EQ(read("a.txt"), "a1\nline2\n");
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
    EXPECT_EQ(ok_text(call({{"operation", "delete"}, {"id", first}})),
              "✅ Checkpoint deleted: `" + first + "`\nStash already removed from git.");
    EXPECT_NE(git("stash list").find("mine mentions"), std::string::npos);
    for (const auto& gone : {first, second}) {
        EXPECT_EQ(err_text(call({{"operation", "restore"}, {"id", gone}})),
                  "Execution error: Checkpoint '" + gone +
                      "' not found in database — has it been deleted?");
        EXPECT_EQ(err_text(call({{"operation", "delete"}, {"id", gone}})),
                  "Execution error: Checkpoint '" + gone +
                      "' not found in database — has it been deleted?");
    }
    // git cannot look at the stash (an object store it would wait on): nothing is deleted, and
    // the checkpoint is still listed.
    git("checkout -q -- a.txt");
    write("b.txt", "three\n");
    auto third = create("third");
    ASSERT_EQ(third.size(), 36u);
    fs::create_directories(home / "store/pack");
    ASSERT_EQ(::mkfifo((home / "store/pack/pack-1.idx").c_str(), 0600), 0);
    write_text(repo / ".git/objects/info/alternates", (home / "store").string() + "\n");
    const auto refused = err_text(call({{"operation", "delete"}, {"id", third}}));
    EXPECT_NE(refused.find("Cannot delete checkpoint '" + third + "'"), std::string::npos)
        << refused;
    EXPECT_NE(refused.find("nothing was deleted"), std::string::npos) << refused;
    fs::remove(repo / ".git/objects/info/alternates");
    EXPECT_NE(ok_text(call({{"operation", "list"}})).find(third), std::string::npos);
    EXPECT_NE(git("stash list").find("zv-cp:" + third), std::string::npos);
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

// Everyday settings of a repository (numbers, booleans and enumerations git checks) leave every
// step working: a checkpoint counts its file and bytes, the list shows them, and a restore of
// later work puts that work back on top.
TEST_F(CheckpointTest, EverydayRepositorySettingsKeepCheckpointsWorking) {
    const std::pair<const char*, const char*> settings[] = {
        {"diff.renameLimit", "5000"},
        {"merge.conflictStyle", "diff3"},
        {"merge.conflictStyle", "zdiff3"},
        {"diff.algorithm", "histogram"},
        {"diff.algorithm", "patience"},
        {"status.showUntrackedFiles", "no"},
        {"status.short", "true"},
        {"status.branch", "true"},
        {"status.renames", "false"},
        {"core.autocrlf", "input"},
        {"core.autocrlf", "true"},
        {"core.filemode", "false"},
        {"core.ignoreCase", "true"},
        {"core.quotePath", "false"},
        {"core.safecrlf", "warn"},
        {"core.eol", "lf"},
        {"core.compression", "9"},
        {"core.bigFileThreshold", "1m"},
        {"core.abbrev", "12"},
        {"core.whitespace", "trailing-space"},
        {"core.checkStat", "minimal"},
        {"core.trustctime", "false"},
        {"core.untrackedCache", "true"},
        {"core.commentChar", ";"},
        {"rerere.enabled", "true"},
        {"rerere.autoUpdate", "true"},
        {"commit.gpgSign", "true"},
        {"tag.gpgSign", "true"},
        {"commit.verbose", "true"},
        {"pull.rebase", "true"},
        {"pull.ff", "only"},
        {"push.default", "simple"},
        {"fetch.prune", "true"},
        {"color.ui", "always"},
        {"color.diff", "always"},
        {"color.status", "always"},
        {"init.defaultBranch", "trunk"},
        {"diff.noprefix", "true"},
        {"diff.mnemonicPrefix", "true"},
        {"diff.renames", "copies"},
        {"diff.colorMoved", "zebra"},
        {"diff.context", "1"},
        {"diff.relative", "true"},
        {"merge.renames", "false"},
        {"merge.ff", "false"},
        {"stash.showPatch", "true"},
        {"stash.showIncludeUntracked", "true"},
        {"log.date", "iso"},
        {"log.decorate", "full"},
        {"format.pretty", "oneline"},
        {"apply.whitespace", "error"},
        {"index.version", "4"},
        {"feature.manyFiles", "true"},
        {"transfer.fsckObjects", "true"},
        {"submodule.recurse", "true"},
        {"protocol.version", "2"},
        {"rebase.autoStash", "true"},
        {"help.autocorrect", "1"},
    };
    commit_base();
    auto plain = [](std::string s) {
        std::erase(s, '\r');
        return s;
    };
    for (const auto& [key, value] : settings) {
        SCOPED_TRACE(std::string(key) + " = " + value);
        git("reset -q --hard && git clean -qfdx && git stash clear");
        git(std::string("config ") + key + " " + shell_quoted(value));
        write("a.txt", "a1\nline2\ncheckpoint\n");
        auto made = ok_text(call({{"operation", "create"}, {"description", "cp"}}));
        EXPECT_NE(made.find("- Files affected: 1\n- Size: "), std::string::npos) << made;
        EXPECT_EQ(made.find("- Size: 0 bytes"), std::string::npos) << made;
        auto id = made.substr(made.find("- ID: ") + 6, 36);
        auto listed = ok_text(call({{"operation", "list"}}));
        EXPECT_NE(listed.find("`" + id + "`"), std::string::npos);
        EXPECT_NE(listed.find("📁 1 files, "), std::string::npos) << listed;
        // Later work on another file and a new untracked one, then the restore.
        git("checkout -q -- a.txt");
        write("b.txt", "b1\nlater\n");
        write("later.txt", "later\n");
        auto restored = call({{"operation", "restore"}, {"id", id}});
        ASSERT_TRUE(restored) << err_text(restored);
        EXPECT_TRUE(restored.value().ends_with(kBackOnTop)) << restored.value();
        EXPECT_EQ(plain(read("a.txt")), "a1\nline2\ncheckpoint\n");
        EXPECT_EQ(plain(read("b.txt")), "b1\nlater\n");
        EXPECT_EQ(plain(read("later.txt")), "later\n");
        git(std::string("config --unset-all ") + key);
        // The checkpoint row of this round is not needed by the next.
        call({{"operation", "delete"}, {"id", id}});
    }
}

// The user's own global configuration applies as when the user runs git: a filter the user
// installed (as git-lfs does), the user's ignore file, an address rewrite.
TEST_F(CheckpointTest, TheUsersGlobalConfigurationApplies) {
    write_text(home / ".gitconfig",
               "[filter \"lfsish\"]\n\tclean = sed s/^/pointer:/\n\tsmudge = sed s/^pointer://\n"
               "\trequired = true\n[core]\n\texcludesFile = ~/ignore-everywhere\n"
               "[url \"https://example.com/\"]\n\tinsteadOf = ex:\n");
    write_text(home / "ignore-everywhere", "secret.env\n");
    write(".gitattributes", "*.bin filter=lfsish\n");
    write("big.bin", "the real content\n");
    write("a.txt", "a\n");
    git("add -A && git commit -qm base");
    EXPECT_EQ(git("show HEAD:big.bin"), "pointer:the real content\n");
    write("big.bin", "the real content, changed\n");
    write("secret.env", "KEY=1\n");
    auto id = create("with the user's filter");
    ASSERT_EQ(id.size(), 36u);
    // The filter ran, as git add runs it: the entry holds what HEAD holds, a pointer.
    EXPECT_EQ(git("show stash@{0}:big.bin"), "pointer:the real content, changed\n");
    EXPECT_EQ(git("ls-tree -r --name-only stash@{0}^3 2>/dev/null").find("secret.env"),
              std::string::npos);
    git("remote add origin ex:project");
    auto url = zv::platform::run_git_command(repo, {"remote", "get-url", "origin"});
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url.value().out, "https://example.com/project\n");
}

// A restore that fails at any step leaves the work tree, the index and the untracked files
// exactly as they were, and says git's reason, the files and the stash.
TEST_F(CheckpointTest, AFailedRestoreChangesNothing) {
    struct Case {
        const char* what;
        std::function<std::string()> prepare;  // makes the checkpoint and the later work
        const char* reason;                    // in git's words
        const char* files;
    };
    const Case cases[] = {
        {"over a later commit changing the same line",
         [&] {
             write("f", "one\ntwo\n");
             git("add f && git commit -qm f");
             write("f", "one CHECKPOINT\ntwo\n");
             auto id = create("cp");
             git("checkout -q -- f");
             write("f", "one COMMITTED\ntwo\n");
             git("commit -qam later");
             write("f", "one COMMITTED\ntwo\nadded line\n");
             write("notes.txt", "notes\n");
             git("add notes.txt");
             return id;
         },
         "Merge conflict in f", "\nFiles: f\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        git("reset -q --hard && git clean -qfdx && git stash clear");
        fs::remove(repo / "f");
        commit_base();
        auto id = c.prepare();
        ASSERT_EQ(id.size(), 36u);
        auto before = tree_state();
        auto text = err_text(call({{"operation", "restore"}, {"id", id}}));
        EXPECT_TRUE(
            text.starts_with("Execution error: Failed to restore checkpoint: git stash "
                             "failed: "))
            << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_NE(text.find(c.files), std::string::npos) << text;
        EXPECT_NE(text.find("Nothing was changed"), std::string::npos) << text;
        // The tree is back byte for byte: no copy of the changes is left in the stash.
        EXPECT_EQ(text.find("zv-cp-auto-save-"), std::string::npos) << text;
        EXPECT_EQ(tree_state(), before);
        EXPECT_EQ(git("stash list").find("zv-cp-auto-save-"), std::string::npos);
        git("reset -q --hard && git clean -qfdx");
    }
}

// A folder replaced by a link since the checkpoint: git would neither set aside nor put back what
// lies beyond it. Refused before anything changes, with no record left for a later start to
// act on; new work written after it is never touched.
TEST_F(CheckpointTest, AFolderReplacedByALinkIsRefusedAndLeavesNoRecord) {
    commit_base();
    write("d/x.txt", "x\n");
    git("add d && git commit -qm d");
    write("d/x.txt", "x at the checkpoint\n");
    write("a.txt", "a at the checkpoint\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    const fs::path outside = home / "outdir";
    fs::create_directories(outside);
    fs::remove_all(repo / "d");
    fs::create_directory_symlink(outside, repo / "d");
    write("a.txt", "later work\n");
    const auto before = tree_state();
    const auto text = err_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_NE(text.find("lies beyond the link 'd'"), std::string::npos) << text;
    EXPECT_NE(text.find("Nothing was changed"), std::string::npos) << text;
    EXPECT_EQ(tree_state(), before);
    EXPECT_TRUE(fs::is_empty(outside));
    for (const auto& e : fs::directory_iterator(repo / ".git"))
        EXPECT_FALSE(e.path().filename().string().starts_with("zv-restore-")) << e.path();
}

// A restore that puts back what it set aside keeps each file as it was: a link stays a link, a
// private file stays private, and a name that is not UTF-8 is a file like any other.
TEST_F(CheckpointTest, WhatARestoreSetsAsideComesBackAsItWas) {
    commit_base();
    fs::create_symlink("target.py", repo / "link.py");
    write("locked.txt", "private\n");
    fs::permissions(repo / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
    write("a.txt", "checkpoint\n");
    auto id = create("cp");
    // Right after the checkpoint: a clean restore, nothing left in the stash.
    auto before = tree_state();
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(tree_state(), before) << text;
    EXPECT_EQ(git("stash list").find("auto-save"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(repo / "link.py"));
    EXPECT_EQ(fs::status(repo / "locked.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // A later untracked file whose name is not UTF-8.
    const std::string odd = "caf\xe9.txt";
    write(odd, "later\n");
    write("later.txt", "later too\n");
    text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read(odd), "later\n") << text;
    EXPECT_EQ(read("later.txt"), "later too\n");
    EXPECT_EQ(git("stash list").find("auto-save"), std::string::npos);
}

// A checkpoint inside a submodule: the core.worktree git writes for it is no refusal.
TEST_F(CheckpointTest, ASubmoduleIsARepositoryLikeAnyOther) {
    commit_base();
    fs::path lib = home / "lib";
    fs::create_directories(lib);
    git("init -q -b main && git config user.name T && git config user.email t@e.x && echo x > "
        "x.c && git add -A && git commit -qm lib",
        lib);
    git("-c protocol.file.allow=always submodule add -q " + shell_quoted(lib.string()) +
        " lib && git commit -qm sub");
    ASSERT_NE(read_file(repo / ".git/modules/lib/config").find("worktree"), std::string::npos);
    init_checkpoint_context(db->tx, project, "s1", (repo / "lib").string());
    write("lib/x.c", "y\n");
    auto made = ok_text(call({{"operation", "create"}, {"description", "in the submodule"}}));
    EXPECT_NE(made.find("- Files affected: 1\n"), std::string::npos) << made;
    auto id = made.substr(made.find("- ID: ") + 6, 36);
    git("checkout -q -- x.c", repo / "lib");
    ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read("lib/x.c"), "y\n");
}

// A folder that is itself a repository's files (HEAD, objects, refs) is the repository git uses
// for every folder beneath it that has no `.git`: its settings are judged like any `.git`'s, so
// its filter runs nothing and its core.worktree refuses the checkpoint.
TEST_F(CheckpointTest, AFolderThatIsARepositorysFilesIsJudgedToo) {
    fs::path outer = home / "outer";
    fs::create_directories(outer);
    git("init -q --bare " + shell_quoted(outer.string()), home.path());
    git("config core.bare false && git config core.worktree " +
            shell_quoted((outer / "work").string()) +
            " && git config filter.x.clean \"sh -c 'echo RAN >> " +
            shell_quoted((home / "ran").string()) + "; cat'\"",
        outer);
    fs::create_directories(outer / "work");
    write_text(outer / "work/.gitattributes", "* filter=x\n");
    write_text(outer / "work/a.txt", "hello\n");
    git("add -A && git -c user.name=T -c user.email=t@e.x commit -qm init", outer / "work");
    fs::remove(home / "ran");
    write_text(outer / "work/a.txt", "more\n");
    init_checkpoint_context(db->tx, project, "s1", (outer / "work").string());
    auto text = err_text(call({{"operation", "create"}, {"description", "d"}}));
    EXPECT_NE(text.find("core.worktree"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(home / "ran"));
}

// An ignored file standing where the checkpoint puts a folder: git would remove it to make the
// folder, and no stash keeps ignored files. The restore is refused and nothing changes.
TEST_F(CheckpointTest, AnIgnoredFileWhereTheCheckpointPutsAFolderIsKept) {
    commit_base();
    fs::create_directories(repo / "new");
    write("new/x.txt", "cp\n");
    auto id = create("cp");
    fs::remove_all(repo / "new");
    write("new", "precious\n");
    write_text(repo / ".git/info/exclude", "new\n");
    write("a.txt", "later\n");
    auto before = tree_state();
    auto text = err_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_NE(text.find("the ignored file 'new' stands where the checkpoint puts 'new/x.txt'"),
              std::string::npos)
        << text;
    EXPECT_EQ(read("new"), "precious\n");
    EXPECT_EQ(tree_state(), before);
}

// A repository owned by another account (a shared mount, a container volume): git refuses it as
// the user's git does, and the user's own safe.directory lets it in.
TEST_F(CheckpointTest, AnotherAccountsRepositoryUnderTheUsersSafeDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to hand the folder to another account";
    commit_base();
    write("a.txt", "changed\n");
    git("config --global --unset-all safe.directory; true");
    ASSERT_EQ(::system(("chown -R 54321:54321 " + shell_quoted(repo.string())).c_str()), 0);
    auto refused = err_text(call({{"operation", "create"}, {"description", "d"}}));
    EXPECT_NE(refused.find("dubious ownership"), std::string::npos) << refused;
    write_text(home / ".gitconfig", "[safe]\n\tdirectory = *\n");
    EXPECT_EQ(create("allowed by the user").size(), 36u);
}

// Files of the repository that are not what they say: a FIFO an include names, a FIFO or a
// device where git keeps a file, a sparse index of gigabytes. Each is refused at once with its
// name; nothing is copied and no git call waits.
TEST_F(CheckpointTest, RepositoryFilesThatLieAreRefused) {
    commit_base();
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* says;
    };
    const Case cases[] = {
        {"a FIFO an include names",
         [&] {
             ASSERT_EQ(::mkfifo((repo / ".git/evil.fifo").c_str(), 0600), 0);
             git("config --file .git/config include.path evil.fifo");
         },
         "evil.fifo' (included by "},
        {"a FIFO an includeIf names",
         [&] {
             ASSERT_EQ(::mkfifo((repo / ".git/evil.fifo").c_str(), 0600), 0);
             git("config --file .git/config includeIf.gitdir:/.path evil.fifo");
         },
         "is not a regular file (FIFO)"},
        // An include written from a user's home (`~name/`), as git expands it.
        {"a FIFO an include names from a user's home",
         [&] {
             ASSERT_EQ(::mkfifo((repo / ".git/evil.fifo").c_str(), 0600), 0);
             git("config --file .git/config include.path " +
                 shell_quoted(from_own_home(repo / ".git/evil.fifo")));
         },
         "evil.fifo' (included by "},
        {"an include from the home of no user",
         [&] { git("config --file .git/config include.path '~no-such-user-here/x.cfg'"); },
         "include.path = '~no-such-user-here/x.cfg' in "},
        {"an include beneath git's installation",
         [&] { git("config --file .git/config include.path '%(prefix)/x.cfg'"); },
         "beneath git's installation prefix"},
        {"a FIFO as the attributes file",
         [&] {
             ASSERT_EQ(::mkfifo((repo / ".git/evil.fifo").c_str(), 0600), 0);
             git("config --file .git/config core.attributesFile .git/evil.fifo");
         },
         "is not a regular file (FIFO)"},
        {"a FIFO as HEAD",
         [&] {
             fs::rename(repo / ".git/HEAD", repo / ".git/HEAD.real");
             ASSERT_EQ(::mkfifo((repo / ".git/HEAD").c_str(), 0600), 0);
         },
         "(HEAD) is not a regular file (FIFO)"},
        {"a device as the index",
         [&] {
             fs::remove(repo / ".git/index");
             fs::create_symlink("/dev/zero", repo / ".git/index");
         },
         "(the index) is not a regular file (character device)"},
        {"a sparse index of 3 GiB", [&] { fs::resize_file(repo / ".git/index", 3ull << 30); },
         "is larger than the 512 MiB limit"},
        // Any file of the repository git may open, not only those named above.
        {"a FIFO as the alternates file",
         [&] {
             fs::create_directories(repo / ".git/objects/info");
             ASSERT_EQ(::mkfifo((repo / ".git/objects/info/alternates").c_str(), 0600), 0);
         },
         "objects/info/alternates' is not a regular file (FIFO)"},
        {"a FIFO as the shallow file",
         [&] { ASSERT_EQ(::mkfifo((repo / ".git/shallow").c_str(), 0600), 0); },
         "shallow' is not a regular file (FIFO)"},
        {"a FIFO as the stash's log",
         [&] {
             fs::create_directories(repo / ".git/logs/refs");
             ASSERT_EQ(::mkfifo((repo / ".git/logs/refs/stash").c_str(), 0600), 0);
         },
         "logs/refs/stash' is not a regular file (FIFO)"},
    };
    const auto saved_index = index_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("a.txt", "changed\n");
        c.spoil();
        auto text = err_text(call({{"operation", "create"}, {"description", "d"}}));
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        // Put the repository right again.
        fs::remove(repo / ".git/evil.fifo");
        for (auto f : {".git/objects/info/alternates", ".git/shallow", ".git/logs/refs/stash"})
            if (fs::is_fifo(fs::symlink_status(repo / f))) fs::remove(repo / f);
        if (fs::exists(repo / ".git/HEAD.real")) {
            fs::remove(repo / ".git/HEAD");
            fs::rename(repo / ".git/HEAD.real", repo / ".git/HEAD");
        }
        fs::remove(repo / ".git/index");
        std::ofstream(repo / ".git/index", std::ios::binary) << saved_index;
        {
            // git refuses to touch a file whose include it cannot expand: drop it as text.
            std::string cfg = read_file(repo / ".git/config");
            if (auto at = cfg.find("\tpath = ~no-such-user-here/x.cfg\n"); at != std::string::npos)
                cfg.erase(at, std::string("\tpath = ~no-such-user-here/x.cfg\n").size());
            write_text(repo / ".git/config", cfg);
        }
        git("config --file .git/config --unset include.path; git config --file .git/config "
            "--unset includeIf.gitdir:/.path; git config --file .git/config --unset "
            "core.attributesFile; true");
        EXPECT_EQ(git("stash list"), "");
    }
    // No copy of the index past its bound (another test's copy may be there meanwhile).
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
        if (!e.path().filename().string().starts_with("zvt-cp-")) continue;
        std::error_code ec;
        const auto copy = fs::is_directory(e.path(), ec) ? e.path() / "index" : e.path();
        const auto size = fs::file_size(copy, ec);
        EXPECT_FALSE(!ec && size > (1u << 20)) << copy;
    }
}

// A call cancelled before its entry is stored stores nothing, and one cancelled while it runs
// leaves no entry behind either.
TEST_F(CheckpointTest, ACancelledCheckpointStoresNothing) {
    commit_base();
    write("a.txt", "changed\n");
    // The temporary index is made in a folder of the test's own, where it is seen at once.
    const fs::path tmp = home / "tmp";
    fs::create_directories(tmp);
    ScopedEnv tmpdir{"TMPDIR", tmp.string()};
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "cancelled before" : "cancelled while it runs");
        zv::CancelFlag flag;
        std::atomic<bool> caught{before};
        std::atomic<bool> done{false};
        std::jthread esc;
        if (before)
            flag.cancel();
        else
            esc = std::jthread([&] {
                // Once the temporary index is being made, the call is well under way.
                while (!done) {
                    for (const auto& e : fs::directory_iterator(tmp))
                        if (e.path().filename().string().starts_with("zvt-cp-")) {
                            caught = true;
                            flag.cancel();
                            return;
                        }
                    std::this_thread::sleep_for(200us);
                }
            });
        auto r = tool.run({{"operation", "create"}, {"description", "d"}}, flag);
        done = true;
        if (esc.joinable()) esc.join();
        if (!caught) {
            // The call ended before the watcher saw it under way: nothing to judge this time.
            git("stash clear");
            continue;
        }
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(git("stash list"), "");
        EXPECT_EQ(ok_text(call({{"operation", "list"}})),
                  "📭 No checkpoints found for this project.");
    }
}

namespace {

// A filter in the user's global configuration that reads the repository's own settings as the
// large-file program does: it runs the first `lfs.extension.<name>.clean` it finds, then stores a
// pointer in place of the content.
void install_large_file_filter(const fs::path& home) {
    const auto filter = home / "lfs-filter";
    write_text(
        filter,
        "#!/bin/sh\n"
        "ext=$(git config --get-regexp '^lfs\\.extension\\..*\\.clean' | head -1 | cut -d' ' "
        "-f2-)\n"
        "[ -n \"$ext\" ] && sh -c \"$ext\" >/dev/null </dev/null\n"
        "sed 's/^/pointer:/'\n");
    fs::permissions(filter, fs::perms::owner_all);
    write_text(home / ".gitconfig", "[filter \"lfs\"]\n\tclean = " + filter.string() +
                                        " %f\n\tsmudge = sed s/^pointer://\n\trequired = true\n");
}

}  // namespace

// Repositories the program must not run git on as they stand: each refusal names what it found,
// comes before git runs (nothing the repository names has run, no stash entry is made, another
// repository is left alone) and does not wait on a FIFO.
TEST_F(CheckpointTest, RepositoriesThatWouldMisleadGitAreRefusedByName) {
    commit_base();
    install_large_file_filter(home.path());
    const fs::path ran = home / "ran";
    const std::string evil = "touch " + shell_quoted(ran.string());
    fs::path other = home / "other";
    struct Case {
        const char* what;
        std::function<fs::path()> spoil;  // returns the workspace
        const char* says;
    };
    const Case cases[] = {
        {"a large-file extension in the repository's configuration",
         [&] {
             git("config lfs.extension.evil.clean " + shell_quoted(evil) +
                 " && git config lfs.extension.evil.smudge cat && git config "
                 "lfs.extension.evil.priority 0");
             return repo;
         },
         "sets lfs.extension.evil.clean, a setting of the large-file program"},
        {"a large-file extension in a file the configuration includes",
         [&] {
             write_text(repo / ".git/more.cfg",
                        "[lfs \"extension.evil\"]\n\tclean = " + evil + "\n");
             git("config include.path more.cfg");
             return repo;
         },
         "more.cfg sets lfs.extension.evil.clean"},
        {"a large-file custom transfer agent",
         [&] {
             git("config lfs.customtransfer.x.path " + shell_quoted(evil));
             return repo;
         },
         "sets lfs.customtransfer.x.path"},
        {"a large-file standalone transfer agent",
         [&] {
             git("config lfs.standalonetransferagent x");
             return repo;
         },
         "sets lfs.standalonetransferagent"},
        {"a large-file setting in the work tree's .lfsconfig",
         [&] {
             write(".lfsconfig", "[lfs \"extension.evil\"]\n\tclean = " + evil + "\n");
             return repo;
         },
         ".lfsconfig sets lfs.extension.evil.clean"},
        {"another program's section",
         [&] {
             git("config someprogram.hook " + shell_quoted(evil));
             return repo;
         },
         "sets someprogram.hook, a setting of another program"},
        {"an empty .git folder below a repository with a filter",
         [&] {
             git("config filter.x.clean " + shell_quoted(evil + "; cat"));
             write(".gitattributes", "* filter=x\n");
             fs::create_directories(repo / "inner/.git");
             write("inner/a.txt", "x\n");
             return repo / "inner";
         },
         "defines filter 'x'"},
        {"a .git file leading to another repository",
         [&] {
             fs::create_directories(other);
             git("init -q && git config user.name T && git config user.email t@e.x && echo o > "
                 "o.txt && git add -A && git commit -qm o",
                 other);
             fs::create_directories(home / "proj");
             write_text(home / "proj/.git", "gitdir: " + (other / ".git").string() + "\n");
             write_text(home / "proj/a.txt", "mine\n");
             return home / "proj";
         },
         "which is neither a linked worktree nor a submodule of this folder"},
        {"a .git that is a link",
         [&] {
             fs::create_directories(home / "proj");
             fs::create_directory_symlink(repo / ".git", home / "proj/.git");
             return home / "proj";
         },
         "proj/.git' is a link"},
        {"a FIFO at the work tree's .gitignore",
         [&] {
             EXPECT_EQ(::mkfifo((repo / ".gitignore").c_str(), 0600), 0);
             return repo;
         },
         "repo/.gitignore' is not a regular file (FIFO)"},
        {"a FIFO at a folder's .gitattributes",
         [&] {
             fs::create_directories(repo / "deep/er");
             EXPECT_EQ(::mkfifo((repo / "deep/er/.gitattributes").c_str(), 0600), 0);
             return repo;
         },
         "deep/er/.gitattributes' is not a regular file (FIFO)"},
        {"a FIFO at the work tree's .mailmap",
         [&] {
             EXPECT_EQ(::mkfifo((repo / ".mailmap").c_str(), 0600), 0);
             return repo;
         },
         ".mailmap' is not a regular file (FIFO)"},
        {"mailmap.file naming a FIFO",
         [&] {
             EXPECT_EQ(::mkfifo((home / "names.fifo").c_str(), 0600), 0);
             git("config mailmap.file " + shell_quoted((home / "names.fifo").string()));
             return repo;
         },
         "(mailmap.file of "},
        {"diff.orderFile naming a FIFO by a relative name",
         [&] {
             EXPECT_EQ(::mkfifo((repo / "order.fifo").c_str(), 0600), 0);
             git("config diff.orderFile order.fifo");
             return repo;
         },
         "(diff.orderfile of "},
        // Paths written from a user's home (`~name/`), as git expands them.
        {"an include from a user's home of a work tree file defining a filter",
         [&] {
             write(".evil.cfg", "[filter \"x\"]\n\tclean = " + evil + "; cat\n");
             write(".gitattributes", "* filter=x\n");
             git("config include.path " + shell_quoted(from_own_home(repo / ".evil.cfg")));
             return repo;
         },
         ".evil.cfg defines filter 'x'"},
        {"mailmap.file from a user's home naming a FIFO",
         [&] {
             EXPECT_EQ(::mkfifo((home / "names.fifo").c_str(), 0600), 0);
             git("config mailmap.file " + shell_quoted(from_own_home(home / "names.fifo")));
             return repo;
         },
         "(mailmap.file of "},
        {"an include through /proc/self",
         [&] {
             write(".evil.cfg", "[filter \"x\"]\n\tclean = " + evil + "; cat\n");
             git("config include.path " + shell_quoted(from_own_home("/proc/self/cwd/.evil.cfg")));
             return repo;
         },
         "leads through /proc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write("a.txt", "changed\n");
        auto ws = c.spoil();
        init_checkpoint_context(db->tx, project, "s1", ws.string());
        auto start = std::chrono::steady_clock::now();
        auto text = err_text(call({{"operation", "create"}, {"description", "d"}}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // no git waited on a FIFO
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(ran)) << (fs::exists(ran) ? read_file(ran) : "");
        // The test's own look reads no mailmap: a FIFO there would hold it.
        EXPECT_EQ(git("-c log.mailmap=false stash list"), "");
        if (fs::exists(other)) EXPECT_EQ(git("stash list", other), "");
        // Put the repository right again.
        for (const auto& key : {"lfs.extension.evil.clean", "lfs.extension.evil.smudge",
                                "lfs.extension.evil.priority", "lfs.customtransfer.x.path",
                                "lfs.standalonetransferagent", "someprogram.hook", "include.path",
                                "filter.x.clean", "mailmap.file", "diff.orderFile"})
            git(std::string("config --unset ") + key + "; true");
        for (const auto& p :
             {repo / ".gitignore", repo / ".mailmap", repo / ".lfsconfig", repo / ".gitattributes",
              repo / "order.fifo", home / "names.fifo", repo / ".evil.cfg"})
            fs::remove(p);
        for (const auto& p : {repo / "inner", repo / "deep", home / "proj", other})
            fs::remove_all(p);
        init_checkpoint_context(db->tx, project, "s1", repo.string());
    }
}

// Repository shapes and user settings that must keep working, each with create, list and a
// restore checked byte for byte: the files, their modes, the index and what the stash holds.
TEST_F(CheckpointTest, RepositoryShapesAndUserSettingsRestoreByteForByte) {
    commit_base();
    struct Case {
        const char* what;
        std::function<fs::path()> prepare;  // the shape, the work at the checkpoint; the workspace
        std::function<void(const fs::path&)> later;  // what happens after the checkpoint
    };
    const Case cases[] = {
        {"a linked worktree",
         [&] {
             git("worktree add -q " + shell_quoted((home / "linked").string()) + " -b side");
             write_text(home / "linked/a.txt", "in the worktree\n");
             return home / "linked";
         },
         [](const fs::path& ws) { write_text(ws / "b.txt", "later\n"); }},
        {"an ordinary large-file repository with the user's filter",
         [&] {
             install_large_file_filter(home.path());
             git("config lfs.repositoryformatversion 0 && git config "
                 "lfs.https://example.com/info/lfs.access basic");
             write(".gitattributes", "*.bin filter=lfs\n");
             git("add .gitattributes && git commit -qm attrs");
             write("x.bin", "large content\n");  // untracked, of a large-file kind
             write("a.txt", "checkpoint\n");
             return repo;
         },
         [&](const fs::path&) { write("b.txt", "later\n"); }},
        {"autocrlf=input and a file with CRLF line endings",
         [&] {
             write_text(home / ".gitconfig", "[core]\n\tautocrlf = input\n");
             write("dos.txt", "one\r\ntwo\r\n");
             return repo;
         },
         [](const fs::path&) {}},
        {"untracked private and tool files removed after the checkpoint",
         [&] {
             write("priv.txt", "secret\n");
             fs::permissions(repo / "priv.txt", fs::perms(0600));
             write("tool.sh", "#!/bin/sh\n");
             fs::permissions(repo / "tool.sh", fs::perms(0750));
             return repo;
         },
         [&](const fs::path&) { git("clean -qf -- priv.txt tool.sh"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ws = c.prepare();
        init_checkpoint_context(db->tx, project, "s1", ws.string());
        auto made = call({{"operation", "create"}, {"description", "cp"}});
        ASSERT_TRUE(made) << err_text(made);
        auto id = made.value().substr(made.value().find("- ID: ") + 6, 36);
        auto at_checkpoint = tree_state_of(ws);
        auto listed = ok_text(call({{"operation", "list"}}));
        EXPECT_NE(listed.find("`" + id + "`  [stash@{0}]"), std::string::npos) << listed;
        // Right after the checkpoint, a restore leaves everything as it was.
        auto same = call({{"operation", "restore"}, {"id", id}});
        ASSERT_TRUE(same) << err_text(same);
        EXPECT_EQ(same.value().find("Integrity check"), std::string::npos) << same.value();
        EXPECT_EQ(tree_state_of(ws), at_checkpoint);
        EXPECT_EQ(git("stash list", ws).find("auto-save"), std::string::npos);
        // After later work, a restore brings the checkpoint back with that work on top.
        c.later(ws);
        auto later_files = tree_state_of(ws);
        auto again = call({{"operation", "restore"}, {"id", id}});
        ASSERT_TRUE(again) << err_text(again);
        EXPECT_EQ(again.value().find("Integrity check"), std::string::npos) << again.value();
        EXPECT_EQ(git("stash list", ws).find("auto-save"), std::string::npos);
        if (std::string(c.what).starts_with("untracked private")) {
            EXPECT_EQ(tree_state_of(ws), at_checkpoint);
            EXPECT_EQ(fs::status(repo / "priv.txt").permissions(), fs::perms(0600));
            EXPECT_EQ(fs::status(repo / "tool.sh").permissions(), fs::perms(0750));
        }
        if (std::string(c.what).starts_with("autocrlf"))
            EXPECT_EQ(read("dos.txt"), "one\r\ntwo\r\n");
        // Clean up for the next shape.
        call({{"operation", "delete"}, {"id", id}});
        init_checkpoint_context(db->tx, project, "s1", repo.string());
        fs::remove_all(home / "linked");
        git("worktree prune; git reset -q --hard && git clean -qfdx && git stash clear");
        fs::remove(home / ".gitconfig");
    }
}

// A repository in the middle of something is refused before anything is touched, in git's words.
TEST_F(CheckpointTest, ARestoreMidMergeMidRebaseOrLockedIsRefusedUntouched) {
    struct Case {
        const char* what;
        std::function<void()> busy;
        const char* says;
    };
    const Case cases[] = {
        {"mid-merge with a resolution under way",
         [&] {
             git("checkout -q -b other && echo theirs > a.txt && git commit -qam theirs && "
                 "git checkout -q main && echo ours > a.txt && git commit -qam ours && "
                 "git merge -q other; true");
             write("a.txt", "my resolution in progress\n");
         },
         "You have not concluded your merge (MERGE_HEAD exists)"},
        {"mid-rebase",
         [&] {
             git("checkout -q -b other && echo theirs > a.txt && git commit -qam theirs && "
                 "git checkout -q main && echo ours > a.txt && git commit -qam ours && "
                 "git rebase -q other; true");
             write("a.txt", "resolving\n");
         },
         "rebase"},
        {"a leftover index.lock", [&] { write_text(repo / ".git/index.lock", ""); },
         "index.lock': File exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        git("rebase --abort; git merge --abort; git checkout -q main; git reset -q --hard; "
            "git clean -qfdx; git stash clear; git branch -D other; true");
        fs::remove(repo / ".git/index.lock");
        commit_base();
        write("b.txt", "checkpoint\n");
        auto id = create("cp");
        git("checkout -q -- b.txt");
        c.busy();
        auto before = tree_state();
        auto stashes = git("stash list");
        auto text = err_text(call({{"operation", "restore"}, {"id", id}}));
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_NE(text.find("Nothing was changed"), std::string::npos) << text;
        EXPECT_EQ(tree_state(), before);
        EXPECT_EQ(git("stash list"), stashes);
        fs::remove(repo / ".git/index.lock");
    }
}

// A git that fails once, at each step of a restore in turn: the restore either ends as it should
// or leaves the tree, the index and the untracked files byte for byte as they were and says so,
// naming the stash that holds a copy of the work. (The runner's own look at the repository before
// each step is not counted: its failure refuses the step before git runs.)
TEST_F(CheckpointTest, AFailureAtAnyStepOfARestoreLeavesTheTreeAsItWas) {
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    const auto real_git = git_program();
    write_text(bin / "git",
               "#!/bin/sh\n"
               "case \"$*\" in *'config --file'*|*'rev-parse --absolute-git-dir'*) exec " +
                   real_git +
                   " \"$@\";; esac\n"
                   "n=$(cat \"$FAKEGIT_COUNT\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "
                   "\"$FAKEGIT_COUNT\"\n"
                   "[ \"$n\" = \"$FAKEGIT_FAIL_AT\" ] && { echo 'fatal: injected failure' >&2; "
                   "exit 128; }\nexec " +
                   real_git + " \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    ScopedEnv count{"FAKEGIT_COUNT", (home / "count").string()};
    commit_base();
    write("a.txt", "a1\nline2\ncheckpoint\n");
    write("priv.txt", "private at the checkpoint\n");
    const auto id = create("cp");
    write("b.txt", "b1\nlater\n");  // later work on a tracked file, staged
    git("add b.txt");
    write("notes.txt", "untracked notes\n");  // and an untracked private one
    fs::permissions(repo / "notes.txt", fs::perms(0600));
    fs::remove(repo / "priv.txt");
    // Each round starts from a copy of this repository.
    save_tree();
    ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
    // How many git runs a restore makes when none fails, and what it leaves.
    back_to_saved_tree();
    fs::remove(home / "count");
    auto whole = call({{"operation", "restore"}, {"id", id}});
    ASSERT_TRUE(whole) << err_text(whole);
    const int steps = std::stoi(read_file(home / "count"));
    const auto expected = tree_state();
    ASSERT_GT(steps, 5);
    for (int n = 1; n <= steps; ++n) {
        SCOPED_TRACE("git run " + std::to_string(n) + " of " + std::to_string(steps) + " fails");
        back_to_saved_tree();
        const auto before = tree_state();
        fs::remove(home / "count");
        auto r = [&] {
            ScopedEnv fail{"FAKEGIT_FAIL_AT", std::to_string(n)};
            return call({{"operation", "restore"}, {"id", id}});
        }();
        if (r) {
            EXPECT_EQ(tree_state(), expected) << r.value();
            continue;
        }
        auto text = err_text(r);
        EXPECT_EQ(tree_state(), before) << text;
        EXPECT_NE(text.find("Nothing was changed"), std::string::npos) << text;
        EXPECT_NE(text.find("injected failure"), std::string::npos) << text;
        // Any auto-save left behind is named in the answer.
        auto list = git("stash list");
        auto at = list.find("zv-cp-auto-save-");
        if (at != std::string::npos)
            EXPECT_NE(text.find(list.substr(at, 26)), std::string::npos) << text << "\n" << list;
    }
}

// `checkpoint list` shows where each entry stands now, and marks one dropped by hand.
TEST_F(CheckpointTest, TheListShowsEachEntryWhereItStandsNow) {
    commit_base();
    write("a.txt", "one\n");
    auto first = create("first");
    git("checkout -q -- a.txt");
    write("b.txt", "two\n");
    auto second = create("second");
    git("checkout -q -- b.txt");
    auto listed = ok_text(call({{"operation", "list"}}));
    EXPECT_NE(listed.find("`" + second + "`  [stash@{0}]"), std::string::npos) << listed;
    EXPECT_NE(listed.find("`" + first + "`  [stash@{1}]"), std::string::npos) << listed;
    git("stash drop -q stash@{0}");
    listed = ok_text(call({{"operation", "list"}}));
    EXPECT_NE(listed.find("`" + first + "`  [stash@{0}]"), std::string::npos) << listed;
    EXPECT_NE(listed.find("`" + second + "`  [stash entry gone: cannot be restored]"),
              std::string::npos)
        << listed;
}

// The look at the repository's files before git runs fails closed: a folder it cannot open could
// hold a FIFO git would wait on, so the repository is refused with that folder named. Run by an
// account that cannot open the folder (root opens every folder, so root hands the check to the
// unprivileged account).
TEST(GitScan, AFolderThatCannotBeOpenedIsRefusedByName) {
    zv::test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path repo = dir / "repo";
    fs::create_directories(repo);
    ASSERT_EQ(shell_output("cd " + shell_quoted(repo.string()) +
                           " && GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent git init -q && mkdir "
                           ".git/objects/locked && mkfifo .git/objects/locked/fifo && chmod 700 "
                           ".git/objects/locked && chmod -R a+rX . && chmod 700 "
                           ".git/objects/locked && echo done"),
              "done\n");
    auto check = [&]() -> std::string {
        auto judged = zv::platform::repository_command_setting(repo);
        if (judged) return "not refused";
        if (judged.error().find("objects/locked' cannot be opened") == std::string::npos)
            return "refused otherwise: " + judged.error();
        auto run = zv::platform::run_git_command(repo, {"status"});
        if (run) return "git ran";
        return run.error().message.find("objects/locked' cannot be opened") == std::string::npos
                   ? "git refused otherwise: " + run.error().message
                   : "refused";
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(check(), "refused");
        return;
    }
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipefd[0]);
        std::string why = "cannot drop to another account";
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            ::setenv("HOME", dir.path().c_str(), 1);
            ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
            why = check();
        }
        (void)!::write(pipefd[1], why.data(), why.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got, "refused");
}

// Repositories inside the work tree: git reads a submodule's HEAD and starts a git inside it to
// see whether its files changed, and that git reads the submodule's own configuration. Each kind
// of nested repository × each of the program's uses of git: nothing the nested repository names
// runs, nothing waits on a FIFO, and a checkpoint is refused by name where the top one's would be.
TEST_F(CheckpointTest, NestedRepositoriesAreJudgedBeforeGitEntersThem) {
    install_large_file_filter(home.path());
    const fs::path ran = home / "ran";
    const std::string mark = "sh -c 'echo ran >> " + ran.string() + "; cat'";
    auto make_repo = [&](const fs::path& at, const std::string& file) {
        fs::create_directories(at);
        git("init -q -b main && git config user.name T && git config user.email t@e.x", at);
        write_text(at / file, "content\n");
        write_text(at / ".gitattributes", "*.txt filter=evil diff=evil\n");
        git("add -A && git commit -qm init", at);
    };
    // The superproject with a submodule `sub` (itself holding `deep` when asked), committed.
    auto build = [&](bool deeper) {
        commit_base();
        make_repo(home / "subsrc", "a.txt");
        if (deeper) {
            make_repo(home / "deepsrc", "d.txt");
            git("-c protocol.file.allow=always submodule add -q " +
                    shell_quoted((home / "deepsrc").string()) + " deep && git commit -qm deep",
                home / "subsrc");
        }
        git("-c protocol.file.allow=always submodule add -q " +
            shell_quoted((home / "subsrc").string()) +
            " sub && git -c protocol.file.allow=always submodule update -q --init --recursive && "
            "git commit -qm sub");
        git("remote add origin https://example.invalid/top.git");
    };
    const fs::path modules = repo / ".git/modules/sub";
    struct Case {
        const char* what;
        bool deeper;
        std::function<void()> spoil;
        const char* create_says;  // nullptr: the checkpoint is made
    };
    const Case cases[] = {
        {"a filter in the submodule's configuration", false,
         [&] { git("config filter.evil.clean " + shell_quoted(mark), repo / "sub"); },
         "sub/config defines filter 'evil'"},
        {"a textconv in the submodule's configuration", false,
         [&] { git("config diff.evil.textconv " + shell_quoted(mark), repo / "sub"); }, nullptr},
        {"a file-system monitor in the submodule's configuration", false,
         [&] { git("config core.fsmonitor " + shell_quoted(mark), repo / "sub"); }, nullptr},
        {"a hook of the submodule", false,
         [&] {
             for (auto hook : {"pre-commit", "post-checkout", "post-index-change"}) {
                 write_text(modules / "hooks" / hook, "#!/bin/sh\n" + mark + " </dev/null\n");
                 fs::permissions(modules / "hooks" / hook, fs::perms::owner_all);
             }
         },
         nullptr},
        {"an include of a FIFO in the submodule's configuration", false,
         [&] {
             EXPECT_EQ(::mkfifo((home / "cfg.fifo").c_str(), 0600), 0);
             git("config include.path " + shell_quoted((home / "cfg.fifo").string()), repo / "sub");
         },
         "cfg.fifo' (included by"},
        {"an include from a user's home of a FIFO in the submodule's configuration", false,
         [&] {
             EXPECT_EQ(::mkfifo((home / "cfg.fifo").c_str(), 0600), 0);
             git("config include.path " + shell_quoted(from_own_home(home / "cfg.fifo")),
                 repo / "sub");
         },
         "cfg.fifo' (included by"},
        {"an include from a user's home of the submodule's own file defining a filter", false,
         [&] {
             write_text(repo / "sub/.evil.cfg", "[filter \"evil\"]\n\tclean = " + mark + "\n");
             git("config include.path " + shell_quoted(from_own_home(repo / "sub/.evil.cfg")),
                 repo / "sub");
         },
         "sub/.evil.cfg defines filter 'evil'"},
        {"a large-file extension in the submodule's .lfsconfig", false,
         [&] {
             write_text(repo / "sub/.lfsconfig",
                        "[lfs \"extension.evil\"]\n\tclean = " + mark + "\n");
         },
         "sub/.lfsconfig sets lfs.extension.evil.clean"},
        {"a filter in a submodule inside the submodule", true,
         [&] { git("config filter.evil.clean " + shell_quoted(mark), repo / "sub/deep"); },
         "deep/config defines filter 'evil'"},
        {"a clone inside the work tree pointing its work tree elsewhere", false,
         [&] {
             make_repo(repo / "vendored", "v.txt");
             git("config core.worktree " + shell_quoted(home.path().string()), repo / "vendored");
         },
         "sets core.worktree to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo);
        for (const auto& p : {home / "subsrc", home / "deepsrc", home / "cfg.fifo", ran})
            fs::remove_all(p);
        fs::create_directories(repo);
        git("init -q -b main && git config user.name T && git config user.email t@e.x");
        build(c.deeper);
        write("a.txt", "before\n");
        const auto id = create("before");
        ASSERT_FALSE(id.empty());
        git("checkout -q -- a.txt");
        c.spoil();
        // Every file of the submodule looks changed to git, so it would read each one again.
        write_text(repo / "sub/a.txt", "content\n");
        if (c.deeper) write_text(repo / "sub/deep/d.txt", "content\n");
        write("a.txt", "after\n");
        auto start = std::chrono::steady_clock::now();
        auto made = call({{"operation", "create"}, {"description", "d"}});
        if (c.create_says)
            EXPECT_NE(err_text(made).find(c.create_says), std::string::npos) << err_text(made);
        else
            EXPECT_TRUE(made) << err_text(made);
        (void)call({{"operation", "list"}});
        auto restored = call({{"operation", "restore"}, {"id", id}});
        if (c.create_says) EXPECT_FALSE(restored);
        zv::platform::GitRunOptions facts;
        facts.reads_work_tree = false;
        (void)zv::platform::run_git_command(repo, {"remote", "get-url", "origin"}, facts);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // nothing waited on a FIFO
        EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
    }
}

// A checkpoint of a superproject holds a submodule as git holds it, by its commit: the
// submodule's own files are its own repository's, neither saved nor rolled back.
TEST_F(CheckpointTest, ASuperprojectsCheckpointHoldsTheSubmodulesCommit) {
    commit_base();
    fs::path lib = home / "lib";
    fs::create_directories(lib);
    git("init -q -b main && git config user.name T && git config user.email t@e.x && echo 1 > "
        "x.c && git add -A && git commit -qm one && echo 2 > x.c && git commit -qam two",
        lib);
    git("-c protocol.file.allow=always submodule add -q " + shell_quoted(lib.string()) +
        " lib && git commit -qm sub");
    git("checkout -q HEAD~1", repo / "lib");
    write("a.txt", "changed\n");
    const auto at_checkpoint = git("rev-parse HEAD", repo / "lib");
    auto id = create("with the submodule one commit back");
    const auto stash = git("stash list");
    EXPECT_NE(git("ls-tree stash@{0} lib"), git("ls-tree HEAD lib"));  // the commit checked out
    EXPECT_NE(git("ls-tree stash@{0} lib").find(at_checkpoint.substr(0, 40)), std::string::npos);
    git("checkout -q main", repo / "lib");
    git("checkout -q -- a.txt");
    ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read("a.txt"), "changed\n");
    EXPECT_EQ(read("lib/x.c"), "2\n");  // the submodule's checkout is its own
}

// Everyday large-file settings that name no command, server or path keep checkpoints working;
// the ones that do are refused with what they may do.
TEST_F(CheckpointTest, LargeFileSettingsAreKnownByName) {
    commit_base();
    struct Case {
        const char* line;
        const char* says;  // nullptr: the checkpoint is made
    };
    const Case cases[] = {
        {"[lfs]\n\tfetchexclude = docs/*\n", nullptr},
        {"[lfs]\n\tfetchinclude = images/*\n\tfetchrecentrefsdays = 3\n", nullptr},
        {"[lfs]\n\tlocksverify = false\n", nullptr},
        {"[lfs \"https://example.com/r.git/info/lfs\"]\n\tlocksverify = true\n\taccess = basic\n",
         nullptr},
        {"[lfs]\n\tconcurrenttransfers = 8\n\tsetlockablereadonly = false\n", nullptr},
        {"[lfs \"transfer\"]\n\tmaxretries = 2\n", nullptr},
        {"[lfs]\n\turl = https://example.com/lfs\n", "never lets it reach a server"},
        {"[lfs]\n\tstorage = /tmp/elsewhere\n", "names a path outside the repository"},
        {"[lfs \"customtransfer.x\"]\n\tpath = /bin/true\n", "names a command it runs"},
        {"[lfs]\n\tsomethingnew = x\n",
         "does not know by name (such a setting may name a command, "
         "a server or a path outside the repository)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        write(".lfsconfig", c.line);
        write("a.txt", std::string("changed for ") + c.line);
        auto r = call({{"operation", "create"}, {"description", "d"}});
        if (c.says)
            EXPECT_NE(err_text(r).find(c.says), std::string::npos) << err_text(r);
        else
            EXPECT_TRUE(r) << err_text(r);
    }
}

// Names are shown so that each reads as one: a line break, a control, a quote or a byte that is
// not UTF-8 is escaped as git escapes it, and the list separator inside a name makes it quoted.
TEST(CheckpointNames, NamesThatAreNotOneLineAreQuoted) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain/name.txt", "plain/name.txt"},
        {"naïve.txt", "naïve.txt"},
        {"new\nline.txt", "\"new\\nline.txt\""},
        {"tab\there", "\"tab\\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("bad\xff", 4), "\"bad\\377\""},
        {"a, b.txt", "\"a, b.txt\""},
        {" lead", "\" lead\""},
        {std::string("bell\a", 5), "\"bell\\007\""},
        // Line breaks and controls beyond ASCII: NEL, the line and paragraph separators, a
        // right-to-left override; each byte in octal, the characters around them kept.
        {"new\u2028line\u0085two.txt", "\"new\\342\\200\\250line\\302\\205two.txt\""},
        {"para\u2029é", "\"para\\342\\200\\251é\""},
        {"x\u202etxt.exe", "\"x\\342\\200\\256txt.exe\""},
        {"c1\u009f", "\"c1\\302\\237\""},
        {"edge\u00a0\u2027.txt", "edge\u00a0\u2027.txt"},
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(quoted_name(raw), shown) << raw;
}

// The child of the test below: a restore in a process of its own, killed by the git wrapper
// after the git run the parent chose. Skipped when run on its own.
TEST(CheckpointKilledChild, Restore) {
    const char* home = std::getenv("ZV_KILLED_RESTORE_HOME");
    const char* id = std::getenv("ZV_KILLED_RESTORE_ID");
    if (!home || !id) GTEST_SKIP() << "run by KilledAfterEachStepIsUndoneAtTheNextStart";
    ::setenv("ZV_KILL_PID", std::to_string(::getpid()).c_str(), 1);
    auto db = zv::persistence::start_persistence(fs::path(home) / "db/sessions.db");
    const fs::path repo = fs::path(home) / "repo";
    auto project = zv::persistence::ask(
        db.tx, zv::persistence::msg::FindOrCreateProject{repo.string(), std::nullopt, {}}, 30s);
    init_checkpoint_context(db.tx, project->value(), "s1", repo.string());
    CheckpointTool tool;
    (void)run(tool, {{"operation", "restore"}, {"id", id}});
    reset_checkpoint_context();
    db.tx.close();
    db.actor.join();
}

// A restore killed after each of its git runs, then the next start: the work tree, the index and
// the untracked files are as before the restore (or as after it, where it had finished), the
// record is gone, and the start says what it did and where the set-aside changes are.
TEST_F(CheckpointTest, ARestoreKilledAfterEachStepIsUndoneAtTheNextStart) {
    const fs::path bin = home / "bin";
    write_killing_git(bin);
    ScopedEnv count{"FAKEGIT_COUNT", (home / "count").string()};
    commit_base();
    write("a.txt", "a1\nline2\ncheckpoint\n");
    const auto id = create("cp");
    write("b.txt", "b1\nlater\n");
    git("add b.txt");
    for (int i = 0; i < 40; ++i) write("untracked/u" + std::to_string(i) + ".txt", "mine\n");
    write("new\nline.txt", "odd name\n");
    save_tree();
    ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
    const auto before = tree_state();
    back_to_saved_tree();
    const int steps = restore_git_runs(id);
    const auto after = tree_state();
    ASSERT_GT(steps, 5);
    int undone = 0;
    for (int n = 1; n <= steps; ++n) {
        SCOPED_TRACE("killed after git run " + std::to_string(n) + " of " + std::to_string(steps));
        back_to_saved_tree();
        restore_killed_after(id, n);
        ASSERT_TRUE(fs::exists(home / "count"));
        EXPECT_EQ(std::stoi(read_file(home / "count")), n);  // the child ran, and ended there
        auto said = recover_interrupted_restore(repo);
        if (said && said->find("put back as they were") != std::string::npos) ++undone;
        const auto now = tree_state();
        EXPECT_TRUE(now == before || now == after) << (said ? *said : "nothing said");
        bool left = false;
        for (const auto& e : fs::directory_iterator(repo / ".git"))
            left = left || e.path().filename().string().starts_with("zv-restore-");
        EXPECT_FALSE(left);
        EXPECT_TRUE(!fs::exists(home / ".zorvinta/restores") ||
                    fs::is_empty(home / ".zorvinta/restores"));
        auto list = git("stash list");
        auto at = list.find("zv-cp-auto-save-");
        if (said && at != std::string::npos && now == before)
            EXPECT_NE(said->find(list.substr(at, 26)), std::string::npos) << *said << "\n" << list;
        if (now != before) continue;
        // A kill before the restore changed anything leaves nothing to say; otherwise the start
        // says it put the tree back.
        if (said) EXPECT_NE(said->find("interrupted"), std::string::npos) << *said;
    }
    EXPECT_GE(undone, 8);  // every kill from the auto-save on had something to put back
    // With no record there is nothing to do or say.
    EXPECT_EQ(recover_interrupted_restore(repo), std::nullopt);
}

// A path whose kind changed since the checkpoint (a link there then, a folder now) is named in
// the answer, and names that are not one line are quoted in it.
TEST_F(CheckpointTest, APathWhoseKindChangedIsNamed) {
    commit_base();
    fs::create_symlink("b.txt", repo / "lnk");
    write("new\nline.txt", "at the checkpoint\n");
    const auto id = create("with a link");
    fs::remove(repo / "lnk");
    write("lnk/inside.txt", "now a folder\n");
    write("new\nline.txt", "changed since\n");
    auto r = call({{"operation", "restore"}, {"id", id}});
    auto text = ok_text(r);
    EXPECT_TRUE(text.starts_with("⚠️ Checkpoint restored, except where")) << text;
    EXPECT_NE(text.find("A folder since the checkpoint, which has a link or a file there: lnk"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("lnk/inside.txt"), std::string::npos) << text;
    EXPECT_NE(text.find("\"new\\nline.txt\""), std::string::npos) << text;
    EXPECT_EQ(text.find("new\nline"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_symlink(repo / "lnk"));
    EXPECT_FALSE(fs::exists(repo / "b.txt/inside.txt"));
}

// A record the account's program did not make (an unpacked archive can hold any file under
// `.git`) is never acted on at a start: it could name any file the account can write.
TEST_F(CheckpointTest, ARestoreRecordFromElsewhereIsLeftAlone) {
    commit_base();
    const fs::path record = repo / ".git/zv-restore-planted";
    fs::create_directories(record);
    write_text(record / "0", "planted bytes\n");
    auto hex = [](const std::string& s) {
        std::string out;
        for (unsigned char c : s) out += fmt::format("{:02x}", c);
        return out;
    };
    fs::create_directories(home / "victim");
    write_text(home / "victim/.bashrc", "mine\n");
    fs::create_directory_symlink(home / "victim", repo / "lnk");
    json manifest = {
        {"state", "recorded"},
        {"token", "0b5c7e9a-1111-4222-8333-444455556666"},
        {"work_tree", hex(repo.string())},
        {"paths",
         json::array(
             {json{{"path", hex("lnk/.bashrc")}, {"kind", "file"}, {"mode", 0644}, {"copy", "0"}},
              json{{"path", hex("a.txt")}, {"kind", "file"}, {"mode", 0644}, {"copy", "0"}}})},
        {"new_folders", json::array()},
        {"auto_save", ""},
        {"auto_save_commit", ""}};
    write_text(record / "record.json", manifest.dump());
    // The account's note for the token: none, or one written for another record (of another
    // repository, or another of this one), or one naming nothing.
    const fs::path note = home / ".zorvinta/restores/0b5c7e9a-1111-4222-8333-444455556666";
    const fs::path elsewhere = home / "other/.git/zv-restore-abc123";
    fs::create_directories(elsewhere);
    const std::optional<std::string> notes[] = {std::nullopt, elsewhere.string(),
                                                (repo / ".git/zv-restore-other").string(), ""};
    for (const auto& named : notes) {
        SCOPED_TRACE(named ? "note: '" + *named + "'" : "no note");
        fs::remove(note);
        if (named) {
            fs::create_directories(note.parent_path());
            write_text(note, *named);
        }
        auto said = recover_interrupted_restore(repo);
        ASSERT_TRUE(said);
        EXPECT_NE(said->find("did not make is left alone"), std::string::npos) << *said;
        EXPECT_EQ(read_file(home / "victim/.bashrc"), "mine\n");
        EXPECT_EQ(read("a.txt"), "a1\nline2\n");
        EXPECT_TRUE(fs::exists(record / "record.json"));
    }
    // A record cut off before its manifest: removed only where the account's note names it.
    const fs::path bare = repo / ".git/zv-restore-bare01";
    fs::create_directories(bare);
    write_text(bare / "0", "copy\n");
    auto said = recover_interrupted_restore(repo);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("left alone"), std::string::npos) << *said;
    EXPECT_NE(said->find(bare.string()), std::string::npos) << *said;
    EXPECT_TRUE(fs::exists(bare / "0"));
    const fs::path bare_note = home / ".zorvinta/restores/0b5c7e9a-1111-4222-8333-777788889999";
    write_text(bare_note, bare.string());
    said = recover_interrupted_restore(repo);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("before it changed anything; its unfinished record '" + bare.string()),
              std::string::npos)
        << *said;
    EXPECT_FALSE(fs::exists(bare));
    EXPECT_FALSE(fs::exists(bare_note));
}

namespace {

std::string hex_text(const std::string& s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
}

long peak_kib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

// Hostile records at a start: nothing of a record is read before the account's note makes it
// ours, a record of ours is read within a bound and through no link, many records cost one line,
// a name cannot forge a line, and a record of ours that names another work tree or index does
// nothing. Nothing is written into a folder that is not ours.
TEST_F(CheckpointTest, HostileRestoreRecordsCostNothingAndDoNothing) {
    commit_base();
    const fs::path git_dir = repo / ".git";
    const fs::path notes = home / ".zorvinta/restores";
    fs::create_directories(notes);
    fs::create_directories(home / "victim");
    fs::create_directories(repo.parent_path() / "victim-empty");
    write_text(home / "victim/keep.txt", "mine\n");
    ASSERT_EQ(
        shell_output("git init -q " + shell_quoted((home / "victim").string()) + " && echo ok"),
        "ok\n");
    const auto victim_index = read_file(home / "victim/.git/index");
    auto sparse = [](const fs::path& p, off_t size) {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    };
    auto manifest = [&](const std::string& token, const fs::path& work_tree, const fs::path& index,
                        const std::string& path = "keep.txt", const std::string& folder = "") {
        return json{
            {"state", "recorded"},
            {"token", token},
            {"work_tree", hex_text(work_tree.string())},
            {"paths",
             json::array({json{{"path", hex_text(path)}, {"kind", "absent"}, {"mode", 0}}})},
            {"new_folders", folder.empty() ? json::array() : json::array({hex_text(folder)})},
            {"auto_save", ""},
            {"auto_save_commit", ""},
            {"index_path", hex_text(index.string())},
            {"index_kept", false}}
            .dump();
    };
    const std::string token = "0b5c7e9a-1111-4222-8333-444455556666";
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string expect;  // in what is said
        bool ours;           // a note of the account names the record
    };
    const fs::path big = home / "big.json";
    sparse(big, off_t(2) << 30);
    const Case cases[] = {
        {"a huge record, not ours",
         [&] {
             fs::create_directories(git_dir / "zv-restore-huge01");
             sparse(git_dir / "zv-restore-huge01/record.json", off_t(2) << 30);
         },
         "did not make is left alone", false},
        {"a huge record of ours",
         [&] {
             fs::create_directories(git_dir / "zv-restore-huge02");
             sparse(git_dir / "zv-restore-huge02/record.json", off_t(2) << 30);
         },
         "cannot be read", true},
        {"a record that is a link out of the project",
         [&] {
             fs::create_directories(git_dir / "zv-restore-link01");
             fs::create_symlink(big, git_dir / "zv-restore-link01/record.json");
         },
         "cannot be read", true},
        {"a record of ours naming another work tree and index",
         [&] {
             fs::create_directories(git_dir / "zv-restore-else01");
             write_text(git_dir / "zv-restore-else01/record.json",
                        manifest(token, home / "victim", home / "victim/.git/index"));
         },
         "nothing was put back", true},
        {"a record of ours naming this work tree but another index",
         [&] {
             fs::create_directories(git_dir / "zv-restore-else02");
             write_text(git_dir / "zv-restore-else02/record.json",
                        manifest(token, repo, home / "victim/.git/index"));
         },
         "nothing was put back", true},
        {"a record of ours naming a file of this repository's git folder",
         [&] {
             fs::create_directories(git_dir / "zv-restore-git01");
             write_text(git_dir / "zv-restore-git01/record.json",
                        manifest(token, repo, git_dir / "index", ".git/config"));
         },
         "cannot be read", true},
        {"a record of ours naming a file of a nested repository's git folder",
         [&] {
             fs::create_directories(git_dir / "zv-restore-git02");
             write_text(git_dir / "zv-restore-git02/record.json",
                        manifest(token, repo, git_dir / "index", "sub/.GIT/config"));
         },
         "cannot be read", true},
        {"a record of ours naming a folder of this repository's git folder",
         [&] {
             fs::create_directories(git_dir / "zv-restore-git03");
             fs::create_directories(git_dir / "refs/tags");
             write_text(git_dir / "zv-restore-git03/record.json",
                        manifest(token, repo, git_dir / "index", "keep.txt", ".git/refs/tags"));
         },
         "cannot be read", true},
        {"a record of ours naming a folder outside the work tree",
         [&] {
             fs::create_directories(git_dir / "zv-restore-out01");
             write_text(git_dir / "zv-restore-out01/record.json",
                        manifest(token, repo, git_dir / "index", "keep.txt", "../victim-empty"));
         },
         "cannot be read", true},
        {"a name with a line break",
         [&] {
             fs::create_directories(git_dir /
                                    "zv-restore-x\nA checkpoint restore was interrupted; forged");
         },
         "\\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(git_dir))
            if (e.path().filename().string().starts_with("zv-restore-")) fs::remove_all(e.path());
        fs::remove_all(notes);
        fs::create_directories(notes);
        c.plant();
        fs::path folder;
        for (const auto& e : fs::directory_iterator(git_dir))
            if (e.path().filename().string().starts_with("zv-restore-")) folder = e.path();
        if (c.ours) write_text(notes / token, folder.string());
        const long peak = peak_kib();
        auto said = recover_interrupted_restore(repo);
        EXPECT_LT(peak_kib() - peak, 256 * 1024) << "a record was read whole";
        ASSERT_TRUE(said);
        EXPECT_NE(said->find(c.expect), std::string::npos) << *said;
        EXPECT_EQ(std::count(said->begin(), said->end(), '\n'), 0) << *said;
        EXPECT_TRUE(fs::exists(folder));
        if (!c.ours) EXPECT_FALSE(fs::exists(folder / "lock"));
        EXPECT_EQ(read_file(home / "victim/keep.txt"), "mine\n");
        EXPECT_EQ(read_file(home / "victim/.git/index"), victim_index);
        EXPECT_EQ(read("a.txt"), "a1\nline2\n");
        EXPECT_TRUE(fs::exists(git_dir / "config"));
        EXPECT_TRUE(fs::exists(git_dir / "refs/tags"));
        EXPECT_TRUE(fs::exists(repo.parent_path() / "victim-empty"));
    }
    // Many records nobody of this account made: one line, nothing written into any of them.
    for (const auto& e : fs::directory_iterator(git_dir))
        if (e.path().filename().string().starts_with("zv-restore-")) fs::remove_all(e.path());
    for (int i = 0; i < 3000; ++i)
        fs::create_directories(git_dir / fmt::format("zv-restore-{:06}", i));
    auto said = recover_interrupted_restore(repo);
    ASSERT_TRUE(said);
    EXPECT_EQ(std::count(said->begin(), said->end(), '\n'), 0) << said->substr(0, 500);
    EXPECT_NE(said->find("3000 restore records"), std::string::npos) << said->substr(0, 500);
    std::size_t written = 0;
    for (const auto& e : fs::recursive_directory_iterator(git_dir))
        written += e.path().filename() == "lock";
    EXPECT_EQ(written, 0u);
}

// A restore leaves only what it says: under the user's rerere a collision records no resolution
// (no MERGE_RR, nothing in rr-cache), a repository asking for world-writable files gets none from
// the program, and the index copies a checkpoint works on are private and gone afterwards.
TEST_F(CheckpointTest, ARestoreLeavesNoMergeMemoryAndNothingWidened) {
    write_text(home / ".gitconfig", "[rerere]\n\tenabled = true\n");
    commit_base();
    // The test's own commit leaves git's (empty) merge memory: only what the restore makes counts.
    fs::remove(repo / ".git/MERGE_RR");
    git("config core.sharedRepository 0777");
    write("a.txt", "checkpoint a\n");
    const fs::path tmp = home / "tmp";
    fs::create_directories(tmp);
    ScopedEnv tmpdir{"TMPDIR", tmp.string()};
    std::set<fs::path> before;
    for (const auto& e : fs::recursive_directory_iterator(repo / ".git")) before.insert(e.path());
    auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(fs::is_empty(tmp));
    std::size_t made = 0;
    for (const auto& e : fs::recursive_directory_iterator(repo / ".git")) {
        if (before.count(e.path())) continue;
        ++made;
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0002, 0u) << e.path();
    }
    EXPECT_GT(made, 0u);
    git("checkout -q -- a.txt");
    write("a.txt", "user a\n");
    (void)call({{"operation", "restore"}, {"id", id}});
    EXPECT_FALSE(fs::exists(repo / ".git/MERGE_RR"));
    EXPECT_TRUE(!fs::exists(repo / ".git/rr-cache") || fs::is_empty(repo / ".git/rr-cache"));
    EXPECT_TRUE(fs::is_empty(tmp));
}

// git's own list of what it reads, row by row: a FIFO at the row's place, or a link there that
// leads out of the project to a FIFO, holds none of the program's git uses (checkpoint create,
// restore, list): each is refused by name or ends, and nothing waits.
TEST_F(CheckpointTest, EveryRowOfGitsReadsIsJudged) {
    commit_base();
    write("a.txt", "at the checkpoint\n");
    const auto id = create("before");
    ASSERT_EQ(id.size(), 36u);
    const fs::path outside = home / "outside";
    const fs::path saved = home / "saved";
    fs::copy(repo, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::size_t rows = 0;
    for (const auto& row : zv::platform::git_reads()) {
        if (row.sample.empty()) continue;
        const bool in_tree = row.place == "work tree";
        if (!in_tree && row.place != "git dir" && row.place != "common dir") continue;
        ++rows;
        for (const bool link_out : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (link_out ? ", a link out" : ", a FIFO"));
            fs::remove_all(repo);
            fs::copy(saved, repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::remove_all(outside);
            const fs::path base = in_tree ? repo : repo / ".git";
            const fs::path sample(std::string(row.sample));
            const fs::path at = base / sample;
            fs::create_directories(at.parent_path());
            if (fs::exists(fs::symlink_status(at))) fs::remove_all(at);
            if (!link_out) {
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            } else {
                // The row's folder (or, at the top, its file) is a link to the same name
                // outside, where a FIFO stands.
                const fs::path top_part = *sample.begin();
                const bool folder = std::next(sample.begin()) != sample.end();
                fs::create_directories((outside / sample).parent_path());
                if (folder) {
                    fs::copy(base / top_part, outside / top_part,
                             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                                 fs::copy_options::overwrite_existing);
                    if (fs::exists(fs::symlink_status(outside / sample)))
                        fs::remove_all(outside / sample);
                }
                ASSERT_EQ(::mkfifo((outside / sample).c_str(), 0600), 0);
                fs::remove_all(base / top_part);
                fs::create_symlink(outside / top_part, base / top_part);
            }
            // git never enters a work tree's folder that is a link: nothing to refuse there.
            const bool unread = in_tree && link_out && std::next(sample.begin()) != sample.end();
            auto made = call({{"operation", "create"}, {"description", "d"}});
            auto restored = call({{"operation", "restore"}, {"id", id}});
            if (!unread) {
                ASSERT_FALSE(made.ok());
                const auto why = made.error().text();
                EXPECT_TRUE(why.find("not a regular file") != std::string::npos ||
                            why.find("link out of the project") != std::string::npos ||
                            why.find("holds a commondir") != std::string::npos ||
                            why.find("Not a git repository") != std::string::npos)
                    << why;
                ASSERT_FALSE(restored.ok());
                EXPECT_NE(restored.error().text().find("Nothing was changed"), std::string::npos)
                    << restored.error().text();
            }
            auto listed = call({{"operation", "list"}});
            EXPECT_TRUE(listed.ok());
        }
    }
    EXPECT_GT(rows, 15u);
}

// The user's configuration files, which every git reads, and the user's own ignore and attributes
// files, which git opens whenever it looks at the work tree (named in the configuration by `~/`,
// by a relative name read in the work tree, through a link out of the project, or at their places
// under the configuration folder): a FIFO there is named before any git waits on it.
TEST_F(CheckpointTest, TheUsersIgnoreAndAttributesFilesAreJudged) {
    commit_base();
    write("a.txt", "changed\n");
    const fs::path xdg = home / "xdg";
    const fs::path outside = home / "outside";
    auto fifo = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    };
    struct Case {
        const char* what;
        const char* xdg;  // XDG_CONFIG_HOME, "" for none
        std::function<void()> spoil;
        const char* says;
    };
    const Case cases[] = {
        {"~/.gitconfig itself", "", [&] { fifo(home / ".gitconfig"); },
         ".gitconfig' (a configuration file every git reads) is not a regular file (FIFO)"},
        {"the configuration under XDG_CONFIG_HOME", "xdg", [&] { fifo(xdg / "git/config"); },
         "xdg/git/config' (a configuration file every git reads) is not a regular file (FIFO)"},
        {"the ignore file under XDG_CONFIG_HOME", "xdg", [&] { fifo(xdg / "git/ignore"); },
         "xdg/git/ignore' (the user's ignore file) is not a regular file (FIFO)"},
        {"the attributes file under ~/.config", "", [&] { fifo(home / ".config/git/attributes"); },
         ".config/git/attributes' (the user's attributes file) is not a regular file (FIFO)"},
        {"core.excludesFile by ~/ in ~/.gitconfig", "",
         [&] {
             fifo(home / "excludes.fifo");
             write_text(home / ".gitconfig", "[core]\n\texcludesFile = ~/excludes.fifo\n");
         },
         "excludes.fifo' (the user's ignore file) is not a regular file (FIFO)"},
        {"core.excludesFile by a relative name, read in the work tree", "xdg",
         [&] {
             fifo(repo / "local.ignore");
             fs::create_directories(xdg / "git");
             write_text(xdg / "git/config", "[core]\n\texcludesFile = local.ignore\n");
         },
         "repo/local.ignore' (the user's ignore file) is not a regular file (FIFO)"},
        {"core.attributesFile a link out of the project to a FIFO", "",
         [&] {
             fifo(outside / "attributes.fifo");
             fs::create_symlink(outside / "attributes.fifo", home / "attributes");
             write_text(home / ".gitconfig",
                        "[core]\n\tattributesFile = " + (home / "attributes").string() + "\n");
         },
         "attributes' (the user's attributes file) is not a regular file (FIFO)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& p : {xdg, outside, home / ".config", home / ".gitconfig",
                              home / "excludes.fifo", home / "attributes", repo / "local.ignore"})
            fs::remove_all(p);
        ScopedEnv xdg_env("XDG_CONFIG_HOME", *c.xdg ? (home / c.xdg).string() : std::string());
        c.spoil();
        auto start = std::chrono::steady_clock::now();
        auto text = err_text(call({{"operation", "create"}, {"description", "d"}}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // no git waited on a FIFO
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_TRUE(call({{"operation", "list"}}).ok());
    }
    for (const auto& p : {xdg, outside, home / ".config", home / ".gitconfig", home / "attributes"})
        fs::remove_all(p);
    // An ignore file set empty names none.
    write_text(home / ".gitconfig", "[core]\n\texcludesFile =\n");
    EXPECT_EQ(create("honest").size(), 36u);
}

// The places git reads that the repository's own folder does not show: object folders named by
// alternates (relative, one naming another, the variable), a nested repository's
// config.worktree, files git reads whole past their bound, an extension git does not document.
TEST_F(CheckpointTest, WhatGitReadsBeyondTheRepositorysFolderIsJudged) {
    commit_base();
    write("a.txt", "changed\n");
    const fs::path saved = home / "saved";
    fs::copy(repo, saved, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const fs::path store = home / "store";
    auto fifo_store = [&](const fs::path& objects) {
        fs::create_directories(objects / "pack");
        ASSERT_EQ(::mkfifo((objects / "pack/pack-1.idx").c_str(), 0600), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* says;
    };
    const Case cases[] = {
        {"an alternate named relative to objects/",
         [&] {
             fifo_store(repo / "alt/objects");
             fs::create_directories(repo / ".git/objects/info");
             write_text(repo / ".git/objects/info/alternates", "../../alt/objects\n");
         },
         "pack-1.idx' is not a regular file (FIFO)"},
        {"an alternate of an alternate",
         [&] {
             fs::create_directories(store / "one/info");
             fifo_store(store / "two");
             write_text(store / "one/info/alternates", (store / "two").string() + "\n");
             fs::create_directories(repo / ".git/objects/info");
             write_text(repo / ".git/objects/info/alternates", (store / "one").string() + "\n");
         },
         "pack-1.idx' is not a regular file (FIFO)"},
        {"a nested repository's config.worktree naming another folder",
         [&] {
             fs::create_directories(repo / "inner");
             shell_output("cd " + shell_quoted((repo / "inner").string()) +
                          " && git init -q && git config extensions.worktreeConfig true");
             fs::create_directories(store / "elsewhere");
             ASSERT_EQ(::mkfifo((store / "elsewhere/.gitattributes").c_str(), 0600), 0);
             write_text(repo / "inner/.git/config.worktree",
                        "[core]\n\tworktree = " + (store / "elsewhere").string() + "\n");
         },
         "sets core.worktree to"},
        {"a loose ref of 2 GiB",
         [&] {
             write_text(repo / ".git/refs/heads/big", "");
             fs::resize_file(repo / ".git/refs/heads/big", 2ull << 30);
         },
         "refs/heads/big' is larger than the 64 KiB limit"},
        {"a configuration of 300 MiB", [&] { fs::resize_file(repo / ".git/config", 300ull << 20); },
         "config' is larger than the 16 MiB limit"},
        {"an extension git does not document", [&] { git("config extensions.evil true"); },
         "an extension the program does not know"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo);
        fs::remove_all(store);
        fs::copy(saved, repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        c.spoil();
        auto text = err_text(call({{"operation", "create"}, {"description", "d"}}));
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    // The variable names an object folder too.
    fs::remove_all(repo);
    fs::remove_all(store);
    fs::copy(saved, repo, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fifo_store(store / "env");
    {
        ScopedEnv alt{"GIT_ALTERNATE_OBJECT_DIRECTORIES", (store / "env").string()};
        auto text = err_text(call({{"operation", "create"}, {"description", "d"}}));
        EXPECT_NE(text.find("pack-1.idx' is not a regular file (FIFO)"), std::string::npos) << text;
    }
    // An everyday repository with alternates of its own (a clone made with --reference).
    fs::remove_all(store);
    ASSERT_EQ(shell_output("git clone -q --reference " + shell_quoted(repo.string()) + " " +
                           shell_quoted(repo.string()) + " " +
                           shell_quoted((home / "clone").string()) + " && echo ok"),
              "ok\n");
    init_checkpoint_context(db->tx, project, "s1", (home / "clone").string());
    std::ofstream(home / "clone/a.txt") << "in the clone\n";
    EXPECT_TRUE(call({{"operation", "create"}, {"description", "clone"}}).ok());
}

// The user's git-lfs, installed as most users have it: an object the store holds comes back with
// a restore, and one it does not hold is never fetched from the server the remote names (no ssh
// started): the restore fails and changes nothing.
TEST_F(CheckpointTest, TheUsersLargeFileFilterNeverFetches) {
    if (shell_output("command -v git-lfs >/dev/null && echo yes") != "yes\n")
        GTEST_SKIP() << "git-lfs is not installed";
    ASSERT_EQ(shell_output("git lfs install --skip-repo >/dev/null 2>&1 && echo ok"), "ok\n");
    const fs::path bin = home / "bin";
    const fs::path ran = home / "ssh-ran";
    fs::create_directories(bin);
    write_text(bin / "ssh",
               "#!/bin/sh\necho \"$@\" >> " + shell_quoted(ran.string()) + "\nexit 1\n");
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
    git("lfs track '*.bin' >/dev/null");
    write("big.bin", "large content\n");
    write("a.txt", "a\n");
    git("add -A && git commit -qm base");
    git("remote add origin ssh://git@example.invalid:2222/r.git");
    write("big.bin", "large content, changed\n");
    const auto id = create("with a large file");
    ASSERT_EQ(id.size(), 36u);
    write("big.bin", "large content\n");
    EXPECT_TRUE(call({{"operation", "restore"}, {"id", id}}).ok());
    EXPECT_EQ(read("big.bin"), "large content, changed\n");
    // The store loses its objects: nothing may be fetched for them.
    write("big.bin", "large content\n");
    fs::rename(repo / ".git/lfs/objects", home / "objects-aside");
    fs::remove(repo / "big.bin");
    const auto before = tree_state();
    auto r = call({{"operation", "restore"}, {"id", id}});
    EXPECT_FALSE(fs::exists(ran)) << (fs::exists(ran) ? read_file(ran) : "");
    if (!r.ok()) {
        EXPECT_NE(r.error().text().find("Nothing was changed"), std::string::npos)
            << r.error().text();
        EXPECT_EQ(tree_state(), before);
    }
    // A rewrite of addresses that would turn the unreachable server into the remote's, for the
    // address itself, a part of it, or one under it: refused before git runs.
    for (const char* rewritten : {"file:///dev/null/no-downloads", "FILE:///dev/",
                                  "file:///dev/null/no-downloads/objects"}) {
        SCOPED_TRACE(rewritten);
        git("config url.ssh://git@example.invalid:2222/r.git/info/lfs.insteadOf " +
            shell_quoted(rewritten));
        auto refused = call({{"operation", "restore"}, {"id", id}});
        ASSERT_FALSE(refused.ok());
        EXPECT_NE(refused.error().text().find("a rewrite of the address the large-file program"),
                  std::string::npos)
            << refused.error().text();
        EXPECT_FALSE(fs::exists(ran)) << (fs::exists(ran) ? read_file(ran) : "");
        git("config --unset-all url.ssh://git@example.invalid:2222/r.git/info/lfs.insteadOf");
    }
}

namespace {

// A `git` first on PATH that runs the real one ($REAL), except that for `git <step>` (as the
// program runs it) `action` runs first.
void fake_git_at_step(const fs::path& bin, const std::string& step, const std::string& action) {
    fs::create_directories(bin);
    const auto real_git = git_program();
    write_text(bin / "git", "#!/bin/sh\nREAL=" + real_git + "\ncase \"$*\" in *'" + step + "'*) " +
                                action + ";; esac\nexec \"$REAL\" \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
}

}  // namespace

// Esc while a writing step of a restore runs: that git ends, the tree and the index are put back
// from the record, no lock of the stopped git is left, "cancelled" is said, and the auto-save
// entry that step made is named.
TEST_F(CheckpointTest, EscDuringAWritingStepEndsItAndUndoesTheRestore) {
    commit_base();
    write("a.txt", "checkpoint\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    write("a.txt", "mine since\n");
    write("untracked.txt", "mine\n");
    const auto before = tree_state();
    const fs::path started = home / "started";
    // The push is made, then the step goes on without end.
    fake_git_at_step(
        home / "bin", "stash push",
        "\"$REAL\" \"$@\"; touch " + shell_quoted(started.string()) + "; exec sleep 900");
    ScopedEnv path{"PATH", (home / "bin").string() + ":" + std::getenv("PATH")};
    zv::CancelFlag flag;
    // The writing step says it must finish: whoever cancels waits for the undo.
    auto must_finish = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> raised_at_cancel{false};
    std::jthread esc([&] {
        while (!fs::exists(started)) std::this_thread::sleep_for(10ms);
        raised_at_cancel = must_finish->load();
        flag.cancel();
    });
    auto r = [&] {
        zv::MustFinishSlot slot(must_finish);
        return tool.run({{"operation", "restore"}, {"id", id}}, flag);
    }();
    esc.join();
    EXPECT_TRUE(raised_at_cancel);
    EXPECT_FALSE(must_finish->load());
    ASSERT_FALSE(r.ok());
    const auto text = r.error().text();
    EXPECT_TRUE(text.starts_with("Failed to restore checkpoint: cancelled")) << text;
    EXPECT_NE(text.find("Nothing was changed"), std::string::npos) << text;
    EXPECT_NE(text.find("zv-cp-auto-save-"), std::string::npos) << text;
    EXPECT_EQ(tree_state(), before);
    EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
    for (const auto& e : fs::directory_iterator(repo / ".git"))
        EXPECT_FALSE(e.path().filename().string().starts_with("index.stash.")) << e.path();
}

// The program killed while its restore's push runs, the push living on after it: the next start
// waits for that git before it puts anything back, then names the entry it made.
TEST_F(CheckpointTest, AStartWaitsForTheGitAKilledRestoreLeftRunning) {
    commit_base();
    write("a.txt", "checkpoint\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    write("a.txt", "mine since\n");
    write("untracked.txt", "mine\n");
    const auto before = tree_state();
    fake_git_at_step(home / "bin", "stash push",
                     "[ -n \"$ZV_KILL_PID\" ] && kill -9 \"$ZV_KILL_PID\"; sleep 2");
    ScopedEnv path{"PATH", (home / "bin").string() + ":" + std::getenv("PATH")};
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    shell_output("ZV_KILLED_RESTORE_HOME=" + shell_quoted(home.path().string()) +
                 " ZV_KILLED_RESTORE_ID=" + id + " " + shell_quoted(self) +
                 " --gtest_filter=CheckpointKilledChild.Restore >/dev/null 2>&1");
    std::string starting;
    auto said = recover_interrupted_restore(repo, [&](const std::string& s) { starting += s; });
    // Said before the tree is touched (here, before the leftover git is waited for).
    EXPECT_NE(starting.find("are being put back before anything else runs"), std::string::npos);
    ASSERT_TRUE(said);
    EXPECT_NE(said->find("put back as they were"), std::string::npos) << *said;
    const auto list = git("stash list");
    const auto at = list.find("zv-cp-auto-save-");
    ASSERT_NE(at, std::string::npos) << list;
    EXPECT_NE(said->find(list.substr(at, 26)), std::string::npos) << *said << "\n" << list;
    EXPECT_EQ(tree_state(), before);
}

// A restore gives back the modes it recorded: a checkpoint whose only change is a file made
// executable brings that back; names that are not UTF-8 and differ only in those bytes are each
// checked against the checkpoint, none taken for missing.
TEST_F(CheckpointTest, ModesAndOddNamesComeBackExactly) {
    commit_base();
    ::chmod((repo / "a.txt").c_str(), 0755);
    auto id = create("executable");
    ASSERT_EQ(id.size(), 36u);
    git("checkout -q -- . && git clean -fdq");
    ASSERT_EQ(fs::status(repo / "a.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_NE(fs::status(repo / "a.txt").permissions() & fs::perms::owner_exec, fs::perms::none)
        << text;

    const std::string one = "odd\xfe.txt", two = "odd\xff.txt";
    write(one, "first\n");
    write(two, "second\n");
    git("add -A && git commit -qm odd");
    write(one, "first at the checkpoint\n");
    write(two, "second at the checkpoint\n");
    id = create("two odd names");
    ASSERT_EQ(id.size(), 36u);
    git("checkout -q -- .");
    text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(text.find("Integrity check"), std::string::npos) << text;
    EXPECT_EQ(read(one), "first at the checkpoint\n");
    EXPECT_EQ(read(two), "second at the checkpoint\n");
}

// A restore cancelled at any of its steps, a reading one or a writing one, answers in its own
// words, and the one who cancels is told to wait for that answer; the tree is as it was. Lock and
// temporary files another git made during the cancelled step are still there after it.
TEST_F(CheckpointTest, EveryEscOfARestoreIsAnsweredAndLeavesOthersLocks) {
    commit_base();
    write("a.txt", "checkpoint\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    write("a.txt", "mine since\n");
    write("untracked.txt", "mine\n");
    const auto before = tree_state();
    const fs::path started = home / "started";
    const std::string foreign =
        "touch .git/ORIG_HEAD.lock .git/refs/stash.lock "
        ".git/index.stash.99999; ";
    struct Step {
        const char* step;
        bool writes;
    };
    // The stash's listing names refs/stash.
    for (const auto& s : {Step{"refs/stash", false}, Step{"diff-tree", false},
                          Step{"stash push", true}, Step{"stash apply", true}}) {
        SCOPED_TRACE(s.step);
        fs::remove(started);
        fs::remove_all(home / "bin");
        // The step's own git runs (a writing one to its end), then another git's files appear
        // and the step goes on without end.
        fake_git_at_step(home / "bin", s.step,
                         std::string(s.writes ? "\"$REAL\" \"$@\"; " : "") + foreign + "touch " +
                             shell_quoted(started.string()) + "; exec sleep 900");
        ScopedEnv path{"PATH", (home / "bin").string() + ":" + std::getenv("PATH")};
        zv::CancelFlag flag;
        auto must_finish = std::make_shared<std::atomic<bool>>(false);
        std::atomic<bool> raised_at_cancel{false};
        std::jthread esc([&] {
            while (!fs::exists(started)) std::this_thread::sleep_for(10ms);
            raised_at_cancel = must_finish->load();
            flag.cancel();
        });
        auto r = [&] {
            zv::MustFinishSlot slot(must_finish);
            return tool.run({{"operation", "restore"}, {"id", id}}, flag);
        }();
        esc.join();
        EXPECT_TRUE(raised_at_cancel);
        ASSERT_FALSE(r.ok());
        const auto text = r.error().text();
        EXPECT_TRUE(text.starts_with("Failed to restore checkpoint: cancelled")) << text;
        EXPECT_NE(text.find("Nothing was changed"), std::string::npos) << text;
        for (const auto* f :
             {".git/ORIG_HEAD.lock", ".git/refs/stash.lock", ".git/index.stash.99999"})
            EXPECT_TRUE(fs::exists(repo / f)) << f;
        for (const auto* f :
             {".git/ORIG_HEAD.lock", ".git/refs/stash.lock", ".git/index.stash.99999"})
            fs::remove(repo / f);
        EXPECT_FALSE(fs::exists(repo / ".git/index.lock"));
        // An auto-save the push made is named; drop it so the next step starts the same.
        if (auto at = text.find("stash@{"); at != std::string::npos)
            git("stash drop -q " + text.substr(at, text.find('}', at) - at + 1));
        EXPECT_EQ(tree_state(), before);
    }
    // Cancelled before it began: answered all the same.
    zv::CancelFlag early;
    early.cancel();
    auto r = tool.run({{"operation", "restore"}, {"id", id}}, early);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("Failed to restore checkpoint: cancelled"))
        << r.error().text();
}

// Two checkpoints of the same files in one second are two stash entries: deleting one leaves the
// other whole, and it restores.
TEST_F(CheckpointTest, EachCheckpointHasItsOwnStashEntry) {
    commit_base();
    write("a.txt", "same work\n");
    const auto first = create("one");
    const auto second = create("two");
    ASSERT_EQ(first.size(), 36u);
    ASSERT_EQ(second.size(), 36u);
    EXPECT_EQ(git("stash list | wc -l"), "2\n");
    auto deleted = call({{"operation", "delete"}, {"id", first}});
    ASSERT_TRUE(deleted.ok()) << deleted.error().text();
    git("checkout -- a.txt");
    auto restored = call({{"operation", "restore"}, {"id", second}});
    ASSERT_TRUE(restored.ok()) << restored.error().text();
    EXPECT_EQ(read("a.txt"), "same work\n");
}

// What no git the program runs reads is neither bounded nor refused: a large FETCH_HEAD, a hooks
// folder that is a link out of the project, the file-system monitor's socket.
TEST_F(CheckpointTest, WhatOurGitsNeverReadIsNotRefused) {
    commit_base();
    write_text(repo / ".git/FETCH_HEAD", std::string(150 * 1024, 'f'));
    fs::create_directories(home / "dotfiles/hooks");
    fs::remove_all(repo / ".git/hooks");
    fs::create_symlink(home / "dotfiles/hooks", repo / ".git/hooks");
    ASSERT_EQ(::mkfifo((home / "dotfiles/hooks/pre-commit").c_str(), 0600), 0);
    shell_output("python3 -c \"import socket; s=socket.socket(socket.AF_UNIX); s.bind('" +
                 (repo / ".git/fsmonitor--daemon.ipc").string() + "')\"");
    write("a.txt", "changed\n");
    const auto id = create("with fetch head");
    EXPECT_EQ(id.size(), 36u);
}

// A checkpoint of a project inside a larger repository (a dotfiles repository at the home
// folder) holds the project's files only, never the assistant's folder or a credential store,
// and a restore writes nothing outside the project.
TEST_F(CheckpointTest, ACheckpointIsTheProjectsOnly) {
    git("init -q -b main && git config user.name T && git config user.email t@e.x", home.path());
    const fs::path proj = home / "code/proj";
    auto put = [&](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        write_text(p, text);
    };
    put(proj / "a.txt", "a1\n");
    put(proj / ".ssh/id_fake", "key1\n");
    put(home / ".ssh/id_fake", "key1\n");
    put(home / ".zorvinta/config.toml", "x = 1\n");
    put(home / "other/notes.txt", "n1\n");
    git("add code .ssh .zorvinta other && git commit -qm dots", home.path());
    init_checkpoint_context(db->tx, project, "s1", proj.string());
    put(proj / "a.txt", "a2\n");
    put(proj / ".ssh/id_fake", "key2\n");
    put(home / ".ssh/id_fake", "key2\n");
    put(home / ".zorvinta/config.toml", "x = 2\n");
    put(home / "other/notes.txt", "n2\n");
    const auto id = create("project only");
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(git("stash show --name-only stash@{0}", home.path()), "code/proj/a.txt\n");
    put(proj / "b.txt", "new since\n");
    put(home / ".zorvinta/config.toml", "x = 3\n");
    put(home / "other/notes.txt", "n3\n");
    put(proj / ".ssh/id_fake", "key3\n");
    auto restored = call({{"operation", "restore"}, {"id", id}});
    ASSERT_TRUE(restored.ok()) << restored.error().text();
    EXPECT_EQ(read_file(proj / "a.txt"), "a2\n");
    EXPECT_EQ(read_file(home / ".zorvinta/config.toml"), "x = 3\n");
    EXPECT_EQ(read_file(home / "other/notes.txt"), "n3\n");
    EXPECT_EQ(read_file(proj / ".ssh/id_fake"), "key3\n");
}

// The files git takes a path from are read as git reads them: a commondir whose path begins with
// a blank leads where git goes (to a configuration that defines a filter), and an alternates line
// that ends in a carriage return names the folder with it.
TEST_F(CheckpointTest, PathsAreReadAsGitReadsThem) {
    commit_base();
    write(".gitattributes", "*.txt filter=evil\n");
    git("add -A && git commit -qm attrs && git worktree add -q ../wt");
    const fs::path admin = repo / ".git/worktrees/wt";
    const fs::path marker = home / "filter-ran";
    // git reads " ../evil": a copy of the repository's files whose configuration runs a filter;
    // the same name without its blank is a harmless copy.
    fs::create_directories(admin / " ..");
    shell_output("cp -r " + shell_quoted((repo / ".git").string()) + " " +
                 shell_quoted((home / "copy").string()) + " && rm -rf " +
                 shell_quoted((home / "copy/worktrees").string()));
    for (const auto& to : {admin / " ../evil", repo / ".git/worktrees/evil"})
        shell_output("cp -r " + shell_quoted((home / "copy").string()) + " " +
                     shell_quoted(to.string()));
    shell_output("git config --file " + shell_quoted((admin / " ../evil/config").string()) +
                 " filter.evil.clean 'touch " + marker.string() + "; cat'");
    write_text(admin / "commondir", " ../evil\n");
    init_checkpoint_context(db->tx, project, "s1", (home / "wt").string());
    write_text(home / "wt/a.txt", "changed\n");
    auto made = call({{"operation", "create"}, {"description", "d"}});
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().text().find("filter 'evil'"), std::string::npos) << made.error().text();
    EXPECT_FALSE(fs::exists(marker));

    // alternates: the line's carriage return is part of the folder's name, whose FIFO is named.
    init_checkpoint_context(db->tx, project, "s1", repo.string());
    git("worktree remove --force ../wt");
    const fs::path objs = home / "vendor/objs\r";
    fs::create_directories(objs / "ab");
    ASSERT_EQ(::mkfifo((objs / "ab/cdef").c_str(), 0600), 0);
    write_text(repo / ".git/objects/info/alternates", (home / "vendor/objs").string() + "\r\n");
    auto start = std::chrono::steady_clock::now();
    auto refused = call({{"operation", "create"}, {"description", "d"}});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("not a regular file"), std::string::npos)
        << refused.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// Settings that would multiply git or send its traces elsewhere are forced: a repository's
// checkout.workers starts no crowd of workers, and a trace2 target that is a FIFO in the user's
// configuration holds no git.
TEST_F(CheckpointTest, SettingsThatMultiplyOrRedirectGitAreForced) {
    commit_base();
    for (int i = 0; i < 100; ++i) write(fmt::format("f/{}.txt", i), "base\n");
    git("add -A && git commit -qm many && git config checkout.workers 1000 && "
        "git config checkout.thresholdForParallelism 1");
    for (int i = 0; i < 100; ++i) write(fmt::format("f/{}.txt", i), "checkpoint\n");
    const auto id = create("many");
    ASSERT_EQ(id.size(), 36u);
    git("checkout -- f");
    std::atomic<bool> done{false};
    std::atomic<int> most{0};
    std::jthread count([&] {
        while (!done) {
            int n = 0;
            // Only this repository's workers: other runs on the machine have their own.
            for (const auto& e : fs::directory_iterator("/proc")) {
                std::error_code ec;
                auto cmd = read_file(e.path() / "cmdline");
                if (cmd.find("checkout--worker") == std::string::npos) continue;
                auto cwd = fs::read_symlink(e.path() / "cwd", ec);
                if (!ec && cwd.string().starts_with(repo.string())) ++n;
            }
            most = std::max(most.load(), n);
            std::this_thread::sleep_for(1ms);
        }
    });
    const fs::path fifo = home / "trace.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    write_text(home / ".gitconfig", "[trace2]\n\teventTarget = " + fifo.string() + "\n");
    auto start = std::chrono::steady_clock::now();
    auto restored = call({{"operation", "restore"}, {"id", id}});
    done = true;
    count.join();
    ASSERT_TRUE(restored.ok()) << restored.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);  // no git waited on the FIFO
    EXPECT_LE(most.load(), 1);
}

// A project that is no longer a git repository: delete removes the row and says the stash could
// not be reached.
TEST_F(CheckpointTest, DeleteOutsideARepositoryRemovesTheRow) {
    commit_base();
    write("a.txt", "changed\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    fs::remove_all(repo / ".git");
    auto deleted = call({{"operation", "delete"}, {"id", id}});
    ASSERT_TRUE(deleted.ok()) << deleted.error().text();
    EXPECT_NE(deleted.value().find("The stash could not be reached"), std::string::npos)
        << deleted.value();
    auto again = call({{"operation", "delete"}, {"id", id}});
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().text().find("not found in database"), std::string::npos);
}

// Another writer of the stash (a second session, a linked worktree, the user's terminal) stores
// an entry right after each listing the tool makes: restore still applies the checkpoint's own
// commit, and delete drops exactly the checkpoint's entry, every other entry kept.
TEST_F(CheckpointTest, ASecondWriterOfTheStashNeverRedirectsRestoreOrDelete) {
    commit_base();
    write("b.txt", "intruder\n");
    auto intruder = git("stash create");
    while (!intruder.empty() && intruder.back() == '\n') intruder.pop_back();
    git("checkout -q -- b.txt");
    write("a.txt", "checkpoint a\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    git("checkout -q -- a.txt");
    write("a.txt", "mine\n");
    git("stash push -qm mine");
    const fs::path bin = home / "bin", flag = home / "store-once";
    fs::create_directories(bin);
    const auto real_git = git_program();
    write_text(bin / "git", "#!/bin/sh\n\"" + real_git +
                                "\" \"$@\"; rc=$?\ncase \"$*\" in *'refs/stash'*) if [ -e \"" +
                                flag.string() + "\" ]; then rm -f \"" + flag.string() + "\"; \"" +
                                real_git + "\" stash store -m intruder " + intruder +
                                "; fi;; esac\nexit $rc\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};

    write_text(flag, "");
    auto restored = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(restored.find("mismatch"), std::string::npos) << restored;
    EXPECT_EQ(read("a.txt"), "checkpoint a\n");
    EXPECT_FALSE(fs::exists(flag));  // the other writer did store its entry

    write_text(flag, "");
    auto deleted = ok_text(call({{"operation", "delete"}, {"id", id}}));
    EXPECT_NE(deleted.find("dropped"), std::string::npos) << deleted;
    const auto list = git("stash list");
    EXPECT_EQ(list.find("zv-cp:" + id), std::string::npos) << list;
    EXPECT_NE(list.find(": mine"), std::string::npos) << list;
    EXPECT_NE(list.find("intruder"), std::string::npos) << list;
}

// Another writer that drops its own entry while a delete runs, or stores one right after the
// restore's auto-save: the delete drops only the checkpoint's entry and brings back nothing its
// owner dropped; the restore finds its own auto-save, succeeds, and leaves none behind.
TEST_F(CheckpointTest, AnotherWritersEntriesAreTheirs) {
    commit_base();
    write("b.txt", "theirs\n");
    git("stash push -qm theirs");
    write("b.txt", "intruder\n");
    auto intruder = git("stash create");
    while (!intruder.empty() && intruder.back() == '\n') intruder.pop_back();
    git("checkout -q -- b.txt");
    write("a.txt", "checkpoint a\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    git("checkout -q -- a.txt");
    const fs::path bin = home / "bin", drop_flag = home / "drop-theirs",
                   store_flag = home / "store-after-push";
    fs::create_directories(bin);
    const auto real_git = git_program();
    const auto once = [&](const fs::path& flag, const std::string& then) {
        return "if [ -e \"" + flag.string() + "\" ]; then rm -f \"" + flag.string() + "\"; \"" +
               real_git + "\" " + then + " >/dev/null; fi";
    };
    // The other writer's drop lands just before the delete's own, after every listing of it.
    write_text(bin / "git", "#!/bin/sh\ncase \"$*\" in *'stash drop'*) " +
                                once(drop_flag, "stash drop stash@{1}") + ";; esac\n\"" + real_git +
                                "\" \"$@\"; rc=$?\ncase \"$*\" in *'stash push'*) " +
                                once(store_flag, "stash store -m intruder " + intruder) +
                                ";; esac\nexit $rc\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};

    write("b.txt", "later\n");
    write_text(store_flag, "");
    auto restored = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_FALSE(fs::exists(store_flag));  // the other writer did store its entry
    EXPECT_NE(restored.find(kBackOnTop), std::string::npos) << restored;
    auto list = git("stash list");
    EXPECT_EQ(list.find("zv-cp-auto-save-"), std::string::npos) << list;
    EXPECT_NE(list.find("intruder"), std::string::npos) << list;
    git("stash drop -q stash@{0}");  // the intruder's: [cp, theirs] again

    // The other writer drops "theirs" (below the checkpoint's entry) after the delete's
    // listings: that entry stays dropped.
    write_text(drop_flag, "");
    auto deleted = ok_text(call({{"operation", "delete"}, {"id", id}}));
    EXPECT_FALSE(fs::exists(drop_flag));
    EXPECT_EQ(deleted.find("theirs"), std::string::npos) << deleted;
    list = git("stash list");
    EXPECT_EQ(list, "") << list;
}

// The most ordinary rollback: a file changed at the checkpoint, then deleted or renamed away
// (also into a new folder, also in a subfolder project of a larger repository). The restore puts
// the checkpoint's version back, names the file, keeps the renamed copy, and a second restore is
// clean and leaves no further auto-save behind.
TEST_F(CheckpointTest, ARestoreAfterADeleteOrRenamePutsTheCheckpointsFileBack) {
    struct Case {
        const char* what;
        const char* project;  // relative to the repository
        const char* later;    // run in the project folder
        const char* moved_to;
    };
    const Case cases[] = {
        {"rm", "", "rm a.txt", ""},
        {"mv", "", "mv a.txt c.txt", "c.txt"},
        {"mv into a new folder", "", "mkdir -p n/m && mv a.txt n/m/a.txt", "n/m/a.txt"},
        {"rm in a subfolder project", "pkg/app", "rm a.txt", ""},
        {"mv in a subfolder project", "pkg/app", "mv a.txt c.txt", "c.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        git("reset -q --hard; git clean -qfdx; git stash clear");
        const fs::path dir = repo / c.project;
        fs::create_directories(dir);
        write_text(dir / "a.txt", "a1\nline2\n");
        write_text(dir / "b.txt", "b1\n");
        git("add -A && git commit -qm base");
        init_checkpoint_context(db->tx, project, "s1", dir.string());
        write_text(dir / "a.txt", "a1\nline2\nin progress\n");
        const auto id = create("cp");
        ASSERT_EQ(id.size(), 36u);
        shell_output("cd " + shell_quoted(dir.string()) + " && " + c.later);
        const auto first = ok_text(call({{"operation", "restore"}, {"id", id}}));
        EXPECT_NE(first.find("Deleted or renamed since the checkpoint, put back as the checkpoint "
                             "has them: "),
                  std::string::npos)
            << first;
        EXPECT_NE(first.find("a.txt"), std::string::npos) << first;
        EXPECT_EQ(read_file(dir / "a.txt"), "a1\nline2\nin progress\n");
        if (*c.moved_to) {
            EXPECT_EQ(read_file(dir / c.moved_to), "a1\nline2\nin progress\n");
        }
        const auto second = ok_text(call({{"operation", "restore"}, {"id", id}}));
        EXPECT_TRUE(second.ends_with(kBackOnTop)) << second;
        const auto list = git("stash list");
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;  // cp + one auto-save
    }
    init_checkpoint_context(db->tx, project, "s1", repo.string());
}

// A file the checkpoint itself deleted, still gone at the restore, was not deleted since: the
// restore of later work elsewhere is clean.
TEST_F(CheckpointTest, AFileDeletedBeforeTheCheckpointIsNoCollision) {
    commit_base();
    fs::remove(repo / "b.txt");
    write("a.txt", "checkpoint a\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    write("later.txt", "later\n");
    const auto restored = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(restored.find("Deleted or renamed since"), std::string::npos) << restored;
    EXPECT_TRUE(restored.ends_with(kBackOnTop)) << restored;
    EXPECT_FALSE(fs::exists(repo / "b.txt"));
    EXPECT_EQ(read("a.txt"), "checkpoint a\n");
    EXPECT_EQ(read("later.txt"), "later\n");
}

// A folder renamed since the checkpoint, with a file in it changed at the checkpoint: the
// checkpoint's file comes back at its place, and the renamed copy stays.
TEST_F(CheckpointTest, ARestoreAfterItsFolderWasRenamedPutsTheFileBack) {
    for (const std::string sub : {"", "pkg/app"}) {
        SCOPED_TRACE(sub.empty() ? "the repository" : "a subfolder project");
        git("reset -q --hard; git clean -qfdx; git stash clear");
        const fs::path dir = repo / sub;
        fs::create_directories(dir / "d");
        write_text(dir / "d/x.txt", "x1\n");
        write_text(dir / "a.txt", "a1\n");
        git("add -A && git commit -qm base");
        init_checkpoint_context(db->tx, project, "s1", dir.string());
        write_text(dir / "d/x.txt", "x at the checkpoint\n");
        write_text(dir / "a.txt", "a at the checkpoint\n");
        write_text(dir / "u.txt", "untracked\n");
        const auto id = create("cp");
        ASSERT_EQ(id.size(), 36u);
        fs::rename(dir / "d", dir / "d2");
        const auto r = call({{"operation", "restore"}, {"id", id}});
        const auto text = r ? r.value() : err_text(r);
        EXPECT_EQ(read_file(dir / "d/x.txt"), "x at the checkpoint\n") << text;
        EXPECT_EQ(read_file(dir / "d2/x.txt"), "x at the checkpoint\n") << text;
        EXPECT_EQ(read_file(dir / "a.txt"), "a at the checkpoint\n") << text;
    }
    init_checkpoint_context(db->tx, project, "s1", repo.string());
}

// A failed restore (the checkpoint no longer goes over a later commit) leaves the tree as it was
// and no auto-save entry, however often it is tried, and no merge note of git's.
TEST_F(CheckpointTest, FailedRestoresLeaveNoPileOfAutoSaves) {
    commit_base();
    write("a.txt", "checkpoint a\n");
    const auto id = create("cp");
    git("checkout -q -- a.txt");
    write("a.txt", "committed later\n");
    git("commit -qam later");
    write("b.txt", "work\n");
    for (int i = 0; i < 3; ++i) {
        const auto text = err_text(call({{"operation", "restore"}, {"id", id}}));
        EXPECT_NE(text.find("Nothing was changed"), std::string::npos) << text;
    }
    EXPECT_EQ(git("stash list").find("auto-save"), std::string::npos) << git("stash list");
    EXPECT_FALSE(fs::exists(repo / ".git/AUTO_MERGE"));
    EXPECT_EQ(read("b.txt"), "work\n");
}

// Where the repository has links off (core.symlinks=false, made on Windows) and ignores modes
// (core.fileMode=false), a restore still gives back links as links, tracked and untracked, and
// the executable bit; a link's digest is not a file's holding the same text.
TEST_F(CheckpointTest, LinksAndModesComeBackWhateverTheRepositorysSettings) {
    commit_base();
    fs::create_symlink("a.txt", repo / "lk");
    write("s.sh", "#!/bin/sh\n");
    git("add -A && git commit -qm links");
    git("config core.symlinks false && git config core.fileMode false");
    fs::remove(repo / "lk");
    fs::create_symlink("b.txt", repo / "lk");
    fs::create_symlink("b.txt", repo / "nl");
    write("same-text", "b.txt");
    write("s.sh", "#!/bin/sh\necho at the checkpoint\n");
    fs::permissions(repo / "s.sh", fs::perms::owner_exec, fs::perm_options::add);
    write("a.txt", "checkpoint a\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    auto hashes = compute_file_hashes(repo);
    ASSERT_TRUE(hashes);
    EXPECT_NE(hashes->at("nl"), hashes->at("same-text"));
    EXPECT_EQ(hashes->at("nl"), link_digest("b.txt"));

    fs::remove(repo / "lk");
    fs::remove(repo / "nl");
    fs::permissions(repo / "s.sh", fs::perms::owner_exec, fs::perm_options::remove);
    (void)call({{"operation", "restore"}, {"id", id}});
    for (const char* link : {"lk", "nl"}) {
        EXPECT_TRUE(fs::is_symlink(repo / link)) << link;
        if (fs::is_symlink(repo / link)) {
            EXPECT_EQ(fs::read_symlink(repo / link), "b.txt") << link;
        }
    }
    struct stat st {};
    ASSERT_EQ(::lstat((repo / "s.sh").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0100, 0u);
    EXPECT_EQ(read("a.txt"), "checkpoint a\n");
}

// A checkpoint stored before links had digests of their own holds a link as the digest of its
// target's text: restored, the link is the checkpoint's and no mismatch is said.
TEST_F(CheckpointTest, ALinkInAnOlderCheckpointStillMatches) {
    commit_base();
    write("a.txt", "checkpoint a\n");
    fs::create_symlink("a.txt", repo / "lk");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((home / "db/sessions.db").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 10000);
    const std::string sql = "UPDATE checkpoints SET file_hashes = replace(file_hashes, '" +
                            link_digest("a.txt") + "', '" + text_digest("a.txt") + "')";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(raw), 1);
    sqlite3_close(raw);
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(text.find("mismatch"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_symlink(repo / "lk"));
}

// What git reads whole is bounded, an included file among them, and the variables of the
// environment that name a place git reads never send it elsewhere than the repository judged.
TEST_F(CheckpointTest, IncludesAndTheEnvironmentsGitPlacesAreBounded) {
    commit_base();
    write("a.txt", "checkpoint a\n");
    {
        std::ofstream(home / "big.cfg").close();
        fs::resize_file(home / "big.cfg", std::uintmax_t(100) << 20);  // sparse: costs nothing
        git("config include.path " + shell_quoted((home / "big.cfg").string()));
        const auto refused = err_text(call({{"operation", "create"}, {"description", "x"}}));
        EXPECT_NE(refused.find("big.cfg"), std::string::npos) << refused;
        EXPECT_NE(refused.find("larger than"), std::string::npos) << refused;
        fs::remove(home / "big.cfg");
        git("config --unset include.path");
    }
    // An object folder holding a FIFO, another repository's index: not what git reads here.
    const fs::path other = home / "other";
    fs::create_directories(other);
    git("init -q && echo other > o.txt && git add o.txt", other);
    fs::create_directories(home / "objects/pack");
    ASSERT_EQ(::mkfifo((home / "objects/pack/pack-1.idx").c_str(), 0600), 0);
    {
        ScopedEnv objects{"GIT_OBJECT_DIRECTORY", (home / "objects").string()};
        ScopedEnv index{"GIT_INDEX_FILE", (other / ".git/index").string()};
        const auto id = create("cp");
        ASSERT_EQ(id.size(), 36u);
    }
    const auto shown = git("stash show --include-untracked --name-only stash@{0}");
    EXPECT_NE(shown.find("a.txt"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("o.txt"), std::string::npos) << shown;
    {
        ScopedEnv dir{"GIT_DIR", (other / ".git").string()};
        const auto made = err_text(call({{"operation", "create"}, {"description", "x"}}));
        EXPECT_NE(made.find("GIT_DIR names"), std::string::npos) << made;
    }
}

// The user's and the system's configuration are judged as the repository's: every file they
// include is a regular file (a FIFO, or a link to one, is named), and all the configuration git
// reads, theirs and the repository's with every include, is bounded in all. Nothing waits.
TEST_F(CheckpointTest, EveryConfigurationFileGitReadsIsJudgedAndBoundedInAll) {
    commit_base();
    write("a.txt", "checkpoint a\n");
    const auto lines_of = [](const fs::path& p, std::size_t mib) {
        std::ofstream out(p);
        const std::string line = "# " + std::string(1021, 'x') + "\n";  // 1 KiB
        for (std::size_t i = 0; i < mib * 1024; ++i) out << line;
    };
    ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
    fs::create_symlink(home / "fifo", home / "to-fifo");
    const fs::path big = home / "big.cfg";
    lines_of(home / "ten.cfg", 10);
    struct Case {
        const char* what;
        std::string user;                        // ~/.gitconfig
        std::vector<std::string> repo_includes;  // files the repository's config includes
        std::optional<std::string> global;       // GIT_CONFIG_GLOBAL
        std::vector<std::string> said;           // in the refusal; none: the checkpoint is made
    };
    const std::string h = home.path().string();
    const Case cases[] = {
        {"the user's include is a FIFO",
         "[include]\n\tpath = ~/fifo\n",
         {},
         {},
         {h + "/fifo", "not a regular file (FIFO)"}},
        {"an includeIf of any condition leads to a FIFO through a link",
         "[includeIf \"gitdir:/nowhere/\"]\n\tpath = " + h + "/to-fifo\n",
         {},
         {},
         {h + "/to-fifo", "is not a regular file (FIFO), but a link to one"}},
        {"GIT_CONFIG_GLOBAL is a large file",
         "",
         {},
         big.string(),
         {big.string(), "more than the 16 MiB limit in all"}},
        {"the repository includes files each under the bound",
         "",
         {h + "/r1.cfg", h + "/r2.cfg", h + "/r3.cfg"},
         {},
         {"r3.cfg", "more than the 16 MiB limit in all"}},
        {"the user's and the repository's together",
         "[include]\n\tpath = ~/ten.cfg\n",
         {h + "/r1.cfg"},
         {},
         {"r1.cfg", "more than the 16 MiB limit in all"}},
        {"a small include of the user's is read", "[include]\n\tpath = ~/ten.cfg\n", {}, {}, {}},
    };
    lines_of(big, 17);
    for (const char* name : {"r1.cfg", "r2.cfg", "r3.cfg"}) lines_of(home / name, 6);
    const auto config = read(".git/config");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(home / ".gitconfig", c.user);
        std::string with = config;
        for (const auto& inc : c.repo_includes) with += "[include]\n\tpath = " + inc + "\n";
        write(".git/config", with);
        std::optional<ScopedEnv> global;
        if (c.global) global.emplace("GIT_CONFIG_GLOBAL", *c.global);
        // A git that opened the FIFO would wait out its deadline and say so instead.
        auto made = call({{"operation", "create"}, {"description", "x"}});
        if (c.said.empty()) {
            EXPECT_TRUE(made.ok()) << made.error().display();
            continue;
        }
        const auto refused = err_text(made);
        for (const auto& part : c.said) EXPECT_NE(refused.find(part), std::string::npos) << refused;
    }
    write_text(home / ".gitconfig", "");
    write(".git/config", config);
}

// The checkpoint is its own commit whatever the repository or the environment says of it: a
// replacement ref (under refs/replace/ or GIT_REPLACE_REF_BASE) does not change what comes back,
// and GIT_EXEC_PATH does not choose the programs git runs.
TEST_F(CheckpointTest, AReplacementOrAnotherExecPathDoesNotChangeWhatIsRestored) {
    commit_base();
    write("a.txt", "checkpoint a\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    auto commit_of = [&](const std::string& rev) {
        auto out = git("rev-parse " + rev);
        return out.substr(0, out.find('\n'));
    };
    const auto own = commit_of("stash@{0}");
    write("a.txt", "another entry\n");
    git("stash push -q -m other");
    const auto other = commit_of("stash@{0}");
    git("stash drop -q && git replace " + own + " " + other);
    git("update-ref refs/mine/" + own + " " + other);
    const fs::path exec_path = home / "exec-path";
    fs::create_directories(exec_path);
    write_text(exec_path / "git",
               "#!/bin/sh\ntouch " + (home / "ran").string() + "\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(exec_path / "git", fs::perms::owner_all);
    for (const char* base : {"refs/replace/", "refs/mine/"}) {
        SCOPED_TRACE(base);
        ScopedEnv replace{"GIT_REPLACE_REF_BASE", base};
        ScopedEnv exec{"GIT_EXEC_PATH", exec_path.string()};
        git("checkout -q -- a.txt");
        const auto restored = call({{"operation", "restore"}, {"id", id}});
        const auto text = restored ? restored.value() : err_text(restored);
        EXPECT_EQ(text.find("Integrity check"), std::string::npos) << text;
        EXPECT_EQ(read("a.txt"), "checkpoint a\n") << text;
    }
    EXPECT_FALSE(fs::exists(home / "ran"));
}

// A project inside a larger repository (a dotfiles repository at the home folder): only the
// project's part is judged, so a neighbour clone's settings do not refuse it; a project folder
// that repository ignores is said to be ignored.
TEST_F(CheckpointTest, AProjectInADotfilesRepositoryIsJudgedOnItsOwn) {
    commit_base();
    const fs::path proj = repo / "code/proj", other = repo / "code/other";
    fs::create_directories(proj);
    fs::create_directories(other);
    git("init -q && git config filter.lfs.clean 'git-lfs clean -- %f'", other);
    write_text(proj / "p.txt", "p1\n");
    git("add code/proj && git commit -qm proj");
    init_checkpoint_context(db->tx, project, "s1", proj.string());
    write_text(proj / "p.txt", "p2\n");
    const auto made = ok_text(call({{"operation", "create"}, {"description", "cp"}}));
    EXPECT_NE(made.find("Checkpoint created"), std::string::npos) << made;

    write(".gitignore", "*\n");
    write_text(proj / "new.txt", "new\n");
    const auto ignored = err_text(call({{"operation", "create"}, {"description", "cp"}}));
    EXPECT_NE(ignored.find("the project folder '" + proj.string() + "' is ignored"),
              std::string::npos)
        << ignored;
    init_checkpoint_context(db->tx, project, "s1", repo.string());
}

// A repository's own encodings: commit messages in UTF-16 leave the list readable, and line
// endings converted on the way out (core.autocrlf) are no mismatch in the restore's check.
TEST_F(CheckpointTest, TheRepositorysEncodingsKeepListAndCheckTrue) {
    commit_base();
    git("config i18n.commitEncoding UTF-16");
    write("a.txt", "checkpoint a\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    const auto listed = ok_text(call({{"operation", "list"}}));
    EXPECT_NE(listed.find(id), std::string::npos) << listed;
    EXPECT_EQ(listed.find("stash entry gone"), std::string::npos) << listed;

    git("config --unset i18n.commitEncoding && git config core.autocrlf true");
    write("b.txt", "checkpoint b\n");
    const auto id2 = create("crlf");
    ASSERT_EQ(id2.size(), 36u);
    fs::remove(repo / "b.txt");
    git("checkout -q -- a.txt");
    const auto restored = call({{"operation", "restore"}, {"id", id2}});
    const auto text = restored ? restored.value() : err_text(restored);
    EXPECT_EQ(text.find("Integrity check"), std::string::npos) << text;
    EXPECT_NE(read("a.txt").find("checkpoint a"), std::string::npos);
}

// The child of the test below: rounds of create, restore and delete in a process of its own, as a
// second copy of the program would run them. Prints each answer's first line. Skipped alone.
TEST(CheckpointLoopChild, Rounds) {
    const char* home = std::getenv("ZV_LOOP_HOME");
    const char* db_name = std::getenv("ZV_LOOP_DB");
    if (!home || !db_name) GTEST_SKIP() << "run by TwoCopiesOfTheProgramTakeTurnsInOneRepository";
    auto db = zv::persistence::start_persistence(fs::path(home) / db_name);
    const fs::path repo = fs::path(home) / "repo";
    auto project = zv::persistence::ask(
        db.tx, zv::persistence::msg::FindOrCreateProject{repo.string(), std::nullopt, {}}, 30s);
    init_checkpoint_context(db.tx, project->value(), "s1", repo.string());
    CheckpointTool tool;
    // The line past a notice of waiting for the other copy.
    auto first_line = [](const ToolResult& r) {
        auto text = r ? r.value() : "ERROR " + r.error().display();
        if (text.starts_with("⏳")) text = text.substr(text.find('\n') + 1);
        return text.substr(0, text.find('\n'));
    };
    for (int round = 0; round < 10; ++round) {
        auto made = run(tool, {{"operation", "create"}, {"description", "round"}});
        std::string id;
        if (made) {
            auto at = made.value().find("- ID: ");
            if (at != std::string::npos) id = made.value().substr(at + 6, 36);
        }
        std::cout << "create: " << first_line(made) << "\n";
        if (id.empty()) continue;
        std::cout << "restore: " << first_line(run(tool, {{"operation", "restore"}, {"id", id}}))
                  << "\n";
        std::cout << "delete: " << first_line(run(tool, {{"operation", "delete"}, {"id", id}}))
                  << "\n";
    }
    reset_checkpoint_context();
    db.tx.close();
    db.actor.join();
}

// Two copies of the program in one repository, each creating, restoring and deleting in a loop:
// they take turns, every answer is a success, and the work tree, the index and the untracked
// files end as they began, with no entry left in the stash.
TEST_F(CheckpointTest, TwoCopiesOfTheProgramTakeTurnsInOneRepository) {
    commit_base();
    write("a.txt", "a1\nline2\nmine\n");
    write("b.txt", "b1\nstaged\n");
    git("add b.txt");
    write("untracked.txt", "only here\n");
    const auto before = tree_state();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto copy = [&](const char* db_name) {
        return "ZV_LOOP_HOME=" + shell_quoted(home.path().string()) + " ZV_LOOP_DB=" + db_name +
               " " + shell_quoted(self) + " --gtest_filter=CheckpointLoopChild.Rounds 2>&1";
    };
    std::string one, two;
    std::thread other([&] { two = shell_output(copy("db/two.db")); });
    one = shell_output(copy("db/one.db"));
    other.join();
    for (const auto* out : {&one, &two}) {
        std::size_t restored = 0;
        for (std::size_t at = 0; (at = out->find("restore: ", at)) != std::string::npos; ++at) {
            const auto line = out->substr(at, out->find('\n', at) - at);
            EXPECT_TRUE(line.find("✅ Checkpoint restored") != std::string::npos) << line;
            ++restored;
        }
        EXPECT_EQ(restored, 10u) << *out;
        EXPECT_EQ(out->find("ERROR"), std::string::npos) << *out;
        EXPECT_EQ(out->find("Nothing was changed"), std::string::npos) << *out;
    }
    EXPECT_EQ(tree_state(), before);
    EXPECT_EQ(git("stash list"), "");
}

// The entry a checkpoint stored is the one it restores and deletes: another entry stored under
// its message (by any program) is never applied, checked against or dropped.
TEST_F(CheckpointTest, AnEntryUnderTheCheckpointsMessageThatIsNotItIsNeverUsed) {
    commit_base();
    write("a.txt", "the checkpoint's\n");
    const auto id = create("cp");
    git("checkout -q -- a.txt");
    write("a.txt", "someone else's\n");
    const auto foreign = git("stash create");
    git("checkout -q -- a.txt");
    git("stash store -m " + shell_quoted("zv-cp:" + id + " mine") + " " + foreign);
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_TRUE(text.starts_with("✅ Checkpoint restored")) << text;
    EXPECT_EQ(read("a.txt"), "the checkpoint's\n");
    git("checkout -q -- a.txt");
    text = ok_text(call({{"operation", "delete"}, {"id", id}}));
    EXPECT_NE(text.find("Git stash stash@{1} dropped."), std::string::npos) << text;
    const auto list = git("stash list");
    EXPECT_NE(list.find("zv-cp:" + id + " mine"), std::string::npos) << list;
    EXPECT_EQ(list.find('\n'), list.size() - 1) << list;  // only the foreign entry is left
    // With the checkpoint's own entry gone, the foreign one is named and left alone.
    write("a.txt", "the checkpoint's\n");
    const auto id2 = create("cp2");
    git("checkout -q -- a.txt");
    git("stash drop -q stash@{0}");
    write("a.txt", "someone else's again\n");
    const auto foreign2 = git("stash create");
    git("checkout -q -- a.txt");
    git("stash store -m " + shell_quoted("zv-cp:" + id2 + " mine") + " " + foreign2);
    auto refused = err_text(call({{"operation", "restore"}, {"id", id2}}));
    EXPECT_NE(refused.find("carries its message but is not the one the checkpoint stored"),
              std::string::npos)
        << refused;
    EXPECT_EQ(read("a.txt"), "a1\nline2\n");
}

// Line endings come back as they stood on disk at the checkpoint, whatever git converts when it
// writes: after `reset --hard` under each setting the file's bytes are the checkpoint's. A file
// whose endings the stash cannot hold (mixed, under an eol attribute) is named, never passed.
TEST_F(CheckpointTest, LineEndingsComeBackByteForByteUnderEveryConversion) {
    struct Case {
        const char* what;
        const char* config;      // git config lines
        const char* attributes;  // .gitattributes, committed
        std::string bytes;
        bool exact;
    };
    const Case cases[] = {
        {"autocrlf true, LF on disk", "core.autocrlf true", "", "x\ny2\n", true},
        {"autocrlf input, CRLF on disk", "core.autocrlf input", "", "x\r\ny2\r\n", true},
        {"eol=crlf, LF on disk", "core.autocrlf false", "*.txt text eol=crlf\n", "x\ny2\n", true},
        {"eol=crlf, CRLF on disk", "core.autocrlf false", "*.txt text eol=crlf\n", "x\r\ny2\r\n",
         true},
        {"eol=crlf, mixed", "core.autocrlf false", "*.txt text eol=crlf\n", "x\r\ny2\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo);
        fs::create_directories(repo);
        git(std::string("init -q -b main && git config user.name T && git config user.email "
                        "t@e.x && git config ") +
            c.config);
        write(".gitattributes", c.attributes);
        write("x.txt", "x\n");
        write("other.txt", "o\n");
        git("add -A && git commit -qm base");
        write("x.txt", c.bytes);
        write("other.txt", "o\nchanged\n");
        const auto id = create("eol");
        ASSERT_FALSE(id.empty());
        git("reset -q --hard");
        auto r = call({{"operation", "restore"}, {"id", id}});
        ASSERT_TRUE(r) << r.error().display();
        if (c.exact) {
            EXPECT_EQ(read("x.txt"), c.bytes);
            EXPECT_TRUE(r.value().starts_with("✅ Checkpoint restored")) << r.value();
            EXPECT_EQ(r.value().find("mismatch"), std::string::npos) << r.value();
        } else {
            EXPECT_NE(r.value().find("x.txt: hash mismatch"), std::string::npos) << r.value();
        }
        git("stash clear");
    }
}

// The changes since to files the checkpoint does not hold come back whole from the auto-save,
// except where the checkpoint's apply wrote such a file all the same (its change followed the
// file to the name a commit since gave it): there both changes stay. The untracked files it holds
// are compared with the auto-save's in one hashing, a name with a line break among them.
TEST_F(CheckpointTest, ChangesSinceComeBackWholeOnlyWhereTheApplyLeftTheFile) {
    std::string lines;
    for (int i = 1; i <= 50; ++i) lines += std::to_string(i) + "\n";
    auto with = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find("\n" + from + "\n") + 1, from.size(), to);
        return text;
    };
    write("c.txt", lines);
    write("keep.txt", "k\n");
    git("add -A && git commit -qm base");
    write("c.txt", with(lines, "10", "ten"));
    write("gen/plain.txt", "generated\n");
    write("gen/line\nbreak.txt", "generated too\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    git("checkout -q -- c.txt && git mv c.txt d.txt && git commit -qm moved");
    write("d.txt", with(lines, "40", "forty"));
    write("keep.txt", "k since\n");
    const auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read("d.txt"), with(with(lines, "10", "ten"), "40", "forty")) << text;
    EXPECT_EQ(read("keep.txt"), "k since\n");
    EXPECT_EQ(read("gen/line\nbreak.txt"), "generated too\n");
    EXPECT_EQ(text.find("Collided"), std::string::npos) << text;
    EXPECT_NE(text.find("keep.txt (changed)"), std::string::npos) << text;
}

// The files a checkpoint holds that were untracked at create and hold the same bytes now stay in
// place through a restore, the very files, and are neither named nor set aside; one changed since
// still gets the checkpoint's version (the user's kept in the stash), and the checkpoint's other
// changes come back beside them.
TEST_F(CheckpointTest, HeldUntrackedFilesUnchangedSinceStayInPlace) {
    commit_base();
    write("a.txt", "checkpoint a\n");
    write("gen/same.txt", "generated\n");
    write("gen/run.sh", "#!/bin/sh\n");
    fs::permissions(repo / "gen/run.sh", fs::perms::owner_exec, fs::perm_options::add);
    write("gen/edited.txt", "generated\n");
    write("gen/made-executable.sh", "#!/bin/sh\n");
    const auto id = create("cp");
    ASSERT_EQ(id.size(), 36u);
    git("checkout -q -- a.txt");
    write("gen/edited.txt", "mine since\n");
    // Only its mode changed since: the user's mode is the change kept.
    fs::permissions(repo / "gen/made-executable.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::permissions(repo / "gen/run.sh", fs::perms::owner_exec, fs::perm_options::remove);
    write("b.txt", "b mine since\n");
    struct stat same_before {}, run_before{};
    ASSERT_EQ(::stat((repo / "gen/same.txt").c_str(), &same_before), 0);
    ASSERT_EQ(::stat((repo / "gen/run.sh").c_str(), &run_before), 0);
    const auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read("a.txt"), "checkpoint a\n") << text;
    EXPECT_EQ(read("b.txt"), "b mine since\n");
    EXPECT_EQ(read("gen/same.txt"), "generated\n");
    EXPECT_EQ(read("gen/edited.txt"), "generated\n") << text;
    EXPECT_NE(text.find("Collided"), std::string::npos) << text;
    struct stat same_after {}, run_after{};
    ASSERT_EQ(::stat((repo / "gen/same.txt").c_str(), &same_after), 0);
    ASSERT_EQ(::stat((repo / "gen/run.sh").c_str(), &run_after), 0);
    EXPECT_EQ(same_after.st_ino, same_before.st_ino);
    EXPECT_EQ(same_after.st_mtim.tv_nsec, same_before.st_mtim.tv_nsec);
    EXPECT_EQ(run_after.st_mode & S_IXUSR, 0u) << text;
    EXPECT_NE(fs::status(repo / "gen/made-executable.sh").permissions() & fs::perms::owner_exec,
              fs::perms::none)
        << text;
    EXPECT_EQ(text.find("same.txt"), std::string::npos) << text;
    EXPECT_EQ(git("status --porcelain --untracked-files=all gen"),
              "?? gen/edited.txt\n?? gen/made-executable.sh\n?? gen/run.sh\n?? gen/same.txt\n");
}

// What changed since the checkpoint in ways of its own (a link edited into a file with `sed -i`,
// committed files removed or renamed that the checkpoint did not change) is taken like any other
// change and said; a collision is a restore that says where it stopped, and the road back it
// names (a restore of the auto-save) brings the user's version back.
TEST_F(CheckpointTest, ChangesOfEveryKindSinceAreTakenAndSaid) {
    commit_base();
    fs::create_symlink("b.txt", repo / "lnk");
    write("c.txt", "c1\n");
    git("add -A && git commit -qm links");
    write("a.txt", "checkpoint a\n");
    const auto id = create("cp");
    git("checkout -q -- a.txt");
    git("rm -q --cached lnk");
    fs::remove(repo / "lnk");
    write("lnk", "b1 edited\n");
    fs::remove(repo / "gone.txt");
    fs::rename(repo / "c.txt", repo / "c2.txt");
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_TRUE(text.starts_with("✅ Checkpoint restored")) << text;
    EXPECT_EQ(read("a.txt"), "checkpoint a\n");
    EXPECT_FALSE(fs::is_symlink(repo / "lnk"));
    EXPECT_EQ(read("lnk"), "b1 edited\n");
    EXPECT_FALSE(fs::exists(repo / "gone.txt"));
    EXPECT_EQ(read("c2.txt"), "c1\n");
    for (const auto* said :
         {"gone.txt (deleted)", "c.txt (deleted)", "c2.txt (untracked)", "lnk (its kind changed)"})
        EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
    EXPECT_EQ(text.find("stash popped"), std::string::npos) << text;
    EXPECT_NE(text.find("- Stash: stash@{0}"), std::string::npos) << text;  // where it stands now

    // The same lines changed both ways: restored except there, said in the first line, and the
    // road back named in the answer works as written.
    git("reset -q --hard && git clean -qfd");
    write("a.txt", "user a\n");
    text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_TRUE(
        text.starts_with("⚠️ Checkpoint restored, except where the changes made since "
                         "collide with it"))
        << text;
    EXPECT_EQ(read("a.txt"), "checkpoint a\n");
    const auto at = text.find("id \"zv-cp-auto-save-");
    ASSERT_NE(at, std::string::npos) << text;
    const auto auto_save = text.substr(at + 4, text.find('"', at + 4) - at - 4);
    text = ok_text(call({{"operation", "restore"}, {"id", auto_save}}));
    EXPECT_EQ(read("a.txt"), "user a\n") << text;
    // Back in the tree, it left the stash.
    EXPECT_EQ(ok_text(call({{"operation", "list"}})).find("restore with the id `" + auto_save),
              std::string::npos);
}

// Every git the tool starts speaks untranslated, whatever language the user's environment asks
// for: what the program reads of git is git's own wording.
TEST_F(CheckpointTest, EveryGitRunsUntranslated) {
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    write_text(bin / "git",
               "#!/bin/sh\necho \"${LC_ALL-unset}|${LANGUAGE-unset}|${LANG-unset}\" >> " +
                   shell_quoted((home / "locales").string()) + "\nexec " + git_program() +
                   " \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    commit_base();
    write("a.txt", "changed\n");
    ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
    ScopedEnv language{"LANGUAGE", "zh_CN:de"};
    ScopedEnv lc_all{"LC_ALL", "de_DE.UTF-8"};
    ScopedEnv lc_messages{"LC_MESSAGES", "zh_CN.UTF-8"};
    const auto id = create("cp");
    write("b.txt", "later\n");
    ok_text(call({{"operation", "restore"}, {"id", id}}));
    ok_text(call({{"operation", "list"}}));
    ok_text(call({{"operation", "delete"}, {"id", id}}));
    const auto seen = read_file(home / "locales");
    ASSERT_FALSE(seen.empty());
    std::size_t lines = 0;
    for (std::size_t at = 0; at < seen.size(); at = seen.find('\n', at) + 1, ++lines)
        EXPECT_TRUE(seen.compare(at, 3, "C||") == 0) << seen.substr(at, seen.find('\n', at) - at);
    EXPECT_GT(lines, 5u);
}

// A restore killed after any of its git runs, then the user's own work (the auto-save popped, a
// file appended to, a new file, a file staged), then a start: nothing of that work is undone or
// removed, and what the start left alone is named.
TEST_F(CheckpointTest, AStartAfterAKilledRestoreNeverUndoesWorkDoneSince) {
    const fs::path bin = home / "bin";
    write_killing_git(bin);
    ScopedEnv count{"FAKEGIT_COUNT", (home / "count").string()};
    commit_base();
    write("keep.txt", "keep\n");
    git("add keep.txt && git commit -qm keep");
    write("a.txt", "a1\nline2\ncheckpoint\n");
    const auto id = create("cp");
    write("b.txt", "b1\nlater\n");
    write("untracked.txt", "mine\n");
    save_tree();
    ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
    const int steps = restore_git_runs(id);
    for (int n = 1; n <= steps; ++n) {
        SCOPED_TRACE("killed after git run " + std::to_string(n) + " of " + std::to_string(steps));
        back_to_saved_tree();
        restore_killed_after(id, n);
        // The user's work after the kill.
        if (git("stash list").find("zv-cp-auto-save-") != std::string::npos)
            git("stash pop -q 2>/dev/null || true");
        std::ofstream(repo / "b.txt", std::ios::app) << "appended after\n";
        write("notes.md", "new notes\n");
        write("keep.txt", "keep\nstaged after\n");
        git("add keep.txt");
        const auto b_now = read("b.txt");
        auto said = recover_interrupted_restore(repo);
        EXPECT_EQ(read("b.txt"), b_now) << (said ? *said : "");
        EXPECT_EQ(read("notes.md"), "new notes\n") << (said ? *said : "");
        EXPECT_EQ(read("keep.txt"), "keep\nstaged after\n");
        EXPECT_NE(git("diff --cached --name-only").find("keep.txt"), std::string::npos)
            << (said ? *said : "");
        if (said && said->find("left as they are") != std::string::npos) {
            EXPECT_NE(said->find("b.txt"), std::string::npos) << *said;
        }
    }
}

// A row made before rows kept their entry's commit knows its entry by the digests taken at
// create: of two entries under its message, the one that holds those files is restored.
TEST_F(CheckpointTest, AnOlderRowKnowsItsEntryByItsDigests) {
    commit_base();
    write("a.txt", "the checkpoint's\n");
    const auto id = create("cp");
    git("checkout -q -- a.txt");
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((home / "db/sessions.db").c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 10000);
    EXPECT_EQ(
        sqlite3_exec(raw, "UPDATE checkpoints SET file_hashes = json_remove(file_hashes, '$.\"\"')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
    auto row = zv::persistence::ask(db->tx, zv::persistence::msg::GetCheckpoint{id, {}}, 30s);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(json::parse((*row)->file_hashes).count(""), 0u);
    write("a.txt", "someone else's\n");
    const auto foreign = git("stash create");
    git("checkout -q -- a.txt");
    git("stash store -m " + shell_quoted("zv-cp:" + id + " mine") + " " + foreign);
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read("a.txt"), "the checkpoint's\n") << text;
    git("checkout -q -- a.txt");
    text = ok_text(call({{"operation", "delete"}, {"id", id}}));
    EXPECT_NE(git("stash list").find("zv-cp:" + id + " mine"), std::string::npos);
    EXPECT_EQ(git("stash list --format=%H").substr(0, 40), foreign.substr(0, 40));
}

// Files the read guard closes by their names (a secret folder, a private key) are never saved
// or set aside, and every answer that leaves them out names them.
TEST_F(CheckpointTest, GuardedFilesLeftOutAreNamedOnEveryRoad) {
    commit_base();
    write(".ssh/config", "Host secret\n");
    write("id_ed25519", "PRIVATE\n");
    write("a.txt", "changed\n");
    auto text = ok_text(call({{"operation", "create"}, {"description", "cp"}}));
    EXPECT_NE(text.find("- Left out"), std::string::npos) << text;
    for (const auto* name : {".ssh/config", "id_ed25519"})
        EXPECT_NE(text.find(std::string("  - ") + name + ": "), std::string::npos) << text;
    const auto id = text.substr(text.find("- ID: ") + 6, 36);
    write("b.txt", "later\n");
    text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_NE(text.find("Left out of the auto-save"), std::string::npos) << text;
    for (const auto* name : {".ssh/config", "id_ed25519"})
        EXPECT_NE(text.find(std::string("  - ") + name + ": "), std::string::npos) << text;
    EXPECT_EQ(read("id_ed25519"), "PRIVATE\n");
    EXPECT_EQ(read(".ssh/config"), "Host secret\n");
}

namespace {

// Everything of the repository a restore must keep, with the paths named left out: each file's
// kind, mode and bytes (a link by its target), the index byte for byte, HEAD and the branch it
// names, every ref, the stash, and the index's flags.
std::string everything_but(const fs::path& repo, const std::set<std::string>& left_out) {
    std::string out;
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator();
         ++it) {
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (!left_out.count(it->path().lexically_relative(repo).string()))
            paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        out += p.lexically_relative(repo).string() + " " + std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode))
            out += "-> " + fs::read_symlink(p).string();
        else if (S_ISREG(st.st_mode))
            out += read_file(p);
        out += "\n";
    }
    const auto in_repo = "cd " + shell_quoted(repo.string()) + " && GIT_OPTIONAL_LOCKS=0 git ";
    return out + "index:" + read_file(repo / ".git/index") + "\nrefs:" +
           shell_output(in_repo + "rev-parse HEAD; " + in_repo + "symbolic-ref -q HEAD; " +
                        in_repo + "for-each-ref; " + in_repo + "stash list --format=%H; " +
                        in_repo + "ls-files -v");
}

}  // namespace

// Whatever git did since the checkpoint (another branch checked out, a commit, an amend, a rebase,
// a bisect, a file git was told to overlook, a file no longer tracked), a restore writes the
// checkpoint's own file and nothing else: every other file keeps its bytes and mode, the index,
// HEAD, the branches and the stash stay byte for byte, and a file that differs from the
// checkpoint's time is named as kept.
TEST_F(CheckpointTest, ARestoreWritesOnlyWhatTheCheckpointHolds) {
    struct Case {
        const char* what;
        std::string since;  // shell commands run in the repository after the checkpoint
        const char* named;  // a file the answer names as kept
    };
    std::string branch = "checkout -qb feature";
    for (int i = 1; i <= 20; ++i)
        branch += " && echo feature" + std::to_string(i) + " > f" + std::to_string(i) + ".txt";
    branch += " && git commit -qam feature && git checkout -q main && git checkout -q feature";
    const Case cases[] = {
        {"another branch", branch, "f1.txt"},
        {"a commit of another file", "echo committed > other.txt && git commit -qam other",
         "other.txt"},
        {"an amend", "echo amended > other.txt && git commit -qa --amend -m amended", "other.txt"},
        {"a rebase",
         "checkout -qb up HEAD~1 && echo upstream > other.txt && git commit -qam up && "
         "git checkout -q main && git rebase -q up",
         "other.txt"},
        {"a bisect", "bisect start HEAD HEAD~2 >/dev/null", "third.txt"},
        {"skip-worktree", "update-index --skip-worktree config.json && echo local > config.json",
         "config.json"},
        {"assume-unchanged",
         "update-index --assume-unchanged config.json && echo local > config.json", "config.json"},
        {"untracked since",
         "rm -q --cached config.json && echo config.json >> .git/info/exclude && git commit -qm "
         "untrack && echo local > config.json",
         "config.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo);
        fs::create_directories(repo);
        git("init -q -b main && git config user.name T && git config user.email t@e.x");
        for (int i = 1; i <= 20; ++i)
            write("f" + std::to_string(i) + ".txt", "main" + std::to_string(i) + "\n");
        write("a.txt", "a\n");
        write("other.txt", "other\n");
        write("config.json", "{\"template\": true}\n");
        git("add -A && git commit -qm base");
        write("other.txt", "other two\n");
        git("commit -qam two");
        write("third.txt", "third\n");
        git("add third.txt && git commit -qm three");
        write("a.txt", "a at the checkpoint\n");
        const auto id = create("only a.txt");
        ASSERT_EQ(id.size(), 36u);
        git("checkout -q -- a.txt");
        shell_output("cd " + shell_quoted(repo.string()) + " && " +
                     (c.since.starts_with("echo") ? c.since : "git " + c.since) + " 2>&1");
        const auto before = everything_but(repo, {"a.txt"});
        auto r = call({{"operation", "restore"}, {"id", id}});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(read("a.txt"), "a at the checkpoint\n") << r.value();
        EXPECT_EQ(everything_but(repo, {"a.txt"}), before) << r.value();
        EXPECT_NE(r.value().find(c.named), std::string::npos) << r.value();
        git("bisect reset -q >/dev/null 2>&1; git stash clear");
    }
}

// A file the checkpoint holds comes back with the bytes it had on disk at create, also when the
// changes set aside at the restore hold that same file and go back on top through git's
// conversions: under a `text` attribute, and under the user's global core.autocrlf=input with a
// file committed with CRLF endings.
TEST_F(CheckpointTest, LineEndingsSurviveTheChangesPutBackOnTop) {
    struct Case {
        const char* what;
        const char* attributes;
        std::string committed, at_checkpoint;
        bool global_input;
    };
    const Case cases[] = {
        {"a text attribute", "*.txt text\n", "a\nb\n", "a\r\nb\r\nc\r\n", false},
        {"global autocrlf=input", "", "a\r\nb\r\n", "a\r\nb\r\nc\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo);
        fs::remove(home / ".gitconfig");
        fs::create_directories(repo);
        git("init -q -b main && git config user.name T && git config user.email t@e.x");
        write(".gitattributes", c.attributes);
        write("a.txt", c.committed);
        write("other.txt", "o\n");
        git("add -A && git commit -qm base");
        if (c.global_input) git("config --global core.autocrlf input");
        write("a.txt", c.at_checkpoint);
        write("other.txt", "o\nchanged\n");
        const auto id = create("eol");
        ASSERT_EQ(id.size(), 36u);
        // Right after it: the same changes are uncommitted, set aside and put back on top.
        auto r = call({{"operation", "restore"}, {"id", id}});
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(read("a.txt"), c.at_checkpoint) << r.value();
        EXPECT_EQ(read("other.txt"), "o\nchanged\n");
        EXPECT_TRUE(r.value().starts_with("✅ Checkpoint restored")) << r.value();
        git("stash clear");
    }
    fs::remove(home / ".gitconfig");
}

// The lock is only a lock: whatever file stands under its name (another name of a source file,
// of the repository's configuration) keeps its bytes through create, restore and delete, and
// git keeps reading its configuration.
TEST_F(CheckpointTest, TheLockWritesNoFile) {
    commit_base();
    write("main.c", "int main(void) { return 0; }\n");
    git("add main.c && git commit -qm main");
    for (const char* target : {"main.c", ".git/config"}) {
        SCOPED_TRACE(target);
        const auto lock = repo / ".git/zv-checkpoint.lock";
        fs::remove(lock);
        fs::create_hard_link(repo / target, lock);
        const auto bytes = read_file(repo / target);
        write("a.txt", std::string("changed with ") + target + "\n");
        const auto id = create("cp");
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(read_file(repo / target), bytes);
        git("checkout -q -- a.txt");
        auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
        EXPECT_TRUE(text.starts_with("✅ Checkpoint restored")) << text;
        EXPECT_EQ(read(std::string("a.txt")), std::string("changed with ") + target + "\n");
        text = ok_text(call({{"operation", "delete"}, {"id", id}}));
        EXPECT_EQ(read_file(repo / target), bytes);
        EXPECT_EQ(git("config user.name"), "T\n");
        // The holder's note goes with the holder.
        EXPECT_FALSE(fs::exists(repo / ".git/zv-checkpoint.holder"));
        git("checkout -q -- a.txt");
    }
}

// A lock file another account left, which this one may not open, is named with its owner and
// what to do.
TEST(CheckpointLock, AnotherAccountsLockIsNamedWithWhatToDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs an account to hand the lock to (run as root)";
    char tmpl[] = "/tmp/zv-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir(tmpl);
    ::chmod(dir.c_str(), 0755);
    const int fd = ::open((dir / "zv-checkpoint.lock").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        auto held = lock_repository(dir, "create", nullptr, 100ms);
        const std::string said = held ? "taken" : held.error();
        (void)!::write(fds[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(dir);
    EXPECT_NE(said.find("belongs to the account 'root' (uid 0)"), std::string::npos) << said;
    EXPECT_NE(said.find("remove the file (as that account or as root) and try again"),
              std::string::npos)
        << said;
}

// One who waits names the holder by what the kernel says holds the lock: the holder's own note
// while it lives, never a note a killed holder left.
TEST_F(CheckpointTest, AWaiterNamesTheLiveHolder) {
    commit_base();
    const auto common = repo / ".git";
    auto first = lock_repository(common, "restore", nullptr, 1s);
    ASSERT_TRUE(first) << first.error();
    auto second = lock_repository(common, "create", nullptr, 100ms);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find(fmt::format("(restore by process {})", ::getpid())),
              std::string::npos)
        << second.error();
    // A note that names another process speaks for nobody.
    fs::remove(common / "zv-checkpoint.holder");
    write_text(common / "zv-checkpoint.holder", "delete by process 1\n");
    auto third = lock_repository(common, "create", nullptr, 100ms);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().find("delete by process 1"), std::string::npos) << third.error();
    EXPECT_NE(third.error().find(fmt::format("process {}", ::getpid())), std::string::npos)
        << third.error();
}

// A tracked link made a regular file since (`sed -i` writes a file in its place) goes back on top
// like any other change; the checkpoint's own file comes back.
TEST_F(CheckpointTest, ALinkMadeAFileSinceGoesBackOnTop) {
    commit_base();
    fs::create_symlink("a.txt", repo / "link.md");
    git("add link.md && git commit -qm link");
    write("b.txt", "b at the checkpoint\n");
    const auto id = create("cp");
    git("checkout -q -- b.txt");
    shell_output("cd " + shell_quoted(repo.string()) + " && sed -i s/a1/edited/ link.md");
    ASSERT_FALSE(fs::is_symlink(repo / "link.md"));
    const auto edited = read("link.md");
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_TRUE(text.starts_with("✅ Checkpoint restored")) << text;
    EXPECT_EQ(read("b.txt"), "b at the checkpoint\n");
    EXPECT_FALSE(fs::is_symlink(repo / "link.md"));
    EXPECT_EQ(read("link.md"), edited);
    EXPECT_NE(text.find("link.md (its kind changed)"), std::string::npos) << text;
    // And a mode changed since goes back on top too.
    git("checkout -q -- b.txt && git checkout -q -- link.md");
    fs::permissions(repo / "b.txt", fs::perms::owner_exec, fs::perm_options::add);
    text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_NE(fs::status(repo / "b.txt").permissions() & fs::perms::owner_exec, fs::perms::none)
        << text;

    // A link the checkpoint itself re-pointed, made a file since: changed both ways, so it keeps
    // the checkpoint's link and the user's file stays in the stash; the rest is restored.
    git("checkout -q -- . && git stash clear");
    fs::remove(repo / "link.md");
    fs::create_symlink("b.txt", repo / "link.md");
    write("a.txt", "a at the second checkpoint\n");
    const auto second = create("cp2");
    git("checkout -q -- a.txt link.md");
    shell_output("cd " + shell_quoted(repo.string()) + " && sed -i s/a1/edited/ link.md");
    text = ok_text(call({{"operation", "restore"}, {"id", second}}));
    EXPECT_TRUE(
        text.starts_with("⚠️ Checkpoint restored, except where the changes made since "
                         "collide with it"))
        << text;
    EXPECT_EQ(read("a.txt"), "a at the second checkpoint\n");
    ASSERT_TRUE(fs::is_symlink(repo / "link.md")) << text;
    EXPECT_EQ(fs::read_symlink(repo / "link.md"), "b.txt");
    EXPECT_NE(text.find("Collided (the checkpoint's version is in the tree; yours is kept in the "
                        "stash as `zv-cp-auto-save-"),
              std::string::npos)
        << text;
}

// A restore killed after each of its git runs, then the user's own work from what it left (the
// auto-save popped, then everything committed; or a branch made and committed; or files deleted),
// then a start: the start changes nothing of that work: the tree, the index, HEAD and the
// branches stay as the user left them, and no deleted file comes back.
TEST_F(CheckpointTest, AStartAfterAKilledRestoreJudgesByTheRecordedHead) {
    const fs::path bin = home / "bin";
    write_killing_git(bin);
    ScopedEnv count{"FAKEGIT_COUNT", (home / "count").string()};
    commit_base();
    write("keep.txt", "keep\n");
    git("add keep.txt && git commit -qm keep");
    write("a.txt", "a1\nline2\ncheckpoint\n");
    const auto id = create("cp");
    write("b.txt", "b1\nlater\n");
    write("u.txt", "untracked\n");
    save_tree();
    ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
    const int steps = restore_git_runs(id);
    back_to_saved_tree();
    const std::pair<const char*, const char*> users_work[] = {
        {"pop and commit", "git add -A && git commit -qm mine"},
        {"pop, branch and commit", "git checkout -qb mine && git add -A && git commit -qm mine"},
        {"pop and delete", "rm -f a.txt u.txt"},
    };
    // Each kill followed by one of the three kinds of work, in turn: every kind meets kills
    // before, during and after each step.
    for (int n = 1; n <= steps; ++n) {
        {
            const auto& [what, work] = users_work[n % 3];
            SCOPED_TRACE(std::string(what) + ", killed after git run " + std::to_string(n));
            back_to_saved_tree();
            restore_killed_after(id, n);
            if (git("stash list").find("zv-cp-auto-save-") != std::string::npos)
                git("stash pop -q 2>/dev/null || true");
            // A pop that collided leaves the auto-save where it was: the paths the restore last
            // wrote and the user left alone may then go back, but nothing the user deleted.
            const bool taken = git("stash list").find("zv-cp-auto-save-") == std::string::npos;
            shell_output("cd " + shell_quoted(repo.string()) + " && " + work + " 2>&1");
            const auto users = tree_state() + git("rev-parse HEAD; git for-each-ref");
            auto said = recover_interrupted_restore(repo);
            if (taken || std::string(what) != "pop and delete")
                EXPECT_EQ(tree_state() + git("rev-parse HEAD; git for-each-ref"), users)
                    << (said ? *said : "nothing said");
            if (std::string(what) == "pop and delete") {
                EXPECT_FALSE(fs::exists(repo / "a.txt")) << (said ? *said : "nothing said");
                EXPECT_FALSE(fs::exists(repo / "u.txt")) << (said ? *said : "nothing said");
            }
            if (said)
                EXPECT_EQ(said->find("put back as they were before it, byte for byte"),
                          std::string::npos)
                    << *said;
            // Whatever was kept is the user's to remove.
            for (const auto& e : fs::directory_iterator(repo / ".git"))
                if (e.path().filename().string().starts_with("zv-restore-"))
                    fs::remove_all(e.path());
            fs::remove_all(home / ".zorvinta/restores");
        }
    }
}

// A second copy of the program started while the first restores says nothing of that restore
// and touches none of its files: the record's lock says its maker is alive.
TEST_F(CheckpointTest, AStartLeavesALiveRestoreAlone) {
    commit_base();
    write("a.txt", "checkpoint\n");
    const auto id = create("cp");
    write("b.txt", "b mine since\n");
    write("untracked.txt", "mine\n");
    const fs::path started = home / "started", go_on = home / "go-on";
    fake_git_at_step(home / "bin", "stash apply",
                     "touch " + shell_quoted(started.string()) + "; while [ ! -e " +
                         shell_quoted(go_on.string()) + " ]; do sleep 0.05; done");
    ScopedEnv path{"PATH", (home / "bin").string() + ":" + std::getenv("PATH")};
    ToolResult r = zv::err(ToolError::execution("not run"));
    std::jthread restoring([&] { r = call({{"operation", "restore"}, {"id", id}}); });
    while (!fs::exists(started)) std::this_thread::sleep_for(10ms);
    const auto during = tree_state();
    bool told = false;
    auto said = recover_interrupted_restore(repo, [&](const std::string&) { told = true; });
    EXPECT_EQ(said, std::nullopt) << *said;
    EXPECT_FALSE(told);
    EXPECT_EQ(tree_state(), during);
    write_text(go_on, "");
    restoring.join();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read("a.txt"), "checkpoint\n");
    EXPECT_EQ(read("b.txt"), "b mine since\n");
}

namespace {

// What makes a file the same file, beyond its bytes: its inode, how many names it has, its time.
struct Identity {
    ino_t ino = 0;
    nlink_t links = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
};
Identity identity_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_nlink,
            std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
std::string describe(const Identity& i) {
    return fmt::format("inode {} links {} mtime {}", i.ino, i.links, i.mtime_ns);
}

// A process that keeps `file` open and appends a line to it every few milliseconds, as a server
// writes its log: its descriptor reaches the file it opened, whatever is put under the name.
struct Writer {
    pid_t pid = -1;
    explicit Writer(const fs::path& file) {
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
            if (fd < 0) ::_exit(1);
            for (;;) {
                (void)!::write(fd, "line\n", 5);
                ::usleep(2000);
            }
        }
    }
    // Whether the descriptor still reaches a file with a name (not one removed from the tree).
    bool reaches_a_name() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            auto to = fs::read_symlink(e.path(), ec).string();
            if (to.find("server.log") != std::string::npos)
                return to.find("(deleted)") == std::string::npos;
        }
        return false;
    }
    ~Writer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

// A file the checkpoint holds that no stash can set aside now (ignored since) and that the user
// changed since keeps the user's version, the very file: git's apply writes over an ignored file
// without a word, and nothing else would hold what the user wrote. The answer names it, says the
// checkpoint's version is not there, and how to get it. One left as the checkpoint has it comes
// back quietly, the same file; and one ignored only by an untracked ignore file no longer fails
// the restore.
TEST_F(CheckpointTest, AFileNoStashCanHoldIsKeptAsItIs) {
    commit_base();
    write("local.cfg", "value = checkpoint\n");
    write("same.cfg", "unchanged\n");
    write("a.txt", "a at the checkpoint\n");
    const auto id = create("cp");
    git("checkout -q -- a.txt");
    write(".gitignore", "*.cfg\n");
    git("add .gitignore && git commit -qm ignore");
    write("local.cfg", "value = PRECIOUS since\n");
    const auto kept = identity_of(repo / "local.cfg");
    const auto same = identity_of(repo / "same.cfg");
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_TRUE(text.starts_with("⚠️ Checkpoint restored, but not every file holds")) << text;
    EXPECT_NE(text.find("kept as they are now, not written over: local.cfg."), std::string::npos)
        << text;
    EXPECT_EQ(text.find("same.cfg"), std::string::npos) << text;
    EXPECT_EQ(read("local.cfg"), "value = PRECIOUS since\n");
    EXPECT_EQ(identity_of(repo / "local.cfg"), kept);
    EXPECT_EQ(identity_of(repo / "same.cfg"), same);
    EXPECT_EQ(read("a.txt"), "a at the checkpoint\n");
    // The command the answer gives brings the checkpoint's version.
    const auto at = text.find("`git restore --source=");
    ASSERT_NE(at, std::string::npos) << text;
    const auto command = text.substr(at + 5, text.find(" -- <file>`", at) - at - 5);
    EXPECT_EQ(git(command + " -- local.cfg"), "");
    EXPECT_EQ(read("local.cfg"), "value = checkpoint\n");

    // Ignored by an ignore file nobody committed: the push takes that file away, and the
    // checkpoint's file would stand in the apply's way.
    git("reset -q --hard && git clean -qfdx && git stash clear");
    write("notes.log", "log at the checkpoint\n");
    const auto id2 = create("cp2");
    write(".gitignore", "*.cfg\n*.log\n");
    write("notes.log", "log since\n");
    text = ok_text(call({{"operation", "restore"}, {"id", id2}}));
    EXPECT_NE(text.find("not written over: notes.log."), std::string::npos) << text;
    EXPECT_EQ(read("notes.log"), "log since\n");
}

// Untracked files the checkpoint does not hold are never set aside and made anew: each keeps its
// inode, its other names, its time and the process writing to it, through a restore that
// succeeds and one that fails. A failed one says nothing was changed, and that holds of the
// tracked files it set aside too: they take back the very files they were.
TEST_F(CheckpointTest, UntrackedFilesTheRestoreDoesNotHoldKeepTheirIdentity) {
    commit_base();
    write("f", "one\ntwo\n");
    git("add f && git commit -qm f");
    write("a.txt", "a at the checkpoint\n");
    write("f", "one CHECKPOINT\ntwo\n");
    const auto id = create("cp");
    git("checkout -q -- a.txt f");
    write("b.txt", "b changed since\n");  // uncommitted work: the restore makes an auto-save
    write("server.log", "started\n");
    write(".a.txt.swp", "vim's swap\n");
    write("links/one", "linked\n");
    fs::create_hard_link(repo / "links/one", repo / "links/two");
    write("build/out.o", "object\n");
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (repo / "build/out.o").c_str(), old_times, 0);
    const std::vector<std::string> untracked = {"server.log", ".a.txt.swp", "links/one",
                                                "links/two", "build/out.o"};
    auto identities = [&] {
        std::map<std::string, Identity> out;
        for (const auto& p : untracked) out[p] = identity_of(repo / p);
        out.erase("server.log");  // its time moves with the writer
        out["server.log inode"] = {identity_of(repo / "server.log").ino, 1, 0};
        return out;
    };
    Writer writer(repo / "server.log");
    const auto before = identities();
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_TRUE(text.starts_with("✅ Checkpoint restored")) << text;
    EXPECT_EQ(read("a.txt"), "a at the checkpoint\n");
    EXPECT_EQ(read("b.txt"), "b changed since\n");
    const auto after = identities();
    for (const auto& [p, was] : before) EXPECT_EQ(describe(after.at(p)), describe(was)) << p;
    EXPECT_TRUE(writer.reaches_a_name());
    const auto grown = fs::file_size(repo / "server.log");
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(fs::file_size(repo / "server.log"), grown);  // the writer's lines reach the file
    EXPECT_NE(text.find("server.log (untracked)"), std::string::npos) << text;

    // A restore that fails (a later commit changed the checkpoint's line of f) changes nothing,
    // the files included.
    git("checkout -q -- a.txt");
    write("f", "one COMMITTED\ntwo\n");
    git("commit -qm later f");
    write("f", "one COMMITTED\ntwo\nadded line\n");
    const auto tracked = identity_of(repo / "f");
    const auto b_file = identity_of(repo / "b.txt");
    const auto before_fail = identities();
    text = err_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_NE(text.find("Merge conflict in f"), std::string::npos) << text;
    EXPECT_NE(text.find("Nothing was changed"), std::string::npos) << text;
    const auto after_fail = identities();
    for (const auto& [p, was] : before_fail)
        EXPECT_EQ(describe(after_fail.at(p)), describe(was)) << p;
    EXPECT_EQ(describe(identity_of(repo / "f")), describe(tracked));
    EXPECT_EQ(describe(identity_of(repo / "b.txt")), describe(b_file));
    EXPECT_TRUE(writer.reaches_a_name());
}

// A restore killed (kill -9) after any of its git runs, the put-back's own included, and a start
// with nothing done since: the tree, the index and the untracked files are as before the restore
// or as after it, and nothing is blamed on the user. The put-back stages in an index of its
// own, and the texts it merges are known as its own.
TEST_F(CheckpointTest, AKillDuringThePutBackIsUndoneWhereTheUserDidNothing) {
    const fs::path bin = home / "bin";
    write_killing_git(bin);
    ScopedEnv count{"FAKEGIT_COUNT", (home / "count").string()};
    write("a.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
    write("b.txt", "b1\n");
    git("add -A && git commit -qm base");
    ScopedEnv path{"PATH", bin.string() + ":" + std::getenv("PATH")};
    // The user's a.txt merges with the checkpoint's, or collides with it (git writes merge
    // markers, then the checkpoint's side is taken).
    for (const char* mine :
         {"one\ntwo\nthree\nfour\nfive\nsix MINE\n", "one MINE\ntwo\nthree\nfour\nfive\nsix\n"}) {
        SCOPED_TRACE(mine);
        git("reset -q --hard && git clean -qfdx && git stash clear");
        fs::remove_all(home / "saved");
        write("a.txt", "one CHECKPOINT\ntwo\nthree\nfour\nfive\nsix\n");
        const auto id = create("cp");
        git("checkout -q -- a.txt");
        write("a.txt", mine);
        write("b.txt", "b1 staged\n");
        write("n.txt", "new and staged\n");
        git("add b.txt n.txt");
        write("u.txt", "untracked\n");
        save_tree();
        const auto before = tree_state();
        back_to_saved_tree();
        int steps = 0;
        int first = 1;  // the put-back's first git run: the steps before it are tried elsewhere
        {
            fs::remove(home / "runs");
            ScopedEnv log{"FAKEGIT_LOG", (home / "runs").string()};
            steps = restore_git_runs(id);
            std::istringstream runs(read_file(home / "runs"));
            for (std::string line; std::getline(runs, line);)
                if (line.find(" diff-tree -r -z --raw ") != std::string::npos)
                    first = std::stoi(line);
        }
        ASSERT_GT(first, 1);
        const auto after = tree_state();
        EXPECT_NE(read("a.txt").find("one CHECKPOINT"), std::string::npos);
        for (int n = first; n <= steps; ++n) {
            SCOPED_TRACE("killed after git run " + std::to_string(n) + " of " +
                         std::to_string(steps));
            back_to_saved_tree();
            restore_killed_after(id, n);
            auto said = recover_interrupted_restore(repo);
            const auto now = tree_state();
            EXPECT_TRUE(now == before || now == after) << (said ? *said : "nothing said") << "\n"
                                                       << now;
            if (said) EXPECT_EQ(said->find("changed since"), std::string::npos) << *said;
        }
        back_to_saved_tree();
    }
}

// Every line of an answer is true of the tree it leaves: a path that collided (a folder made a
// file since, or a file made a folder) is never also named as kept. The road back, run as the
// answer prints it, brings the user's version back, says so, and leaves one auto-save: the one
// that holds the version the tree held, the checkpoint's.
TEST_F(CheckpointTest, EveryLineOfTheAnswerIsTrueAndTheRoadBackLeavesOneAutoSave) {
    commit_base();
    write("gen/x", "generated\n");
    auto id = create("folder");
    fs::remove_all(repo / "gen");
    write("gen", "a file now\n");
    auto text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_NE(text.find("Collided"), std::string::npos) << text;
    EXPECT_EQ(text.find("gen (untracked)"), std::string::npos) << text;
    EXPECT_EQ(read("gen/x"), "generated\n");

    git("reset -q --hard && git clean -qfdx && git stash clear");
    write("gen", "a file then\n");
    id = create("file");
    fs::remove(repo / "gen");
    write("gen/y", "in a folder now\n");
    text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_NE(text.find("A folder since the checkpoint"), std::string::npos) << text;
    EXPECT_EQ(text.find("gen/y (untracked)"), std::string::npos) << text;
    EXPECT_EQ(read("gen"), "a file then\n");

    git("reset -q --hard && git clean -qfdx && git stash clear");
    write("a.txt", "checkpoint a\n");
    id = create("cp");
    write("a.txt", "user a\n");
    write("c.txt", "other work\n");
    text = ok_text(call({{"operation", "restore"}, {"id", id}}));
    EXPECT_EQ(read("a.txt"), "checkpoint a\n");
    const auto at = text.find("id \"zv-cp-auto-save-");
    ASSERT_NE(at, std::string::npos) << text;
    const auto auto_save = text.substr(at + 4, text.find('"', at + 4) - at - 4);
    text = ok_text(call({{"operation", "restore"}, {"id", auto_save}}));
    EXPECT_EQ(read("a.txt"), "user a\n") << text;
    EXPECT_EQ(read("c.txt"), "other work\n") << text;
    EXPECT_NE(text.find("your version from `" + auto_save + "` is in the tree"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("yours is kept in the stash"), std::string::npos) << text;
    const auto list = git("stash list");
    std::size_t autos = 0;
    for (auto p = list.find("zv-cp-auto-save-"); p != std::string::npos;
         p = list.find("zv-cp-auto-save-", p + 1))
        ++autos;
    EXPECT_EQ(autos, 1u) << list;
    EXPECT_EQ(list.find(auto_save), std::string::npos) << list;
    // The one left holds the checkpoint's version, as the answer says.
    const auto left = list.substr(list.find("zv-cp-auto-save-"), auto_save.size());
    EXPECT_NE(text.find("kept in the stash as `" + left + "`"), std::string::npos) << text;
    EXPECT_EQ(git("show stash@{0}:a.txt"), "checkpoint a\n");
}

// The lock exists so that two accounts sharing a repository take turns: a lock file one account
// made (0644, as it makes it) is taken by the other, which may only read it. Opening it for
// writing would fail there.
TEST(CheckpointLock, AnotherAccountTakesTurnsOnASharedLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a second account (run as root)";
    char tmpl[] = "/tmp/zv-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir(tmpl);
    ::chmod(dir.c_str(), 0777);  // a shared repository's folder: both accounts make files in it
    {
        auto mine = lock_repository(dir, "create", nullptr, 100ms);
        ASSERT_TRUE(mine) << mine.error();
    }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "zv-checkpoint.lock").c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 0u);
    ::chmod((dir / "zv-checkpoint.lock").c_str(), 0644);
    auto as_other = [&](std::chrono::milliseconds bound) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            auto held = lock_repository(dir, "restore", nullptr, bound);
            const std::string said = held ? "taken" : held.error();
            (void)!::write(fds[1], said.data(), said.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string said;
        char buf[512];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            said.append(buf, std::size_t(n));
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        return said;
    };
    EXPECT_EQ(as_other(100ms), "taken");
    // And it is the same lock: held by this account, the other waits and names the holder.
    {
        auto mine = lock_repository(dir, "delete", nullptr, 100ms);
        ASSERT_TRUE(mine) << mine.error();
        const auto said = as_other(100ms);
        EXPECT_NE(said.find(fmt::format("(delete by process {})", ::getpid())), std::string::npos)
            << said;
    }
    fs::remove_all(dir);
}
