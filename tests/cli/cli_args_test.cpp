// The command line: subcommands, the 13 options with their environment fallback, and the reports
// and exit statuses of every failure.
#include "cli/cli_args.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cli/overrides.hpp"
#include "config/config.hpp"

using namespace zv::cli;

namespace {

std::variant<Cli, ParseExit> parse(std::vector<std::string> args,
                                   std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "/usr/local/bin/zorvinta");
    return parse_cli(args, [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

Cli ok(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto r = parse(std::move(args), std::move(env));
    if (auto* e = std::get_if<ParseExit>(&r)) {
        ADD_FAILURE() << "parse ended: " << e->status << "\n" << e->out << e->err;
        return {};
    }
    return std::get<Cli>(r);
}

ParseExit ends(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    auto r = parse(std::move(args), std::move(env));
    if (auto* e = std::get_if<ParseExit>(&r)) return *e;
    ADD_FAILURE() << "parse succeeded";
    return {};
}

}  // namespace

TEST(CliArgs, SubcommandsBecomeRecords) {
    EXPECT_FALSE(ok({}).command);
    EXPECT_TRUE(std::holds_alternative<CliCommand::Resume>(ok({"resume"}).command->v));

    auto show = std::get<AgentCommand>(ok({"agent", "show", ""}).command->v);
    EXPECT_EQ(std::get<AgentCommand::Show>(show.v).name, "");
    auto del = std::get<SkillCommand>(ok({"skill", "delete", "lint"}).command->v);
    EXPECT_EQ(std::get<SkillCommand::Delete>(del.v).name, "lint");
    EXPECT_TRUE(std::holds_alternative<McpCommand>(ok({"mcp", "list"}).command->v));

    auto start = std::get<TunnelCommand>(ok({"tunnel", "start", "--local", "http://x"}).command->v);
    auto& s = std::get<TunnelCommand::Start>(start.v);
    EXPECT_EQ(s.remote, kDefaultTunnelRemote);
    EXPECT_EQ(s.local, "http://x");
}

TEST(CliArgs, OptionsAreGlobalAndFallBackToTheEnvironment) {
    for (auto args : std::vector<std::vector<std::string>>{{"--provider", "openai", "resume"},
                                                           {"resume", "--provider=openai"}}) {
        Cli c = ok(args);
        EXPECT_EQ(c.provider, "openai");
        EXPECT_TRUE(std::holds_alternative<CliCommand::Resume>(c.command->v));
    }
    EXPECT_EQ(ok({"agent", "list", "--provider", "x"}).provider, "x");
    EXPECT_EQ(ok({"skill", "show", "s", "--proxy-url", "http://p"}).proxy_url, "http://p");

    EXPECT_EQ(ok({}, {{"ZORVINTA_PROVIDER", "anthropic"}}).provider, "anthropic");
    EXPECT_EQ(ok({"--provider", "openai"}, {{"ZORVINTA_PROVIDER", "anthropic"}}).provider,
              "openai");
    // A variable set to the empty text is taken as unset, as the configuration takes it: the
    // file's setting holds. An option given empty is a value.
    for (const auto* name : {"ZORVINTA_BASE_URL", "ZORVINTA_API_KEY", "ZORVINTA_PROVIDER"}) {
        SCOPED_TRACE(name);
        Cli c = ok({}, {{name, ""}});
        EXPECT_FALSE(c.base_url);
        EXPECT_FALSE(c.api_key);
        EXPECT_FALSE(c.provider);
    }
    EXPECT_EQ(ok({"--api-key", ""}).api_key, "");
    EXPECT_FALSE(ok({}).api_key);
}

TEST(CliArgs, NumbersAreUnsigned32Bit) {
    EXPECT_EQ(ok({"--max-tokens", "0"}).max_tokens, 0u);
    EXPECT_EQ(ok({"--secondary-max-tokens", "4294967295"}).secondary_max_tokens, 4294967295u);
    for (const char* bad : {"4294967296", "12k", "1.5", "-1"}) {
        auto e = ends({"--max-tokens", bad});
        EXPECT_EQ(e.status, 2) << bad;
        EXPECT_NE(
            e.err.find("invalid value '" + std::string(bad) + "' for '--max-tokens <MAX_TOKENS>'"),
            std::string::npos)
            << e.err;
    }
    // A bad variable fails the parse, unless the option is given.
    EXPECT_EQ(ends({}, {{"ZORVINTA_MAX_TOKENS", "many"}}).status, 2);
    EXPECT_EQ(ok({"--max-tokens", "4096"}, {{"ZORVINTA_MAX_TOKENS", "many"}}).max_tokens, 4096u);
}

TEST(CliArgs, FailuresReportAndEndWithStatus2) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--bogus"}, "error: unexpected argument '--bogus' found"},
        {{"--provider"},
         "error: a value is required for '--provider <PROVIDER>' but none was supplied"},
        {{"--provider", "a", "--provider", "b"},
         "error: the argument '--provider <PROVIDER>' cannot be used multiple times"},
        {{"ag"}, "error: unrecognized subcommand 'ag'"},
        {{"Agent"}, "error: unrecognized subcommand 'Agent'"},
        {{"agent", "sh", "x"}, "error: unrecognized subcommand 'sh'"},
        {{"skill", "Show", "--provider", "p"}, "error: unrecognized subcommand 'Show'"},
        {{"tunnel", "--provider", "p", "begin"}, "error: unrecognized subcommand 'begin'"},
        {{"resume", "--version"},
         "error: unexpected argument '--version' found\n\nUsage: zorvinta resume"},
        {{"tunnel", "status", "extra"}, "error: unexpected argument 'extra' found"},
        {{"tunnel", "start", "--remote"},
         "error: a value is required for '--remote <REMOTE>' but none was supplied"},
        {{"tunnel", "start", "--remote", "a", "--remote", "b"},
         "error: the argument '--remote <REMOTE>' cannot be used multiple times"},
        {{"agent", "show"}, "<NAME>"},
    };
    for (const auto& c : cases) {
        auto e = ends(c.args);
        EXPECT_EQ(e.status, 2) << c.message;
        EXPECT_NE(e.err.find(c.message), std::string::npos) << e.err;
        EXPECT_TRUE(e.err.ends_with("For more information, try '--help'.\n")) << e.err;
    }
}

TEST(CliArgs, GroupsWithoutInnerCommandShowTheirHelpAsAnError) {
    for (const char* group : {"agent", "mcp", "skill", "tunnel"}) {
        auto e = ends({group});
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.err.find("Usage: zorvinta " + std::string(group)), std::string::npos) << e.err;
        EXPECT_NE(e.err.find("Subcommands:"), std::string::npos);
    }
}

TEST(CliArgs, HelpAndVersion) {
    auto v = ends({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "zorvinta 0.1.21\n");

    auto h = ends({"--help"}, {{"ZORVINTA_API_KEY", "sk-secret-123"},
                               {"ZORVINTA_PROVIDER", "openai"},
                               {"ZORVINTA_PROXY_URL", "http://me:proxy-pw-77@127.0.0.1:7890"}});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.find("proxy-pw-77"), std::string::npos) << "help must not show a password";
    EXPECT_NE(h.out.find("ZORVINTA_PROXY_URL=http://127.0.0.1:7890"), std::string::npos);
    EXPECT_NE(h.out.find("Zorvinta \u2014 A terminal-native AI coding assistant"),
              std::string::npos);
    EXPECT_NE(h.out.find("[env: ZORVINTA_PROVIDER=openai]"), std::string::npos);
    EXPECT_EQ(h.out.find("sk-secret-123"), std::string::npos) << "help must not show keys";
    EXPECT_LT(h.out.find("resume"), h.out.find("--provider"));

    for (auto args :
         std::vector<std::vector<std::string>>{{"help", "tunnel"}, {"tunnel", "--help"}}) {
        auto t = ends(args);
        EXPECT_EQ(t.status, 0);
        EXPECT_NE(t.out.find("Tunnel management for remote mobile access"), std::string::npos);
        EXPECT_NE(t.out.find("status"), std::string::npos);
    }

    // Each group's list of commands ends with its own help entry, which works like the top one.
    auto group = ends({"agent", "--help"});
    EXPECT_LT(group.out.find("delete"), group.out.find("help "));
    for (auto args : std::vector<std::vector<std::string>>{{"agent", "help", "show"},
                                                           {"help", "agent", "show"}}) {
        auto show = ends(args);
        EXPECT_EQ(show.status, 0);
        EXPECT_TRUE(show.out.starts_with("Show agent details\nUsage: zorvinta agent show"))
            << show.out;
    }
    auto top = ends({"help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_TRUE(top.out.starts_with("Zorvinta \u2014 A terminal-native AI coding assistant\n"))
        << top.out;
    auto own = ends({"skill", "help"});
    EXPECT_EQ(own.status, 0);
    EXPECT_TRUE(own.out.starts_with("Skill management commands\n")) << own.out;
    EXPECT_EQ(ends({"mcp", "help", "lst"}).status, 2);
}

// Once read, keys (and addresses that carry credentials) are gone from the argument memory that
// every process can read; other arguments stay as given.
TEST(CliArgs, KeysAreForgottenFromTheArgumentsOnceRead) {
    std::vector<std::string> given = {"zorvinta",
                                      "--api-key",
                                      "sk-given-1",
                                      "--secondary-api-key=sk-given-2",
                                      "--proxy-url",
                                      "http://me:pw-given-3@proxy:1",
                                      "--base-url=http://gateway:1/v1",
                                      "--provider",
                                      "openai",
                                      "--",
                                      "--api-key",
                                      "literal"};
    std::vector<std::vector<char>> memory;
    for (const auto& g : given) memory.emplace_back(g.c_str(), g.c_str() + g.size() + 1);
    std::vector<char*> argv;
    for (auto& m : memory) argv.push_back(m.data());
    forget_secret_arguments(static_cast<int>(argv.size()), argv.data());
    std::string all;
    for (const auto& m : memory) all.append(m.data(), m.size());
    for (const char* gone : {"sk-given-1", "sk-given-2", "pw-given-3"})
        EXPECT_EQ(all.find(gone), std::string::npos) << gone;
    EXPECT_EQ(std::string(memory[3].data()), "--secondary-api-key=");
    EXPECT_EQ(memory[3].size(), given[3].size() + 1);  // the bytes overwritten, not moved
    for (std::size_t i : {7u, 8u, 11u}) EXPECT_EQ(std::string(memory[i].data()), given[i]);
    EXPECT_EQ(std::string(memory[6].data()), "--base-url=http://gateway:1/v1");

    auto help = ends({"--help"});
    EXPECT_NE(help.out.find("ZORVINTA_API_KEY or api_key in"), std::string::npos) << help.out;
}

TEST(CliArgs, PrimaryModelsSplitKeepsEmptyNames) {
    EXPECT_EQ(split_primary_models(" a , b ,"), (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(split_primary_models(""), (std::vector<std::string>{""}));
}

TEST(CliArgs, OverridesReplaceOnlyGivenSettings) {
    zv::config::Config c = zv::config::Config::defaults();
    c.proxy_url = "http://configured";
    Cli cli = ok({"--api-key", "", "--base-url", "", "--primary-models", "a, b,",
                  "--secondary-max-tokens", "7"});
    apply_cli_overrides(c, cli);
    EXPECT_EQ(c.api_key, "");
    EXPECT_EQ(c.base_url, "");
    EXPECT_EQ(c.primary_models, (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(c.secondary_max_tokens, 7u);
    EXPECT_EQ(c.proxy_url, "http://configured");
    EXPECT_EQ(c.max_tokens, zv::config::Config::defaults().max_tokens);
}
