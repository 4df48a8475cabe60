// `zorvinta tunnel start`: reads the saved sign-in, starts the tunnel and runs until Ctrl+C (or
// SIGTERM), then stops it and waits for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cli_args.hpp"
#include "runtime/result.hpp"

namespace zv::config {
struct Config;
}

namespace zv::cli {

// The access token from `auth_json` ("access_token", a string); when that file is absent, from
// `config_token` (the [auth] section the interface's sign-in writes). Empty: not signed in. An
// error for a file that exists but cannot be read or is not one JSON document.
Result<std::string, std::string> read_tunnel_token(const std::filesystem::path& auth_json,
                                                   const std::string& config_token);

// "https://<host of the relay in use>/tunnel/<machine id>": the relay `remote` names (its port
// too), so a tunnel to the user's own relay is not announced at another's address.
std::string mobile_access_address(std::string_view remote, const std::string& machine_id);

// Runs the command with the configuration `main` loaded (its secrets already known); the
// process's exit status.
int run_tunnel_start(const TunnelCommand::Start& start, const config::Config& config);

}  // namespace zv::cli
