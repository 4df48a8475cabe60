// Internal to the checkpoint restore: the parts its steps share across the files of one concern
// each. checkpoint_record.cpp keeps what the tree held before (the record, on disk too), and
// undoes from it; checkpoint_restart.cpp judges a record left by a restore that never ended;
// checkpoint_apply.cpp sets the user's changes aside and puts them back on top;
// checkpoint_bytes.cpp gives the checkpoint's own files the bytes and modes they had at create;
// checkpoint_restore.cpp runs the steps in order. Which paths each step may write is said where the
// step is declared.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/files/checkpoint_internal.hpp"

namespace zv::tools::restore_parts {
namespace fs = std::filesystem;

// ---- Shared by the steps ----

// The same options, the output kept as git printed it.
GitOptions raw_copy(GitOptions o);
// Splits git's -z output.
std::vector<std::string> nul_split(const std::string& text);
// A -z listing of git; on a failure `failed` (when given and still empty) gets git's reason.
std::vector<std::string> raw_list(const fs::path& ws, const std::vector<std::string>& args,
                                  const GitOptions& go, std::string* failed = nullptr);
// The blob id git would store for each file (through the attributes' conversions and filters),
// in the order given: paths from the top of `ws`. One git reads the names from its standard input;
// a name holding a line break goes as an argument. An error is git's reason.
Result<std::vector<std::string>, std::string> hash_paths(const fs::path& ws,
                                                         const std::vector<std::string>& paths,
                                                         const GitOptions& go);
// Writes `bytes` to a new private file of the record (its pathspec lists), no link followed.
bool write_record_file(const fs::path& p, const std::string& bytes);
// Names as an answer lists them: quoted where needed, the first 50 and how many more.
std::string joined(const std::vector<std::string>& names);

// The saved index goes back with its own time, so git's racy-entry check reads it as before.
struct SavedIndex {
    std::string bytes;
    timespec times[2] = {};
};

// What putting the set-aside changes back found: the files where they collide with the
// checkpoint's version (left with merge markers, or as the checkpoint has them), or an error.
struct PutBack {
    std::vector<std::string> collided;
    // Folders the changes made since need that the checkpoint holds as a link or a file.
    std::set<std::string> kind_changed;
    // Files of the checkpoint deleted (or renamed away) since: they keep the checkpoint's version.
    std::vector<std::string> deleted;
    // The changes made since to files the checkpoint does not hold, put back as they were: each
    // with what happened to it ("a.txt (deleted)").
    std::vector<std::string> on_top;
    // Every path the changes made since touch (from the top), and those whose mode or kind they
    // changed: what they hold is the user's, put back on top.
    std::set<std::string> since, mode_since;
    std::string error;
    bool clean() const { return collided.empty() && error.empty(); }
};

// The most of one file the record copies: the record must hold whatever the work tree holds.
inline constexpr std::size_t kRecordLimit = std::size_t(1) << 40;

// One path as it stood before the restore: nothing, a regular file (its bytes copied aside, its
// mode), or a link (its target). Folders and other kinds are neither recorded nor touched.
struct RecordedPath {
    enum class Kind { Absent, File, Link, Other } kind = Kind::Absent;
    mode_t mode = 0;
    std::string target;  // a link's
    fs::path copy;       // a file's bytes
    // The copy is another name of the file itself, not its bytes: a file the read guard closes
    // (a key under a project name) is never copied where it could be read, and an undo gives
    // the path back the very same file.
    bool named = false;
    bool guarded = false;  // closed by the read guard: its bytes are never copied anywhere
    // The file itself as it stood (zero when unknown, as in a record read back): an undo that
    // has to write the bytes anew says so.
    std::uint64_t dev = 0, ino = 0;
};

// What the work tree and the index held before the restore changed anything: every path the
// restore may write or remove (the uncommitted and untracked files, the checkpoint's paths), the
// folders above them that did not exist, and the index byte for byte. Undoing puts back exactly
// this, never what HEAD holds, and then reads it all again to check.
struct Record {
    fs::path folder;  // private, inside the repository's folder; removed at the end
    std::map<std::string, RecordedPath> paths;
    std::set<std::string> new_folders;  // folders above recorded paths that did not exist
    std::optional<fs::path> index_path;
    std::optional<SavedIndex> index;

    // What the restore itself last wrote, taken after each of its writing steps: each path's
    // identity (device, inode), kind, mode, size and digest, and the index's digest. A start
    // after a kill undoes a path only where it still stands so (or as the step under way writes
    // it); anything else was changed since, by the user, and is left alone.
    struct Written {
        RecordedPath::Kind kind = RecordedPath::Kind::Absent;
        std::uint64_t dev = 0, ino = 0;
        unsigned mode = 0;
        std::int64_t size = 0;
        std::string digest;
    };
    std::map<std::string, Written> written;
    std::optional<std::string> index_written;  // digest; "" when there was no index
    std::string step;                          // "push", "apply", "put-back", "finish"
    bool step_done = false;                    // the step ended and `written` was taken after it
    std::string head, checkpoint;              // the commits the restore works between
    std::string head_ref;                      // the branch HEAD named ("" when detached)

    bool keep = false;  // an undo that could not be checked leaves the copies for the user
    int lock_fd = -1;   // held while the restore runs: the next start leaves a live one alone

    // Names the record in the user's own folder too (see restore_marker): only a record this
    // account's program made is ever acted on at a later start.
    std::string token;

    ~Record();
};

// How a mode change beneath the project went.
enum class ModeSet {
    Done,        // the file has that mode now
    Failed,      // no regular file reached there without a link, or the change was refused
    OtherNames,  // the file has other names (hard links): its mode is left as it is
};

// ---- The record (checkpoint_record.cpp): writes only inside its own folder, the account's note
// of it, and (undoing) the recorded paths and the index ----

inline constexpr const char* kManifestName = "record.json";
inline constexpr std::string_view kRecordPrefix = "zv-restore-";

// The repository's index, read as the file it is; nothing where there is none.
Result<std::optional<SavedIndex>, std::string> save_index(const fs::path& p,
                                                          const CancelFlag& cancel);
std::optional<fs::path> restore_marker(std::string_view token);
// Takes the lock of the record in `folder` for this process; -1 when another process holds it.
int record_lock(const fs::path& folder);
// Records `paths` (from the top of `ws`) and the folders above them that do not exist, in a
// folder of its own inside `git_dir`.
// `judged` are paths the read guard judged a moment before, `closed` those of them it closes
// (each with why): they are not judged again.
Status<std::string> take_record(const fs::path& ws, const fs::path& git_dir,
                                const std::set<std::string>& paths, Record& rec,
                                const CancelFlag& cancel, const std::set<std::string>& judged = {},
                                const std::map<std::string, std::string>& closed = {});
// "recorded", "finished" or "kept": see checkpoint_record.cpp.
Status<std::string> write_manifest(const Record& rec, const fs::path& ws,
                                   const std::string& auto_name, const std::string& saved_commit,
                                   std::string_view state);
struct ReadRecord {
    fs::path work_tree;
    std::string state, auto_name, saved_commit;
};
std::optional<ReadRecord> read_manifest(const fs::path& folder, Record& rec);

// ---- Files, one at a time (checkpoint_bytes.cpp): each writes only the path it is given, never
// through a link ----

// `own_name`, when given, is the record's second name of the file, not counted as another.
ModeSet chmod_beneath(const fs::path& ws, const std::string& p, mode_t mode,
                      const fs::path& own_name = {});
bool through_other(const fs::path& ws, const std::string& p);
// The same for many paths looked at in one moment: each folder on their ways is looked at once.
class WayLooks {
  public:
    explicit WayLooks(fs::path ws) : ws_(std::move(ws)) {}
    bool through_other(const std::string& p);

  private:
    enum class Seen { Folder, Other, Missing };
    fs::path ws_;
    std::map<std::string, Seen, std::less<>> seen_;
};
bool write_in_place(const fs::path& at, const std::string& bytes);
bool same_bytes(const fs::path& a, const fs::path& b);
std::optional<off_t> regular_size(const fs::path& p);
bool as_recorded(const fs::path& ws, const std::string& p, const RecordedPath& r,
                 bool bytes = true);
bool put_path_back(const fs::path& ws, const std::string& p, const RecordedPath& r);
std::map<std::string, std::string> checkpoint_blobs(const fs::path& root, const std::string& cp,
                                                    bool has_untracked,
                                                    const std::set<std::string>& paths,
                                                    const GitOptions& go);
void put_checkpoint_bytes_again(const fs::path& root, const std::string& cp, bool has_untracked,
                                const std::map<std::string, std::string>& exact, const Record& rec,
                                const GitOptions& go);

// ---- Setting aside and putting back (checkpoint_apply.cpp) ----

std::string auto_save_name();
std::optional<std::pair<std::string, std::string>> ignored_in_the_way(
    const fs::path& ws, const std::vector<std::string>& ignored,
    const std::vector<std::string>& paths);
// Puts the auto-save's changes back on top: it writes the paths those changes touch, and of the
// checkpoint's paths only where they collide (the checkpoint's version is kept there).
// It stages in an index of its own, a copy kept in the record folder (kPutBackIndex), never in
// the user's: a start after a kill reads there what the put-back staged and merged.
inline constexpr const char* kPutBackIndex = "put-back.index";
PutBack put_back_changes(const fs::path& ws, const std::string& saved, bool has_untracked,
                         const std::vector<std::string>& scope,
                         const std::set<std::string>& checkpoint_paths,
                         const std::set<std::string>& checkpoint_deleted,
                         const fs::path& record_folder, const std::optional<fs::path>& index_path,
                         const GitOptions& go);
// The stash entry `cp` with a tree that does not hold `paths` (from the top of `root`): its
// commit, made with the index of its own in `record_folder`.
Result<std::string, std::string> entry_without(const fs::path& root, const std::string& cp,
                                               const std::set<std::string>& paths,
                                               const fs::path& record_folder,
                                               const GitOptions& go);
std::optional<std::string> repository_busy(const fs::path& ws, const fs::path& git_dir,
                                           const GitOptions& go);
std::string lfs_missing_note(std::string_view error);

// ---- One restore ----

struct Restore {
    fs::path ws;
    GitOptions reading;  // read-only git: stops at the cancel
    // git that changes the tree, the index or the stash: stops at the cancel too, and what it
    // did is undone from the record.
    GitOptions writing;
    // The steps after a cancel or after the tree holds the result (the look at the stash, the
    // auto-save's drop): short, bounded, run whole.
    GitOptions cleanup;
    const CancelFlag* cancel = nullptr;
    fs::path git_dir;
    std::vector<std::string> scope;
    Record rec;
    std::string auto_name, saved_commit;
    bool saved_untracked = false;  // the auto-save has its third parent, the untracked files
    // Whether git's note of its last merge result (AUTO_MERGE, written by a merge that stopped
    // at a conflict) was there before: one the restore's apply left goes with the restore.
    bool auto_merge_was = true;
    void clear_auto_merge() const;

    // The checkpoint's files that no stash can hold (ignored since, or kept out of every copy),
    // each moved into the record folder, the very file, while git applies: git writes over an
    // ignored file without a word. Where the record folder lies on another file system the
    // path stays, and the record's copy gives the bytes back (noted by an empty place).
    std::map<std::string, fs::path> aside;
    // Those given back whose bytes are not the checkpoint's: kept as the user has them, named.
    std::set<std::string> kept_as_is;
    Status<std::string> move_aside(const std::vector<std::string>& paths);
    // Gives each file moved aside its name back over what git wrote there; the paths whose
    // bytes differ from the checkpoint's (from the top).
    Result<std::vector<std::string>, std::string> move_back();
    // Files the undo wrote anew (the same bytes and mode, but another file under the name: its
    // other names and a process writing to it no longer reach it).
    std::vector<std::string> made_anew;

    // Back to the record: every recorded path, the folders the restore made, the index; then all
    // of it looked at again. The paths that are not as they were, if any. A file's bytes are read
    // at most once, where its size agrees with the copy's: the undo costs what the restore
    // changed, not what the tree holds.
    std::vector<std::string> undo();

    // ---- What the restore wrote, for a start after a kill ----

    Record::Written state_now(const std::string& p,
                              const std::map<std::string, std::string>* digests,
                              WayLooks* looks = nullptr) const;

    static bool same_state(const Record::Written& now, const Record::Written& then);

    std::vector<std::string> recorded_paths() const;

    std::string index_digest() const;

    // Takes what the restore has written so far and notes that `next` is under way.
    void advance(std::string next);

    // The undo at a start after a kill: a path goes back to the record only where it stands as
    // the restore last wrote it (the same file, by identity and digest) or as the step that was
    // under way writes it (its content one the step's commits hold, or gone where the step
    // removes); every other path, and the index, changed since and is left alone.
    struct Settled {
        std::vector<std::string> changed_since, differ;
        std::size_t undone = 0;
    };
    Settled undo_where_unchanged(const GitOptions& go);

    void put_index_back();

    bool cancelled() const;

    // The processes of the writing gits this restore ended at the cancel (each git's group, as
    // it was when asked to end).
    std::set<pid_t> ended;

    // A writing git stopped at the cancel is asked to end (SIGTERM), and given a moment: on that
    // signal git removes the lock files it holds itself (tempfile.c removes every lock and
    // temporary file on a signal), so no lock file of another program is ever touched here. Only
    // what is left past the moment is killed.
    bool stop_writing_git(pid_t leader);

    // The live (not yet ended) processes whose group is `leader`'s.
    static std::vector<pid_t> processes_of_group(pid_t leader);

    // What a git this restore ended leaves that git itself would have removed at its own end:
    // the temporary index a stash push names after its process ("index.stash.<pid>"). Only the
    // names of this restore's own processes are removed; any other program's file stays.
    void clear_what_ended_gits_left();

    // Where the auto-save stands now, by its commit: "" when it is not in the stash, nothing when
    // the stash cannot be listed. Without a commit (a push stopped before it was read back), by
    // its name.
    std::optional<std::string> auto_save_ref();

    // The failed restore's answer (its first line `why`), after undoing it from the record.
    // A cancel says only that: whatever step it stopped, that step's git has ended by now.
    ToolError failed(const std::string& why, const std::vector<std::string>& files);
};

// ---- The checkpoint's own files (checkpoint_bytes.cpp): writes only the paths the checkpoint
// holds (`held_top`, from the top), and of the others only the recorded ones git holds unchanged,
// with the bytes they had before the restore ----

struct BytesCheck {
    std::string report;           // the integrity lines, and modes that could not be given back
    std::set<std::string> exact;  // from the top: the checkpoint's very bytes
    std::map<std::string, std::string> exact_digest;  // from the top → the digest at create
    // Files the checkpoint does not hold that differ from what they held at create (relative to
    // the workspace): kept as they are, and named.
    std::vector<std::string> kept_since;
    std::map<std::string, std::string> digests;  // the digests taken at create
    std::map<std::string, unsigned> modes;       // the modes taken at create
};
// Right after the apply: the checkpoint's files against the digests taken at create, the bytes
// git converted put back to those at create, and the files it does not hold named if they moved.
BytesCheck check_checkpoint_bytes(const fs::path& workspace, const fs::path& root,
                                  const std::string& file_hashes,
                                  const std::set<std::string>& held_top, const std::string& cp,
                                  bool cp_has_untracked, Restore& rs, const CancelFlag& cancel);
// After the changes made since went back on top and the index was put back: recorded files git
// holds unchanged keep the user's bytes, the checkpoint's files keep its bytes, and its modes
// come back where no change since touched them.
void keep_bytes_and_modes(const fs::path& workspace, const fs::path& root, const std::string& cp,
                          bool cp_has_untracked, const std::set<std::string>& held_top,
                          const PutBack& back, BytesCheck& check, Restore& rs);

}  // namespace zv::tools::restore_parts
