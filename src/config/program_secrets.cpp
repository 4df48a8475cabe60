// Remembers the program's own secrets from every source of its configuration and from its saved
// sign-in, which is followed while the program runs.
#include "config/program_secrets.hpp"

#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "platform/child_env.hpp"
#include "platform/known_secrets.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "runtime/json_bounded.hpp"

namespace zv::config {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAuthFileLimit = 1 << 20;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A query parameter under one of these words carries a credential (key=, api_key=, token=,
// access_token=, sig=, password=, ...).
bool credential_parameter(std::string_view name) {
    const std::string n = ascii_lower(name);
    for (std::string_view word :
         {"key", "token", "secret", "password", "passwd", "pwd", "sig", "auth", "credential"})
        if (n.find(word) != std::string::npos) return true;
    return false;
}

void remember_both(std::string_view value, const std::string& name, bool users) {
    void (*remember)(std::string_view, std::string_view) =
        users ? &platform::remember_user_secret : &platform::remember_secret;
    remember(value, name);
    const std::string decoded = percent_decoded(value);
    if (decoded != value) remember(decoded, name);
}

// The settings and variables that name the user's proxy: its login is the user's, which their
// commands keep as they set it (HTTPS_PROXY, npm's or pip's copy of it).
bool names_proxy(std::string_view name) {
    if (name.ends_with("proxy_url") || name == "ZORVINTA_PROXY_URL") return true;
    for (const char* p : platform::kProxyVariables)
        if (name == p) return true;
    return false;
}

// A user part that is a host's name ("openrouter.ai@127.0.0.1", "api.example.com@proxy"): a
// name, never a token, which would take every request naming that host for a leak.
bool names_a_host(std::string_view user) {
    if (user.find('.') == std::string_view::npos || user.front() == '.' || user.back() == '.')
        return false;
    for (char c : user)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-'))
            return false;
    return true;
}

// A variable's name as the environment writes one: what a command could be given.
bool variable_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

void know_address_secrets(std::string_view url, const std::string& name, bool users) {
    // The authority: after "scheme://" when there is one (a proxy may be written without).
    std::string_view rest = url;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos)
        rest.remove_prefix(scheme + 3);
    const auto authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        // The password; the user part too when it is none, or long enough to be a token (a
        // token written as the user name, with a fixed word for the password).
        const std::string_view user = userinfo.substr(0, colon);
        const bool password = colon != std::string_view::npos && colon + 1 < userinfo.size();
        if (password) {
            remember_both(userinfo.substr(colon + 1), name + " credentials", users);
            // The pair as Basic authentication sends it (in base64): known even where the
            // password alone is too short to be told from chance.
            remember_both(userinfo, name + " credentials", users);
        }
        if (user.size() >= 20 || (!password && !names_a_host(user)))
            remember_both(user, name + " credentials", users);
    }
    auto q = url.find('?');
    if (q == std::string_view::npos) return;
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find_first_of("&;");
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos &&
            credential_parameter(percent_decoded(pair.substr(0, eq))))
            remember_both(pair.substr(eq + 1), name + " key parameter", users);
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
}

namespace {

// auth.json as the sign-in and the tunnel read it: through a link, a regular file only (a FIFO
// there holds nothing up), followed while the program runs so that a sign-in made in another
// terminal is known at once.
struct AuthFile {
    std::mutex mu;  // guards everything below
    fs::path path;
    bool read = false;
    struct stat seen {};
};

// Never destroyed: a detached thread may still ask for the secrets while the process exits.
AuthFile& auth_file() {
    static auto* a = new AuthFile;
    return *a;
}

bool same_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the file again when it is not what was read last (another file behind the link, or the
// same one written since). Tokens learned before stay known: they may still be good.
void learn_auth_file(AuthFile& a) {
    std::lock_guard lk(a.mu);
    if (a.path.empty()) return;
    struct stat now {};
    if (::stat(a.path.c_str(), &now) != 0) {
        a.read = false;
        return;
    }
    if (a.read && same_state(now, a.seen)) return;
    a.read = true;
    a.seen = now;
    auto text = platform::read_regular_file(a.path, kAuthFileLimit);
    if (!text) return;
    auto doc = zv::parse_json_bounded<nlohmann::json>(*text);
    if (!doc.is_object()) return;
    for (const char* key : {"access_token", "refresh_token"})
        if (auto it = doc.find(key); it != doc.end() && it->is_string())
            platform::remember_secret(it->get_ref<const std::string&>(), "sign-in token");
}

}  // namespace

void know_program_secrets(const Config& config) {
    platform::remember_secret(config.api_key, "api_key");
    if (config.secondary_api_key)
        platform::remember_secret(*config.secondary_api_key, "secondary_api_key");
    if (config.embedding.api_key)
        platform::remember_secret(*config.embedding.api_key, "embedding api_key");
    platform::remember_secret(config.auth.access_token, "sign-in access token");
    platform::remember_secret(config.auth.refresh_token, "sign-in refresh token");
    // The keys a choice passed over, and those a later source replaced, are the user's all
    // the same.
    for (const auto& v : config.vendor_keys) platform::remember_secret(v.key, v.variable);
    for (const auto& s : config.seen_secrets) {
        if (s.address)
            know_address_secrets(s.value, s.name, names_proxy(s.name));
        else
            platform::remember_secret(s.value, s.name);
        // The variable the program reads its key from is its own: a command goes without it
        // as without the program's settings, and no answer needs to say so.
        const bool key = !s.address && (s.value == config.api_key ||
                                        s.value == config.secondary_api_key.value_or("") ||
                                        s.value == config.embedding.api_key.value_or(""));
        if (key && !s.value.empty() && variable_name(s.name))
            platform::note_program_variable(s.name);
    }
    for (const auto& [url, name] : {std::pair{config.base_url, "base_url"},
                                    std::pair{config.secondary_base_url, "secondary_base_url"},
                                    std::pair{config.search_base_url, "search_base_url"},
                                    std::pair{config.proxy_url, "proxy_url"}})
        if (url) know_address_secrets(*url, name, names_proxy(name));
    know_address_secrets(config.embedding.base_url, "embedding base_url");

    auto home = platform::profile_dir();
    auto& a = auth_file();
    {
        std::lock_guard lk(a.mu);
        a.path = home ? *home / ".zorvinta" / "auth.json" : fs::path();
        a.read = false;
    }
    learn_auth_file(a);
    static std::once_flag followed;
    std::call_once(followed,
                   [] { platform::add_secret_source([] { learn_auth_file(auth_file()); }); });
}

}  // namespace zv::config
