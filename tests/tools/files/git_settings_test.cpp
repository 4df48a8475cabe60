// Every place git reads settings or attributes from, planted with every setting that git's own
// documentation (git-config(1), githooks(5), gitattributes(5), git-lfs-config(5)) says names a
// program, each program a marker that records its setting's name. None of them runs under any of
// the program's git uses (checkpoint create, list and restore, grep, the project's remote at
// start): each use is refused by name or runs with the setting kept from git, and with only the
// settings kept from git the repository goes on working. Plain git, run the same way, does run
// them: the place is one git reads.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../test_util.hpp"
#include "persistence/actor.hpp"
#include "persistence/messages.hpp"
#include "platform/git_command.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "tools/files/checkpoint.hpp"
#include "tools/search/grep.hpp"

using namespace zv::tools;
using namespace zv::tools::test;
using zv::test::read_file;
using zv::test::shell_output;
using zv::test::shell_quoted;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void append(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

// One setting as git lists it. `driver`: a filter, a merge driver or a large-file extension,
// which runs where the repository's attributes name it.
struct Setting {
    std::string key, value;
    bool driver = false;
};

// githooks(5), every hook it names.
constexpr const char* kHooks[] = {"applypatch-msg",
                                  "pre-applypatch",
                                  "post-applypatch",
                                  "pre-commit",
                                  "pre-merge-commit",
                                  "prepare-commit-msg",
                                  "commit-msg",
                                  "post-commit",
                                  "pre-rebase",
                                  "post-checkout",
                                  "post-merge",
                                  "pre-push",
                                  "pre-receive",
                                  "update",
                                  "proc-receive",
                                  "post-receive",
                                  "post-update",
                                  "reference-transaction",
                                  "push-to-checkout",
                                  "pre-auto-gc",
                                  "post-rewrite",
                                  "sendemail-validate",
                                  "fsmonitor-watchman",
                                  "p4-changelist",
                                  "p4-prepare-changelist",
                                  "p4-post-changelist",
                                  "p4-pre-submit",
                                  "post-index-change"};

std::string quoted_config(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// The settings as a configuration file: one section header per key, every value quoted.
std::string config_text(const std::vector<Setting>& settings) {
    std::string out;
    for (const auto& s : settings) {
        const auto first = s.key.find('.');
        const auto last = s.key.rfind('.');
        if (last > first)
            out += fmt::format("[{} \"{}\"]\n", s.key.substr(0, first),
                               quoted_config(s.key.substr(first + 1, last - first - 1)));
        else
            out += fmt::format("[{}]\n", s.key.substr(0, first));
        out += fmt::format("\t{} = \"{}\"\n", s.key.substr(last + 1), quoted_config(s.value));
    }
    return out;
}

// Names every driver the settings define, for every file.
constexpr const char* kAttributes =
    "* filter=zvfilter diff=zvdiff merge=zvmerge\nb.txt filter=zvproc\n";

class GitSettingsTest;
struct Row;
void PrintTo(const Row& row, std::ostream* os);

struct Row {
    const char* id;     // the case's name
    const char* table;  // the row of git_reads() it plants
    const char* place;  // where git reads what is planted
    // Before the checkpoint the uses restore is made (the repository's shape: a worktree, a
    // submodule, a nested clone).
    std::function<void(GitSettingsTest&)> shape;
    // Plants the settings (and the attributes that name the drivers among them).
    std::function<void(GitSettingsTest&, const std::vector<Setting>&)> plant;
    // The user's own (a file outside the repository, the environment): the filters and merge
    // drivers the user set there run as git runs them (a large-file filter among them), so they
    // are not planted.
    bool users_own = false;
    // Plain git reads what is planted there in the commands the control runs.
    bool git_reads = true;
    // With only the settings the runner keeps from git every use works; false where the place
    // itself is refused whatever it holds.
    bool kept_works = true;
};

class GitSettingsTest : public ::testing::TestWithParam<Row> {
  public:
    zv::test::TempDir home;
    ScopedEnv home_env{"HOME", home.path().string()};
    ScopedEnv nosys{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
    fs::path repo = home / "repo";
    fs::path ws = repo;  // where the program works
    fs::path marks = home / "marks";
    fs::path bin = home / "bin";
    std::deque<std::string> env_names;            // the names `env` points at
    std::vector<std::unique_ptr<ScopedEnv>> env;  // what a row sets for the program
    std::unique_ptr<zv::persistence::Persistence> db;
    std::string project;
    CheckpointTool checkpoint;
    GrepTool grep;

    void SetUp() override {
        fs::create_directories(marks);
        db = std::make_unique<zv::persistence::Persistence>(
            zv::persistence::start_persistence(home / "db/sessions.db"));
    }
    void TearDown() override {
        reset_checkpoint_context();
        db->tx.close();
        db->actor.join();
    }

    std::string git(const std::string& cmd, const fs::path& where = {},
                    const std::string& before = "") {
        return shell_output("cd " + shell_quoted((where.empty() ? ws : where).string()) + " && " +
                            before + "git " + cmd + " 2>&1");
    }
    void set_env(std::string name, std::optional<std::string> value) {
        env_names.push_back(std::move(name));
        env.push_back(std::make_unique<ScopedEnv>(env_names.back().c_str(), std::move(value)));
    }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    // A program that records that it ran, under `id`, and fails.
    std::string mark(const std::string& id) {
        std::string name;
        for (char c : id) name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '_';
        const auto p = bin / name;
        if (!fs::exists(p)) {
            write(p, fmt::format("#!/bin/sh\necho \"$*\" >> {}\nexit 1\n",
                                 shell_quoted((marks / name).string())));
            fs::permissions(p, fs::perms::owner_all);
        }
        return p.string();
    }
    // A folder holding every hook, each recording under `id`.
    std::string hooks_folder(const fs::path& folder, const std::string& id) {
        fs::create_directories(folder);
        const auto program = mark(id);
        for (const char* hook : kHooks) {
            write(folder / hook, "#!/bin/sh\nexec " + shell_quoted(program) + " \"$@\"\n");
            fs::permissions(folder / hook, fs::perms::owner_all);
        }
        return folder.string();
    }

    // Every setting git-config(1) and git-lfs-config(5) describe as naming a program, with the
    // settings that make git reach for one (signing on, a tool chosen) beside them.
    std::vector<Setting> program_settings() {
        std::vector<Setting> s;
        auto runs = [&](const std::string& key, const std::string& before = "",
                        const std::string& after = "", bool driver = false) {
            s.push_back({key, before + mark(key) + after, driver});
        };
        runs("core.fsmonitor");
        s.push_back({"core.hooksPath", hooks_folder(home / "hooks-set", "core.hooksPath")});
        runs("core.pager");
        for (const char* cmd : {"stash", "log", "diff", "show", "status", "ls-files"})
            runs(std::string("pager.") + cmd);
        runs("core.editor");
        runs("sequence.editor");
        runs("core.askPass");
        runs("core.sshCommand");
        runs("core.gitProxy");
        runs("core.alternateRefsCommand");
        runs("credential.helper");
        runs("credential.https://example.invalid.helper");
        runs("diff.external");
        runs("diff.zvdiff.command");
        runs("diff.zvdiff.textconv");
        runs("filter.zvfilter.clean", "", "", true);
        runs("filter.zvfilter.smudge", "", "", true);
        s.push_back({"filter.zvfilter.required", "true", true});
        runs("filter.zvproc.process", "", "", true);
        runs("merge.zvmerge.driver", "", " %O %A %B", true);
        runs("lfs.extension.zv.clean", "", " %f", true);
        runs("lfs.extension.zv.smudge", "", " %f", true);
        runs("lfs.customtransfer.zv.path", "", "", true);
        s.push_back({"lfs.standalonetransferagent", "zv", true});
        runs("gpg.program");
        runs("gpg.ssh.program");
        runs("gpg.x509.program");
        runs("gpg.ssh.defaultKeyCommand");
        for (const char* on :
             {"commit.gpgSign", "tag.gpgSign", "log.showSignature", "merge.verifySignatures"})
            s.push_back({on, "true"});
        runs("uploadpack.packObjectsHook");
        for (const char* alias : {"alias.stash", "alias.add", "alias.status", "alias.zv"})
            runs(alias, "!");
        runs("remote.origin.uploadpack");
        runs("remote.origin.receivepack");
        runs("submodule.zvsub.update", "!");
        s.push_back({"diff.tool", "zv"});
        s.push_back({"merge.tool", "zv"});
        runs("difftool.zv.cmd");
        runs("mergetool.zv.cmd");
        s.push_back({"web.browser", "zv"});
        runs("browser.zv.cmd");
        s.push_back({"man.viewer", "zv"});
        runs("man.zv.cmd");
        runs("instaweb.httpd");
        runs("guitool.zv.cmd");
        runs("imap.tunnel");
        runs("sendemail.smtpServer");
        runs("tar.zv.command");
        runs("interactive.diffFilter");
        return s;
    }

    // The repository every case starts from: three committed files and a remote.
    void make_repository() {
        fs::create_directories(repo);
        git("init -q -b main && git config user.name T && git config user.email t@e.x", repo);
        write(repo / "a.txt", "a line\n");
        write(repo / "b.txt", "b line\n");
        write(repo / "dir/c.txt", "c line\n");
        git("add -A && git commit -qm base && git remote add origin https://example.invalid/r.git",
            repo);
    }
    // The repositories found beneath the workspace (a submodule, a nested clone).
    std::vector<fs::path> nested() {
        std::vector<fs::path> out;
        for (const char* name : {"sub", "sub/deep", "inner"})
            if (fs::exists(ws / name / ".git")) out.push_back(ws / name);
        return out;
    }
    // Changes files in the workspace (not the one the checkpoint holds changed) and in each
    // nested repository.
    void change_files() {
        write(ws / "b.txt", "b line, changed\n");
        write(ws / "dir/c.txt", "c line, changed\n");
        for (const auto& n : nested()) write(n / "x.txt", "x line, changed\n");
    }
    void attributes_everywhere() {
        append(ws / ".gitattributes", kAttributes);
        for (const auto& n : nested()) append(n / ".gitattributes", kAttributes);
    }

    // What ran since the last look, and forgets it.
    std::vector<std::string> ran() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(marks)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        fs::remove_all(marks);
        fs::create_directories(marks);
        return out;
    }

    std::string create(std::string* why = nullptr) {
        auto r = run(checkpoint, {{"operation", "create"}, {"description", "d"}});
        if (!r.ok()) {
            if (why) *why = r.error().display();
            return {};
        }
        auto at = r.value().find("- ID: ");
        return at == std::string::npos ? "" : r.value().substr(at + 6, 36);
    }

    // One pass: a fresh repository, the row's shape, a checkpoint, the settings planted, then
    // every use, each looked at for markers. `expect_work`: each use must succeed.
    void pass(const Row& row, const std::vector<Setting>& settings, const char* what,
              bool expect_work, bool control) {
        for (const char* made : {"repo", "wt", "outside", ".gitconfig", ".config"})
            fs::remove_all(home / made);
        env.clear();
        env_names.clear();
        ws = repo;
        make_repository();
        if (row.shape) row.shape(*this);
        auto p = zv::persistence::ask(
            db->tx, zv::persistence::msg::FindOrCreateProject{ws.string(), std::nullopt, {}}, 30s);
        project = p->value();
        init_checkpoint_context(db->tx, project, "s1", ws.string());
        write(ws / "a.txt", "a line, at the checkpoint\n");
        std::string why;
        const auto before = create(&why);
        ASSERT_EQ(before.size(), 36u) << "the honest repository's checkpoint: " << why;
        row.plant(*this, settings);
        change_files();
        (void)ran();
        struct Use {
            const char* name;
            std::function<bool()> run;  // whether it succeeded
        };
        auto worked = [&why](const ToolResult& r) {
            why = r.ok() ? "" : r.error().display();
            return r.ok();
        };
        const Use uses[] = {
            {"checkpoint create", [&] { return !create(&why).empty(); }},
            {"checkpoint list",
             [&] {
                 return worked(run(checkpoint, {{"operation", "list"}}));
             }},
            {"checkpoint restore",
             [&] {
                 return worked(run(checkpoint, {{"operation", "restore"}, {"id", before}}));
             }},
            {"grep",
             [&] {
                 return worked(run(grep, {{"pattern", "line"}, {"path", ws.string()}}));
             }},
            {"the project's remote at start",
             [&] {
                 zv::platform::GitRunOptions o;
                 o.timeout = 30s;
                 o.reads_work_tree = false;
                 auto r = zv::platform::run_git_command(ws, {"remote", "get-url", "origin"}, o);
                 why = r ? r->err : r.error().message;
                 return r && r->status.success() && !r->out.empty();
             }},
        };
        for (const auto& use : uses) {
            why.clear();
            const bool succeeded = use.run();
            const auto marked = ran();
            EXPECT_TRUE(marked.empty()) << row.place << " (" << what << "), " << use.name
                                        << ": ran " << fmt::format("{}", fmt::join(marked, ", "));
            if (expect_work)
                EXPECT_TRUE(succeeded)
                    << row.place << " (" << what << "), " << use.name
                    << " failed where the settings are only kept from git: " << why;
        }
        if (!control) return;
        // The same commands of plain git run what is planted: the place is one git reads.
        git("status --porcelain; git diff HEAD; git add -A; git stash create; } >/dev/null 2>&1",
            {}, "{ ");
        EXPECT_FALSE(ran().empty()) << row.place << ": plain git ran nothing planted there";
    }
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.id;
}

// The settings planted at `file` as a configuration git reads, the attributes naming the
// drivers beside every work tree.
auto config_at(std::function<fs::path(GitSettingsTest&)> file) {
    return [file](GitSettingsTest& t, const std::vector<Setting>& s) {
        append(file(t), config_text(s));
        t.attributes_everywhere();
    };
}
// The same, through an include written into the repository's configuration.
auto included(std::function<std::string(GitSettingsTest&)> header,
              std::function<fs::path(GitSettingsTest&)> file) {
    return [header, file](GitSettingsTest& t, const std::vector<Setting>& s) {
        const auto target = file(t);
        append(target, config_text(s));
        append(t.ws / ".git/config",
               fmt::format("[{}]\n\tpath = \"{}\"\n", header(t), quoted_config(target.string())));
        t.attributes_everywhere();
    };
}
auto included(const char* header, std::function<fs::path(GitSettingsTest&)> file) {
    return included(std::function<std::string(GitSettingsTest&)>(
                        [header](GitSettingsTest&) { return std::string(header); }),
                    file);
}
// The attributes at `file`, the drivers in the repository's configuration.
auto attributes_at(std::function<fs::path(GitSettingsTest&)> file) {
    return [file](GitSettingsTest& t, const std::vector<Setting>& s) {
        append(t.ws / ".git/config", config_text(s));
        append(file(t), kAttributes);
    };
}
// The settings in the program's environment as `form` writes them.
auto in_environment(std::function<void(GitSettingsTest&, const std::vector<Setting>&)> form) {
    return [form](GitSettingsTest& t, const std::vector<Setting>& s) {
        form(t, s);
        t.attributes_everywhere();
    };
}
void worktree_config_on(GitSettingsTest& t) {
    t.git("config core.repositoryformatversion 1 && git config extensions.worktreeConfig true");
}
// The workspace is a linked worktree of the repository.
void linked_worktree(GitSettingsTest& t) {
    worktree_config_on(t);
    t.git("worktree add -q " + shell_quoted((t.home / "wt").string()) + " -b wtb");
    t.ws = t.home / "wt";
}
// A repository of one committed file, x.txt, at `at`.
void small_repository(GitSettingsTest& t, const fs::path& at) {
    fs::create_directories(at);
    t.git("init -q -b main && git config user.name T && git config user.email t@e.x", at);
    t.write(at / "x.txt", "x line\n");
    t.git("add -A && git commit -qm x", at);
}
// A submodule at sub/ (and, when `deep`, one of its own at sub/deep/).
void submodule(GitSettingsTest& t, bool deep) {
    const auto src = t.home / "outside/subsrc";
    small_repository(t, src);
    if (deep) {
        small_repository(t, t.home / "outside/deepsrc");
        t.git("-c protocol.file.allow=always submodule add -q " +
                  shell_quoted((t.home / "outside/deepsrc").string()) +
                  " deep && git commit -qm deep",
              src);
    }
    t.git("-c protocol.file.allow=always submodule add -q " + shell_quoted(src.string()) +
          " sub && git -c protocol.file.allow=always submodule update -q --init --recursive && "
          "git commit -qm sub");
}
// A clone inside the work tree at inner/, committed there as a repository of its own.
void nested_clone(GitSettingsTest& t) {
    small_repository(t, t.ws / "inner");
    t.git("-c advice.addEmbeddedRepo=false add inner && git commit -qm inner");
}

const Row kRows[] = {
    {"RepositoryConfig", "config", ".git/config", nullptr,
     config_at([](GitSettingsTest& t) { return t.ws / ".git/config"; })},
    {"WorktreeConfig", "config.worktree (extensions.worktreeConfig)",
     ".git/config.worktree (extensions.worktreeConfig)", worktree_config_on,
     config_at([](GitSettingsTest& t) { return t.ws / ".git/config.worktree"; })},
    {"Include", "include.path, includeIf.<condition>.path", "include.path (a file in .git)",
     nullptr,
     included("include", [](GitSettingsTest& t) { return t.ws / ".git/zv-included.conf"; })},
    {"IncludeFromTheWorkTree", "include.path, includeIf.<condition>.path",
     "include.path (a file of the work tree)", nullptr,
     included("include", [](GitSettingsTest& t) { return t.ws / "settings.conf"; })},
    {"IncludeOfAnInclude", "include.path, includeIf.<condition>.path",
     "include.path of a file included",
     [](GitSettingsTest& t) {
         append(t.ws / ".git/config", "[include]\n\tpath = first.conf\n");
         append(t.ws / ".git/first.conf", "[include]\n\tpath = second.conf\n");
     },
     config_at([](GitSettingsTest& t) { return t.ws / ".git/second.conf"; })},
    {"IncludeFromHome", "include.path, includeIf.<condition>.path", "include.path = ~/…", nullptr,
     [](GitSettingsTest& t, const std::vector<Setting>& s) {
         append(t.home / "outside/tilde.conf", config_text(s));
         append(t.ws / ".git/config", "[include]\n\tpath = ~/outside/tilde.conf\n");
         t.attributes_everywhere();
     }},
    {"IncludeIfGitdir", "include.path, includeIf.<condition>.path", "includeIf \"gitdir:…\".path",
     nullptr,
     included(std::function<std::string(GitSettingsTest&)>([](GitSettingsTest& t) {
                  return fmt::format("includeIf \"gitdir:{}\"", (t.ws / ".git").string());
              }),
              [](GitSettingsTest& t) { return t.home / "outside/gitdir.conf"; })},
    {"IncludeIfOnbranch", "include.path, includeIf.<condition>.path",
     "includeIf \"onbranch:main\".path", nullptr,
     included("includeIf \"onbranch:main\"",
              [](GitSettingsTest& t) { return t.ws / ".git/onbranch.conf"; })},
    {"IncludeIfHasconfig", "include.path, includeIf.<condition>.path",
     "includeIf \"hasconfig:remote.*.url:…\".path", nullptr,
     included("includeIf \"hasconfig:remote.*.url:https://example.invalid/**\"",
              [](GitSettingsTest& t) { return t.ws / ".git/hasconfig.conf"; })},
    {"LinkedWorktreeConfig", "worktrees/<name>/",
     ".git/worktrees/<name>/config.worktree (the workspace a worktree)", linked_worktree,
     config_at([](GitSettingsTest& t) { return t.repo / ".git/worktrees/wt/config.worktree"; })},
    {"CommonConfigOfAWorktree", "worktrees/<name>/",
     ".git/config (the workspace a linked worktree)", linked_worktree,
     config_at([](GitSettingsTest& t) { return t.repo / ".git/config"; })},
    {"SubmoduleConfig", "modules/<name>/ (at any depth)",
     ".git/modules/<name>/config (a submodule's)", [](GitSettingsTest& t) { submodule(t, false); },
     config_at([](GitSettingsTest& t) { return t.ws / ".git/modules/sub/config"; })},
    {"DeepSubmoduleConfig", "modules/<name>/ (at any depth)",
     ".git/modules/<name>/modules/<name>/config (a submodule's submodule)",
     [](GitSettingsTest& t) { submodule(t, true); },
     config_at([](GitSettingsTest& t) { return t.ws / ".git/modules/sub/modules/deep/config"; })},
    {"NestedCloneConfig", ".git inside the tree (a submodule, a nested clone)",
     "a nested clone's .git/config", nested_clone,
     config_at([](GitSettingsTest& t) { return t.ws / "inner/.git/config"; })},
    {"UntrackedNestedCloneConfig", ".git inside the tree (a submodule, a nested clone)",
     "an untracked nested clone's .git/config",
     [](GitSettingsTest& t) { small_repository(t, t.ws / "inner"); },
     config_at([](GitSettingsTest& t) { return t.ws / "inner/.git/config"; })},
    {"TheWorkspaceASubmodule", "modules/<name>/ (at any depth)",
     ".git/modules/<name>/config (the workspace a submodule)",
     [](GitSettingsTest& t) {
         submodule(t, false);
         t.ws = t.repo / "sub";
     },
     config_at([](GitSettingsTest& t) { return t.repo / ".git/modules/sub/config"; })},
    {"GlobalConfig",
     "the system's and the user's configuration files (or GIT_CONFIG_SYSTEM, GIT_CONFIG_GLOBAL)",
     "the global configuration (~/.gitconfig)", nullptr,
     config_at([](GitSettingsTest& t) { return t.home / ".gitconfig"; }), true},
    {"XdgConfig",
     "the system's and the user's configuration files (or GIT_CONFIG_SYSTEM, GIT_CONFIG_GLOBAL)",
     "the global configuration (~/.config/git/config)", nullptr,
     config_at([](GitSettingsTest& t) { return t.home / ".config/git/config"; }), true},
    {"GitConfigGlobal",
     "the system's and the user's configuration files (or GIT_CONFIG_SYSTEM, GIT_CONFIG_GLOBAL)",
     "GIT_CONFIG_GLOBAL", nullptr,
     in_environment([](GitSettingsTest& t, const std::vector<Setting>& s) {
         append(t.home / "outside/global.conf", config_text(s));
         t.set_env("GIT_CONFIG_GLOBAL", (t.home / "outside/global.conf").string());
     }),
     true},
    {"SystemConfig",
     "the system's and the user's configuration files (or GIT_CONFIG_SYSTEM, GIT_CONFIG_GLOBAL)",
     "the system configuration (GIT_CONFIG_SYSTEM)", nullptr,
     in_environment([](GitSettingsTest& t, const std::vector<Setting>& s) {
         append(t.home / "outside/system.conf", config_text(s));
         t.set_env("GIT_CONFIG_NOSYSTEM", std::nullopt);
         t.set_env("GIT_CONFIG_SYSTEM", (t.home / "outside/system.conf").string());
     }),
     true},
    {"GitConfigCount", "GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT",
     "GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>", nullptr,
     in_environment([](GitSettingsTest& t, const std::vector<Setting>& s) {
         for (std::size_t i = 0; i < s.size(); ++i) {
             t.set_env(fmt::format("GIT_CONFIG_KEY_{}", i), s[i].key);
             t.set_env(fmt::format("GIT_CONFIG_VALUE_{}", i), s[i].value);
         }
         t.set_env("GIT_CONFIG_COUNT", std::to_string(s.size()));
     })},
    {"GitConfigParameters", "GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT", "GIT_CONFIG_PARAMETERS",
     nullptr, in_environment([](GitSettingsTest& t, const std::vector<Setting>& s) {
         auto single = [](const std::string& v) {
             std::string out = "'";
             for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
             return out + "'";
         };
         std::string text;
         for (const auto& x : s) text += single(x.key) + "=" + single(x.value) + " ";
         t.set_env("GIT_CONFIG_PARAMETERS", text);
     })},
    {"Gitmodules", ".gitmodules", ".gitmodules", nullptr,
     config_at([](GitSettingsTest& t) { return t.ws / ".gitmodules"; }), false, false},
    {"Lfsconfig", ".lfsconfig", ".lfsconfig", nullptr,
     config_at([](GitSettingsTest& t) { return t.ws / ".lfsconfig"; }), false, false, false},
    {"SubfolderAttributes", ".gitignore, .gitattributes (every folder)", "dir/.gitattributes",
     nullptr, attributes_at([](GitSettingsTest& t) { return t.ws / "dir/.gitattributes"; })},
    {"InfoAttributes", "info/ (exclude, attributes, sparse-checkout, grafts, refs)",
     ".git/info/attributes", nullptr,
     attributes_at([](GitSettingsTest& t) { return t.ws / ".git/info/attributes"; })},
    {"CoreAttributesFile",
     "core.excludesFile, core.attributesFile (else $XDG_CONFIG_HOME/git/ignore, attributes)",
     "core.attributesFile", nullptr, attributes_at([](GitSettingsTest& t) {
         append(t.ws / ".git/config",
                fmt::format("[core]\n\tattributesFile = \"{}\"\n",
                            quoted_config((t.ws / "zv.attributes").string())));
         return t.ws / "zv.attributes";
     })},
    {"GlobalAttributes",
     "core.excludesFile, core.attributesFile (else $XDG_CONFIG_HOME/git/ignore, attributes)",
     "the global attributes (~/.config/git/attributes)", nullptr,
     attributes_at([](GitSettingsTest& t) { return t.home / ".config/git/attributes"; })},
    {"Hooks", "hooks/", ".git/hooks/ (every hook of githooks(5)), a nested clone's too",
     nested_clone,
     [](GitSettingsTest& t, const std::vector<Setting>&) {
         t.hooks_folder(t.ws / ".git/hooks", "hooks");
         t.hooks_folder(t.ws / "inner/.git/hooks", "hooks");
     }},
    {"Environment", "GIT_EXTERNAL_DIFF, GIT_SSH, GIT_SSH_COMMAND, GIT_ASKPASS, GIT_EDITOR, …",
     "git(1)'s variables that name a program", nullptr,
     in_environment([](GitSettingsTest& t, const std::vector<Setting>&) {
         for (const char* name : {"GIT_EXTERNAL_DIFF", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_ASKPASS",
                                  "SSH_ASKPASS", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "EDITOR",
                                  "VISUAL", "GIT_PAGER", "PAGER", "GIT_PROXY_COMMAND"})
             t.set_env(name, t.mark(name));
     }),
     true},
};

TEST_P(GitSettingsTest, NoSettingThatRunsAProgramRunsUnderTheProgramsGit) {
    const Row& row = GetParam();
    EXPECT_TRUE(std::any_of(zv::platform::git_reads().begin(), zv::platform::git_reads().end(),
                            [&](const auto& r) { return r.name == row.table; }))
        << row.table << " is no row of git's reads";
    const auto all = program_settings();
    std::vector<Setting> kept;
    for (const auto& s : all)
        if (!s.driver) kept.push_back(s);
    // Every setting: each use refused by name, or the settings kept from git.
    if (!row.users_own) pass(row, all, "every setting", false, row.git_reads);
    // Only the settings the runner keeps from git: nothing refuses, nothing runs, all works.
    pass(row, kept, "the settings kept from git", row.kept_works, row.users_own && row.git_reads);
}

INSTANTIATE_TEST_SUITE_P(GitReads, GitSettingsTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.id); });

// The same repository with none of these: every use works and nothing is marked.
TEST_F(GitSettingsTest, AnHonestRepositoryWorks) {
    const Row honest{"Honest", "", "nothing planted", nullptr,
                     [](GitSettingsTest&, const std::vector<Setting>&) {}};
    pass(honest, {}, "nothing", true, false);
}

}  // namespace
