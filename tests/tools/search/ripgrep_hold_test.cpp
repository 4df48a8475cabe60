// What ripgrep reads besides the files it searches, made a FIFO, a link to one, a device or a
// file far too large to be a list of names: a search that runs ripgrep ends with the file named,
// long before anyone presses Esc; the other walks of the tree (glob, ls) never open those files.
// An honest tree, and an honest search that only waits a while, are answered as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>

#include "../test_util.hpp"
#include "support/temp_dir.hpp"
#include "tools/search/glob.hpp"
#include "tools/search/grep.hpp"
#include "tools/search/ls.hpp"
#include "tools/search/ripgrep_reads.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A tool call on its own thread; past `esc` the call is cancelled as Esc would, so a held search
// fails the test instead of hanging it.
ToolResult call_with_esc(const Tool& tool, nlohmann::json args, std::chrono::seconds esc = 60s) {
    zv::CancelFlag cancel;
    auto result = std::async(std::launch::async, [&] { return tool.run(args, cancel); });
    if (result.wait_for(esc) != std::future_status::ready) cancel.cancel();
    return result.get();
}

void fifo(const fs::path& p) {
    fs::create_directories(p.parent_path());
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// A project (a git repository with a match in it) inside a folder of its own, with a home and a
// configuration folder beside it.
struct Place {
    zv::test::TempDir top;
    fs::path project = top / "proj";
    fs::path home = top / "home";
    fs::path outside = top / "outside";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv xdg_env{"XDG_CONFIG_HOME", (home / ".config").string()};
    Place() {
        fs::create_directories(project / ".git/info");
        fs::create_directories(home / ".config");
        fs::create_directories(outside);
        top.write("proj/.git/HEAD", "ref: refs/heads/main\n");
        fs::create_directories(project / ".git/objects");
        fs::create_directories(project / ".git/refs");
        top.write("proj/src/deep/er/a.txt", "NEEDLE here\n");
        top.write("proj/b.txt", "NEEDLE too\n");
    }
};

}  // namespace

TEST(RipgrepHold, EveryFileRipgrepReadsEndsTheSearchByName) {
    test_hooks::reset_rg_probe();
    ASSERT_FALSE(rg_missing());
    struct Case {
        const char* where;
        std::function<void(Place&)> spoil;
        const char* named;  // the name the answer gives, quoted
        const char* kind;   // what the answer says of it
    };
    const Case cases[] = {
        {".gitignore deep in a subfolder",
         [](Place& p) { fifo(p.project / "src/deep/.gitignore"); }, "\"src/deep/.gitignore\"",
         "is not a regular file (FIFO)"},
        {".ignore at the top", [](Place& p) { fifo(p.project / ".ignore"); }, "\".ignore\"",
         "is not a regular file (FIFO)"},
        {".rgignore in a folder", [](Place& p) { fifo(p.project / "src/deep/er/.rgignore"); },
         "\"src/deep/er/.rgignore\"", "is not a regular file (FIFO)"},
        {".git/info/exclude", [](Place& p) { fifo(p.project / ".git/info/exclude"); },
         "\".git/info/exclude\"", "is not a regular file (FIFO)"},
        {"the user's git configuration naming the global ignore file",
         [](Place& p) { fifo(p.home / ".config/git/config"); }, "/home/.config/git/config\"",
         "is not a regular file (FIFO)"},
        {"~/.gitconfig", [](Place& p) { fifo(p.home / ".gitconfig"); }, "/home/.gitconfig\"",
         "is not a regular file (FIFO)"},
        {".ignore in the folder above the project", [](Place& p) { fifo(p.top / ".ignore"); },
         "/.ignore\"", "is not a regular file (FIFO)"},
        {".git/info/exclude of a repository above the project",
         [](Place& p) { fifo(p.top / ".git/info/exclude"); }, "/.git/info/exclude\"",
         "is not a regular file (FIFO)"},
        {".gitignore a link out of the project to a FIFO",
         [](Place& p) {
             fifo(p.outside / "ignore");
             fs::create_symlink(p.outside / "ignore", p.project / "src/.gitignore");
         },
         "\"src/.gitignore\" (an ignore file ripgrep reads) is a link to",
         "is not a regular file (FIFO)"},
        {"a linked worktree's commondir",
         [](Place& p) {
             fs::create_directories(p.outside / "wt");
             p.top.write("proj/src/.git", "gitdir: " + (p.outside / "wt").string() + "\n");
             fifo(p.outside / "wt/commondir");
         },
         "/outside/wt/commondir\"", "is not a regular file (FIFO)"},
        {".ignore of 2 GiB and no line (sparse)",
         [](Place& p) {
             p.top.write("proj/src/.ignore", "");
             fs::resize_file(p.project / "src/.ignore", std::uintmax_t{2} << 30);
         },
         "\"src/.ignore\" (an ignore file ripgrep reads)", "larger than the 64 MiB limit"},
        {".gitignore a link to a device read without end",
         [](Place& p) { fs::create_symlink("/dev/zero", p.project / "src/deep/.gitignore"); },
         "\"src/deep/.gitignore\" (an ignore file ripgrep reads) is a link to \"/dev/zero\"",
         "is not a regular file (character device)"},
    };
    GrepTool grep;
    for (const auto& c : cases)
        for (const bool with_key : {false, true}) {
            SCOPED_TRACE(std::string(c.where) + (with_key ? ", a key set" : ""));
            Place p;
            c.spoil(p);
            ScopedCwd cwd(p.project);
            // With a key known the files are listed first (to view those that hold it): the
            // listing is watched as the search is.
            std::optional<ScopedEnv> key;
            if (with_key) key.emplace("ZORVINTA_API_KEY", "sk-CANARY_ENVKEY_a1b2c3d4e5f6g7h8");
            const auto text = err_text(call_with_esc(grep, {{"pattern", "NEEDLE"}}));
            EXPECT_NE(text.find("rg was stopped: "), std::string::npos) << text;
            EXPECT_NE(text.find(c.named), std::string::npos) << text;
            EXPECT_NE(text.find(c.kind), std::string::npos) << text;
        }
}

// glob and ls walk the tree themselves and open no ignore file: the same places hold neither.
TEST(RipgrepHold, TheOtherWalksOpenNoIgnoreFile) {
    Place p;
    for (const auto& at : {p.project / ".gitignore", p.project / "src/deep/.ignore",
                           p.project / "src/.rgignore", p.project / ".git/info/exclude",
                           p.top / ".ignore", p.home / ".config/git/config", p.home / ".gitconfig"})
        fifo(at);
    ScopedCwd cwd(p.project);
    GlobTool glob;
    LsTool ls;
    EXPECT_NE(ok_text(call_with_esc(glob, {{"pattern", "**/*.txt"}})).find("a.txt"),
              std::string::npos);
    EXPECT_NE(ok_text(call_with_esc(ls, {{"path", "src/deep"}})).find("er"), std::string::npos);
}

// An honest tree: ignore files that are regular files or links to one (inside the project or out
// of it) are honoured as ever, and a search that only waits a while (nothing used, nothing
// printed) is looked at, found honest and answered whole.
TEST(RipgrepHold, AnHonestSearchIsAnsweredAsBefore) {
    Place p;
    p.top.write("proj/.gitignore", "ignored/\n");
    p.top.write("proj/ignored/c.txt", "NEEDLE ignored\n");
    p.top.write("proj/.rgignore", "*.log\n");
    p.top.write("proj/x.log", "NEEDLE log\n");
    p.top.write("outside/ignore", "*.tmp\n");
    p.top.write("proj/y.tmp", "NEEDLE tmp\n");
    fs::create_symlink(p.outside / "ignore", p.project / "src/.gitignore");
    p.top.write("proj/src/z.tmp", "NEEDLE src tmp\n");
    p.top.write("home/.config/git/ignore", "*.bak\n");
    p.top.write("proj/w.bak", "NEEDLE bak\n");
    ScopedCwd cwd(p.project);
    test_hooks::reset_rg_probe();
    GrepTool grep;
    const auto text = ok_text(call_with_esc(grep, {{"pattern", "NEEDLE"}}));
    EXPECT_NE(text.find("./b.txt:1:NEEDLE too"), std::string::npos) << text;
    EXPECT_NE(text.find("./src/deep/er/a.txt:1:NEEDLE here"), std::string::npos) << text;
    for (const char* left : {"ignored", "log", "src tmp", "bak"})
        EXPECT_EQ(text.find(std::string("NEEDLE ") + left), std::string::npos) << text;
    EXPECT_NE(text.find("NEEDLE tmp"), std::string::npos) << text;  // *.tmp only below src/

    // A search program that waits three seconds before it answers, in a tree holding a FIFO
    // where ripgrep never looks (not an ignore file's name).
    fifo(p.project / "src/queue");
    zv::test::TempDir bin;
    auto rg = bin.write("rg",
                        "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nsleep 3\n"
                        "printf './b.txt\\0001:NEEDLE slow\\n'\n");
    fs::permissions(rg, fs::perms::owner_all);
    ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    test_hooks::reset_rg_probe();
    EXPECT_NE(ok_text(call_with_esc(grep, {{"pattern", "NEEDLE"}})).find("./b.txt:1:NEEDLE slow"),
              std::string::npos);
    test_hooks::reset_rg_probe();
}
