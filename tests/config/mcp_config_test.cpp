// The MCP server list of the user file: listing, and edits that leave the rest of the file alone.
#include "config/mcp_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "config/file_config.hpp"
#include "support/temp_dir.hpp"

namespace zv::config {
namespace {

namespace fs = std::filesystem;

// It has two arguments because their number decides the form: a single one is written on the line
// of args, while these two go on lines of their own.
const McpServerConfig kFs{"fs", "npx", {"-y", "server-fs"}, std::nullopt, false};

// GoogleTest's ASSERT macros need a function that returns void, so a failure is recorded with
// EXPECT and an empty list is returned for the caller to go on with.
std::vector<McpServerConfig> listed(const fs::path& p) {
    auto r = read_mcp_servers_from_config(p);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    return r.ok() ? r.value() : std::vector<McpServerConfig>{};
}

TEST(McpConfig, AddToMissingFileCreatesAPrivateFileWithOneSection) {
    zv::test::TempDir tmp;
    fs::path p = tmp / "home/.zorvinta/config.toml";
    // The parent folders do not exist yet, so saving has to create them as well. daily_disabled is
    // set to true here to show that it does not reach the file.
    ASSERT_TRUE(save_mcp_server_to_config(p, {"one", "cmd", {"a"}, 5, true}).ok());
    EXPECT_EQ(zv::test::read_file(p),
              "[[mcp_servers]]\nname = \"one\"\ncommand = \"cmd\"\nargs = [\"a\"]\n"
              "max_result_size = 5\n");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The file may hold keys, so a new one must be readable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = listed(p);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_FALSE(back[0].daily_disabled);  // never written
    EXPECT_EQ(back[0].max_result_size, 5u);
}

TEST(McpConfig, AddAndRemoveLeaveEverythingElseByteForByte) {
    zv::test::TempDir tmp;
    // The text is made to mislead an editor that works by lines: a CRLF ending, uneven spacing,
    // and brackets inside a string and inside a multi-line string that look like table headers.
    const std::string original =
        "# my settings\r\n"
        "provider   =   'openai'   # inline comment\n"
        "\n"
        "[[mcp_servers]]\n"
        "name = \"keep\"\n"
        "command = \"k\"\n"
        "args = [\n  \"[not a header]\",  # odd\n]\n"
        "[mcp_servers.env]\n"
        "X = \"\"\"\n[also not a header]\n\"\"\"\n"
        "\n"
        "# about tools\n"
        "[tools.exec]\n"
        "security = \"deny\"\n";
    fs::path p = tmp.write("config.toml", original);

    ASSERT_TRUE(save_mcp_server_to_config(p, kFs).ok());
    std::string added = zv::test::read_file(p);
    const std::string section =
        "\n[[mcp_servers]]\nname = \"fs\"\ncommand = \"npx\"\nargs = [\n    \"-y\",\n"
        "    \"server-fs\",\n]\n";
    // at is the newline that ends the last line of the "keep" entry, so at + 1 is the start of the
    // blank line after it. The new section goes in there, below the entry's env table, and the
    // comment about tools stays with its own table.
    std::size_t at = original.find("\n\n# about tools");
    EXPECT_EQ(added, original.substr(0, at + 1) + section + original.substr(at + 1));
    auto both = listed(p);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1], kFs);

    ASSERT_TRUE(remove_mcp_server_from_config(p, "fs").ok());
    std::string removed = zv::test::read_file(p);
    // Removal takes out the section but leaves the blank line that adding had put before it, so
    // the file is the original with one newline more.
    EXPECT_EQ(removed, original.substr(0, at + 1) + "\n" + original.substr(at + 1));
    ASSERT_TRUE(read_file_config(p).ok());

    ASSERT_TRUE(remove_mcp_server_from_config(p, "keep").ok());
    std::string none = zv::test::read_file(p);
    // With the last entry gone, an explicit empty list is written. It has to stand above the first
    // table header, since a key below [tools.exec] would belong to that table. The entry's env
    // table goes with it.
    EXPECT_EQ(none,
              "# my settings\r\nprovider   =   'openai'   # inline comment\nmcp_servers = []\n\n\n"
              "\n# about tools\n[tools.exec]\nsecurity = \"deny\"\n");
    EXPECT_TRUE(listed(p).empty());
    EXPECT_EQ(read_file_config(p)->mcp_servers, std::vector<McpServerConfig>{});

    // Registering again after that writes a section, as the file had, not an inline list.
    ASSERT_TRUE(save_mcp_server_to_config(p, kFs).ok());
    // The line with the empty list has to go, because TOML does not allow a plain array and
    // [[mcp_servers]] sections under one name. With no other entry to follow, the section is put
    // at the end of the file.
    EXPECT_EQ(zv::test::read_file(p),
              "# my settings\r\nprovider   =   'openai'   # inline comment\n\n\n"
              "\n# about tools\n[tools.exec]\nsecurity = \"deny\"\n" +
                  section);
    EXPECT_EQ(listed(p), std::vector<McpServerConfig>{kFs});
}

TEST(McpConfig, InlineListIsEditedInItsOwnForm) {
    zv::test::TempDir tmp;
    fs::path p = tmp.write("config.toml",
                           "mcp_servers = [{ name = \"a\", command = \"x\" }] # list\n"
                           "[other]\nk = 1\n");
    ASSERT_TRUE(save_mcp_server_to_config(p, kFs).ok());
    // The whole list is written anew, one entry to a line with its keys sorted by name, so "a"
    // changes its look but not its content. The comment behind the list and the table below it
    // stay as they were.
    EXPECT_EQ(zv::test::read_file(p),
              "mcp_servers = [\n    { command = \"x\", name = \"a\" },\n"
              "    { args = [\"-y\", \"server-fs\"], command = \"npx\", name = \"fs\" },\n"
              "] # list\n[other]\nk = 1\n");
    ASSERT_TRUE(remove_mcp_server_from_config(p, "a").ok());
    ASSERT_TRUE(remove_mcp_server_from_config(p, "fs").ok());
    EXPECT_EQ(zv::test::read_file(p), "mcp_servers = [] # list\n[other]\nk = 1\n");
}

TEST(McpConfig, FailuresWriteNothing) {
    zv::test::TempDir tmp;
    // error is compared as a prefix, since a parse error goes on with details. Names are matched
    // by case, so "A" does not find "a". When mcp_servers is a string, adding fails with an error
    // about its type, while removing just finds no such server.
    struct Case {
        const char* text;
        bool add;
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"[[mcp_servers]]\nname = \"fs\"\ncommand = \"x\"\n", true, "fs",
         "MCP server 'fs' already exists in config"},
        {"mcp_servers = \"x\"\n", true, "fs", "TOML parse error: 'mcp_servers' is not an array"},
        {"mcp_servers = \"x\"\n", false, "fs", "MCP server 'fs' not found in config"},
        {"provider = \"a\"\n", false, "fs", "MCP server 'fs' not found in config"},
        {"[[mcp_servers]]\nname = \"a\"\ncommand = \"x\"\n", false, "A",
         "MCP server 'A' not found in config"},
        {"mcp_servers = [[\"fs\", \"cmd\"]]\n", false, "fs", "MCP server 'fs' not found in config"},
        {"provider = \n", true, "fs", "TOML parse error: TOML parse error at line 1"},
        {"provider = \n", false, "fs", "TOML parse error: TOML parse error at line 1"},
    };
    for (const auto& c : cases) {
        fs::path p = tmp.write("config.toml", c.text);
        auto r = c.add ? save_mcp_server_to_config(p, {c.name, "cmd", {}, std::nullopt, false})
                       : remove_mcp_server_from_config(p, c.name);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
        // The file must be the same byte for byte after a refused edit, so a failure has to be
        // found before anything is written.
        EXPECT_EQ(zv::test::read_file(p), c.text);
    }
    // Removing from a missing file is an ordinary "not found" and creates no folder, unlike
    // adding, which creates both folder and file.
    auto missing = remove_mcp_server_from_config(tmp / "none/config.toml", "fs");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "MCP server 'fs' not found in config");
    EXPECT_FALSE(fs::exists(tmp / "none"));
    EXPECT_EQ(missing.error().debug(), "NotFound(\"fs\")");
}

TEST(McpConfig, DuplicatesAndMalformedEntries) {
    zv::test::TempDir tmp;
    fs::path p = tmp.write("config.toml",
                           "[[mcp_servers]]\nname = \"d\"\ncommand = \"1\"\n"
                           "[[mcp_servers]]\nname = \"bad\"\n"
                           "[[mcp_servers]]\nname = \"s\"\ncommand = \"c\"\n"
                           "max_result_size = \"big\"\nargs = [\"a\", 2]\n"
                           "[[mcp_servers]]\nname = \"d\"\ncommand = \"2\"\n");
    auto l = listed(p);
    ASSERT_EQ(l.size(), 3u);  // the entry without a command is skipped
    // Listing forgives parts of the wrong type: the size "big" becomes no size, and the number 2
    // is left out of args. The rest of the entry is kept.
    EXPECT_EQ(l[1], (McpServerConfig{"s", "c", {"a"}, std::nullopt, false}));
    EXPECT_FALSE(read_file_config(p).ok());  // the loader is strict

    EXPECT_EQ(save_mcp_server_to_config(p, {"d", "x", {}, std::nullopt, false}).error().kind,
              McpConfigError::Kind::AlreadyExists);
    // Every entry named "d" is removed, the first and the last, while the malformed ones between
    // them stay exactly as written.
    ASSERT_TRUE(remove_mcp_server_from_config(p, "d").ok());
    EXPECT_EQ(zv::test::read_file(p),
              "[[mcp_servers]]\nname = \"bad\"\n"
              "[[mcp_servers]]\nname = \"s\"\ncommand = \"c\"\n"
              "max_result_size = \"big\"\nargs = [\"a\", 2]\n");
}

// An edit reads the file, changes it and writes it back, so two writers that overlap could each
// drop the other's entry. The lock must therefore span the whole edit and hold between processes
// as well as threads.
TEST(McpConfig, ConcurrentWritersNeverLoseAnEntry) {
    zv::test::TempDir tmp;
    fs::path p = tmp / "config.toml";
    constexpr int kEach = 15;
    auto add_many = [&](const std::string& prefix) {
        for (int i = 0; i < kEach; ++i)
            EXPECT_TRUE(
                save_mcp_server_to_config(p, {prefix + std::to_string(i), "c", {}, {}, false})
                    .ok());
    };
    { std::jthread a(add_many, "thread-a-"), b(add_many, "thread-b-"); }
    // Both threads have been joined at the end of the block above. Forking while they ran could
    // leave a child with a lock held by a thread that does not exist there.
    pid_t children[2];
    for (int k = 0; k < 2; ++k) {
        children[k] = ::fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            for (int i = 0; i < kEach; ++i) {
                // A failed EXPECT in the child would not reach the parent's results, so the
                // outcome travels in the exit code. _exit() also keeps the child from returning
                // into the test and destroying tmp while others still use it.
                auto r = save_mcp_server_to_config(
                    p, {"proc-" + std::to_string(k) + "-" + std::to_string(i), "c", {}, {}, false});
                if (!r.ok()) ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        // The exit code means something only if the child ended normally, so WIFEXITED is asked
        // first.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The names are all different, so two threads and two processes with 15 entries each must
    // leave 60.
    EXPECT_EQ(listed(p).size(), 4u * kEach);
}

}  // namespace
}  // namespace zv::config

namespace zv::config {
namespace {

// Renaming a finished temporary file onto the link's own path would replace the link with a plain
// file. The edit has to reach the file the link points to.
TEST(McpConfig, LinkedConfigFileStaysLinked) {
    zv::test::TempDir tmp;
    auto real = tmp.write("dotfiles/zorvinta.toml", "# mine\n");
    std::filesystem::create_directories(tmp / "home/.zorvinta");
    std::filesystem::create_symlink(real, tmp / "home/.zorvinta/config.toml");
    ASSERT_TRUE(save_mcp_server_to_config(tmp / "home/.zorvinta/config.toml", kFs).ok());
    EXPECT_TRUE(std::filesystem::is_symlink(tmp / "home/.zorvinta/config.toml"));
    EXPECT_EQ(zv::test::read_file(real).rfind("# mine\n\n[[mcp_servers]]\n", 0), 0u);
}

}  // namespace
}  // namespace zv::config

namespace zv::config {
namespace {

TEST(McpConfig, ByteOrderMarkStays) {
    zv::test::TempDir tmp;
    // The byte order mark must stay the first three bytes of the file, before any key. The last
    // hex escape ends before the "p" because that is not a hex digit.
    auto p = tmp.write("config.toml", "\xEF\xBB\xBFprovider = \"a\"\n");
    ASSERT_TRUE(save_mcp_server_to_config(p, kFs).ok());
    ASSERT_TRUE(remove_mcp_server_from_config(p, "fs").ok());
    EXPECT_EQ(zv::test::read_file(p), "\xEF\xBB\xBFprovider = \"a\"\nmcp_servers = []\n\n");
}

}  // namespace
}  // namespace zv::config

namespace zv::config {
namespace {

// Only the values of command and args are replaced, so the comment behind command survives. The
// args key in [mcp_servers.env] belongs to another table and must not be mistaken for the server's
// own.
TEST(McpConfig, UpdateRewritesCommandAndArgsInPlace) {
    zv::test::TempDir tmp;
    const std::string original =
        "# servers\n"
        "[[mcp_servers]]\n"
        "name = \"a\"\n"
        "command = \"old\"  # the old one\n"
        "args = [\"x\"]\n"
        "max_result_size = 0\n"
        "daily_disabled = true\n"
        "[mcp_servers.env]\n"
        "args = \"not this\"\n"
        "\n"
        "[[mcp_servers]]\n"
        "name = \"b\"\n"
        "command = \"b\"\n";
    fs::path p = tmp.write("config.toml", original);
    ASSERT_TRUE(update_mcp_server_in_config(p, "a", "new", {"1", "two words"}).ok());
    EXPECT_EQ(zv::test::read_file(p),
              "# servers\n"
              "[[mcp_servers]]\n"
              "name = \"a\"\n"
              "command = \"new\"  # the old one\n"
              "args = [\"1\", \"two words\"]\n"
              "max_result_size = 0\n"
              "daily_disabled = true\n"
              "[mcp_servers.env]\n"
              "args = \"not this\"\n"
              "\n"
              "[[mcp_servers]]\n"
              "name = \"b\"\n"
              "command = \"b\"\n");
    // An entry without args gets the key; one written inline is rewritten in its own form.
    ASSERT_TRUE(update_mcp_server_in_config(p, "b", "b2", {}).ok());
    auto back = listed(p);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1], (McpServerConfig{"b", "b2", {}, std::nullopt, false}));
    // Settings that an update does not take are carried over, even daily_disabled, which adding a
    // server does not write. A size of 0 stays 0 and does not turn into "no size".
    EXPECT_EQ(back[0], (McpServerConfig{"a", "new", {"1", "two words"}, 0, true}));

    // The inline entry has no args, so the update has to add the key inside the braces and keep
    // the size of 7.
    fs::path q = tmp.write(
        "inline.toml", "mcp_servers = [{name = \"c\", command = \"c\", max_result_size = 7}]\n");
    ASSERT_TRUE(update_mcp_server_in_config(q, "c", "c2", {"-v"}).ok());
    EXPECT_EQ(listed(q)[0], (McpServerConfig{"c", "c2", {"-v"}, 7, false}));

    // An update does not create a server: an unknown name is an error.
    auto missing = update_mcp_server_in_config(p, "zz", "x", {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "MCP server 'zz' not found in config");
}

}  // namespace
}  // namespace zv::config
