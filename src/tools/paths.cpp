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

// Turns path text into absolute paths and decides from the form of a path whether it may be
// changed. The write and edit guards share check_path and differ only in wording; it tests these
// prefixes first, then each component, so "/root/.ssh/x" gets the system-path message. The guards
// and is_within_roots compare the given path as text, so it must have gone through resolve_target
// before. The closing slash of each prefix keeps a name such as "/etcetera" from matching.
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
            // Whole components are compared, so ".gitignore" is not taken for ".git".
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
    // "~name", and "~" itself when HOME is unset, are ordinary relative names from here on.
    fs::path p(text);
    if (p.is_absolute()) return p;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return p;
    // Joining an empty path would leave a trailing slash on the folder.
    if (text.empty()) return cwd;
    return cwd / p;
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
        // For the root "/a/b", the path "/a/b/c" gives "c" and "/a/b" gives ".", both inside;
        // "/a/bc" gives "../bc" and is outside, which a plain prefix test would miss. An empty
        // result means that no relative path exists, so the next root is tried.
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
    // The umask narrows 0666 for a new file. With neither truncate nor append, writing starts at
    // offset 0 over the old content.
    return ::open(path.c_str(), flags, 0666);
}

Status<ToolError> check_judged_file(const std::filesystem::path& path) {
    if (auto refused = platform::judged_mismatch(path))
        return err(ToolError::permission_denied(std::move(*refused)));
    return ok();
}

}  // namespace zv::tools
