// The model's view of files: read in pieces of whole lines through the read guard, the program's
// secrets taken out, and clean files remembered by identity so that repeated searches of a tree
// stay cheap.
#include "tools/redacted_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "platform/known_secrets.hpp"
#include "tools/read_guard.hpp"

namespace zv::tools {
namespace {

// A file as it was when found clean: any write changes its change time, a swap its inode.
struct ViewStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    bool operator==(const ViewStamp& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

ViewStamp stamp_of(const struct stat& st) {
    ViewStamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

// Bounded so that a walk of a huge tree does not keep growing it: past the bound it starts over.
constexpr std::size_t kRemembered = 200000;

std::mutex clean_mu;  // guards clean_files and clean_for
std::unordered_map<std::string, ViewStamp> clean_files;
// The set of secrets the clean files were judged against: a file clean for one set may hold the
// next.
std::uint64_t clean_for = 0;

// Reads the opened file in pieces of whole lines, each handed to `piece`; false when reading
// failed, was cancelled or `piece` said stop.
bool read_pieces(int fd, const CancelFlag* cancel,
                 const std::function<bool(std::string_view)>& piece) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return false;
    std::string buf;
    std::string chunk(1 << 16, '\0');
    for (;;) {
        if (cancel && cancel->is_cancelled()) return false;
        auto n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        buf.append(chunk.data(), static_cast<std::size_t>(n));
        if (buf.size() >= VIEW_PIECE_BYTES) {
            auto nl = buf.rfind('\n');
            std::size_t cut = nl == std::string::npos ? buf.size() : nl + 1;
            if (!piece(std::string_view(buf).substr(0, cut))) return false;
            buf.erase(0, cut);
        }
    }
    return buf.empty() || piece(buf);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string model_view(std::string text) {
    if (auto clean = platform::redact_known_secrets(text)) return std::move(*clean);
    return text;
}

std::optional<EditableView> editable_view(std::string_view original) {
    auto stretches = platform::known_secret_stretches(original);
    if (stretches.empty()) return std::nullopt;
    EditableView v;
    std::size_t at = 0;
    for (auto& s : stretches) {
        v.text.append(original.substr(at, s.begin - at));
        v.text += s.shown;
        v.stretches.push_back(
            {std::move(s.shown), std::string(original.substr(s.begin, s.end - s.begin))});
        at = s.end;
    }
    v.text.append(original.substr(at));
    return v;
}

Result<std::string, std::string> back_to_file(const EditableView& view, std::string_view edited) {
    static constexpr std::string_view kMark = "[redacted: ";
    auto marks = [](std::string_view t) {
        std::size_t n = 0;
        for (auto at = t.find(kMark); at != std::string_view::npos; at = t.find(kMark, at + 1)) ++n;
        return n;
    };
    const std::string refused =
        "the edit would change a secret of this program shown as \"[redacted: ...]\" (or add "
        "that text); edit around it";
    if (marks(edited) != marks(view.text)) return err(refused);
    std::string out;
    out.reserve(edited.size());
    std::size_t at = 0;
    for (const auto& s : view.stretches) {
        auto found = edited.find(s.shown, at);
        if (found == std::string_view::npos) return err(refused);
        out.append(edited.substr(at, found - at));
        out += s.original;
        at = found + s.shown.size();
    }
    out.append(edited.substr(at));
    return out;
}

FileViewKind view_of_file(const std::filesystem::path& path, const CancelFlag* cancel,
                          const std::function<bool(std::string_view)>& write) {
    const std::string key = path.string();
    const std::uint64_t generation = platform::known_secrets_generation();
    // A file found clean and unchanged since costs one stat: a search of a large tree views
    // every file in it each time.
    if (struct stat seen{}; ::stat(path.c_str(), &seen) == 0) {
        std::lock_guard lk(clean_mu);
        if (clean_for != generation) {
            clean_files.clear();
            clean_for = generation;
        }
        if (auto it = clean_files.find(key);
            it != clean_files.end() && it->second == stamp_of(seen))
            return FileViewKind::Clean;
    }
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return FileViewKind::Unreadable;
    if (!check_read_fd(f.fd, key)) return FileViewKind::Unreadable;
    bool holds = false;
    if (!read_pieces(f.fd, cancel,
                     [&](std::string_view p) {
                         holds = platform::holds_known_secret(p);
                         return !holds;
                     }) &&
        !holds)
        return FileViewKind::Unreadable;
    if (holds) {
        bool ok = read_pieces(f.fd, cancel, [&](std::string_view p) {
            auto red = platform::redact_known_secrets(p);
            return write(red ? std::string_view(*red) : p);
        });
        return ok ? FileViewKind::Secret : FileViewKind::Unreadable;
    }
    // Remembered by the state it had before it was read: a change while reading leaves a
    // different stamp, and the next search reads it again.
    std::lock_guard lk(clean_mu);
    if (clean_for == generation) {
        if (clean_files.size() >= kRemembered) clean_files.clear();
        clean_files[key] = stamp_of(st);
    }
    return FileViewKind::Clean;
}

}  // namespace zv::tools
