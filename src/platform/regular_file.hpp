// Reading a file the program does not control: whatever sits at the path (a device, a FIFO, a
// file that keeps growing, a link out of the folder it should be in) costs at most a bounded
// read and ends with a clear error. `read_all` stays for pipes the program owns.
#pragma once

#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::platform {

struct ReadFailure {
    enum class Kind {
        Os,           // open, fstat or read failed: error_number says why
        NotRegular,   // a device, FIFO, socket or folder
        TooLarge,     // more than the limit (found by fstat or while reading)
        Cancelled,    // the caller's flag was raised between chunks
        OutsideRoot,  // a link, or a path that leads out of the folder it must stay in
        Refused       // the caller's check of the opened descriptor said no: `reason` says why
    };
    Kind kind = Kind::Os;
    int error_number = 0;
    std::string reason;  // without the path: "not a regular file (character device)", …

    // The reason as a sentence about `shown`: "'/dev/zero' is not a regular file (character
    // device)", "'x' is larger than the 10 MiB limit", or "'x': <system error>".
    std::string describe(std::string_view shown) const;
};

struct ReadOptions {
    // Refuse a symbolic link at the last part of the path (O_NOFOLLOW).
    bool no_follow = false;
    // When set, the file's real path must lie inside this folder's real path, and a link at its
    // last part is refused: what a project or a store holds is read only from inside it.
    std::filesystem::path within;
    // Judges the opened regular file before anything is read: an error text refuses it.
    std::function<std::optional<std::string>(int fd)> check_fd;
};

// "character device", "FIFO", "folder", … for a stat mode.
std::string file_kind_name(unsigned mode);

// Opens `path` with O_NONBLOCK (a FIFO does not block the open), checks on the open descriptor
// that it is a regular file, and reads it in chunks while at most `limit` bytes have come,
// checking `cancel` (when given) between chunks. A file that grows past `limit` while being read
// fails with TooLarge, as does one whose size already exceeds it.
Result<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                   std::size_t limit,
                                                   const CancelFlag* cancel = nullptr,
                                                   const ReadOptions& options = {});

// The same checks, and the content copied to `out_fd` in chunks instead of kept: at most `limit`
// bytes counted as they are read (a sparse file that states a small size and one that states a
// large one alike), `cancel` looked at before each chunk is written. Returns the bytes copied;
// a failed write is an Os failure with its error number.
Result<std::uint64_t, ReadFailure> copy_regular_file(const std::filesystem::path& path, int out_fd,
                                                     std::size_t limit,
                                                     const CancelFlag* cancel = nullptr,
                                                     const ReadOptions& options = {});

// "10 MiB", "512 KiB", "300 bytes": how limits are named in messages.
std::string size_text(std::size_t bytes);

}  // namespace zv::platform
