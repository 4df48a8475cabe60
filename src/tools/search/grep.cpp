// grep builds an argument vector (the pattern and path after "--", never a shell string), runs the
// program through the platform layer and hands its output back, large output through a file.
#include "tools/search/grep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/process.hpp"
#include "platform/regular_file.hpp"
#include "runtime/utf8.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/tool_result_persistence.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 16> EXCLUDED_DIRS = {
    ".git", "node_modules", "target", "dist",   "build", ".next",    "__pycache__", ".venv",
    "venv", "vendor",       ".cache", ".turbo", ".nx",   "coverage", ".idea",       ".vscode"};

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

// The search's output as it streams, line by line: the lines of files the read guard closes are
// dropped (a hard link to a credential file in the tree is found by its identity, which no
// exclusion by name can see), the separator that --null replaced after each file name is put
// back (':' on a match, '-' on a context line, as the character after the line number shows),
// and every line is cut to kLineBytes. A line without a NUL (a "--" between groups) stays.
class GrepLines {
  public:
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
            out += cut_long_line(l);
            return true;
        }
        std::string file(l.substr(0, nul));
        if (file != last_file_) {
            last_file_ = file;
            last_closed_ = !check_read_path(resolve_target(file), file);
            if (last_closed_) ++dropped_;
        }
        if (last_closed_) return false;
        auto rest = l.substr(nul + 1);
        auto digits = rest.find_first_not_of("0123456789");
        char sep = digits != std::string_view::npos && rest[digits] == '-' ? '-' : ':';
        out += cut_long_line(file + sep + std::string(rest));
        return true;
    }

    std::string partial_;
    std::string last_file_;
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

std::vector<std::string> grep_command(const json& args, bool use_rg) {
    if (!args.is_object() || !args.contains("pattern") || !args["pattern"].is_string()) return {};
    std::string pattern = args["pattern"];
    std::string path = ".";
    if (auto it = args.find("path"); it != args.end() && it->is_string()) path = *it;
    long long context = int_arg(args, "context");
    long long before = int_arg(args, "before_context");
    long long after = int_arg(args, "after_context");
    bool ci = false;
    if (auto it = args.find("case_insensitive"); it != args.end() && it->is_boolean()) ci = *it;
    std::optional<std::string> include;
    if (auto it = args.find("include_glob"); it != args.end() && it->is_string())
        include = it->get<std::string>();
    long long head = int_arg(args, "head_limit");

    std::vector<std::string> cmd;
    if (use_rg) {
        // File names shown (rg's -I would hide them, and the model could not tell which file
        // matched); --null: a NUL after each file name, so the name can be told from the line.
        cmd = {"rg", "-n", "--with-filename", "--null", "--no-ignore-global"};
        for (auto d : EXCLUDED_DIRS) {
            cmd.emplace_back("--glob");
            std::string glob = "!";  // built in steps: GCC 12 warns falsely on "!" + string
            glob += d;
            glob += "/**";
            cmd.push_back(std::move(glob));
        }
    } else {
        cmd = {"grep", "-rn", "-I", "-Z"};
        for (auto d : EXCLUDED_DIRS) {
            cmd.emplace_back("--exclude-dir");
            cmd.emplace_back(d);
        }
    }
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
    if (head > 0) cmd.push_back((use_rg ? "--max-count=" : "-m") + std::to_string(head));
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
    for (const auto& w : walk_exclusions(resolve_target(path)))
        exclude(w.name, w.is_folder, w.anchored);
    cmd.emplace_back("--");
    cmd.push_back(pattern);
    if (auto real = resolve_target(path); real.lexically_normal() != real.root_path()) {
        cmd.push_back(path);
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
    auto cmd = grep_command(args, use_rg);

    // Only the head of a large output is held; the whole of it goes to the result file as it
    // comes.
    ResultFileWriter spill;
    GrepLines spilled;
    platform::RunOptions opts;
    opts.cancel = &cancel;
    opts.out_limit = kKeptOutputBytes;
    opts.out_spill = [&spill, &spilled](std::string_view piece) {
        std::string lines;
        spilled.feed(piece, lines);
        spill.write(lines);
    };
    auto run = platform::run_capture(cmd, opts);
    const bool cancelled = cancel.is_cancelled();
    if (!run || cancelled) {
        if (cancelled || run.error().kind == platform::RunFailure::Cancelled) {
            if (auto file = spill.finish(); !file.empty()) ::unlink(file.c_str());
            return err(ToolError::execution(cmd[0] + " cancelled"));
        }
        return err(ToolError::execution(cmd[0] + " execution failed: " + run.error().message));
    }
    // The head kept in memory is filtered apart from the whole output that went to the file.
    GrepLines head;
    std::string text;
    head.feed(run->out, text);
    head.finish(text);
    text = to_valid_utf8(text);
    std::string stderr_note;
    if (!run->err.empty()) {
        auto e = to_valid_utf8(run->err);
        if (e.find_first_not_of(" \t\r\n\v\f") != std::string::npos)
            stderr_note = "\n(stderr: " + e + ")";
    }
    const std::size_t dropped = run->out_cut ? spilled.dropped() : head.dropped();
    if (dropped > 0)
        stderr_note = "\n(" + std::to_string(dropped) +
                      " file(s) left out: the read guard closes them as credential files)" +
                      stderr_note;
    if (run->out_cut) {
        std::string last;
        spilled.finish(last);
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
    if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
        return std::string("No matches found");
    return text;
}

}  // namespace zv::tools
