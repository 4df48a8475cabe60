// The model's view of files: read once through the read guard, the program's secrets taken out,
// and clean files remembered by identity so that repeated searches of a tree stay cheap.
#include "tools/redacted_view.hpp"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "platform/known_secrets.hpp"
#include "platform/regular_file.hpp"
#include "tools/read_guard.hpp"

namespace zv::tools {
namespace {

// A file as it was when found clean: any write changes its change time, a swap its inode.
struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const Stamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

Stamp stamp_of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Bounded so that a walk of a huge tree does not keep growing it: past the bound it starts over.
constexpr std::size_t kRemembered = 200000;

std::mutex clean_mu;  // guards clean_files and clean_for
std::unordered_map<std::string, Stamp> clean_files;
// The set of secrets the clean files were judged against: a file clean for one set may hold the
// next.
std::uint64_t clean_for = 0;

}  // namespace

std::string model_view(std::string text) {
    if (auto clean = platform::redact_known_secrets(text)) return std::move(*clean);
    return text;
}

FileView view_of_file(const std::filesystem::path& path, const CancelFlag* cancel) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {FileViewKind::Unreadable, {}};
    const std::string key = path.string();
    const std::uint64_t generation = platform::known_secrets_generation();
    {
        std::lock_guard lk(clean_mu);
        if (clean_for != generation) {
            clean_files.clear();
            clean_for = generation;
        }
        if (auto it = clean_files.find(key); it != clean_files.end() && it->second == stamp_of(st))
            return {FileViewKind::Clean, {}};
    }
    if (static_cast<std::uint64_t>(st.st_size) > VIEWED_FILE_LIMIT)
        return {FileViewKind::Unreadable, {}};
    auto text = platform::read_regular_file(path, VIEWED_FILE_LIMIT, cancel, guarded_read(key));
    if (!text) return {FileViewKind::Unreadable, {}};
    auto red = platform::redact_known_secrets(*text);
    if (red) return {FileViewKind::Secret, std::move(*red)};
    // Remembered by the state it had before it was read: a change while reading leaves a
    // different stamp, and the next search reads it again.
    std::lock_guard lk(clean_mu);
    if (clean_for == generation) {
        if (clean_files.size() >= kRemembered) clean_files.clear();
        clean_files[key] = stamp_of(st);
    }
    return {FileViewKind::Clean, {}};
}

}  // namespace zv::tools
