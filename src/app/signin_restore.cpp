// Renewing or clearing the saved sign-in at start-up, and the sign-out request. Tokens only ever
// travel to an https address or to this machine, and never reach the log.
#include "app/signin_restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "app/app_log.hpp"
#include "app/signin.hpp"
#include "config/auth.hpp"
#include "platform/http_client.hpp"
#include "platform/known_secrets.hpp"
#include "platform/proxy_route.hpp"
#include "platform/url_server.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"

namespace zv::app {
namespace {

// A missing key, a value of another type and a text with control characters all come back as
// nullopt, so a caller treats a malformed token as one that was not sent.
std::optional<std::string> string_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    auto s = it->get<std::string>();
    if (!plain_token(s)) return std::nullopt;
    return s;
}

struct Answer {
    int status = 0;
    std::string body;
};

// Nullopt means that no response came at all; a response of any status, 500 included, is an
// Answer. restore_sign_in relies on the difference to tell a refused token from an unreachable
// service.
std::optional<Answer> call(platform::HttpClient& client, std::string method, std::string url,
                           const std::string& token, std::chrono::milliseconds timeout) {
    platform::HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    if (!token.empty()) {
        req.headers.push_back({"Authorization", "Bearer " + token});
        req.secret_header = "Authorization";
    }
    req.idle_timeout = timeout;
    auto resp = client.send(std::move(req));
    if (!resp) return std::nullopt;
    Answer a{(*resp)->status(), {}};
    auto body = (*resp)->read_text();
    // A body that cannot be read leaves the text empty but keeps the status: the token check needs
    // the status alone, and a renewal without a readable body keeps the old tokens.
    if (body) a.body = std::move(*body);
    return a;
}

std::shared_ptr<platform::HttpClient> client_with_timeout(std::chrono::milliseconds timeout) {
    platform::HttpClientOptions opts;
    const auto proxies = platform::configured_proxy();
    opts.proxy = proxies.proxy;
    opts.no_proxy = proxies.no_proxy;
    opts.connect_timeout = timeout;
    opts.total_timeout = timeout;
    // Only the base address was judged by check_signin_base; a followed redirect could carry the
    // token to a host that was not.
    opts.max_redirects = 0;
    auto c = platform::HttpClient::create(opts);
    if (!c) return nullptr;
    return *c;
}

}  // namespace

Status<std::string> check_signin_base(std::string_view base) {
    // Judged as the HTTP library that sends reads it (an address it reads apart from a browser
    // is refused).
    auto read = platform::read_http_url(base);
    // An address that cannot be read leaves scheme and host empty, and the empty host alone then
    // refuses it.
    const std::string scheme = read ? read->scheme : std::string();
    const std::string host = read ? read->host : std::string();
    if (!host.empty() &&
        (scheme == "https" || (scheme == "http" && platform::is_this_machine(host))))
        return ok();
    return err(
        fmt::format("sign-in address refused (https required; plain http only to this machine): {}",
                    platform::redact_url(base)));
}

Result<std::string, std::string> signin_base_url(const config::EnvLookup& env) {
    std::string base = env("ZORVINTA_API_URL").value_or(std::string(kDefaultSignInBase));
    if (auto st = check_signin_base(base); !st) return err(st.error());
    return base;
}

void restore_sign_in(const config::AuthConfig& saved, const SignInRestore& how) {
    if (saved.access_token.empty() && saved.refresh_token.empty()) return;
    lg().info("Restoring auth session from saved tokens → {}", platform::redact_url(how.base_url));
    auto client = client_with_timeout(how.timeout);
    if (!client) return;

    // Holds the token the check below presents: the saved one until a renewal succeeds, then the
    // new one. Checking the old token after a renewal could clear tokens that were just saved.
    std::string current = saved.access_token;
    if (!saved.refresh_token.empty()) {
        auto a = call(*client, "POST", signin_address(how.base_url, kRefreshPath),
                      saved.refresh_token, how.timeout);
        if (a && a->status >= 200 && a->status <= 299) {
            auto j = zv::parse_json_bounded<nlohmann::json>(a->body);
            auto access = j.is_object() ? string_member(j, "access_token") : std::nullopt;
            if (access) {
                // Starts from the saved values, so the old refresh token stays in use when the
                // answer brings no new one.
                config::AuthConfig fresh = saved;
                fresh.access_token = *access;
                if (auto refresh = string_member(j, "refresh_token"))
                    fresh.refresh_token = *refresh;
                platform::remember_secret(fresh.access_token, "sign-in access token");
                platform::remember_secret(fresh.refresh_token, "sign-in refresh token");
                std::int64_t now = how.now_unix ? how.now_unix() : system_now_unix();
                // A clock set before 1970 counts as 0. The expiry is one day later, in seconds:
                // 1000 gives 87400, and -5 gives 86400.
                fresh.token_expires_at = std::max<std::int64_t>(now, 0) + 86400;
                if (how.save) how.save(fresh);
                current = *access;
            }
        }
    }

    // Reached with only a refresh token saved and no renewal: there is nothing to check, and the
    // saved refresh token stays for the next start.
    if (current.empty()) return;
    // Only the service's explicit refusal of the token clears it; an unreachable service does not.
    auto check =
        call(*client, "GET", signin_address(how.base_url, kTokenCheckPath), current, how.timeout);
    if (check && (check->status == 401 || check->status == 403)) {
        lg().warn("Saved auth session expired or invalid, clearing...");
        // An empty AuthConfig overwrites the access and the refresh token together.
        if (how.save) how.save(config::AuthConfig{});
    }
}

void restore_saved_sign_in(const config::AuthConfig& saved) {
    if (!saved.signed_in()) return;
    auto base = signin_base_url();
    // A refused address sends nothing and leaves the saved tokens as they are.
    if (!base) {
        lg().warn("Not restoring the saved sign-in: {}", base.error());
        return;
    }
    SignInRestore how;
    how.base_url = *base;
    how.save = [](const config::AuthConfig& a) { (void)config::save_auth_config(a); };
    restore_sign_in(saved, how);
}

// Takes its arguments by value, so the shared client and the token live until the request ends,
// whatever the caller does meanwhile.
void logout_request_task(std::string base_url, std::shared_ptr<platform::HttpClient> client,
                         std::string access_token) {
    if (!client) return;
    (void)call(*client, "DELETE", signin_address(base_url, kSignOutPath), access_token,
               std::chrono::seconds(5));
}

// The address and the client are settled on the calling thread, so `env` is not used once this
// returns. An empty handle is not joinable: test joinable() before calling join() on it.
std::jthread start_logout_request(std::string access_token, const config::EnvLookup& env) {
    auto base = signin_base_url(env);
    if (!base) return {};
    auto client = client_with_timeout(std::chrono::seconds(5));
    if (!client) return {};
    // The lambda takes no stop token, so a stop request does not cut the call short: destroying or
    // reassigning the handle waits for the request to end.
    return std::jthread(
        [b = std::move(*base), c = std::move(client), t = std::move(access_token)]() mutable {
            logout_request_task(std::move(b), std::move(c), std::move(t));
        });
}

}  // namespace zv::app
