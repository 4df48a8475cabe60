// The read guard shared by the file tools and the readers.
#include "tools/read_guard.hpp"

#include <array>
#include <system_error>
#include <vector>

#include "config/locations.hpp"

namespace zv::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> SECRET_FOLDERS = {".ssh", ".aws", ".gnupg", ".docker"};
constexpr std::string_view PROC_SECRET = "/proc";

// The user configuration file as a real path (it holds the keys and the saved sign-in).
std::optional<fs::path> user_config_file() {
    auto path = config::default_config_path();
    if (!path) return std::nullopt;
    std::error_code ec;
    auto real = fs::weakly_canonical(*path, ec);
    if (ec) return path->lexically_normal();
    return real;
}

// Folders of the assistant's own folder that the model may read with the file tools: the
// governance workspace and the saved plans. Everything else there (configuration, sign-in,
// session database, logs, machine id, skills, agents, personas) is closed; skills and agents are
// read through their own tools.
constexpr std::array<std::string_view, 2> OPEN_OWN_FOLDERS = {"workspace", "plans"};

// Per-process files that hold secrets: the environment (keys), the memory, the command line
// (a key given as an option), and what maps the memory.
constexpr std::array<std::string_view, 6> PROCESS_SECRETS = {"environ", "mem",     "cmdline",
                                                             "auxv",    "pagemap", "map_files"};

bool is_process_part(std::string_view s) {
    if (s == "self" || s == "thread-self") return true;
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "/proc/<pid>/environ", "/proc/<pid>/task/<tid>/mem", … (also through self and thread-self).
bool is_process_secret(const fs::path& real) {
    std::vector<std::string> parts;
    for (const auto& p : real.lexically_normal()) parts.push_back(p.string());
    if (parts.size() < 4 || parts[0] != "/" || parts[1] != "proc" || !is_process_part(parts[2]))
        return false;
    std::size_t i = 3;
    if (parts.size() >= 6 && parts[3] == "task" && is_process_part(parts[4])) i = 5;
    for (auto name : PROCESS_SECRETS)
        if (parts[i] == name) return true;
    return false;
}

// True when `real` lies in the closed part of the assistant's own folder.
bool in_closed_own_folder(const fs::path& real) {
    auto config = user_config_file();
    if (!config) return false;
    const fs::path own = config->parent_path();
    auto rel = real.lexically_normal().lexically_relative(own);
    if (rel.empty() || *rel.begin() == "..") return false;
    if (rel == ".") return true;
    for (auto open : OPEN_OWN_FOLDERS)
        if (*rel.begin() == open) return false;
    return true;
}

}  // namespace

std::optional<fs::path> own_folder() {
    auto config = user_config_file();
    if (!config) return std::nullopt;
    return config->parent_path();
}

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
    if (in_closed_own_folder(real)) return own_folder()->string();
    if (is_process_secret(real)) return std::string(PROC_SECRET);
    return std::nullopt;
}

Status<ToolError> check_read_path(const fs::path& real, std::string_view shown) {
    auto why = read_protection(real);
    if (!why) return ok();
    if (is_secret_folder_name(*why))
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': path contains sensitive component '" + *why +
                                                "'"));
    if (*why == PROC_SECRET)
        return err(ToolError::permission_denied(
            "Cannot read '" + std::string(shown) +
            "': a process's environment, memory and command line can hold secrets"));
    if (auto config = user_config_file(); config && *why == config->string())
        return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                                "': it is the assistant's own configuration file, "
                                                "which holds its keys and sign-in"));
    return err(ToolError::permission_denied("Cannot read '" + std::string(shown) +
                                            "': it is in the assistant's own folder '" + *why +
                                            "', which holds its keys, sign-in, sessions and logs"));
}

std::vector<WalkExclusion> walk_exclusions(const fs::path& real_root) {
    std::vector<WalkExclusion> out;
    if (auto config = config_exclusion(real_root)) out.push_back(*config);
    // Only a walk of the whole file system meets /proc below its root.
    if (real_root.lexically_normal() == real_root.root_path())
        out.push_back(WalkExclusion{"proc", true, true});
    return out;
}

}  // namespace zv::tools
