// The program's own secrets, known before anything runs: every door out (requests, the tunnel,
// what tools hand back) and every child's environment are checked against them.
#pragma once

#include <string>
#include <string_view>

namespace zv::config {

struct Config;

// Remembers every secret the program holds, whichever source won: each key met in a
// configuration file, a variable or on the command line (`api_key`, the vendor variables,
// `secondary_api_key`, `[embedding] api_key`, overridden or not), the credentials and key
// parameters inside every configured address, the sign-in tokens of the configuration and those
// saved in auth.json, read through a link as the sign-in reads them and read again whenever the
// file changes. `main` calls it first, for every command, before anything is sent or started.
void know_program_secrets(const Config& config);

// Remembers what in an address is secret: the password of "user:password@" (the user part when
// it has no password), and the value of each query parameter named for a key, token, secret,
// password or signature, as written and percent-decoded. With `users`, they are the user's own
// (their proxy's login): kept out of what the model sees, not from their commands.
void know_address_secrets(std::string_view url, const std::string& name, bool users = false);

}  // namespace zv::config
