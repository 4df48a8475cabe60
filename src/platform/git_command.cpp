// The git runner: the repository's own configuration listed as data, every setting of it that is
// not known to be inert overridden, and the command run under that configuration alone.
#include "platform/git_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "platform/own_files.hpp"

namespace zv::platform {
namespace fs = std::filesystem;

namespace {

// Settings that win over anything a file says. Each one turns off a way for git to run something
// or reach out: the file-system monitor, the hooks folder (/dev/null is no folder, so no hook is
// ever found in it), the pager, credential helpers, signing and signature checks, automatic
// maintenance (which would also outlive the process group), submodule recursion and every
// transport (these processes never need the network).
constexpr std::pair<std::string_view, std::string_view> kForcedSettings[] = {
    {"core.fsmonitor", "false"},
    {"core.hooksPath", "/dev/null"},
    {"core.untrackedCache", "false"},
    {"core.pager", "cat"},
    {"credential.helper", ""},
    {"commit.gpgSign", "false"},
    {"tag.gpgSign", "false"},
    {"log.showSignature", "false"},
    {"gc.auto", "0"},
    {"maintenance.auto", "false"},
    {"submodule.recurse", "false"},
    {"protocol.allow", "never"},
};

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

// What one configuration key makes git depend on, named for the user; nothing for other keys.
std::optional<std::string> command_setting(std::string_view key) {
    auto k = split_key(key);
    if (!k) return std::nullopt;
    const auto& section = k->section;
    const auto& var = k->variable;
    const auto& sub = k->subsection;
    if (section == "include") return std::string("include.path");
    if (section == "includeif") return fmt::format("includeIf '{}'", sub.value_or(""));
    if (section == "filter" && sub && (var == "clean" || var == "smudge" || var == "process"))
        return fmt::format("filter '{}'", *sub);
    if (section == "diff" && sub && (var == "command" || var == "textconv"))
        return fmt::format("diff driver '{}'", *sub);
    if (section == "diff" && !sub && var == "external") return std::string("diff.external");
    if (section == "merge" && sub && var == "driver") return fmt::format("merge driver '{}'", *sub);
    if (section == "core" && !sub && var == "sshcommand") return std::string("core.sshCommand");
    if (section == "core" && !sub && var == "worktree") return std::string("core.worktree");
    return std::nullopt;
}

// The environment every git child gets: no pager, no editor, no terminal prompt, no optional
// locks, and no configuration but the repository's own (the system's and the user's global files
// are the user's, but they name programs just the same: a signer, a pager, a credential helper).
std::vector<std::pair<std::string, std::string>> base_environment() {
    return {{"GIT_PAGER", "cat"},
            {"PAGER", "cat"},
            {"GIT_EDITOR", "true"},
            {"GIT_SEQUENCE_EDITOR", "true"},
            {"GIT_TERMINAL_PROMPT", "0"},
            {"GCM_INTERACTIVE", "never"},
            {"GIT_OPTIONAL_LOCKS", "0"},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_SYSTEM", "/dev/null"},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_CONFIG_PARAMETERS", ""},
            {"GIT_CONFIG_COUNT", "0"},
            {"GIT_ASKPASS", ""},
            {"SSH_ASKPASS", ""}};
}

RunOptions child_options(const fs::path& dir, const GitRunOptions& opts) {
    RunOptions ro;
    ro.spawn.cwd = dir;
    ro.spawn.env = base_environment();
    // git needs none of the program's settings or any model service's key.
    ro.spawn.kind = ChildKind::ThirdParty;
    ro.cancel = opts.cancel;
    ro.timeout = opts.timeout;
    ro.out_limit = opts.out_limit;
    ro.out_spill = opts.out_spill;
    return ro;
}

// Every key the repository's configuration gives git, its includes followed as git follows them
// (listed, never run). Listing happens under the bare environment: nothing but these files is seen.
Result<std::vector<std::string>, RunError> repository_keys(const fs::path& dir,
                                                           const GitRunOptions& opts) {
    auto ro = child_options(dir, opts);
    if (!ro.timeout) ro.timeout = std::chrono::seconds(30);
    auto r = run_capture({"git", "--no-pager", "config", "--list", "-z", "--includes"}, ro);
    if (!r) return err(r.error());
    // Outside any repository there is nothing to list, and git says so with status 1 at most.
    if (!r.value().status.success() && !r.value().err.empty())
        return err(
            RunError{RunFailure::StartFailed,
                     fmt::format("cannot read the repository's configuration: {}", r.value().err)});
    std::vector<std::string> keys;
    std::set<std::string> seen;
    std::string_view rest = r.value().out;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        auto entry = rest.substr(0, end);
        auto key = std::string(entry.substr(0, entry.find('\n')));
        if (!key.empty() && seen.insert(key).second) keys.push_back(std::move(key));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return keys;
}

// An include given here would itself be read as one; what the repository's includes bring in is
// listed (and overridden) key by key.
bool include_key(std::string_view key) {
    auto k = split_key(key);
    return k && (k->section == "include" || k->section == "includeif");
}

bool forced(std::string_view key) {
    auto lk = ascii_lower(key);
    return std::any_of(std::begin(kForcedSettings), std::end(kForcedSettings),
                       [&](const auto& s) { return ascii_lower(s.first) == lk; });
}

}  // namespace

bool inert_git_setting(std::string_view key) {
    auto k = split_key(key);
    if (!k) return false;
    static const std::set<std::string> core = {"repositoryformatversion",
                                               "filemode",
                                               "bare",
                                               "logallrefupdates",
                                               "ignorecase",
                                               "precomposeunicode",
                                               "symlinks",
                                               "autocrlf",
                                               "eol",
                                               "safecrlf",
                                               "quotepath",
                                               "checkstat",
                                               "trustctime",
                                               "abbrev",
                                               "compression",
                                               "loosecompression",
                                               "bigfilethreshold",
                                               "sharedrepository",
                                               "splitindex",
                                               "protecthfs",
                                               "protectntfs",
                                               "commentchar",
                                               "preloadindex",
                                               "multipackindex",
                                               "commitgraph",
                                               "warnambiguousrefs"};
    static const std::set<std::string> extensions = {
        "objectformat", "worktreeconfig", "preciousobjects", "partialclone", "noop", "refstorage"};
    static const std::set<std::string> remote = {"url",
                                                 "pushurl",
                                                 "fetch",
                                                 "push",
                                                 "tagopt",
                                                 "prune",
                                                 "prunetags",
                                                 "mirror",
                                                 "promisor",
                                                 "partialclonefilter",
                                                 "skipdefaultupdate",
                                                 "skipfetchall"};
    static const std::set<std::string> branch = {"remote", "pushremote", "merge", "rebase",
                                                 "description"};
    const auto& s = k->section;
    const auto& v = k->variable;
    const bool sub = k->subsection.has_value();
    if (s == "core" && !sub) return core.contains(v);
    if (s == "extensions" && !sub) return extensions.contains(v);
    if (s == "remote" && sub) return remote.contains(v);
    if (s == "branch" && sub) return branch.contains(v);
    if (s == "user" && !sub) return v == "name" || v == "email";
    if (s == "init" && !sub) return v == "defaultbranch";
    if (s == "index" && !sub) return v == "version" || v == "threads" || v == "skiphash";
    if (s == "pull" && !sub) return v == "rebase" || v == "ff";
    if (s == "push" && !sub) return v == "default" || v == "autosetupremote";
    if (s == "fetch" && !sub) return v == "prune";
    return false;
}

Result<RunOutput, RunError> run_git_command(const fs::path& dir,
                                            const std::vector<std::string>& args,
                                            const GitRunOptions& opts) {
    auto keys = repository_keys(dir, opts);
    if (!keys) return err(keys.error());
    auto ro = child_options(dir, opts);
    // Overrides come through GIT_CONFIG_KEY_n/VALUE_n rather than `-c key=value`: a subsection
    // may hold "=" or anything else, and these carry the key whole. Later entries win, so the
    // forced settings come last.
    std::size_t n = 0;
    auto add = [&](std::string key, std::string value) {
        ro.spawn.env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", n), std::move(key));
        ro.spawn.env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", n), std::move(value));
        ++n;
    };
    for (auto& key : keys.value())
        if (!inert_git_setting(key) && !forced(key) && !include_key(key)) add(std::move(key), "");
    for (const auto& [k, v] : kForcedSettings) add(std::string(k), std::string(v));
    for (auto& [k, v] : ro.spawn.env)
        if (k == "GIT_CONFIG_COUNT") v = std::to_string(n);
    for (const auto& [k, v] : opts.env) ro.spawn.env.emplace_back(k, v);
    std::vector<std::string> argv{"git", "--no-pager"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(argv, ro);
}

Result<std::optional<std::string>, std::string> repository_command_setting(
    const fs::path& workspace, const CancelFlag* cancel) {
    GitRunOptions opts;
    opts.cancel = cancel;
    opts.timeout = std::chrono::seconds(60);
    // Listed file by file to name where a setting comes from; includes are not followed, since
    // an include is itself refused.
    auto where = run_git_command(
        workspace, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"}, opts);
    if (!where) return err(fmt::format("Failed to execute git: {}", where.error().message));
    if (!where.value().status.success())
        return err(fmt::format("git rev-parse failed: {}", where.value().err));
    std::vector<fs::path> found;
    {
        std::string_view rest = where.value().out;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            auto line = rest.substr(0, nl);
            if (!line.empty()) found.emplace_back(std::string(line));
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    }
    if (found.size() != 2) return err(std::string("cannot locate the repository's folder"));
    const auto& git_dir = found[0];
    const auto& common = found[1];
    std::vector<fs::path> files = {common / "config", common / "config.worktree"};
    if (git_dir != common) files.push_back(git_dir / "config.worktree");
    for (const auto& file : files) {
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        auto listed = run_git_command(
            workspace, {"config", "--file", file.string(), "--no-includes", "--list", "-z"}, opts);
        if (!listed || !listed.value().status.success())
            return err(fmt::format("cannot read {}: {}", file.string(),
                                   listed ? listed.value().err : listed.error().message));
        auto shown = file.lexically_relative(workspace);
        std::string place =
            shown.empty() || shown.string().starts_with("..") ? file.string() : shown.string();
        std::string_view rest = listed.value().out;
        while (!rest.empty()) {
            auto end = rest.find('\0');
            auto entry = rest.substr(0, end);
            auto key = entry.substr(0, entry.find('\n'));
            if (auto what = command_setting(key))
                return std::optional<std::string>(
                    fmt::format("this repository's {} defines {}", place, *what));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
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
