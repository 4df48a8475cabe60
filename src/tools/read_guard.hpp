// The one rule for every tool that reads or lists files: folders that hold credentials (.ssh,
// .aws, .gnupg, .docker, wherever they are), the credential stores of the home folder (the list
// is in read_guard.cpp), files named as private keys (id_rsa, id_ed25519, … but not their .pub),
// the assistant's own folder (its keys, sign-in, sessions, logs; only its workspace and plans
// stay open) and the secret files of processes under /proc (environment, memory, command line)
// stay closed. It is tested on the real path, so a symbolic link or a chain of them into such a
// place is refused too, and on the file itself (device and inode), so a hard link to a guarded
// file is refused as the file is.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/regular_file.hpp"
#include "tools/tool.hpp"

namespace zv::tools {

// Why `real` (already a real target, see resolve_target) must not be read or listed: the folder
// name that closes it, the configuration file's path, the assistant's own folder or "/proc";
// nothing when it is open.
std::optional<std::string> read_protection(const std::filesystem::path& real);

// PermissionDenied "Cannot read '{shown}': ..." when `real` is closed, else success.
Status<ToolError> check_read_path(const std::filesystem::path& real, std::string_view shown);

// True when the file `real` leads to is, by its device and inode, one the guard closes (a
// credential file, the configuration, a file of the assistant's own folder) under whatever name:
// what a write or a copy judges a file by, as a read does.
bool guarded_file_identity(const std::filesystem::path& real);

// PermissionDenied when a search would walk the files of processes: `real` is /proc, lies below
// it, or is a file system of that kind mounted elsewhere.
Status<ToolError> check_walk_root(const std::filesystem::path& real, std::string_view shown);

// The same rule for a file already opened: judged by the descriptor's device and inode and by the
// name the opened file has now, so no link swapped in after a path check is read.
Status<ToolError> check_read_fd(int fd, std::string_view shown);

// The rule above with the places it is judged against (the home folder and the configuration
// file, each found by following its links) looked up once, when it is made: for a tool that
// checks many files in one go, as a search does for the files its matches come from. The
// functions above look them up at each call.
class ReadGuard {
  public:
    ReadGuard();
    // As read_protection, check_read_path and check_read_fd.
    std::optional<std::string> protection(const std::filesystem::path& real) const;
    Status<ToolError> check_path(const std::filesystem::path& real, std::string_view shown) const;
    Status<ToolError> check_fd(int fd, std::string_view shown) const;

    struct Places {
        std::optional<std::filesystem::path> home, config;
    };

  private:
    Places places_;
};

// Read options that apply check_read_fd to the opened file: a refusal comes back as a
// ReadFailure of kind Refused whose reason is the guard's text.
platform::ReadOptions guarded_read(std::string shown);

// The credential stores of the home folder as absolute paths (a file or a folder each), and
// whether the last part is a prefix of every name it closes ("credentials*").
struct HomeCredentialStore {
    std::filesystem::path path;
    bool prefix = false;
};
std::vector<HomeCredentialStore> home_credential_stores();

// The key types whose private keys are named id_<type>.
std::span<const std::string_view> private_key_types();

// True for a folder name a file walk never enters.
bool is_secret_folder_name(std::string_view name);
std::span<const std::string_view> secret_folder_names();

// What a search started at `real_root` must leave out so that it never reads the configuration
// file: a folder or file name (to exclude wherever met), or nothing when the file is not below.
struct WalkExclusion {
    std::string name;
    bool is_folder = true;
    bool anchored = false;  // only the entry of that name directly below the root
};
std::optional<WalkExclusion> config_exclusion(const std::filesystem::path& real_root);

// Everything a search started at `real_root` must leave out: the above, and /proc when the walk
// starts at the root of the file system.
std::vector<WalkExclusion> walk_exclusions(const std::filesystem::path& real_root);

// The assistant's own folder (~/.zorvinta) as a real path, when a profile folder is known.
std::optional<std::filesystem::path> own_folder();

namespace test_hooks {
// How many entries the walk of the credential stores reads at most (0: the default).
void set_guard_walk_limit(std::size_t entries);
// Makes every read of an opened file's name (/proc/self/fd/N) fail, as it may under a sandbox.
void fail_fd_link_reads(bool fail);
}  // namespace test_hooks

}  // namespace zv::tools
