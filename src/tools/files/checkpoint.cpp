// The checkpoint tool: its context, the git runner, the file hashing, the stash-entry lookup and
// the operations create, list and delete (restore is in checkpoint_restore.cpp). The stash commit
// is built on a temporary copy of the index, so the user's staging is never touched.
#include "tools/files/checkpoint.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "persistence/timestamp.hpp"
#include "platform/git_command.hpp"
#include "platform/openssl_library.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/utf8.hpp"
#include "tools/effect_args.hpp"
#include "tools/files/checkpoint_internal.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/read_guard.hpp"
#include "tools/tool_result_persistence.hpp"
#include "tools/write_gate.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string hex_digest(const unsigned char* md, unsigned len) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::mutex context_mu;  // guards context
std::optional<CheckpointContext> context;

std::string trim_ws(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return std::string(s.substr(b, e - b + 1));
}

// A file's status when its content was hashed. The same status later (the change time moves
// with every write, and no program can set it) vouches for the same content, as git's own index
// trusts it, provided the file had not been written shortly before it was read: within the file
// system's clock tick a second write may leave every time unchanged.
struct HashedFile {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    off_t size = -1;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    std::string digest;  // hex SHA-256
    bool same_status(const HashedFile& o) const {
        return dev == o.dev && ino == o.ino && mode == o.mode && size == o.size &&
               mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
};

std::int64_t file_time_ns(const timespec& t) {
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

HashedFile hashed_status(const struct stat& st) {
    HashedFile h;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.mode = st.st_mode;
    h.size = st.st_size;
    h.mtime_ns = file_time_ns(st.st_mtim);
    h.ctime_ns = file_time_ns(st.st_ctim);
    return h;
}

// A file changed this recently before it was read is hashed again next time.
constexpr std::int64_t kRecentlyWrittenNs = 2'000'000'000;
// Hashes remembered, by absolute path; past this many the table starts over.
constexpr std::size_t kRememberedFiles = 100'000;

std::shared_mutex hashed_mu;  // guards hashed
std::unordered_map<std::string, HashedFile> hashed;

std::optional<std::string> remembered_digest(const std::string& path, const HashedFile& now) {
    std::shared_lock lk(hashed_mu);
    auto it = hashed.find(path);
    if (it == hashed.end() || !it->second.same_status(now)) return std::nullopt;
    return it->second.digest;
}

// The file's SHA-256 in hex; nothing when it is neither a file nor a link, and nothing with `why`
// set when it is one but could not be read.
// What a link's digest covers before its target text.
constexpr std::string_view kLinkDigestMark{"symlink\0", 8};

std::optional<std::string> hash_content(const fs::path& p, const struct stat& st, std::string& why,
                                        const CancelFlag* cancel) {
    std::string data;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto target = fs::read_symlink(p, ec);
        if (ec) {
            why = ec.message();
            return std::nullopt;
        }
        data = target.string();
    } else if (!S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        why = "SHA-256 is unavailable";
        return std::nullopt;
    }
    bool hashed_all = true;
    if (S_ISLNK(st.st_mode)) {
        // A link's digest is marked as a link's: a file holding the same text (what git writes
        // for a link where links are off) must not pass for it.
        hashed_all =
            EVP_DigestUpdate(ctx.get(), kLinkDigestMark.data(), kLinkDigestMark.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1;
    } else {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            why = std::strerror(errno);
            return std::nullopt;
        }
        char buf[1 << 16];
        for (;;) {
            if (cancel && cancel->is_cancelled()) {
                why = "cancelled";
                break;
            }
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) why = std::strerror(errno);  // a part of a file is not its digest
            if (got <= 0) break;
            if (EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(got)) != 1) {
                hashed_all = false;
                break;
            }
        }
        ::close(fd);
        if (!why.empty()) return std::nullopt;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!hashed_all || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) {
        why = "SHA-256 failed";
        return std::nullopt;
    }
    return hex_digest(md, len);
}

// The digest of one file, from the table when its status vouches for it; `fresh` receives what
// was read now and may be remembered.
std::optional<std::string> hash_file(const fs::path& p, std::optional<HashedFile>& fresh,
                                     std::string& why, const CancelFlag* cancel) {
    struct stat st {};
    // The status is taken before the content is read: a change in between shows next time.
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    // A listed folder (a submodule, an untracked nested repository) is left out rather than
    // failing the checkpoint: the stash keeps such a folder only as a commit name, never its
    // files, so there is nothing to compare on restore, and refusing would make checkpoints
    // impossible in every work tree that holds one.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return std::nullopt;
    auto status = hashed_status(st);
    auto key = p.string();
    if (auto known = remembered_digest(key, status)) return known;
    auto digest = hash_content(p, st, why, cancel);
    if (!digest) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (file_time_ns(now) - std::max(status.mtime_ns, status.ctime_ns) > kRecentlyWrittenNs) {
        status.digest = *digest;
        fresh = std::move(status);
    }
    return digest;
}

// The umask, read without changing it (umask(2) would, for a moment, for every thread).
unsigned process_umask() {
    auto status = platform::read_regular_file("/proc/self/status", 1 << 16);
    if (status) {
        const auto at = status.value().find("\nUmask:");
        if (at != std::string::npos)
            return static_cast<unsigned>(
                       std::strtoul(status.value().c_str() + at + 7, nullptr, 8)) &
                   0777;
    }
    return 022;
}

std::vector<std::string> split_nul(std::string_view s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
        auto end = s.find('\0', at);
        if (end == std::string_view::npos) end = s.size();
        if (end > at) out.emplace_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::optional<std::string> own_folder_in(const fs::path& workspace) {
    const auto own = own_folder();
    if (!own) return std::nullopt;
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(workspace, ec);
    if (ec) return std::nullopt;
    const fs::path rel = own->lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
    return rel.generic_string();
}

// `text` with every character a glob pattern reads as magic escaped, so it matches only itself.
std::string glob_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

bool in_backups(std::string_view path) {
    return path == BACKUPS_DIR || path.starts_with(std::string(BACKUPS_DIR) + "/");
}

}  // namespace

std::optional<std::string> left_out_of_copies(const fs::path& ws, const std::string& rel) {
    return left_out_of_copies(ws, rel, ReadGuard());
}

std::optional<std::string> left_out_of_copies(const fs::path& ws, const std::string& rel,
                                              const ReadGuard& guard) {
    // Only a file's bytes are copied: a link is kept as the text of where it leads.
    struct stat st {};
    if (::lstat((ws / rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return backups::not_copied_reason(ws / rel, guard);
}

std::optional<std::string> left_out_of_copies(const fs::path& ws, const std::string& rel,
                                              const ReadGuard& guard, RealFolders& real_folders) {
    const fs::path at = ws / rel;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto folder = at.parent_path();
    auto [it, fresh] = real_folders.try_emplace(folder.string());
    if (fresh) it->second = platform::real_target(folder);
    return backups::not_copied_reason(at, it->second / at.filename(), guard);
}

Result<std::vector<std::string>, std::string> project_pathspec(const fs::path& workspace,
                                                               const GitOptions& opts) {
    // Every part is written from the work tree's top (`top` magic), so that the pathspec means
    // the same from any folder git runs in; the project is the folder the workspace is, never
    // the whole repository it may lie in (a dotfiles repository at the home folder). Where that
    // folder cannot be told, nothing is done: the whole repository is no stand-in for it.
    GitOptions quiet = opts;
    quiet.env.clear();
    quiet.raw = true;
    auto shown = run_git(workspace, {"rev-parse", "--show-prefix"}, quiet);
    if (!shown)
        return err(fmt::format(
            "the project's place in its repository cannot be told (git rev-parse --show-prefix: "
            "{}), and the whole repository is no stand-in for it",
            shown.error()));
    std::string prefix = shown.value();
    while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '/')) prefix.pop_back();
    std::vector<std::string> parts = {
        "--", prefix.empty() ? std::string(":/") : ":(top,literal)" + prefix};
    const std::string under = prefix.empty() ? std::string() : prefix + "/";
    // In a glob part the folder's own name is taken as it is: "proj[1]" or "a*b" is no pattern.
    const std::string glob_under = glob_escaped(under);
    // The assistant's own folder (its configuration, sign-in, sessions) and the credential stores
    // the read guard closes, wherever they lie inside the project: never saved into a checkpoint,
    // nor put back by a restore, nor set aside by one.
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(workspace, ec);
    auto inside = [&](const fs::path& p) -> std::optional<std::string> {
        std::error_code e;
        const auto real = fs::weakly_canonical(p, e);
        if (e) return std::nullopt;
        const auto rel = real.lexically_relative(root.lexically_normal());
        if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
        return rel.generic_string();
    };
    if (const auto own = own_folder(); own)
        if (auto rel = inside(*own)) parts.push_back(":(top,exclude,literal)" + under + *rel);
    for (const auto& store : home_credential_stores())
        if (auto rel = inside(store.path))
            parts.push_back(store.prefix
                                ? ":(top,exclude,glob)" + glob_under + glob_escaped(*rel) + "*"
                                : ":(top,exclude,literal)" + under + *rel);
    for (auto name : secret_folder_names()) {
        parts.push_back(fmt::format(":(top,exclude,glob){}**/{}", glob_under, name));
        parts.push_back(fmt::format(":(top,exclude,glob){}**/{}/**", glob_under, name));
    }
    for (auto type : private_key_types())
        parts.push_back(fmt::format(":(top,exclude,glob){}**/id_{}", glob_under, type));
    // The backups folder is the undo history. Where git already ignores it (the exclude line file
    // backups add) it is left out of the pathspec: naming an ignored path makes `git add` and
    // `git stash push` fail after they have done half their work.
    struct stat st {};
    if (::lstat((workspace / BACKUPS_DIR).c_str(), &st) != 0 && errno == ENOENT) return parts;
    GitOptions check = opts;
    check.env.clear();
    // check-ignore exits 0 when the folder is ignored, 1 when it is not.
    if (run_git(workspace, {"check-ignore", "-q", std::string(BACKUPS_DIR) + "/"}, check))
        return parts;
    parts.push_back(std::string(":(top,exclude,literal)") + under + BACKUPS_DIR);
    return parts;
}

void keep_mtime(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return;
    timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
}

// ---- Context ----

void init_checkpoint_context(persistence::PersistTx persist_tx,
                             std::optional<std::string> project_id,
                             std::optional<std::string> session_id,
                             std::optional<std::string> workspace) {
    if (workspace) backups::set_backup_root(*workspace);
    std::lock_guard lk(context_mu);
    context = CheckpointContext{std::move(persist_tx), std::move(project_id), std::move(session_id),
                                std::move(workspace)};
}

void reset_checkpoint_context() {
    std::lock_guard lk(context_mu);
    context.reset();
}

std::optional<CheckpointContext> checkpoint_context() {
    std::lock_guard lk(context_mu);
    return context;
}

// ---- git ----

Result<std::string, std::string> run_git(const fs::path& workspace,
                                         const std::vector<std::string>& args,
                                         const GitOptions& opts) {
    // The repository's own commands (hooks, fsmonitor, pager, signers…) never run.
    platform::GitRunOptions go;
    go.env = opts.env;
    go.cancel = opts.cancel;
    go.timeout = opts.timeout;
    go.judged = opts.judged;
    go.stop_when = opts.stop_when;
    go.check_every = opts.check_every;
    go.input = opts.input;
    if (opts.each_piece) {
        go.out_limit = 1;  // everything goes to the callback
        go.out_spill = opts.each_piece;
    }
    auto r = platform::run_git_command(workspace, args, go);
    if (!r) {
        const auto& e = r.error();
        std::string why =
            e.kind == platform::RunFailure::Cancelled || e.kind == platform::RunFailure::Stopped
                ? "cancelled"
            : e.kind == platform::RunFailure::TimedOut ? "timed out"
                                                       : e.message;
        return err(fmt::format("Failed to execute git: {}", why));
    }
    if (!r.value().status.success()) {
        auto first = args.empty() ? std::string() : args.front();
        return err(fmt::format("git {} failed: {}", first,
                               to_valid_utf8(platform::git_failure_reason(r.value()))));
    }
    auto& out = r.value().out;
    if (opts.each_piece) return std::string();
    if (r.value().out_cut)
        return err(fmt::format("git {} printed more than {} MiB", args.empty() ? "" : args.front(),
                               platform::kGitOutputLimit >> 20));
    // Raw output is bytes as git printed them: file names need not be UTF-8.
    if (opts.raw) return std::move(out);
    if (to_valid_utf8(out) != out)
        return err(std::string("Invalid UTF-8 output: invalid utf-8 sequence"));
    return trim_ws(out);
}

void on_a_few_threads(std::size_t count, const std::function<void(std::size_t)>& each) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < count;) each(i);
    };
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    if (count < 64) n = 1;
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < n; ++k) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
}

namespace {

Result<std::map<std::string, std::string>, std::string> hash_workspace_files(
    const fs::path& ws, const std::vector<std::string>& paths, const CancelFlag* cancel) {
    if (std::string problem; !paths.empty() && !platform::open_openssl_library(problem))
        return err("Cannot hash the workspace's files: " + problem);
    // Reading is the cost here: a few threads share the list.
    std::vector<std::optional<std::string>> digests(paths.size());
    std::vector<std::optional<HashedFile>> fresh(paths.size());
    std::vector<std::string> why(paths.size());
    on_a_few_threads(paths.size(), [&](std::size_t i) {
        if (cancel && cancel->is_cancelled()) return;
        digests[i] = hash_file(ws / paths[i], fresh[i], why[i], cancel);
    });
    {
        std::unique_lock lk(hashed_mu);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (!fresh[i]) continue;
            if (hashed.size() >= kRememberedFiles) hashed.clear();
            hashed.insert_or_assign((ws / paths[i]).string(), std::move(*fresh[i]));
        }
    }
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!why[i].empty())
            return err(fmt::format("Failed to read file '{}' for hashing: {}",
                                   quoted_name(paths[i]), why[i]));
        if (digests[i]) out[paths[i]] = std::move(*digests[i]);
    }
    return out;
}

}  // namespace

std::string link_digest(std::string_view target) {
    std::string data(kLinkDigestMark);
    data += target;
    return text_digest(data);
}

std::string text_digest(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string problem;
    if (!platform::open_openssl_library(problem) ||
        EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return {};
    return hex_digest(md, len);
}

Result<std::map<std::string, std::string>, std::string> compute_file_hashes(
    const fs::path& ws, const CancelFlag* cancel, std::shared_ptr<platform::GitJudgment> judged) {
    GitOptions o;
    o.judged = judged;
    o.cancel = cancel;
    auto scope = project_pathspec(ws, o);
    if (!scope) return err(std::move(scope.error()));
    return hash_project_files(ws, scope.value(), cancel, std::move(judged));
}

std::string scope_prefix(const std::vector<std::string>& scope) {
    constexpr std::string_view kTopLiteral = ":(top,literal)";
    return scope.size() > 1 && scope[1].starts_with(kTopLiteral)
               ? scope[1].substr(kTopLiteral.size()) + "/"
               : std::string();
}

GuardedFiles guarded_among(const fs::path& ws, const std::vector<std::string>& scope,
                           const std::vector<std::string>& top_paths) {
    const auto prefix = scope_prefix(scope);
    GuardedFiles out;
    std::set<std::string> seen;
    const ReadGuard guard;  // the places looked up once for the list
    RealFolders folders;
    for (const auto& p : top_paths) {
        if (!p.starts_with(prefix) || p.ends_with("/")) continue;
        auto rel = p.substr(prefix.size());
        if (!seen.insert(rel).second) continue;
        if (auto why = left_out_of_copies(ws, rel, guard, folders))
            out.emplace_back(std::move(rel), *why);
    }
    return out;
}

GuardedFiles guarded_by_name(const fs::path& ws, const std::vector<std::string>& scope,
                             const GitOptions& go) {
    constexpr std::string_view kExclude = ":(top,exclude,";
    const auto prefix = scope_prefix(scope);
    const auto own = own_folder_in(ws);
    std::vector<std::string> named = {"--"};
    for (std::size_t i = 2; i < scope.size(); ++i) {
        const auto& part = scope[i];
        if (!part.starts_with(kExclude)) continue;
        if (part == std::string(":(top,exclude,literal)") + prefix + BACKUPS_DIR) continue;
        if (own && part == ":(top,exclude,literal)" + prefix + *own) continue;
        named.push_back(":(top," + part.substr(kExclude.size()));
    }
    GuardedFiles out;
    if (named.size() == 1) return out;
    GitOptions raw = go;
    raw.raw = true;
    std::vector<std::string> others = {"ls-files", "-z", "--others", "--exclude-standard",
                                       "--full-name"};
    std::vector<std::string> changed = {"diff-index", "--name-only", "-z", "HEAD"};
    others.insert(others.end(), named.begin(), named.end());
    changed.insert(changed.end(), named.begin(), named.end());
    std::set<std::string> seen;
    for (const auto* args : {&others, &changed})
        if (auto r = run_git(ws, *args, raw))
            for (auto& p : split_nul(r.value()))
                if (p.starts_with(prefix) && seen.insert(p).second)
                    out.emplace_back(p.substr(prefix.size()),
                                     "its name is one the read guard closes (a credential store, "
                                     "a secret folder or a private key)");
    return out;
}

std::vector<std::string> guarded_exclusions(const std::vector<std::string>& scope,
                                            const GuardedFiles& guarded) {
    const auto prefix = scope_prefix(scope);
    std::vector<std::string> out;
    for (const auto& [rel, why] : guarded) out.push_back(":(top,exclude,literal)" + prefix + rel);
    return out;
}

Result<std::map<std::string, std::string>, std::string> hash_project_files(
    const fs::path& ws, const std::vector<std::string>& scope, const CancelFlag* cancel,
    std::shared_ptr<platform::GitJudgment> judged, GuardedFiles* guarded) {
    GitOptions raw;
    raw.raw = true;
    raw.judged = std::move(judged);
    raw.cancel = cancel;
    std::vector<std::string> paths;
    // The tracked files and the untracked ones that are not ignored, in one listing; the
    // assistant's own folder is no part of a checkpoint.
    const auto own = own_folder_in(ws);
    std::vector<std::string> listing = {"ls-files", "-z", "--cached", "--others",
                                        "--exclude-standard"};
    listing.insert(listing.end(), scope.begin(), scope.end());
    // The places the guard judges by are looked up once for the listing, not once a file: a
    // checkpoint of a large tree judges thousands.
    const ReadGuard guard;
    if (auto r = run_git(ws, listing, raw))
        for (auto& p : split_nul(r.value())) {
            if (in_backups(p) || (own && (p == *own || p.starts_with(*own + "/")))) continue;
            if (auto why = left_out_of_copies(ws, p, guard)) {
                if (guarded) guarded->emplace_back(p, std::move(*why));
                continue;
            }
            paths.push_back(std::move(p));
        }
    if (cancel && cancel->is_cancelled()) return err(std::string("cancelled"));
    auto out = hash_workspace_files(ws, paths, cancel);
    if (cancel && cancel->is_cancelled()) return err(std::string("cancelled"));
    return out;
}

Result<std::map<std::string, std::string>, std::string> hash_listed_files(
    const fs::path& ws, const std::vector<std::string>& paths, const CancelFlag* cancel) {
    // Only paths as git lists them: relative, without "." or "..", and through real folders
    // (a folder replaced by a link to elsewhere holds none of the workspace's files).
    std::vector<std::string> inside;
    std::set<std::string> folders_seen;
    for (const auto& p : paths) {
        fs::path rel(p);
        bool fine = !p.empty() && !rel.is_absolute();
        for (const auto& part : rel)
            if (part == ".." || part == "." || part.empty()) fine = false;
        // A folder is known good only with every folder above it.
        std::vector<std::string> checked;
        for (auto dir = rel.parent_path(); fine && !dir.empty(); dir = dir.parent_path()) {
            if (folders_seen.count(dir.string())) break;
            struct stat st {};
            fine = ::lstat((ws / dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            checked.push_back(dir.string());
        }
        if (!fine) continue;
        folders_seen.insert(checked.begin(), checked.end());
        if (!in_backups(p)) inside.push_back(p);
    }
    if (cancel && cancel->is_cancelled()) return err(std::string("cancelled"));
    auto out = hash_workspace_files(ws, inside, cancel);
    if (cancel && cancel->is_cancelled()) return err(std::string("cancelled"));
    return out;
}

std::optional<std::string> find_stash_entry(std::string_view list, std::string_view prefix,
                                            bool whole_message) {
    std::size_t at = 0;
    while (at <= list.size()) {
        auto end = list.find('\n', at);
        if (end == std::string_view::npos) end = list.size();
        auto line = list.substr(at, end - at);
        if (line.ends_with('\r')) line.remove_suffix(1);
        at = end + 1;
        // "stash@{n}: <message>" for stored entries, "stash@{n}: On <branch>: <message>" (or
        // "WIP on …") for pushed ones; branch names hold no ':'.
        auto ref_end = line.find(": ");
        if (ref_end == std::string_view::npos) continue;
        auto rest = line.substr(ref_end + 2);
        auto matches = [&](std::string_view message) {
            return whole_message ? message == prefix : message.starts_with(prefix);
        };
        bool hit = matches(rest);
        if (!hit && (rest.starts_with("On ") || rest.starts_with("WIP on "))) {
            auto branch_end = rest.find(": ");
            if (branch_end != std::string_view::npos) hit = matches(rest.substr(branch_end + 2));
        }
        if (hit) return trim_ws(line.substr(0, ref_end));
        if (end == list.size()) break;
    }
    return std::nullopt;
}

Result<std::vector<StashEntry>, std::string> stash_entries(const fs::path& ws,
                                                           const GitOptions& go) {
    GitOptions raw = go;
    raw.raw = true;
    // A reflog message holds no line break (git folds it into a blank): one entry a line, its
    // message last, so that a tab in it is kept.
    // What `git stash list` runs, in one git instead of two (it starts this as another process);
    // no stash at all lists nothing.
    auto listed = run_git(ws,
                          {"log", "--format=%gd%x09%H%x09%gs", "-g", "--first-parent",
                           "--ignore-missing", "refs/stash", "--"},
                          raw);
    if (!listed) return err(listed.error());
    std::vector<StashEntry> out;
    std::string_view rest = listed.value();
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto t1 = line.find('\t');
        auto t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) continue;
        out.push_back({std::string(line.substr(0, t1)),
                       std::string(line.substr(t1 + 1, t2 - t1 - 1)),
                       std::string(line.substr(t2 + 1))});
    }
    return out;
}

std::optional<StashEntry> entry_by_message(const std::vector<StashEntry>& entries,
                                           std::string_view prefix, bool whole_message) {
    for (const auto& e : entries)
        if (find_stash_entry(e.ref + ": " + e.message, prefix, whole_message)) return e;
    return std::nullopt;
}

std::optional<StashEntry> entry_by_commit(const std::vector<StashEntry>& entries,
                                          std::string_view commit) {
    for (const auto& e : entries)
        if (e.commit == commit) return e;
    return std::nullopt;
}

Result<StashDrop, std::string> drop_stash_commit(const fs::path& ws, const std::string& commit,
                                                 const GitOptions& go) {
    StashDrop out;
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto before = stash_entries(ws, go);
        if (!before) return err(before.error());
        auto mine = entry_by_commit(before.value(), commit);
        if (!mine) {
            out.gone = attempt == 0;
            out.left = std::move(before).value();
            return out;
        }
        out.ref = mine->ref;
        // Named in full: a branch or tag called "stash" makes "stash@{n}" ambiguous to git.
        const auto full = mine->ref.starts_with("stash@{") ? "refs/" + mine->ref : mine->ref;
        if (auto dropped = run_git(ws, {"stash", "drop", "--quiet", full}, go); !dropped)
            return err(dropped.error());
        // What the drop did is read from the stash itself, never from git's words: the entries
        // before and after, by commit. Only this entry gone is the drop asked for; another entry
        // gone means the stash moved between the look and the drop, and that one goes back.
        auto after = stash_entries(ws, go);
        if (!after)
            return err(fmt::format("the stash could not be read back after dropping {}: {}",
                                   mine->ref, after.error()));
        std::multiset<std::string> left;
        for (const auto& e : after.value()) left.insert(e.commit);
        std::vector<StashEntry> went;
        for (const auto& e : before.value())
            if (auto it = left.find(e.commit); it != left.end())
                left.erase(it);
            else
                went.push_back(e);
        const bool mine_went = std::any_of(went.begin(), went.end(),
                                           [&](const StashEntry& e) { return e.commit == commit; });
        // This entry gone: what else went meanwhile went by its owner's hand. This entry still
        // there: the drop hit the entry that moved into its place, which goes back.
        if (!mine_went)
            for (const auto& e : went) {
                if (!run_git(ws, {"stash", "store", "-m", e.message, e.commit}, go))
                    return err(fmt::format(
                        "another writer changed the stash while {} was dropped, and \"{}\" "
                        "(commit {}) went instead and could not be stored back: store it with "
                        "`git stash store -m <message> {}`",
                        mine->ref, e.message, e.commit, e.commit));
                out.put_back.push_back(e.message);
            }
        if (mine_went) {
            out.left = std::move(after).value();
            return out;
        }
    }
    return err(
        "another writer kept changing the stash while the entry was dropped; it was left in "
        "place");
}

std::string recorded_commit(std::string_view file_hashes) {
    auto map = zv::parse_json_bounded<json>(file_hashes);
    if (!map.is_object()) return {};
    auto meta = map.find("");
    if (meta == map.end() || !meta->is_object()) return {};
    auto commit = meta->find("commit");
    if (commit == meta->end() || !commit->is_string()) return {};
    auto text = commit->get<std::string>();
    const bool hex = !text.empty() && text.size() <= 64 &&
                     text.find_first_not_of("0123456789abcdef") == std::string::npos;
    return hex ? text : std::string();
}

Result<std::map<std::string, std::string>, std::string> read_blobs(
    const fs::path& ws, const std::vector<std::string>& ids, const GitOptions& go,
    std::size_t each_limit) {
    std::map<std::string, std::string> out;
    if (ids.empty()) return out;
    GitOptions raw = go;
    raw.raw = true;
    std::string input;
    for (const auto& id : ids) input += id + "\n";
    // Sizes first: only what fits is read whole.
    raw.input = input;
    auto sizes = run_git(ws, {"cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)"},
                         raw);
    if (!sizes) return err(sizes.error());
    std::string wanted;
    std::uint64_t total = 0;
    std::string_view rest = sizes.value();
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto sp1 = line.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos || line.substr(sp1 + 1, sp2 - sp1 - 1) != "blob") continue;
        const auto size = std::strtoull(std::string(line.substr(sp2 + 1)).c_str(), nullptr, 10);
        if (size > each_limit || total + size > platform::kGitOutputLimit / 2) continue;
        total += size;
        wanted += std::string(line.substr(0, sp1)) + "\n";
    }
    if (wanted.empty()) return out;
    raw.input = wanted;
    auto blobs = run_git(ws, {"cat-file", "--batch"}, raw);
    if (!blobs) return err(blobs.error());
    // "<id> blob <size>\n<bytes>\n" for each.
    std::string_view all = blobs.value();
    while (!all.empty()) {
        auto nl = all.find('\n');
        if (nl == std::string_view::npos) break;
        auto head = all.substr(0, nl);
        auto sp1 = head.find(' ');
        auto sp2 = sp1 == std::string_view::npos ? sp1 : head.find(' ', sp1 + 1);
        if (sp2 == std::string_view::npos) break;
        const auto size =
            static_cast<std::size_t>(std::strtoull(std::string(head.substr(sp2 + 1)).c_str(), nullptr, 10));
        if (all.size() < nl + 1 + size) break;
        out.emplace(std::string(head.substr(0, sp1)), std::string(all.substr(nl + 1, size)));
        all.remove_prefix(std::min(all.size(), nl + 1 + size + 1));
    }
    return out;
}

std::vector<std::string> line_ending_forms(const std::string& blob) {
    std::vector<std::string> out{blob};
    if (blob.find('\n') == std::string::npos) return out;
    std::string crlf;
    crlf.reserve(blob.size() + blob.size() / 16);
    for (std::size_t i = 0; i < blob.size(); ++i) {
        if (blob[i] == '\n' && (i == 0 || blob[i - 1] != '\r')) crlf += '\r';
        crlf += blob[i];
    }
    if (crlf != blob) out.push_back(std::move(crlf));
    return out;
}

namespace {

// Whether the files of the entry `commit` (its tree, and its untracked files) hold the digests of
// `stored`, byte for byte, as they stood on disk at create: a file by its bytes (or the line
// endings git's conversion takes back to them), a link by where it leads.
Result<bool, std::string> entry_holds_digests(const fs::path& ws, const std::string& commit,
                                              const json& stored, const GitOptions& go) {
    GitOptions raw = go;
    raw.raw = true;
    std::map<std::string, std::pair<std::string, std::string>> at;  // path → mode, blob
    for (const auto& tree : {commit, commit + "^3"}) {
        auto listed = run_git(ws, {"ls-tree", "-r", "-z", tree}, raw);
        if (!listed) {
            if (tree == commit) return err(listed.error());
            continue;  // no untracked files
        }
        for (const auto& e : split_nul(listed.value())) {
            auto tab = e.find('\t');
            auto sp1 = e.find(' ');
            auto sp2 = e.rfind(' ', tab);
            if (tab == std::string::npos || sp1 == std::string::npos || sp2 == std::string::npos)
                continue;
            at[e.substr(tab + 1)] = {e.substr(0, sp1), e.substr(sp2 + 1, tab - sp2 - 1)};
        }
    }
    std::vector<std::string> ids;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (!it.value().is_string()) continue;
        auto found = at.find(it.key());
        if (found == at.end()) return false;
        ids.push_back(found->second.second);
    }
    auto blobs = read_blobs(ws, ids, go, std::size_t(64) << 20);
    if (!blobs) return err(blobs.error());
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        if (!it.value().is_string()) continue;
        const auto want = it.value().get<std::string>();
        const auto& [mode, id] = at[it.key()];
        auto blob = blobs->find(id);
        if (blob == blobs->end()) return false;
        bool same = false;
        if (mode == "120000")
            same = link_digest(blob->second) == want || text_digest(blob->second) == want;
        else
            for (const auto& form : line_ending_forms(blob->second))
                same = same || text_digest(form) == want;
        if (!same) return false;
    }
    return true;
}

}  // namespace

Result<CheckpointEntry, std::string> checkpoint_entry(const fs::path& ws, const std::string& id,
                                                      const std::string& file_hashes,
                                                      const std::vector<StashEntry>& entries,
                                                      const GitOptions& go) {
    CheckpointEntry out;
    const auto prefix = checkpoint_message_prefix(id);
    const auto commit = recorded_commit(file_hashes);
    std::vector<StashEntry> named;
    for (const auto& e : entries)
        if (entry_by_message({e}, prefix)) named.push_back(e);
    if (!commit.empty()) {
        out.entry = entry_by_commit(entries, commit);
    } else {
        // A row from before commits were kept: the entry under its message must hold what the
        // checkpoint held, digest for digest.
        auto stored = zv::parse_json_bounded<json>(file_hashes);
        std::size_t files = 0;
        if (stored.is_object())
            for (auto it = stored.begin(); it != stored.end(); ++it) files += it.value().is_string();
        // A row with no digests at all (made before files were hashed) has nothing to know its
        // entry by but the message: taken only where one entry alone carries it.
        if (files == 0 && named.size() == 1) out.entry = named.front();
        for (const auto& e : named) {
            if (files == 0) break;
            auto holds = entry_holds_digests(ws, e.commit, stored, go);
            if (!holds) return err(holds.error());
            if (holds.value()) {
                out.entry = e;
                break;
            }
        }
    }
    for (const auto& e : named)
        if (!out.entry || e.commit != out.entry->commit) {
            out.foreign = fmt::format("{} (commit {})", e.ref, e.commit.substr(0, 12));
            break;
        }
    return out;
}

bool is_auto_save_name(std::string_view name) {
    constexpr std::string_view kStart = "zv-cp-auto-save-";
    if (!name.starts_with(kStart)) return false;
    auto rest = name.substr(kStart.size());
    const auto dash = rest.find('-');
    const auto secs = rest.substr(0, dash);
    if (secs.empty() || secs.size() > 20 || secs.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    if (dash == std::string_view::npos) return true;
    const auto tag = rest.substr(dash + 1);
    return tag.size() == 8 && tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_checkpoint_id(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

namespace {

// A character that ends a line or is a control where a terminal shows it: the C1 controls (NEL
// among them), the line and paragraph separators, and the marks that reorder text around them.
// `seq` is one whole, valid UTF-8 sequence of two or more bytes.
bool unsafe_in_a_line(std::string_view seq) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
    char32_t cp = seq.size() == 2 ? (char32_t(b(0) & 0x1f) << 6) | (b(1) & 0x3f)
                  : seq.size() == 3
                      ? (char32_t(b(0) & 0x0f) << 12) | (char32_t(b(1) & 0x3f) << 6) | (b(2) & 0x3f)
                      : 0;
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0x061c ||
           cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string quoted_name(std::string_view path) {
    bool plain = !path.empty() && path.front() != ' ' && path.back() != ' ' &&
                 path.find(", ") == std::string_view::npos && to_valid_utf8(path) == path;
    for (unsigned char c : path) plain = plain && c >= 0x20 && c != 0x7f && c != '"' && c != '\\';
    for (std::size_t i = 0; plain && i < path.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        std::size_t len = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 1;
        if (len > 1) plain = !unsafe_in_a_line(path.substr(i, len));
    }
    if (plain) return std::string(path);
    std::string out = "\"";
    for (std::size_t i = 0; i < path.size();) {
        unsigned char c = static_cast<unsigned char>(path[i]);
        const char* named = c == '\n'   ? "\\n"
                            : c == '\t' ? "\\t"
                            : c == '\r' ? "\\r"
                            : c == '"'  ? "\\\""
                            : c == '\\' ? "\\\\"
                                        : nullptr;
        if (named) {
            out += named;
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\{:03o}", c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A whole UTF-8 sequence stays as it reads; a byte that starts none, and each byte of a
        // character that would break the line or steer the terminal, is escaped.
        std::size_t len = (c & 0xe0) == 0xc0   ? 2
                          : (c & 0xf0) == 0xe0 ? 3
                          : (c & 0xf8) == 0xf0 ? 4
                                               : 1;
        auto piece = path.substr(i, len);
        if (len > 1 && piece.size() == len && to_valid_utf8(piece) == piece &&
            !unsafe_in_a_line(piece)) {
            out += piece;
            i += len;
        } else {
            out += fmt::format("\\{:03o}", c);
            ++i;
        }
    }
    return out + "\"";
}

std::string checkpoint_message_prefix(std::string_view id) {
    return fmt::format("zv-cp:{} ", id);
}

// ---- The tool ----

std::string CheckpointTool::description() const {
    return "Create, restore, delete, or list git-based workspace checkpoints. A checkpoint "
           "captures the current state of all files (including untracked) using git stash, "
           "allowing you to safely experiment and roll back if needed. 🟡 Use checkpoint restore "
           "ONLY for full workspace rollback (many files broken, deep experiment failed). For "
           "single-file recovery, use 'undo_file' instead — it restores exact versions without "
           "disrupting your workspace. Operations: create (requires description), restore "
           "(requires id), delete (requires id), list (no args).";
}

json CheckpointTool::input_schema() const {
    return json{
        {"type", "object"},
        {"properties",
         {{"operation",
           {{"type", "string"},
            {"enum", {"create", "restore", "delete", "list"}},
            {"description", "The checkpoint operation to perform"}}},
          {"id",
           {{"type", "string"},
            {"description", "Checkpoint UUID (required for restore and delete)"}}},
          {"description",
           {{"type", "string"}, {"description", "Checkpoint description (required for create)"}}}}},
        {"required", {"operation"}}};
}

ToolResult CheckpointTool::execute(json args, const CancelFlag& cancel) const {
    auto str = [&](const char* key) -> std::optional<std::string> {
        if (!args.is_object()) return std::nullopt;
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto op = str("operation");
    if (!op)
        return err(ToolError::invalid_input(
            "Missing required field 'operation' — must be one of: create, restore, delete, list"));
    if (*op != "list" && *op != "create" && *op != "delete" && *op != "restore")
        return err(ToolError::invalid_input(fmt::format(
            "Unknown operation '{}' — must be one of: create, restore, delete, list", *op)));
    std::optional<std::string> description, id;
    if (*op == "create") {
        description = str("description");
        if (!description)
            return err(
                ToolError::invalid_input("Missing 'description' field — required for create"));
    } else if (*op != "list") {
        id = str("id");
        if (!id)
            return err(
                ToolError::invalid_input(fmt::format("Missing 'id' field — required for {}", *op)));
        // Only an id this tool made can name an entry: never a fragment of someone's stash. A
        // restore also takes the name of an auto-save an earlier restore kept.
        if (!is_checkpoint_id(*id) && !(*op == "restore" && is_auto_save_name(*id)))
            return err(ToolError::invalid_input(fmt::format(
                "Invalid checkpoint id '{}' — expected the UUID that create returned", *id)));
    }
    auto ctx = checkpoint_context();
    if (!ctx)
        return err(ToolError::execution(
            *op == "create" ? "Checkpoint system not initialized — Engine startup may be incomplete"
                            : "Checkpoint system not initialized"));
    if (*op == "create") return create_checkpoint(*ctx, *description, timings_, cancel);
    if (*op == "list") return list_checkpoints(*ctx, timings_, cancel);
    if (*op == "delete") return delete_checkpoint(*ctx, *id, timings_, cancel);
    return restore_checkpoint(*ctx, *id, timings_, cancel);
}

// ---- create ----

namespace {

// A private copy of the user's index, removed with the object.
class TempIndex {
  public:
    ~TempIndex() { remove(); }
    void remove() {
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
        folder_.clear();
        path_.clear();
    }
    // The copy lives in a private folder of its own, named after this process: git writes the
    // index it is given with the mode it chooses, and a folder left by a killed program is removed
    // by the next one.
    Status<std::string> make_from(const fs::path& index, const CancelFlag& cancel) {
        std::error_code ec;
        auto base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        static std::once_flag swept;
        std::call_once(swept, [&] { remove_dead_copies(base); });
        std::string tmpl = (base / fmt::format("{}{}-XXXXXX", kPrefix, ::getpid())).string();
        if (!::mkdtemp(tmpl.data())) return err(std::string(std::strerror(errno)));
        folder_ = tmpl;
        path_ = folder_ / "index";
        struct stat st {};
        if (::lstat(index.c_str(), &st) != 0 && errno == ENOENT)
            return ok();  // git starts an empty index where none exists
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return err(std::string(std::strerror(errno)));
        // The index is the repository's file: it is copied as what it is (a regular file, read
        // without blocking), within a bound counted as it is read, and not past a cancel.
        auto copied = platform::copy_regular_file(index, fd, kIndexLimit, &cancel);
        ::close(fd);
        if (!copied) return err(copied.error().describe(index.string()));
        // git trusts entries older than the index file itself: a copy must keep its time,
        // or a file changed just before would pass as unchanged.
        keep_mtime(index, path_);
        return ok();
    }
    const fs::path& path() const { return path_; }

  private:
    static constexpr std::string_view kPrefix = "zvt-cp-";
    // The copies of programs of this account that no longer run.
    static void remove_dead_copies(const fs::path& base) {
        std::error_code ec;
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
            const auto name = it->path().filename().string();
            if (!name.starts_with(kPrefix)) continue;
            const long pid = std::atol(name.c_str() + kPrefix.size());
            struct stat st {};
            if (pid <= 0 || ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                st.st_uid != ::geteuid())
                continue;
            if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                std::error_code rm;
                fs::remove_all(it->path(), rm);
            }
        }
    }
    fs::path folder_, path_;
};

}  // namespace

std::optional<std::string> judgment_refusal(std::string_view error, std::string_view what) {
    const auto at = error.find(platform::kGitRefusedHeading);
    if (at == std::string_view::npos) return std::nullopt;
    std::string why(error.substr(at));
    while (!why.empty() && (why.back() == '.' || why.back() == ' ')) why.pop_back();
    return fmt::format(
        "{}. Nothing was run there. Fix or remove what it names and try again, or {} with git "
        "yourself.",
        why, what);
}

std::optional<ToolError> refuse_repository_commands(
    const fs::path& ws, std::string_view what, const CancelFlag& cancel,
    const std::shared_ptr<platform::GitJudgment>& judged) {
    auto found = platform::repository_command_setting(ws, &cancel, judged);
    if (!found) {
        if (auto refusal = judgment_refusal(found.error(), what))
            return ToolError::execution(*refusal);
    }
    if (!found)
        return ToolError::execution(
            fmt::format("Cannot check this repository's configuration: {}; {} with git yourself",
                        found.error(), what));
    if (found.value())
        return ToolError::execution(fmt::format("{}; {} with git yourself", *found.value(), what));
    return std::nullopt;
}

Result<fs::path, std::string> git_index_path(const fs::path& ws, const CancelFlag* cancel,
                                             std::shared_ptr<platform::GitJudgment> judged) {
    GitOptions o;
    o.cancel = cancel;
    o.judged = std::move(judged);
    auto r = run_git(ws, {"rev-parse", "--git-path", "index"}, o);
    if (!r) return err(r.error());
    fs::path p = r.value();
    return p.is_absolute() ? p : ws / p;
}

ToolResult create_checkpoint(const CheckpointContext& ctx, const std::string& description,
                             const CheckpointTimings& timings, const CancelFlag& cancel) {
    if (!ctx.workspace)
        return err(ToolError::execution("No workspace path set — cannot create checkpoint"));
    fs::path ws = *ctx.workspace;
    GitOptions go;
    go.cancel = &cancel;
    // One look at what git will open serves every git run of this checkpoint: nothing in between
    // writes the work tree, and git writes only its own regular files.
    go.judged = platform::new_git_judgment();
    // The repository's folder and its index in one run of git: each run costs a process.
    auto gitdir = run_git(ws, {"rev-parse", "--git-dir", "--git-path", "index"}, go);
    if (!gitdir) {
        if (auto refusal = judgment_refusal(gitdir.error(), "create checkpoints"))
            return err(ToolError::execution("Cannot create a checkpoint: " + *refusal));
        return err(ToolError::execution(
            fmt::format("Not a git repository (or git not available): {}", gitdir.error())));
    }
    const auto newline = gitdir.value().find('\n');
    if (gitdir.value().empty() || newline == std::string::npos)
        return err(ToolError::execution("Not a git repository — checkpoint requires git"));
    fs::path index_named = gitdir.value().substr(newline + 1);
    // A folder whose name holds a line break: the two lines cannot be told apart.
    if (gitdir.value().find('\n', newline + 1) != std::string::npos) {
        auto asked = git_index_path(ws, &cancel, go.judged);
        if (!asked)
            return err(ToolError::execution(fmt::format("git add failed: {}", asked.error())));
        index_named = asked.value();
    }
    if (auto refused = refuse_repository_commands(ws, "create checkpoints", cancel, go.judged))
        return err(std::move(*refused));
    auto common = git_common_dir(ws, go);
    if (!common)
        return err(ToolError::execution(
            fmt::format("Not a git repository (or git not available): {}", common.error())));
    auto held = lock_repository(common.value(), "create", &cancel, kRepositoryLockWait);
    if (!held)
        return err(ToolError::execution(fmt::format(
            "Cannot create a checkpoint now: {}. Nothing was saved.",
            held.error())));
    const auto waited = waited_line(held.value());
    // A repository without a commit is refused with what to do: git's stash needs a HEAD, so
    // going on would store an empty name as the checkpoint and report it created, while nothing
    // could ever be restored from it.
    // HEAD's tree serves both: a commit to build on, and the state a checkpoint must differ from.
    auto head_tree = run_git(ws, {"rev-parse", "--verify", "--quiet", "HEAD^{tree}"}, go);
    if (!head_tree)
        return err(ToolError::execution(
            "Cannot create a checkpoint: the repository has no commits yet. Make a first commit, "
            "then try again."));

    auto id = persistence::new_uuid();
    // The project's pathspec, worked out once for the listing and for the staging.
    auto scoped = project_pathspec(ws, go);
    if (!scoped)
        return err(ToolError::execution("Cannot create a checkpoint: " + scoped.error() +
                                        ". Nothing was saved."));
    const auto scope = std::move(scoped).value();
    // The project's folder within the work tree, as the scope names it ("" at the top).
    const std::string top_prefix = scope_prefix(scope);
    // The files the read guard closes, known by what each file is (a hard link of a key under any
    // name): left out of what git hashes, so no copy of them reaches the object store.
    GuardedFiles guarded_files;
    auto hashes = hash_project_files(ws, scope, &cancel, go.judged, &guarded_files);
    if (!hashes) return err(ToolError::execution(hashes.error()));
    json hashes_map = json::object();
    try {
        json map(hashes.value());
        // git keeps only "executable or not": a file's other permission bits (a private 0600, a
        // 0750 tool) ride with the hashes, under the one key no listed path can have, so that a
        // restore gives them back.
        json modes = json::object();
        const unsigned plain_mode = 0666 & ~process_umask();
        for (const auto& [path, digest] : hashes.value()) {
            struct stat st {};
            if (::lstat((ws / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            // An executable file is kept too: where the repository ignores modes
            // (core.fileMode=false) git writes it back as a plain file.
            const unsigned bits = st.st_mode & 07777;
            if (bits != plain_mode) modes[path] = bits;
        }
        if (!modes.empty()) map[""] = json{{"modes", std::move(modes)}};
        hashes_map = std::move(map);
    } catch (const std::exception&) {
    }
    auto message = fmt::format("zv-cp:{} {}", id, description);

    // The stash commit comes from a copy of the index: the user's own staging stays as it is.
    const fs::path index = index_named.is_absolute() ? index_named : ws / index_named;
    TempIndex temp;
    if (auto m = temp.make_from(index, cancel); !m)
        return err(ToolError::execution(fmt::format("git add failed: {}", m.error())));
    GitOptions with_temp = go;
    with_temp.env = {{"GIT_INDEX_FILE", temp.path().string()}};
    std::vector<std::string> add = {"add", "-A"};
    add.insert(add.end(), scope.begin(), scope.end());
    for (auto& part : guarded_exclusions(scope, guarded_files)) add.push_back(std::move(part));
    if (auto a = run_git(ws, add, with_temp); !a) {
        // The project folder itself ignored by the larger repository it lies in (a dotfiles
        // repository ignoring everything it does not track): said as such.
        if (a.error().find("paths are ignored") != std::string::npos && scope.size() > 1 &&
            scope[1] != ":/")
            return err(ToolError::execution(fmt::format(
                "Cannot create a checkpoint: the project folder '{}' is ignored by the ignore "
                "rules of the repository it lies in ('{}'), so git would keep none of its new "
                "files. Let that repository see the folder (a line `!{}/` in its .gitignore), "
                "or make the project a repository of its own.",
                ws.string(), index.parent_path().parent_path().string(),
                scope[1].substr(std::string_view(":(top,literal)").size()))));
        return err(ToolError::execution(fmt::format("git add failed: {}", a.error())));
    }
    // What the copy holds outside the project (the user's staging of other folders of the
    // repository, a credential store's file) goes back to HEAD's: a checkpoint is the project's.
    // So does a file of the project the read guard closes under whatever name (a hard link of a
    // key): a stash is a copy anyone who can read the repository can read.
    std::string left_out;
    std::set<std::string> named;
    for (auto& g : guarded_by_name(ws, scope, go)) guarded_files.push_back(std::move(g));
    for (const auto& [rel, why] : guarded_files) {
        left_out += fmt::format("\n  - {}{}: {}", top_prefix, rel, why);
        named.insert(top_prefix + rel);
    }
    {
        GitOptions raw = with_temp;
        raw.raw = true;
        std::string failed;
        auto all = run_git(ws, {"diff-index", "--cached", "--name-only", "-z", "HEAD"}, raw);
        std::vector<std::string> in_scope_args = {"diff-index", "--cached", "--name-only", "-z",
                                                  "HEAD"};
        in_scope_args.insert(in_scope_args.end(), scope.begin(), scope.end());
        auto mine = all ? run_git(ws, in_scope_args, raw) : all;
        if (!all || !mine)
            return err(ToolError::execution(
                fmt::format("git add failed: {}", all ? mine.error() : all.error())));
        const auto own_paths = split_nul(mine.value());
        const std::set<std::string> in_scope(own_paths.begin(), own_paths.end());
        std::vector<std::string> reset = {"reset", "-q", "HEAD", "--"};
        const ReadGuard guard;
        for (auto& p : split_nul(all.value())) {
            std::optional<std::string> guarded;
            if (in_scope.count(p)) {
                // Paths as git lists them are from the top of the work tree.
                if (p.starts_with(top_prefix))
                    guarded = left_out_of_copies(ws, p.substr(top_prefix.size()), guard);
                if (!guarded) continue;
                if (named.insert(p).second) left_out += fmt::format("\n  - {}: {}", p, *guarded);
            }
            reset.push_back(":(top,literal)" + p);
        }
        if (reset.size() > 4)
            if (auto r = run_git(ws, reset, with_temp); !r)
                return err(ToolError::execution(fmt::format("git add failed: {}", r.error())));
    }
    auto tree = run_git(ws, {"write-tree"}, with_temp);
    temp.remove();
    if (!tree)
        return err(ToolError::execution(fmt::format("git stash create failed: {}", tree.error())));
    // No change against HEAD: there is nothing a stash entry would hold. Storing one would record
    // a checkpoint that restores nothing; HEAD itself already holds this state, and the answer
    // says so and creates none (a success, since nothing is lost).
    if (tree.value() == head_tree.value()) {
        auto head = run_git(ws, {"rev-parse", "--short", "HEAD"}, go);
        return fmt::format(
            "📭 Nothing to checkpoint: the work tree has no changes against HEAD ({}), which "
            "already holds this state. No checkpoint was created.",
            head ? head.value() : std::string("HEAD"));
    }
    // The entry as `git stash` makes one (the work tree's commit on HEAD and on the index's), its
    // messages naming this checkpoint: two checkpoints of the same files are two commits, so each
    // has an entry of its own, and dropping one never drops another's. Without a configured
    // identity the commits are signed as `git stash` signs its own.
    // Asked of git only when it refuses: each question costs a process.
    GitOptions committing = go;
    auto index_commit =
        run_git(ws, {"commit-tree", head_tree.value(), "-p", "HEAD", "-m", "index on " + message},
                committing);
    if (!index_commit && !cancel.is_cancelled()) {
        committing.env = {{"GIT_AUTHOR_NAME", "git stash"},
                          {"GIT_AUTHOR_EMAIL", "git@stash"},
                          {"GIT_COMMITTER_NAME", "git stash"},
                          {"GIT_COMMITTER_EMAIL", "git@stash"}};
        index_commit = run_git(
            ws, {"commit-tree", head_tree.value(), "-p", "HEAD", "-m", "index on " + message},
            committing);
    }
    auto commit = index_commit ? run_git(ws,
                                         {"commit-tree", tree.value(), "-p", "HEAD", "-p",
                                          index_commit.value(), "-m", message},
                                         committing)
                               : index_commit;
    if (!commit)
        return err(
            ToolError::execution(fmt::format("git stash create failed: {}", commit.error())));
    // Storing the entry is the commit point: nothing before it is seen in the repository (the
    // stash commit is an unreferenced object), and a call cancelled by now stores nothing. The
    // store itself runs whole: a git killed half-way leaves the stash's lock behind.
    if (cancel.is_cancelled()) return err(ToolError::execution(std::string(kWriteCancelled)));
    GitOptions whole = go;
    whole.cancel = nullptr;
    whole.timeout = std::chrono::minutes(10);
    if (auto s = run_git(ws, {"stash", "store", "-m", message, commit.value()}, whole); !s)
        return err(ToolError::execution(fmt::format("git stash store failed: {}", s.error())));

    auto list = stash_entries(ws, go);
    auto found = list ? entry_by_commit(list.value(), commit.value()) : std::nullopt;
    std::string stash_ref = found ? found->ref : commit.value();
    // Counted from the commit itself: the entry's place may move while it is counted.
    std::int64_t file_count = 0, size_bytes = 0;
    if (!stash_ref.empty()) {
        // The patch is counted as git prints it, never held: a small pack can inflate to far
        // more than the program should keep (a 400 MB text from a few MB of objects). Counted as
        // it streams, the size takes in git's last newline, one byte more than the patch with its
        // end trimmed: the trimmed text would have to be kept whole to be measured.
        GitOptions counting = go;
        std::uint64_t bytes = 0;
        bool line_start = true;
        std::string head;  // the start of a line that began in an earlier piece
        counting.each_piece = [&](std::string_view piece) {
            bytes += piece.size();
            for (char c : piece) {
                if (line_start && head.size() < 10) {
                    head += c;
                    if (head == "diff --git") ++file_count;
                    if (head.size() == 10 || c == '\n') line_start = false;
                }
                if (c == '\n') {
                    line_start = true;
                    head.clear();
                }
            }
        };
        if (run_git(
                ws,
                {"stash", "show", "-p", "--no-color", "--no-ext-diff", "--no-textconv",
                 commit.value()},
                counting))
            size_bytes = static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes));
    }

    // A call cancelled while its entry was counted takes the entry back: the checkpoint it was
    // told of never happened. The clean-up is bounded like every step, and says so when it could
    // not take the entry back.
    GitOptions cleanup = go;
    cleanup.cancel = nullptr;
    cleanup.timeout = std::chrono::seconds(30);
    auto take_back = [&]() -> std::string {
        if (drop_stash_commit(ws, commit.value(), cleanup)) return {};
        return fmt::format(
            " Its stash entry (message \"{}\") could not be removed; drop it with "
            "`git stash drop`.",
            message);
    };
    if (cancel.is_cancelled()) {
        if (auto left = take_back(); !left.empty())
            return err(ToolError::execution("cancelled." + left));
        return err(ToolError::execution(std::string(kWriteCancelled)));
    }
    // The row keeps the entry's commit: restore and delete know the entry by it, never by its
    // message or its place, which anyone writing the stash can give another entry.
    std::string hashes_json = "{}";
    try {
        if (!hashes_map.contains("") || !hashes_map[""].is_object()) hashes_map[""] = json::object();
        hashes_map[""]["commit"] = commit.value();
        hashes_json = hashes_map.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (const std::exception&) {
    }
    // Only a row the database took makes a checkpoint that restore can find.
    persistence::msg::CreateCheckpoint row{id,
                                           ctx.project_id,
                                           ctx.session_id,
                                           description,
                                           stash_ref,
                                           ws.string(),
                                           static_cast<std::int32_t>(file_count),
                                           static_cast<std::int32_t>(size_bytes),
                                           hashes_json,
                                           {}};
    auto stored = persistence::ask(ctx.persist_tx, std::move(row), timings.persist_reply);
    if (!stored || !*stored) {
        auto left = take_back();
        return err(ToolError::execution(
            left.empty() ? std::string("Failed to record the checkpoint in the session database; "
                                       "the stash entry was removed again")
                         : "Failed to record the checkpoint in the session database." + left));
    }
    auto out = waited + fmt::format(
        "✅ Checkpoint created: `{}`\n- Description: {}\n- ID: {}\n- Stash: {}\n- Files affected: "
        "{}\n- Size: {} bytes",
        id, description, id, stash_ref, file_count, static_cast<std::int32_t>(size_bytes));
    if (!left_out.empty())
        out += "\n- Left out (the read guard closes them, and a checkpoint is a copy):" + left_out;
    return out;
}

// ---- list ----

ToolResult list_checkpoints(const CheckpointContext& ctx, const CheckpointTimings& timings,
                            const CancelFlag& cancel) {
    if (!ctx.project_id)
        return err(ToolError::execution(
            "No project ID set — cannot list checkpoints without an active project"));
    auto r =
        persistence::ask(ctx.persist_tx, persistence::msg::ListCheckpoints{*ctx.project_id, {}},
                         timings.persist_reply);
    std::vector<persistence::CheckpointRecord> rows = r ? std::move(*r) : decltype(rows){};
    // Each entry where it stands now: stash positions move as entries come and go, and an entry
    // dropped outside the tool leaves a row that cannot be restored. Where the stash cannot be
    // listed, the position at creation is shown as such.
    std::optional<std::vector<StashEntry>> stash;
    if (ctx.workspace) {
        GitOptions go;
        go.timeout = std::chrono::seconds(30);
        go.cancel = &cancel;
        if (auto l = stash_entries(*ctx.workspace, go)) stash = std::move(l.value());
        if (cancel.is_cancelled()) return err(ToolError::execution("cancelled"));
    }
    // The changes a restore set aside and kept (it collided, or it was interrupted) are entries
    // of the stash too: shown as what they are, so that they are not taken for the user's own,
    // with a road back that works whatever the tree holds now.
    std::string saves;
    for (const auto& e : stash ? *stash : std::vector<StashEntry>{}) {
        std::string_view message = e.message;
        if (message.starts_with("On ") && message.find(": ") != std::string_view::npos)
            message = message.substr(message.find(": ") + 2);
        const auto name = trim_ws(message);
        if (!is_auto_save_name(name)) continue;
        saves += fmt::format(
            "- {} `{}`: changes a restore set aside; a checkpoint restore with the id `{}` brings "
            "them back (what the tree holds then is set aside the same way), `git stash drop {}` "
            "removes them\n",
            e.ref, name, name, e.ref);
    }
    if (!saves.empty()) saves = "🗄 Auto-saves in the stash:\n" + saves;
    if (rows.empty())
        return saves.empty() ? std::string("📭 No checkpoints found for this project.")
                             : "📭 No checkpoints found for this project.\n\n" + saves;
    std::string out = fmt::format("📦 Found {} checkpoint(s):\n\n", rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& c = rows[i];
        std::string where =
            fmt::format("{} at creation; the stash could not be listed", c.stash_ref);
        if (stash) {
            // By the commit the row keeps; a row from before commits were kept, by its message.
            const auto commit = recorded_commit(c.file_hashes);
            auto e = commit.empty() ? entry_by_message(*stash, checkpoint_message_prefix(c.id))
                                    : entry_by_commit(*stash, commit);
            where = e ? e->ref : std::string("stash entry gone: cannot be restored");
        }
        out += fmt::format("{}. `{}`  [{}]\n   📝 {}\n   📁 {} files, {} bytes\n   🕐 {}\n\n", i, c.id,
                           where, c.description, c.file_count, c.size_bytes, c.created_at);
    }
    return out + saves;
}

// ---- delete ----

ToolResult delete_checkpoint(const CheckpointContext& ctx, const std::string& id,
                             const CheckpointTimings& timings, const CancelFlag& cancel) {
    if (!ctx.workspace) return err(ToolError::execution("No workspace path set"));
    fs::path ws = *ctx.workspace;
    auto row = persistence::ask(ctx.persist_tx, persistence::msg::GetCheckpoint{id, {}},
                                timings.persist_reply);
    if (!row)
        return err(ToolError::execution(
            fmt::format("Cannot delete checkpoint '{}': the checkpoint store did not answer; "
                        "nothing was deleted",
                        id)));
    if (!*row)
        return err(ToolError::execution(
            fmt::format("Checkpoint '{}' not found in database — has it been deleted?", id)));
    GitOptions go;
    go.cancel = &cancel;
    go.timeout = std::chrono::seconds(30);
    // A project that is no longer a git repository (its `.git` removed, the folder gone) holds no
    // stash the row could lead to: the row goes, and the answer says the stash was not reached.
    // Known by git's exit code, never by its words (a translated git says them otherwise).
    std::error_code gone_ec;
    auto common = fs::is_directory(ws, gone_ec) ? git_common_dir(ws, go)
                                                : Result<fs::path, std::string>(err(std::string(
                                                      "the folder does not exist")));
    if (!common && !cancel.is_cancelled() && !judgment_refusal(common.error(), "") &&
        (common.error().starts_with("git rev-parse failed") || !fs::is_directory(ws, gone_ec))) {
        (void)ctx.persist_tx.send(persistence::msg::DeleteCheckpoint{id});
        return fmt::format(
            "✅ Checkpoint deleted: `{}`\nThe stash could not be reached: '{}' is no longer a git "
            "repository ({}). If its entry still exists elsewhere, drop it there with "
            "`git stash drop`.",
            id, ws.string(), common.error());
    }
    if (!common)
        return err(ToolError::execution(fmt::format(
            "Cannot delete checkpoint '{}': the repository could not be read ({}); nothing was "
            "deleted",
            id, common.error())));
    auto held = lock_repository(common.value(), "delete", &cancel, kRepositoryLockWait);
    if (!held)
        return err(ToolError::execution(fmt::format(
            "Cannot delete checkpoint '{}' now: {}; nothing was deleted", id, held.error())));
    const auto waited = waited_line(held.value());
    // The row goes only once its stash entry is known to be gone: one that could not be looked
    // for or dropped stays listed, so the saved work is not lost from sight.
    auto list = stash_entries(ws, go);
    if (!list)
        return err(ToolError::execution(fmt::format(
            "Cannot delete checkpoint '{}': the stash could not be listed ({}); nothing was "
            "deleted",
            id, list.error())));
    std::string note = "Stash already removed from git.";
    // The entry is the one the row names by its commit; an entry that only carries the
    // checkpoint's message is someone else's and stays.
    auto found = checkpoint_entry(ws, id, (**row).file_hashes, list.value(), go);
    if (!found)
        return err(ToolError::execution(fmt::format(
            "Cannot delete checkpoint '{}': its stash entry could not be checked ({}); nothing "
            "was deleted",
            id, found.error())));
    if (!found->entry && !found->foreign.empty())
        note = fmt::format(
            "Stash already removed from git. The entry {} carries this checkpoint's message but "
            "is not the one it stored, and was left in the stash.",
            found->foreign);
    // The entry is known by its commit from here on: the drop removes that commit's entry and
    // only it, wherever other writers of the stash move it meanwhile.
    if (auto entry = found->entry) {
        auto d = drop_stash_commit(ws, entry->commit, go);
        if (!d)
            return err(ToolError::execution(fmt::format(
                "Cannot delete checkpoint '{}': git stash {} could not be dropped ({}); nothing "
                "was deleted",
                id, entry->ref, d.error())));
        if (!d->gone) note = fmt::format("Git stash {} dropped.", d->ref);
        if (!d->put_back.empty()) {
            std::string names;
            for (const auto& n : d->put_back) names += (names.empty() ? "\"" : "\", \"") + n;
            note += fmt::format(
                " Another writer changed the stash meanwhile; the other entries git dropped with "
                "it were stored back at the top: {}\".",
                names);
        }
    }
    (void)ctx.persist_tx.send(persistence::msg::DeleteCheckpoint{id});
    return waited + fmt::format("✅ Checkpoint deleted: `{}`\n{}", id, note);
}

bool CheckpointTool::answers_its_cancel(const nlohmann::json& args) const {
    return effect_string_arg(args, "operation") == "restore";
}

// create and delete change the stash (delete drops the saved work), restore rewrites the work
// tree (and notes its record in the profile while it runs), list reads the stash.
Effect CheckpointTool::effect(const nlohmann::json& args) const {
    Effect e;
    const auto op = effect_string_arg(args, "operation");
    if (op == "create") {
        e.stash = true;
    } else if (op == "delete") {
        e.stash = true;
        e.drops_saved = true;
    } else if (op == "restore") {
        e.work_tree = true;
        e.stash = true;
        // The note that the restore's record is the program's own, kept until it ends.
        if (auto notes = restores_folder()) e.bookkeeping.push_back(notes->string());
    }
    // list reads the stash; any other operation is refused by the tool and does nothing.
    if (!op.empty()) e.programs.push_back("git");
    return e;
}

}  // namespace zv::tools
