// The read guard shared by the file tools and the readers.
#include "tools/read_guard.hpp"

#include <array>
#include <system_error>

#include "config/locations.hpp"

namespace zv::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> SECRET_FOLDERS = {".ssh", ".aws", ".gnupg", ".docker"};

// The user configuration file as a real path (it holds the keys and the saved sign-in).
std::optional<fs::path> user_config_file() {
    auto path = config::default_config_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    auto real = fs::weakly_canonical(*path, ec);
    if (ec) return path->lexically_normal();
    return real;
}

}  // namespace

std::span<const std::string_view> secret_folder_names() {
    return SECRET_FOLDERS;
}

std::optional<WalkExclusion> config_exclusion(const fs::path& real_root) {
    auto config = user_config_file();
    if (!config) return std::nullopt;
    auto rel = config->lexically_relative(real_root.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    if (config->parent_path() == real_root.lexically_normal())
        return WalkExclusion{config->filename().string(), false};
    return WalkExclusion{config->parent_path().filename().string(), true};
}

bool is_secret_folder_name(std::string_view name) {
    for (auto s : SECRET_FOLDERS)
        if (name == s) return true;
    return false;
}

std::optional<std::string> read_protection(const fs::path& real) {
    for (const auto& part : real) {
        auto name = part.string();
        if (is_secret_folder_name(name)) return name;
    }
    if (auto config = user_config_file(); config && real.lexically_normal() == *config)
        return config->string();
    return std::nullopt;
}

Status<ToolError> check_read_path(const fs::path& real, std::string_view shown) {
    auto why = read_protection(real);
    if (!why) return ok();
    if (is_secret_folder_name(*why))
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': path contains sensitive component '" + *why +
                                                "'"));
    return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                            "': it is the assistant's own configuration file, "
                                            "which holds its keys and sign-in"));
}

}  // namespace zv::tools
