// The parsed command line: an optional subcommand and the 13 options that override settings for
// this run, each falling back to its ZORVINTA_ environment variable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zv::cli {

struct AgentCommand {
    struct List {};
    struct Show {
        std::string name;
    };
    struct Delete {
        std::string name;
    };
    std::variant<List, Show, Delete> v;
};

struct McpCommand {
    struct List {};
    std::variant<List> v;
};

struct SkillCommand {
    struct List {};
    struct Show {
        std::string name;
    };
    struct Delete {
        std::string name;
    };
    std::variant<List, Show, Delete> v;
};

struct TunnelCommand {
    struct Start {
        std::string remote;
        std::string local;
    };
    struct Status {};
    struct Stop {};
    std::variant<Start, Status, Stop> v;
};

struct CliCommand {
    struct Resume {};
    std::variant<Resume, AgentCommand, McpCommand, SkillCommand, TunnelCommand> v;
};

inline constexpr const char* kDefaultTunnelRemote = "wss://relay.zorvinta.dev/api/v1/tunnel/ws";
inline constexpr const char* kDefaultTunnelLocal = "http://127.0.0.1:9738";

struct Cli {
    std::optional<CliCommand> command;
    std::optional<std::string> provider;
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::string> search_provider;
    std::optional<std::string> search_base_url;
    std::optional<std::string> proxy_url;
    std::optional<std::string> primary_models;
    std::optional<std::string> secondary_model;
    std::optional<std::string> secondary_provider;
    std::optional<std::string> secondary_api_key;
    std::optional<std::string> secondary_base_url;
    std::optional<std::uint32_t> secondary_max_tokens;
};

// The parse ended the program's road: what to print and the exit status (0 for help and
// version, 2 for an error).
struct ParseExit {
    int status = 0;
    std::string out;  // standard output
    std::string err;  // standard error
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

// Parses the argument list (args[0] is the program's path). Environment variables are read once,
// through `env`.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args,
                                       const EnvLookup& env = process_env);

// Overwrites, in the process's own argument memory (what `ps` and /proc/PID/cmdline show), the
// value of each option that holds a key, and of each address option that carries credentials or
// parameters. Called once the arguments were parsed from a copy.
void forget_secret_arguments(int argc, char** argv);

// Splits --primary-models: every comma, each piece trimmed, empty pieces kept.
std::vector<std::string> split_primary_models(const std::string& text);

}  // namespace zv::cli
