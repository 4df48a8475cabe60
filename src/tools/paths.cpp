// Path resolution and the write guards of the file tools.
#include "tools/paths.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace zv::tools {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> SYSTEM_PREFIXES = {"/etc/",  "/dev/",  "/sys/",
                                                             "/root/", "/proc/", "/boot/"};
constexpr std::array<std::string_view, 6> SENSITIVE_COMPONENTS = {".git",   ".ssh",    ".aws",
                                                                  ".gnupg", ".config", ".docker"};

std::optional<fs::path> home() {
    const char* h = std::getenv("HOME");
    if (!h) return std::nullopt;
    return fs::path(h);
}

// The same guard with the wording of the tool that asks.
Status<ToolError> check_path(const fs::path& path, std::string_view system_text,
                             std::string_view sensitive_text) {
    std::string text = path.string();
    for (auto prefix : SYSTEM_PREFIXES) {
        if (text.starts_with(prefix)) {
            return err(ToolError::permission_denied(std::string(system_text) + text + "'"));
        }
    }
    for (const auto& part : path) {
        auto name = part.string();
        if (name.empty() || name == "/" || name == "." || name == "..") continue;
        for (auto s : SENSITIVE_COMPONENTS) {
            if (name == s) {
                return err(ToolError::permission_denied(std::string(sensitive_text) + text +
                                                        "': path contains sensitive component '" +
                                                        name + "'"));
            }
        }
    }
    return ok();
}

}  // namespace

fs::path resolve_path(std::string_view text) {
    if (text == "~") {
        if (auto h = home()) return *h;
    } else if (text.size() >= 2 && text.starts_with("~/")) {
        if (auto h = home()) return *h / fs::path(text.substr(2));
    }
    fs::path p(text);
    if (p.is_absolute()) return p;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return p;
    if (text.empty()) return cwd;
    return cwd / p;
}

fs::path real_target(const fs::path& path) {
    std::error_code ec;
    fs::path p = path;
    if (p.is_relative()) {
        auto cwd = fs::current_path(ec);
        if (!ec) p = cwd / p;
    }
    p = p.lexically_normal();
    // Walk up until an ancestor exists; canonicalise it and append what does not exist yet.
    fs::path rest;
    fs::path head = p;
    while (true) {
        if (fs::symlink_status(head, ec).type() != fs::file_type::not_found && !ec) {
            auto canon = fs::canonical(head, ec);
            if (!ec) {
                auto out = rest.empty() ? canon : canon / rest;
                return out.lexically_normal();
            }
            // A dangling link or an unreadable folder: take it as it stands.
        }
        if (!head.has_relative_path()) break;
        rest = rest.empty() ? head.filename() : head.filename() / rest;
        head = head.parent_path();
    }
    return p;
}

fs::path resolve_target(std::string_view text) {
    return real_target(resolve_path(text));
}

Status<ToolError> check_write_path(const fs::path& path) {
    return check_path(path, "Cannot write to system path: '", "Cannot write to '");
}

Status<ToolError> check_edit_path(const fs::path& path) {
    return check_path(path, "Cannot edit system path: '", "Cannot edit '");
}

bool is_within_roots(const fs::path& path, std::span<const fs::path> roots) {
    for (const auto& root : roots) {
        auto r = real_target(root);
        auto rel = path.lexically_relative(r);
        if (rel.empty()) continue;
        auto first = rel.begin();
        if (first != rel.end() && *first == "..") continue;
        return true;
    }
    return false;
}

int open_for_write_nofollow(const fs::path& path, bool truncate, bool append) {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (truncate) flags |= O_TRUNC;
    if (append) flags |= O_APPEND;
    return ::open(path.c_str(), flags, 0666);
}

namespace {
thread_local std::vector<std::filesystem::path> t_judged_files;
}  // namespace

const std::vector<std::filesystem::path>& judged_files() {
    return t_judged_files;
}

JudgedFilesScope::JudgedFilesScope(std::vector<std::filesystem::path> files)
    : previous_(std::exchange(t_judged_files, std::move(files))) {}

JudgedFilesScope::~JudgedFilesScope() {
    t_judged_files = std::move(previous_);
}

Status<ToolError> check_judged_file(const std::filesystem::path& path) {
    const auto& judged = t_judged_files;
    if (judged.empty()) return ok();
    for (const auto& j : judged)
        if (j == path) return ok();
    return err(ToolError::permission_denied(fmt::format(
        "'{}' now leads to another file than the one judged ('{}'), so nothing was written: a "
        "link on its way changed after the call was approved",
        path.string(), judged.front().string())));
}

}  // namespace zv::tools
