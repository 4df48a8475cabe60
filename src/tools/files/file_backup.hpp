// Per-file backups: before a tool changes a file its old bytes are kept as a snapshot under
// .zorvinta/backups/<key>/ of the backup root, indexed by meta.json; a new git commit clears them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zv::tools {
class ReadGuard;
}

namespace zv::tools::backups {

inline constexpr std::uint64_t DEFAULT_BACKUP_LIMIT = 10;

struct VersionInfo {
    std::uint64_t timestamp_ms = 0;
    std::uint64_t size = 0;
    std::string timestamp_iso;
    // The snapshot's file name; two backups in one millisecond get "T" and "T_1". Empty in an
    // index written before the name was kept: then the plain timestamp names the snapshot.
    std::string file;
    // The SHA-256 of the bytes saved (64 hex digits), kept with the record of the backup: a
    // snapshot rewritten since is told from the one saved. Empty in an older index.
    std::string sha256;

    std::string snapshot_name() const;
    bool operator==(const VersionInfo&) const = default;
};

struct Meta {
    std::string file_path;
    std::uint64_t max_backups = 0;
    std::vector<VersionInfo> versions;  // newest first

    bool operator==(const Meta&) const = default;
};

// The error is the parser's text.
Result<Meta, std::string> parse_meta(std::string_view text);
std::string write_meta(const Meta& meta);

// The project folder backups live under; the current folder while none is set.
void set_backup_root(const std::filesystem::path& root);
std::optional<std::filesystem::path> backup_root();

// How many snapshots a file keeps (0: no limit). Only the first call sets it.
void set_backup_limit(std::uint64_t limit);
std::uint64_t backup_limit();

std::filesystem::path backups_base_dir();
// The file's own folder: the first 16 hex digits of the SHA-256 of its absolute path text. Fails,
// saying why, when the digest cannot be computed (the OpenSSL library cannot be opened).
Result<std::filesystem::path, std::string> backup_dir_for(const std::filesystem::path& file);

// Why the file must not be copied (the read guard closes it, by its name or as another name of a
// guarded file); nothing when a copy may be kept. A backup leaves such a file out.
std::optional<std::string> not_copied_reason(const std::filesystem::path& file);
// The same, judged by `guard` (made once by a caller that judges many files).
std::optional<std::string> not_copied_reason(const std::filesystem::path& file,
                                             const ReadGuard& guard);
// The same where the caller knows the file's real place (links resolved, see real_target).
std::optional<std::string> not_copied_reason(const std::filesystem::path& file,
                                             const std::filesystem::path& real,
                                             const ReadGuard& guard);
// The note a writer's result carries for a file left out of the backups.
std::string not_copied_note(const std::filesystem::path& file, const std::string& why);

// Keeps the file's current bytes as its newest snapshot. A file that does not exist needs none,
// nor one the read guard closes (see not_copied_reason).
Status<std::string> backup_file(const std::filesystem::path& file);
Status<std::string> backup_file(const std::filesystem::path& file, std::uint64_t limit);

Status<std::string> remove_file_backups(const std::filesystem::path& file);
Status<std::string> clear_all_backups();
// Clears every backup when the root's git commit differs from the one last seen for that root.
Status<std::string> clear_backups_on_new_commit();

// The root's current commit id; empty when there is none yet or the root is no repository.
Result<std::string, std::string> head_commit(const std::filesystem::path& root);

bool is_snapshot_name(std::string_view name);

// The full SHA-256 of `bytes` as 64 hex digits.
Result<std::string, std::string> sha256_hex(std::string_view bytes);

// Reads the file `name` (meta.json or a snapshot) of the backup folder `dir`, opened beneath the
// backup root with no link followed on the way: a backup folder can come with the project, and
// a link planted in it must not show what it leads to. At most `limit` bytes, and only a regular
// file. `missing` is set, with an error, when the folder or the file is not there.
Result<std::string, std::string> read_backup_file(const std::filesystem::path& dir,
                                                  const std::string& name, std::size_t limit,
                                                  bool* missing = nullptr);

// Installs backup_file as the hook the file-changing tools call.
void install_backup_hook();

namespace test_hooks {
// The millisecond the next backups are stamped with (0: the clock's own).
void set_clock_ms(std::uint64_t ms);
}  // namespace test_hooks

}  // namespace zv::tools::backups
