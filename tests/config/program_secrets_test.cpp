// The program's secrets as learned at start: every source, the winner or not, the credentials
// inside addresses, and the saved sign-in behind a link, learned again when it changes.
#include "config/program_secrets.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "config_fixture.hpp"
#include "platform/child_env.hpp"
#include "platform/known_secrets.hpp"

namespace zv::config::test {
namespace {

class ProgramSecrets : public ConfigTest {
  protected:
    ProgramSecrets() { platform::forget_secrets(); }
    ~ProgramSecrets() override { platform::forget_secrets(); }

    // A project file holding `secret` among ordinary lines, as a tool would read it.
    static bool redacted_away(const std::string& secret) {
        const std::string file = "{\n  \"name\": \"backup\",\n  \"value\": \"" + secret + "\"\n}\n";
        auto clean = platform::redact_known_secrets(file);
        return clean && clean->find(secret) == std::string::npos &&
               clean->find("\"name\": \"backup\"") != std::string::npos;
    }
};

TEST_F(ProgramSecrets, EverySourceIsKnownWhetherOrNotItWon) {
    write_user(R"(api_key = "file-key-4b1d9e07c3"
secondary_api_key = "file-second-7e21c0a9"
proxy_url = "http://proxyuser:proxy-pass-55a1f3@proxy.example:3128"
base_url = "https://gateway.example/v1?api_key=gateway-param-9c3e11"
search_base_url = "https://search-token-8f0a2b6d@search.example/"
secondary_base_url = "https://tokenAsTheUserName0a1b2c3d:x-oauth-basic@second.example/"
[embedding]
enabled = true
base_url = "https://emb.example/v1?key=embed%2Dparam%2D6d40"
api_key = "file-embed-2c7b95e1"
[auth]
access_token = "file-access-0a9d7c31"
)");
    vars = {{"ZORVINTA_API_KEY", "env-key-3f8e2d10"},
            {"ZORVINTA_EMBEDDING_API_KEY", "env-embed-93b1a0c4"},
            {"ZORVINTA_PROXY_URL", "http://proxy.example:3128"},
            {"ZORVINTA_BASE_URL", "https://other.example/?token=env-param-11e0b7d2"},
            {"OPENAI_API_KEY", "never-read-while-zorvinta-key-set"}};
    Config c = load();
    c.choose_key();
    EXPECT_EQ(c.api_key, "env-key-3f8e2d10");
    know_program_secrets(c);
    for (const char* secret :
         {"file-key-4b1d9e07c3", "file-second-7e21c0a9", "proxy-pass-55a1f3",
          "gateway-param-9c3e11", "search-token-8f0a2b6d", "embed-param-6d40",
          "file-embed-2c7b95e1", "file-access-0a9d7c31", "env-key-3f8e2d10", "env-embed-93b1a0c4",
          "env-param-11e0b7d2", "tokenAsTheUserName0a1b2c3d", "never-read-while-zorvinta-key-set"})
        EXPECT_TRUE(redacted_away(secret)) << secret;
    // Only what is secret in an address: its host and user name stay readable.
    EXPECT_FALSE(platform::holds_known_secret("proxyuser at proxy.example:3128, gateway.example"));
}

// A login whose password is too short to be known alone is known as the pair Basic
// authentication sends, written or in its header's base64, the user name alone staying readable.
TEST_F(ProgramSecrets, AShortPasswordIsKnownWithItsUserName) {
    write_user(R"(search_base_url = "http://alice:pw-1234@search.example/")");
    Config c = load();
    know_program_secrets(c);
    EXPECT_TRUE(redacted_away("alice:pw-1234"));
    EXPECT_TRUE(redacted_away("Basic YWxpY2U6cHctMTIzNA=="));
    EXPECT_FALSE(redacted_away("Basic YWxpY2U6b3RoZXItcGFzcw=="));  // alice:other-pass
    EXPECT_FALSE(platform::holds_known_secret("alice at search.example"));
}

// A user part written without a password is a token unless it is a host's name: with
// "openrouter.ai@" in base_url, a request to openrouter.ai itself is not taken for a leak.
TEST_F(ProgramSecrets, AUserPartThatNamesAHostIsNoSecret) {
    write_user(R"(base_url = "http://openrouter.ai@127.0.0.1:9/api/v1"
secondary_base_url = "https://ghs0a1b2c3@second.example/")");
    Config c = load();
    know_program_secrets(c);
    EXPECT_FALSE(platform::holds_known_secret("https://openrouter.ai/api/v1/chat/completions"));
    EXPECT_TRUE(redacted_away("ghs0a1b2c3"));
}

TEST_F(ProgramSecrets, VendorKeysPassedOverAreKnown) {
    write_user("provider = \"openai\"\napi_key = \"configured-5e0c1b7a\"\n");
    vars = {{"ANTHROPIC_API_KEY", "sk-ant-passed-over-71d2"}};
    Config c = load();
    c.choose_key();
    know_program_secrets(c);
    EXPECT_TRUE(redacted_away("configured-5e0c1b7a"));
    EXPECT_TRUE(redacted_away("sk-ant-passed-over-71d2"));
}

TEST_F(ProgramSecrets, SignInBehindALinkIsKnownAndLearnedAgainWhenItChanges) {
    const auto dotfiles =
        tmp.write("dotfiles/auth.json", R"({"access_token":"linked-access-6f2a90"})");
    std::filesystem::create_directories(home() / ".zorvinta");
    std::filesystem::create_symlink(dotfiles, home() / ".zorvinta" / "auth.json");
    Config c = load();
    know_program_secrets(c);
    EXPECT_TRUE(redacted_away("linked-access-6f2a90"));

    // A sign-in in another terminal writes the file after the start.
    tmp.write("dotfiles/auth.json",
              R"({"access_token":"fresh-access-1c7e44","refresh_token":"fresh-refresh-8b03d2"})");
    EXPECT_TRUE(redacted_away("fresh-access-1c7e44"));
    EXPECT_TRUE(redacted_away("fresh-refresh-8b03d2"));
    EXPECT_TRUE(redacted_away("linked-access-6f2a90"));  // may still be good

    // The link turned to another file.
    const auto other = tmp.write("dotfiles/other.json", R"({"access_token":"relinked-9e5d13"})");
    std::filesystem::remove(home() / ".zorvinta" / "auth.json");
    std::filesystem::create_symlink(other, home() / ".zorvinta" / "auth.json");
    EXPECT_TRUE(redacted_away("relinked-9e5d13"));
}

}  // namespace
}  // namespace zv::config::test

namespace zv::config::test {
namespace {

// The proxies the HTTP library takes from the environment carry logins the program sends with:
// each password is known, as that of ZORVINTA_PROXY_URL is.
TEST_F(ProgramSecrets, TheStandardProxyVariablesPasswordsAreKnown) {
    vars = {{"http_proxy", "http://u:lower-http-pass-1a2b@proxy.example:3128"},
            {"HTTPS_PROXY", "http://u:upper-https-pass-3c4d@proxy.example:3128"},
            {"ALL_PROXY", "socks5h://u:all-proxy-pass-5e6f@proxy.example:1080"},
            {"https_proxy", "proxy.example:3128"},
            {"ZORVINTA_PROXY_URL", "http://u:own-proxy-pass-7a8b@proxy.example:3128"}};
    Config c = load();
    c.choose_key();
    know_program_secrets(c);
    for (const char* secret : {"lower-http-pass-1a2b", "upper-https-pass-3c4d",
                               "all-proxy-pass-5e6f", "own-proxy-pass-7a8b"}) {
        EXPECT_TRUE(redacted_away(secret)) << secret;
        // The login is the user's: their commands keep it wherever they put it.
        EXPECT_FALSE(platform::holds_program_secret(secret)) << secret;
    }
    EXPECT_FALSE(platform::holds_known_secret("proxy.example:3128"));
}

// The variable the program reads its key from is its own (a command goes without it and is not
// told so on every answer); the variable of a key it passed over is named when held back. A
// proxy login that is also a key of the program stays the program's.
TEST_F(ProgramSecrets, TheKeyVariableReadIsTheProgramsOwn) {
    write_user(
        "provider = \"openai\"\nproxy_url = \"http://u:sk-proj-read-0123456789@p.example:1\"\n");
    vars = {{"OPENAI_API_KEY", "sk-proj-read-0123456789"},
            {"ANTHROPIC_API_KEY", "sk-ant-passed-over-0123"}};
    Config c = load();
    c.choose_key();
    know_program_secrets(c);
    EXPECT_TRUE(platform::is_program_variable("OPENAI_API_KEY"));
    EXPECT_FALSE(platform::is_program_variable("ANTHROPIC_API_KEY"));
    EXPECT_TRUE(platform::holds_program_secret("sk-proj-read-0123456789"));
    EXPECT_TRUE(platform::holds_program_secret("sk-ant-passed-over-0123"));
}

// A user file that cannot be read still names its keys in its text: they are known, and the
// failure is said.
TEST_F(ProgramSecrets, KeysInAFileThatDoesNotParseAreKnown) {
    write_user(
        "provider = \"openai\"\napi_key = \"broken-file-key-9f8e7d\"\n"
        "base_url = \"https://me:broken-pass-6c5b@gw.example/v1\"\n"
        "[embedding]\napi_key = 'broken-embed-key-4a3b'\n"
        "secondary_api_key = unquoted-second-key-2c1d\n"
        "embedding = { \"api_key\" = \"inline-table-key-8e7f\", enabled = true }\n"
        "this line is not TOML\n");
    Config c = load();
    c.choose_key();
    know_program_secrets(c);
    EXPECT_EQ(c.api_key, "");
    ASSERT_EQ(c.load_notices.size(), 1u);
    EXPECT_NE(c.load_notices[0].find("cannot be read"), std::string::npos);
    for (const char* secret :
         {"broken-file-key-9f8e7d", "broken-pass-6c5b", "broken-embed-key-4a3b",
          "unquoted-second-key-2c1d", "inline-table-key-8e7f"})
        EXPECT_TRUE(redacted_away(secret)) << secret;
    EXPECT_FALSE(platform::holds_known_secret("provider openai at gw.example"));
}

}  // namespace
}  // namespace zv::config::test
