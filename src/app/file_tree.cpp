// Folder listings for the file tree: readdir, a stat only where the entry type is unknown or a
// link, one sort; and the preview's bounded read through the read guard.
#include "app/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/own_files.hpp"
#include "tools/read_guard.hpp"
#include "tools/redacted_view.hpp"

namespace zv::app {
namespace fs = std::filesystem;
using types::MentionEntry;

namespace {

// Stops reading a folder after this many names: enough to sort the first `limit` honestly in any
// folder a person keeps, while a folder of millions still answers at once.
constexpr std::size_t kReadBound = 200000;

fs::path root_path(const std::string& root) {
    if (!root.empty()) return fs::path(root);
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `folder` is the same folder as the root or one of its ancestors on the branch.
bool loops_back(const fs::path& root, const std::string& folder) {
    struct stat self {};
    if (::stat((root / folder).c_str(), &self) != 0) return false;
    fs::path at = root;
    std::size_t pos = 0;
    for (;;) {
        struct stat up {};
        if (::stat(at.c_str(), &up) == 0 && same_file(up, self)) return true;
        auto slash = folder.find('/', pos);
        if (slash == std::string::npos) return false;
        at /= folder.substr(pos, slash - pos);
        pos = slash + 1;
    }
}

}  // namespace

app_state::msg::FileTreeListed list_tree_folder(const std::string& root, const std::string& folder,
                                                std::size_t limit) {
    app_state::msg::FileTreeListed out;
    out.root = root;
    out.folder = folder;
    const fs::path base = root_path(root);
    const fs::path dir = folder.empty() ? base : base / folder;
    if (!folder.empty() && loops_back(base, folder)) return out;

    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
        out.error = std::strerror(errno);
        return out;
    }
    const int dfd = ::dirfd(d.get());
    std::vector<MentionEntry> entries;
    std::size_t seen = 0;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || types::skipped_mention_name(name)) continue;
        if (++seen > kReadBound) {
            out.cut = true;
            break;
        }
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(dfd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        }
        MentionEntry m;
        m.name = std::string(name);
        m.relative_path = folder.empty() ? m.name : folder + "/" + m.name;
        m.is_dir = is_dir;
        entries.push_back(std::move(m));
    }
    auto order = [](const MentionEntry& a, const MentionEntry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.name < b.name;
    };
    if (entries.size() > limit) {
        out.cut = true;
        std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(limit),
                          entries.end(), order);
        entries.resize(limit);
    } else {
        std::sort(entries.begin(), entries.end(), order);
    }
    out.entries = std::move(entries);
    return out;
}

std::optional<std::string> read_preview(const fs::path& file) {
    // Read as the model's tools read a file, not whole as it is: through the read guard on the
    // opened file (a key, a credential linked into the project, the program's own configuration
    // stay closed and show as unreadable) and with the program's secrets taken out, so none of
    // them is ever put on the screen. A FIFO or a device does not block the open.
    platform::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (!tools::check_read_fd(fd.get(), file.string())) return std::nullopt;
    // A little past the bound, so that a secret across it is still found whole and taken out.
    constexpr std::size_t kSecretRoom = 4096;
    std::string data(kPreviewMaxBytes + kSecretRoom, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    const bool more = got == data.size();
    data.resize(got);
    data = tools::model_view(std::move(data));
    if (data.size() > kPreviewMaxBytes) data.resize(kPreviewMaxBytes);
    const bool cut = more || data.size() == kPreviewMaxBytes;
    std::size_t lines = 0, end = 0;
    while (end < data.size() && lines < kPreviewLines) {
        auto nl = data.find('\n', end);
        if (nl == std::string::npos) {
            // The last line of a read that hit the byte bound may be cut inside a character.
            if (cut && lines > 0) break;
            end = data.size();
            if (cut) {
                // One long line: end it before the character the bound may have split.
                while (end > 0 && (static_cast<unsigned char>(data[end - 1]) & 0xC0) == 0x80) --end;
                if (end > 0 && static_cast<unsigned char>(data[end - 1]) >= 0xC0) --end;
            }
            break;
        }
        end = nl + 1;
        ++lines;
    }
    data.resize(end);
    // Binary content is no preview.
    if (data.find('\0') != std::string::npos) return std::nullopt;
    return data;
}

}  // namespace zv::app
