// Where a declared address connects: the host with the port the connection goes to.
#include "tools/effect_args.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/read_guard.hpp"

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
    // While the configuration has another name, no reading of a command's words can be sure
    // which file it writes (a name built from parts, a folder that holds the other name, a
    // script): every command is judged as writing the assistant's own, and says why, with both
    // names. A server's call and a file tool are judged by what they name.
    const auto proj = t.path() / "proj";
    struct Named {
        nlohmann::json args;
        bool own;
    } named[] = {
        {{{"path", (proj / "settings.toml").string()}, {"text", "a"}}, true},
        {{{"command", "echo 'allow = 1' >> settings\"\".toml"}}, true},
        {{{"command", "echo 'allow = 1' >> ${PWD}/settings.toml"}}, true},
        {{{"command", "echo 2f7365 | xxd -r -p | xargs touch"}}, true},
        {{{"command", "cd .. && echo x >> proj/settings.toml"}}, true},
        {{{"command", "cp a.toml se*s.toml"}}, true},
        {{{"command", "cp -r evil/notes ."}}, true},
        {{{"command", "cp evil/settings.toml proj"}}, true},
        {{{"command", "sh x.sh"}}, true},
        {{{"command", "ls"}}, true},
        {{{"path", (proj / "notes.md").string()}}, false},
        {{{"note", "plain.txt"}}, false},
    };
    for (const auto& c : named) {
        Effect e;
        if (c.args.contains("command")) e.command = c.args["command"].get<std::string>();
        declare_named_own_files(c.args, e);
        EXPECT_EQ(e.own_files, c.own) << c.args.dump();
        if (e.own_files && e.command)
            EXPECT_NE(e.own_files_reason.find((proj / "settings.toml").string()), std::string::npos)
                << e.own_files_reason;
    }
    // The start says so once, naming both names and the fix.
    auto notice = own_file_second_name();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find((t.path() / ".zorvinta" / "config.toml").string()), std::string::npos)
        << *notice;
    EXPECT_NE(notice->find((proj / "settings.toml").string()), std::string::npos) << *notice;
    EXPECT_NE(notice->find("symbolic link"), std::string::npos) << *notice;
    // With one name again, a call is judged by what it names.
    std::filesystem::remove(proj / "settings.toml");
    EXPECT_FALSE(own_file_second_name());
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

// The configuration's other name outside the home folder: named when it lies in the project the
// program works in; elsewhere the notice and the card say how to find it.
TEST(DeclaredOwnFiles, TheConfigurationsOtherNameOutsideHomeIsNamedOrFound) {
    namespace fs = std::filesystem;
    zv::test::TempDir t;
    const auto home = t.path() / "home";
    zv::test::ScopedEnv env("HOME", home.string());
    const auto config = home / ".zorvinta" / "config.toml";
    fs::create_directories(config.parent_path());
    fs::create_directories(t.path() / "work" / "proj" / "dotfiles");
    fs::create_directories(t.path() / "far");
    const auto was = fs::current_path();
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{was};
    struct Row {
        fs::path link, cwd;
        std::string named;  // what the notice says of the other name
        std::string card;   // and the card
    };
    const Row rows[] = {
        {t.path() / "work" / "proj" / "dotfiles" / "config.toml", t.path() / "work" / "proj",
         "it is also " + (t.path() / "work" / "proj" / "dotfiles" / "config.toml").string(),
         "(" + (t.path() / "work" / "proj" / "dotfiles" / "config.toml").string() +
             ", a hard link)"},
        {t.path() / "far" / "config.toml", t.path() / "work" / "proj",
         "its other name is not in the home folder or the project folder; find / -xdev "
         "-samefile " +
             config.string() + " shows where it is",
         "(a hard link, not in the home folder or the project folder: find / -xdev -samefile " +
             config.string() + " shows where it is)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.link.string());
        fs::remove(config);
        std::ofstream(config) << "x = 1\n";  // a new file each time: looked for anew
        fs::create_hard_link(config, row.link);
        fs::current_path(row.cwd);
        auto notice = own_file_second_name();
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find(row.named), std::string::npos) << *notice;
        Effect e;
        e.command = "ls";
        declare_named_own_files({{"command", "ls"}}, e);
        EXPECT_TRUE(e.own_files);
        EXPECT_NE(e.own_files_reason.find(row.card), std::string::npos) << e.own_files_reason;
        fs::remove(row.link);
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
