// What a tool does, held against what it declares, for the programs it starts, the connections it
// opens and the files it writes: each call runs alone in a driver process that puts it through the
// gate (its card and verdict, then the call with the files it was judged on), traced by
// `strace -f`, on a scratch project (a git repository with files, a page on a fake server on
// 127.0.0.1), with the browser as installed. A program, a connection or a written file its
// declaration does not name fails the row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/effect.hpp"
#include "tools/effect_args.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/files/leftovers.hpp"
#include "tools/paths.hpp"

namespace zv::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zv::test::FakeHttpServer;
using zv::test::Reply;

// The browser as installed: Debian's launcher script, which runs the real binary in its folder.
const char* kLauncher = "/usr/bin/chromium";
const char* kBrowser = "/usr/lib/chromium/chromium";

struct Seen {
    std::vector<std::string> programs;     // each program started (its path as executed)
    std::vector<std::string> connections;  // each connect's destination, as the trace shows it
    std::vector<std::string> written;      // each file opened for writing, made, renamed or removed
    bool udp_sent = false;                 // data sent on a UDP socket
    bool traced = false;                   // the trace saw the driver start
    std::string output;
};

// Runs one call under `strace -f` and reads what it started and where it connected.
Seen traced_call(const fs::path& project, const fs::path& home, const fs::path& temp,
                 const std::string& tool, const json& args) {
    const fs::path driver = fs::read_symlink("/proc/self/exe").parent_path() / "zv_tool_driver";
    const fs::path trace = project.parent_path() / "trace.txt";
    fs::remove(trace);
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    o.spawn.cwd = project;
    o.spawn.env = {{"HOME", home.string()},
                   {"BROWSER_PATH", kLauncher},
                   {"TMPDIR", temp.string()},
                   {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    auto r = platform::run_capture(
        {"strace", "-f", "-qq", "-yy", "-s", "0", "-o", trace.string(), "-e",
         "trace=execve,connect,sendto,sendmsg,sendmmsg,open,openat,creat,rename,renameat,"
         "renameat2,unlink,unlinkat,mkdir,mkdirat,link,linkat,symlink,symlinkat,truncate",
         driver.string(), tool, args.dump()},
        o);
    Seen seen;
    if (r) seen.output = r->out + r->err;
    std::ifstream in(trace);
    // A call another thread interrupts is split over two lines: its start names the path, its
    // resumption the result.
    static const std::regex exec_start(R"re(^(\d+) +execve\("([^"]*)")re");
    static const std::regex exec_resumed(R"(^(\d+) +<\.\.\. execve resumed>.*= 0$)");
    static const std::regex conn(R"(connect\(\d+<([A-Za-z0-9-]+)[^>]*>, (\{.*\}), \d+)");
    static const std::regex send(R"(send(to|msg|mmsg)\(\d+<UDP)");
    // A file opened to be written: its descriptor names it (-yy) once the call returned.
    static const std::regex opened(
        R"re(\b(open|openat|creat)\(.*(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|, 0[0-7]+\)).* = \d+<([^>]*)>$)re");
    // A name made or removed: the folder's descriptor and the name, or a plain path.
    static const std::regex named_at(
        R"re(\b(renameat2?|unlinkat|mkdirat|linkat|symlinkat)\(.*\d+<([^>]*)>, "([^"]*)"[^"]*\) = 0$)re");
    static const std::regex named(R"re(\b(rename|unlink|mkdir|link|symlink|truncate)\(("[^"]*", )?"([^"]*)".*\) = 0$)re");
    std::map<std::string, std::string> pending;
    bool first = true;
    auto started = [&](const std::string& path) {
        if (!first) seen.programs.push_back(path);
        first = false;
        seen.traced = true;
    };
    for (std::string line; std::getline(in, line);) {
        // No call of interest prints a line this long (the regular expressions recurse per
        // character).
        if (line.size() > 4096) continue;
        std::smatch m;
        if (std::regex_search(line, m, exec_start)) {
            if (line.ends_with("= 0"))
                started(m[2]);
            else if (line.ends_with("<unfinished ...>"))
                pending[m[1]] = m[2];
        } else if (std::regex_search(line, m, exec_resumed)) {
            if (auto it = pending.find(m[1]); it != pending.end()) started(it->second);
        } else if (std::regex_search(line, m, conn)) {
            seen.connections.push_back(m[1].str() + " " + m[2].str());
        } else if (std::regex_search(line, send)) {
            seen.udp_sent = true;
        } else if (std::regex_search(line, m, opened)) {
            seen.written.push_back(m[3]);
        } else if (std::regex_search(line, m, named_at)) {
            const std::string name = m[3];
            seen.written.push_back(name.starts_with("/") ? name : m[2].str() + "/" + name);
        } else if (std::regex_search(line, m, named)) {
            seen.written.push_back(m[3]);
        }
    }
    return seen;
}

bool under(const std::string& path, const std::string& folder) {
    return path.starts_with(folder + "/");
}

// Whether a program started is one the declaration names: by its name, the browser by its folder
// and its launcher (with the shell that watches its group, what that shell runs at the end, and
// the helpers the installed launcher runs to look at the machine), this program as the capped
// decoder, and anything under a declared command's shell.
bool declared_program(const Effect& e, const std::string& path) {
    const auto name = fs::path(path).filename().string();
    if (e.command) return true;
    for (const auto& p : e.programs) {
        if (p == name) return true;
        if (p == kSelfProgram && path == "/proc/self/exe") return true;
        if (p == kBrowserProgram &&
            (path == kBrowser || path == kLauncher ||
             under(path, fs::path(kBrowser).parent_path().string()) || path == "/proc/self/exe" ||
             name == "sh" || name == "pkill" || name == "kill" || name == "uname" ||
             name == "grep" || name == "findmnt" || name == "expr" || name == "dirname" ||
             name == "basename" || name == "readlink" || name == "cat" || name == "tr" ||
             name == "ls"))
            return true;
    }
    return false;
}

// Whether a connection is one the declaration names: a declared host's address (here the fake
// server's 127.0.0.1), and for the browser the loopback proxy and DevTools it is driven through.
// A UDP socket connected only to learn a route (no data sent on any) reaches nobody.
bool declared_connection(const Effect& e, const std::string& c, bool udp_sent) {
    const bool loopback =
        c.find("\"127.0.0.1\"") != std::string::npos || c.find("\"::1\"") != std::string::npos;
    const bool dns = c.find("htons(53)") != std::string::npos;
    if (c.starts_with("UDP") && !udp_sent && !dns) return true;
    if (dns) return false;
    for (const auto& h : e.hosts)
        if (loopback && (h == "127.0.0.1" || h == "the open pages")) return true;
    return false;
}

// Whether a file written is one the declaration names: a file it writes (or the temporary file its
// write is made in beside it), its bookkeeping (a changed file's saved versions, the exclude line),
// a file under a declared command (a command may write what it runs), git's own files under a
// declared change of the stash or the work tree, and the places that are no one's file: the
// browser's and the call's temporary folder, /dev and /proc.
bool declared_write(const Effect& e, const std::string& path, const fs::path& temp) {
    if (e.command) return true;
    if (path.starts_with("/dev/") || path.starts_with("/proc/") || path == temp.string() ||
        under(path, temp.string()))
        return true;
    const auto name = fs::path(path).filename().string();
    for (const auto& w : e.writes) {
        const auto real = real_target(resolve_path(w));
        if (path == real.string()) return true;
        if (fs::path(path).parent_path() == real.parent_path() && is_write_temp_name(name))
            return true;
        // The folders on the way of a file written are made with it.
        if (under(real.string(), path)) return true;
    }
    for (const auto& b : e.bookkeeping)
        if (path == b || under(path, b) || under(b, path)) return true;
    if ((e.stash || e.work_tree || e.drops_saved) && path.find("/.git/") != std::string::npos)
        return true;
    return false;
}

TEST(DeclaredAct, NoToolStartsWritesOrConnectsBeyondItsDeclaration) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    if (::access(kLauncher, X_OK) != 0) GTEST_SKIP() << "no browser installed";
    zv::test::TempDir tmp;
    const fs::path project = fs::canonical(tmp.path()) / "project";
    const fs::path home = fs::canonical(tmp.path()) / "home";
    const fs::path temp = fs::canonical(tmp.path()) / "tmp";
    fs::create_directories(project / "src");
    fs::create_directories(home);
    fs::create_directories(temp);
    std::ofstream(project / "src" / "a.py") << "x = 1\n";
    std::ofstream(project / "README.md") << "# scratch\n";
    std::ofstream(project / "n.ipynb")
        << R"({"cells":[{"cell_type":"code","source":["1"],"metadata":{},"outputs":[],)"
           R"("execution_count":null}],"metadata":{},"nbformat":4,"nbformat_minor":5})";
    platform::RunOptions git;
    git.spawn.cwd = project;
    git.spawn.env = {{"HOME", home.string()}};
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"git", "init", "-q"},
          {"git", "add", "."},
          {"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "start"}})
        ASSERT_TRUE(platform::run_capture(cmd, git));
    FakeHttpServer server;
    server.on("GET", "/page",
              Reply(200, "<html><body><h1>Scratch</h1><p>a page</p></body></html>", "text/html"));
    const auto page = server.base_url() + "/page";
    auto at = [&](const char* rel) { return (project / rel).string(); };
    const std::vector<std::pair<std::string, json>> calls = {
        {"read_file", {{"path", at("src/a.py")}}},
        {"write_file", {{"path", at("notes.md")}, {"content", "notes\n"}}},
        {"write_file", {{"path", at("docs/deep/new.md")}, {"content", "new\n"}}},
        {"Edit", {{"file_path", at("src/a.py")}, {"old_string", "x"}, {"new_string", "y"}}},
        {"MultiEdit",
         {{"file_path", at("README.md")},
          {"operations", json::array({{{"old_string", "scratch"}, {"new_string", "page"}}})}}},
        {"NotebookEdit", {{"notebook_path", at("n.ipynb")}, {"cell_number", 0}, {"new_source", "2"}}},
        {"undo_file", {{"operation", "restore"}, {"path", at("src/a.py")}}},
        {"grep", {{"pattern", "y"}, {"path", project.string()}}},
        {"glob", {{"pattern", "**/*.py"}, {"path", project.string()}}},
        {"ls", {{"path", project.string()}}},
        {"undo_file", {{"operation", "list"}, {"path", at("src/a.py")}}},
        {"checkpoint", {{"operation", "list"}}},
        {"web_fetch", {{"url", page}}},
        {"browser_fetch", {{"url", page}}},
        {"browser_fetch", {{"url", page}, {"inject_js", "document.title"}}},
        {"chrome_agent", {{"action", "navigate"}, {"url", page}}},
        {"exec_shell", {{"command", "git status --short"}}},
    };
    // The browser agent's profile, where its browser writes.
    const fs::path profile = home / ".zorvinta" / "chrome-profile";
    // Declarations are read here as the driver reads them, for the project as the backup root.
    backups::set_backup_root(project);
    auto registry = builtin_tools(std::make_shared<ActivePlan>());
    for (const auto& [tool, args] : calls) {
        SCOPED_TRACE(tool + " " + args.dump());
        const auto* t = registry.get_ref(tool);
        ASSERT_NE(t, nullptr);
        const auto declared = t->effect(args);
        ASSERT_FALSE(declared.unknown);
        const auto seen = traced_call(project, home, temp, tool, args);
        if (!seen.traced) GTEST_SKIP() << "strace cannot trace children here\n" << seen.output;
        EXPECT_EQ(seen.output.find("refused: "), std::string::npos) << seen.output;
        for (const auto& p : seen.programs)
            EXPECT_TRUE(declared_program(declared, p)) << "started " << p << ", undeclared\n"
                                                       << seen.output;
        for (const auto& c : seen.connections)
            EXPECT_TRUE(declared_connection(declared, c, seen.udp_sent))
                << "connected to " << c << ", undeclared\n"
                << seen.output;
        for (const auto& w : seen.written)
            EXPECT_TRUE(declared_write(declared, w, temp) || w == profile.string() ||
                        under(w, profile.string()) || under(profile.string(), w))
                << "wrote " << w << ", undeclared\n"
                << seen.output;
    }
    // The browser wrote nothing outside its profile: the home folder holds no settings, caches or
    // crash reports of it, and the temporary folder no singleton files of its own.
    for (const auto& e : fs::recursive_directory_iterator(home))
        if (!under(e.path().string(), profile.string()))
            EXPECT_EQ(e.path().string().find("chromium"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(home / ".cache"));
    EXPECT_FALSE(fs::exists(home / ".config" / "chromium"));
    for (const auto& e : fs::directory_iterator(temp))
        EXPECT_EQ(e.path().filename().string().find("org.chromium"), std::string::npos)
            << e.path();
}

}  // namespace
}  // namespace zv::tools
