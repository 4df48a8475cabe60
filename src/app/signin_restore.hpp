// The saved sign-in at start-up (renewed with the sign-in service, or cleared when the service
// rejects it) and the sign-out request the interface sends when the user signs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.hpp"
#include "runtime/result.hpp"

namespace zv::platform {
class HttpClient;
}

namespace zv::app {

// The sign-in service used when ZORVINTA_API_URL is not set.
inline constexpr std::string_view kDefaultSignInBase = "https://api.zorvinta.dev";
inline constexpr std::string_view kRefreshPath = "/api/auth/refresh";
inline constexpr std::string_view kTokenCheckPath = "/api/auth/me";
inline constexpr std::string_view kSignOutPath = "/api/auth/logout";

// The address tokens may be sent to: https, or plain http to this machine only. An address
// of another form is refused in words (its credentials, if any, left out of the text).
Status<std::string> check_signin_base(std::string_view base);

// ZORVINTA_API_URL when set, else the built-in address; checked as above.
Result<std::string, std::string> signin_base_url(
    const config::EnvLookup& env = config::process_env);

struct SignInRestore {
    std::string base_url;  // already checked
    // Rewrites the [auth] section; a failure is ignored.
    std::function<void(const config::AuthConfig&)> save;
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Seconds since 1970 now; the system clock when empty.
    std::function<std::int64_t()> now_unix;
};

// Renews the saved sign-in with its refresh token and writes the new tokens through `save`; then
// asks the service whether the current access token is still accepted and clears the saved
// sign-in when it is not. Does nothing without a saved token; never fails.
void restore_sign_in(const config::AuthConfig& saved, const SignInRestore& how);

// Start-up's form: the environment's address and the user configuration file.
void restore_saved_sign_in(const config::AuthConfig& saved);

// Tells the sign-in service that the user signed out, presenting the token so that the service
// can revoke it. Waits at most the client's time-out; the answer and any error are dropped.
void logout_request_task(std::string base_url, std::shared_ptr<platform::HttpClient> client,
                         std::string access_token);

// Sends the sign-out request from a thread of its own with a 5-second client; joining the handle
// waits at most that long. Nothing is sent when the address is refused or no client can be built.
std::jthread start_logout_request(std::string access_token,
                                  const config::EnvLookup& env = config::process_env);

}  // namespace zv::app
