// The sign-in request and the sign-out. Success needs a non-empty text access token; a token
// that could not be saved is reported, never "Signed in successfully!".
#include "app/signin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/signin_restore.hpp"
#include "config/auth.hpp"
#include "config/file_config.hpp"
#include "config/locations.hpp"
#include "platform/http_client.hpp"
#include "platform/known_secrets.hpp"
#include "platform/proxy_route.hpp"
#include "platform/url_server.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/json_string.hpp"
#include "tui/helpers.hpp"

namespace zv::app {
namespace {

SignInOutcome failed(std::string why) {
    return {"Login failed: " + why, true};
}

std::string text_member(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::int64_t system_now_unix() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string signin_address(const std::string& base, std::string_view path) {
    auto joined = platform::join_address_path(base, path);
    return joined ? std::move(*joined) : base + std::string(path);
}

bool plain_token(const std::string& t) {
    return std::none_of(t.begin(), t.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

SignInOutcome sign_in(std::string& email, std::string& password, const SignInOptions& how) {
    // The body is built by hand so that the password has exactly one copy besides the form's.
    std::string body = "{\"device\":{\"id\":";
    append_json_text(body, how.device_id.empty() ? tui::device_id() : how.device_id);
    body += ",\"name\":";
    // The host's name comes from the environment, with whatever bytes it holds.
    append_json_text(body, (how.host_name.empty() ? tui::host_name() : how.host_name) + " - TUI");
    body += ",\"os\":\"unknown\"},\"email\":";
    bool valid = append_json_string(body, email);
    body += ",\"password\":";
    valid = append_json_string(body, password) && valid;
    body += "}";
    platform::wipe_secret(password);
    platform::wipe_secret(email);
    if (!valid) {
        platform::wipe_secret(body);
        return failed("the e-mail or password is not valid text");
    }

    platform::HttpClientOptions opts;
    // The user's proxy carries the sign-in as it carries every other request.
    const auto proxies = platform::configured_proxy();
    opts.proxy = proxies.proxy;
    opts.no_proxy = proxies.no_proxy;
    opts.connect_timeout = how.timeout;
    opts.total_timeout = how.timeout;
    opts.max_redirects = 0;
    auto client = platform::HttpClient::create(opts);
    if (!client) {
        platform::wipe_secret(body);
        return failed("cannot create HTTP client");
    }
    platform::HttpRequest req;
    req.method = "POST";
    req.url = signin_address(how.base_url, kSignInPath);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(body);
    req.secret_body = true;
    req.idle_timeout = how.timeout;
    platform::wipe_secret(body);  // moved from, but make sure
    auto resp = (*client)->send(std::move(req));
    if (!resp) return failed(resp.error().message);
    const int status = (*resp)->status();
    auto text = (*resp)->read_text();
    resp->reset();  // the request's copy of the password goes with it
    if (!text) return failed("invalid response from server");
    auto j = zv::parse_json_bounded<nlohmann::json>(*text);
    if (j.is_discarded()) return failed("invalid response from server");

    const std::string access = j.is_object() ? text_member(j, "access_token") : std::string();
    if (status < 200 || status > 299 || access.empty() || !plain_token(access)) {
        std::string message = j.is_object() ? text_member(j, "message") : std::string();
        return failed(message.empty() ? std::string("Login failed") : message);
    }
    config::AuthConfig auth;
    auth.access_token = access;
    auth.refresh_token = text_member(j, "refresh_token");
    if (!plain_token(auth.refresh_token)) auth.refresh_token.clear();
    platform::remember_secret(auth.access_token, "sign-in access token");
    platform::remember_secret(auth.refresh_token, "sign-in refresh token");
    std::int64_t now = std::max<std::int64_t>(how.now_unix ? how.now_unix() : system_now_unix(), 0);
    auth.token_expires_at = now + 86400;
    auth.cached_at = now;
    // A failure to save is said, not passed over as a success: the next start reads the sign-in
    // from the file alone, so "Signed in successfully!" over an unsaved token would be untrue from
    // the next start on.
    if (how.save) {
        if (auto st = how.save(auth); !st)
            return {"Signed in, but saving credentials failed: " + st.error(), true};
    }
    return {"Signed in successfully!", false};
}

SignInOutcome sign_in_from_settings(std::string& email, std::string& password,
                                    const config::EnvLookup& env) {
    auto base = signin_base_url(env);
    if (!base) {
        platform::wipe_secret(password);
        platform::wipe_secret(email);
        return failed(base.error());
    }
    SignInOptions how;
    how.base_url = *base;
    how.save = [env](const config::AuthConfig& a) -> Status<std::string> {
        if (auto st = config::save_auth_config(a, env); !st) return err(st.error().display());
        return ok();
    };
    return sign_in(email, password, how);
}

SignInOutcome sign_out(std::jthread& request, const config::EnvLookup& env) {
    std::string token;
    if (auto path = config::config_file_path(env)) {
        if (auto file = config::read_file_config(*path); file && file->auth)
            token = file->auth->access_token;
    }
    request = start_logout_request(token, env);
    platform::wipe_secret(token);
    // As for the sign-in: a sign-out whose clearing failed leaves the token for the next start,
    // and says so.
    if (auto st = config::save_auth_config(config::AuthConfig{}, env); !st)
        return {"Signed out here, but clearing the saved sign-in failed: " + st.error().display(),
                true};
    return {"Signed out", false};
}

}  // namespace zv::app
