// Command-line parsing over CLI11: the option table, the subcommand tree, the environment fallback
// and the error reports the user sees.
#include "cli/cli_args.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "platform/http_client.hpp"
#include "runtime/ascii_text.hpp"

namespace zv::cli {
namespace {

// Turns the argument list and environment into a Cli value, or into a ParseExit with an exit code
// and the text to print. The kOptions table drives it: the same rows register the options, supply
// the environment names, word the errors and tell forget_secret_arguments what to erase. parse_cli
// builds the CLI11 command tree, parses, rewrites CLI11's exceptions as its own reports, answers
// help requests, and then fills the Cli. Option values stay texts until the parse is over, so
// command line and environment go through the same checks.
constexpr const char* kAbout = "Zorvinta \u2014 A terminal-native AI coding assistant";
// Used twice in parse_cli: in the text registered with the version flag and in the text returned
// when that flag is met.
constexpr const char* kVersion = "0.1.21";

// One row describes one global option. `id` yields the long name, `value` the placeholder in help
// and errors, and `env` the variable read when the option is not on the command line.
struct OptionSpec {
    const char* id;     // field name; the long name is it with '-' for '_'
    const char* value;  // value name
    const char* help;
    const char* env;
    // The value must be an unsigned 32-bit number; parse_cli checks it after parsing.
    bool number;
    bool secret;  // its value is never shown in help
};

// The order of rows is a contract. parse_cli uses the row number to index the given values, the
// environment values and its table of Cli fields, and tells the two number options apart by row 3.
// Adding or moving a row means changing that field table and that test as well.
constexpr std::array<OptionSpec, 13> kOptions{{
    {"provider", "PROVIDER", "Provider to use (anthropic, openai, deepseek, auto)",
     "ZORVINTA_PROVIDER", false, false},
    {"api_key", "API_KEY",
     "API key for the provider. Every process on this machine can read a command line: "
     "ZORVINTA_API_KEY or api_key in ~/.zorvinta/config.toml is the better place",
     "ZORVINTA_API_KEY", false, true},
    {"base_url", "BASE_URL", "Base URL for the API (for OpenAI-compatible providers)",
     "ZORVINTA_BASE_URL", false, false},
    {"max_tokens", "MAX_TOKENS", "Max tokens for responses", "ZORVINTA_MAX_TOKENS", true, false},
    {"search_provider", "SEARCH_PROVIDER", "Search provider (duckduckgo, bing)",
     "ZORVINTA_SEARCH_PROVIDER", false, false},
    {"search_base_url", "SEARCH_BASE_URL", "Custom search API base URL", "ZORVINTA_SEARCH_BASE_URL",
     false, false},
    {"proxy_url", "PROXY_URL", "HTTP proxy URL (e.g., http://127.0.0.1:7890)", "ZORVINTA_PROXY_URL",
     false, false},
    {"primary_models", "PRIMARY_MODELS", "Comma-separated list of primary models",
     "ZORVINTA_PRIMARY_MODELS", false, false},
    {"secondary_model", "SECONDARY_MODEL", "Secondary model name", "ZORVINTA_SECONDARY_MODEL",
     false, false},
    {"secondary_provider", "SECONDARY_PROVIDER",
     "Secondary provider (for cross-provider secondary)", "ZORVINTA_SECONDARY_PROVIDER", false,
     false},
    {"secondary_api_key", "SECONDARY_API_KEY",
     "API key for secondary provider. Every process on this machine can read a command line: "
     "ZORVINTA_SECONDARY_API_KEY or secondary_api_key in ~/.zorvinta/config.toml is the better "
     "place",
     "ZORVINTA_SECONDARY_API_KEY", false, true},
    {"secondary_base_url", "SECONDARY_BASE_URL", "Base URL for secondary provider",
     "ZORVINTA_SECONDARY_BASE_URL", false, false},
    {"secondary_max_tokens", "SECONDARY_MAX_TOKENS", "Max tokens for secondary model",
     "ZORVINTA_SECONDARY_MAX_TOKENS", true, false},
}};

// "secondary_api_key" becomes "--secondary-api-key". Registration, the error reports and the
// erasing of arguments all build the name here, so they agree on its spelling.
std::string long_name(const OptionSpec& o) {
    std::string n = std::string("--") + o.id;
    for (auto& c : n)
        if (c == '_') c = '-';
    return n;
}

// The form used in reports, such as "--max-tokens <MAX_TOKENS>".
std::string shown(const OptionSpec& o) {
    return long_name(o) + " <" + o.value + ">";
}

std::optional<std::uint32_t> parse_u32(const std::string& s) {
    std::uint32_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer has to be checked
    // too: "12x" would otherwise pass as 12. A sign is refused, and 4294967296 is one too large.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool valid_utf8(const std::string& s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4
        // is 14, so three; 0xF0 >> 3 is 30, so four. A continuation byte in lead position gets 0
        // and is refused.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        // Checked before the inner loop, so that a character cut off at the end does not lead to
        // reads past the text.
        if (len == 0 || i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        i += len;
    }
    return true;
}

// Help lines show each option's variable and its value, but never the value of a key.
class HelpFormatter : public CLI::Formatter {
  public:
    // The full command path, as "zorvinta agent show".
    static std::string path_of(const CLI::App* app) {
        // Parents are put in front one by one, so the top-level program name ends up first.
        std::string name = app->get_name();
        for (auto* p = app->get_parent(); p; p = p->get_parent()) name = p->get_name() + " " + name;
        return name;
    }

    // Builds the line from the app itself and ignores the name passed in. A group that must have
    // an inner command shows "<COMMAND>", as in "Usage: zorvinta agent [OPTIONS] <COMMAND>"; the
    // top level, where it may be left out, shows "[COMMAND]".
    std::string make_usage(const CLI::App* app, std::string) const override {
        std::string usage = "Usage: " + path_of(app);
        if (!app->get_options([](const CLI::Option* o) { return !o->get_positional(); }).empty())
            usage += " [OPTIONS]";
        for (const auto* o :
             app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
            usage += " <" + o->get_name() + ">";
        // Given a filter, get_subcommands looks through all defined subcommands; without one it
        // returns those met in the parse. Unnamed entries are left out here.
        if (!app->get_subcommands([](const CLI::App* a) { return !a->get_name().empty(); }).empty())
            usage += app->get_require_subcommand_min() > 0 ? " <COMMAND>" : " [COMMAND]";
        return usage + "\n";
    }

    // Description, usage, subcommands, then options.
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        // Sub mode is used when a subcommand is listed inside its parent's help, which takes the
        // expanded layout instead of a full page.
        if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
        std::string out = make_description(app);
        out += make_usage(app, name);
        out += make_positionals(app);
        out += make_subcommands(app, mode);
        out += make_groups(app, mode);
        out += make_footer(app);
        return out;
    }
};

std::string error_report(const std::string& message, const std::string& usage) {
    // The usage text already ends in a newline, so the extra one leaves a blank line before the
    // hint.
    return "error: " + message + "\n\n" + usage + "\nFor more information, try '--help'.\n";
}

}  // namespace

// Keeps unset and empty apart: the first gives nothing, the second an empty text. parse_cli then
// treats both as unset.
std::optional<std::string> process_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// Zeroes secret values in the process's own argument memory. The values are gone from argv
// afterwards, so the arguments must be copied for parse_cli before this is called.
void forget_secret_arguments(int argc, char** argv) {
    // Stops at the terminating zero, so it stays within the one argument. The text then reads as
    // empty.
    auto wipe = [](char* value) {
        for (char* p = value; *p; ++p) *p = '\0';
    };
    // An address holds a secret when it carries credentials or parameters.
    auto may_hold_secret = [](const OptionSpec& o, std::string_view value) {
        if (o.secret) return true;
        if (!std::string_view(o.id).ends_with("_url")) return false;
        return value.find_first_of("@?") != std::string_view::npos;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // What follows a bare "--" is not an option, so the scan ends there.
        if (arg == "--") break;
        for (const auto& o : kOptions) {
            const std::string name = long_name(o);
            if (arg == name && i + 1 < argc) {
                if (may_hold_secret(o, argv[i + 1])) wipe(argv[i + 1]);
                // Skips the value, so that one which looks like an option name is not taken for an
                // option in the next round.
                ++i;
                break;
            }
            // Requiring "=" right after the name keeps a longer word that merely starts with it
            // from matching. The name itself stays in place; the erasing begins after the "=".
            if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
                if (may_hold_secret(o, arg.substr(name.size() + 1)))
                    wipe(argv[i] + name.size() + 1);
                break;
            }
        }
    }
}

std::vector<std::string> split_primary_models(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto comma = text.find(',', start);
        // After the last comma `comma` is npos, and substr shortens the oversized length to what
        // is left. Empty pieces are kept: "a, b,,c" gives "a", "b", "" and "c", and an empty text
        // gives one empty piece.
        out.push_back(std::string(trim_ascii(text.substr(start, comma - start))));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Returns the filled Cli or the exit code and text the caller should end with. Help and version
// give code 0 with the text in the second field; reports of wrong use give code 2 with the text in
// the third. The environment comes in through `env`, so this function does not read the process
// environment itself.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args, const EnvLookup& env) {
    std::string prog =
        args.empty() ? "zorvinta" : std::filesystem::path(args[0]).filename().string();
    // A path that ends in a slash has an empty file name, so the default name is used.
    if (prog.empty()) prog = "zorvinta";

    CLI::App app(kAbout, prog);
    auto formatter = std::make_shared<HelpFormatter>();
    // CLI11 copies the formatter, the help flag and the fallthrough setting into a subcommand when
    // it is created. These calls therefore have to stay ahead of the add_subcommand calls below.
    app.formatter(formatter);
    app.set_help_flag("-h,--help", "Print help");
    app.set_version_flag("-V,--version", std::string("zorvinta ") + kVersion, "Print version");
    // Lets a subcommand pass an option it does not know up to its parent, so "zorvinta resume
    // --provider openai" works as well as the other order.
    app.fallthrough();
    // None or one: without a subcommand the parse succeeds and cli.command is left as it was
    // constructed.
    app.require_subcommand(0, 1);

    // Subcommands come first, as the help lists them.
    auto* resume = app.add_subcommand("resume", "Resume the most recent session");
    auto* agent = app.add_subcommand("agent", "Agent management commands");
    auto* agent_list = agent->add_subcommand("list", "List all defined agents");
    std::string agent_show_name, agent_delete_name, skill_show_name, skill_delete_name;
    auto* agent_show = agent->add_subcommand("show", "Show agent details");
    agent_show->add_option("NAME", agent_show_name)->required();
    auto* agent_delete = agent->add_subcommand("delete", "Delete an agent definition");
    agent_delete->add_option("NAME", agent_delete_name)->required();
    auto* mcp = app.add_subcommand("mcp", "MCP server management commands");
    auto* mcp_list = mcp->add_subcommand("list", "List registered MCP servers from config");
    auto* skill = app.add_subcommand("skill", "Skill management commands");
    auto* skill_list = skill->add_subcommand("list", "List all available skills");
    auto* skill_show = skill->add_subcommand("show", "Show a skill's details");
    skill_show->add_option("NAME", skill_show_name)->required();
    auto* skill_delete = skill->add_subcommand("delete", "Delete a skill");
    skill_delete->add_option("NAME", skill_delete_name)->required();
    auto* tunnel = app.add_subcommand("tunnel", "Tunnel management for remote mobile access");
    auto* tunnel_start =
        tunnel->add_subcommand("start", "Start tunnel connection to remote relay server");
    // Filled before the options are added, because capture_default_str copies the current value
    // into the help. The same values go into the Start command when the options are not given.
    std::string remote = kDefaultTunnelRemote, local = kDefaultTunnelLocal;
    tunnel_start->add_option("--remote", remote, "Remote WebSocket URL")
        ->type_name("<REMOTE>")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->capture_default_str();
    tunnel_start->add_option("--local", local, "Local HTTP server URL")
        ->type_name("<LOCAL>")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->capture_default_str();
    auto* tunnel_status = tunnel->add_subcommand("status", "Check tunnel status");
    auto* tunnel_stop = tunnel->add_subcommand("stop", "Stop active tunnel");
    // Every list of subcommands ends with a help entry: the top level's and each group's.
    constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";
    std::vector<std::string> help_path;
    auto* help = app.add_subcommand("help", kHelpAbout);
    help->add_option("COMMAND", help_path);
    // CLI11 keeps references to these vectors and writes to them while parsing, so they have to
    // live as long as the app. The three arrays run in parallel: index i is the same group in
    // each.
    std::array<std::vector<std::string>, 4> group_help_paths;
    std::array<CLI::App*, 4> group_helps{};
    std::array<CLI::App*, 4> groups{agent, mcp, skill, tunnel};
    for (std::size_t i = 0; i < groups.size(); ++i) {
        group_helps[i] = groups[i]->add_subcommand("help", kHelpAbout);
        group_helps[i]->add_option("COMMAND", group_help_paths[i]);
        // Exactly one inner subcommand is needed. The help entry added just above counts as one,
        // so "agent help" is enough, while a bare "agent" raises the RequiredError handled below.
        groups[i]->require_subcommand(1);
    }
    for (auto* a : {resume, agent_list, agent_show, agent_delete, mcp_list, skill_list, skill_show,
                    skill_delete, tunnel_status, tunnel_stop})
        (void)a;

    // The 13 options: values stay texts here so the environment fallback and the number check
    // can be ours.
    std::array<std::vector<std::string>, kOptions.size()> given;
    std::array<std::optional<std::string>, kOptions.size()> env_values;
    for (std::size_t i = 0; i < kOptions.size(); ++i) {
        const auto& o = kOptions[i];
        env_values[i] = env(o.env);
        // An empty variable is taken as unset, as the configuration takes it: it never writes an
        // empty text over the user's file.
        if (env_values[i] && env_values[i]->empty()) env_values[i].reset();
        // Gives " [env: ZORVINTA_PROVIDER=openai]", or nothing after the "=" when unset. A key
        // shows as "<set>", and the proxy address goes through redact_url first.
        std::string env_note = std::string(" [env: ") + o.env + "=";
        if (env_values[i])
            env_note += o.secret ? (env_values[i]->empty() ? "" : "<set>")
                        : std::string_view(o.id) == "proxy_url"
                            ? platform::redact_url(*env_values[i])
                            : *env_values[i];
        env_note += "]";
        // The target is a vector, which CLI11 would let take several words. expected(1) and
        // allow_extra_args(false) hold it to one, so a subcommand after the value is not
        // swallowed. A repeated option raises an error instead of the last one winning.
        app.add_option(long_name(o), given[i], std::string(o.help) + env_note)
            ->type_name(std::string("<") + o.value + ">")
            ->expected(1)
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }

    auto usage_of = [&](const CLI::App* a) { return formatter->make_usage(a, {}); };
    auto deepest_parsed = [&]() {
        // Follows the parsed subcommands down to the innermost one. Taking the first on each level
        // is enough, as at most one is allowed. Reports use it to show the usage of the command
        // the user was in.
        const CLI::App* d = &app;
        for (auto* sub = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
             sub; sub = sub->get_subcommands().empty() ? nullptr : sub->get_subcommands().front())
            d = sub;
        return d;
    };
    // Given twice on one level: CLI11 reports it as a mismatch; the user should hear what it is.
    auto given_twice = [&]() -> std::optional<std::string> {
        for (const auto& o : kOptions) {
            int count = 0;
            // Counts both spellings, "--name value" and "--name=value", in the raw arguments.
            for (std::size_t i = 1; i < args.size(); ++i)
                if (args[i] == long_name(o) || args[i].starts_with(long_name(o) + "=")) ++count;
            if (count > 1) return shown(o);
        }
        for (const char* name : {"--remote <REMOTE>", "--local <LOCAL>"}) {
            // Cuts "--remote <REMOTE>" at the space, leaving "--remote".
            std::string flag = std::string(name).substr(0, std::string(name).find(' '));
            int count = 0;
            for (std::size_t i = 1; i < args.size(); ++i)
                if (args[i] == flag || args[i].starts_with(flag + "=")) ++count;
            if (count > 1) return std::string(name);
        }
        return std::nullopt;
    };

    std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    // CLI11's parse over a vector takes the words from the back, so they are handed over in
    // reverse.
    std::reverse(rest.begin(), rest.end());
    try {
        app.parse(rest);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, deepest_parsed()->help(), {}};
    } catch (const CLI::CallForVersion&) {
        // Below the top level the option is an argument the subcommand does not take: the
        // report shows the usage of the subcommand it was given to.
        if (!app.get_subcommands().empty())
            return ParseExit{
                2,
                {},
                error_report("unexpected argument '--version' found", usage_of(deepest_parsed()))};
        return ParseExit{0, std::string("zorvinta ") + kVersion + "\n", {}};
    } catch (const CLI::RequiredError& e) {
        // A group without its inner subcommand shows the group's help as the report.
        const CLI::App* deepest = deepest_parsed();
        // Tells the two causes of a RequiredError apart: a group still waiting for its inner
        // subcommand, or a subcommand whose NAME is missing.
        if (deepest->get_require_subcommand_min() > 0 && deepest->get_subcommands().empty()) {
            // A word where the inner subcommand belongs names none: say so, as at the top level.
            std::vector<std::string> extras;
            // With fallthrough an unknown word may have been handed up to a parent, so the search
            // climbs until some level has leftovers. "zorvinta agent foo" finds "foo" this way.
            for (const CLI::App* a = deepest; a && extras.empty(); a = a->get_parent())
                extras = a->remaining(true);
            for (const auto& word : extras)
                if (!word.starts_with("-"))
                    return ParseExit{
                        2,
                        {},
                        error_report("unrecognized subcommand '" + word + "'", usage_of(deepest))};
            // No stray word was found, as for a bare "zorvinta agent": the group's help is the
            // report, still with code 2.
            return ParseExit{2, {}, deepest->help()};
        }
        std::string msg = e.what();
        // NAME is the positional of the show and delete subcommands. Other messages keep CLI11's
        // wording.
        if (msg.find("NAME") != std::string::npos)
            msg = "the following required arguments were not provided:\n  <NAME>";
        return ParseExit{2, {}, error_report(msg, usage_of(deepest))};
    } catch (const CLI::ArgumentMismatch& e) {
        // Repetition is tested first, because a repeated option and a missing value arrive as the
        // same exception type.
        if (auto twice = given_twice())
            return ParseExit{
                2,
                {},
                error_report("the argument '" + *twice + "' cannot be used multiple times",
                             usage_of(&app))};
        // The option is recognised by its long name in CLI11's message. The two leading hyphens
        // keep "--api-key" from being found inside "--secondary-api-key".
        std::string msg = e.what();
        for (const auto& o : kOptions)
            if (msg.find(long_name(o)) != std::string::npos)
                msg = "a value is required for '" + shown(o) + "' but none was supplied";
        for (const char* name : {"--remote <REMOTE>", "--local <LOCAL>"}) {
            std::string flag = std::string(name).substr(0, std::string(name).find(' '));
            if (msg.starts_with(flag + ":"))
                msg = "a value is required for '" + std::string(name) + "' but none was supplied";
        }
        return ParseExit{2, {}, error_report(msg, usage_of(&app))};
    } catch (const CLI::ExtrasError&) {
        const CLI::App* deepest = deepest_parsed();
        std::vector<std::string> extras;
        for (const CLI::App* a = deepest; a && extras.empty(); a = a->get_parent())
            extras = a->remaining(true);
        std::string word = extras.empty() ? std::string() : extras.front();
        // A plain word where subcommands exist is reported as an unknown subcommand, as in
        // "zorvinta foo". After a command without any, as in "zorvinta resume foo", or when it
        // starts with "-", it is an unexpected argument.
        bool expects_command =
            !word.empty() && word[0] != '-' &&
            !deepest->get_subcommands([](const CLI::App*) { return true; }).empty();
        std::string msg = expects_command ? "unrecognized subcommand '" + word + "'"
                                          : "unexpected argument '" + word + "' found";
        return ParseExit{2, {}, error_report(msg, usage_of(deepest))};
    } catch (const CLI::ParseError& e) {
        // ParseError is the base class of the types caught above, so this clause has to stay last
        // or it would take their place.
        if (auto twice = given_twice())
            return ParseExit{
                2,
                {},
                error_report("the argument '" + *twice + "' cannot be used multiple times",
                             usage_of(&app))};
        return ParseExit{2, {}, error_report(e.what(), usage_of(deepest_parsed()))};
    }

    // The help entry prints the help of the command named by the words after it.
    auto help_of = [&](const CLI::App* target, const std::vector<std::string>& words) -> ParseExit {
        // Walks down one word at a time: "help agent show" goes from the top level to agent and
        // then to show. Without words the starting command's own help is printed.
        for (const auto& word : words) {
            const CLI::App* next = nullptr;
            // The accept-all filter makes CLI11 list the defined subcommands, not the parsed ones.
            for (auto* s : target->get_subcommands([](const CLI::App*) { return true; }))
                if (s->get_name() == word) next = s;
            if (!next)
                return ParseExit{
                    2, {}, error_report("unrecognized subcommand '" + word + "'", usage_of(&app))};
            target = next;
        }
        // Formatted here: CLI11's own help() would hand over to the help entry just parsed.
        return ParseExit{
            0, formatter->make_help(target, target->get_name(), CLI::AppFormatMode::Normal), {}};
    };
    // Has to come before the command is chosen. In "agent help", agent counts as parsed while list
    // and show do not, and the chain at the end would read that as Delete.
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (group_helps[i]->parsed()) return help_of(groups[i], group_help_paths[i]);

    if (help->parsed()) return help_of(&app, help_path);

    Cli cli;
    for (std::size_t i = 0; i < kOptions.size(); ++i) {
        const auto& o = kOptions[i];
        // The command line wins over the environment. With neither, the field in `cli` is not
        // touched.
        std::optional<std::string> value;
        if (!given[i].empty())
            value = given[i].front();
        else if (env_values[i])
            value = env_values[i];
        if (!value) continue;
        // Checked here so that values from both sources are covered, and before any of them is put
        // into a report.
        if (!valid_utf8(*value))
            return ParseExit{2,
                             {},
                             error_report("invalid UTF-8 was detected in one or more arguments",
                                          usage_of(&app))};
        if (o.number) {
            auto n = parse_u32(*value);
            if (!n) {
                std::string reason = value->empty() ? "cannot parse integer from empty string"
                                                    : "invalid digit found in string";
                // parse_u32 gives no reason for a failure, so it is worked out here. A text of
                // digits alone can fail just by size, as "4294967296" does; "-5" or "12x" has an
                // invalid digit.
                bool digits =
                    !value->empty() && value->find_first_not_of("0123456789") == std::string::npos;
                if (digits) reason = "number too large to fit in target type";
                return ParseExit{
                    2,
                    {},
                    error_report("invalid value '" + *value + "' for '" + shown(o) + "': " + reason,
                                 usage_of(&app))};
            }
            (i == 3 ? cli.max_tokens : cli.secondary_max_tokens) = *n;
            // Leaves number rows out of the field table below, whose entries for rows 3 and 12 are
            // null.
            continue;
        }
        // Must stay in the order of kOptions, since the row number picks the field.
        std::optional<std::string>* fields[] = {&cli.provider,
                                                &cli.api_key,
                                                &cli.base_url,
                                                nullptr,
                                                &cli.search_provider,
                                                &cli.search_base_url,
                                                &cli.proxy_url,
                                                &cli.primary_models,
                                                &cli.secondary_model,
                                                &cli.secondary_provider,
                                                &cli.secondary_api_key,
                                                &cli.secondary_base_url,
                                                nullptr};
        *fields[i] = std::move(value);
    }

    if (resume->parsed())
        cli.command = CliCommand{CliCommand::Resume{}};
    else if (agent->parsed()) {
        // The last branch needs no test of its own: the group demands one inner subcommand, and
        // its help entry has already returned. A new inner subcommand needs its own branch ahead
        // of it, or it would run as Delete.
        if (agent_list->parsed())
            cli.command = CliCommand{AgentCommand{AgentCommand::List{}}};
        else if (agent_show->parsed())
            cli.command = CliCommand{AgentCommand{AgentCommand::Show{agent_show_name}}};
        else
            cli.command = CliCommand{AgentCommand{AgentCommand::Delete{agent_delete_name}}};
    } else if (mcp->parsed()) {
        // List is the one mcp subcommand besides help, so there is nothing further to tell apart.
        cli.command = CliCommand{McpCommand{McpCommand::List{}}};
    } else if (skill->parsed()) {
        if (skill_list->parsed())
            cli.command = CliCommand{SkillCommand{SkillCommand::List{}}};
        else if (skill_show->parsed())
            cli.command = CliCommand{SkillCommand{SkillCommand::Show{skill_show_name}}};
        else
            cli.command = CliCommand{SkillCommand{SkillCommand::Delete{skill_delete_name}}};
    } else if (tunnel->parsed()) {
        // `remote` and `local` hold the defaults unless the options replaced them during the
        // parse.
        if (tunnel_start->parsed())
            cli.command = CliCommand{TunnelCommand{TunnelCommand::Start{remote, local}}};
        else if (tunnel_status->parsed())
            cli.command = CliCommand{TunnelCommand{TunnelCommand::Status{}}};
        else
            cli.command = CliCommand{TunnelCommand{TunnelCommand::Stop{}}};
    }
    return cli;
}

}  // namespace zv::cli
