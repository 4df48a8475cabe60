// grep builds an argument vector (the pattern and path after "--", never a shell string), runs the
// program through the platform layer and hands its output back, large output through a file.
#include "tools/search/grep.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/child_stall.hpp"
#include "platform/known_secrets.hpp"
#include "platform/pinned_secrets.hpp"
#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "runtime/utf8.hpp"
#include "tools/effect_args.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/redacted_view.hpp"
#include "tools/search/ripgrep_reads.hpp"
#include "tools/sys_io.hpp"
#include "tools/tool_result_persistence.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 16> EXCLUDED_DIRS = {
    ".git", "node_modules", "target", "dist",   "build", ".next",    "__pycache__", ".venv",
    "venv", "vendor",       ".cache", ".turbo", ".nx",   "coverage", ".idea",       ".vscode"};

// A file or folder name that holds a line feed, as a glob.
constexpr std::string_view kNameWithLineFeed = "*\n*";
// The search's output held in memory; what passes it streams to a result file.
constexpr std::size_t kKeptOutputBytes = 2u << 20;
// A kept line longer than this (a minified file, a log's one long line) is cut.
constexpr std::size_t kLineBytes = 4096;

std::mutex probe_mu;  // guards probe_result; held across the probe so it runs once
std::optional<bool> probe_result;

long long int_arg(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end()) return 0;
    if (it->is_number_integer()) return it->get<long long>();  // signed or unsigned in range
    return 0;
}

// A line cut to kLineBytes, a cut one marked.
std::string cut_long_line(std::string_view line) {
    if (line.size() <= kLineBytes) return std::string(line);
    auto head = line.substr(0, kLineBytes);
    // Not inside a character: the cut falls before a continuation byte's lead.
    while (!head.empty() && (static_cast<unsigned char>(line[head.size()]) & 0xC0) == 0x80)
        head.remove_suffix(1);
    return std::string(head) + " [... line cut at " + std::to_string(kLineBytes) + " bytes]";
}

// Whether a file's lines are shown, and under what name: the read guard closes the files that
// hold credentials (a hard link to one in the tree is found by its identity, which no exclusion
// by name can see). Each file is judged once for a search: the head of its output kept in memory
// and the whole of it that goes to the result file meet the same files.
class FileVerdicts {
  public:
    // The name a file's lines are shown under, or nothing to leave them out (not counted as
    // closed by the read guard).
    using Rename = std::function<std::optional<std::string>(const std::string& file)>;
    explicit FileVerdicts(Rename rename = {}) : rename_(std::move(rename)) {}

    struct Verdict {
        std::optional<std::string> shown;  // nothing: its lines are left out
        bool closed = false;               // left out by the read guard
    };
    Verdict of(const std::string& file) {
        if (auto it = judged_.find(file); it != judged_.end()) return it->second;
        Verdict v{file};
        if (rename_) v.shown = rename_(file);
        if (v.shown) {
            v.closed = !guard_.check_path(real_path(*v.shown), *v.shown);
            if (v.closed) v.shown.reset();
        }
        // The first files met are the head's: past the bound the rest are judged each time.
        if (judged_.size() < kRememberedFiles) judged_.emplace(file, v);
        return v;
    }

  private:
    // The file's real path (resolve_target): its folder's real path, found once per folder (many
    // files of a search share one), with its own name, unless that name is itself a link. The
    // folder is resolved as written, as the kernel opens it: `link/..` is the parent of where the
    // link leads, not the folder the text seems to name.
    fs::path real_path(const std::string& shown) {
        const fs::path p = resolve_path(shown);
        const auto name = p.filename();
        struct stat st {};
        if (!p.is_absolute() || name.empty() || name == "." || name == ".." ||
            ::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            return resolve_target(shown);
        const std::string folder = p.parent_path().string();
        auto it = folders_.find(folder);
        if (it == folders_.end()) {
            auto real = resolve_target(folder);
            if (folders_.size() >= kRememberedFiles) return real / name;
            it = folders_.emplace(folder, std::move(real)).first;
        }
        return it->second / name;
    }

    static constexpr std::size_t kRememberedFiles = 1u << 16;
    Rename rename_;
    ReadGuard guard_;
    std::unordered_map<std::string, Verdict> judged_;
    std::unordered_map<std::string, fs::path> folders_;
};

// The search's output as it streams, line by line: the lines of files left out (FileVerdicts)
// are dropped, the separator that --null replaced after each file name is put back (':' on a
// match, '-' on a context line, as the character after the line number shows), and every line is
// cut to kLineBytes. A line without a NUL (a "--" between groups) stays.
// head_limit over the whole answer: the first `limit` matching lines are kept with the context
// lines that follow the last of them, and every matching line past them is counted.
struct MatchLimit {
    long long limit = 0;  // 0: none
    long long after = 0;  // context lines shown after a match
    long long kept = 0;
    long long more = 0;
    long long after_left = 0;
    bool closed = false;

    // Whether a line of the named kind is shown.
    bool admits(bool match) {
        if (limit <= 0) return true;
        if (match) {
            if (kept < limit) {
                if (++kept == limit) after_left = after;
                return true;
            }
            ++more;
            closed = true;
            return false;
        }
        if (closed || kept < limit) return !closed;
        if (after_left <= 0) closed = true;
        return after_left-- > 0;
    }
    // A line that is not part of the last kept match's group (a "--", another file) ends it.
    void end_group() {
        if (limit > 0 && kept >= limit) closed = true;
    }
};

class GrepLines {
  public:
    explicit GrepLines(FileVerdicts& verdicts, MatchLimit* limit = nullptr)
        : verdicts_(&verdicts), limit_(limit) {}

    // Appends to `out` the lines `piece` completes.
    void feed(std::string_view piece, std::string& out) {
        while (!piece.empty()) {
            auto nl = piece.find('\n');
            if (nl == std::string_view::npos) {
                // A line longer than the cut keeps only what it shows, however long it runs.
                if (partial_.size() < kLineBytes + 4096) partial_.append(piece);
                return;
            }
            if (partial_.size() < kLineBytes + 4096) partial_.append(piece.substr(0, nl));
            if (line(partial_, out)) out += '\n';
            partial_.clear();
            piece.remove_prefix(nl + 1);
        }
    }
    // The last line, when the output did not end with a line feed.
    void finish(std::string& out) {
        if (!partial_.empty()) line(partial_, out);
        partial_.clear();
    }
    std::size_t dropped() const { return dropped_; }

  private:
    // Whether the line was kept.
    bool line(std::string_view l, std::string& out) {
        auto nul = l.find('\0');
        if (nul == std::string_view::npos) {
            // A "--" between groups; any other line is taken as a match.
            if (limit_ && l == "--") {
                limit_->end_group();
                if (limit_->closed) return false;
            } else if (limit_ && !limit_->admits(true)) {
                return false;
            }
            out += cut_long_line(l);
            return true;
        }
        std::string file(l.substr(0, nul));
        if (file != last_file_) {
            if (limit_ && !last_file_.empty()) limit_->end_group();
            last_file_ = file;
            auto verdict = verdicts_->of(file);
            last_closed_ = !verdict.shown;
            if (verdict.closed) ++dropped_;
            if (verdict.shown) last_shown_ = std::move(*verdict.shown);
        }
        if (last_closed_) return false;
        file = last_shown_;
        auto rest = l.substr(nul + 1);
        auto digits = rest.find_first_not_of("0123456789");
        char sep = digits != std::string_view::npos && rest[digits] == '-' ? '-' : ':';
        if (limit_ && !limit_->admits(sep == ':')) return false;
        out += cut_long_line(file + sep + std::string(rest));
        return true;
    }

    FileVerdicts* verdicts_;
    MatchLimit* limit_;
    std::string partial_;
    std::string last_file_;
    std::string last_shown_;
    bool last_closed_ = false;
    std::size_t dropped_ = 0;
};

}  // namespace

bool rg_missing() {
    std::lock_guard lk(probe_mu);
    if (!probe_result) {
        platform::RunOptions o;
        o.timeout = std::chrono::seconds(30);
        auto r = platform::run_capture({"rg", "--version"}, o);
        probe_result = !(r && r->status.success());
    }
    return *probe_result;
}

void test_hooks::reset_rg_probe() {
    std::lock_guard lk(probe_mu);
    probe_result.reset();
}

namespace {

// The options that say what a match is and how it is shown: context lines and letter case.
// head_limit is not handed on: the programs count it per file, and the answer's note counts every
// match past it.
void append_match_options(std::vector<std::string>& cmd, const json& args, bool use_rg,
                          const std::optional<std::string>& include = std::nullopt) {
    long long context = int_arg(args, "context");
    long long before = int_arg(args, "before_context");
    long long after = int_arg(args, "after_context");
    bool ci = false;
    if (auto it = args.find("case_insensitive"); it != args.end() && it->is_boolean()) ci = *it;
    if (context > 0) {
        cmd.push_back("-C" + std::to_string(context));
    } else {
        if (before > 0) cmd.push_back("-B" + std::to_string(before));
        if (after > 0) cmd.push_back("-A" + std::to_string(after));
    }
    if (ci) cmd.emplace_back("-i");
    if (include) {
        cmd.emplace_back(use_rg ? "-g" : "--include");
        cmd.push_back(*include);
    }
}

// The named path's parts below the working folder ("node_modules/glob/dist": three), none when
// it lies elsewhere.
std::vector<std::string> named_parts(const fs::path& real) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return {};
    auto rel = real.lexically_normal().lexically_relative(cwd.lexically_normal());
    std::vector<std::string> parts;
    for (const auto& part : rel) {
        if (part == "..") return {};
        if (part != "." && !part.empty()) parts.push_back(part.string());
    }
    return parts;
}

// The default exclusions a search of `real` applies: a folder the call names is searched as the
// user asked, whatever its name, so an exclusion the named path goes through is dropped.
std::vector<std::string_view> default_exclusions(const fs::path& real) {
    const auto parts = named_parts(real);
    std::vector<std::string_view> out;
    for (auto d : EXCLUDED_DIRS)
        if (std::find(parts.begin(), parts.end(), d) == parts.end()) out.push_back(d);
    return out;
}

// Where a search of a folder runs: in the folder itself, given as ".", so that the exclusions,
// which the search programs read from the folder they run in, leave out that folder's entries
// however its path was written ("./", "a/..", an absolute path, a link). The names the program
// prints ("./x") are shown under the path as the call wrote it ("a/../x").
struct SearchPlace {
    std::optional<fs::path> run_in;
    std::string shown_prefix;  // what stands for the leading "./" of each name printed

    std::string shown(const std::string& printed) const {
        if (!run_in || !printed.starts_with("./")) return printed;
        return shown_prefix + printed.substr(2);
    }
};

SearchPlace search_place(std::string_view path, const fs::path& real) {
    SearchPlace place;
    std::error_code ec;
    if (real.lexically_normal() == real.root_path() || !fs::is_directory(real, ec)) return place;
    place.run_in = real;
    std::string_view written = path;
    while (written.size() > 1 && written.back() == '/') written.remove_suffix(1);
    place.shown_prefix = written == "." ? "./" : std::string(written) + "/";
    return place;
}

// What the answer says of the folders a search of a folder left out by default: the entries of
// that folder that are there, under the path the call wrote (those of the working folder as they
// are). Nothing of hidden folders, which rg leaves out of every search anyway.
std::string left_out_note(const fs::path& real, const SearchPlace& place) {
    if (!place.run_in) return "";
    std::error_code ec;
    const std::string prefix = place.shown_prefix == "./" ? "" : place.shown_prefix;
    std::string names;
    for (auto d : default_exclusions(real)) {
        if (d.starts_with('.') || !fs::is_directory(real / d, ec)) continue;
        names += (names.empty() ? "" : ", ") + prefix + std::string(d) + "/";
    }
    if (names.empty()) return "";
    return "(not searched: " + names +
           " - folders left out unless named; give one as \"path\" to search it)";
}

// The command, and where its "--" stands (the pattern follows it, then the paths).
std::vector<std::string> search_command(const json& args, bool use_rg, std::size_t& dashes) {
    if (!args.is_object() || !args.contains("pattern") || !args["pattern"].is_string()) return {};
    std::string pattern = args["pattern"];
    std::string path = ".";
    if (auto it = args.find("path"); it != args.end() && it->is_string()) path = *it;
    std::optional<std::string> include;
    if (auto it = args.find("include_glob"); it != args.end() && it->is_string())
        include = it->get<std::string>();

    std::vector<std::string> cmd;
    if (use_rg) {
        // File names shown (rg's -I would hide them, and the model could not tell which file
        // matched); --null: a NUL after each file name, so the name can be told from the line.
        // The user's own global ignore file is honoured, as the user's own rg honours it: the
        // files it names are ones the user asked every search to leave out.
        // --no-config: RIPGREP_CONFIG_PATH could add arguments (a --pre program) to every search.
        // --no-mmap: files are read a buffer at a time, so a huge (or sparse) file costs the
        // search no more memory than its longest line.
        cmd = {"rg", "--no-config", "-n", "--with-filename", "--null", "--no-mmap"};
    } else {
        cmd = {"grep", "-rnH", "-I", "-Z"};
        for (auto d : default_exclusions(resolve_target(path))) {
            cmd.emplace_back("--exclude-dir");
            cmd.emplace_back(d);
        }
    }
    append_match_options(cmd, args, use_rg, include);
    // The folders left out unless named come after the caller's include glob, which would
    // otherwise open them again (in rg the last glob a file matches decides), while the note
    // said they were not searched.
    if (use_rg)
        for (auto d : default_exclusions(resolve_target(path))) {
            cmd.emplace_back("--glob");
            std::string glob = "!";  // built in steps: GCC 12 warns falsely on "!" + string
            glob += d;
            glob += "/**";
            cmd.push_back(std::move(glob));
        }
    // After the caller's include glob, so that it cannot open them again: the folders that hold
    // credentials are never entered, nor the configuration file when the search reaches it.
    // Links met on the way are followed by neither program.
    auto exclude = [&](std::string_view name, bool folder, bool anchored = false) {
        if (use_rg) {
            cmd.emplace_back("--glob");
            std::string glob = anchored ? "!/" : "!";
            glob += name;
            cmd.push_back(std::move(glob));
        } else {
            cmd.emplace_back(folder ? "--exclude-dir" : "--exclude");
            cmd.emplace_back(name);
        }
    };
    for (auto d : secret_folder_names()) exclude(d, true);
    // A name holding a line feed is not searched: the output's lines are split at line feeds,
    // and the part of such a name after one would pass for the name of another file, whose
    // verdict would then let through the lines of this one (a hard link to a credential file).
    exclude(kNameWithLineFeed, true);
    if (!use_rg) exclude(kNameWithLineFeed, false);
    for (const auto& w : walk_exclusions(resolve_target(path)))
        exclude(w.name, w.is_folder, w.anchored);
    dashes = cmd.size();
    cmd.emplace_back("--");
    cmd.push_back(pattern);
    if (auto real = resolve_target(path); real.lexically_normal() != real.root_path()) {
        cmd.push_back(search_place(path, real).run_in ? std::string(".") : path);
        return cmd;
    }
    // A search of the whole file system is given each folder of the root but /proc: neither
    // program keeps a walk of "/" out of a folder below it by a pattern. Links are left, as a
    // walk would leave them.
    std::vector<std::string> tops;
    std::error_code ec;
    for (fs::directory_iterator it("/", ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name == "proc" || it->is_symlink(ec)) continue;
        tops.push_back("/" + name);
    }
    std::sort(tops.begin(), tops.end());
    cmd.insert(cmd.end(), tops.begin(), tops.end());
    return cmd;
}

// A run of rg watched for what may hold it: ripgrep opens the ignore files it meets (and the
// user's git configuration) as it walks, and a FIFO among them keeps it waiting in open() with no
// end, a device feeds it without one. Once the run has used no processor time for a while (or
// taken too much memory) those files are looked at, and one that holds it ends the run with its
// name. An honest search, busy or done, is never looked at.
class RipgrepWatch {
  public:
    RipgrepWatch(RipgrepSearch search, const CancelFlag& cancel)
        : search_(std::move(search)), cancel_(&cancel) {}

    // Watches the run `o` starts (one run at a time).
    void watch(platform::RunOptions& o) {
        o.stop_when = [this, stall = platform::ChildStall()](pid_t pid) mutable {
            if (!stall.look_due(pid)) return false;
            held_ = ripgrep_hold(search_, pid, cancel_);
            return held_.has_value();
        };
        o.check_every = std::chrono::milliseconds(250);
    }
    // What held the last run, when that ended it.
    const std::optional<std::string>& held() const { return held_; }

  private:
    RipgrepSearch search_;
    const CancelFlag* cancel_;
    std::optional<std::string> held_;
};

// What the search must take from the model's view of the files rather than from the files: the
// ones that hold a secret of the program are searched on redacted copies (their own lines are
// left out), and the ones that cannot be viewed are left out. A match is then reported exactly
// when it is a match of the redacted text, so a pattern that guesses at a secret's characters is
// answered alike whether the guess is right or wrong.
class SecretScope {
  public:
    ~SecretScope() {
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // Lists the files `cmd` would search and views each; false when cancelled or the listing
    // could not run (the error in `why`).
    bool build(std::vector<std::string> cmd, std::size_t dashes, bool use_rg,
               const SearchPlace& place, const CancelFlag& cancel, RipgrepWatch* watch,
               std::string& why) {
        place_ = &place;
        if (use_rg) {
            cmd.erase(cmd.begin() + static_cast<std::ptrdiff_t>(dashes) + 1);
            cmd.insert(cmd.begin() + 1, "--files");
        } else {
            cmd[1] = "-rl";
            cmd[dashes + 1] = "";  // every file with a line
        }
        // The names are gathered first (a name costs little; reading the files is the cost).
        std::vector<std::string> names;
        std::string partial;
        auto take = [&](std::string_view piece) {
            while (!piece.empty()) {
                auto nul = piece.find('\0');
                if (nul == std::string_view::npos) {
                    partial.append(piece);
                    return;
                }
                partial.append(piece.substr(0, nul));
                piece.remove_prefix(nul + 1);
                if (!partial.empty()) names.push_back(std::move(partial));
                partial.clear();
            }
        };
        platform::RunOptions o;
        o.spawn.cwd = place.run_in;
        o.cancel = &cancel;
        o.out_limit = 1;
        o.out_spill = take;
        if (watch) watch->watch(o);
        auto listed = platform::run_capture(cmd, o);
        if (!listed || cancel.is_cancelled()) {
            why = listed ? "cancelled" : listed.error().message;
            return false;
        }
        if (!listed->out_cut) take(listed->out);
        if (!partial.empty()) names.push_back(std::move(partial));
        // Each file is judged whole on one core: a few threads share the list, so that the first
        // search of a large tree costs about what the search itself does. The largest files go
        // first, so that no thread is left judging a large one while the others wait for it.
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
        if (names.size() < 16) n = 1;
        if (n > 1) largest_first(names);
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        std::mutex why_mu;  // guards why
        // Every file is judged against the secrets known as the viewing starts: the threads do
        // not ask the sources again at each file (queued on their locks, they cost a busy
        // machine more than the reading did).
        const platform::PinnedSecrets pinned;
        auto work = [&] {
            const platform::PinnedSecrets on_this_thread(pinned);
            for (std::size_t i; !failed && (i = next++) < names.size();) {
                std::string w;
                if (!view(names[i], cancel, w)) {
                    std::lock_guard lk(why_mu);
                    if (!failed.exchange(true)) why = w;
                }
            }
        };
        std::vector<std::thread> threads;
        for (unsigned k = 1; k < n; ++k) threads.emplace_back(work);
        work();
        for (auto& t : threads) t.join();
        return !failed;
    }

    bool hides(const std::string& name) const { return hidden_.count(name) > 0; }
    std::size_t unviewed() const { return unviewed_; }
    const std::vector<std::string>& copies() const { return copy_paths_; }
    // The file a copy stands for.
    std::optional<std::string> original_of(const std::string& copy) const {
        auto it = std::find(copy_paths_.begin(), copy_paths_.end(), copy);
        if (it == copy_paths_.end()) return std::nullopt;
        return shown_[static_cast<std::size_t>(it - copy_paths_.begin())];
    }

  private:
    // Orders the listed files by size, largest first (one that cannot be looked at counts as
    // empty: viewing it says why).
    void largest_first(std::vector<std::string>& names) const {
        std::vector<std::pair<off_t, std::size_t>> order(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            struct stat st {};
            const std::string shown = place_->shown(names[i]);
            order[i] = {::stat(shown.c_str(), &st) == 0 ? st.st_size : 0, i};
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first > b.first; });
        std::vector<std::string> sorted;
        sorted.reserve(names.size());
        for (const auto& [size, i] : order) sorted.push_back(std::move(names[i]));
        names = std::move(sorted);
    }

    // Views one listed file (on any of the threads that share the list); false when the search
    // cannot go on.
    bool view(const std::string& name, const CancelFlag& cancel, std::string& why) {
        if (cancel.is_cancelled()) {
            why = "cancelled";
            return false;
        }
        // As the program printed it, under the path the call wrote.
        const std::string shown = place_->shown(name);
        const fs::path real(shown);
        // The copy is made as the redacted text comes: a large file is never held whole.
        int fd = -1;
        std::string copy;
        bool wrote_ok = true;
        // A search of a folder passes over binary files from their first NUL byte on, as rg
        // (and grep -I) does: only what it reads of them is judged.
        auto kind = view_of_file(
            real, &cancel,
            [&](std::string_view piece) {
                if (fd < 0) fd = open_copy(copy, why);
                if (fd < 0) return wrote_ok = false;
                return wrote_ok = write_all(fd, piece, why);
            },
            place_->run_in ? ViewReach::UntilBinary : ViewReach::Whole, &guard_);
        if (fd >= 0) ::close(fd);
        if (kind == FileViewKind::Clean) return true;
        if (kind == FileViewKind::Unreadable && !copy.empty()) ::unlink(copy.c_str());
        // Gone since it was listed, or closed by the read guard (the lines' own check leaves
        // those out and counts them): left out, not counted here.
        std::error_code ec;
        const bool unviewed = wrote_ok && kind == FileViewKind::Unreadable &&
                              fs::exists(real, ec) && guard_.check_path(real, shown);
        std::lock_guard lk(mu_);
        hidden_.insert(name);
        if (!wrote_ok) return false;
        if (unviewed) ++unviewed_;
        if (kind == FileViewKind::Secret) {
            copy_paths_.push_back(copy);
            shown_.push_back(shown);
        }
        return true;
    }

    // A new file for a redacted copy, in a private folder of its own, under a number; its path
    // in `path`.
    int open_copy(std::string& path, std::string& why) {
        std::lock_guard lk(mu_);
        if (dir_.empty()) {
            if (!ensure_result_dir(why)) return -1;
            std::string tmpl = (result_dir() / "zvt-grep-XXXXXX").string();
            if (!::mkdtemp(tmpl.data())) {
                why = "could not make a folder for the search: " + sys_error(errno);
                return -1;
            }
            dir_ = tmpl;
        }
        path = (dir_ / std::to_string(copies_made_++)).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            why = "could not write a copy for the search: " + sys_error(errno);
            path.clear();
            return -1;
        }
        return fd;
    }

    static bool write_all(int fd, std::string_view text, std::string& why) {
        while (!text.empty()) {
            auto n = ::write(fd, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why = "could not write a copy for the search: " + sys_error(errno);
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    const SearchPlace* place_ = nullptr;
    const ReadGuard guard_;  // one for the files of the search, shared by the threads
    std::mutex mu_;          // guards what follows while the files are viewed
    fs::path dir_;
    std::size_t copies_made_ = 0;
    std::set<std::string> hidden_;
    std::vector<std::string> copy_paths_;
    std::vector<std::string> shown_;
    std::size_t unviewed_ = 0;
};

// The search of the redacted copies: the same pattern and match options, the copies named.
std::vector<std::string> copies_command(const json& args, bool use_rg,
                                        const std::vector<std::string>& copies) {
    std::vector<std::string> cmd =
        use_rg ? std::vector<std::string>{"rg",     "--no-config", "-n",         "--with-filename",
                                          "--null", "--no-mmap",   "--no-ignore"}
               : std::vector<std::string>{"grep", "-n", "-H", "-I", "-Z"};
    append_match_options(cmd, args, use_rg);
    cmd.emplace_back("--");
    cmd.push_back(args["pattern"].get<std::string>());
    cmd.insert(cmd.end(), copies.begin(), copies.end());
    return cmd;
}

}  // namespace

std::vector<std::string> grep_command(const json& args, bool use_rg) {
    std::size_t dashes = 0;
    return search_command(args, use_rg, dashes);
}

std::string GrepTool::description() const {
    return "Search for a pattern in files using grep (ripgrep when available). Supports context "
           "lines, case-insensitive search, glob file filtering, and match count limits. Returns "
           "up to 20000 characters of matches.";
}

json GrepTool::input_schema() const {
    auto prop = [](const char* type, const char* desc) {
        return json{{"type", type}, {"description", desc}};
    };
    auto with_default = [&](const char* type, const char* desc, json d) {
        auto p = prop(type, desc);
        p["default"] = std::move(d);
        return p;
    };
    return json{
        {"type", "object"},
        {"properties",
         {{"pattern", prop("string", "The regex pattern to search for")},
          {"path",
           prop("string", "The directory or file to search (defaults to current directory)")},
          {"context",
           with_default("integer",
                        "Number of context lines to show before and after each match (like grep "
                        "-C). Overrides before_context and after_context if set.",
                        0)},
          {"before_context",
           with_default("integer",
                        "Number of context lines to show before each match (like grep -B). "
                        "Ignored if context is set.",
                        0)},
          {"after_context",
           with_default("integer",
                        "Number of context lines to show after each match (like grep -A). Ignored "
                        "if context is set.",
                        0)},
          {"case_insensitive",
           with_default("boolean", "If true, search case-insensitively (like grep -i)", false)},
          {"include_glob",
           prop("string",
                "Only search files matching a glob pattern (like grep --include, e.g. '*.rs')")},
          {"head_limit",
           with_default("integer",
                        "Maximum number of matching lines to return (not characters). Stops grep "
                        "early.",
                        0)}}},
        {"required", {"pattern"}}};
}

ToolResult GrepTool::execute(json args, const CancelFlag& cancel) const {
    if (!args.is_object() || !args.contains("pattern") || !args["pattern"].is_string())
        return err(ToolError::invalid_input("missing 'pattern' field"));
    // Counts are read as the card shows them: another kind of value (3.5, "3") is refused,
    // never taken as no limit at all.
    for (const char* key : {"head_limit", "context", "before_context", "after_context"})
        if (auto it = args.find(key);
            it != args.end() && !it->is_null() && !it->is_number_integer())
            return err(ToolError::invalid_input(
                fmt::format("'{}' must be a whole number; it is {}", key,
                            it->dump(-1, ' ', false, json::error_handler_t::replace))));
    std::string path = ".";
    if (auto it = args.find("path"); it != args.end() && it->is_string()) path = *it;
    const auto real = resolve_target(path);
    if (auto closed = check_read_path(real, path); !closed) return err(closed.error());
    if (auto closed = check_walk_root(real, path); !closed) return err(closed.error());
    // A device or FIFO named as the thing to search would be read without end, or block.
    if (struct stat st{};
        ::stat(real.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return err(ToolError::execution("'" + path + "' is not a regular file (" +
                                        platform::file_kind_name(st.st_mode) + ")"));
    bool use_rg = !rg_missing();
    std::size_t dashes = 0;
    auto cmd = search_command(args, use_rg, dashes);
    const SearchPlace place = search_place(path, real);
    std::error_code cwd_ec;
    RipgrepWatch watch(
        {place.run_in.value_or(fs::current_path(cwd_ec)), {cmd.begin() + dashes + 2, cmd.end()}},
        cancel);
    auto held = [&watch] { return ToolError::execution("rg was stopped: " + *watch.held()); };

    SecretScope scope;
    if (std::string why;
        platform::knows_secrets() &&
        !scope.build(cmd, dashes, use_rg, place, cancel, use_rg ? &watch : nullptr, why)) {
        if (cancel.is_cancelled()) return err(ToolError::execution(cmd[0] + " cancelled"));
        if (watch.held()) return err(held());
        return err(ToolError::execution(cmd[0] + " execution failed: " + why));
    }
    auto in_view = [&scope, &place](const std::string& file) -> std::optional<std::string> {
        if (scope.hides(file)) return std::nullopt;
        return place.shown(file);
    };

    // Only the head of a large output is held; the whole of it goes to the result file as it
    // comes.
    ResultFileWriter spill;
    FileVerdicts verdicts(in_view);
    // head_limit bounds the whole answer, not each file's part of it; a match is known from a
    // context line by the separator after its line number.
    const long long head_limit = int_arg(args, "head_limit");
    const long long after_lines =
        int_arg(args, "context") > 0 ? int_arg(args, "context") : int_arg(args, "after_context");
    MatchLimit spilled_limit{head_limit, std::max(after_lines, 0LL)};
    MatchLimit head_limits = spilled_limit;
    GrepLines spilled(verdicts, &spilled_limit);
    platform::RunOptions opts;
    opts.spawn.cwd = place.run_in;
    opts.cancel = &cancel;
    opts.out_limit = kKeptOutputBytes;
    std::size_t spilled_bytes = 0;  // what the filter let through to the result file
    opts.out_spill = [&spill, &spilled, &spilled_bytes](std::string_view piece) {
        std::string lines;
        spilled.feed(piece, lines);
        spilled_bytes += lines.size();
        spill.write(lines);
    };
    if (use_rg) watch.watch(opts);
    auto run = platform::run_capture(cmd, opts);
    const bool cancelled = cancel.is_cancelled();
    if (!run || cancelled) {
        if (auto file = spill.finish(); !file.empty()) ::unlink(file.c_str());
        if (cancelled || run.error().kind == platform::RunFailure::Cancelled)
            return err(ToolError::execution(cmd[0] + " cancelled"));
        if (watch.held()) return err(held());
        return err(ToolError::execution(cmd[0] + " execution failed: " + run.error().message));
    }
    // The head kept in memory is filtered apart from the whole output that went to the file.
    GrepLines head(verdicts, &head_limits);
    std::string text;
    head.feed(run->out, text);
    head.finish(text);
    const long long main_more = head_limits.more;
    // The files that hold a secret, searched as the model sees them.
    if (!scope.copies().empty()) {
        FileVerdicts copy_verdicts(
            [&scope](const std::string& copy) { return scope.original_of(copy); });
        GrepLines redacted(copy_verdicts, &head_limits);
        platform::RunOptions copies_opts;
        copies_opts.cancel = &cancel;
        copies_opts.out_limit = kKeptOutputBytes;
        RipgrepWatch copies_watch({fs::current_path(cwd_ec), {}}, cancel);
        if (use_rg) copies_watch.watch(copies_opts);
        auto found =
            platform::run_capture(copies_command(args, use_rg, scope.copies()), copies_opts);
        if (!found || cancel.is_cancelled()) {
            if (auto file = spill.finish(); !file.empty()) ::unlink(file.c_str());
            if (cancel.is_cancelled()) return err(ToolError::execution(cmd[0] + " cancelled"));
            if (copies_watch.held())
                return err(ToolError::execution("rg was stopped: " + *copies_watch.held()));
            return err(
                ToolError::execution(cmd[0] + " execution failed: " + found.error().message));
        }
        std::string more;
        redacted.feed(found->out, more);
        redacted.finish(more);
        if (!more.empty() && !text.empty() && text.back() != '\n') text += '\n';
        if (run->out_cut) spill.write((text.empty() ? "" : "\n") + more);
        text += more;
    }
    text = to_valid_utf8(text);
    // Past the limit the whole output was still read for the count, the part past the memory's
    // share by the result file's filter: the answer itself is short and whole.
    const bool read_past_memory = run->out_cut;
    const bool limited_whole = head_limit > 0 && run->out_cut && head_limits.kept >= head_limit;
    if (limited_whole) head_limits.more += std::max(spilled_limit.more - main_more, 0LL);
    if (head_limits.more > 0) {
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += fmt::format("({} more matching line(s) not shown: head_limit is {})\n",
                            head_limits.more, head_limit);
    }
    std::string stderr_note;
    if (!run->err.empty()) {
        auto e = to_valid_utf8(run->err);
        if (e.find_first_not_of(" \t\r\n\v\f") != std::string::npos)
            stderr_note = "\n(stderr: " + e + ")";
    }
    if (scope.unviewed() > 0)
        stderr_note = "\n(" + std::to_string(scope.unviewed()) +
                      " file(s) left out: they could not be read to take the program's secrets "
                      "out of them)" +
                      stderr_note;
    const std::size_t dropped = read_past_memory ? spilled.dropped() : head.dropped();
    if (dropped > 0)
        stderr_note = "\n(" + std::to_string(dropped) +
                      " file(s) left out: the read guard closes them as credential files)" +
                      stderr_note;
    // A long output that the filter took whole (lines of files searched only as the model sees
    // them) is no long output: its size must say nothing of what those files hold.
    std::string last;
    if (run->out_cut) spilled.finish(last);
    if (run->out_cut &&
        (limited_whole || (spilled_bytes + last.size() == 0 &&
                           text.find_first_not_of(" \t\r\n\v\f") == std::string::npos))) {
        if (auto file = spill.finish(); !file.empty()) ::unlink(file.c_str());
        run->out_cut = false;
    }
    if (run->out_cut) {
        spill.write(last);
        auto file = spill.finish();
        text = large_output_notice(text, "grep", file, spill.error());
        if (!file.empty() && spill.dropped_bytes() > 0)
            text += "\n(the result file holds the first " +
                    std::to_string(RESULT_FILE_LIMIT >> 20) + " MiB; " +
                    std::to_string(spill.dropped_bytes()) + " more bytes of matches were left out)";
        text += stderr_note;
    } else {
        text = persist_large_output(text + stderr_note, "grep");
    }
    const std::string left_out = left_out_note(real, place);
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
        return "No matches found" + (left_out.empty() ? "" : "\n" + left_out);
    if (!left_out.empty() && text.back() != '\n') text += '\n';
    return text + left_out;
}

// The folder searched (the current one when none is named).
Effect GrepTool::effect(const nlohmann::json& args) const {
    Effect e = reading_at(args, "path");
    e.programs = {"rg", "grep"};  // ripgrep, else grep
    return e;
}

}  // namespace zv::tools
