// Naming and finding the temporary files of interrupted writes.
#include "tools/files/leftovers.hpp"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace zv::tools {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kMark = ".zv-tmp-";
}  // namespace

fs::path write_temp_path(const fs::path& target, std::string_view random) {
    std::string name = ".";
    name += target.filename().string();
    name += kMark;
    name += std::to_string(::getpid());
    name += '-';
    name += random;
    return target.parent_path() / name;
}

bool is_write_temp_name(std::string_view name, long* pid) {
    if (name.size() < 2 || name[0] != '.') return false;
    auto at = name.rfind(kMark);
    if (at == std::string_view::npos || at < 2) return false;
    auto rest = name.substr(at + kMark.size());
    auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 10) return false;
    long n = 0;
    for (char c : rest.substr(0, dash)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        n = n * 10 + (c - '0');
    }
    auto random = rest.substr(dash + 1);
    if (random.size() < 6 || random.size() > 8) return false;
    for (char c : random)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    if (n <= 0) return false;
    if (pid) *pid = n;
    return true;
}

std::size_t remove_write_leftovers(const fs::path& root, std::size_t max_entries) {
    std::size_t removed = 0, seen = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (++seen > max_entries) break;
        const auto name = it->path().filename().string();
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(st)) {
            if (name == ".git") it.disable_recursion_pending();
            continue;
        }
        long pid = 0;
        if (!fs::is_regular_file(st) || !is_write_temp_name(name, &pid)) continue;
        // A writer that still runs (this program in another terminal) keeps its file.
        if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
            continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace zv::tools
