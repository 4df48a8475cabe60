// Expansion of @file and @dir references in a prompt, on real files in a temporary folder.
#include "app/attachments.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/locations.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using zv::app::expand_attachments;

class Attachments : public ::testing::Test {
  protected:
    zv::test::TempDir dir;
    std::string p(std::string_view rel) const { return (dir / rel).string(); }
};

TEST_F(Attachments, ReferencesBecomeFencedFilesListingsOrErrorLines) {
    dir.write("src/main.rs", "fn main() {}\n\n \t\u00a0\n");
    dir.write("bad.bin", std::string("ok\xff\xfe", 4));
    dir.write("tree/b.txt", "");
    dir.write("tree/a/inner.txt", "");
    dir.write("tree/.hidden", "");
    dir.write("tree/node_modules/x", "");
    const auto main_rs = p("src/main.rs");
    const auto fenced = "\n```" + main_rs + "\nfn main() {}\n```\n";
    const auto listing = "  a/\n    inner.txt\n  b.txt\n";

    struct Case {
        std::string prompt, expected;
    };
    const Case cases[] = {
        {"explain @file " + main_rs + " please", "explain " + fenced + " please"},
        {"x@file " + main_rs, "x" + fenced},  // a marker inside a word counts too
        {"@file " + main_rs + "\n@file " + main_rs, fenced + "\n" + fenced},
        {"@file " + main_rs + "\u00a0tail", fenced + "\u00a0tail"},  // any Unicode space ends it
        {"see @dir " + p("tree"), "see \U0001F4C1 " + p("tree") + "/\n" + listing},
        {"@dir " + p("tree") + "/", "\U0001F4C1 " + p("tree") + "//\n" + listing},
        {"@dir " + p("missing"), "\U0001F4C1 " + p("missing") + "/\n"},
        {"read @file " + p("nope.txt") + " now",
         "read \n[Error reading file '" + p("nope.txt") + "': No such file or directory]\n now"},
        {"@file " + p("tree"), "\n[Error reading file '" + p("tree") + "': Is a directory]\n"},
        {"@file " + p("bad.bin"),
         "\n[Error reading file '" + p("bad.bin") + "': stream is not valid UTF-8]\n"},
        // Not a reference, or one without a path: sent as typed.
        {"ends with @file ", "ends with @file "},
        {"two spaces @dir  then", "two spaces @dir  then"},
        {"mail me@file.com or @file\tx", "mail me@file.com or @file\tx"},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_attachments(c.prompt), c.expected) << c.prompt;
}

TEST_F(Attachments, RelativePathsAreTakenFromTheCurrentFolder) {
    dir.write("notes.md", "hello");
    auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto out = expand_attachments("@file notes.md");
    std::filesystem::current_path(old);
    EXPECT_EQ(out, "\n```notes.md\nhello\n```\n");
}

TEST_F(Attachments, ALongListingIsCutOnceForEveryOpenLevel) {
    for (int i = 0; i < 300; ++i)
        dir.write("big/deep/file_with_a_rather_long_name_" + std::to_string(1000 + i) + ".txt", "");
    auto out = expand_attachments("@dir " + p("big"));
    EXPECT_TRUE(out.ends_with("\n    ... (truncated)\n  ... (truncated)\n"))
        << out.substr(out.size() - 200);
    EXPECT_LT(out.size(), 5300u);
}

TEST_F(Attachments, HostileFilesEndAtOnceWithAnErrorLine) {
    namespace fs = std::filesystem;
    ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    int fd = ::open(p("huge.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_EQ(::ftruncate(fd, off_t(2) << 30), 0);
    ::close(fd);
    dir.write("home/.ssh/id_rsa", "PRIVATE KEY\n");
    fs::create_symlink(dir / "home/.ssh/id_rsa", dir / "key");
    // Credential stores outside .ssh: by a link, and by a hard link (the same file).
    dir.write("home/.git-credentials", "https://u:PRIVATE@example.com\n");
    fs::create_symlink(dir / "home/.git-credentials", dir / "creds");
    dir.write("home/.netrc", "password PRIVATE\n");
    fs::create_hard_link(dir / "home/.netrc", dir / "notes.txt");
    zv::test::ScopedEnv home("HOME", p("home"));
    zv::config::set_home_provider([h = dir / "home"] { return h; });
    struct Case {
        std::string path, error;
    };
    const Case cases[] = {
        {p("fifo"), "not a regular file (FIFO)"},
        {p("zero"), "not a regular file (character device)"},
        {p("huge.txt"), "larger than the 1 MiB limit"},
        {p("key"), "Permission denied: Cannot read '" + p("key") +
                       "': path contains sensitive component '.ssh'"},
        {p("creds"), "Permission denied: Cannot read '" + p("creds") +
                         "': it is a credential store (~/.git-credentials), which holds keys, "
                         "tokens or passwords"},
        {p("notes.txt"),
         "Permission denied: Cannot read '" + p("notes.txt") +
             "': it is another name (a hard link or a mount) of a guarded credential file"},
    };
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(expand_attachments("@file " + c.path),
                  "\n[Error reading file '" + c.path + "': " + c.error + "]\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path;
    }
    zv::config::set_home_provider(nullptr);
    // A raised flag stops the expansion before the next file.
    dir.write("a.txt", "alpha");
    zv::CancelFlag cancel;
    cancel.cancel();
    EXPECT_EQ(expand_attachments("@file " + p("a.txt"), &cancel).find("alpha"), std::string::npos);
    EXPECT_EQ(zv::app::attached_files("see @file a.txt and @dir x and @file b"),
              (std::vector<std::string>{"a.txt", "b"}));
}

}  // namespace
