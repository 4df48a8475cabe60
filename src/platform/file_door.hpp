// The one door through which the program writes a file on behalf of a call or of the user: the file
// tools, skills, agents, personas, the dashboard's saves and governance's files. Its own
// bookkeeping (caches, backups, logs, private files) goes through `own_files` and `private_files`
// instead.
//
// A write goes to the file's real target: the path with every link on its way resolved when it is
// asked for. When the running call was judged on files (`JudgedFilesScope`), that target must be
// one of them, or nothing is written: a folder swapped for a link while the card waited now leads
// elsewhere. The folder is then opened part by part from the root with no link followed, and the
// temporary file is made, filled and renamed over the target through that folder's descriptor, so a
// swap after the check finds a link and nothing is written anywhere else.
//
// A write keeps the file it replaces: its owner, group, mode, ACLs and extended attributes go to
// the new content. A file with several names (hard links), or one whose attributes the program
// cannot give a new file, is written in place, so every name sees the new text and nothing of the
// file changes but its content. A read-only file is refused with the reason. The folder is synced
// after the rename, so the new name survives a crash.
//
// Once the running call is cancelled (`CallScope`) nothing more is written: each chunk and the
// commit point look at its flag first.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/own_files.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::platform {

// --- what the running call is: its cancel flag and the files it was judged on -------------------

// Binds `flag` to this thread for the scope's life (scopes nest; the innermost wins).
class CallScope {
  public:
    explicit CallScope(const CancelFlag& flag);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    const CancelFlag* outer_;
};

// The flag of the call this thread runs, or nothing outside a call.
const CancelFlag* call_cancel_flag();
bool call_cancelled();

// The text every writer answers once its call is cancelled.
inline constexpr std::string_view kWriteCancelled = "cancelled: nothing was written";

// Writes all of `bytes` to `fd` in chunks, looking at the call's flag before each one. Returns 0,
// ECANCELED once the call is cancelled, or the error number of the write that failed.
int write_while_running(int fd, std::string_view bytes);

// Which file a path reaches, known as the kernel knows it: its device and inode, and how many
// names it has. A file that does not exist has none.
struct FileIdentity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    nlink_t names = 0;
    // When the file was made (its birth time, in nanoseconds; 0 where the file system keeps
    // none): an inode number a later file reuses is another file.
    std::int64_t born = 0;
    // The error number when the file system would not say what stands there (statx refused, as
    // a seccomp profile older than it does): neither there nor not, and never the same as any.
    int unreadable = 0;
    bool operator==(const FileIdentity& o) const {
        if (unreadable || o.unreadable) return false;
        return exists == o.exists && (!exists || (dev == o.dev && ino == o.ino &&
                                                  (born == 0 || o.born == 0 || born == o.born)));
    }
};
// The identity of the regular file `real` leads to (links followed); none for a missing one or
// for anything but a regular file (a folder, a device); `unreadable` where the file system does
// not say.
FileIdentity identity_of(const std::filesystem::path& real);
// The same of an open file.
FileIdentity identity_of_fd(int fd);

// What the calls of one answer wrote through the door, shared by those calls on every road: the
// file each write left (its identity) and the folders the writes made. A later call of the same
// answer is judged against what the answer itself left there, not against the file as it was
// before the answer began; an outsider's change in between still differs from both. The folders
// are known by the program itself, on file systems that keep no birth time too.
//
// A file the answer's calls were judged on is also watched across each of its calls that may
// change things (a command, a write): what such a call changed of it, while the file was still
// what the answer last knew, is the answer's own change. Once a call of the answer reads the file
// again, still as that change left it, a later call is judged against what the read saw; until
// then it is refused with a reason that names the answer's own call. A change by anyone else (one
// made while a card waited, or between the read and the write) is never taken for the answer's.
class BatchWrites {
  public:
    // `stamp` is the file's `file_stamp` just after the write.
    void wrote(const std::filesystem::path& real, const FileIdentity& left, std::string stamp);
    std::optional<FileIdentity> left_at(const std::filesystem::path& real) const;
    // What a later call of the answer is judged against at `real`: what the answer's last write
    // left there, or what its read after its own change saw; nothing when neither.
    std::optional<FileIdentity> known_at(const std::filesystem::path& real) const;
    // Whether `real` is still exactly what the answer last left or read there (see known_at).
    bool left_as_is(const std::filesystem::path& real) const;
    void made_folder(dev_t dev, ino_t ino);
    bool made_folder_here(dev_t dev, ino_t ino) const;

    // A file a call of the answer was judged on: watched from now on.
    void watch(const std::filesystem::path& real);
    // Around one call of the answer that may change files; `tool` names it in a refusal.
    void call_begins();
    void call_ended(std::string_view tool);
    // A call of the answer read `real`.
    void read(const std::filesystem::path& real);
    // The answer's own call that changed `real` since the answer last wrote or read it (its tool's
    // name), when that change is what stands there now; nothing otherwise.
    std::optional<std::string> changed_by_answer(const std::filesystem::path& real) const;

  private:
    struct Left {
        FileIdentity id;
        std::string stamp;
    };
    struct Watched {
        std::string last;                   // the file's stamp as the answer last knew it
        std::optional<std::string> before;  // its stamp when the running call began
        std::optional<Left> base;           // what later calls are judged against
        std::optional<Left> changed;        // the answer's own change, not read since
        std::string by;                     // … made by this tool
    };
    mutable std::mutex mu_;  // guards files_, folders_ and watched_
    std::map<std::filesystem::path, Left> files_;
    std::set<std::pair<dev_t, ino_t>> folders_;
    std::map<std::filesystem::path, Watched> watched_;
};

// One call of the answer bound to this thread that may change files (see BatchWrites): what it
// changes of the watched files is told as the answer's own. Nothing without a bound answer.
class AnswerCallScope {
  public:
    explicit AnswerCallScope(std::string tool);
    ~AnswerCallScope();
    AnswerCallScope(const AnswerCallScope&) = delete;
    AnswerCallScope& operator=(const AnswerCallScope&) = delete;

  private:
    std::shared_ptr<BatchWrites> batch_;
    std::string tool_;
};

// A file's device, inode, size and change times ("" when it cannot be looked at): a save, in
// place or by rename, changes it.
std::string file_stamp(const struct stat& st);

// The answer whose calls this thread runs or judges now, or none.
const std::shared_ptr<BatchWrites>& current_batch();

// Binds `batch` to this thread for the scope's life (scopes nest; the innermost wins).
class BatchScope {
  public:
    explicit BatchScope(std::shared_ptr<BatchWrites> batch);
    ~BatchScope();
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

  private:
    std::shared_ptr<BatchWrites> batch_, outer_;
};

// The files (real targets) the gate judged for the call running on this thread; empty when the
// call was not judged on any file.
const std::vector<std::filesystem::path>& judged_files();

// Marks the judged files for as long as it lives, then restores the previous mark. `ids`, when
// given, holds the identity each file had when it was judged (one per file): the door then writes
// only that file, not one swapped or linked into its place since.
class JudgedFilesScope {
  public:
    explicit JudgedFilesScope(std::vector<std::filesystem::path> files,
                              std::vector<FileIdentity> ids = {});
    ~JudgedFilesScope();
    JudgedFilesScope(const JudgedFilesScope&) = delete;
    JudgedFilesScope& operator=(const JudgedFilesScope&) = delete;

  private:
    std::vector<std::filesystem::path> previous_;
    std::vector<FileIdentity> previous_ids_;
};

// The file a path really names: ".." and "." are removed lexically, then the deepest ancestor
// that exists is replaced by its canonical form (every symbolic link in it followed) and the rest
// is appended. Relative paths are taken against the current folder first.
std::filesystem::path real_target(const std::filesystem::path& path);

// The refusal of a write to `real` when the running call was judged on other files; nothing when
// it was judged on `real` or on no file.
std::optional<std::string> judged_mismatch(const std::filesystem::path& real);

// The reason a write to `path` is refused when which file stands there cannot be read (`id`
// unreadable): the guards that tell one file from another cannot work.
std::string unreadable_identity_text(const std::filesystem::path& path, const FileIdentity& id);

// The refusal of a write to `real` when the file found there now (`now`) is another than the one
// judged: replaced, or made (a new name of some other file) while the card waited. Nothing when
// no identity was judged for it.
std::optional<std::string> judged_identity_mismatch(const std::filesystem::path& real,
                                                    const FileIdentity& now);

// --- the door ------------------------------------------------------------------------------------

// The temporary name for a write of `target`, in the same folder (".<name>.zv-tmp-<pid>-<random>"):
// the next start finds the ones whose writer is gone and removes them.
std::filesystem::path write_temp_path(const std::filesystem::path& target, std::string_view random);
// True when `name` has the form of a write's temporary file; its writer's pid in `pid`.
bool is_write_temp_name(std::string_view name, long* pid = nullptr);

// The folder `file` lies in, opened from the root with O_NOFOLLOW at every part; with `create`,
// missing folders are made (with `folder_mode` under the umask). The error says which part is a
// link or could not be opened.
Result<OwnedFd, std::string> open_judged_folder(const std::filesystem::path& file, bool create,
                                                mode_t folder_mode = 0777);

// The text of a write refused because a folder on the way is now a link.
std::string folder_changed_text(const std::filesystem::path& file, const std::string& why);

// What an earlier write left at a file (a stream's last chunk): the next one adds to it only while
// the file still holds exactly that.
struct LeftBehind {
    std::string stamp;  // the file's file_stamp just after the write
    std::uint64_t size = 0;
    std::uint64_t digest = 0;  // the digest of its bytes (content_digest)
};

// A digest of `bytes` added to `digest` (start with kDigestStart): the same bytes give the same
// digest however they are split. Not for secrets: it tells a save from no save.
inline constexpr std::uint64_t kDigestStart = 14695981039346656037ULL;
std::uint64_t content_digest(std::string_view bytes, std::uint64_t digest = kDigestStart);

// Up to this size a file the write did not read is compared by its bytes when the write is put in
// place; a larger one by its identity, size and times alone.
inline constexpr std::uint64_t kCompareBytesLimit = std::uint64_t(32) << 20;

struct WriteRules {
    bool only_new = false;      // an existing file (or link) in its place is an error (EEXIST)
    bool make_folders = false;  // missing folders on the way are made
    mode_t folder_mode = 0777;  // … with this mode, under the umask
    // A new file's mode: exactly this when set, else 0666 under the umask. An existing file keeps
    // its own.
    std::optional<mode_t> new_mode;
    // The file ends with `new_mode` even when it existed (a private file that must stay private).
    bool mode_always = false;
    // The bytes the caller read and changed: the file must still hold them when the write begins,
    // or nothing is written (someone saved it since the read). It is compared again when the
    // write is put in place.
    const std::string* expected = nullptr;
    // What an earlier write of this file left (a stream's last chunk): the file must still be
    // that, by its stamp when the write begins and by its bytes when they are copied.
    const LeftBehind* left = nullptr;
};

// A replacement of one file under way: made by `begin`, filled by `copy_current` and `write`,
// made visible by `commit`; dropped without a commit, it leaves the file as it was.
class FileReplacement {
  public:
    // `path` must be a real target (see real_target); the judged files are checked here.
    static Result<FileReplacement, std::string> begin(const std::filesystem::path& path,
                                                      const WriteRules& rules = {});
    FileReplacement(FileReplacement&& o) noexcept;
    FileReplacement& operator=(FileReplacement&&) = delete;
    ~FileReplacement();

    // The target's present content first (what a stream wrote so far, and whatever anyone else
    // added since): the write appends to it.
    Status<std::string> copy_current();
    Status<std::string> write(std::string_view bytes);
    // The last byte copy_current copied (0 for none).
    char last_copied() const { return last_; }
    // Synced and made visible: renamed over the target and the folder synced, or, for a file
    // written in place, written over it. On failure the target is as it was (in place: as far as
    // the disk allowed; its room is taken before the first byte changes).
    Status<std::string> commit();
    // Whether the file is written in place (several names, or attributes a new file cannot take).
    bool in_place() const { return in_place_; }
    // After a commit: what it left at the file.
    const LeftBehind& left() const { return left_; }

  private:
    FileReplacement() = default;
    // Why the name no longer holds what the replacement began from (a save by rename or in
    // place, a removal, a file made there), or nothing.
    std::optional<std::string> saved_meanwhile() const;
    bool same_bytes() const;
    std::optional<std::string> not_as_left(std::uint64_t size, std::uint64_t digest) const;
    std::filesystem::path target_;
    std::string name_, temp_;
    OwnedFd dir_;
    int fd_ = -1;
    bool only_new_ = false;
    bool in_place_ = false;
    bool append_ = false;
    std::string pending_;  // in place: the bytes written at the commit
    char last_ = 0;
    // What stood at the name when the replacement began (or its content was copied): a save
    // made since is found at the commit, and nothing is written over it.
    bool was_there_ = false;
    struct stat seen_ {};
    // The bytes it held then, where they are known: the text the caller read, or their digest
    // (a file up to kCompareBytesLimit). A save in place within one tick of the clock keeps the
    // size and times; it does not keep the bytes.
    const std::string* expected_ = nullptr;
    std::optional<std::uint64_t> seen_digest_;
    std::optional<LeftBehind> must_be_;     // see WriteRules::left
    LeftBehind left_{{}, 0, kDigestStart};  // the new content's size and digest, then its stamp
};

// Writes `bytes` as the whole content of `path` through the door: the real target resolved now,
// held to the judged files, written through its folder. The error is the reason, in words.
// `err_no`, when given, receives the error number behind a failure (EEXIST for `only_new`, 0
// for a refusal that has none).
Status<std::string> write_through_door(const std::filesystem::path& path, std::string_view bytes,
                                       const WriteRules& rules = {}, int* err_no = nullptr);

}  // namespace zv::platform
