// Signing in from the settings overlay and signing out: the request to the sign-in service, the
// tokens saved into [auth], and the outcome as one line for the user. The password is sent once
// and then overwritten; it is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.hpp"
#include "runtime/result.hpp"

namespace zv::app {

inline constexpr std::string_view kSignInPath = "/api/auth/login";

// The line the settings overlay shows.
struct SignInOutcome {
    std::string text;
    bool is_error = false;
    bool operator==(const SignInOutcome&) const = default;
};

struct SignInOptions {
    std::string base_url;  // already checked with check_signin_base
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Writes the [auth] section; its error is shown.
    std::function<Status<std::string>(const config::AuthConfig&)> save;
    std::function<std::int64_t()> now_unix;  // the system clock when empty
    std::string device_id, host_name;        // from the machine when empty
};

// A token fit for a header and the configuration file: no control characters.
bool plain_token(const std::string& t);
// The sign-in service's address for `path`, joined to its base as addresses join (a base written
// with a trailing slash stays whole).
std::string signin_address(const std::string& base, std::string_view path);
// Seconds since the Unix epoch by the system clock.
std::int64_t system_now_unix();

// Sends the e-mail and password and saves the tokens of a successful answer. Blocks for at most
// the time-out; both texts are overwritten before it returns.
SignInOutcome sign_in(std::string& email, std::string& password, const SignInOptions& how);

// What the effect does: the address from the environment (a refused one ends at once), then
// sign_in with the user configuration file.
SignInOutcome sign_in_from_settings(std::string& email, std::string& password,
                                    const config::EnvLookup& env = config::process_env);

// Signs out: tells the service in the background (presenting the saved access token, so that it
// can revoke it), then empties [auth]. The returned thread ends within 5 s.
SignInOutcome sign_out(std::jthread& request, const config::EnvLookup& env = config::process_env);

}  // namespace zv::app
