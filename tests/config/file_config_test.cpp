// Reading one configuration file: the keys, their conversions and every error text.
#include "config/file_config.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zv::config {
namespace {

// Parses text that must be valid. On an error it records a failure with the message and returns an
// empty record, so that the caller still has a value to compare.
FileConfig parse_ok(std::string_view text) {
    auto r = parse_file_config(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? r.value() : FileConfig{};
}

TEST(FileConfig, ReadsEveryKnownKeyAndSkipsUnknownOnes) {
    // "Provider = 5", "model = [1, 2]" and "Enabled = \"no\"" would be type errors if they matched
    // known keys. That the file parses shows that names are case-sensitive and that values of
    // unknown keys are not checked.
    auto f = parse_ok(R"(# comment
provider = "openai"
Provider = 5
model = [1, 2]
api_key = ""
base_url = "http://x"
max_tokens = 4294967295
hook_commands = ["a", "b"]
system_prompt = "be brief"
context_compact_threshold = 1
context_young_rounds = 3
context_window_override = 0
search_provider = "s"
search_base_url = "u"
proxy_url = "p"
no_proxy = "n"
browser_path = "/b"
chrome_headless = false
primary_models = []
secondary_model = "m2"
secondary_provider = "p2"
secondary_api_key = "k2"
secondary_base_url = "b2"
secondary_max_tokens = 7
max_file_backups = 0
mcp_servers = [{name = "fs", command = "npx", args = ["-y"], max_result_size = 9},
               ["pos", "cmd", ["a"], 3, true]]
[hooks]
x = 1
[embedding]
enabled = true
Enabled = "no"
dimension = 0
[tools]
other = {a = 1}
exec.security = "deny"
[auth]
access_token = "at"
token_expires_at = -5
)");
    EXPECT_EQ(f.provider, "openai");
    // An empty string is a set value, different from an absent key; the same holds for the zeros
    // and the empty list below.
    EXPECT_EQ(f.api_key, "");
    // The largest value a u32 holds, 2^32 - 1; one more is an error, as the table of wrong values
    // shows.
    EXPECT_EQ(f.max_tokens, 4294967295u);
    // The file has the integer 1: a floating point key accepts whole numbers, while an integer key
    // refuses 8192.0.
    EXPECT_EQ(f.context_compact_threshold, 1.0);
    EXPECT_EQ(f.context_window_override, 0u);
    EXPECT_EQ(f.chrome_headless, false);
    EXPECT_EQ(f.primary_models, std::vector<std::string>{});
    EXPECT_EQ(f.secondary_max_tokens, 7u);
    EXPECT_EQ(f.max_file_backups, 0u);
    ASSERT_EQ(f.mcp_servers->size(), 2u);
    // A server may be a table, where the omitted last field becomes false, or an array as in the
    // next line, whose items fill the fields by position.
    EXPECT_EQ((*f.mcp_servers)[0], (McpServerConfig{"fs", "npx", {"-y"}, 9, false}));
    EXPECT_EQ((*f.mcp_servers)[1], (McpServerConfig{"pos", "cmd", {"a"}, 3, true}));
    // Starts from the default record and changes the two keys the file sets, so the comparison
    // also proves that the other fields kept their defaults.
    EXPECT_EQ(f.embedding, ([] {
                  EmbeddingConfig e;
                  e.enabled = true;
                  e.dimension = 0;
                  return e;
              }()));
    EXPECT_EQ(f.tools->exec->security, "deny");
    // A key missing from a table that is present stays unset instead of taking a default, which
    // lets the merge tell the two apart.
    EXPECT_FALSE(f.tools->exec->ask);
    EXPECT_EQ(f.auth->access_token, "at");
    EXPECT_EQ(f.auth->token_expires_at, -5);
}

TEST(FileConfig, EmptyOrCommentOnlyFileSetsNothing) {
    EXPECT_EQ(parse_ok(""), FileConfig{});
    EXPECT_EQ(parse_ok("# nothing\n\n"), FileConfig{});
    // A UTF-8 byte order mark is skipped; otherwise it would become part of the first key and
    // "provider" would not be found.
    EXPECT_EQ(parse_ok("\xEF\xBB\xBFprovider = \"x\"\n").provider, "x");
}

TEST(FileConfig, ExecTableFormsAreEquivalent) {
    // A header, an inline table and a dotted key are three TOML spellings of the same nested table
    // and must give the same result.
    for (auto text : {"[tools.exec]\nsecurity = \"allowlist\"\n",
                      "[tools]\nexec = { security = \"allowlist\" }\n",
                      "tools.exec.security = \"allowlist\"\n"}) {
        EXPECT_EQ(parse_ok(text).tools->exec->security, "allowlist") << text;
    }
}

// A file with one wrong value and the reason its error must give.
struct BadCase {
    const char* text;
    const char* description;  // the last line of the message
};

TEST(FileConfig, WrongValuesFailTheWholeFileWithTheirTexts) {
    // "invalid value" means the right type but out of range, such as 4294967296 for a u32;
    // "invalid type" means another kind of value, even a whole number written as 8192.0. A date is
    // reported as a map. One bad key fails the whole file, so no half-read settings are returned.
    const BadCase cases[] = {
        {"max_tokens = 4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"max_tokens = -1", "invalid value: integer `-1`, expected u32"},
        {"max_tokens = 8192.0", "invalid type: floating point `8192.0`, expected u32"},
        {"max_file_backups = -1", "invalid value: integer `-1`, expected usize"},
        {"context_young_rounds = true", "invalid type: boolean `true`, expected usize"},
        {"context_compact_threshold = \"0.8\"", "invalid type: string \"0.8\", expected f64"},
        {"chrome_headless = \"false\"", "invalid type: string \"false\", expected a boolean"},
        {"primary_models = \"gpt\"", "invalid type: string \"gpt\", expected a sequence"},
        {"hook_commands = [1]", "invalid type: integer `1`, expected a string"},
        {"provider = [\"a\"]", "invalid type: sequence, expected a string"},
        {"system_prompt = 1979-05-27", "invalid type: map, expected a string"},
        {"mcp_servers = \"x\"", "invalid type: string \"x\", expected a sequence"},
        {"[[mcp_servers]]\nname = \"a\"", "missing field `command`"},
        {"[[mcp_servers]]\nname = \"a\"\ncommand = \"b\"\nmax_result_size = \"big\"",
         "invalid type: string \"big\", expected u64"},
        {"embedding = \"on\"", "invalid type: string \"on\", expected struct EmbeddingConfig"},
        {"[embedding]\nbatch_size = -1", "invalid value: integer `-1`, expected u64"},
        {"[embedding]\nenabled = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
        {"tools = 3", "invalid type: integer `3`, expected struct ToolsConfig"},
        {"[tools]\nexec = \"deny\"", "invalid type: string \"deny\", expected struct ExecConfig"},
        {"[tools.exec]\nallowlist = \"ls\"", "invalid type: string \"ls\", expected a sequence"},
        {"auth = true", "invalid type: boolean `true`, expected struct AuthConfig"},
        {"[auth]\ncached_at = 1.5", "invalid type: floating point `1.5`, expected i64"},
    };
    for (const auto& c : cases) {
        auto r = parse_file_config(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse) << c.text;
        const std::string& m = r.error().message;
        EXPECT_EQ(m.rfind("TOML parse error at line ", 0), 0u) << m;
        // The added newline makes the match reach the end of the line, so a message that goes on
        // after the expected text does not pass.
        EXPECT_NE(m.find(std::string(c.description) + "\n"), std::string::npos) << m;
        EXPECT_EQ(r.error().display().rfind("Failed to parse config file: TOML parse error", 0),
                  0u);
    }
}

TEST(FileConfig, MessageShowsTheLineAndMarksTheValue) {
    auto r = parse_file_config("provider = \"a\"\nmax_tokens = -1\n");
    ASSERT_FALSE(r.ok());
    // "max_tokens = " takes 13 characters, so the value starts at column 14, and the two carets
    // cover the two characters of -1.
    EXPECT_EQ(r.error().message,
              "TOML parse error at line 2, column 14\n"
              "  |\n"
              "2 | max_tokens = -1\n"
              "  |              ^^\n"
              "invalid value: integer `-1`, expected u32\n");
}

TEST(FileConfig, SyntaxErrorsAreParseErrors) {
    // Repeated keys and repeated tables count as syntax errors here, although saving the sign-in
    // section can repair a file with two [auth] headers.
    for (auto text : {"provider = \"a\"\nprovider = \"b\"\n", "[auth]\n[auth]\n", "x = \n",
                      "key = \"unterminated\n"}) {
        auto r = parse_file_config(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().kind, ConfigError::Kind::Parse);
        EXPECT_EQ(r.error().message.rfind("TOML parse error at line ", 0), 0u);
    }
}

// Messages normally show the source line and quote a wrong string, either of which could copy a
// key into a log. The cases cover unterminated strings, a repeated key, wrong types, a secret
// beside the faulty line and multi-line strings, where the secret stands on a later line than its
// key.
TEST(FileConfig, MessagesNeverQuoteASecret) {
    for (auto text : {"api_key = \"sk-SECRET\n",
                      "[auth]\naccess_token = \"tok-SECRET\"\n"
                      "access_token = \"tok-SECRET\"\n",
                      "secondary_api_key = [\"sk-SECRET\"]\n",
                      "[auth]\nrefresh_token = 1\nx = 'tok-SECRET'", "auth = \"tok-SECRET\"\n",
                      "api_key = \"\"\"\nsk-SECRET\n", "api_key = '''\nsk-SECRET\nmore"}) {
        auto r = parse_file_config(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message.find("SECRET"), std::string::npos) << r.error().message;
    }
}

TEST(FileConfig, ReadFailuresAreIoErrors) {
    zv::test::TempDir tmp;
    // Bytes that are not UTF-8 count as a failed read, not as a parse error, because the text
    // never reaches the parser.
    auto bad = tmp.write("bad.toml", "provider = \"\xff\xfe\"\n");
    auto r = read_file_config(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
    EXPECT_EQ(r.error().display(),
              "Failed to read config file: stream did not contain valid UTF-8");

    // On POSIX a folder can be opened for reading and fails at the read itself, so this must
    // surface as an error and not as an empty file.
    std::filesystem::create_directories(tmp / "dir.toml");
    auto d = read_file_config(tmp / "dir.toml");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().kind, ConfigError::Kind::Io);

    auto missing = read_file_config(tmp / "missing.toml");
    ASSERT_FALSE(missing.ok());
    // is_not_found lets a caller tell an absent file from one that exists but cannot be read,
    // though both have the Io kind.
    EXPECT_TRUE(missing.error().is_not_found());
    EXPECT_EQ(missing.error().debug().rfind("Io(", 0), 0u);
}

}  // namespace
}  // namespace zv::config
