// Saving the sign-in section of the user file.
#include "config/auth.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "config/file_config.hpp"
#include "config/mcp_config.hpp"
#include "config/secure_file.hpp"
#include "config_fixture.hpp"

namespace zv::config::test {
namespace {

namespace fs = std::filesystem;
using Auth = ConfigTest;

const AuthConfig kFull{"acc", "ref", 1700000000, 1690000000};
// The text a save of kFull must produce. It has no final newline, because the section ends the
// file exactly there.
const std::string kFullSection =
    "[auth]\naccess_token = \"acc\"\nrefresh_token = \"ref\"\ntoken_expires_at = 1700000000\n"
    "cached_at = 1690000000";

// Reads the saved record through the normal file reader. A missing section and an unreadable file
// both give an empty record, but the unreadable file also records a test failure.
AuthConfig read_back(const fs::path& p) {
    auto f = read_file_config(p);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().display());
    return f.ok() && f->auth ? *f->auth : AuthConfig{};
}

TEST_F(Auth, RewritesTheSectionAtTheEnd) {
    struct Case {
        const char* before;
        std::string after;
    };
    // Each pair is the file before and after a save. A section reaches to the next header, so in
    // the third case the old token, the comment "# gone" and the blank line below it all go, and
    // "[tools]" moves up under "a = 1". One blank line then separates the kept text from the new
    // section. CRLF line ends come out as LF.
    const Case cases[] = {
        {"", "\n" + kFullSection},
        {"provider = \"a\"\r\n", "provider = \"a\"\n\n" + kFullSection},
        {"a = 1\n[auth]\naccess_token = \"old\"\n# gone\n\n[tools]\nx = 1\n",
         "a = 1\n[tools]\nx = 1\n\n" + kFullSection},
        {"  [auth]  \nrefresh_token = \"r\"\n[[mcp_servers]]\nname = \"n\"\ncommand = \"c\"\n",
         "[[mcp_servers]]\nname = \"n\"\ncommand = \"c\"\n\n" + kFullSection},
        // Forms a line-by-line rule would miss: a comment on the header, quoted or spaced names,
        // an inline table, dotted keys.
        {"[auth] # tokens\naccess_token = \"x\"\n", "\n" + kFullSection},
        {"[ \"auth\" ]\ncached_at = 3\n", "\n" + kFullSection},
        // Two sections make the file unreadable; the save repairs it.
        {"[auth]\na = 1\n[auth]\nb = 2\n[x]\n", "[x]\n\n" + kFullSection},
        {"auth = { access_token = \"x\" }\nauth2 = 1\n", "auth2 = 1\n\n" + kFullSection},
        {"auth.access_token = \"x\"\nauth.cached_at = 1\nk = 2\n", "k = 2\n\n" + kFullSection},
    };
    for (const auto& c : cases) {
        write_user(c.before);
        ASSERT_TRUE(save_auth_config(kFull, env()).ok()) << c.before;
        EXPECT_EQ(tmp.read("home/.zorvinta/config.toml"), c.after) << c.before;
        EXPECT_EQ(read_back(user_file()), kFull);
    }
}

TEST_F(Auth, ClearedAndPartialRecordsReadBackEqual) {
    write_user("provider = \"p\"\n");
    // A cleared record still writes the section with an empty access_token and leaves out the
    // other keys, so reading it back gives an empty record again.
    ASSERT_TRUE(save_auth_config(AuthConfig{}, env()).ok());
    EXPECT_EQ(tmp.read("home/.zorvinta/config.toml"),
              "provider = \"p\"\n\n[auth]\naccess_token = \"\"");
    EXPECT_EQ(read_back(user_file()), AuthConfig{});

    // The token holds a quote, a backslash, a newline and a control character, all of which must
    // be escaped to survive the round trip. The negative expiry does not survive: -5 reads back as
    // 0.
    AuthConfig odd{"a\"b\\c\nd\x01", "", -5, 0};
    ASSERT_TRUE(save_auth_config(odd, env()).ok());
    AuthConfig expected = odd;
    expected.token_expires_at = 0;
    EXPECT_EQ(read_back(user_file()), expected);
    std::string text = tmp.read("home/.zorvinta/config.toml");
    EXPECT_EQ(text.find("[auth]"), text.rfind("[auth]"));  // one section only
}

TEST_F(Auth, FileIsCreatedPrivateWhenMissingButNeverUnderTheTestSwitch) {
    vars["__ZORVINTA_TEST_NO_CONFIG"] = "";
    auto isolated = save_auth_config(kFull, env());
    ASSERT_FALSE(isolated.ok());
    EXPECT_EQ(isolated.error().display(), "Failed to read config file: test isolation");
    // The refusal comes before anything touches the disk: not even the home folder has been
    // created.
    EXPECT_FALSE(fs::exists(home()));

    vars.clear();
    ASSERT_TRUE(save_auth_config(kFull, env()).ok());
    EXPECT_EQ(read_back(user_file()), kFull);
    struct stat st {};
    ASSERT_EQ(::stat(user_file().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains must be owner-only access: 0600
    // for the file and 0700 for the folder made along with it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(user_file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // With no home folder there is no place to save to, so the call must fail. The fixture's
    // destructor resets the provider for the tests that follow.
    set_home_provider([] { return std::nullopt; });
    EXPECT_FALSE(save_auth_config(kFull, env()).ok());
}

TEST_F(Auth, UnreadableFilesAreLeftAlone) {
    // A missing value and a byte that is not UTF-8. Unlike a doubled [auth] section, which a save
    // repairs, these make it fail, and the file must keep its exact bytes.
    for (const char* text : {"provider = \n", "provider = \"\xff\"\n"}) {
        write_user(text);
        EXPECT_FALSE(save_auth_config(kFull, env()).ok());
        EXPECT_EQ(tmp.read("home/.zorvinta/config.toml"), text);
    }
}

// Both writers read the whole file, change their part and write it back. Unless those steps
// exclude each other, one would restore an old copy and undo the other's edit. After 15 rounds
// each, the token must be "t15" and all 15 servers must be there.
TEST_F(Auth, SignInAndMcpEditsDoNotLoseEachOther) {
    write_user("# hand written\n");
    constexpr int kRounds = 15;
    {
        // The enclosing block joins both threads at its end, so the file is read after the last
        // write.
        std::jthread signer([&] {
            for (int i = 1; i <= kRounds; ++i)
                EXPECT_TRUE(save_auth_config({"t" + std::to_string(i), "r", i, i}, env()).ok());
        });
        std::jthread mcp([&] {
            for (int i = 0; i < kRounds; ++i)
                EXPECT_TRUE(save_mcp_server_to_config(user_file(),
                                                      {"s" + std::to_string(i), "c", {}, {}, false})
                                .ok());
        });
    }
    auto f = read_file_config(user_file());
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->auth->access_token, "t" + std::to_string(kRounds));
    EXPECT_EQ(f->mcp_servers->size(), static_cast<std::size_t>(kRounds));
    // rfind with position 0 tests for a prefix: the user's own comment is still first after 30
    // rewrites.
    EXPECT_EQ(tmp.read("home/.zorvinta/config.toml").rfind("# hand written\n", 0), 0u);
}

// A folder locked by another program, or by another writer of this one, is given up on in time
// with a reason, and taken once it is free.
TEST_F(Auth, HeldFolderLockIsGivenUpOnInTime) {
    using namespace std::chrono_literals;
    fs::path dir = tmp / "held";
    fs::create_directories(dir);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // its own open file: as another program holds it
    auto t0 = std::chrono::steady_clock::now();
    auto lock = detail::FolderLock::acquire(dir, 300ms);
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(detail::lock_error_text(dir, lock.error()),
              dir.string() + " is locked by another program");
    // The lower bound shows that the whole limit was waited out; the upper one is loose, to allow
    // for a loaded machine.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
    ::flock(fd, LOCK_UN);
    ::close(fd);

    auto held = detail::FolderLock::acquire(dir, 300ms);
    ASSERT_TRUE(held.ok());
    // The lock must also exclude a second writer within this process, here on another thread while
    // "held" is still alive.
    std::jthread other([&] { EXPECT_FALSE(detail::FolderLock::acquire(dir, 200ms).ok()); });
    other.join();
}

TEST_F(Auth, KilledWriterNeverLeavesAPartialFile) {
    // The two texts differ in letter and in length, so a cut-off or mixed file equals neither of
    // them.
    const std::string a(200000, 'a'), b(300000, 'b');
    fs::path p = tmp / "private/config.toml";
    {
        auto lock = detail::FolderLock::acquire(p.parent_path());
        ASSERT_TRUE(lock.ok());
        ASSERT_TRUE(detail::write_private_file(p, a).ok());
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child rewrites the file without pause until it is killed and never returns into the
        // test framework. It starts with b, while the file holds a.
        for (int i = 0;; ++i) (void)detail::write_private_file(p, i % 2 ? a : b);
    }
    int seen_b = 0;
    // Reads at least 300 times and goes on until b has been seen, which proves that the child's
    // writes overlap the reads. The break below ends the loop if b never shows up.
    for (int i = 0; i < 300 || seen_b == 0; ++i) {
        std::string now = zv::test::read_file(p);
        ASSERT_TRUE(now == a || now == b) << "size " << now.size();
        seen_b += now == b;
        if (i > 100000) break;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The kill may land at any point of a write; whatever was in progress, the file must be one
    // whole version.
    std::string last = zv::test::read_file(p);
    EXPECT_TRUE(last == a || last == b);
}

}  // namespace
}  // namespace zv::config::test
