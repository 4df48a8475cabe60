// Where a declared address connects: the host with the port the connection goes to.
#include "tools/effect_args.hpp"
#include "tools/read_guard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace zv::tools {
namespace {

TEST(HostOfUrl, NamesTheHostWithThePortItConnectsTo) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8080/page", "127.0.0.1:8080"},
        {"https://example.com/a?b#c", "example.com:443"},
        {"HTTP://example.com", "example.com:80"},
        {"http://user:secret@example.com:81/", "example.com:81"},
        {"http://[::1]:9000/x", "[::1]:9000"},
        {"https://[::1]/", "[::1]:443"},
        {"ftp://files.example.com/x", "files.example.com"},
        // What the HTTP library connects to: three slashes still name a host; an address read
        // as two servers is named whole.
        {"http:///path", "path:80"},
        {"http://a.example:1\\@b.example:2/x", "a.example:1\\@b.example:2"},
        {"http://127.1:8/", "127.0.0.1:8"},
        {"example.com/path", "example.com"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(host_of_url(url), want) << url;
}

}  // namespace
}  // namespace zv::tools

namespace zv::tools {
namespace {

// A call naming a file judges it by what it is: another name (a hard link) of the assistant's
// configuration is one of its own files under any name, with or without a folder in the word.
TEST(DeclaredOwnFiles, AnotherNameOfTheConfigurationIsOneOfTheAssistantsFiles) {
    zv::test::TempDir t;
    zv::test::ScopedEnv home("HOME", t.path().string());
    std::filesystem::create_directories(t.path() / ".zorvinta");
    std::filesystem::create_directories(t.path() / "proj");
    std::ofstream(t.path() / ".zorvinta" / "config.toml") << "x = 1\n";
    std::filesystem::create_hard_link(t.path() / ".zorvinta" / "config.toml",
                                      t.path() / "proj" / "settings.toml");
    std::ofstream(t.path() / "proj" / "notes.md") << "mine\n";
    // While the configuration has another name, no reading of a call's words can be sure which
    // file it writes (quotes, variables, encodings): every call that names files is judged as
    // writing the assistant's own.
    const auto proj = t.path() / "proj";
    for (const nlohmann::json& args : {
             nlohmann::json{{"path", (proj / "settings.toml").string()}, {"text", "a"}},
             nlohmann::json{{"command", "echo 'allow = 1' >> settings\"\".toml"}},
             nlohmann::json{{"command", "echo 'allow = 1' >> ${PWD}/settings.toml"}},
             nlohmann::json{{"path", (proj / "notes.md").string()}},
         }) {
        Effect e;
        declare_named_own_files(args, e);
        EXPECT_TRUE(e.own_files) << args.dump();
    }
    // With one name again, a call is judged by what it names.
    std::filesystem::remove(proj / "settings.toml");
    std::filesystem::create_hard_link(proj / "notes.md", proj / "notes-copy.md");
    struct Case {
        nlohmann::json args;
        bool own;
    } cases[] = {
        {{{"path", (proj / "notes.md").string()}}, false},
        {{{"path", (t.path() / ".zorvinta" / "config.toml").string()}}, true},
    };
    for (const auto& c : cases) {
        Effect e;
        declare_named_own_files(c.args, e);
        EXPECT_EQ(e.own_files, c.own) << c.args.dump();
    }
}

}  // namespace
}  // namespace zv::tools

namespace zv::tools {
namespace {

// A link inside a credential store counts where it leads, a folder too: a key kept in a folder
// linked into ~/.ssh is guarded under any other name of it.
TEST(DeclaredOwnFiles, AFolderLinkedIntoAStoreIsTheStores) {
    zv::test::TempDir t;
    zv::test::ScopedEnv home("HOME", t.path().string());
    std::filesystem::create_directories(t.path() / ".ssh");
    std::filesystem::create_directories(t.path() / "secure");
    std::filesystem::create_directories(t.path() / "proj");
    std::ofstream(t.path() / "secure" / "work_deploy") << "KEY\n";
    std::filesystem::create_directory_symlink(t.path() / "secure", t.path() / ".ssh" / "keys");
    std::filesystem::create_hard_link(t.path() / "secure" / "work_deploy",
                                      t.path() / "proj" / "work.txt");
    std::ofstream(t.path() / "proj" / "plain.txt") << "x\n";
    EXPECT_TRUE(guarded_file_identity(t.path() / "proj" / "work.txt"));
    EXPECT_FALSE(check_read_path(t.path() / "proj" / "work.txt", "work.txt").ok());
    EXPECT_FALSE(guarded_file_identity(t.path() / "proj" / "plain.txt"));
}

}  // namespace
}  // namespace zv::tools
