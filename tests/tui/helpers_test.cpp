// Folder listing, mention markers, identity, log messages and the clipboard.
#include "tui/helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/clipboard.hpp"
#include "support/temp_dir.hpp"

using namespace zv::tui;
using zv::test::TempDir;

// Runs the helpers against real resources: temporary folders, environment variables, child
// processes and a pipe. Each test that needs files makes its own folder, so file contents do not
// carry over between tests. Environment changes affect the whole process, so the identity test
// clears the variables it set.
TEST(ProjectTree, OrderHiddenAndSkippedEntries) {
    TempDir d;
    for (const char* f : {"b.txt", "A.md", "src/main.cpp", ".git/x", ".env", "target/x",
                          "node_modules/x", "targets/y", "node_modules2/z"})
        d.write(f, "");
    std::string out;
    project_tree_text(d.path(), 0, 3, out);
    // Folders come before files, each group sorted by name. Dot entries, target and node_modules
    // are missing, while targets and node_modules2 show that the skipped names must match in full.
    EXPECT_EQ(
        out, "  node_modules2/\n    z\n  src/\n    main.cpp\n  targets/\n    y\n  A.md\n  b.txt\n");
    std::string none;
    project_tree_text(d / "missing", 0, 3, none);
    EXPECT_TRUE(none.empty());
}

TEST(ProjectTree, NamesThatAreNotUtf8AreListedWithReplacementCharacters) {
    TempDir d;
    // The byte ff cannot occur in UTF-8, so the listing must show U+FFFD, encoded as ef bf bd, in
    // its place.
    d.write("bad\xffname.txt", "");
    std::string out;
    project_tree_text(d.path(), 0, 3, out);
    EXPECT_EQ(out, "  bad\xEF\xBF\xBDname.txt\n");
}

TEST(ProjectTree, DepthLimitAndTruncation) {
    TempDir d;
    d.write("l1/l2/l3/l4/l5/deep.txt", "");
    std::string out;
    project_tree_text(d.path(), 0, 3, out);
    // Depth starts at 0 for l1, so l4 is at depth 3, the last one listed, with two spaces of
    // indent per level plus two. l5 would be depth 4.
    EXPECT_NE(out.find("        l4/\n"), std::string::npos);
    EXPECT_EQ(out.find("l5"), std::string::npos);

    TempDir big;
    for (int i = 0; i < 400; ++i)
        big.write("sub/file_with_a_long_name_" + std::to_string(1000 + i), "");
    big.write("zz.txt", "");
    std::string t;
    project_tree_text(big.path(), 0, 3, t);
    // Both the inner folder and the root add a marker at their own indent once the text is too
    // long. zz.txt would come after the folder, so it is never reached.
    EXPECT_TRUE(t.ends_with("    ... (truncated)\n  ... (truncated)\n"));
    EXPECT_EQ(t.find("zz.txt"), std::string::npos);
}

TEST(MentionMarker, FirstReference) {
    EXPECT_EQ(find_mention_marker("see @dir src and @file a.c"), 4u);
    EXPECT_EQ(find_mention_marker("@file a @dir b"), 0u);
    // A marker counts only with a space after the word, so neither a file name nor a bare word at
    // the end matches.
    EXPECT_FALSE(find_mention_marker("@file.txt"));
    EXPECT_FALSE(find_mention_marker("at the end @file"));
}

TEST(Identity, HostNameAndDeviceId) {
    // HOSTNAME is cleared first so that the value of HOST is what gets returned.
    unsetenv("HOSTNAME");
    setenv("HOST", "box", 1);
    EXPECT_EQ(host_name(), "box");
    unsetenv("HOST");
    EXPECT_EQ(host_name(), "unknown");
    TempDir d;
    // Keeps the lookup inside the temporary folder instead of the user's own configuration.
    setenv("XDG_CONFIG_HOME", d.path().c_str(), 1);
    std::string id = device_id();
    // Four characters of prefix and 16 hexadecimal digits.
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(0, 4), "tui-");
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ(id, device_id());
    // SipHash-1-3 with a zero key over the empty text and the end marker.
    EXPECT_NE(siphash13_text(""), siphash13_text("a"));
    unsetenv("XDG_CONFIG_HOME");
}

TEST(Clipboard, HelperGetsTheTextOnItsInput) {
    TempDir d;
    std::string out = (d / "clip.txt").string();
    zv::platform::ClipboardOptions opt;
    opt.terminal_fd = -1;
    // The first command does not exist, so the copy must move on to the next; the result names the
    // program that took the text.
    opt.commands = {{"no-such-clipboard-helper"}, {"sh", "-c", "cat > '" + out + "'"}};
    EXPECT_EQ(zv::platform::copy_to_clipboard("héllo\nworld", opt), "sh");
    EXPECT_EQ(zv::test::read_file(out), "héllo\nworld");
    opt.commands = {{"no-such-clipboard-helper"}};
    EXPECT_EQ(zv::platform::copy_to_clipboard("x", opt), "");
}

TEST(Clipboard, Osc52ToTheTerminal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    zv::platform::ClipboardOptions opt;
    opt.terminal_fd = fds[1];
    opt.require_tty = false;
    EXPECT_EQ(zv::platform::copy_to_clipboard("hi", opt), "osc52");
    // With the write end closed, read() returns end of file instead of blocking if nothing was
    // written.
    close(fds[1]);
    char buf[64] = {};
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    // The bytes 68 69 split into 26, 6 and 36, which are a, G and k, and one = pads the group.
    EXPECT_EQ(std::string(buf, std::size_t(n)), "\x1b]52;c;aGk=\x07");
    opt.require_tty = true;  // a pipe is no terminal: falls through to the helpers
    opt.commands = {};
    EXPECT_EQ(zv::platform::copy_to_clipboard("x", opt), "");
}

TEST(Clipboard, Osc52CarriesStandardPaddedBase64) {
    // The lengths cover no padding, one = and two. The bytes 00 ff fe 3f produce both / and +, and
    // need an explicit length because of the leading zero byte.
    struct Case {
        std::string text, base64;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foobar", "Zm9vYmFy"},
                 {std::string("\0\xff\xfe?", 4), "AP/+Pw=="},
                 {"h\xc3\xa9llo\nworld", "aMOpbGxvCndvcmxk"}};
    for (const auto& c : cases)
        EXPECT_EQ(zv::platform::osc52_sequence(c.text), "\x1b]52;c;" + c.base64 + "\x07")
            << c.base64;
}
