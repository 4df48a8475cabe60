// The look for what holds ripgrep: the user's files first (a few), the folders above each one
// searched, the folders ripgrep holds open, then a walk of the searched folders by their listings
// alone (no file is opened but the small `.git` pointer files, and those without waiting).
#include "tools/search/ripgrep_reads.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/regular_file.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/quoted_text.hpp"

namespace zv::tools {
namespace fs = std::filesystem;

namespace {

constexpr RipgrepRead kRipgrepReads[] = {
    {"each folder searched", ".gitignore, .ignore, .rgignore", "rg(1): AUTOMATIC FILTERING"},
    {"each folder searched that holds .git",
     ".git/info/exclude; where .git is a file, the commondir of the folder it names and that "
     "folder's info/exclude",
     "rg(1): AUTOMATIC FILTERING, --no-ignore-exclude"},
    {"each folder above a folder searched, up to /",
     ".gitignore, .ignore, .rgignore, .git/info/exclude", "rg(1): --no-ignore-parent"},
    {"the user's git configuration",
     "$XDG_CONFIG_HOME/git/config (else ~/.config/git/config), ~/.gitconfig",
     "rg(1): --no-ignore-global"},
    {"the global ignore file",
     "core.excludesFile, else $XDG_CONFIG_HOME/git/ignore (else ~/.config/git/ignore)",
     "rg(1): AUTOMATIC FILTERING, --no-ignore-global"},
    {"ripgrep's configuration", "the file RIPGREP_CONFIG_PATH names", "rg(1): CONFIGURATION FILES"},
};

// What a `.git` pointer file or a commondir may hold: one line naming a folder.
constexpr std::size_t kPointerBytes = 4096;
// ripgrep reads an ignore file (and the git configuration) whole, a line at a time: one past
// this, a sparse file of no lines among them, is bloat, not a list a person keeps.
constexpr off_t kReadWholeBytes = off_t{64} << 20;

bool holds(unsigned mode) {
    return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode);
}

// The path as the user sees it: below the working folder relative to it, else whole.
std::string shown(const fs::path& p) {
    std::error_code ec;
    const auto cwd = fs::current_path(ec);
    if (!ec) {
        auto rel = p.lexically_normal().lexically_relative(cwd);
        if (!rel.empty() && *rel.begin() != "..") return rel.string();
    }
    return p.string();
}

class Look {
  public:
    explicit Look(const CancelFlag* cancel) : cancel_(cancel) {}

    bool cancelled() const { return cancel_ && cancel_->is_cancelled(); }

    // `p` as ripgrep opens it (following a link): the text of the hold, if it is one.
    std::optional<std::string> judge(const fs::path& p, std::string_view what) const {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
        const bool link = S_ISLNK(st.st_mode);
        if (link && ::stat(p.c_str(), &st) != 0) return std::nullopt;
        std::string why;
        if (S_ISREG(st.st_mode) && st.st_size > kReadWholeBytes)
            why = "larger than the " + std::to_string(kReadWholeBytes >> 20) +
                  " MiB limit: ripgrep would read it whole";
        else if (holds(st.st_mode))
            why = "not a regular file (" + platform::file_kind_name(st.st_mode) +
                  "): ripgrep would wait on it or read it without end";
        else
            return std::nullopt;
        std::string text = debug_quoted(shown(p)) + " (" + std::string(what) + ")";
        if (link) {
            std::error_code ec;
            const auto target = fs::canonical(p, ec);
            text += " is a link to " + debug_quoted(ec ? std::string("?") : target.string()) +
                    ", which";
        }
        return text + " is " + why;
    }

    // The ignore files of one folder, by name.
    std::optional<std::string> folder(const fs::path& dir) const {
        for (const char* name : {".gitignore", ".ignore", ".rgignore"})
            if (auto h = judge(dir / name, "an ignore file ripgrep reads")) return h;
        return git_exclude(dir);
    }

    // A folder's `.git/info/exclude`; where `.git` is a file naming the repository's folder
    // elsewhere (a linked worktree, a submodule), the files ripgrep reads to find it.
    std::optional<std::string> git_exclude(const fs::path& dir) const {
        const fs::path dot = dir / ".git";
        struct stat st {};
        if (::stat(dot.c_str(), &st) != 0) return std::nullopt;
        if (S_ISDIR(st.st_mode))
            return judge(dot / "info" / "exclude", "the repository's ignore file ripgrep reads");
        if (!S_ISREG(st.st_mode)) return std::nullopt;
        const auto named = pointer(dot, "gitdir:");
        if (!named) return std::nullopt;
        const fs::path gitdir = named->is_absolute() ? *named : dir / *named;
        if (auto h = judge(gitdir / "commondir", "the repository's commondir ripgrep reads"))
            return h;
        fs::path common = gitdir;
        if (auto c = pointer(gitdir / "commondir", ""))
            common = c->is_absolute() ? *c : gitdir / *c;
        return judge(common / "info" / "exclude", "the repository's ignore file ripgrep reads");
    }

    // The folders above `root`, to the top of the file system.
    std::optional<std::string> parents(const fs::path& root) const {
        for (fs::path at = root.parent_path();; at = at.parent_path()) {
            if (auto h = folder(at)) return h;
            if (at == at.root_path() || at.empty()) return std::nullopt;
        }
    }

    // Every folder below `root` (itself included), from the listings, links not followed.
    std::optional<std::string> walk(const fs::path& root) const {
        std::vector<fs::path> todo{root};
        while (!todo.empty()) {
            if (cancelled()) return std::nullopt;
            const fs::path dir = std::move(todo.back());
            todo.pop_back();
            std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
            if (!d) continue;
            while (dirent* e = ::readdir(d.get())) {
                const std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                unsigned type = e->d_type;
                if (type == DT_UNKNOWN) {
                    struct stat st {};
                    if (::lstat((dir / name).c_str(), &st) != 0) continue;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
                    if (holds(st.st_mode)) type = DT_FIFO;
                }
                if (name == ".gitignore" || name == ".ignore" || name == ".rgignore") {
                    if (type == DT_DIR) continue;
                    if (auto h = judge(dir / name, "an ignore file ripgrep reads")) return h;
                } else if (name == ".git") {
                    if (auto h = git_exclude(dir)) return h;
                } else if (type == DT_DIR) {
                    todo.push_back(dir / name);
                }
            }
        }
        return std::nullopt;
    }

  private:
    // The folder a pointer file names after `prefix` (read without waiting, bounded).
    static std::optional<fs::path> pointer(const fs::path& file, std::string_view prefix) {
        auto text = platform::read_regular_file(file, kPointerBytes);
        if (!text) return std::nullopt;
        std::string_view v = trim_ascii(text.value());
        if (!v.starts_with(prefix)) return std::nullopt;
        v = trim_ascii(v.substr(prefix.size()));
        if (v.empty()) return std::nullopt;
        return fs::path(std::string(v));
    }

    const CancelFlag* cancel_;
};

// The user's git configuration files ripgrep reads for the global ignore file, XDG's first.
std::vector<fs::path> git_configs() {
    std::vector<fs::path> out;
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
        out.push_back(fs::path(xdg) / "git" / "config");
    else if (home && *home)
        out.push_back(fs::path(home) / ".config" / "git" / "config");
    if (home && *home) out.push_back(fs::path(home) / ".gitconfig");
    return out;
}

// The global ignore files named in `config` (core.excludesFile as ripgrep finds it: any line
// `excludesfile = …`, letter case aside), `~/` at HOME, a relative name in the folder ripgrep runs
// in.
std::vector<fs::path> excludes_named(const fs::path& config, const fs::path& cwd) {
    std::vector<fs::path> out;
    auto text = platform::read_regular_file(config, std::size_t{16} << 20);
    if (!text) return out;
    std::string_view rest = text.value();
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = trim_ascii(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        constexpr std::string_view key = "excludesfile";
        if (line.size() <= key.size() || ascii_lower(line.substr(0, key.size())) != key) continue;
        line = trim_ascii(line.substr(key.size()));
        if (!line.starts_with('=')) continue;
        line = trim_ascii(line.substr(1));
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
            line = trim_ascii(line.substr(1, line.size() - 2));
        if (line.empty()) continue;
        fs::path p{std::string(line)};
        if (line.starts_with("~/")) {
            const char* home = std::getenv("HOME");
            if (!home) continue;
            p = fs::path(home) / std::string(line.substr(2));
        }
        out.push_back(p.is_absolute() ? p : cwd / p);
    }
    return out;
}

// The files ripgrep reads whatever it searches: its configuration, the user's git configuration
// and the global ignore file.
std::optional<std::string> users_files(const Look& look, const fs::path& cwd) {
    if (const char* rc = std::getenv("RIPGREP_CONFIG_PATH"); rc && *rc)
        if (auto h = look.judge(fs::path(rc), "ripgrep's configuration file")) return h;
    bool named = false;
    for (const auto& config : git_configs()) {
        if (auto h = look.judge(config, "the git configuration ripgrep reads")) return h;
        for (const auto& excludes : excludes_named(config, cwd)) {
            named = true;
            if (auto h = look.judge(excludes, "the global ignore file ripgrep reads")) return h;
        }
    }
    if (named) return std::nullopt;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    fs::path fallback;
    if (xdg && *xdg)
        fallback = fs::path(xdg) / "git" / "ignore";
    else if (home && *home)
        fallback = fs::path(home) / ".config" / "git" / "ignore";
    if (fallback.empty()) return std::nullopt;
    return look.judge(fallback, "the global ignore file ripgrep reads");
}

// The folders `pid` holds open that lie in one of `roots`: where its walk stands now.
std::vector<fs::path> open_folders(pid_t pid, const std::vector<fs::path>& roots) {
    std::vector<fs::path> out;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(fds.c_str()), ::closedir);
    if (!d) return out;
    while (dirent* e = ::readdir(d.get())) {
        if (e->d_name[0] == '.') continue;
        std::error_code ec;
        const fs::path target = fs::read_symlink(fs::path(fds) / e->d_name, ec);
        if (ec || !target.is_absolute() || !fs::is_directory(fs::symlink_status(target, ec)))
            continue;
        for (const auto& root : roots) {
            auto rel = target.lexically_relative(root);
            if (!rel.empty() && *rel.begin() != "..") {
                out.push_back(target);
                break;
            }
        }
    }
    return out;
}

}  // namespace

std::span<const RipgrepRead> ripgrep_reads() {
    return kRipgrepReads;
}

std::optional<std::string> ripgrep_hold(const RipgrepSearch& search, pid_t pid,
                                        const CancelFlag* cancel) {
    Look look(cancel);
    if (auto h = users_files(look, search.cwd)) return h;
    // Only folders are walked: a file named to ripgrep is searched without its ignore files.
    std::vector<fs::path> folders;
    for (const auto& root : search.roots) {
        const fs::path p = (root.is_absolute() ? root : search.cwd / root).lexically_normal();
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            folders.push_back(p.has_filename() ? p : p.parent_path());
    }
    for (const auto& root : folders)
        if (auto h = look.parents(root)) return h;
    if (pid > 0)
        for (const auto& dir : open_folders(pid, folders))
            if (auto h = look.folder(dir)) return h;
    for (const auto& root : folders) {
        if (look.cancelled()) return std::nullopt;
        if (auto h = look.walk(root)) return h;
    }
    return std::nullopt;
}

}  // namespace zv::tools
