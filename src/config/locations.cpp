// The configuration folder under the user's profile folder, and the test seam that moves it.
#include "config/locations.hpp"

#include <mutex>

#include "config/text.hpp"
#include "platform/paths.hpp"

namespace zv::config {
namespace {

std::mutex g_home_mutex;  // guards g_home_provider
HomeProvider g_home_provider;

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !detail::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> config_home() {
    HomeProvider provider;
    {
        std::lock_guard lock(g_home_mutex);
        provider = g_home_provider;
    }
    return provider ? provider() : platform::profile_dir();
}

void set_home_provider(HomeProvider provider) {
    std::lock_guard lock(g_home_mutex);
    g_home_provider = std::move(provider);
}

bool test_isolation(const EnvLookup& env) {
    return env("__ZORVINTA_TEST_NO_CONFIG").has_value();
}

Result<std::filesystem::path, ConfigError> default_config_path() {
    auto home = config_home();
    // No folder named "~" under the working folder: one `rm -rf ~` meant for it hits the home.
    if (!home) return err(ConfigError::not_found("home folder not found"));
    return *home / ".zorvinta" / "config.toml";
}

Result<std::filesystem::path, ConfigError> config_file_path(const EnvLookup& env) {
    if (test_isolation(env)) return err(ConfigError::not_found("test isolation"));
    auto path = default_config_path();
    if (!path) return path;
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec) || ec) return err(ConfigError::not_found("not found"));
    return path;
}

}  // namespace zv::config
