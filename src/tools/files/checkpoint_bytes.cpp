// checkpoint bytes: single files as a restore writes them (beside their place and renamed over
// it, never through a link), and the checkpoint's own files given the bytes and modes they had at
// create where git's conversions wrote them otherwise. Only the paths handed in are touched.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/fd_io.hpp"
#include "platform/file_door.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "runtime/json_bounded.hpp"
#include "tools/files/checkpoint_restore_parts.hpp"
#include "tools/write_gate.hpp"

namespace zv::tools {
namespace restore_parts {

using platform::write_temp_path;

using nlohmann::json;

// The names on disk that a record's key may stand for, where the record holds it with U+FFFD
// for bytes that are not UTF-8: in each folder, every entry whose name the record would hold so
// (two names that differ only in such bytes are both candidates). Each folder is listed once
// for all the keys asked about.
class NamesOnDisk {
  public:
    explicit NamesOnDisk(fs::path ws) : ws_(std::move(ws)) {}

    std::vector<std::string> candidates(std::string_view key) {
        std::vector<std::string> found{""};
        for (std::size_t from = 0; from <= key.size() && !found.empty();) {
            auto slash = key.find('/', from);
            if (slash == std::string_view::npos) slash = key.size();
            const std::string part(key.substr(from, slash - from));
            from = slash + 1;
            std::vector<std::string> next;
            for (const auto& above : found) {
                const fs::path folder = above.empty() ? ws_ : ws_ / above;
                const auto prefix = above.empty() ? std::string() : above + "/";
                if (struct stat st{}; ::lstat((folder / part).c_str(), &st) == 0) {
                    next.push_back(prefix + part);
                    continue;
                }
                const auto& listing = listed(folder);
                auto it = listing.find(as_recorded(part));
                if (it == listing.end()) continue;
                for (const auto& name : it->second)
                    if (next.size() < kMostCandidates) next.push_back(prefix + name);
            }
            found = std::move(next);
        }
        return found;
    }

  private:
    static constexpr std::size_t kMostCandidates = 16;
    static std::string as_recorded(const std::string& name) {
        return json(name).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    const std::map<std::string, std::vector<std::string>>& listed(const fs::path& folder) {
        auto [it, fresh] = folders_.try_emplace(folder.string());
        if (fresh) {
            std::error_code ec;
            for (fs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec)) {
                auto name = d->path().filename().string();
                it->second[as_recorded(name)].push_back(std::move(name));
            }
        }
        return it->second;
    }
    fs::path ws_;
    std::map<std::string, std::map<std::string, std::vector<std::string>>> folders_;
};

// Gives the regular file `p` beneath `ws` the mode `mode`, reached with no link followed on the
// way nor at the file: a folder swapped for a link (to the home folder, say) leads nowhere, so no
// file outside the project changes its mode. A file with other names is left alone too: a mode
// belongs to the file, not to the name, and another name of it (`ln -f ~/.bashrc x.sh`) may lie
// anywhere on the file system.
ModeSet chmod_beneath(const fs::path& ws, const std::string& p, mode_t mode,
                      const fs::path& own_name) {
    const fs::path rel(p);
    auto dir = platform::open_dir_beneath(ws, rel.parent_path(), false);
    if (!dir) return ModeSet::Failed;
    platform::OwnedFd file(
        ::openat(dir->get(), rel.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return ModeSet::Failed;
    if ((st.st_mode & 07777) == mode) return ModeSet::Done;
    nlink_t others = st.st_nlink;
    if (struct stat own{}; !own_name.empty() && ::lstat(own_name.c_str(), &own) == 0 &&
                           own.st_dev == st.st_dev && own.st_ino == st.st_ino)
        --others;
    if (others > 1) return ModeSet::OtherNames;
    // A descriptor opened for its path only cannot take a mode itself; its name under /proc
    // reaches that very file, whatever has since been put at `p`.
    const auto held = "/proc/self/fd/" + std::to_string(file.get());
    if (::chmod(held.c_str(), mode) != 0) return ModeSet::Failed;
    return ::fstat(file.get(), &st) == 0 && (st.st_mode & 07777) == mode ? ModeSet::Done
                                                                         : ModeSet::Failed;
}

// Whether a folder on the way to `p` is a link or no folder at all now: nothing is written or
// read through it.
bool through_other(const fs::path& ws, const std::string& p) {
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        struct stat st {};
        if (::lstat((ws / p.substr(0, slash)).c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) return true;
    }
    return false;
}

bool WayLooks::through_other(const std::string& p) {
    for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        const std::string_view folder(p.data(), slash);
        auto it = seen_.find(folder);
        if (it == seen_.end()) {
            struct stat st {};
            const Seen seen = ::lstat((ws_ / folder).c_str(), &st) != 0 ? Seen::Missing
                              : S_ISDIR(st.st_mode)                     ? Seen::Folder
                                                                        : Seen::Other;
            it = seen_.emplace(std::string(folder), seen).first;
        }
        if (it->second == Seen::Missing) return false;
        if (it->second == Seen::Other) return true;
    }
    return false;
}

// Writes `bytes` over the regular file `at` (no link followed), keeping its mode: beside it, then
// renamed over it, so that it is never half there.
bool write_in_place(const fs::path& at, const std::string& bytes) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    auto tmp = write_temp_path(at, "eol");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool good = platform::write_all(fd, bytes) == 0 && ::fchmod(fd, st.st_mode & 07777) == 0;
    good = ::close(fd) == 0 && good;
    if (!good || ::rename(tmp.c_str(), at.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// A regular file opened for reading without following a link or waiting on a FIFO, with its
// size; -1 for anything else.
int open_regular(const fs::path& p, off_t& size) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = st.st_size;
    return fd;
}

// Reads exactly `n` bytes (fewer only at an error or the end: false).
bool read_exact(int fd, char* to, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::read(fd, to, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Whether two regular files hold the same bytes: their sizes first, then their bytes side by side
// a piece at a time, up to the first difference. Neither is held whole.
bool same_bytes(const fs::path& a, const fs::path& b) {
    off_t na = 0, nb = 0;
    int fa = open_regular(a, na);
    if (fa < 0) return false;
    int fb = open_regular(b, nb);
    if (fb < 0) {
        ::close(fa);
        return false;
    }
    bool same = na == nb;
    // Buffers of the file's size up to a piece, not zeroed: a restore compares thousands of
    // small files, and two zeroed pieces each (fresh pages every time) cost far more than the
    // reading.
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    const std::size_t room =
        same ? static_cast<std::size_t>(std::min<off_t>(off_t(kPiece), na)) : 0;
    auto x = std::make_unique_for_overwrite<char[]>(room);
    auto y = std::make_unique_for_overwrite<char[]>(room);
    for (off_t at = 0; same && at < na;) {
        auto want = static_cast<std::size_t>(std::min<off_t>(off_t(kPiece), na - at));
        same = read_exact(fa, x.get(), want) && read_exact(fb, y.get(), want) &&
               std::memcmp(x.get(), y.get(), want) == 0;
        at += off_t(want);
    }
    ::close(fa);
    ::close(fb);
    return same;
}

// The size of a regular file, without following a link; none for anything else.
std::optional<off_t> regular_size(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_size;
}

// Whether the path stands now as the record has it. With `bytes` false a file is judged by its
// kind, mode and size alone: for one whose bytes were just compared or written from the copy.
bool as_recorded(const fs::path& ws, const std::string& p, const RecordedPath& r, bool bytes) {
    if (r.kind != RecordedPath::Kind::Other && through_other(ws, p)) return false;
    struct stat st {};
    const bool there = ::lstat((ws / p).c_str(), &st) == 0;
    switch (r.kind) {
        case RecordedPath::Kind::Absent:
            return !there;
        case RecordedPath::Kind::Other:
            return true;
        case RecordedPath::Kind::Link: {
            if (!there || !S_ISLNK(st.st_mode)) return false;
            std::error_code ec;
            return fs::read_symlink(ws / p, ec).string() == r.target && !ec;
        }
        case RecordedPath::Kind::File: {
            if (!there || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != r.mode) return false;
            if (regular_size(r.copy) != st.st_size) return false;
            return !bytes || same_bytes(ws / p, r.copy);
        }
    }
    return false;
}

// Puts one path back as recorded: written beside its place and renamed over it, so that a file
// is never half there. A file whose size differs from the copy's is written without reading it;
// one of the same size is read once, to leave it alone when its bytes are right.
bool put_path_back(const fs::path& ws, const std::string& p, const RecordedPath& r) {
    if (r.kind != RecordedPath::Kind::Other && through_other(ws, p)) return false;
    const fs::path at = ws / p;
    std::error_code ec;
    struct stat st {};
    const bool there = ::lstat(at.c_str(), &st) == 0;
    if (r.kind == RecordedPath::Kind::Other) return true;
    if (r.kind == RecordedPath::Kind::Absent) {
        if (!there) return true;
        if (S_ISDIR(st.st_mode)) return fs::remove_all(at, ec), !ec;
        return ::unlink(at.c_str()) == 0;
    }
    if (r.kind == RecordedPath::Kind::Link && as_recorded(ws, p, r)) return true;
    if (r.named) {
        // The file itself takes its name back; nothing of it is copied.
        struct stat kept {};
        if (::lstat(r.copy.c_str(), &kept) != 0) return false;
        if (!(there && st.st_dev == kept.st_dev && st.st_ino == kept.st_ino)) {
            fs::create_directories(at.parent_path(), ec);
            if (there && S_ISDIR(st.st_mode)) fs::remove_all(at, ec);
            auto tmp = write_temp_path(at, "undo");
            if (::link(r.copy.c_str(), tmp.c_str()) != 0) return false;
            if (::rename(tmp.c_str(), at.c_str()) != 0) {
                ::unlink(tmp.c_str());
                return false;
            }
        }
        // Its mode as it was, where a step gave it another.
        return (kept.st_mode & 07777) == r.mode || r.mode == 0 ||
               chmod_beneath(ws, p, r.mode, r.copy) == ModeSet::Done;
    }
    // The content may be right with only the mode changed.
    if (there && r.kind == RecordedPath::Kind::File && S_ISREG(st.st_mode) &&
        regular_size(r.copy) == st.st_size && same_bytes(at, r.copy)) {
        if ((st.st_mode & 07777) == r.mode) return true;
        // A file with other names keeps its mode: a new file with the recorded bytes and mode
        // takes this name instead, and the other names keep what they have.
        if (st.st_nlink <= 1) return chmod_beneath(ws, p, r.mode) == ModeSet::Done;
    }
    fs::create_directories(at.parent_path(), ec);
    if (there && S_ISDIR(st.st_mode)) fs::remove_all(at, ec);
    auto tmp = write_temp_path(at, "undo");
    if (r.kind == RecordedPath::Kind::Link) {
        if (::symlink(r.target.c_str(), tmp.c_str()) != 0) return false;
    } else {
        int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) return false;
        auto c = platform::copy_regular_file(r.copy, out, kRecordLimit);
        bool good = c.ok() && ::fchmod(out, r.mode) == 0;
        good = ::close(out) == 0 && good;
        if (!good) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (::rename(tmp.c_str(), at.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// The blob each of `paths` (from the top) has in the checkpoint's commit or its untracked files.
std::map<std::string, std::string> checkpoint_blobs(const fs::path& root, const std::string& cp,
                                                    bool has_untracked,
                                                    const std::set<std::string>& paths,
                                                    const GitOptions& go) {
    std::map<std::string, std::string> out;
    for (const auto& tree : {cp, cp + "^3"}) {
        if (tree != cp && !has_untracked) continue;
        auto listed = run_git(root, {"ls-tree", "-r", "-z", "--full-tree", tree}, raw_copy(go));
        if (!listed) continue;
        for (const auto& entry : nul_split(listed.value())) {
            auto tab = entry.find('\t');
            auto sp = entry.rfind(' ', tab);
            if (tab == std::string::npos || sp == std::string::npos) continue;
            auto path = entry.substr(tab + 1);
            if (paths.count(path) && !entry.starts_with("120000 "))
                out[path] = entry.substr(sp + 1, tab - sp - 1);
        }
    }
    return out;
}

// The checkpoint's files (from the top, each with its digest at create) that held the bytes they
// had at create once the checkpoint was applied, and that a later step had git write again: where
// git reads the file as the checkpoint's content still, it gets those bytes back (the stored blob
// in either line-ending form, or the record's copy, whichever has the digest). A file the
// changes made since changed reads otherwise and is left as they made it.
void put_checkpoint_bytes_again(const fs::path& root, const std::string& cp, bool has_untracked,
                                const std::map<std::string, std::string>& exact, const Record& rec,
                                const GitOptions& go) {
    if (exact.empty()) return;
    std::vector<std::string> paths;
    for (const auto& [p, digest] : exact) paths.push_back(p);
    auto now = hash_listed_files(root, paths, nullptr);
    if (!now) return;
    std::set<std::string> moved;
    for (const auto& [p, digest] : exact) {
        auto d = now->find(p);
        if (d == now->end() || d->second == digest || !regular_size(root / p)) continue;
        moved.insert(p);
    }
    if (moved.empty()) return;
    const auto blob_of = checkpoint_blobs(root, cp, has_untracked, moved, go);
    std::vector<std::string> order(moved.begin(), moved.end());
    std::vector<std::string> ids;
    std::map<std::string, std::string> seen;  // path → the blob git reads it as now
    auto hashed = hash_paths(root, order, go);
    if (!hashed) return;
    for (std::size_t i = 0; i < order.size(); ++i) seen[order[i]] = hashed.value()[i];
    for (const auto& [p, blob] : blob_of)
        if (seen[p] == blob) ids.push_back(blob);
    auto blobs = read_blobs(root, ids, go);
    for (const auto& [p, blob] : blob_of) {
        if (seen[p] != blob || through_other(root, p)) continue;
        const auto& want = exact.at(p);
        bool done = false;
        if (blobs)
            if (auto b = blobs->find(blob); b != blobs->end())
                for (const auto& form : line_ending_forms(b->second))
                    if (text_digest(form) == want) {
                        done = write_in_place(root / p, form);
                        break;
                    }
        if (done) continue;
        auto r = rec.paths.find(p);
        if (r == rec.paths.end() || r->second.kind != RecordedPath::Kind::File || r->second.guarded)
            continue;
        auto bytes = platform::read_regular_file(r->second.copy, std::size_t(64) << 20);
        if (bytes && text_digest(bytes.value()) == want) write_in_place(root / p, bytes.value());
    }
}

BytesCheck check_checkpoint_bytes(const fs::path& workspace, const fs::path& root,
                                  const std::string& file_hashes,
                                  const std::set<std::string>& held_top, const std::string& cp,
                                  bool cp_has_untracked, Restore& rs, const CancelFlag& cancel) {
    // The integrity check, against the hashes taken at the checkpoint. A file whose bytes git
    // wrote otherwise (its line-ending conversion, a filter) but that the record holds with the
    // checkpoint's very digest gets those bytes: the tree held exactly the checkpoint's file.
    BytesCheck out;
    auto& report = out.report;
    auto& exact = out.exact;
    auto& exact_digest = out.exact_digest;
    auto& kept_since = out.kept_since;
    auto& stored_modes = out.modes;
    auto stored = zv::parse_json_bounded<json>(file_hashes);
    if (stored.is_object())
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (it.value().is_string()) out.digests[it.key()] = it.value().get<std::string>();
    if (stored.is_object() && !stored.empty()) {
        if (auto m = stored.find(""); m != stored.end() && m->is_object())
            if (auto inner = m->find("modes"); inner != m->end() && inner->is_object())
                for (auto it = inner->begin(); it != inner->end(); ++it)
                    if (it.value().is_number_unsigned())
                        stored_modes[it.key()] = it.value().get<unsigned>() & 07777;
        // Only the files the checkpoint recorded are compared: those are the ones read.
        std::vector<std::string> recorded;
        for (auto it = stored.begin(); it != stored.end(); ++it)
            if (it.value().is_string()) recorded.push_back(it.key());
        // A name that is not UTF-8 stands in the record with U+FFFD for its odd bytes (the
        // record is JSON): it is looked for on disk by that form, every name of that form
        // compared, and named as it is there.
        std::map<std::string, std::vector<std::string>> real_of;
        NamesOnDisk names(workspace);
        for (const auto& k : recorded)
            if (k.find("\xEF\xBF\xBD") != std::string::npos)
                if (auto c = names.candidates(k); !c.empty()) real_of[k] = std::move(c);
        std::vector<std::string> listed = recorded;
        for (const auto& [k, reals] : real_of)
            listed.insert(listed.end(), reals.begin(), reals.end());
        auto now = hash_listed_files(workspace, listed, &cancel);
        std::map<std::string, std::string> current =
            now ? std::move(now.value()) : std::map<std::string, std::string>{};
        std::map<std::string, std::string> chosen;  // the candidate each key stands for
        for (auto& [k, reals] : real_of) {
            const auto want = stored.find(k);
            const std::string expected =
                want != stored.end() && want->is_string() ? want->get<std::string>() : "";
            std::string pick;
            for (const auto& real : reals) {
                auto f = current.find(real);
                if (f == current.end()) continue;
                if (pick.empty() || f->second == expected) pick = real;
                if (f->second == expected) break;
            }
            if (pick.empty()) continue;
            chosen[k] = pick;
            current[k] = current[pick];
        }
        auto on_disk = [&](const std::string& k) {
            auto r = chosen.find(k);
            return r == chosen.end() ? k : r->second;
        };
        const fs::path rel = fs::path(workspace).lexically_relative(root);
        auto top_of = [&](const std::string& k) {
            return (rel == "." ? fs::path(on_disk(k)) : rel / on_disk(k))
                .lexically_normal()
                .string();
        };
        // The digests of the files the checkpoint does not hold only say whether they changed
        // since: such a file is named as kept, never written.
        std::map<std::string, std::string> checkpoints_own;  // key → digest at create
        for (auto it = stored.begin(); it != stored.end(); ++it) {
            if (!it.value().is_string()) continue;
            const auto want = it.value().get<std::string>();
            if (held_top.count(top_of(it.key()))) {
                // One no stash could hold, changed since, stays as the user has it (named apart).
                if (!rs.kept_as_is.count(top_of(it.key()))) checkpoints_own[it.key()] = want;
                continue;
            }
            auto found = current.find(it.key());
            if (found == current.end() || found->second != want) {
                kept_since.push_back(on_disk(it.key()));
                continue;
            }
            // Its mode moved since (one git does not count, or a file made executable).
            struct stat st {};
            if (::lstat((workspace / on_disk(it.key())).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
            const auto was = stored_modes.find(it.key());
            if (was != stored_modes.end() ? was->second != (st.st_mode & 07777)
                                          : (st.st_mode & 0111) != 0)
                kept_since.push_back(on_disk(it.key()));
        }
        // A link the checkpoint held that git wrote back as a file holding its target (where the
        // repository has links off, core.symlinks=false) is made a link again: its digest says
        // it was one.
        for (const auto& [key, want] : checkpoints_own) {
            auto found = current.find(key);
            if (found == current.end() || found->second == want) continue;
            const auto at = fs::path(workspace) / on_disk(key);
            struct stat st {};
            if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                // A checkpoint made before links had digests of their own holds a link as the
                // digest of its target's text.
                std::error_code ec;
                auto target = fs::read_symlink(at, ec);
                if (!ec && text_digest(target.string()) == want) current[key] = want;
                continue;
            }
            if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096)
                continue;
            auto text = platform::read_regular_file(at, 4096);
            if (!text || text.value().empty() || link_digest(text.value()) != want) continue;
            const auto tmp = write_temp_path(at, "link");
            if (::symlink(text.value().c_str(), tmp.c_str()) == 0 &&
                ::rename(tmp.c_str(), at.c_str()) == 0)
                current[key] = want;
            else
                ::unlink(tmp.c_str());  // named below as a mismatch
        }
        for (const auto& [key, want] : checkpoints_own) {
            auto found = current.find(key);
            if (found != current.end() && found->second == want) continue;
            auto r = rs.rec.paths.find(top_of(key));
            if (r == rs.rec.paths.end() || r->second.kind != RecordedPath::Kind::File) continue;
            auto digest = hash_listed_files(rs.rec.folder, {r->second.copy.filename().string()});
            if (digest && digest->size() == 1 && digest->begin()->second == want &&
                put_path_back(root, r->first, r->second))
                current[key] = want;
        }
        // A file whose bytes differ only by what git converts when it writes (line endings under
        // core.autocrlf or an eol attribute) gets the bytes the checkpoint had on disk: the
        // stored blob, or it with CRLF line endings, whichever has the digest taken at create.
        // Nothing else passes: a file is checked against that digest, never against the entry.
        {
            std::map<std::string, std::string> differing;  // path from the top → key
            for (const auto& [key, want] : checkpoints_own) {
                auto found = current.find(key);
                if (found == current.end() || found->second == want) continue;
                struct stat st {};
                if (::lstat((fs::path(workspace) / on_disk(key)).c_str(), &st) != 0 ||
                    !S_ISREG(st.st_mode))
                    continue;
                differing[top_of(key)] = key;
            }
            if (!differing.empty()) {
                std::map<std::string, std::string> blob_of;
                for (const auto& tree : {cp, cp + "^3"}) {
                    if (tree != cp && !cp_has_untracked) continue;
                    for (const auto& entry :
                         raw_list(root, {"ls-tree", "-r", "-z", "--full-tree", tree}, rs.cleanup)) {
                        auto tab = entry.find('\t');
                        auto sp = entry.rfind(' ', tab);
                        if (tab == std::string::npos || sp == std::string::npos) continue;
                        auto path = entry.substr(tab + 1);
                        if (differing.count(path) && !entry.starts_with("120000 "))
                            blob_of[path] = entry.substr(sp + 1, tab - sp - 1);
                    }
                }
                std::vector<std::string> ids;
                for (const auto& [path, blob] : blob_of) ids.push_back(blob);
                auto blobs = read_blobs(root, ids, rs.cleanup);
                for (const auto& [path, blob] : blob_of) {
                    auto bytes = blobs ? blobs->find(blob) : decltype(blobs->find(blob))();
                    if (!blobs || bytes == blobs->end()) continue;
                    const auto& key = differing[path];
                    const auto& want = checkpoints_own[key];
                    for (const auto& form : line_ending_forms(bytes->second))
                        if (text_digest(form) == want && !through_other(root, path) &&
                            write_in_place(root / path, form)) {
                            current[key] = want;
                            break;
                        }
                }
            }
        }
        std::size_t total = 0, matched = 0;
        std::vector<std::string> lines;
        for (const auto& [key, expected] : checkpoints_own) {
            ++total;
            auto found = current.find(key);
            if (found == current.end())
                lines.push_back(
                    fmt::format("❌  {}: file missing after restore", quoted_name(on_disk(key))));
            else if (found->second != expected)
                lines.push_back(fmt::format("❌  {}: hash mismatch (expected {}, got {})",
                                            quoted_name(on_disk(key)), expected, found->second));
            else {
                ++matched;
                exact.insert(top_of(key));
                exact_digest[top_of(key)] = expected;
            }
        }
        if (!lines.empty()) {
            std::string joined_lines;
            for (std::size_t i = 0; i < lines.size(); ++i)
                joined_lines += (i ? "\n" : "") + lines[i];
            report =
                fmt::format("\n\n⚠️  Integrity check: {}/{} files match, {} mismatch(es):\n{}",
                            matched, total, lines.size(), joined_lines);
        }
    }
    return out;
}

void keep_bytes_and_modes(const fs::path& workspace, const fs::path& root, const std::string& cp,
                          bool cp_has_untracked, const std::set<std::string>& held_top,
                          const PutBack& back, BytesCheck& check, Restore& rs) {
    // Files git holds as the same content as before the restore (its conversions of line endings,
    // a large-file pointer) keep the bytes and the mode they had: the user's settings decide what
    // git writes, and a restore leaves such a file as the user had it.
    std::vector<const std::pair<const std::string, RecordedPath>*> files;
    for (const auto& entry : rs.rec.paths)
        if (entry.second.kind == RecordedPath::Kind::File && !check.exact.count(entry.first))
            files.push_back(&entry);
    // First the files that hold the same bytes as before, each on its own path: a few threads
    // share the list, since a restore of many changed files reads and renames every one of them.
    std::vector<char> settled(files.size(), 0);
    on_a_few_threads(files.size(), [&](std::size_t i) {
        const auto& [p, r] = *files[i];
        if (!as_recorded(root, p, r)) return;
        settled[i] = 1;
        // The same bytes git wrote anew: the very file the user had takes its name back.
        struct stat now {
        }, was{};
        if (r.named && ::lstat((root / p).c_str(), &now) == 0 &&
            ::lstat(r.copy.c_str(), &was) == 0 &&
            (now.st_dev != was.st_dev || now.st_ino != was.st_ino))
            put_path_back(root, p, r);
    });
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (settled[i]) continue;
        const auto& [p, r] = *files[i];
        struct stat st {};
        if (::lstat((root / p).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Its other bits as the user had them; whether it is executable as the checkpoint has
        // it (git set that from the checkpoint's entry).
        const mode_t mode = (st.st_mode & 0100) == (r.mode & 0100) ? r.mode : (st.st_mode & 07777);
        const fs::path own = r.named ? r.copy : fs::path();
        if (same_bytes(root / p, r.copy)) {
            chmod_beneath(root, p, mode, own);
            continue;
        }
        auto was = run_git(root, {"hash-object", "--path=" + p, "--", r.copy.string()}, rs.writing);
        auto now = run_git(root, {"hash-object", "--", p}, rs.writing);
        if (was && now && was.value() == now.value() && put_path_back(root, p, r))
            chmod_beneath(root, p, mode, own);
    }
    // Putting a change back on top writes its file again through git's conversions, even where
    // the change is the checkpoint's own: the checkpoint's files that held its bytes get them
    // again, where git still reads them as the checkpoint's content.
    put_checkpoint_bytes_again(root, cp, cp_has_untracked, check.exact_digest, rs.rec, rs.cleanup);
    const fs::path ws_rel = fs::path(workspace).lexically_relative(root);
    auto top_path = [&](const std::string& k) {
        return (ws_rel == "." ? fs::path(k) : ws_rel / k).lexically_normal().string();
    };
    // git keeps only "executable or not": the mode a file had at the checkpoint comes back with
    // its bytes, on the checkpoint's own files whose mode was not changed since.
    for (auto it = check.modes.begin(); it != check.modes.end();)
        if (!held_top.count(top_path(it->first)) || back.mode_since.count(top_path(it->first)))
            it = check.modes.erase(it);
        else
            ++it;
    if (!check.modes.empty()) {
        std::vector<std::string> paths;
        for (const auto& [p, mode] : check.modes) paths.push_back(p);
        auto digests = hash_listed_files(workspace, paths, nullptr);
        std::vector<std::string> unset, shared;
        for (const auto& [p, mode] : check.modes) {
            auto d = digests ? digests->find(p) : decltype(digests->find(p))();
            auto want = check.digests.find(p);
            // A file whose bytes are not the checkpoint's is named by the check above.
            if (!digests || d == digests->end() || want == check.digests.end() ||
                d->second != want->second)
                continue;
            const auto r = rs.rec.paths.find(top_path(p));
            const fs::path own =
                r != rs.rec.paths.end() && r->second.named ? r->second.copy : fs::path();
            switch (chmod_beneath(workspace, p, static_cast<mode_t>(mode), own)) {
                case ModeSet::Done:
                    break;
                case ModeSet::Failed:
                    unset.push_back(p);
                    break;
                case ModeSet::OtherNames:
                    shared.push_back(p);
                    break;
            }
        }
        if (!unset.empty())
            check.report += fmt::format(
                "\n\n⚠️ The mode these files had at the checkpoint could not be "
                "given back: {}",
                joined(unset));
        if (!shared.empty())
            check.report += fmt::format(
                "\n\n⚠️ The mode these files had at the checkpoint was not given back, since "
                "each has other names (hard links) that may lie outside the project, and a "
                "mode changes every name of a file: {}",
                joined(shared));
    }

    // The files changed since as uncommitted work are named with the changes put back.
    std::erase_if(check.kept_since,
                  [&](const std::string& p) { return back.since.count(top_path(p)) > 0; });
}
}  // namespace restore_parts
}  // namespace zv::tools
