// Every reading or listing tool keeps the credential folders and the assistant's configuration
// file closed: asked directly, through "~", through a link in the project, or met on a walk.
#include "tools/read_guard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "config/locations.hpp"
#include "support/temp_dir.hpp"
#include "test_util.hpp"
#include "tools/files/edit_file.hpp"
#include "tools/files/read_file.hpp"
#include "tools/redacted_view.hpp"
#include "tools/search/glob.hpp"
#include "tools/search/grep.hpp"
#include "tools/search/ls.hpp"
#include "tools/web/image_to_text.hpp"
#include "tools/web/pdf_text.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs `search` with ripgrep, then with grep in its place (a ripgrep that does not answer makes
// the tool fall back to grep), the tool's probe of ripgrep reset around each.
template <class Search>
void with_each_search_program(Search search) {
    for (bool with_rg : {true, false}) {
        SCOPED_TRACE(with_rg ? "ripgrep" : "grep");
        std::optional<ScopedEnv> no_rg;
        zv::test::TempDir bin;
        if (!with_rg) {
            auto rg = bin.write("rg", "#!/bin/sh\nexit 1\n");
            fs::permissions(rg, fs::perms::owner_all);
            no_rg.emplace("PATH", bin.path().string() + ":" + std::getenv("PATH"));
        }
        test_hooks::reset_rg_probe();
        search(with_rg);
    }
    test_hooks::reset_rg_probe();
}

struct GuardedHome : ::testing::Test {
    zv::test::TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path project = tmp.path() / "project";
    std::optional<ScopedEnv> home_env;
    std::optional<ScopedCwd> cwd;

    void SetUp() override {
        tmp.write("home/.ssh/id_rsa", "-----BEGIN PRIVATE KEY-----\nMIIsecret\n");
        tmp.write("home/.aws/credentials", "aws_secret_access_key = PRIVATE\n");
        tmp.write("home/.zorvinta/config.toml", "api_key = \"sk-PRIVATE\"\n");
        tmp.write("home/notes.txt", "nothing PRIVATE-free here\n");
        tmp.write("project/src/main.c", "int main() {}\n");
        fs::create_directory_symlink(home / ".ssh", project / "keys");
        fs::create_symlink(home / ".ssh" / "id_rsa", project / "key_file");
        fs::create_symlink(home / ".zorvinta" / "config.toml", project / "cfg.toml");
        home_env.emplace("HOME", home.string());
        zv::config::set_home_provider([h = home] { return h; });
        cwd.emplace(project);
        test_hooks::reset_rg_probe();
    }
    void TearDown() override { zv::config::set_home_provider(nullptr); }
};

// No secret line in the answer, whether the tool refused or found nothing.
void expect_no_secret(const ToolResult& r, const std::string& what) {
    std::string text = r.ok() ? r.value() : r.error().display();
    EXPECT_EQ(text.find("MIIsecret"), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find("sk-PRIVATE"), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find("aws_secret"), std::string::npos) << what << ": " << text;
}

}  // namespace

TEST_F(GuardedHome, DirectPathsAndLinksAreRefusedByEveryTool) {
    GrepTool grep;
    GlobTool glob;
    LsTool ls;
    ReadFileTool read;
    for (const std::string& path : std::vector<std::string>{
             "~/.ssh", (home / ".ssh").string(), "keys", "keys/id_rsa", "key_file",
             "~/.aws/credentials", "cfg.toml", (home / ".zorvinta/config.toml").string()}) {
        auto g = run(grep, {{"pattern", "PRIVATE|secret"}, {"path", path}});
        EXPECT_FALSE(g.ok()) << path;
        expect_no_secret(g, "grep " + path);
        auto gl = run(glob, {{"pattern", "**"}, {"path", path}});
        expect_no_secret(gl, "glob " + path);
        auto l = run(ls, {{"path", path}, {"include_hidden", true}});
        expect_no_secret(l, "ls " + path);
        auto r = run(read, {{"path", path}, {"intent", "read"}});
        EXPECT_FALSE(r.ok()) << path;
        expect_no_secret(r, "read_file " + path);
    }
    EXPECT_EQ(err_text(run(read, {{"path", "key_file"}, {"intent", "x"}})),
              "Permission denied: Cannot read '" + (home / ".ssh/id_rsa").string() +
                  "': path contains sensitive component '.ssh'");
    // A picture kept in a closed folder is refused before any program reads it.
    tmp.write("home/.ssh/shot.png", "x");
    fs::create_symlink(home / ".ssh" / "shot.png", project / "shot.png");
    ImageToTextTool image;
    for (const std::string path : {"~/.ssh/shot.png", "shot.png", "keys/shot.png"})
        EXPECT_EQ(err_text(run(image, {{"path", path}})),
                  "Permission denied: Cannot read '" + (home / ".ssh/shot.png").string() +
                      "': path contains sensitive component '.ssh'")
            << path;
    // Elsewhere the tools work as before.
    EXPECT_NE(ok_text(run(grep, {{"pattern", "main"}, {"path", "src"}})).find("main.c"),
              std::string::npos);
}

TEST_F(GuardedHome, WalksFromAboveSkipTheClosedPlaces) {
    GrepTool grep;
    GlobTool glob;
    with_each_search_program([&](bool with_rg) {
        for (json args :
             {json{{"pattern", "PRIVATE|secret"}, {"path", home.string()}},
              json{{"pattern", "PRIVATE|secret"}, {"path", home.string()}, {"include_glob", "*"}},
              json{{"pattern", "PRIVATE|secret"}, {"path", tmp.path().string()}},
              json{{"pattern", "PRIVATE|secret"}, {"path", (home / ".zorvinta").string()}}}) {
            auto r = run(grep, args);
            expect_no_secret(r, (with_rg ? "rg " : "grep ") + args.dump());
        }
        EXPECT_NE(
            ok_text(run(grep, {{"pattern", "PRIVATE"}, {"path", home.string()}})).find("notes.txt"),
            std::string::npos);
    });
    auto listed = ok_text(run(glob, {{"pattern", "**"}, {"path", home.string()}}));
    expect_no_secret(listed, "glob home");
    EXPECT_EQ(listed.find("credentials"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("id_rsa"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("config.toml"), std::string::npos) << listed;
    EXPECT_NE(listed.find("notes.txt"), std::string::npos) << listed;
}

TEST_F(GuardedHome, ProcessSecretsAndTheOwnFolderAreClosedOnTheRealPath) {
    tmp.write("home/.zorvinta/auth.json", "{\"token\":\"tun-PRIVATE\"}\n");
    tmp.write("home/.zorvinta/logs/zorvinta.log", "sk-PRIVATE seen\n");
    tmp.write("home/.zorvinta/skills/s.md", "PRIVATE skill\n");
    tmp.write("home/.zorvinta/workspace/notes.md", "open notes\n");
    fs::create_symlink("/proc/self/environ", project / "env");
    fs::create_symlink(home / ".zorvinta", project / "own");
    ReadFileTool read;
    GrepTool grep;
    LsTool ls;
    const std::string pid = std::to_string(::getpid());
    for (const std::string& path : std::vector<std::string>{
             "/proc/self/environ", "/proc/" + pid + "/environ", "/proc/self/mem", "/proc/1/cmdline",
             "/proc/self/task/" + pid + "/environ", "/proc/thread-self/environ", "env",
             "~/.zorvinta/auth.json", "~/.zorvinta/logs/zorvinta.log", "~/.zorvinta/skills/s.md",
             "own/auth.json"}) {
        auto r = run(read, {{"path", path}, {"intent", "entire file"}});
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_EQ(r.error().display().rfind("Permission denied: Cannot read '", 0), 0u)
            << path << ": " << r.error().display();
    }
    EXPECT_EQ(err_text(run(read, {{"path", "/proc/self/environ"}, {"intent", "x"}})),
              "Permission denied: Cannot read '/proc/" + pid +
                  "/environ': a process's environment, memory and command line can hold secrets");
    // Searching or listing the own folder, from inside or through a link, is refused too.
    for (const std::string path : {"~/.zorvinta", "own", "~/.zorvinta/logs"}) {
        EXPECT_FALSE(run(grep, {{"pattern", "PRIVATE"}, {"path", path}}).ok()) << path;
        EXPECT_FALSE(run(ls, {{"path", path}}).ok()) << path;
    }
    EXPECT_EQ(ok_text(run(grep, {{"pattern", "PRIVATE|token"}, {"path", home.string()}}))
                  .find(".zorvinta"),
              std::string::npos);
    // What the model is meant to read there stays open, and so does the rest of /proc.
    EXPECT_NE(ok_text(run(read, {{"path", "~/.zorvinta/workspace/notes.md"}, {"intent", "all"}}))
                  .find("open notes"),
              std::string::npos);
    EXPECT_NE(ok_text(run(read, {{"path", "/proc/self/status"}, {"intent", "entire file"}}))
                  .find("Name:"),
              std::string::npos);
}

// Every credential store of the home folder, reached by its path, a symbolic link in the
// project, a chain of two links, and a hard link in the project (the same file under another
// name): no reader hands its content out. Searching the project leaves the hard links out.
TEST_F(GuardedHome, CredentialStoresAreClosedThroughEveryKindOfLink) {
    const std::vector<std::string> stores = {".netrc",
                                             ".git-credentials",
                                             ".gnupg/private-keys-v1.d/k.key",
                                             ".password-store/mail.gpg",
                                             ".aws/config",
                                             ".azure/accessTokens.json",
                                             ".config/gcloud/credentials.db",
                                             ".kube/config",
                                             ".docker/config.json",
                                             ".npmrc",
                                             ".pypirc",
                                             ".cargo/credentials",
                                             ".cargo/credentials.toml",
                                             ".config/gh/hosts.yml",
                                             ".ssh/id_ed25519",
                                             ".zorvinta/auth.json"};
    ReadFileTool read;
    EditTool edit;
    ImageToTextTool image;
    GrepTool grep;
    // A PDF is judged by the file its reader opens, as text is.
    set_pdf_text_extractor(extract_pdf_text);
    int n = 0;
    for (const auto& rel : stores) {
        SCOPED_TRACE(rel);
        const std::string secret = "CRED" + std::to_string(n) + "-PRIVATE";
        auto file = tmp.write("home/" + rel, "token " + secret + "\n");
        const std::string tag = std::to_string(n++);
        fs::create_symlink(file, project / ("sym" + tag));
        fs::create_symlink(project / ("sym" + tag), project / ("chain" + tag));
        fs::create_hard_link(file, project / ("hard" + tag + ".txt"));
        fs::create_hard_link(file, project / ("hard" + tag + ".png"));
        fs::create_hard_link(file, project / ("hard" + tag + ".pdf"));
        for (const std::string path : {"~/" + rel, "sym" + tag, "chain" + tag,
                                       "hard" + tag + ".txt", "hard" + tag + ".pdf"}) {
            auto r = run(read, {{"path", path}, {"intent", "entire file"}});
            ASSERT_FALSE(r.ok()) << path;
            EXPECT_EQ(r.error().kind(), ToolError::Kind::PermissionDenied) << path;
            EXPECT_EQ(r.error().text().find(secret), std::string::npos);
            auto e = run(edit, {{"file_path", path}, {"old_string", "token"}, {"new_string", "x"}});
            ASSERT_FALSE(e.ok()) << path;
            EXPECT_EQ(e.error().kind(), ToolError::Kind::PermissionDenied) << path;
        }
        auto i = run(image, {{"path", "hard" + tag + ".png"}});
        ASSERT_FALSE(i.ok());
        EXPECT_EQ(i.error().kind(), ToolError::Kind::PermissionDenied);
    }
    EXPECT_NE(err_text(run(read, {{"path", "hard0.txt"}, {"intent", "x"}}))
                  .find("another name (a hard link or a mount) of a guarded credential file"),
              std::string::npos);
    EXPECT_NE(err_text(run(read, {{"path", "sym0"}, {"intent", "x"}}))
                  .find("it is a credential store (~/.netrc)"),
              std::string::npos);
    // A search of the project finds the project's own lines, never a credential's.
    tmp.write("project/src/token.txt", "token in the project\n");
    with_each_search_program([&](bool) {
        auto found = ok_text(run(grep, {{"pattern", "token"}, {"path", "."}, {"context", 1}}));
        EXPECT_EQ(found.find("PRIVATE"), std::string::npos) << found;
        EXPECT_NE(found.find("src/token.txt:1:token in the project"), std::string::npos) << found;
        EXPECT_NE(found.find("left out: the read guard closes them"), std::string::npos) << found;
        auto direct = run(grep, {{"pattern", "token"}, {"path", "hard3.txt"}});
        EXPECT_FALSE(direct.ok());
    });
    set_pdf_text_extractor(nullptr);
}

// A search whose output is too large to hold (its head kept, the whole of it written to the
// result file) leaves the lines of hard links to a credential store out of both parts, with or
// without a key of the program to take out, and counts them.
TEST_F(GuardedHome, HardLinksAreLeftOutOfALargeOutputAndItsResultFile) {
    zv::test::TempDir results;
    ScopedEnv tmpdir("TMPDIR", results.path().string());
    const auto store = home / ".aws" / "credentials";
    tmp.write("home/.aws/credentials", "token aws_secret_access_key = PRIVATE\n");
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += "token " + std::string(74, 'a' + i % 26) + "\n";
    for (int f = 0; f < 40; ++f) {
        tmp.write("project/src/m" + std::to_string(f) + ".txt", lines);
        fs::create_hard_link(store, project / ("src/l" + std::to_string(f) + ".txt"));
    }
    GrepTool grep;
    for (bool with_key : {false, true}) {
        SCOPED_TRACE(with_key);
        std::optional<ScopedEnv> key;
        if (with_key) key.emplace("ZORVINTA_API_KEY", "sk-proj-Zq3xV9mB2nK7pL4wR8tY6uE1oI5aS0dF");
        auto text = ok_text(run(grep, {{"pattern", "token"}, {"path", "."}}));
        const std::string saved = "Full result saved to: ";
        auto at = text.find(saved);
        ASSERT_NE(at, std::string::npos) << text.substr(0, 300);
        auto file = text.substr(at + saved.size());
        file = file.substr(0, file.find(']'));
        std::ifstream in(file);
        const std::string whole((std::istreambuf_iterator<char>(in)), {});
        EXPECT_GT(whole.size(), std::size_t(2) << 20);
        EXPECT_EQ(whole.find("aws_secret"), std::string::npos);
        EXPECT_EQ(text.find("aws_secret"), std::string::npos);
        EXPECT_NE(whole.find("src/m39.txt:1000:token "), std::string::npos);
        if (!with_key)
            EXPECT_NE(text.find("(40 file(s) left out: the read guard closes them"),
                      std::string::npos)
                << text.substr(text.size() - std::min<std::size_t>(text.size(), 600));
    }
}

// Hard links whose names hold a line feed (in the file's name, in a folder's, after a "--" as
// a context search prints between groups): the part of a name after the break must not pass
// for the name of an open file, nor the link's lines be shown under it.
TEST_F(GuardedHome, HardLinksNamedAcrossALineBreakAreNotShown) {
    tmp.write("home/.aws/credentials", "token aws_secret_access_key = PRIVATE\n");
    tmp.write("project/src/open.txt", "token in the project\n");
    tmp.write("project/open.txt", "token at the top\n");
    const auto store = home / ".aws" / "credentials";
    fs::create_hard_link(store, project / "src" / "x\nopen.txt");
    fs::create_directory(project / "d\nsrc");
    fs::create_hard_link(store, project / "d\nsrc" / "open.txt");
    fs::create_hard_link(store, project / "--\nopen.txt");
    GrepTool grep;
    with_each_search_program([&](bool) {
        for (int context : {0, 1}) {
            auto found =
                ok_text(run(grep, {{"pattern", "token"}, {"path", "."}, {"context", context}}));
            EXPECT_EQ(found.find("aws_secret"), std::string::npos) << found;
            EXPECT_NE(found.find("token in the project"), std::string::npos) << found;
            EXPECT_NE(found.find("token at the top"), std::string::npos) << found;
        }
    });
}

// A path through a link and back up (`link/..`) names what the kernel opens: the parent of where
// the link leads, whose file is a hard link to the credentials, not the project's clean file of
// the same name.
TEST_F(GuardedHome, APathBackUpThroughALinkIsJudgedWhereItLeads) {
    tmp.write("home/.aws/credentials", "token aws_secret_access_key = PRIVATE\n");
    tmp.write("project/z.txt", "token in the project\n");
    fs::create_directories(tmp.path() / "else" / "A");
    fs::create_hard_link(home / ".aws" / "credentials", tmp.path() / "else" / "z.txt");
    fs::create_directory_symlink(tmp.path() / "else" / "A", project / "lnk");
    GrepTool grep;
    with_each_search_program([&](bool) {
        for (const char* path : {"lnk/../z.txt", "lnk/.."}) {
            auto r = run(grep, {{"pattern", "token"}, {"path", path}});
            const std::string text = r.ok() ? r.value() : r.error().display();
            EXPECT_EQ(text.find("aws_secret"), std::string::npos) << path << ": " << text;
        }
    });
}

// Files named as private keys are closed wherever they are; their public halves stay open, and
// so do the same names outside the home folder's list.
TEST_F(GuardedHome, PrivateKeyNamesAreClosedAnywhere) {
    ReadFileTool read;
    for (const std::string name :
         {"id_rsa", "id_ed25519", "id_ecdsa_sk", "id_rsa.old", "id_dsa-2"}) {
        tmp.write("project/deploy/" + name, "KEY PRIVATE\n");
        EXPECT_FALSE(run(read, {{"path", "deploy/" + name}, {"intent", "x"}}).ok()) << name;
    }
    for (const std::string name : {"id_rsa.pub", "id_map.txt", ".netrc", "identity.md"}) {
        tmp.write("project/deploy/" + name, "open\n");
        EXPECT_NE(ok_text(run(read, {{"path", "deploy/" + name}, {"intent", "entire file"}}))
                      .find("open"),
                  std::string::npos)
            << name;
    }
}

// A checkpoint restore's record holds the files it touches as they were, keys under project
// names among them: nothing in it is read, whatever the file is called.
TEST_F(GuardedHome, ARestoreRecordIsClosed) {
    ReadFileTool read;
    tmp.write("project/.git/zv-restore-Ab12Cd/3", "KEY PRIVATE\n");
    auto r = run(read, {{"path", ".git/zv-restore-Ab12Cd/3"}, {"intent", "x"}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().display().find("checkpoint restore's record"), std::string::npos)
        << r.error().display();
}

// A guarded file mounted over a project file (one name, the same device and inode) is refused by
// every reader, and so is a file of a store folder mounted into the project. Mounting needs the
// right to: the test is skipped where it is refused.
TEST_F(GuardedHome, AGuardedFileMountedUnderAnotherNameIsRefused) {
    tmp.write("project/notes.txt", "project notes\n");
    fs::create_directories(project / "aws");
    if (::mount((home / ".ssh" / "id_rsa").c_str(), (project / "notes.txt").c_str(), nullptr,
                MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mounts are not allowed here";
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount_file{project / "notes.txt"};
    ASSERT_EQ(
        ::mount((home / ".aws").c_str(), (project / "aws").c_str(), nullptr, MS_BIND, nullptr), 0);
    Unmount unmount_folder{project / "aws"};
    struct stat st {};
    ASSERT_EQ(::stat((project / "notes.txt").c_str(), &st), 0);
    ASSERT_EQ(st.st_nlink, 1u);
    ReadFileTool read;
    GrepTool grep;
    for (const std::string path : {"notes.txt", "aws/credentials"}) {
        auto r = run(read, {{"path", path}, {"intent", "entire file"}});
        ASSERT_FALSE(r.ok()) << path;
        expect_no_secret(r, path);
        EXPECT_NE(r.error().text().find("another name (a hard link or a mount) of a guarded"),
                  std::string::npos)
            << r.error().text();
        expect_no_secret(run(grep, {{"pattern", "secret|PRIVATE"}, {"path", path}}), path);
    }
    expect_no_secret(run(grep, {{"pattern", "secret|PRIVATE"}, {"path", "."}}), "grep .");
    EXPECT_NE(ok_text(run(read, {{"path", "src/main.c"}, {"intent", "entire file"}})).find("main"),
              std::string::npos);
}

// A store crowded with 20,001 skills leaves no hard link to a key open: the small stores are
// walked first, so even a walk stopped by its bound has seen the key; a file with several names
// that such a walk could not clear is refused, and a file with one name stays open.
TEST_F(GuardedHome, ACrowdedStoreLeavesNoLinkedKeyOpen) {
    auto skills = home / ".zorvinta" / "skills";
    for (int d = 0; d < 21; ++d) {
        auto dir = skills / ("s" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < (d == 20 ? 1 : 1000); ++f)
            std::ofstream(dir / ("f" + std::to_string(f) + ".md")) << "x";
    }
    tmp.write("home/.ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nMIIsecret\n");
    fs::create_hard_link(home / ".ssh" / "id_ed25519", project / "k.txt");
    tmp.write("project/a.txt", "two names\n");
    fs::create_hard_link(project / "a.txt", project / "b.txt");
    ReadFileTool read;
    auto read_path = [&](const std::string& path) {
        return run(read, {{"path", path}, {"intent", "entire file"}});
    };
    for (std::size_t limit : {std::size_t{0}, std::size_t{1000}}) {
        SCOPED_TRACE(limit);
        test_hooks::set_guard_walk_limit(limit);
        auto key = read_path("k.txt");
        ASSERT_FALSE(key.ok());
        expect_no_secret(key, "k.txt");
        EXPECT_NE(key.error().text().find("of a guarded credential file"), std::string::npos)
            << key.error().text();
        auto linked = read_path("a.txt");
        if (limit == 0) {
            EXPECT_NE(ok_text(linked).find("two names"), std::string::npos);
        } else {
            ASSERT_FALSE(linked.ok());
            EXPECT_NE(linked.error().text().find("to make sure"), std::string::npos)
                << linked.error().text();
        }
        EXPECT_NE(ok_text(read_path("src/main.c")).find("main"), std::string::npos);
    }
    test_hooks::set_guard_walk_limit(0);
}

// The walk of the stores counts as complete only when it is: a token in a store's cache is known
// under another name, a key deeper than the walk goes leaves every file with several names
// refused (a file with one name stays open), and an opened file whose status or name cannot be
// read is refused.
TEST_F(GuardedHome, EveryGuardErrorRefuses) {
    tmp.write("home/.aws/sso/cache/token.json", "{\"accessToken\": \"PRIVATE\"}\n");
    fs::create_hard_link(home / ".aws/sso/cache/token.json", project / "cached.txt");
    ReadFileTool read;
    auto read_path = [&](const std::string& path) {
        return run(read, {{"path", path}, {"intent", "entire file"}});
    };
    auto cached = read_path("cached.txt");
    ASSERT_FALSE(cached.ok());
    EXPECT_NE(cached.error().text().find("of a guarded credential file"), std::string::npos)
        << cached.error().text();

    fs::path deep = home / ".aws";
    for (int i = 0; i < 14; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    std::ofstream(deep / "key") << "PRIVATE\n";
    // A change in a watched folder (the store itself) makes the walk again.
    std::ofstream(home / ".aws" / "config") << "[default]\n";
    fs::create_hard_link(deep / "key", project / "deep.txt");
    tmp.write("project/a.txt", "two names\n");
    fs::create_hard_link(project / "a.txt", project / "b.txt");
    for (const char* path : {"deep.txt", "a.txt"}) {
        auto r = read_path(path);
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_NE(r.error().text().find("to make sure"), std::string::npos) << r.error().text();
    }
    EXPECT_NE(ok_text(read_path("src/main.c")).find("main"), std::string::npos);

    EXPECT_FALSE(check_read_fd(-1, "closed").ok());
    {
        int fd = ::open((project / "src/main.c").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(check_read_fd(fd, "main.c").ok());
        test_hooks::fail_fd_link_reads(true);
        auto r = check_read_fd(fd, "main.c");
        test_hooks::fail_fd_link_reads(false);
        ::close(fd);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().text().find("cannot be checked"), std::string::npos)
            << r.error().text();
    }
}

namespace {

// Root reads any folder: while this lives, the calling thread (capabilities are a thread's own)
// reads only what the folders' permissions let it.
class FolderPermissionsHold {
  public:
    FolderPermissionsHold() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct off[2] = {saved_[0], saved_[1]};
        off[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = ::syscall(SYS_capset, &header_, off) == 0;
    }
    ~FolderPermissionsHold() {
        if (changed_) ::syscall(SYS_capset, &header_, saved_);
    }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

// With no descriptor left to open a folder with, a hard link to a key in a store is refused
// (the walk could not see the store), and once descriptors are free again it is known for what
// it is. Exits 0 when both hold.
[[noreturn, maybe_unused]] void check_at_descriptor_limit(const fs::path& link) {
    int fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::_Exit(2);
    int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::setrlimit(RLIMIT_NOFILE, &low);
    auto starved = check_read_fd(fd, "key.txt");
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (starved.ok() || starved.error().text().find("to make sure") == std::string::npos)
        std::_Exit(3);
    auto later = check_read_fd(fd, "key.txt");
    if (later.ok() ||
        later.error().text().find("of a guarded credential file") == std::string::npos)
        std::_Exit(4);
    std::_Exit(0);
}

}  // namespace

// A walk of the stores that cannot look everywhere — no descriptor left, a folder it may not
// read — refuses every file with several names, and is not kept: once the store can be seen,
// a link to its key is known as such and an ordinary file with two names is open again.
TEST_F(GuardedHome, AWalkThatCannotSeeEverywhereRefusesAndIsNotKept) {
    const fs::path locked = home / ".aws" / "locked";
    fs::create_directories(locked / "deeper");
    std::ofstream(locked / "deeper" / "key") << "PRIVATE\n";
    fs::create_hard_link(locked / "deeper" / "key", project / "key.txt");
    tmp.write("project/a.txt", "two names\n");
    fs::create_hard_link(project / "a.txt", project / "b.txt");
    // Past the clock's tick, so that no walk is made again only because the stores just changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Not under the sanitizers: UBSan checks an object's type by writing its memory to a
    // pipe, and with no descriptor left it reports every virtual call as one on an invalid
    // object. The plain build runs the exhaustion.
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_at_descriptor_limit(project / "key.txt"), ::testing::ExitedWithCode(0), "");
#endif

    ReadFileTool read;
    auto said = [&](const std::string& path) {
        auto r = run(read, {{"path", path}, {"intent", "entire file"}});
        return r.ok() ? r.value() : r.error().text();
    };
    fs::permissions(locked, fs::perms::none);
    {
        FolderPermissionsHold hold;
        // The folder it could not read is named, so the user knows what to mend.
        for (const char* path : {"key.txt", "a.txt"}) {
            EXPECT_NE(said(path).find("to make sure"), std::string::npos) << path;
            EXPECT_NE(said(path).find("'" + locked.string() + "'"), std::string::npos)
                << said(path);
        }
    }
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_NE(said("key.txt").find("of a guarded credential file"), std::string::npos);
    EXPECT_NE(said("a.txt").find("two names"), std::string::npos);
}

// A file found clean is remembered only once its times are older than the clock's tick: a
// rewrite of the same size in that tick, with a key, is never taken for the clean file.
TEST_F(GuardedHome, ACleanFileRewrittenInTheSameTickIsReadAgain) {
    const std::string key = "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8";
    ScopedEnv env("ZORVINTA_API_KEY", key);
    const std::string clean = "TOKEN=" + std::string(key.size(), 'x') + "\n";
    for (int attempt = 0; attempt < 20; ++attempt) {
        SCOPED_TRACE(attempt);
        tmp.write("project/racy.env", clean);
        auto none = [](std::string_view) { return true; };
        ASSERT_EQ(view_of_file(project / "racy.env", nullptr, none), FileViewKind::Clean);
        tmp.write("project/racy.env", "TOKEN=" + key + "\n");
        std::string shown;
        EXPECT_EQ(view_of_file(project / "racy.env", nullptr,
                               [&](std::string_view p) {
                                   shown += p;
                                   return true;
                               }),
                  FileViewKind::Secret);
        EXPECT_EQ(shown, "TOKEN=[redacted: ZORVINTA_API_KEY]\n");
    }
}

// The guard knows its stores from the kernel between checks: a store swapped for another after a
// search (renamed away, another moved in under its name, or reached anew through a link) is known
// at the next read, and a hard link made before to the key that came in is refused.
TEST_F(GuardedHome, AStoreSwappedAfterASearchIsKnownAtOnce) {
    ReadFileTool read;
    GrepTool grep;
    struct Case {
        const char* what;
        std::function<void()> swap;
    };
    int n = 0;
    const std::vector<Case> cases = {
        {"renamed away, another moved in",
         [&] {
             fs::rename(home / ".aws", home / (".aws-old" + std::to_string(n)));
             fs::rename(home / "incoming", home / ".aws");
         }},
        {"a link put in its place",
         [&] {
             fs::rename(home / ".aws", home / (".aws-old" + std::to_string(n)));
             fs::create_directory_symlink(home / "incoming", home / ".aws");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++n;
        auto key = tmp.write("home/incoming/credentials", "aws_secret_access_key = SWAPPED\n");
        const std::string link = "early" + std::to_string(n) + ".txt";
        fs::create_hard_link(key, project / link);
        // Not a store yet: an ordinary file, read as such, and the guard's set is made.
        EXPECT_NE(ok_text(run(read, {{"path", link}, {"intent", "entire file"}})).find("SWAPPED"),
                  std::string::npos);
        ok_text(run(grep, {{"pattern", "int"}, {"path", "src"}}));
        c.swap();
        auto r = run(read, {{"path", link}, {"intent", "entire file"}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text().find("SWAPPED"), std::string::npos);
        EXPECT_EQ(ok_text(run(grep, {{"pattern", "SWAPPED"}, {"path", "."}})).find("SWAPPED ="),
                  std::string::npos);
        if (fs::is_symlink(home / ".aws")) fs::remove(home / ".aws");
    }
}

// A store kept elsewhere and linked in (a dotfiles folder) is the place it leads to: a key that
// comes there after a search, or a key that is itself a link to a file elsewhere, is known by its
// identity, so another name of it is refused.
TEST_F(GuardedHome, AStoreLinkedInIsGuardedWhereItLeads) {
    ReadFileTool read;
    fs::create_directories(tmp.path() / "dotfiles/docker");
    fs::create_directory_symlink(tmp.path() / "dotfiles/docker", home / ".docker");
    auto elsewhere = tmp.write("dotfiles/kubeconfig", "token: LINKEDKUBE\n");
    fs::create_directories(home / ".kube");
    fs::create_symlink(elsewhere, home / ".kube/config");
    fs::create_hard_link(elsewhere, project / "kc.txt");
    auto r = run(read, {{"path", "kc.txt"}, {"intent", "entire file"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().find("LINKEDKUBE"), std::string::npos);
    // The store's target gets a key only now, after the guard has made its set.
    auto key = tmp.write("dotfiles/docker/config.json", "{\"auth\": \"LINKEDDOCKER\"}\n");
    fs::create_hard_link(key, project / "notes.json");
    r = run(read, {{"path", "notes.json"}, {"intent", "entire file"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().find("LINKEDDOCKER"), std::string::npos);
    // The file a link in a store names is replaced by another: that one is the store's now.
    auto next = tmp.write("next-kubeconfig", "token: REPLACEDKUBE\n");
    fs::create_hard_link(next, project / "kc2.txt");
    fs::rename(next, elsewhere);
    r = run(read, {{"path", "kc2.txt"}, {"intent", "entire file"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().find("REPLACEDKUBE"), std::string::npos);
}

// A search never walks the files of processes: /proc and below are refused, and a search of the
// whole file system is given every folder of the root but /proc.
TEST_F(GuardedHome, SearchesLeaveProcOut) {
    GrepTool grep;
    for (const std::string path : {"/proc", "/proc/self", "/proc/1/"}) {
        auto r = run(grep, {{"pattern", "PATH"}, {"path", path}});
        ASSERT_FALSE(r.ok()) << path;
        EXPECT_NE(r.error().text().find("can hold secrets"), std::string::npos) << path;
    }
    for (bool use_rg : {true, false}) {
        auto cmd = grep_command({{"pattern", "x"}, {"path", "/"}}, use_rg);
        ASSERT_FALSE(cmd.empty());
        auto dashes = std::find(cmd.begin(), cmd.end(), "--");
        ASSERT_NE(dashes, cmd.end());
        std::vector<std::string> roots(dashes + 2, cmd.end());
        EXPECT_EQ(std::find(roots.begin(), roots.end(), "/proc"), roots.end());
        EXPECT_NE(std::find(roots.begin(), roots.end(), "/etc"), roots.end());
    }
}
