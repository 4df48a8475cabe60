// The git runner: the repository found and its own configuration files listed as data (every
// file git would open on the way checked to be a regular file first), the settings of them that
// can run something given harmless values, and the command run under the user's configuration.
#include "platform/git_command.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "platform/own_files.hpp"
#include "platform/regular_file.hpp"

namespace zv::platform {
namespace fs = std::filesystem;

namespace {

// A folder entry's type as readdir names it, from its status: a folder, a regular file, a link,
// or anything else (counted with FIFOs: never read).
unsigned entry_type(mode_t mode) {
    return S_ISDIR(mode) ? DT_DIR : S_ISREG(mode) ? DT_REG : S_ISLNK(mode) ? DT_LNK : DT_FIFO;
}

// The large-file program's server in every run: a place no transfer can reach.
constexpr std::string_view kNoDownloads = "file:///dev/null/no-downloads";

// Settings that win over anything a file says, the user's own included: the non-interactive
// guards. Each one turns off a way for git to run something, wait for someone or reach out: the
// file-system monitor, the hooks folder (/dev/null is no folder, so no hook is ever found in it),
// the pager and editors, credential helpers, signing and signature checks, automatic maintenance
// (which would also outlive the process group), submodule recursion, every transport (these
// processes never need the network), and colour (the program reads what git prints).
constexpr std::pair<std::string_view, std::string_view> kForcedSettings[] = {
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"core.untrackedCache", "false"},
    {"core.pager", "cat"},
    {"core.editor", "true"},
    {"sequence.editor", "true"},
    {"credential.helper", ""},
    {"commit.gpgSign", "false"},
    {"tag.gpgSign", "false"},
    {"log.showSignature", "false"},
    {"gc.auto", "0"},
    {"maintenance.auto", "false"},
    {"submodule.recurse", "false"},
    {"protocol.allow", "never"},
    {"color.ui", "false"},
    // The program reads what git prints, and writes its own commits, as UTF-8: a repository's
    // other encoding (i18n.commitEncoding=UTF-16) would make a listing unreadable.
    {"i18n.logOutputEncoding", "UTF-8"},
    {"i18n.commitEncoding", "UTF-8"},
    // A restore's three-way merges are the program's own: git's memory of resolutions (rerere)
    // must neither record them nor resolve with what it recorded.
    {"rerere.enabled", "false"},
    {"rerere.autoUpdate", "false"},
    // The user's large-file filter smudges what its local store holds; for an object not there
    // it would ask the server a remote names (over ssh or https). Its server is a place no
    // transfer can reach instead, so such a smudge fails here, on this machine.
    {"lfs.url", kNoDownloads},
    // Settings that multiply git (git-config(1)): one process for checkout (checkout.workers
    // would start that many checkout--worker processes), one thread for reading the index, for
    // packing and for grep, no preloading threads. Every git here is one process doing one thing.
    {"checkout.workers", "1"},
    {"index.threads", "1"},
    {"core.preloadIndex", "false"},
    {"pack.threads", "1"},
    {"grep.threads", "1"},
    {"submodule.fetchJobs", "1"},
    {"fetch.parallel", "1"},
};

// Variables that send git's traces elsewhere (git(1), api-trace2): a path, a socket or a FIFO
// they name would be written to, or waited on, by every git. "0" turns each off; trace2's own
// settings (trace2.normalTarget, trace2.eventTarget, trace2.perfTarget, read from the user's and
// the system's files) give way to these.
constexpr std::string_view kTraceVariables[] = {"GIT_TRACE",
                                                "GIT_TRACE2",
                                                "GIT_TRACE2_EVENT",
                                                "GIT_TRACE2_PERF",
                                                "GIT_TRACE_PACKET",
                                                "GIT_TRACE_PACKFILE",
                                                "GIT_TRACE_PERFORMANCE",
                                                "GIT_TRACE_SETUP",
                                                "GIT_TRACE_SHALLOW",
                                                "GIT_TRACE_CURL",
                                                "GIT_TRACE_REFS",
                                                "GIT_TRACE_FSMONITOR",
                                                "GIT_TRACE_PACK_ACCESS"};

// How long a git runs when the caller names no time-out.
constexpr std::chrono::milliseconds kGitDeadline = std::chrono::minutes(10);
// The most a configuration file git reads whole may hold (the repository's, or one it includes).
constexpr std::size_t kConfigLimit = std::size_t(16) << 20;
// A configuration file includes at most this deep (git's own bound).
constexpr int kIncludeDepth = 10;
// The small files on the way to a repository (a `.git` file, `commondir`).
constexpr std::size_t kPointerFileLimit = 4096;
// How many entries a repository's files may hold for the program to look at each one before git
// runs (a million loose objects pass).
constexpr std::size_t kRepositoryEntryLimit = 4'000'000;

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct GitKey {
    std::string section, variable;
    std::optional<std::string> subsection;
};

std::optional<GitKey> split_key(std::string_view key) {
    auto first = key.find('.');
    auto last = key.rfind('.');
    if (first == std::string_view::npos) return std::nullopt;
    GitKey k{ascii_lower(key.substr(0, first)), ascii_lower(key.substr(last + 1)), std::nullopt};
    if (last > first) k.subsection = std::string(key.substr(first + 1, last - first - 1));
    return k;
}

std::string_view trim_text(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// The path a pointer file names, read as git reads it (setup.c, get_common_dir_noenv and
// read_gitfile_gently): the whole text with only its line ends ("\n", "\r") taken off the end.
// A blank at either end, a tab, a second line are all part of the name git opens.
std::string pointer_text(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

// The folder a `.git` file names, as git reads it (setup.c, read_gitfile_gently): the text must
// start with "gitdir: " (one blank), and the rest, less its line ends, is the path.
std::optional<std::string> gitfile_target(std::string_view text) {
    if (!text.starts_with("gitdir: ")) return std::nullopt;
    auto named = pointer_text(text.substr(8));
    if (named.empty()) return std::nullopt;
    return named;
}

// The environment every git child gets: no pager, no editor, no terminal prompt, no optional
// locks, no transport, and none of the program's keys. The user's system and global files apply.
// git reads objects as stored (no replacement refs: a checkpoint is its own commit), runs its own
// helpers (an empty GIT_EXEC_PATH is git's built-in one), keeps refs outside any namespace (the
// stash is refs/stash), and reads pathspecs with their magic, so an exclusion stays one. Its
// messages come untranslated: what the program reads of them, and what it passes on, is git's own
// wording whatever the user's language.
std::vector<std::pair<std::string, std::string>> base_environment() {
    std::vector<std::pair<std::string, std::string>> env = {{"LC_ALL", "C"},
                                                            {"LANGUAGE", ""},
                                                            {"GIT_PAGER", "cat"},
                                                            {"PAGER", "cat"},
                                                            {"GIT_EDITOR", "true"},
                                                            {"GIT_SEQUENCE_EDITOR", "true"},
                                                            {"GIT_TERMINAL_PROMPT", "0"},
                                                            {"GCM_INTERACTIVE", "never"},
                                                            {"GIT_OPTIONAL_LOCKS", "0"},
                                                            {"GIT_ALLOW_PROTOCOL", "none"},
                                                            {"GIT_CONFIG_PARAMETERS", ""},
                                                            {"GIT_CONFIG_COUNT", "0"},
                                                            {"GIT_ASKPASS", ""},
                                                            {"SSH_ASKPASS", ""},
                                                            {"GIT_NO_REPLACE_OBJECTS", "1"},
                                                            {"GIT_EXEC_PATH", ""},
                                                            {"GIT_NAMESPACE", ""},
                                                            {"GIT_LITERAL_PATHSPECS", "0"},
                                                            {"GIT_GLOB_PATHSPECS", "0"},
                                                            {"GIT_NOGLOB_PATHSPECS", "0"},
                                                            {"GIT_ICASE_PATHSPECS", "0"}};
    for (auto name : kTraceVariables) env.emplace_back(std::string(name), "0");
    return env;
}

RunOptions child_options(const fs::path& dir, const GitRunOptions& opts) {
    RunOptions ro;
    ro.spawn.cwd = dir;
    ro.spawn.env = base_environment();
    ro.cancel = opts.cancel;
    // Every git has a deadline, the caller's or this one.
    ro.timeout = opts.timeout ? opts.timeout : std::optional(kGitDeadline);
    ro.out_limit = opts.out_limit;
    ro.out_spill = opts.out_spill;
    return ro;
}

// The program's own runs (locating the repository, listing its files) keep everything git prints,
// whatever limit or spill the caller set for its command.
RunOptions own_options(const fs::path& dir, const GitRunOptions& opts) {
    RunOptions ro = child_options(dir, opts);
    if (!ro.timeout) ro.timeout = std::chrono::milliseconds(30000);
    ro.out_limit = kGitOutputLimit;
    ro.out_spill = nullptr;
    return ro;
}

// git's reason for a failed run: what it printed on standard error, else on standard output
// (some refusals, an unfinished merge among them, go there).
std::string reason_of(const RunOutput& o) {
    auto e = trim_text(o.err);
    if (!e.empty()) return std::string(e);
    auto out = trim_text(o.out);
    if (!out.empty()) return std::string(out);
    return fmt::format("exit status {}", o.status.code);
}

// ---- Where the repository keeps its files ----

struct RepoFiles {
    fs::path git_dir, common_dir;
    fs::path top;         // the folder that holds `.git`
    bool linked = false;  // `.git` is a file pointing elsewhere (a submodule, a linked worktree)
    bool worktree_checked = false;  // a linked worktree whose folder names this `.git` back
    bool bare = false;              // found as a repository's files, with no `.git` above them
};

Result<std::string, std::string> read_small(const fs::path& p) {
    auto r = read_regular_file(p, kPointerFileLimit);
    if (!r) return err(r.error().describe(p.string()));
    return std::move(r).value();
}

// Whatever stands at `p` is a regular file or nothing; anything else (a FIFO, a device, a folder)
// would hold git up or feed it without end.
Status<std::string> regular_or_absent(const fs::path& p, std::string_view what) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return ok();
    if (S_ISREG(st.st_mode)) return ok();
    struct stat link {};
    const bool through_link = ::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    return err(fmt::format(
        "'{}' ({}) is not a regular file ({}){}; git would wait on it or read it without end",
        p.string(), what, file_kind_name(st.st_mode), through_link ? ", but a link to one" : ""));
}

// What git reads of configuration for one command, counted against one bound in all: the
// system's and the user's files, the repository's, and every file they include. Each file is
// read whole by every git, so many files each under the bound would still make every git slow.
struct ConfigBudget {
    std::uint64_t used = 0;
};

Status<std::string> charge_config(ConfigBudget& budget, const fs::path& file,
                                  std::string_view what) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ok();
    budget.used += static_cast<std::uint64_t>(st.st_size);
    if (budget.used <= kConfigLimit) return ok();
    return err(fmt::format(
        "the configuration files git reads come to more than the {} limit in all: '{}' ({}, {}) "
        "brings them to {}; git is not run on this repository",
        size_text(kConfigLimit), file.string(), what,
        size_text(static_cast<std::size_t>(st.st_size)),
        size_text(static_cast<std::size_t>(budget.used))));
}

// What git asks of a folder before it takes it for a repository's files: HEAD naming a ref under
// refs/ or a commit, and objects/ and refs/ folders (in the common folder a linked worktree names).
// A folder that fails is passed over by git, which goes on looking in the folders above, so the
// program does the same. Nothing when it is not one; an error naming the file when HEAD is there
// but is no file git could read without waiting (a FIFO, a device).
Result<bool, std::string> is_repository_folder(const fs::path& at) {
    struct stat st {};
    if (::lstat((at / "HEAD").c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto target = fs::read_symlink(at / "HEAD", ec);
        if (ec || !target.string().starts_with("refs/")) return false;
    } else {
        if (!S_ISREG(st.st_mode))
            return err(
                fmt::format("'{}' (HEAD) is not a regular file ({}); git would wait on it "
                            "or read it without end",
                            (at / "HEAD").string(), file_kind_name(st.st_mode)));
        auto head = read_regular_file(at / "HEAD", kPointerFileLimit);
        if (!head) return err(head.error().describe((at / "HEAD").string()));
        auto h = trim_text(head.value());
        bool hex = h.size() >= 40;
        for (char ch : h) hex = hex && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
        if (!hex && !(h.starts_with("ref:") && trim_text(h.substr(4)).starts_with("refs/")))
            return false;
    }
    fs::path common = at;
    if (::stat((at / "commondir").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto text = read_regular_file(at / "commondir", kPointerFileLimit);
        if (!text) return err(text.error().describe((at / "commondir").string()));
        fs::path named(pointer_text(text.value()));
        common = named.is_absolute() ? named : at / named;
    }
    if (::stat((common / "objects").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return ::stat((common / "refs").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Walks every folder beneath `root` (links not followed) and hands each entry that is not a
// folder to `judge` (its path, its name, the kind the listing gives) until one is refused. A
// folder that cannot be opened or an entry whose kind cannot be read is refused by name: what the
// walk did not see may be just what git opens. `skip` names folders not entered.
Status<std::string> walk_beneath(
    const fs::path& root, const CancelFlag* cancel,
    const std::function<bool(const fs::path&, std::string_view name)>& skip,
    const std::function<Status<std::string>(const fs::path&, std::string_view, unsigned)>& judge) {
    std::vector<fs::path> folders{root};
    std::size_t seen = 0;
    while (!folders.empty()) {
        auto folder = std::move(folders.back());
        folders.pop_back();
        DIR* d = ::opendir(folder.c_str());
        if (!d) {
            int e = errno;
            if (e == ENOENT && folder != root) continue;  // removed while walked
            return err(
                fmt::format("'{}' cannot be opened ({}); git could open what it holds, "
                            "so it is not run there",
                            folder.string(), std::strerror(e)));
        }
        while (auto* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (++seen > kRepositoryEntryLimit) {
                ::closedir(d);
                return err(fmt::format("'{}' holds more than {} files; git is not run on it",
                                       root.string(), kRepositoryEntryLimit));
            }
            if (cancel && (seen & 4095) == 0 && cancel->is_cancelled()) {
                ::closedir(d);
                return err(std::string("cancelled"));
            }
            auto p = folder / e->d_name;
            unsigned type = e->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat(p.c_str(), &st) != 0) {
                    int why = errno;
                    if (why == ENOENT) continue;
                    ::closedir(d);
                    return err(fmt::format("'{}' cannot be looked at ({})", p.string(),
                                           std::strerror(why)));
                }
                type = entry_type(st.st_mode);
            }
            if (type == DT_DIR) {
                if (!skip || !skip(p, name)) folders.push_back(std::move(p));
                continue;
            }
            if (auto r = judge(p, name, type); !r) {
                ::closedir(d);
                return r;
            }
        }
        ::closedir(d);
    }
    return ok();
}

Status<std::string> not_regular(const fs::path& p) {
    struct stat st {};
    (void)::lstat(p.c_str(), &st);
    return err(
        fmt::format("'{}' is not a regular file ({}); git would wait on it or read it "
                    "without end",
                    p.string(), file_kind_name(st.st_mode)));
}

bool beneath(const fs::path& p, const fs::path& folder) {
    auto rel = p.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// What git reads of a repository, row by row, as git's own documentation lists it
// (gitrepository-layout(5), git-config(1), gitattributes(5), gitignore(5), gitmailmap(5),
// git-worktree(1), gitmodules(5), git(1)'s environment), with what the judgment does with each
// before git runs. Every entry of the repository's folders is looked at: a FIFO, a device or a
// socket anywhere is refused, and so is a link that leads out of the project; a link inside it is
// followed and what it leads to looked at in turn. The files git reads whole are bounded in size.
constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;
constexpr GitReadRow kGitReads[] = {
    {"git dir", "HEAD, ORIG_HEAD, MERGE_HEAD, … (a ref each)", "HEAD", "gitrepository-layout(5)",
     "a regular file, bounded", 64 * KiB},
    // The rows that no git here reads have no sample: nothing there is refused.
    {"git dir", "FETCH_HEAD", "", "gitrepository-layout(5), git-fetch(1)",
     "read only by fetch, pull and a revision named FETCH_HEAD, which no git here runs: not "
     "judged",
     0},
    {"common dir", "fsmonitor--daemon.ipc, fsmonitor--daemon/", "", "git-fsmonitor--daemon(1)",
     "used only with core.fsmonitor, which is false: not judged", 0},
    {"git dir", "index", "index", "gitrepository-layout(5)", "a regular file, bounded", 512 * MiB},
    {"git dir", "sharedindex.<id> (split index)", "sharedindex.0", "git-update-index(1)",
     "a regular file, bounded", 512 * MiB},
    {"common dir", "config", "config", "git-config(1)",
     "a regular file, bounded; listed as data, its commands given harmless values", 16 * MiB},
    {"common dir", "config.worktree (extensions.worktreeConfig)", "config.worktree",
     "git-config(1), git-worktree(1)", "as config; core.worktree in it judged", 16 * MiB},
    {"configuration", "include.path, includeIf.<condition>.path", "", "git-config(1)",
     "every file named judged as config, whatever the condition; all configuration git reads "
     "16 MiB in all",
     16 * MiB},
    {"configuration", "extensions.*", "", "git-config(1)",
     "the extensions git documents read as written; any other refused", 0},
    {"common dir", "refs/ (loose refs)", "refs/heads/main", "gitrepository-layout(5)",
     "every file a regular one, bounded", 64 * KiB},
    {"common dir", "packed-refs", "packed-refs", "gitrepository-layout(5)",
     "a regular file, bounded", 1024 * MiB},
    {"common dir", "reftable/", "reftable/tables.list", "gitrepository-layout(5)",
     "every file a regular one, bounded", 1024 * MiB},
    {"common dir", "logs/ (reflogs)", "logs/HEAD", "gitrepository-layout(5)",
     "every file a regular one, bounded", 256 * MiB},
    {"common dir", "objects/ (loose objects, packs and their indexes)", "objects/pack/x.idx",
     "gitrepository-layout(5)", "every file a regular one (packs are mapped, not read whole)", 0},
    {"common dir", "objects/info/alternates", "objects/info/alternates", "gitrepository-layout(5)",
     "bounded; each object folder it names (relative to objects/, recursively) walked as "
     "objects/",
     1 * MiB},
    {"common dir", "objects/info/http-alternates", "objects/info/http-alternates",
     "gitrepository-layout(5)", "read only by a fetch over http, which no git here makes", 1 * MiB},
    {"common dir", "objects/info/commit-graphs/, multi-pack-index", "objects/info/commit-graph",
     "gitrepository-layout(5)", "every file a regular one", 0},
    {"common dir", "info/ (exclude, attributes, sparse-checkout, grafts, refs)", "info/exclude",
     "gitrepository-layout(5), gitignore(5), gitattributes(5)", "every file a regular one, bounded",
     64 * MiB},
    {"common dir", "shallow", "shallow", "gitrepository-layout(5)", "a regular file, bounded",
     64 * MiB},
    {"git dir", "commondir, gitdir (a linked worktree's)", "commondir", "gitrepository-layout(5)",
     "bounded; the folder named judged as the repository's", 4 * KiB},
    {"common dir", "worktrees/<name>/", "worktrees/w/HEAD", "git-worktree(1)",
     "walked as the repository's files", 0},
    {"common dir", "modules/<name>/ (at any depth)", "modules/m/HEAD", "gitmodules(5)",
     "walked as the repository's files", 0},
    {"common dir", "hooks/", "", "githooks(5)",
     "never looked in: core.hooksPath is /dev/null; not judged", 0},
    {"common dir", "anything else there (rebase-merge/, rr-cache/, lfs/, …)", "lfs/tmp/x",
     "gitrepository-layout(5)", "every file a regular one", 0},
    {"work tree", ".gitignore, .gitattributes (every folder)", ".gitignore",
     "gitignore(5), gitattributes(5)", "a regular file or a link to one", 0},
    {"work tree", ".mailmap", ".mailmap", "gitmailmap(5)", "a regular file or a link to one", 0},
    {"work tree", ".gitmodules", ".gitmodules", "gitmodules(5)", "a regular file or a link to one",
     0},
    {"work tree", ".lfsconfig", ".lfsconfig", "git-lfs-config(5)",
     "listed as data; settings that name a command, a server or a path refused", 0},
    {"work tree", ".ignore, .rgignore (ripgrep's own)", ".ignore", "rg(1)",
     "a regular file or a link to one", 0},
    {"user's configuration",
     "the system's and the user's configuration files (or GIT_CONFIG_SYSTEM, GIT_CONFIG_GLOBAL)",
     "", "git-config(1)",
     "each, and every file it includes (includeIf whatever the condition), a regular file or "
     "nothing, before any git runs; with the repository's configuration 16 MiB in all; the "
     "user's own, read as written: of the programs it names only a filter or merge driver the "
     "repository's attributes name runs, the program's guards override the rest",
     16 * MiB},
    {"user's configuration",
     "core.excludesFile, core.attributesFile (else $XDG_CONFIG_HOME/git/ignore, attributes)", "",
     "gitignore(5), gitattributes(5), git-config(1)",
     "as git resolves them from every file it reads: each a regular file or nothing; the drivers "
     "the attributes name are judged where they are defined",
     0},
    {"work tree", ".git inside the tree (a submodule, a nested clone)", "sub/.git", "gitmodules(5)",
     "judged as a repository of its own", 0},
    {"environment", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "", "git(1)",
     "each folder named walked as objects/", 0},
    {"environment", "GIT_DIR, GIT_WORK_TREE", "", "git(1)",
     "set to the repository judged; a GIT_DIR naming another refused by name", 0},
    {"environment",
     "GIT_INDEX_FILE, GIT_OBJECT_DIRECTORY, GIT_COMMON_DIR, GIT_SHALLOW_FILE, "
     "GIT_GRAFT_FILE",
     "", "git(1)", "not passed: each set to the judged repository's own place", 0},
    {"environment", "GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT", "", "git(1)",
     "replaced by the program's own", 0},
    {"environment",
     "GIT_REPLACE_REF_BASE (refs/replace/), GIT_EXEC_PATH, GIT_NAMESPACE, "
     "GIT_LITERAL_PATHSPECS, GIT_GLOB_PATHSPECS, GIT_NOGLOB_PATHSPECS, GIT_ICASE_PATHSPECS",
     "", "git(1), git-replace(1)",
     "not followed: objects read as stored, git's own helpers, no namespace, pathspecs as written",
     0},
    {"environment", "GIT_EXTERNAL_DIFF, GIT_SSH, GIT_SSH_COMMAND, GIT_ASKPASS, GIT_EDITOR, …", "",
     "git(1)", "set to harmless values, or never reached (no transport, no external diff)", 0},
    {"large-file filter", "git-lfs smudge of an object not here", "", "git-lfs-config(5)",
     "never downloaded: lfs.url names no server, and a rewrite of it (url.*.insteadOf) is refused",
     0},
};

// The bound of a file git reads whole at `rel` (relative to the repository's folder), or 0 for
// one git maps or never reads whole.
std::size_t read_bound(const fs::path& rel) {
    const std::string first = rel.begin() == rel.end() ? std::string() : rel.begin()->string();
    const bool top = std::next(rel.begin()) == rel.end();
    if (top) {
        if (first == "index" || first.starts_with("sharedindex.")) return 512 * MiB;
        if (first == "config" || first == "config.worktree") return 16 * MiB;
        if (first == "packed-refs") return 1024 * MiB;
        if (first == "shallow") return 64 * MiB;
        if (first == "commondir" || first == "gitdir") return 4 * KiB;
        if (first == "HEAD" || first.ends_with("_HEAD")) return 64 * KiB;
        return 0;
    }
    if (first == "refs") return 64 * KiB;
    if (first == "logs") return 256 * MiB;
    if (first == "reftable") return 1024 * MiB;
    if (first == "info") return 64 * MiB;
    if (first == "objects") {
        auto second = std::next(rel.begin());
        if (second != rel.end() && second->string() == "info" && std::next(second) != rel.end() &&
            std::next(std::next(second)) == rel.end()) {
            auto name = std::next(second)->string();
            if (name == "alternates" || name == "http-alternates") return 1 * MiB;
        }
    }
    return 0;
}

// The entries of a repository's folder that no git the program runs opens, so neither their kind
// nor their size is judged: FETCH_HEAD (read by fetch, pull and a revision named FETCH_HEAD,
// none of which the program runs), the hooks folder (core.hooksPath is /dev/null: no hook is
// looked for there), and the file-system monitor daemon's socket and folder (core.fsmonitor is
// false: no git here talks to the daemon).
bool never_read_by_our_gits(std::string_view name) {
    return name == "FETCH_HEAD" || name == "hooks" || name == "fsmonitor--daemon.ipc" ||
           name == "fsmonitor--daemon";
}

// Every entry beneath the repository's folder `root`: folders entered, links followed where they
// stay inside `project` or `root` (what they lead to looked at in turn, once) and refused where
// they lead out, and anything that is neither a folder nor a regular file refused. The files git
// reads whole are bounded (read_bound). `entered` holds the real paths of the folders looked at.
Status<std::string> judge_git_folder(const fs::path& root, const fs::path& project,
                                     const CancelFlag* cancel, std::set<std::string>& entered) {
    std::error_code ec;
    const fs::path real_root = fs::weakly_canonical(root, ec);
    const fs::path real_project = fs::weakly_canonical(project, ec);
    std::vector<std::pair<fs::path, fs::path>> folders{{root, fs::path()}};  // path, relative
    if (!entered.insert(real_root.string()).second) return ok();
    std::size_t seen = 0;
    while (!folders.empty()) {
        auto [folder, rel] = std::move(folders.back());
        folders.pop_back();
        DIR* d = ::opendir(folder.c_str());
        if (!d) {
            int e = errno;
            if (e == ENOENT && folder != root) continue;
            return err(
                fmt::format("'{}' cannot be opened ({}); git could open what it holds, "
                            "so it is not run there",
                            folder.string(), std::strerror(e)));
        }
        std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
        while (auto* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            if (++seen > kRepositoryEntryLimit)
                return err(fmt::format("'{}' holds more than {} files; git is not run on it",
                                       root.string(), kRepositoryEntryLimit));
            if (cancel && (seen & 4095) == 0 && cancel->is_cancelled())
                return err(std::string("cancelled"));
            const fs::path p = folder / e->d_name;
            const fs::path r = rel / e->d_name;
            if (rel.empty() && never_read_by_our_gits(name)) continue;
            const std::size_t bound = read_bound(r);
            unsigned type = e->d_type;
            struct stat st {};
            if (type == DT_UNKNOWN || type == DT_LNK || (type == DT_REG && bound)) {
                if (::lstat(p.c_str(), &st) != 0) {
                    if (errno == ENOENT) continue;
                    return err(fmt::format("'{}' cannot be looked at ({})", p.string(),
                                           std::strerror(errno)));
                }
                type = entry_type(st.st_mode);
            }
            if (type == DT_LNK) {
                std::error_code lec;
                const fs::path target = fs::canonical(p, lec);
                if (lec) continue;  // leads nowhere: git finds nothing there either
                if (!beneath(target, real_project) && !beneath(target, real_root) &&
                    target != real_project && target != real_root)
                    return err(
                        fmt::format("'{}' is a link out of the project (to '{}'); git "
                                    "would read what it leads to, so it is not run there",
                                    p.string(), target.string()));
                if (::stat(p.c_str(), &st) != 0) continue;
                if (S_ISDIR(st.st_mode)) {
                    if (entered.insert(target.string()).second) folders.emplace_back(p, r);
                    continue;
                }
                type = S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
            }
            if (type == DT_DIR) {
                folders.emplace_back(p, r);
                continue;
            }
            if (type != DT_REG) return not_regular(p);
            if (bound && static_cast<std::uint64_t>(st.st_size) > bound)
                return err(
                    fmt::format("'{}' is larger than the {} limit (git reads it whole); "
                                "git is not run on this repository",
                                p.string(), size_text(bound)));
        }
    }
    return ok();
}

// The object folders git also reads: those `objects` names in info/alternates (a path a line,
// relative to `objects`, each with alternates of its own, at most five deep as git follows
// them) and those GIT_ALTERNATE_OBJECT_DIRECTORIES names. Each is walked as the repository's
// objects; a quoted name, whose unquoting the program does not do, is refused.
Status<std::string> judge_alternates(const fs::path& objects, const CancelFlag* cancel,
                                     std::set<std::string>& entered, int depth = 0) {
    if (depth > 5) return ok();
    std::vector<fs::path> named;
    if (depth == 0)
        if (const char* env = std::getenv("GIT_ALTERNATE_OBJECT_DIRECTORIES"); env && *env) {
            std::string_view rest = env;
            while (!rest.empty()) {
                auto colon = rest.find(':');
                auto part = rest.substr(0, colon);
                if (!part.empty() && part.front() == '"')
                    return err(fmt::format(
                        "GIT_ALTERNATE_OBJECT_DIRECTORIES names a quoted object folder ({}); "
                        "git is not run. Unset it or name the folder unquoted",
                        part));
                if (!part.empty() && part.front() != '#') named.emplace_back(std::string(part));
                if (colon == std::string_view::npos) break;
                rest.remove_prefix(colon + 1);
            }
        }
    const auto list = objects / "info" / "alternates";
    struct stat st {};
    if (::lstat(list.c_str(), &st) == 0) {
        ReadOptions ro;
        auto text = read_regular_file(list, 1 * MiB, cancel, ro);
        if (!text) return err(text.error().describe(list.string()));
        std::string_view rest = text.value();
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            // As git parses it (object-file.c, parse_alt_odb_entry): a line is the path, every
            // byte of it, a carriage return and blanks included; only a line that starts with
            // "#" or is empty names nothing, and trailing slashes are dropped.
            auto line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
            if (line.empty() || line.front() == '#') continue;
            while (line.size() > 1 && line.back() == '/') line.remove_suffix(1);
            if (line.front() == '"')
                return err(
                    fmt::format("'{}' names a quoted object folder ({}), which the program "
                                "does not unquote as git would; git is not run on this "
                                "repository. Write the folder's path unquoted there",
                                list.string(), line));
            fs::path p{std::string(line)};
            named.push_back(p.is_absolute() ? p : objects / p);
        }
    }
    for (const auto& folder : named) {
        if (::stat(folder.c_str(), &st) != 0) continue;  // git passes over a missing one
        if (!S_ISDIR(st.st_mode)) return not_regular(folder);
        if (auto r = judge_git_folder(folder, folder, cancel, entered); !r) return r;
        if (auto r = judge_alternates(folder, cancel, entered, depth + 1); !r) return r;
    }
    return ok();
}

// The files of the work tree git (or a program it starts) opens by their name: the ignore and
// attributes files of every folder, the mailmap and the large-file settings at the top. Each is a
// regular file; git does not follow a link at these names, the large-file program does, so a link
// must lead to a regular file or to nothing. Other repositories' folders are not entered; the
// folders below the top that hold a `.git` of any kind are handed to `nested`: git may take each
// for a repository of its own (a submodule, a clone inside the tree) and start a git there.
Status<std::string> work_tree_files_plain(const fs::path& top, const CancelFlag* cancel,
                                          std::vector<fs::path>& nested) {
    return walk_beneath(
        top, cancel,
        [&](const fs::path& p, std::string_view name) {
            if (name != ".git") return false;
            if (p.parent_path() != top) nested.push_back(p.parent_path());
            return true;
        },
        [&top, &nested](const fs::path& p, std::string_view name,
                        unsigned type) -> Status<std::string> {
            const bool at_top = p.parent_path() == top;
            if (name == ".git" && !at_top) nested.push_back(p.parent_path());
            // ripgrep reads `.ignore` and `.rgignore` beside git's own ignore files.
            if (name != ".gitignore" && name != ".gitattributes" && name != ".ignore" &&
                name != ".rgignore" && name != ".gitmodules" &&
                !(at_top && (name == ".mailmap" || name == ".lfsconfig")))
                return ok();
            if (type == DT_REG) return ok();
            struct stat st {};
            if (type == DT_LNK && (::stat(p.c_str(), &st) != 0 || S_ISREG(st.st_mode))) return ok();
            return not_regular(p);
        });
}

// Whether two paths name the same folder or file once links and ".." are resolved.
bool same_place(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    auto ca = fs::weakly_canonical(a, ea);
    auto cb = fs::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// The repository git finds from `dir`, found the way git finds it: the nearest `.git` that is a
// repository's folder (one that is not, an empty `.git` among them, is passed over as git passes
// over it), a `.git` file naming one, or a folder that is a repository's files itself. No git is
// run: git itself would open these files first. A `.git` that leads elsewhere is taken only where
// git made it: a linked worktree (whose folder names this `.git` back) or a submodule (whose
// configuration names this folder as its work tree, checked with the settings); anything else is
// refused by name, so that git never works on another repository than the one judged.
Result<std::optional<RepoFiles>, std::string> locate_repository(const fs::path& dir) {
    std::error_code ec;
    fs::path at = fs::absolute(dir, ec);
    if (ec) return std::optional<RepoFiles>();
    at = at.lexically_normal();
    for (;;) {
        const fs::path dot = at / ".git";
        struct stat st {};
        if (::lstat(dot.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                return err(
                    fmt::format("'{}' is a link; git would work on the repository it leads "
                                "to, which is not this folder's",
                                dot.string()));
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
                return err(fmt::format("'{}' is not a regular file or a folder ({})", dot.string(),
                                       file_kind_name(st.st_mode)));
        }
        if (::lstat(dot.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            auto valid = is_repository_folder(dot);
            if (!valid) return err(valid.error());
            if (valid.value()) {
                RepoFiles r;
                r.top = at;
                r.git_dir = dot;
                r.common_dir = dot;
                if (::stat((dot / "commondir").c_str(), &st) == 0)
                    return err(
                        fmt::format("'{}' holds a commondir: it is a linked worktree's "
                                    "folder, not a work tree's own repository",
                                    dot.string()));
                return std::optional<RepoFiles>(std::move(r));
            }
        } else if (::lstat(dot.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            RepoFiles r;
            r.top = at;
            auto text = read_small(dot);
            if (!text) return err(text.error());
            auto target = gitfile_target(text.value());
            if (!target)
                return err(fmt::format(
                    "'{}' is a file that names no repository (it does not start with "
                    "\"gitdir: \"); git refuses it too. Remove it or write the repository's "
                    "folder there",
                    dot.string()));
            fs::path named(*target);
            r.git_dir = (named.is_absolute() ? named : at / named).lexically_normal();
            r.linked = true;
            auto valid = is_repository_folder(r.git_dir);
            if (!valid) return err(valid.error());
            if (!valid.value())
                return err(fmt::format("'{}' leads to '{}', which is not a repository",
                                       dot.string(), r.git_dir.string()));
            r.common_dir = r.git_dir;
            if (auto c = regular_or_absent(r.git_dir / "commondir", "the repository's commondir");
                !c)
                return err(c.error());
            if (::stat((r.git_dir / "commondir").c_str(), &st) == 0) {
                auto commondir = read_small(r.git_dir / "commondir");
                if (!commondir) return err(commondir.error());
                fs::path c(pointer_text(commondir.value()));
                r.common_dir = (c.is_absolute() ? c : r.git_dir / c).lexically_normal();
                // A linked worktree: git keeps, in the worktree's folder, the `.git` that leads
                // there. Anything else leading into another repository's worktrees is not this
                // folder's.
                if (auto c2 = regular_or_absent(r.git_dir / "gitdir", "the worktree's gitdir"); !c2)
                    return err(c2.error());
                auto back = read_small(r.git_dir / "gitdir");
                auto back_named = [&] {
                    std::string_view b = back.value();
                    while (!b.empty() && std::isspace(static_cast<unsigned char>(b.back())))
                        b.remove_suffix(1);
                    return fs::path(std::string(b));
                };
                if (!back || !same_place(back_named(), dot))
                    return err(fmt::format(
                        "'{}' leads to '{}', a linked worktree of another folder; git is not run "
                        "on it",
                        dot.string(), r.git_dir.string()));
                r.worktree_checked = true;
            }
            return std::optional<RepoFiles>(std::move(r));
        }
        auto own = is_repository_folder(at);
        if (!own) return err(own.error());
        if (own.value() && ::lstat((at / "objects").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            RepoFiles r;
            r.top = at;
            r.git_dir = at;
            r.common_dir = at;
            r.bare = true;
            return std::optional<RepoFiles>(std::move(r));
        }
        if (!at.has_relative_path() || at == at.root_path()) return std::optional<RepoFiles>();
        at = at.parent_path();
    }
}

// ---- The repository's own settings ----

struct RepoSetting {
    std::string key, value;
    fs::path file;        // where it is written
    bool for_git = true;  // false: the large-file program's own file (`.lfsconfig`)
    bool nested = false;  // a repository inside the work tree (a submodule), judged in turn
};

// Settings that name a file git opens when a command needs it: each must be a regular file or
// nothing, as the repository's own files are.
bool names_a_file_git_opens(const GitKey& k) {
    if (k.subsection) return false;
    const auto& s = k.section;
    const auto& v = k.variable;
    return (s == "core" && (v == "excludesfile" || v == "attributesfile")) ||
           (s == "mailmap" && v == "file") || (s == "diff" && v == "orderfile") ||
           (s == "blame" && v == "ignorerevsfile") || (s == "commit" && v == "template");
}

// Whether the system, resolving `p` (absolute) one name at a time and following every link on
// the way, passes through /proc: what such a path opens depends on the process that opens it (its
// folder, its descriptors), so what git would read there cannot be told from here.
bool resolves_through_proc(const fs::path& p) {
    std::vector<std::string> todo;
    for (const auto& part : p.relative_path()) todo.push_back(part.string());
    std::reverse(todo.begin(), todo.end());
    fs::path at = "/";
    int links = 40;  // the system's own bound on links followed
    while (!todo.empty()) {
        const std::string name = std::move(todo.back());
        todo.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            at = at.parent_path();
            continue;
        }
        const fs::path next = at / name;
        if (next == "/proc") return true;
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(next, ec))) {
            at = next;
            continue;
        }
        if (--links < 0) return true;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return true;
        if (target.is_absolute()) at = "/";
        std::vector<std::string> more;
        for (const auto& part : target.relative_path()) more.push_back(part.string());
        todo.insert(todo.end(), more.rbegin(), more.rend());
    }
    return false;
}

// A path setting (an include, a file git reads) where git looks for it: `~` and `~/` at $HOME,
// `~user` and `~user/` at that user's home, anything else relative beneath `relative_to`. An
// error where the program cannot tell what git would open: $HOME unset, no such user, a name
// beneath git's installation prefix (`%(prefix)/`, wherever this git was built to live), or a
// path that leads through /proc.
Result<fs::path, std::string> expand_path(std::string_view value, const fs::path& relative_to) {
    std::string v(value);
    if (v.starts_with("%(prefix)/"))
        return err(std::string("it names a file beneath git's installation prefix"));
    if (v.starts_with("~")) {
        const auto slash = v.find('/');
        const std::string user = v.substr(1, slash == std::string::npos ? v.npos : slash - 1);
        const std::string rest = slash == std::string::npos ? std::string() : v.substr(slash);
        if (user.empty()) {
            const char* home = std::getenv("HOME");
            if (!home) return err(std::string("HOME is not set"));
            v = home + rest;
        } else {
            struct passwd pw {};
            struct passwd* found = nullptr;
            std::vector<char> buf(16384);
            if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
                return err(fmt::format("there is no user '{}' here", user));
            v = std::string(pw.pw_dir) + rest;
        }
    }
    fs::path p(v);
    if (!p.is_absolute()) p = relative_to / p;
    std::error_code ec;
    if (resolves_through_proc(p.is_absolute() ? p : fs::absolute(p, ec)))
        return err(std::string("it leads through /proc, where what is read depends on the reader"));
    return p;
}

// core.worktree as git reads it: a name, never expanded, relative to the repository's folder.
fs::path worktree_path(std::string_view value, const fs::path& git_dir) {
    fs::path p{std::string(value)};
    return p.is_absolute() ? p : git_dir / p;
}

// The refusal of a path setting whose file the program cannot tell.
Status<std::string> unknown_path(const RepoSetting& s, std::string_view why) {
    return err(fmt::format("{} = '{}' in {}: {}; git is not run on this repository", s.key, s.value,
                           s.file.string(), why));
}

// Lists one configuration file (its includes not followed) with git as a reader of data: run
// outside any repository, so no repository's files are opened on the way.
// `budget`, when given, counts the file and each file it includes before git reads it;
// `includes_only` follows the includes and judges nothing else (the user's and the system's
// files, whose settings are the user's own).
Status<std::string> list_file(const fs::path& file, const fs::path& top, const fs::path& cwd,
                              const GitRunOptions& opts, int depth, std::set<std::string>& seen,
                              std::vector<RepoSetting>& out, bool for_git = true,
                              ConfigBudget* budget = nullptr, bool includes_only = false) {
    if (depth > kIncludeDepth) return ok();
    std::error_code ec;
    auto canon = fs::weakly_canonical(file, ec);
    if (!seen.insert((ec ? file : canon).string()).second) return ok();
    if (budget)
        if (auto c = charge_config(
                *budget, file,
                depth == 0 ? "a configuration file" : "included by another configuration file");
            !c)
            return c;
    auto ro = own_options("/", opts);
    ro.spawn.env.emplace_back("GIT_CEILING_DIRECTORIES", "/");
    // The file is read as data: git reads none of the user's or the system's configuration on
    // the way (an include there may be what is being judged).
    std::erase_if(ro.spawn.env, [](const auto& kv) {
        return kv.first == "GIT_CONFIG_GLOBAL" || kv.first == "GIT_CONFIG_SYSTEM" ||
               kv.first == "GIT_CONFIG_NOSYSTEM";
    });
    ro.spawn.env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
    ro.spawn.env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    auto r = run_capture(
        {"git", "--no-pager", "config", "--file", file.string(), "--no-includes", "--list", "-z"},
        ro);
    if (!r) return err(fmt::format("cannot read {}: {}", file.string(), r.error().message));
    if (!r.value().status.success())
        return err(fmt::format("cannot read {}: {}", file.string(), reason_of(r.value())));
    std::string_view rest = r.value().out;
    std::vector<RepoSetting> here;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        auto entry = rest.substr(0, end);
        auto nl = entry.find('\n');
        RepoSetting s{
            std::string(entry.substr(0, nl)),
            nl == std::string_view::npos ? std::string() : std::string(entry.substr(nl + 1)), file,
            for_git};
        if (!s.key.empty()) here.push_back(std::move(s));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    for (auto& s : here) {
        auto k = split_key(s.key);
        if (!includes_only) out.push_back(s);
        if (!k) continue;
        const bool include =
            (k->section == "include" || k->section == "includeif") && k->variable == "path";
        if (include) {
            // git reads what an include names wherever it stands: a FIFO there would hold every
            // git call until its time-out.
            auto expanded = expand_path(s.value, file.parent_path());
            if (!expanded) return unknown_path(s, expanded.error());
            const auto& target = expanded.value();
            if (auto c = regular_or_absent(target, fmt::format("included by {}", file.string()));
                !c)
                return c;
            struct stat st {};
            // git reads an included file whole, as it reads the repository's own.
            if (::stat(target.c_str(), &st) == 0 &&
                static_cast<std::uint64_t>(st.st_size) > kConfigLimit)
                return err(fmt::format(
                    "'{}' (included by {}) is larger than the {} limit; git is not run on this "
                    "repository",
                    target.string(), file.string(), size_text(kConfigLimit)));
            if (::stat(target.c_str(), &st) == 0)
                if (auto l = list_file(target, top, cwd, opts, depth + 1, seen, out, for_git,
                                       budget, includes_only);
                    !l)
                    return l;
        } else if (!includes_only && names_a_file_git_opens(*k)) {
            // A relative name is read from the folder git runs in (the work tree's top, or the
            // folder the command was started in); the including file's folder is checked too.
            for (const auto& base : {top, cwd, file.parent_path()}) {
                auto expanded = expand_path(s.value, base);
                if (!expanded) return unknown_path(s, expanded.error());
                if (auto c = regular_or_absent(
                        expanded.value(),
                        fmt::format("{}.{} of {}", k->section, k->variable, file.string()));
                    !c)
                    return c;
            }
        }
    }
    return ok();
}

struct RepoSettings {
    std::optional<RepoFiles> repo;
    std::vector<RepoSetting> settings;
};

// The repository extensions git documents (git-config(1), extensions.*).
bool known_extension(std::string_view name) {
    for (std::string_view k : {"objectformat", "compatobjectformat", "worktreeconfig",
                               "partialclone", "preciousobjects", "noop", "refstorage", "noop-v1"})
        if (name == k) return true;
    return false;
}

// One repository's own files, judged before git may open them: HEAD, the index, the
// configuration (and what it includes, listed as data into `out`), the ignore and attributes
// files, and every entry of its folders (`walked` names the folders already looked at). A `.git`
// file leading to a folder that is no linked worktree is a submodule's only where the
// configuration git wrote there names this folder as its work tree.
Status<std::string> judge_repository_files(const RepoFiles& repo, const fs::path& cwd,
                                           const GitRunOptions& opts, std::set<std::string>& seen,
                                           std::vector<RepoSetting>& out,
                                           std::set<std::string>& walked, const fs::path& project,
                                           bool nested, ConfigBudget budget) {
    const auto& g = repo.git_dir;
    const auto& c = repo.common_dir;
    const std::pair<fs::path, const char*> files[] = {
        {g / "HEAD", "HEAD"},
        {g / "index", "the index"},
        {c / "config", "the repository's configuration"},
        {c / "config.worktree", "the worktree configuration"},
        {g / "config.worktree", "the worktree configuration"},
        {c / "packed-refs", "packed-refs"},
        {c / "info" / "exclude", "the repository's ignore file"},
        {c / "info" / "attributes", "the repository's attributes file"},
    };
    for (const auto& [p, what] : files)
        if (auto r = regular_or_absent(p, what); !r) return r;
    for (const auto& f : {c / "config", c / "config.worktree", g / "config.worktree"}) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > 16 * MiB)
            return err(
                fmt::format("'{}' is larger than the {} limit; git is not run on this "
                            "repository",
                            f.string(), size_text(16 * MiB)));
    }
    std::vector<fs::path> configs = {c / "config", c / "config.worktree"};
    if (g != c) configs.push_back(g / "config.worktree");
    const std::size_t first = out.size();
    for (const auto& f : configs) {
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) continue;
        if (auto l = list_file(f, repo.top, cwd, opts, 0, seen, out, true, &budget); !l) return l;
    }
    std::optional<fs::path> worktree;
    for (std::size_t i = first; i < out.size(); ++i) {
        out[i].nested = nested;
        // core.worktree counts from config.worktree too (extensions.worktreeConfig).
        const auto& f = out[i].file;
        if (ascii_lower(out[i].key) == "core.worktree" &&
            (f == c / "config" || f == c / "config.worktree" || f == g / "config.worktree"))
            worktree = worktree_path(out[i].value, repo.git_dir);
        if (auto k = split_key(out[i].key);
            k && k->section == "extensions" && !k->subsection && !known_extension(k->variable))
            return err(
                fmt::format("{} sets {}, an extension the program does not know; git is "
                            "not run on this repository",
                            f.string(), out[i].key));
    }
    if (repo.linked && !repo.worktree_checked && !(worktree && same_place(*worktree, repo.top)))
        return err(
            fmt::format("'{}' leads to '{}', which is neither a linked worktree nor a "
                        "submodule of this folder; git is not run on it",
                        (repo.top / ".git").string(), repo.git_dir.string()));
    // A nested repository whose work tree is elsewhere would have git read (and its filters
    // convert) files outside the folder it stands in.
    if (nested && worktree && !same_place(*worktree, repo.top))
        return err(
            fmt::format("the repository in '{}' sets core.worktree to '{}', another folder; "
                        "git is not run on it",
                        repo.top.string(), worktree->string()));
    // Any file of the repository git may open (alternates, shallow, a reflog, an object, a pack)
    // is a regular file, a folder or a link to one of those: a FIFO or a device anywhere among
    // them would hold git up, so the whole of the repository's files is looked at, by the kind
    // the folder listing gives (no file is opened).
    for (const auto& folder : {g, c})
        if (auto r = judge_git_folder(folder, project, opts.cancel, walked); !r) return r;
    if (auto r = judge_alternates(c / "objects", opts.cancel, walked); !r) return r;
    return ok();
}

// The repository's own configuration as data, after checking every file git would open on its
// way that the repository could have made something else than a regular file. git does not stop
// at the repository found: for a submodule (or a clone inside the work tree) it reads that
// repository's HEAD, and to tell whether its files changed it starts a git there, which reads
// that repository's own configuration and attributes. Each such nested repository is judged
// exactly as the top one, and its settings join the top's: the harmless values the runner gives
// reach the git started inside it, as every setting given on git's command line does.
// `budget` holds what the system's and the user's configuration already bring.
Result<RepoSettings, std::string> repository_settings(const fs::path& dir,
                                                      const GitRunOptions& opts,
                                                      ConfigBudget budget) {
    RepoSettings rs;
    auto located = locate_repository(dir);
    if (!located) return err(located.error());
    rs.repo = std::move(located.value());
    if (!rs.repo) return rs;
    std::set<std::string> seen;
    std::error_code ec;
    const fs::path cwd = fs::absolute(dir, ec).lexically_normal();
    std::set<std::string> walked;
    const fs::path project = rs.repo->top;
    if (auto j = judge_repository_files(*rs.repo, cwd, opts, seen, rs.settings, walked, project,
                                        false, budget);
        !j)
        return err(j.error());
    if (!rs.repo->bare && opts.reads_work_tree) {
        std::vector<fs::path> nested;
        // Only the project's part of a larger work tree is git's to read (every git the program
        // runs there names the project's folder): a neighbour clone elsewhere in a dotfiles
        // repository is no part of it. The ignore and attributes files of the folders above the
        // project are read for its files, so those are judged too.
        fs::path walk_root = rs.repo->top;
        {
            std::error_code e1, e2;
            const auto real_cwd = fs::weakly_canonical(cwd, e1);
            const auto real_top = fs::weakly_canonical(rs.repo->top, e2);
            if (!e1 && !e2 && real_cwd != real_top && beneath(real_cwd, real_top)) {
                walk_root = real_cwd;
                for (auto f = real_cwd.parent_path();; f = f.parent_path()) {
                    for (const char* name : {".gitignore", ".gitattributes", ".ignore", ".rgignore",
                                             ".gitmodules", ".mailmap", ".lfsconfig"}) {
                        struct stat st {};
                        const auto at = f / name;
                        if (::lstat(at.c_str(), &st) != 0 || S_ISREG(st.st_mode)) continue;
                        if (S_ISLNK(st.st_mode) &&
                            (::stat(at.c_str(), &st) != 0 || S_ISREG(st.st_mode)))
                            continue;
                        return err(not_regular(at).error());
                    }
                    if (f == real_top || f == f.parent_path()) break;
                }
            }
        }
        if (auto r = work_tree_files_plain(walk_root, opts.cancel, nested); !r)
            return err(r.error());
        // The large-file program reads a work tree's `.lfsconfig` as settings of its own.
        auto lfs_settings = [&](const fs::path& top) -> Status<std::string> {
            struct stat st {};
            const auto lfs = top / ".lfsconfig";
            if (::stat(lfs.c_str(), &st) != 0) return ok();
            return list_file(lfs, top, cwd, opts, 0, seen, rs.settings, false);
        };
        if (auto l = lfs_settings(rs.repo->top); !l) return err(l.error());
        std::sort(nested.begin(), nested.end());
        nested.erase(std::unique(nested.begin(), nested.end()), nested.end());
        for (const auto& folder : nested) {
            auto inner = locate_repository(folder);
            if (!inner) return err(inner.error());
            // A `.git` that is no repository (an empty folder) makes no repository for git
            // either: the folder is one of the work tree's.
            if (!inner.value() || !same_place(inner.value()->top, folder)) continue;
            const std::size_t first = rs.settings.size();
            if (auto j = judge_repository_files(*inner.value(), cwd, opts, seen, rs.settings,
                                                walked, project, true, budget);
                !j)
                return err(j.error());
            if (auto l = lfs_settings(folder); !l) return err(l.error());
            for (std::size_t i = first; i < rs.settings.size(); ++i) rs.settings[i].nested = true;
        }
    }
    return rs;
}

}  // namespace

std::string git_failure_reason(const RunOutput& out) {
    return reason_of(out);
}

namespace {

// core.sharedRepository as git reads it, less any write permission for others: "group", "all"
// and their synonyms give others no write access; an octal mode may (0777, 0666).
std::optional<std::string> shared_without_others_writing(std::string_view value) {
    auto v = trim_text(value);
    if (v.empty() || v.front() != '0' || v.size() < 2) return std::nullopt;
    unsigned mode = 0;
    for (char c : v.substr(1)) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + unsigned(c - '0');
    }
    if ((mode & 0002) == 0) return std::nullopt;
    return fmt::format("0{:o}", mode & ~0002u);
}

}  // namespace

// The settings of a repository's own files that can run something (or wait on someone) are given
// a value git accepts that runs nothing; everything else is read as written. This is a deny-list
// by design: the repository's typed and inert settings (diff.renameLimit, merge.conflictStyle,
// status.showUntrackedFiles, core.autocrlf, …) shape what the user sees when running git, and an
// empty value for one of them is refused by git. The settings below are every kind git runs a
// command for, in the commands this program runs and in the ones it does not:
// - commands: core.sshCommand, core.gitProxy, core.askPass, core.alternateRefsCommand, pagers,
//   editors, gpg programs, external diffs, diff and merge drivers, textconv, filters, credential
//   helpers, remotes' upload and receive programs ("false" runs nothing and fails the step that
//   would use it; a filter's or a helper's empty value is git's own "none");
// - transports: every protocol's own permission is "never".
// Left as written, with the reason: includes cannot be overridden (what they bring is listed
// and overridden in turn, and the file they name must be a regular file); aliases never replace a
// built-in command, and the program runs built-in commands only; url.<base>.insteadOf only
// rewrites addresses the repository could have written itself; core.worktree is checked by the
// callers that write files (a submodule's is written by git); the ignore and attributes files are
// read as data and must be regular files; the settings of commands the program never runs
// (commit.template, sendemail, difftool, mergetool, web.browser, submodule.<name>.update) stay.
std::optional<std::string> neutral_git_value(std::string_view key, std::string_view value) {
    auto k = split_key(key);
    if (!k) return std::nullopt;
    const auto& s = k->section;
    const auto& v = k->variable;
    const bool sub = k->subsection.has_value();
    if (s == "core" && !sub) {
        if (v == "sshcommand" || v == "gitproxy" || v == "alternaterefscommand")
            return std::string("false");
        if (v == "askpass") return std::string();
        if (v == "fsmonitor") return std::string("false");
        if (v == "hookspath") return std::string("/dev/null");
        if (v == "pager") return std::string("cat");
        if (v == "editor") return std::string("true");
    }
    if (s == "sequence" && !sub && v == "editor") return std::string("true");
    if (s == "pager") return std::string("false");
    if (s == "gpg" && v == "program") return std::string("false");
    if (s == "diff" && !sub && v == "external") return std::string("false");
    if (s == "diff" && sub && (v == "command" || v == "textconv")) return std::string("false");
    if (s == "merge" && sub && v == "driver") return std::string("false");
    if (s == "filter" && sub && (v == "clean" || v == "smudge" || v == "process"))
        return std::string();
    if (s == "filter" && sub && v == "required") return std::string("false");
    if (s == "credential" && v == "helper") return std::string();
    if (s == "protocol" && sub && v == "allow") return std::string("never");
    if (s == "remote" && sub && (v == "uploadpack" || v == "receivepack"))
        return std::string("false");
    // What git writes may be shared with the group, as the repository asks, but never made
    // writable by every account on the machine.
    if (s == "core" && !sub && v == "sharedrepository") return shared_without_others_writing(value);
    return std::nullopt;
}

namespace {

// What a run on a judged repository is given: the environment (the harmless values, the guards,
// the repository named), and the settings read.
struct PreparedRun {
    std::vector<std::pair<std::string, std::string>> env;
    RepoSettings settings;
};

// The user's own ignore and attributes files, which git opens whenever it looks at a work tree:
// core.excludesFile and core.attributesFile as git resolves them from every configuration it reads
// (the last value wins, `~` expanded), else their places under $XDG_CONFIG_HOME (or ~/.config).
// Each must be a regular file or nothing; a relative name is read from the work tree's top, and
// the folder git was started in is checked too. `look` runs git as the command will, on the
// repository already judged.
Status<std::string> judge_user_files(const RepoFiles& repo, const fs::path& cwd,
                                     const RunOptions& look) {
    auto listed = run_capture({"git", "--no-pager", "config", "--path", "--get-regexp",
                               "^core\\.(excludesfile|attributesfile)$"},
                              look);
    if (!listed)
        return err(fmt::format("cannot read core.excludesFile: {}", listed.error().message));
    if (!listed.value().status.success() && listed.value().status.code != 1)
        return err(fmt::format("cannot read core.excludesFile: {}", reason_of(listed.value())));
    std::optional<std::string> excludes, attributes;
    std::string_view rest = listed.value().out;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        (line.substr(0, space) == "core.excludesfile" ? excludes : attributes) =
            std::string(line.substr(space + 1));
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    std::optional<fs::path> config_home;
    if (xdg && *xdg)
        config_home = fs::path(xdg);
    else if (home && *home)
        config_home = fs::path(home) / ".config";
    const std::pair<std::optional<std::string>, const char*> files[] = {{excludes, "ignore"},
                                                                        {attributes, "attributes"}};
    for (const auto& [value, name] : files) {
        const std::string what = fmt::format("the user's {} file", name);
        if (!value) {
            if (config_home)
                if (auto r = regular_or_absent(*config_home / "git" / name, what); !r) return r;
            continue;
        }
        if (value->empty()) continue;  // set empty: no file
        const fs::path p(*value);
        for (const auto& base : {repo.top, cwd})
            if (auto r = regular_or_absent(p.is_absolute() ? p : base / p, what); !r) return r;
    }
    return ok();
}

// The configuration files every git reads before anything else (git-config(1), FILES): the
// system's, unless GIT_CONFIG_NOSYSTEM, and the user's, or the ones GIT_CONFIG_SYSTEM and
// GIT_CONFIG_GLOBAL name, with every file they include (includeIf whatever its condition). A
// FIFO there would hold every git until its deadline; each is a regular file or nothing, and all
// of them count against the one bound on configuration (`budget`).
Status<std::string> judge_config_files(const GitRunOptions& opts, ConfigBudget& budget) {
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* global = std::getenv("GIT_CONFIG_GLOBAL");
    const char* system = std::getenv("GIT_CONFIG_SYSTEM");
    const char* nosystem = std::getenv("GIT_CONFIG_NOSYSTEM");
    std::vector<fs::path> files;
    const std::string skip = nosystem ? ascii_lower(nosystem) : std::string();
    if (skip != "1" && skip != "true" && skip != "yes" && skip != "on")
        files.emplace_back(system ? system : "/etc/gitconfig");
    if (global) {
        files.emplace_back(global);
    } else {
        if (xdg && *xdg) files.push_back(fs::path(xdg) / "git" / "config");
        if (home && *home) {
            if (!xdg || !*xdg) files.push_back(fs::path(home) / ".config" / "git" / "config");
            files.push_back(fs::path(home) / ".gitconfig");
        }
    }
    std::set<std::string> seen;
    std::vector<RepoSetting> unused;
    for (const auto& f : files) {
        if (f.empty()) continue;
        if (auto r = regular_or_absent(f, "a configuration file every git reads"); !r) return r;
        struct stat st {};
        if (::stat(f.c_str(), &st) != 0) continue;
        if (auto c = charge_config(budget, f, "a configuration file every git reads"); !c) return c;
        // Only a file that may include another is listed: a look costs a git.
        auto text = read_regular_file(f, kConfigLimit);
        if (!text) return err(text.error().describe(f.string()));
        if (ascii_lower(text.value()).find("include") == std::string::npos) continue;
        // Counted above already.
        ConfigBudget includes{budget.used - static_cast<std::uint64_t>(st.st_size)};
        const fs::path folder = f.parent_path();
        if (auto l = list_file(f, folder, folder, opts, 0, seen, unused, false, &includes, true);
            !l)
            return l;
        budget = includes;
    }
    return ok();
}

// Judges the repository `dir` stands in and makes sure git's own search ends there. A refusal is
// an error; git's own refusal is its output (`refused`).
Result<PreparedRun, RunError> prepare_run(const fs::path& dir, const GitRunOptions& opts,
                                          std::optional<RunOutput>& refused) {
    ConfigBudget budget;
    if (auto r = judge_config_files(opts, budget); !r)
        return err(
            RunError{RunFailure::StartFailed, fmt::format("{}{}", kGitRefusedHeading, r.error())});
    auto settings = repository_settings(dir, opts, budget);
    if (!settings)
        return err(RunError{RunFailure::StartFailed,
                            fmt::format("{}{}", kGitRefusedHeading, settings.error())});
    auto ro = child_options(dir, opts);
    // Overrides come through GIT_CONFIG_KEY_n/VALUE_n rather than `-c key=value`: a subsection
    // may hold "=" or anything else, and these carry the key whole. Later entries win, so the
    // forced settings come last.
    std::size_t n = 0;
    std::set<std::string> given;
    auto add = [&](std::string key, std::string value) {
        ro.spawn.env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", n), std::move(key));
        ro.spawn.env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", n), std::move(value));
        ++n;
    };
    for (const auto& s : settings.value().settings)
        if (!s.for_git)
            continue;
        else if (auto value = neutral_git_value(s.key, s.value);
                 value && given.insert(s.key).second)
            add(s.key, std::move(*value));
    for (const auto& [k, v] : kForcedSettings) add(std::string(k), std::string(v));
    for (auto& [k, v] : ro.spawn.env)
        if (k == "GIT_CONFIG_COUNT") v = std::to_string(n);
    // Variables that name a place git reads instead of the repository's own (git(1)): git works
    // on the repository judged, so each is given that repository's own place rather than
    // passed on, and an index, object store or common folder elsewhere is never read.
    if (const auto& repo = settings.value().repo) {
        const std::pair<const char*, fs::path> own[] = {
            {"GIT_INDEX_FILE", repo->git_dir / "index"},
            {"GIT_OBJECT_DIRECTORY", repo->common_dir / "objects"},
            {"GIT_COMMON_DIR", repo->common_dir},
            {"GIT_SHALLOW_FILE", repo->common_dir / "shallow"},
            {"GIT_GRAFT_FILE", repo->common_dir / "info" / "grafts"},
        };
        for (const auto& [name, place] : own)
            if (const char* v = std::getenv(name); v && *v)
                ro.spawn.env.emplace_back(name, place.string());
    }
    const char* env_git_dir = std::getenv("GIT_DIR");
    const std::string named_by_env =
        env_git_dir && *env_git_dir
            ? fmt::format(
                  " (the environment's GIT_DIR names '{}': unset it, or open the project "
                  "at that repository's work tree)",
                  env_git_dir)
            : std::string();
    // git's own search must end where the program's did (its ownership check included, which
    // git makes only while searching): then the command is pinned to that repository, so that
    // no folder, file or setting met on the way can send it to another.
    const auto& repo = settings.value().repo;
    {
        RunOptions look = ro;
        if (!look.timeout) look.timeout = std::chrono::milliseconds(30000);
        look.out_limit = kGitOutputLimit;
        look.out_spill = nullptr;
        // The repository's folder and its common folder as git itself reads them (its `.git`
        // file, `commondir`): where git names another than the judgment walked, the two read a
        // file differently, and git is not run.
        auto found = run_capture({"git", "--no-pager", "rev-parse", "--path-format=absolute",
                                  "--absolute-git-dir", "--git-common-dir"},
                                 look);
        if (!found) return err(found.error());
        const bool git_found = found.value().status.success();
        if (repo && !git_found) {  // git's own refusal (ownership, format, …)
            refused = std::move(found.value());
            return PreparedRun{};
        }
        // Two lines, each a path less its line end; a path holding a line break cannot be told
        // apart and is refused.
        std::string_view out = found.value().out;
        std::vector<std::string> named;
        while (!out.empty()) {
            auto nl = out.find('\n');
            named.emplace_back(out.substr(0, nl));
            out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        }
        const std::string git_dir_named = named.empty() ? std::string() : named[0];
        if (!repo && git_found)
            return err(RunError{
                RunFailure::StartFailed,
                fmt::format("{}git takes '{}' for this folder's repository where the program "
                            "finds none{}. Open the project at that repository's work tree, or "
                            "remove what leads git there",
                            kGitRefusedHeading, git_dir_named, named_by_env)});
        if (repo && named.size() != 2)
            return err(RunError{
                RunFailure::StartFailed,
                fmt::format("{}git names the repository's folders as '{}', which the program "
                            "cannot read as two paths (a name holds a line break). Rename the "
                            "folder",
                            kGitRefusedHeading, trim_text(found.value().out))});
        if (repo && !same_place(fs::path(named[0]), repo->git_dir) && !named_by_env.empty())
            return err(RunError{
                RunFailure::StartFailed,
                fmt::format("{}git takes '{}' for this folder's repository where the program "
                            "judged '{}'{}",
                            kGitRefusedHeading, named[0], repo->git_dir.string(), named_by_env)});
        if (repo && !same_place(fs::path(named[0]), repo->git_dir))
            return err(RunError{
                RunFailure::StartFailed,
                fmt::format("{}git takes '{}' for this folder's repository where the program "
                            "judged '{}': the two read the way there differently. Check the "
                            "`.git` file and the folders it leads through",
                            kGitRefusedHeading, named[0], repo->git_dir.string())});
        if (repo && !same_place(fs::path(named[1]), repo->common_dir))
            return err(RunError{
                RunFailure::StartFailed,
                fmt::format("{}git takes '{}' for the repository's common folder where the "
                            "program judged '{}' (from '{}'): the two read that file "
                            "differently. Check that file",
                            kGitRefusedHeading, named[1], repo->common_dir.string(),
                            (repo->git_dir / "commondir").string())});
    }
    if (repo && !repo->bare && opts.reads_work_tree) {
        RunOptions look = ro;
        if (!look.timeout) look.timeout = std::chrono::milliseconds(30000);
        look.out_limit = kGitOutputLimit;
        look.out_spill = nullptr;
        std::error_code ec;
        if (auto r = judge_user_files(*repo, fs::absolute(dir, ec).lexically_normal(), look); !r)
            return err(RunError{RunFailure::StartFailed, r.error()});
    }
    if (repo) {
        ro.spawn.env.emplace_back("GIT_DIR", repo->git_dir.string());
        if (!repo->bare) ro.spawn.env.emplace_back("GIT_WORK_TREE", repo->top.string());
    }
    return PreparedRun{std::move(ro.spawn.env), std::move(settings).value()};
}

}  // namespace

struct GitJudgment {
    std::mutex mu;
    fs::path dir;
    bool reads_work_tree = false;
    std::shared_ptr<const PreparedRun> prepared;
};

std::span<const GitReadRow> git_reads() {
    return kGitReads;
}

std::shared_ptr<GitJudgment> new_git_judgment() {
    return std::make_shared<GitJudgment>();
}

namespace {

// The judgment `opts` carries for `dir` when one was made, else a new one (kept there).
Result<std::shared_ptr<const PreparedRun>, RunError> judged_run(const fs::path& dir,
                                                                const GitRunOptions& opts,
                                                                std::optional<RunOutput>& refused) {
    if (opts.judged) {
        std::lock_guard lk(opts.judged->mu);
        if (opts.judged->prepared && opts.judged->dir == dir &&
            (opts.judged->reads_work_tree || !opts.reads_work_tree))
            return opts.judged->prepared;
    }
    auto made = prepare_run(dir, opts, refused);
    if (!made) return err(made.error());
    auto shared = std::make_shared<const PreparedRun>(std::move(made).value());
    if (opts.judged && !refused) {
        std::lock_guard lk(opts.judged->mu);
        opts.judged->dir = dir;
        opts.judged->reads_work_tree = opts.reads_work_tree;
        opts.judged->prepared = shared;
    }
    return shared;
}

}  // namespace

Result<RunOutput, RunError> run_git_command(const fs::path& dir,
                                            const std::vector<std::string>& args,
                                            const GitRunOptions& opts) {
    std::optional<RunOutput> refused;
    auto prepared = judged_run(dir, opts, refused);
    if (!prepared) return err(prepared.error());
    if (refused) return std::move(*refused);
    auto ro = child_options(dir, opts);
    ro.spawn.env = prepared.value()->env;
    ro.input = opts.input;
    if (opts.stop_when) {
        ro.cancel = nullptr;
        ro.stop_when = opts.stop_when;
        ro.check_every = opts.check_every;
    }
    // The caller's own values win (a temporary index): a name given twice would reach git twice,
    // and the first would count.
    for (const auto& [k, v] : opts.env) {
        std::erase_if(ro.spawn.env, [&k](const auto& e) { return e.first == k; });
        ro.spawn.env.emplace_back(k, v);
    }
    std::vector<std::string> argv{"git", "--no-pager"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, ro);
}

namespace {

// The sections git itself reads. Their settings are read as written (the ones that name a command
// are given harmless values by the runner); a section outside this list belongs to another
// program that git may start (a filter installed by the user reads the repository's settings as
// its own), and what such a program does with it cannot be known here.
bool git_section(std::string_view s) {
    static const std::set<std::string_view> known = {"add",
                                                     "advice",
                                                     "alias",
                                                     "am",
                                                     "apply",
                                                     "attr",
                                                     "blame",
                                                     "branch",
                                                     "browser",
                                                     "bundle",
                                                     "checkout",
                                                     "clean",
                                                     "clone",
                                                     "color",
                                                     "column",
                                                     "commit",
                                                     "commitgraph",
                                                     "completion",
                                                     "core",
                                                     "credential",
                                                     "diff",
                                                     "difftool",
                                                     "extensions",
                                                     "fastimport",
                                                     "feature",
                                                     "fetch",
                                                     "filter",
                                                     "format",
                                                     "fsck",
                                                     "fsmonitor",
                                                     "gc",
                                                     "gitcvs",
                                                     "gitweb",
                                                     "gpg",
                                                     "grep",
                                                     "gui",
                                                     "guitool",
                                                     "help",
                                                     "http",
                                                     "i18n",
                                                     "imap",
                                                     "include",
                                                     "includeif",
                                                     "index",
                                                     "init",
                                                     "instaweb",
                                                     "interactive",
                                                     "log",
                                                     "lsrefs",
                                                     "mailinfo",
                                                     "mailmap",
                                                     "maintenance",
                                                     "man",
                                                     "merge",
                                                     "mergetool",
                                                     "notes",
                                                     "pack",
                                                     "pager",
                                                     "pretty",
                                                     "promisor",
                                                     "protocol",
                                                     "pull",
                                                     "push",
                                                     "rebase",
                                                     "receive",
                                                     "reftable",
                                                     "remote",
                                                     "remotes",
                                                     "repack",
                                                     "rerere",
                                                     "revert",
                                                     "safe",
                                                     "sendemail",
                                                     "sequence",
                                                     "showbranch",
                                                     "sparse",
                                                     "splitindex",
                                                     "ssh",
                                                     "stash",
                                                     "status",
                                                     "submodule",
                                                     "tag",
                                                     "tar",
                                                     "trace2",
                                                     "trailer",
                                                     "transfer",
                                                     "uploadarchive",
                                                     "uploadpack",
                                                     "url",
                                                     "user",
                                                     "versionsort",
                                                     "web",
                                                     "worktree",
                                                     "bitmappseudomerge",
                                                     "scalar"};
    return known.count(s) != 0;
}

// The large-file program's settings that name no command, no server and no path outside the
// repository, as its own documentation describes them: what to fetch and prune and when, how many
// transfers at once and how long to wait, whether locks are checked and lockable files kept
// read-only, how to show progress on the terminal. The ones written per server (`lfs.<url>.…`)
// say how to treat a server the repository's remotes already name. Anything else of the
// section (extensions and transfer agents run commands, `lfs.url` names a server, `lfs.storage`
// a folder, `lfs.progress` a file) is refused by name.
bool inert_lfs_setting(const GitKey& k) {
    static const std::set<std::string_view> plain = {"repositoryformatversion",
                                                     "fetchinclude",
                                                     "fetchexclude",
                                                     "fetchrecentrefsdays",
                                                     "fetchrecentremoterefs",
                                                     "fetchrecentcommitsdays",
                                                     "fetchrecentalways",
                                                     "pruneoffsetdays",
                                                     "pruneverifyremotealways",
                                                     "pruneverifyunreachablealways",
                                                     "locksverify",
                                                     "setlockablereadonly",
                                                     "lockignoredfiles",
                                                     "skipdownloaderrors",
                                                     "allowincompletepush",
                                                     "concurrenttransfers",
                                                     "basictransfersonly",
                                                     "tustransfers",
                                                     "dialtimeout",
                                                     "keepalive",
                                                     "tlstimeout",
                                                     "activitytimeout",
                                                     "defaulttokenttl",
                                                     "forceprogress",
                                                     "cachecredentials"};
    static const std::set<std::string_view> per_server = {"access", "locksverify", "contenttype"};
    static const std::set<std::string_view> transfer = {"maxretries", "maxretrydelay",
                                                        "maxverifies", "enablehrefrewrite"};
    if (!k.subsection) return plain.count(k.variable) != 0;
    if (*k.subsection == "transfer") return transfer.count(k.variable) != 0;
    if (*k.subsection == "remote") return k.variable == "searchall" || k.variable == "autodetect";
    // `lfs.<url>.…`: a subsection that is itself no section of the program's commands.
    if (k.subsection->starts_with("extension.") || k.subsection->starts_with("customtransfer."))
        return false;
    return per_server.count(k.variable) != 0;
}

// Why a server named for the large-file program is refused: not that it would be reached (the
// forced lfs.url wins over the repository's files, so no git here reaches it), but that the
// large files it is named for cannot be fetched here, and a checkpoint or a restore of them would
// miss them.
constexpr const char* kLfsServerReason =
    "a server for the large-file program: this program never lets it reach a server, so the "
    "large files that server holds cannot be fetched here (run `git lfs pull` yourself first)";

// What a large-file setting the program does not know by name may do, as truly as its name
// tells.
std::string lfs_setting_reason(const GitKey& k) {
    const auto& sub = k.subsection;
    if (sub && (sub->starts_with("extension.") || sub->starts_with("customtransfer.")))
        return "a setting of the large-file program that names a command it runs";
    if (!sub && k.variable == "standalonetransferagent")
        return "a setting of the large-file program that names a transfer agent, a command it "
               "runs";
    if (!sub && (k.variable == "url" || k.variable == "pushurl")) return kLfsServerReason;
    if (!sub && (k.variable == "storage" || k.variable == "progress"))
        return "a setting of the large-file program that names a path outside the repository";
    return "a setting of the large-file program that the program does not know by name (such a "
           "setting may name a command, a server or a path outside the repository)";
}

// Why a setting is not read as written, when it belongs to another program: nothing for git's
// own settings and for the large-file program's that only describe the repository.
std::optional<std::string> foreign_setting(const GitKey& k, bool for_git) {
    if (k.section == "lfs") {
        if (inert_lfs_setting(k)) return std::nullopt;
        return lfs_setting_reason(k);
    }
    if (k.section == "remote" && k.subsection &&
        (k.variable == "lfsurl" || k.variable == "lfspushurl"))
        return std::string(kLfsServerReason);
    if (!for_git || !git_section(k.section))
        return std::string("a setting of another program that the program does not judge");
    return std::nullopt;
}

// Whether `url.<base>.insteadOf = value` would rewrite the large-file program's unreachable
// server, or an address under it, into the base (git matches the longest such prefix).
bool rewrites_no_downloads(std::string_view value) {
    auto lower = [](std::string_view t) {
        std::string out(t);
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const auto v = lower(value);
    const auto ours = lower(kNoDownloads);
    return ours.starts_with(v) || v.starts_with(ours);
}

}  // namespace

Result<std::optional<std::string>, std::string> repository_command_setting(
    const fs::path& workspace, const CancelFlag* cancel,
    const std::shared_ptr<GitJudgment>& judged) {
    GitRunOptions opts;
    opts.cancel = cancel;
    opts.timeout = std::chrono::seconds(60);
    opts.judged = judged;
    std::optional<RunOutput> refused;
    auto prepared = judged_run(workspace, opts, refused);
    if (!prepared) return err(prepared.error().message);
    if (refused) return err(reason_of(*refused));
    const auto& settings = prepared.value()->settings;
    const auto& repo = settings.repo;
    for (const auto& s : settings.settings) {
        auto k = split_key(s.key);
        if (!k) continue;
        std::optional<std::string> what;
        const auto& sub = k->subsection;
        if (k->section == "filter" && sub &&
            (k->variable == "clean" || k->variable == "smudge" || k->variable == "process") &&
            !s.value.empty())
            what = fmt::format("filter '{}'", *sub);
        else if (k->section == "merge" && sub && k->variable == "driver")
            what = fmt::format("merge driver '{}'", *sub);
        else if (k->section == "core" && !sub && k->variable == "worktree" && !s.nested) {
            // git writes this itself for a submodule's folder under .git/modules: it names the
            // work tree whose `.git` file leads here.
            std::error_code ec;
            auto named = worktree_path(s.value, repo ? repo->git_dir : s.file.parent_path());
            auto a = fs::weakly_canonical(named, ec);
            auto b = repo ? fs::weakly_canonical(repo->top, ec) : fs::path();
            if (!repo || !repo->linked || a != b) what = std::string("core.worktree");
        } else if (k->section == "url" && sub &&
                   (k->variable == "insteadof" || k->variable == "pushinsteadof") &&
                   rewrites_no_downloads(s.value))
            what = fmt::format(
                "{}, a rewrite of the address the large-file program is given in "
                "place of a server",
                s.key);
        else if (auto foreign = foreign_setting(*k, s.for_git))
            what = fmt::format("{}, {}", s.key, *foreign);
        if (!what) continue;
        auto shown = s.file.lexically_relative(workspace);
        std::string place =
            shown.empty() || shown.string().starts_with("..") ? s.file.string() : shown.string();
        return std::optional<std::string>(fmt::format("this repository's {} {} {}", place,
                                                      what->starts_with("filter ") ||
                                                              what->starts_with("merge ") ||
                                                              what->starts_with("core.worktree")
                                                          ? "defines"
                                                          : "sets",
                                                      *what));
    }
    return std::optional<std::string>();
}

namespace {

// HEAD and a loose ref are one line; packed-refs lists every ref of the repository.
constexpr std::size_t kRefFileLimit = 4096;
constexpr std::size_t kPackedRefsLimit = 32u << 20;

std::string_view trim_line(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A ref name as git would accept it under refs/: no empty, "." or ".." part, nothing that is not
// printable ASCII, none of git's forbidden characters.
bool plain_ref_name(std::string_view ref) {
    if (!ref.starts_with("refs/") || ref.size() > 1024) return false;
    for (unsigned char c : ref)
        if (c < 0x21 || c >= 0x7f || c == '\\' || c == ':' || c == '?' || c == '*' || c == '[' ||
            c == '~' || c == '^')
            return false;
    std::string_view rest = ref;
    while (true) {
        auto slash = rest.find('/');
        auto part = rest.substr(0, slash);
        if (part.empty() || part.starts_with('.') || part.ends_with(".lock")) return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return ref.find("..") == std::string_view::npos && ref.find("@{") == std::string_view::npos;
}

}  // namespace

Result<std::string, std::string> read_head_commit(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root / ".git", ec))) return std::string();
    const fs::path git = root / ".git";
    if (!fs::exists(fs::symlink_status(git / "HEAD", ec))) return std::string();
    auto head = read_file_beneath(git, "HEAD", kRefFileLimit);
    if (!head) return err("failed to read .git/HEAD: " + head.error());
    std::string_view h = trim_line(head.value());
    if (!h.starts_with("ref: ")) return std::string(h);
    std::string ref(trim_line(h.substr(5)));
    if (!plain_ref_name(ref))
        return err(fmt::format("failed to read .git/HEAD: '{}' is not a ref name under refs/",
                               ref.substr(0, 200)));
    if (fs::exists(fs::symlink_status(git / ref, ec))) {
        auto loose = read_file_beneath(git, ref, kRefFileLimit);
        if (!loose) return err(fmt::format("failed to read .git/{}: {}", ref, loose.error()));
        return std::string(trim_line(loose.value()));
    }
    // Packed by `git pack-refs`/`gc`, or a branch with no commit yet (then no id at all).
    auto packed = read_file_beneath(git, "packed-refs", kPackedRefsLimit);
    if (!packed) return std::string();
    std::string_view rest = packed.value();
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = trim_line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty() || line[0] == '#' || line[0] == '^') continue;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos && trim_line(line.substr(sp + 1)) == ref)
            return std::string(line.substr(0, sp));
    }
    return std::string();
}

}  // namespace zv::platform
