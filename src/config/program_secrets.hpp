// The program's own secrets, known before anything runs: every door out (requests, the tunnel,
// what tools hand back) and every child's environment are checked against them.
#pragma once

namespace zv::config {

struct Config;

// Remembers every secret the program holds: the configured keys as resolved (the environment,
// the configuration files and the command line: `api_key`, `secondary_api_key`, `[embedding]
// api_key`), the sign-in tokens of the configuration and those saved in auth.json. `main` calls
// it first, for every command, before anything is sent or started.
void know_program_secrets(const Config& config);

}  // namespace zv::config
