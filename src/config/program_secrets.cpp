// Remembers the program's own secrets from its configuration and its saved sign-in.
#include "config/program_secrets.hpp"

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "platform/known_secrets.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "runtime/json_bounded.hpp"

namespace zv::config {
namespace {

constexpr std::size_t kAuthFileLimit = 1 << 20;

}  // namespace

void know_program_secrets(const Config& config) {
    platform::remember_secret(config.api_key, "api_key");
    if (config.secondary_api_key)
        platform::remember_secret(*config.secondary_api_key, "secondary_api_key");
    if (config.embedding.api_key)
        platform::remember_secret(*config.embedding.api_key, "embedding api_key");
    platform::remember_secret(config.auth.access_token, "sign-in access token");
    platform::remember_secret(config.auth.refresh_token, "sign-in refresh token");
    auto home = platform::profile_dir();
    if (!home) return;
    // Opened without blocking and only as a regular file: a FIFO or device there holds up no
    // start.
    platform::ReadOptions no_link;
    no_link.no_follow = true;
    auto text = platform::read_regular_file(*home / ".zorvinta" / "auth.json", kAuthFileLimit,
                                            nullptr, no_link);
    if (!text) return;
    auto doc = zv::parse_json_bounded<nlohmann::json>(*text);
    if (!doc.is_object()) return;
    for (const char* key : {"access_token", "refresh_token"})
        if (auto it = doc.find(key); it != doc.end() && it->is_string())
            platform::remember_secret(it->get_ref<const std::string&>(), "sign-in token");
}

}  // namespace zv::config
