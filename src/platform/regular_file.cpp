// The bounded reader of files the program does not control.
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/fd_io.hpp"
#include "platform/os_error.hpp"

namespace zv::platform {
namespace fs = std::filesystem;

namespace {

// The most one read takes. The cancel flag is looked at between reads, so this also bounds how
// much is read after a cancellation.
constexpr std::size_t kChunk = 64 * 1024;

ReadFailure os_failure(int e) {
    return {ReadFailure::Kind::Os, e, sys_error(e)};
}

// Used both for the size stated at opening and for the bytes counted while reading, so a caller
// sees the same failure whichever check finds it.
ReadFailure too_large(std::size_t limit) {
    return {ReadFailure::Kind::TooLarge, EFBIG, "larger than the " + size_text(limit) + " limit"};
}

// Compares text only, so both paths must already be canonical. Against /a/b, the path /a/b/x gives
// "x" and is inside, while /a/bc gives "../bc" and is not. The root itself gives "." and counts as
// inside.
bool inside(const fs::path& real, const fs::path& root) {
    auto rel = real.lexically_relative(root);
    if (rel.empty()) return false;
    return *rel.begin() != "..";
}

// The path to open: the path itself, or, when it must stay inside a folder, its real path after
// checking that it does.
Result<fs::path, ReadFailure> where_to_open(const fs::path& path, const ReadOptions& options) {
    if (options.within.empty()) return path;
    std::error_code ec;
    auto root = fs::canonical(options.within, ec);
    if (ec) return err(os_failure(ec.value()));
    auto real = fs::canonical(path, ec);
    if (ec) {
        // A dangling link is a link out of the folder as far as anyone can tell.
        struct stat lst {};
        // lstat looks at the link itself, so a last component that is an unresolvable link is told
        // apart from a path that is simply missing, which stays a system error.
        if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
            return err(ReadFailure{ReadFailure::Kind::OutsideRoot, ELOOP,
                                   "a link to something outside " + root.string()});
        return err(os_failure(ec.value()));
    }
    if (!inside(real, root))
        return err(ReadFailure{ReadFailure::Kind::OutsideRoot, EXDEV,
                               "a link to something outside " + root.string()});
    // The resolved path is returned, not the one given: open_regular adds O_NOFOLLOW when a root
    // is set, and a link that stays inside the root would otherwise be refused there.
    return real;
}

}  // namespace

std::string file_kind_name(unsigned mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "regular file";
        case S_IFDIR:
            return "folder";
        case S_IFCHR:
            return "character device";
        case S_IFBLK:
            return "block device";
        case S_IFIFO:
            return "FIFO";
        case S_IFSOCK:
            return "socket";
        case S_IFLNK:
            return "symbolic link";
        default:
            return "unknown kind";
    }
}

// A larger unit is used only when it divides exactly: 1048576 gives "1 MiB", 1572864 gives "1536
// KiB" and 1500 gives "1500 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// The kinds that end in "is" need a reason that completes the sentence, as in "'x' is larger than
// the 64 KiB limit". A refusal's reason stands alone, without the shown name.
std::string ReadFailure::describe(std::string_view shown) const {
    std::string s = "'" + std::string(shown) + "'";
    switch (kind) {
        case Kind::NotRegular:
        case Kind::TooLarge:
        case Kind::OutsideRoot:
            return s + " is " + reason;
        case Kind::Cancelled:
            return "reading " + s + " was cancelled";
        case Kind::Refused:
            return reason;
        case Kind::Os:
            break;
    }
    return s + ": " + reason;
}

namespace {

// Owns the descriptor and closes it on every way out of the readers. It is filled in by reference,
// since a copy would close the same descriptor twice.
struct OpenedFile {
    int fd = -1;
    std::uint64_t stated_size = 0;
    ~OpenedFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens without blocking (a FIFO does not hold the open) and checks on the descriptor that a
// regular file of at most `limit` stated bytes stands there.
Status<ReadFailure> open_regular(const fs::path& path, std::size_t limit,
                                 const ReadOptions& options, OpenedFile& f) {
    auto target = where_to_open(path, options);
    if (!target) return err(target.error());
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (options.no_follow || !options.within.empty()) flags |= O_NOFOLLOW;
    do {
        f.fd = ::open(target->c_str(), flags);
    } while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) {
        int e = errno;
        // With O_NOFOLLOW, ELOOP is taken to mean the path ends in a link. Without the flag it is
        // a loop of links and is reported as a system error.
        if (e == ELOOP && (flags & O_NOFOLLOW))
            return err(ReadFailure{ReadFailure::Kind::OutsideRoot, e, "a symbolic link"});
        return err(os_failure(e));
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return err(os_failure(errno));
    if (!S_ISREG(st.st_mode))
        return err(ReadFailure{ReadFailure::Kind::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : EINVAL,
                               "not a regular file (" + file_kind_name(st.st_mode) + ")"});
    // Runs after the type check, so the callback is handed only regular files, and before the size
    // check, so a refusal wins over TooLarge. A returned text refuses the file.
    if (options.check_fd)
        if (auto why = options.check_fd(f.fd))
            return err(ReadFailure{ReadFailure::Kind::Refused, EACCES, *why});
    // A file of exactly the limit passes. Some files, such as those in /proc, state size 0 and
    // still have content, so read_chunks counts for itself.
    if (st.st_size > 0 && static_cast<std::uint64_t>(st.st_size) > limit)
        return err(too_large(limit));
    f.stated_size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return ok();
}

// Reads the opened file in chunks, at most `limit` bytes in all, handing each chunk on.
template <class Sink>
Status<ReadFailure> read_chunks(int fd, std::size_t limit, const CancelFlag* cancel, Sink&& sink) {
    std::string chunk(kChunk, '\0');
    std::size_t total = 0;
    for (;;) {
        if (cancel && cancel->is_cancelled())
            return err(ReadFailure{ReadFailure::Kind::Cancelled, ECANCELED, "cancelled"});
        // One byte past the limit is asked for, so a file that grew past it is seen.
        std::size_t want = std::min(kChunk, limit - total + 1);
        // With a limit of 100000, a full first read of 65536 leaves 34465 to ask for. At exactly
        // 100000 one more byte is asked for: end of file is success, a byte is too large.
        ssize_t n = ::read(fd, chunk.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(os_failure(errno));
        if (n == 0) return ok();
        total += static_cast<std::size_t>(n);
        // Checked before the sink is called, so the sink gets at most `limit` bytes in all, though
        // earlier chunks have already been handed on.
        if (total > limit) return err(too_large(limit));
        // The view points into the reused buffer, so the sink must use or copy it before
        // returning. Its failure ends the reading.
        if (auto s = sink(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !s)
            return s;
    }
}

}  // namespace

Result<std::string, ReadFailure> read_regular_file(const fs::path& path, std::size_t limit,
                                                   const CancelFlag* cancel,
                                                   const ReadOptions& options) {
    OpenedFile f;
    if (auto o = open_regular(path, limit, options, f); !o) return err(o.error());
    std::string out;
    // What the file states is only a hint, and never more than the limit.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(f.stated_size, 1u << 20)));
    auto r = read_chunks(f.fd, limit, cancel, [&](std::string_view piece) -> Status<ReadFailure> {
        out.append(piece);
        return ok();
    });
    // What was read before the failure is dropped: the caller gets the whole text or none.
    if (!r) return err(r.error());
    return out;
}

// Leaves `out_fd` open for the caller. On failure, pieces already written stay there and their
// count is not returned.
Result<std::uint64_t, ReadFailure> copy_regular_file(const fs::path& path, int out_fd,
                                                     std::size_t limit, const CancelFlag* cancel,
                                                     const ReadOptions& options) {
    OpenedFile f;
    if (auto o = open_regular(path, limit, options, f); !o) return err(o.error());
    std::uint64_t copied = 0;
    auto r = read_chunks(f.fd, limit, cancel, [&](std::string_view piece) -> Status<ReadFailure> {
        // Catches a cancellation raised during the read, before the piece is written.
        if (cancel && cancel->is_cancelled())
            return err(ReadFailure{ReadFailure::Kind::Cancelled, ECANCELED, "cancelled"});
        if (int e = write_all(out_fd, piece)) return err(os_failure(e));
        copied += piece.size();
        return ok();
    });
    if (!r) return err(r.error());
    return copied;
}

}  // namespace zv::platform
