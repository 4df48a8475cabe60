// checkpoint record: what the work tree and the index held before a restore changed anything,
// copied into a private folder inside the repository's git folder and described on disk, so that
// a failure, a cancel or a kill is undone from it, never from HEAD. It writes only in that folder
// and the account's note of it; undoing writes the recorded paths and the index, nothing else.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "persistence/timestamp.hpp"
#include "platform/fd_io.hpp"
#include "platform/file_door.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "runtime/json_bounded.hpp"
#include "tools/files/checkpoint_restore_parts.hpp"
#include "tools/read_guard.hpp"
#include "tools/write_gate.hpp"

namespace zv::tools {
namespace fs = std::filesystem;

std::optional<fs::path> restores_folder() {
    auto profile = platform::profile_dir();
    if (!profile) return std::nullopt;
    return *profile / ".zorvinta" / "restores";
}

namespace restore_parts {

using platform::write_temp_path;

using nlohmann::json;

// The repository's index, read as the file it is (regular, within a bound counted as read).
// Nothing where there is none; an error text where it cannot be kept.
Result<std::optional<SavedIndex>, std::string> save_index(const fs::path& p,
                                                          const CancelFlag& cancel) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return std::optional<SavedIndex>();
    auto bytes = platform::read_regular_file(p, kIndexLimit, &cancel);
    if (!bytes) return err(bytes.error().describe(p.string()));
    SavedIndex s;
    s.bytes = std::move(bytes).value();
    s.times[0] = st.st_atim;
    s.times[1] = st.st_mtim;
    return std::optional<SavedIndex>(std::move(s));
}

bool write_bytes_atomically(const fs::path& p, const SavedIndex& saved) {
    const auto& bytes = saved.bytes;
    auto tmp = write_temp_path(p, "restore");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = platform::write_all(fd, bytes) == 0;
    ok = ::close(fd) == 0 && ok;
    std::error_code ec;
    if (ok) ::utimensat(AT_FDCWD, tmp.c_str(), saved.times, 0);
    if (ok) fs::rename(tmp, p, ec);
    if (!ok || ec) fs::remove(tmp, ec);
    return ok && !ec;
}

// `~/.zorvinta/restores/<token>` (see restores_folder): the account's own note that the record
// with this token is one the program made. A record found in a repository without it (an unpacked
// archive can hold any file under `.git`) is never acted on: what it names could be any file the
// account can write.
std::optional<fs::path> restore_marker(std::string_view token) {
    if (!is_checkpoint_id(token)) return std::nullopt;
    auto folder = restores_folder();
    if (!folder) return std::nullopt;
    return *folder / std::string(token);
}

// Writes the account's note for `token`, naming `folder`, unless it is there already.
Status<std::string> write_marker(std::string_view token, const fs::path& folder) {
    auto marker = restore_marker(token);
    if (!marker) return err(std::string("the account's folder is not known"));
    if (fs::exists(fs::symlink_status(*marker))) return ok();
    std::error_code ec;
    fs::create_directories(marker->parent_path(), ec);
    int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(fmt::format("'{}': {}", marker->string(), std::strerror(errno)));
    bool good = platform::write_all(fd, folder.string()) == 0;
    good = ::close(fd) == 0 && good;
    if (!good) return err(fmt::format("'{}': cannot be written", marker->string()));
    return ok();
}

Record::~Record() {
    std::error_code ec;
    if (!folder.empty() && !keep) {
        fs::remove_all(folder, ec);
        if (auto marker = restore_marker(token)) fs::remove(*marker, ec);
    }
    if (lock_fd >= 0) ::close(lock_fd);
}

// Takes the lock of the record in `folder` for this process (kept until the process ends or the
// descriptor is closed); -1 when another process holds it.
int record_lock(const fs::path& folder) {
    int fd = ::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Status<std::string> copy_aside(const fs::path& from, const fs::path& to, const CancelFlag& cancel) {
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(fmt::format("'{}': {}", to.string(), std::strerror(errno)));
    platform::ReadOptions ro;
    ro.no_follow = true;
    auto copied = platform::copy_regular_file(from, fd, kRecordLimit, &cancel, ro);
    bool closed = ::close(fd) == 0;
    if (!copied) return err(copied.error().describe(from.string()));
    if (!closed) return err(fmt::format("'{}': {}", to.string(), std::strerror(errno)));
    return ok();
}

Status<std::string> take_record(const fs::path& ws, const fs::path& git_dir,
                                const std::set<std::string>& paths, Record& rec,
                                const CancelFlag& cancel, const std::set<std::string>& judged,
                                const std::map<std::string, std::string>& closed_before) {
    std::string tmpl = (git_dir / "zv-restore-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        return err(fmt::format("cannot make a folder in '{}': {}", git_dir.string(),
                               std::strerror(errno)));
    rec.folder = tmpl;
    rec.lock_fd = record_lock(rec.folder);
    rec.token = persistence::new_uuid();
    // Which files the read guard closes, judged before the account's note below is written: the
    // guard looks at its places again while one of them changed within the clock's last tick,
    // and the note changes the assistant's own folder.
    std::map<std::string, std::string> closed;
    {
        const ReadGuard guard;  // the places looked up once for the record
        RealFolders folders;
        for (const auto& p : paths) {
            if (cancel.is_cancelled()) return err(std::string("cancelled"));
            if (judged.count(p)) {
                if (auto why = closed_before.find(p); why != closed_before.end())
                    closed.emplace(p, why->second);
            } else if (auto why = left_out_of_copies(ws, p, guard, folders)) {
                closed.emplace(p, *why);
            }
        }
    }
    // Noted before anything is copied: a record cut off before its manifest is known at the
    // next start as this account's, and only then removed.
    if (auto noted = write_marker(rec.token, rec.folder); !noted) return noted;
    std::size_t n = 0;
    for (const auto& p : paths) {
        if (cancel.is_cancelled()) return err(std::string("cancelled"));
        RecordedPath r;
        const fs::path at = ws / p;
        struct stat st {};
        const bool there = ::lstat(at.c_str(), &st) == 0;
        if (there) {
            r.dev = st.st_dev;
            r.ino = st.st_ino;
        }
        if (!there) {
            if (errno != ENOENT && errno != ENOTDIR)
                return err(fmt::format("'{}': {}", p, std::strerror(errno)));
            r.kind = RecordedPath::Kind::Absent;
            for (auto up = fs::path(p).parent_path(); !up.empty(); up = up.parent_path()) {
                struct stat ust {};
                if (::lstat((ws / up).c_str(), &ust) == 0) break;
                rec.new_folders.insert(up.string());
            }
        } else if (S_ISREG(st.st_mode)) {
            r.kind = RecordedPath::Kind::File;
            r.mode = st.st_mode & 07777;
            r.copy = rec.folder / std::to_string(n++);
            if (auto why = closed.find(p); why != closed.end()) {
                r.named = r.guarded = true;
                if (::link(at.c_str(), r.copy.c_str()) != 0)
                    return err(fmt::format(
                        "'{}' ({}) can be set aside only under another name of itself, never as "
                        "a copy of its bytes, and that failed: {}",
                        p, why->second, std::strerror(errno)));
            } else if (::link(at.c_str(), r.copy.c_str()) == 0) {
                // The file itself under a second name, not a copy: git never writes a file in
                // place (it removes it and makes a new one), so the name keeps the bytes as they
                // were, and an undo gives the path back the very file, its inode, its other
                // names, its times and whatever process still writes to it. Costs nothing.
                r.named = true;
            } else {
                const int link_error = errno;
                // Judged again where its bytes would be copied: the file may be another by now.
                if (auto why = left_out_of_copies(ws, p, ReadGuard()))
                    return err(fmt::format(
                        "'{}' ({}) can be set aside only under another name of itself, never as "
                        "a copy of its bytes, and that failed: {}",
                        p, *why, std::strerror(link_error)));
                if (auto c = copy_aside(at, r.copy, cancel); !c) return c;
            }
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            r.kind = RecordedPath::Kind::Link;
            r.target = fs::read_symlink(at, ec).string();
            if (ec) return err(fmt::format("'{}': {}", p, ec.message()));
        } else {
            r.kind = RecordedPath::Kind::Other;
        }
        rec.paths.emplace(p, std::move(r));
    }
    return ok();
}

// ---- The record on disk, for the next start ----

// The record's description, beside its copies: written once the record is whole (before the
// restore changes anything) and again as the restore goes on, so that a restore ended by a kill,
// a crash or a power cut is found at the next start and undone from it. Paths are kept as hex of
// their bytes: a name need not be UTF-8.
constexpr const char* kIndexCopyName = "index";
// The most a record's description may hold: a restore whose record would be larger is refused
// before it changes anything, and nothing larger is read back.
constexpr std::size_t kManifestLimit = std::size_t(16) << 20;

std::string hex_of(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// ".git" in any letter case: a folder git keeps its own files in on a system that folds case.
bool is_git_folder_name(std::string_view name) {
    if (name.size() != 4 || name[0] != '.') return false;
    for (std::size_t i = 1; i < 4; ++i)
        if ((name[i] | 0x20) != "git"[i - 1]) return false;
    return true;
}

std::optional<std::string> bytes_of(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// "recorded": nothing is known to be changed yet beyond what the record can undo; "finished": the
// tree holds the restore's result and only the clean-up was left; "kept": the restore failed, its
// undo left files different, and the answer said where the record's copies are.
Status<std::string> write_manifest(const Record& rec, const fs::path& ws,
                                   const std::string& auto_name, const std::string& saved_commit,
                                   std::string_view state) {
    // The two lists hold an entry for every path the restore may touch, thousands of them: they
    // are written as text, each string through the JSON writer, where building them as objects
    // cost more than the steps they describe.
    auto quoted = [](std::string_view text) { return json(text).dump(); };
    std::string paths = "[";
    for (const auto& [p, r] : rec.paths) {
        const char* kind = r.kind == RecordedPath::Kind::File    ? "file"
                           : r.kind == RecordedPath::Kind::Link  ? "link"
                           : r.kind == RecordedPath::Kind::Other ? "other"
                                                                 : "absent";
        if (paths.size() > 1) paths += ',';
        paths += fmt::format(R"({{"path":"{}","kind":"{}","mode":{})", hex_of(p), kind,
                             static_cast<unsigned>(r.mode));
        if (r.kind == RecordedPath::Kind::Link) paths += fmt::format(R"(,"target":"{}")", hex_of(r.target));
        if (r.kind == RecordedPath::Kind::File)
            paths += R"(,"copy":)" + quoted(r.copy.filename().string());
        if (r.named) paths += R"(,"named":true)";
        paths += '}';
    }
    paths += ']';
    std::string folders = "[";
    for (const auto& f : rec.new_folders) {
        if (folders.size() > 1) folders += ',';
        folders += '"' + hex_of(f) + '"';
    }
    folders += ']';
    std::string written = "[";
    for (const auto& [p, w] : rec.written) {
        if (written.size() > 1) written += ',';
        written += fmt::format(
            R"({{"path":"{}","kind":{},"dev":{},"ino":{},"mode":{},"size":{},"digest":{}}})",
            hex_of(p), static_cast<int>(w.kind), w.dev, w.ino, w.mode, w.size, quoted(w.digest));
    }
    written += ']';
    json m = {{"state", state},
              {"step", rec.step},
              {"step_done", rec.step_done},
              {"head", rec.head},
              {"head_ref", rec.head_ref},
              {"checkpoint", rec.checkpoint},
              {"token", rec.token},
              {"work_tree", hex_of(ws.string())},
              {"auto_save", auto_name},
              {"auto_save_commit", saved_commit}};
    if (rec.index_written) m["index_written"] = *rec.index_written;
    if (rec.index_path) {
        m["index_path"] = hex_of(rec.index_path->string());
        m["index_kept"] = rec.index.has_value();
        if (rec.index)
            m["index_times"] = {rec.index->times[0].tv_sec, rec.index->times[0].tv_nsec,
                                rec.index->times[1].tv_sec, rec.index->times[1].tv_nsec};
    }
    // The account's note first, then the index copy: a manifest is only ever beside everything
    // it names.
    if (auto noted = write_marker(rec.token, rec.folder); !noted) return noted;
    const auto index_copy = rec.folder / kIndexCopyName;
    if (rec.index && !fs::exists(fs::symlink_status(index_copy))) {
        int fd =
            ::open(index_copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return err(fmt::format("'{}': {}", index_copy.string(), std::strerror(errno)));
        bool good = platform::write_all(fd, rec.index->bytes) == 0 && ::fsync(fd) == 0;
        good = ::close(fd) == 0 && good;
        if (!good) return err(fmt::format("'{}': cannot be written", index_copy.string()));
    }
    auto text = m.dump();
    text.pop_back();  // the closing brace: the lists follow
    text += R"(,"paths":)" + paths + R"(,"new_folders":)" + folders + R"(,"written":)" + written +
            '}';
    if (text.size() > kManifestLimit)
        return err(fmt::format("the record of the {} paths it would touch is larger than {}",
                               rec.paths.size(), platform::size_text(kManifestLimit)));
    const auto tmp = rec.folder / "record.json.new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return err(fmt::format("'{}': {}", tmp.string(), std::strerror(errno)));
    bool good = platform::write_all(fd, text) == 0 && ::fsync(fd) == 0;
    good = ::close(fd) == 0 && good;
    if (!good || ::rename(tmp.c_str(), (rec.folder / kManifestName).c_str()) != 0)
        return err(fmt::format("'{}': the restore's record cannot be written",
                               (rec.folder / kManifestName).string()));
    return ok();
}

// The record a manifest describes, read back; nothing when the manifest does not read as one.

std::optional<ReadRecord> read_manifest(const fs::path& folder, Record& rec) {
    platform::ReadOptions ro;
    ro.no_follow = true;
    auto text = platform::read_regular_file(folder / kManifestName, kManifestLimit, nullptr, ro);
    if (!text) return std::nullopt;
    auto m = zv::parse_json_bounded<json>(text.value());
    if (!m.is_object()) return std::nullopt;
    try {
        ReadRecord out;
        out.state = m.at("state").get<std::string>();
        rec.token = m.at("token").get<std::string>();
        auto ws = bytes_of(m.at("work_tree").get<std::string>());
        if (!ws) return std::nullopt;
        out.work_tree = *ws;
        out.auto_name = m.value("auto_save", std::string());
        out.saved_commit = m.value("auto_save_commit", std::string());
        // Only paths inside the work tree, as the restore recorded them: never one inside a git
        // folder (this repository's or a nested one's), which git never lists.
        auto in_tree = [](const std::string& p) {
            fs::path rel(p);
            bool fine = !p.empty() && !rel.is_absolute();
            for (const auto& part : rel)
                fine = fine && part != ".." && !part.empty() && !is_git_folder_name(part.string());
            return fine;
        };
        for (const auto& one : m.at("paths")) {
            auto p = bytes_of(one.at("path").get<std::string>());
            if (!p || !in_tree(*p)) return std::nullopt;
            RecordedPath r;
            const auto kind = one.at("kind").get<std::string>();
            r.mode = one.value("mode", 0u) & 07777;
            if (kind == "file") {
                r.kind = RecordedPath::Kind::File;
                auto copy = one.at("copy").get<std::string>();
                if (copy.empty() || copy.find('/') != std::string::npos) return std::nullopt;
                r.copy = folder / copy;
                r.named = one.value("named", false);
            } else if (kind == "link") {
                r.kind = RecordedPath::Kind::Link;
                auto t = bytes_of(one.at("target").get<std::string>());
                if (!t) return std::nullopt;
                r.target = *t;
            } else if (kind == "other") {
                r.kind = RecordedPath::Kind::Other;
            } else {
                r.kind = RecordedPath::Kind::Absent;
            }
            rec.paths.emplace(*p, std::move(r));
        }
        rec.step = m.value("step", std::string());
        rec.step_done = m.value("step_done", false);
        rec.head = m.value("head", std::string());
        rec.head_ref = m.value("head_ref", std::string());
        rec.checkpoint = m.value("checkpoint", std::string());
        if (m.contains("index_written"))
            rec.index_written = m.at("index_written").get<std::string>();
        if (m.contains("written"))
            for (const auto& one : m.at("written")) {
                auto p = bytes_of(one.at("path").get<std::string>());
                if (!p || !in_tree(*p)) return std::nullopt;
                Record::Written w;
                const int kind = one.at("kind").get<int>();
                if (kind < 0 || kind > 3) return std::nullopt;
                w.kind = static_cast<RecordedPath::Kind>(kind);
                w.dev = one.at("dev").get<std::uint64_t>();
                w.ino = one.at("ino").get<std::uint64_t>();
                w.mode = one.at("mode").get<unsigned>();
                w.size = one.at("size").get<std::int64_t>();
                w.digest = one.at("digest").get<std::string>();
                rec.written.emplace(*p, std::move(w));
            }
        for (const auto& f : m.at("new_folders")) {
            auto p = bytes_of(f.get<std::string>());
            if (!p || !in_tree(*p)) return std::nullopt;
            rec.new_folders.insert(*p);
        }
        if (m.contains("index_path")) {
            auto ip = bytes_of(m.at("index_path").get<std::string>());
            if (!ip) return std::nullopt;
            rec.index_path = fs::path(*ip);
            if (m.value("index_kept", false)) {
                auto bytes =
                    platform::read_regular_file(folder / kIndexCopyName, kIndexLimit, nullptr, ro);
                if (!bytes) return std::nullopt;
                SavedIndex si;
                si.bytes = std::move(bytes).value();
                const auto& t = m.at("index_times");
                si.times[0].tv_sec = t.at(0).get<std::int64_t>();
                si.times[0].tv_nsec = t.at(1).get<std::int64_t>();
                si.times[1].tv_sec = t.at(2).get<std::int64_t>();
                si.times[1].tv_nsec = t.at(3).get<std::int64_t>();
                rec.index = std::move(si);
            }
        }
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Status<std::string> Restore::move_aside(const std::vector<std::string>& paths) {
    std::size_t n = 0;
    for (const auto& p : paths) {
        const auto to = rec.folder / fmt::format("aside-{}", n++);
        if (::rename((ws / p).c_str(), to.c_str()) == 0) {
            aside[p] = to;
        } else if (errno == EXDEV) {
            aside[p] = fs::path();
        } else {
            return err(fmt::format("'{}' cannot be moved aside while the checkpoint is applied: {}",
                                   quoted_name(p), std::strerror(errno)));
        }
    }
    return ok();
}

Result<std::vector<std::string>, std::string> Restore::move_back() {
    std::vector<std::string> differ;
    for (auto it = aside.begin(); it != aside.end();) {
        const auto& [p, from] = *it;
        const fs::path at = ws / p;
        const auto r = rec.paths.find(p);
        const fs::path& mine = from.empty() && r != rec.paths.end() ? r->second.copy : from;
        struct stat a {
        }, b{};
        bool same = false;
        if (!mine.empty() && ::lstat(at.c_str(), &a) == 0 && ::lstat(mine.c_str(), &b) == 0) {
            if (S_ISREG(a.st_mode) && S_ISREG(b.st_mode))
                same = same_bytes(at, mine);
            else if (S_ISLNK(a.st_mode) && S_ISLNK(b.st_mode)) {
                std::error_code e1, e2;
                same = fs::read_symlink(at, e1) == fs::read_symlink(mine, e2) && !e1 && !e2;
            }
        } else if (from.empty() && r != rec.paths.end()) {
            same = as_recorded(ws, p, r->second);
        }
        if (!from.empty()) {
            if (::rename(from.c_str(), at.c_str()) != 0)
                return err(fmt::format("'{}' cannot be given its name back: {}", quoted_name(p),
                                       std::strerror(errno)));
        } else if (!same && (r == rec.paths.end() || !put_path_back(ws, p, r->second))) {
            return err(fmt::format("'{}' cannot be given its bytes back", quoted_name(p)));
        }
        if (!same) {
            differ.push_back(p);
            kept_as_is.insert(p);
        }
        it = aside.erase(it);
    }
    return differ;
}

std::vector<std::string> Restore::undo() {
    // A file moved aside takes its name back first: the very file, not a copy of its bytes.
    for (const auto& [p, from] : aside)
        if (!from.empty()) ::rename(from.c_str(), (ws / p).c_str());
    aside.clear();
    std::set<std::string> wrong;
    for (const auto& [p, r] : rec.paths)
        if (!put_path_back(ws, p, r)) wrong.insert(p);
    // Deepest first: a folder the restore made goes once it is empty.
    for (auto it = rec.new_folders.rbegin(); it != rec.new_folders.rend(); ++it) {
        std::error_code ec;
        if (fs::is_empty(ws / *it, ec) && !ec) fs::remove(ws / *it, ec);
    }
    put_index_back();
    // Each file's bytes were compared or written from the copy above: kind, mode and size
    // say whether a later step moved it.
    std::vector<std::string> differ;
    made_anew.clear();
    for (const auto& [p, r] : rec.paths) {
        if (wrong.count(p) || !as_recorded(ws, p, r, false)) {
            differ.push_back(p);
            continue;
        }
        struct stat st {};
        if (r.ino != 0 && r.kind == RecordedPath::Kind::File &&
            ::lstat((ws / p).c_str(), &st) == 0 && (st.st_dev != r.dev || st.st_ino != r.ino))
            made_anew.push_back(p);
    }
    if (rec.index_path) {
        auto now = platform::read_regular_file(*rec.index_path, kIndexLimit);
        const bool same = rec.index ? (now && now.value() == rec.index->bytes) : !now;
        if (!same) differ.push_back(rec.index_path->filename().string() + " (the index)");
    }
    return differ;
}

Record::Written Restore::state_now(const std::string& p,
                                   const std::map<std::string, std::string>* digests,
                                   WayLooks* looks) const {
    Record::Written w;
    struct stat st {};
    if (looks ? looks->through_other(p) : through_other(ws, p)) {
        w.kind = RecordedPath::Kind::Other;
        return w;
    }
    if (::lstat((ws / p).c_str(), &st) != 0) return w;
    w.dev = st.st_dev;
    w.ino = st.st_ino;
    w.mode = st.st_mode & 07777;
    w.size = st.st_size;
    w.kind = S_ISREG(st.st_mode)   ? RecordedPath::Kind::File
             : S_ISLNK(st.st_mode) ? RecordedPath::Kind::Link
                                   : RecordedPath::Kind::Other;
    if (digests)
        if (auto d = digests->find(p); d != digests->end()) w.digest = d->second;
    return w;
}

bool Restore::same_state(const Record::Written& now, const Record::Written& then) {
    if (now.kind != then.kind) return false;
    switch (now.kind) {
        case RecordedPath::Kind::Absent:
            return true;
        case RecordedPath::Kind::Other:
            return false;
        case RecordedPath::Kind::Link:
            return !now.digest.empty() && now.digest == then.digest;
        case RecordedPath::Kind::File:
            return now.dev == then.dev && now.ino == then.ino && now.mode == then.mode &&
                   now.size == then.size && !now.digest.empty() && now.digest == then.digest;
    }
    return false;
}

std::vector<std::string> Restore::recorded_paths() const {
    std::vector<std::string> out;
    for (const auto& [p, r] : rec.paths)
        if (r.kind != RecordedPath::Kind::Other) out.push_back(p);
    return out;
}

std::string Restore::index_digest() const {
    if (!rec.index_path) return {};
    auto bytes = platform::read_regular_file(*rec.index_path, kIndexLimit);
    return bytes ? text_digest(bytes.value()) : std::string();
}

void Restore::advance(std::string next) {
    rec.written.clear();
    const auto paths = recorded_paths();
    auto digests = hash_listed_files(ws, paths, nullptr);
    WayLooks looks(ws);
    for (const auto& p : paths)
        rec.written[p] = state_now(p, digests ? &*digests : nullptr, &looks);
    rec.index_written = index_digest();
    rec.step = std::move(next);
    rec.step_done = false;
    (void)write_manifest(rec, ws, auto_name, saved_commit, "recorded");
}

void Restore::put_index_back() {
    if (!rec.index_path) return;
    if (rec.index)
        write_bytes_atomically(*rec.index_path, *rec.index);
    else
        ::unlink(rec.index_path->c_str());
}

}  // namespace restore_parts
}  // namespace zv::tools
