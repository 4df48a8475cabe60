// The git command line and environment that keep a repository's own commands from running, and
// the reading of its configuration files as plain data.
#include "platform/git_command.hpp"

#include <fmt/format.h>

#include <string_view>

namespace zv::platform {
namespace fs = std::filesystem;

namespace {

// Settings given on the command line win over every configuration file. Each one turns off a way
// for the repository to have git run something: the file-system monitor hook, the hooks folder
// (/dev/null is no folder, so no hook is ever found in it), the pager, credential helpers, signing
// programs, automatic maintenance (which would also outlive the process group), submodule
// recursion and every transport (these processes never need the network).
constexpr std::string_view kSafeSettings[] = {
    "core.fsmonitor=false", "core.hooksPath=/dev/null", "core.untrackedCache=false",
    "core.pager=cat",       "credential.helper=",       "commit.gpgSign=false",
    "tag.gpgSign=false",    "gc.auto=0",                "maintenance.auto=false",
    "submodule.recurse=false", "protocol.allow=never",
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// What one configuration key makes git run, named for the user; nothing for harmless keys. git
// lists section and variable names in lower case and keeps the subsection as written.
std::optional<std::string> command_setting(std::string_view key) {
    auto first = key.find('.');
    auto last = key.rfind('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto section = lower(key.substr(0, first));
    auto var = lower(key.substr(last + 1));
    std::optional<std::string> sub;
    if (last > first) sub = std::string(key.substr(first + 1, last - first - 1));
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

Result<std::string, std::string> run_git_here(const fs::path& workspace,
                                              const std::vector<std::string>& args,
                                              const CancelFlag* cancel) {
    auto ro = git_run_options();
    ro.spawn.cwd = workspace;
    ro.cancel = cancel;
    ro.timeout = std::chrono::seconds(60);
    auto r = run_capture(git_argv(args), ro);
    if (!r) return err(fmt::format("Failed to execute git: {}", r.error().message));
    if (!r.value().status.success())
        return err(fmt::format("git {} failed: {}", args.front(), r.value().err));
    return std::move(r.value().out);
}

}  // namespace

std::vector<std::string> git_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "--no-pager"};
    for (auto s : kSafeSettings) {
        argv.emplace_back("-c");
        argv.emplace_back(s);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::pair<std::string, std::string>> git_environment() {
    return {{"GIT_PAGER", "cat"},          {"PAGER", "cat"},
            {"GIT_EDITOR", "true"},        {"GIT_SEQUENCE_EDITOR", "true"},
            {"GIT_TERMINAL_PROMPT", "0"},  {"GCM_INTERACTIVE", "never"},
            {"GIT_OPTIONAL_LOCKS", "0"}};
}

RunOptions git_run_options(const std::vector<std::pair<std::string, std::string>>& extra) {
    RunOptions ro;
    ro.spawn.env = git_environment();
    for (const auto& [k, v] : extra) ro.spawn.env.emplace_back(k, v);
    // git needs none of the program's settings or any model service's key.
    ro.spawn.kind = ChildKind::ThirdParty;
    return ro;
}

Result<std::optional<std::string>, std::string> repository_command_setting(
    const fs::path& workspace, const CancelFlag* cancel) {
    auto dirs = run_git_here(
        workspace, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"},
        cancel);
    if (!dirs) return err(dirs.error());
    std::vector<fs::path> found;
    {
        std::string_view rest = dirs.value();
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
        // Read as data: --file never follows includes, so nothing else is opened either.
        auto listed = run_git_here(
            workspace, {"config", "--file", file.string(), "--no-includes", "--list", "-z"},
            cancel);
        if (!listed)
            return err(fmt::format("cannot read {}: {}", file.string(), listed.error()));
        auto shown = file.lexically_relative(workspace);
        std::string where = shown.empty() || shown.string().starts_with("..") ? file.string()
                                                                             : shown.string();
        std::string_view rest = listed.value();
        while (!rest.empty()) {
            auto end = rest.find('\0');
            auto entry = rest.substr(0, end);
            auto key = entry.substr(0, entry.find('\n'));
            if (auto what = command_setting(key))
                return std::optional<std::string>(
                    fmt::format("this repository's {} defines {}", where, *what));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    return std::optional<std::string>();
}

}  // namespace zv::platform
