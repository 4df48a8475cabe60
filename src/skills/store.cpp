// The skill catalogue: files added, edited or removed by hand show at the next call. The index is
// built every model round; the folders are watched (inotify) so that a round in which nothing
// changed reads nothing: two status calls and one read of the watch.
#include "skills/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include "config/locations.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LOG_TARGET = "zorvinta_skills::store";
constexpr std::size_t INDEX_LIMIT = 4000;
constexpr std::size_t INDEX_CUT = 3950;

bool dir_present(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool file_present(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The first of <dir>/<name>/SKILL.md and <dir>/<name>.md that is present, per folder in order.
std::optional<std::pair<fs::path, SkillScope>> locate(
    const std::vector<std::pair<fs::path, SkillScope>>& dirs, std::string_view name) {
    for (const auto& [dir, scope] : dirs) {
        if (!dir_present(dir)) continue;
        fs::path folder_form = dir / fs::path(std::string(name)) / "SKILL.md";
        if (file_present(folder_form)) return std::pair{folder_form, scope};
        fs::path file_form = dir / fs::path(std::string(name) + ".md");
        if (file_present(file_form)) return std::pair{file_form, scope};
    }
    return std::nullopt;
}

SkillError io_error(const std::error_code& ec) {
    return SkillError{SkillError::Kind::Io, ec.message()};
}

// A skill folder's own watch is one kernel object each; past this many the folders are read on
// every call instead.
constexpr std::size_t kWatchLimit = 2048;
constexpr std::uint32_t kWatchEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                       IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                       IN_MOVE_SELF;

// The status of a skills folder as it was read: a folder made, removed or replaced since shows.
struct FolderStamp {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    bool operator==(const FolderStamp& o) const {
        return present == o.present && dev == o.dev && ino == o.ino &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FolderStamp stamp_of(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return {true, st.st_dev, st.st_ino, st.st_mtim};
}

}  // namespace

// What the last reading found, with the watch that says when it no longer holds. Without a watch
// (inotify unavailable, too many folders) nothing is kept and every call reads the folders.
class SkillStore::Kept {
  public:
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::mutex mu;
    std::vector<std::shared_ptr<const Skill>> skills;
    std::optional<std::string> index_all, index_daily;

    // True while what was kept still holds: each folder's status is as read and the watch
    // reported no change.
    bool fresh(const std::vector<std::pair<fs::path, SkillScope>>& dirs) {
        if (!valid_ || dirs.size() != stamps_.size()) return false;
        for (std::size_t i = 0; i < dirs.size(); ++i)
            if (!(stamp_of(dirs[i].first) == stamps_[i])) return false;
        return !changed();
    }

    // Before a reading: forgets what was kept and every watch, notes each folder's status and
    // watches the folders that are there.
    void restart(const std::vector<std::pair<fs::path, SkillScope>>& dirs) {
        valid_ = false;
        skills.clear();
        index_all.reset();
        index_daily.reset();
        if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (int wd : wds_) ::inotify_rm_watch(fd_, wd);
        wds_.clear();
        (void)changed();  // what the removals and earlier changes queued
        watching_ = fd_ >= 0;
        stamps_.clear();
        for (const auto& [dir, scope] : dirs) {
            stamps_.push_back(stamp_of(dir));
            if (stamps_.back().present) watch(dir.native(), false);
        }
    }

    // A skill's own folder, watched before its SKILL.md is read.
    void watch(const std::string& folder, bool inner = true) {
        if (!watching_) return;
        if (wds_.size() >= kWatchLimit) {
            watching_ = false;
            return;
        }
        int wd = ::inotify_add_watch(fd_, folder.c_str(),
                                     kWatchEvents | IN_ONLYDIR | (inner ? IN_DONT_FOLLOW : 0));
        if (wd < 0) {
            watching_ = false;
            return;
        }
        wds_.push_back(wd);
    }

    // After the reading: kept when every folder was watched from the start.
    void finish(std::vector<std::shared_ptr<const Skill>> read) {
        skills = std::move(read);
        valid_ = watching_;
    }

  private:
    // Reads what the watch queued; true when anything was (or the watch failed).
    bool changed() {
        if (fd_ < 0) return true;
        bool any = false;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return any;
            return true;
        }
    }

    int fd_ = -1;
    bool watching_ = false;
    bool valid_ = false;
    std::vector<int> wds_;
    std::vector<FolderStamp> stamps_;
};

std::string SkillError::display() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("I/O error: {}", text);
        case Kind::InvalidName:
            return fmt::format("Invalid skill name '{}': use letters, digits, _, -, .", text);
        case Kind::AlreadyExists:
            return fmt::format("Skill '{}' already exists", text);
        case Kind::Frontmatter:
            return fmt::format("Frontmatter error: {}", text);
        case Kind::NoWorkspaceRoot:
            return "Project scope requires a workspace root";
        case Kind::NotFound:
            return fmt::format("Skill '{}' not found", text);
    }
    return text;
}

SkillStore::SkillStore(fs::path base_dir, std::optional<fs::path> workspace_root,
                       bool skip_builtins)
    : base_dir_(std::move(base_dir)),
      workspace_root_(std::move(workspace_root)),
      skip_builtins_(skip_builtins),
      kept_(std::make_shared<Kept>()) {}

std::vector<std::pair<fs::path, SkillScope>> SkillStore::skill_dirs() const {
    std::vector<std::pair<fs::path, SkillScope>> dirs;
    if (workspace_root_)
        dirs.emplace_back(*workspace_root_ / ".zorvinta" / "skills", SkillScope::Project);
    dirs.emplace_back(base_dir_ / "skills", SkillScope::User);
    return dirs;
}

Result<fs::path, SkillError> SkillStore::skill_dir_for_scope(SkillScope scope) const {
    switch (scope) {
        case SkillScope::Project:
            if (!workspace_root_) return err(SkillError{SkillError::Kind::NoWorkspaceRoot, ""});
            return *workspace_root_ / ".zorvinta" / "skills";
        case SkillScope::User:
            return base_dir_ / "skills";
        case SkillScope::Builtin:
            break;
    }
    return err(SkillError{SkillError::Kind::InvalidName, "cannot create built-in skills"});
}

std::vector<std::shared_ptr<const Skill>> SkillStore::load_shared() const {
    std::lock_guard lock(kept_->mu);
    if (!kept_->fresh(skill_dirs())) kept_->finish(scan());
    return kept_->skills;
}

// Called with the kept state locked.
std::vector<std::shared_ptr<const Skill>> SkillStore::scan() const {
    const auto dirs = skill_dirs();
    kept_->restart(dirs);
    std::unordered_map<std::string, std::shared_ptr<const Skill>> by_name;
    std::vector<std::shared_ptr<const Skill>> found;
    std::size_t from = 0;  // where the current folder's skills start in `found`
    std::string path;
    for (const auto& [dir, scope] : dirs) {
        // Stats relative to the open folder: the index is built every model round, and a
        // lookup of the whole path for each file is most of its cost.
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        int dfd = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = e->d_type;
            struct stat st {};
            if (type == DT_UNKNOWN) {
                if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            std::shared_ptr<const Skill> skill;
            path = dir.native();
            path += '/';
            path += name;
            if (type == DT_DIR) {
                kept_->watch(path);
                path += "/SKILL.md";
                if (::fstatat(dfd, path.c_str() + dir.native().size() + 1, &st, 0) == 0 &&
                    S_ISREG(st.st_mode)) {
                    skill = cached_skill_file(path, path_text(fs::path(name)), scope, st);
                }
            } else if (type == DT_REG && name.size() > 3 && name.ends_with(".md")) {
                if (::fstatat(dfd, e->d_name, &st, 0) == 0) {
                    name.remove_suffix(3);
                    skill = cached_skill_file(path, path_text(fs::path(name)), scope, st);
                }
            }
            if (skill) found.push_back(std::move(skill));
        }
        ::closedir(d);
        // One name, one skill: in a folder the entries' names decide (`<name>/SKILL.md` before
        // `<name>.md`), not the order the folder happens to list them in.
        auto key = [](const Skill& s) {
            fs::path p(s.path);
            bool folder_form = p.filename() == "SKILL.md";
            return std::pair{folder_form ? p.parent_path().filename().string() : p.stem().string(),
                             !folder_form};
        };
        std::sort(found.begin() + std::ptrdiff_t(from), found.end(),
                  [&](const auto& a, const auto& b) { return key(*a) < key(*b); });
        from = found.size();
    }
    if (!skip_builtins_)
        for (auto& b : builtin_skills())
            found.push_back(std::make_shared<const Skill>(std::move(b)));
    // The first of a name wins (project, then user, then built-in); it carries what it hides, so
    // that a list can say so.
    for (auto& skill : found) {
        auto [at, fresh] = by_name.try_emplace(skill->name, skill);
        if (fresh) continue;
        auto shown = std::make_shared<Skill>(*at->second);
        shown->hides.push_back(skill->scope == SkillScope::Builtin ? std::string("built-in")
                                                                   : skill->path);
        at->second = std::move(shown);
    }
    std::vector<std::shared_ptr<const Skill>> out;
    out.reserve(by_name.size());
    for (auto& [_, s] : by_name) out.push_back(std::move(s));
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->name < b->name; });
    return out;
}

std::vector<Skill> SkillStore::load_all() const {
    std::vector<Skill> out;
    for (const auto& s : load_shared()) out.push_back(*s);
    return out;
}

std::optional<Skill> SkillStore::find(std::string_view name) const {
    if (!is_valid_skill_name(name)) return std::nullopt;
    // The one way a name is resolved, for every caller: the skill the list shows under it (by
    // front-matter name, project before user before built-in) ...
    for (const auto& s : load_shared())
        if (s->name == name) return *s;
    // ... else a file of that name whose front matter names it otherwise (not listed as this).
    if (auto found = locate(skill_dirs(), name))
        return parse_skill_file(found->first, name, found->second);
    return std::nullopt;
}

Result<fs::path, SkillError> SkillStore::install(std::string_view name, SkillScope scope,
                                                 std::string_view text) const {
    if (!is_valid_skill_name(name)) {
        return err(SkillError{SkillError::Kind::InvalidName, std::string(name)});
    }
    auto dir = skill_dir_for_scope(scope);
    if (!dir) return err(dir.error());
    std::error_code ec;
    // The folders are made by the write, through no link.
    fs::path target = *dir / fs::path(std::string(name) + ".md");
    if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        return err(SkillError{SkillError::Kind::AlreadyExists, std::string(name)});
    }
    int e = 0;
    auto written = write_file_atomic(target, text, true, &e);
    if (!written) {
        if (e == EEXIST) return err(SkillError{SkillError::Kind::AlreadyExists, std::string(name)});
        return err(SkillError{SkillError::Kind::Io, written.error()});
    }
    return target;
}

Status<SkillError> SkillStore::remove(std::string_view name) const {
    if (!is_valid_skill_name(name)) {
        return err(SkillError{SkillError::Kind::InvalidName, std::string(name)});
    }
    // The file of the skill `find` resolves the name to: the one the list shows.
    std::optional<std::pair<fs::path, SkillScope>> found;
    if (auto s = find(name); s && s->scope != SkillScope::Builtin && !s->path.empty())
        found = std::pair{fs::path(s->path), s->scope};
    // A file whose front matter cannot be read is still deleted by its file's name.
    if (!found && !find(name)) found = locate(skill_dirs(), name);
    if (!found) return err(SkillError{SkillError::Kind::NotFound, std::string(name)});
    std::error_code ec;
    fs::remove(found->first, ec);
    if (ec) return err(io_error(ec));
    if (found->first.filename() == "SKILL.md") {
        std::error_code ignored;
        fs::remove(found->first.parent_path(), ignored);  // only when now empty
    }
    return ok();
}

Status<SkillError> SkillStore::set_daily_disabled(std::string_view name, bool flag) const {
    if (!is_valid_skill_name(name))
        return err(SkillError{SkillError::Kind::InvalidName, std::string(name)});
    // The dashboard names a skill as the index lists it, by its front-matter name, which may
    // differ from its file's, and the index keeps the first of two skills of one name: the flag
    // goes into the file of the very skill the index shows under that name.
    std::optional<std::pair<fs::path, SkillScope>> found;
    std::optional<Skill> skill;
    for (const auto& s : load_shared())
        if (s->name == name) {
            if (s->scope == SkillScope::Builtin || s->path.empty()) break;
            found = std::pair{fs::path(s->path), s->scope};
            skill = *s;
            break;
        }
    // A name the index does not list may still be a file's own name.
    if (!found) {
        found = locate(skill_dirs(), name);
        if (found) skill = parse_skill_file(found->first, name, found->second);
    }
    if (!found || !skill) return err(SkillError{SkillError::Kind::NotFound, std::string(name)});
    const fs::path& path = found->first;
    auto read = read_skill_text(path, found->second);
    if (!read) return err(SkillError{SkillError::Kind::Io, read.error()});
    std::string text = std::move(read).value();
    std::string flag_line = fmt::format("daily_disabled: {}", flag ? "true" : "false");
    std::string updated;
    if (!parse_frontmatter(text)) {
        // No front matter yet: the file gains one, with the former text as its body.
        skill->daily_disabled = flag;
        updated = skill_file_text(*skill);
    } else {
        // Only the flag's line changes; every other key and the body stay as written.
        auto open = text.find("---");
        auto close = text.find("\n---", open + 3);
        std::string head = text.substr(0, close);
        std::string tail = text.substr(close);
        std::size_t pos = head.find("\ndaily_disabled:");
        if (pos != std::string::npos) {
            auto line_end = head.find('\n', pos + 1);
            std::size_t stop = line_end == std::string::npos ? head.size() : line_end;
            if (stop > pos + 1 && head[stop - 1] == '\r') --stop;
            head.replace(pos + 1, stop - pos - 1, flag_line);
        } else {
            bool crlf = !head.empty() && head.back() == '\r';
            if (crlf) head.pop_back();
            head += "\n" + flag_line + (crlf ? "\r" : "");
        }
        updated = head + tail;
    }
    auto check = parse_frontmatter(updated);
    if (!check || check->first.daily_disabled != flag) {
        log::get(LOG_TARGET)
            .warn("[skills] could not change the daily_disabled flag of {}", path_text(path));
        return err(SkillError{SkillError::Kind::Frontmatter,
                              "could not change the daily_disabled flag of " + path_text(path)});
    }
    if (auto w = write_file_atomic(path, updated, false); !w) {
        log::get(LOG_TARGET).error("[skills] writing {} failed: {}", path_text(path), w.error());
        return err(SkillError{SkillError::Kind::Io, w.error()});
    }
    return ok();
}

std::vector<Skill> builtin_skills() {
    auto make = [](std::string name, std::string description) {
        Skill s;
        s.name = std::move(name);
        s.description = std::move(description);
        s.body = "(Built-in skill — not yet implemented. Stay tuned.)";
        s.path = "(builtin)";
        s.scope = SkillScope::Builtin;
        s.run_as = SkillRunAs::Subagent;
        return s;
    };
    return {
        make("explore",
             "Explore the codebase in an isolated sub-agent — wide-net read-only investigation "
             "that returns one distilled answer. Best for: 'find all places that...', 'how does X "
             "work across the project'."),
        make("research",
             "Research a question by combining web search + code reading in an isolated "
             "sub-agent. Best for: 'is X feature supported by lib Y', 'what's the canonical way "
             "to do Z'."),
        make("review",
             "Review pending changes (current branch diff by default) in an isolated sub-agent — "
             "flags correctness, security, missing tests."),
    };
}

namespace {

std::string index_of(const std::vector<const Skill*>& skills) {
    std::string list;
    for (const Skill* p : skills) {
        const Skill& s = *p;
        if (s.description.empty()) continue;
        if (!list.empty()) list += '\n';
        list += fmt::format("- {}{} — {}", s.name,
                            s.run_as == SkillRunAs::Subagent ? " [subagent]" : "", s.description);
    }
    if (list.empty()) return "";
    if (list.size() > INDEX_LIMIT) {
        // The cut ends on the last character boundary at or before the limit.
        std::size_t cut = INDEX_CUT;
        while (cut > 0 && (static_cast<unsigned char>(list[cut]) & 0xC0) == 0x80) --cut;
        std::size_t dropped = list.size() - cut;
        list.resize(cut);
        list += fmt::format("\n… (truncated {} chars)", dropped);
    }
    return "# Skills — playbooks you can invoke\n\nOne-liner index. Call `run_skill({ name: "
           "\"<skill-name>\", arguments: \"<task>\" })`. Entries tagged `[subagent]` spawn an "
           "isolated sub-agent.\n\n```\n" +
           list + "\n```";
}

}  // namespace

std::string skills_index(const std::vector<Skill>& skills) {
    std::vector<const Skill*> list;
    for (const auto& s : skills) list.push_back(&s);
    return index_of(list);
}

std::string SkillStore::index_kept(bool daily) const {
    auto all = load_shared();
    std::lock_guard lock(kept_->mu);
    auto& slot = daily ? kept_->index_daily : kept_->index_all;
    // Only when the reading just returned is still the one kept.
    const bool current = kept_->skills == all;
    if (current && slot) return *slot;
    std::vector<const Skill*> list;
    for (const auto& s : all)
        if (!daily || !s->daily_disabled) list.push_back(s.get());
    auto text = index_of(list);
    if (current) slot = text;
    return text;
}

std::string SkillStore::index_all() const {
    return index_kept(false);
}

std::string SkillStore::index_daily() const {
    return index_kept(true);
}

SkillStore default_skill_store(std::optional<fs::path> workspace_root) {
    fs::path home = config::config_home().value_or(fs::path("~"));
    return SkillStore(home / ".zorvinta", std::move(workspace_root), true);
}

}  // namespace zv::skills
