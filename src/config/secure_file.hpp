// Rewrites of files that may hold secrets: serialised by a process-wide mutex and an advisory lock
// on their folder, written to a temporary file of mode 0600 in the same folder, synced and renamed
// over the old one, so that concurrent writers never lose each other's edits and a crash never
// leaves half a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/result.hpp"

namespace zv::config::detail {

// Holds the rewrite lock of one folder for its lifetime.
class FolderLock {
  public:
    // How long acquire waits for another writer, in this program or another, before it gives up.
    static constexpr std::chrono::milliseconds kWait{5000};

    // Creates the folder (missing ones with mode 0700) and locks it. Fails with
    // resource_unavailable_try_again when the lock stays held for `wait`.
    static Result<FolderLock, std::error_code> acquire(const std::filesystem::path& dir,
                                                       std::chrono::milliseconds wait = kWait);
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&&) = delete;
    ~FolderLock();

  private:
    FolderLock(std::unique_lock<std::timed_mutex> guard, int fd)
        : guard_(std::move(guard)), fd_(fd) {}
    std::unique_lock<std::timed_mutex> guard_;
    int fd_ = -1;
};

// The text of a failed acquire of the lock of `dir`: "<dir> is locked by another program" when
// the lock stayed held, else the error's own text.
std::string lock_error_text(const std::filesystem::path& dir, std::error_code ec);

// The file a rewrite of `path` must replace: the target when `path` is a symbolic link (so that
// a linked configuration file stays linked), else `path` itself.
std::filesystem::path rewrite_target(const std::filesystem::path& path);

// The whole file (a regular file of at most 4 MiB), or nullopt when it does not exist.
Result<std::optional<std::string>, std::error_code> read_if_exists(const std::filesystem::path& p);

// Replaces the file's content atomically; the file ends up with mode 0600. Call it while holding
// the FolderLock of the file's folder.
Status<std::error_code> write_private_file(const std::filesystem::path& path,
                                           std::string_view content);

}  // namespace zv::config::detail
