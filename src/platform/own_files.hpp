// The program's own files (caches, outlines, backups, plans, stored results, logs) opened beneath
// the folder they belong to, with no link followed anywhere on the way: each part of the path is
// opened with O_NOFOLLOW from the one before, so a link where one of our folders or files should
// be is an error and nothing is read or written through it. The folder named as the base is the
// anchor the user chose (a project folder, the home folder) and is taken as it is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zv::platform {

// An open descriptor, closed with the object.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd();
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

  private:
    int fd_ = -1;
};

// `relative` must be relative and hold no ".." part. The error text names the part that failed,
// e.g. "'.zorvinta/structures' is a link, not a folder".
//
// Opens the folder `relative` beneath `base`; with `create`, missing folders are made (0700).
Result<OwnedFd, std::string> open_dir_beneath(const std::filesystem::path& base,
                                              const std::filesystem::path& relative, bool create);
// Opens the file `relative` beneath `base` with `flags` (O_NOFOLLOW and O_CLOEXEC added); with
// O_CREAT, missing folders on the way are made too.
Result<OwnedFd, std::string> open_beneath(const std::filesystem::path& base,
                                          const std::filesystem::path& relative, int flags,
                                          mode_t mode = 0600);
// Replaces the file `relative` beneath `base` with `bytes`: written to a new file beside it, then
// renamed over it (a link in its place is replaced, never written through). `durable` syncs the
// file and its folder before returning.
Status<std::string> write_file_beneath(const std::filesystem::path& base,
                                       const std::filesystem::path& relative,
                                       std::string_view bytes, mode_t mode = 0600,
                                       bool durable = false);
// Reads the file `relative` beneath `base`, at most `limit` bytes (more is an error).
Result<std::string, std::string> read_file_beneath(const std::filesystem::path& base,
                                                   const std::filesystem::path& relative,
                                                   std::size_t limit);

}  // namespace zv::platform
