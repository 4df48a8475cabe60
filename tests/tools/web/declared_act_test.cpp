// What a tool does, held against what it declares, for the programs it starts and the connections
// it opens: each call runs alone in a driver process traced by `strace -f`, on a scratch project
// (a git repository with a file, a page on a fake server on 127.0.0.1), and a program or a
// connection its declaration does not name fails the row. The files each tool touches are held
// against its declaration by the gate's own table.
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

namespace zv::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zv::test::FakeHttpServer;
using zv::test::Reply;

// The real browser binary, not Debian's launcher script (whose own helpers are not the browser's).
const char* kBrowser = "/usr/lib/chromium/chromium";

struct Seen {
    std::vector<std::string> programs;     // each program started (its path as executed)
    std::vector<std::string> connections;  // each connect's destination, as the trace shows it
    bool udp_sent = false;                 // data sent on a UDP socket
    bool traced = false;                   // the trace saw the driver start
    std::string output;
};

// Runs one call under `strace -f` and reads what it started and where it connected.
Seen traced_call(const fs::path& project, const fs::path& home, const std::string& tool,
                 const json& args) {
    const fs::path driver = fs::read_symlink("/proc/self/exe").parent_path() / "zv_tool_driver";
    const fs::path trace = project.parent_path() / "trace.txt";
    fs::remove(trace);
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(120);
    o.spawn.cwd = project;
    o.spawn.env = {{"HOME", home.string()}, {"BROWSER_PATH", kBrowser}};
    auto r = platform::run_capture(
        {"strace", "-f", "-qq", "-yy", "-s", "0", "-o", trace.string(), "-e",
         "trace=execve,connect,sendto,sendmsg,sendmmsg", driver.string(), tool, args.dump()},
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
    std::map<std::string, std::string> pending;
    bool first = true;
    auto started = [&](const std::string& path) {
        if (!first) seen.programs.push_back(path);
        first = false;
        seen.traced = true;
    };
    for (std::string line; std::getline(in, line);) {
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
        }
    }
    return seen;
}

bool under(const std::string& path, const std::string& folder) {
    return path.starts_with(folder + "/");
}

// Whether a program started is one the declaration names: by its name, the browser by its folder
// (with the shell that watches its group and what that shell runs at the end), this program as
// the capped decoder, and anything under a declared command's shell.
bool declared_program(const Effect& e, const std::string& path) {
    const auto name = fs::path(path).filename().string();
    if (e.command) return true;
    for (const auto& p : e.programs) {
        if (p == name) return true;
        if (p == kSelfProgram && path == "/proc/self/exe") return true;
        if (p == kBrowserProgram &&
            (path == kBrowser || under(path, fs::path(kBrowser).parent_path().string()) ||
             path == "/proc/self/exe" || name == "sh" || name == "pkill" || name == "kill"))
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

TEST(DeclaredAct, NoToolStartsOrConnectsBeyondItsDeclaration) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    zv::test::TempDir tmp;
    const fs::path project = fs::canonical(tmp.path()) / "project";
    const fs::path home = fs::canonical(tmp.path()) / "home";
    fs::create_directories(project / "src");
    fs::create_directories(home);
    std::ofstream(project / "src" / "a.py") << "x = 1\n";
    std::ofstream(project / "README.md") << "# scratch\n";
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
        {"Edit", {{"file_path", at("src/a.py")}, {"old_string", "x"}, {"new_string", "y"}}},
        {"grep", {{"pattern", "y"}, {"path", project.string()}}},
        {"glob", {{"pattern", "**/*.py"}, {"path", project.string()}}},
        {"ls", {{"path", project.string()}}},
        {"undo_file", {{"operation", "list"}, {"path", at("src/a.py")}}},
        {"checkpoint", {{"operation", "list"}}},
        {"web_fetch", {{"url", page}}},
        {"browser_fetch", {{"url", page}}},
        {"exec_shell", {{"command", "git status --short"}}},
    };
    auto registry = builtin_tools(std::make_shared<ActivePlan>());
    for (const auto& [tool, args] : calls) {
        SCOPED_TRACE(tool + " " + args.dump());
        const auto declared = registry.get_ref(tool)->effect(args);
        ASSERT_FALSE(declared.unknown);
        const auto seen = traced_call(project, home, tool, args);
        if (!seen.traced) GTEST_SKIP() << "strace cannot trace children here\n" << seen.output;
        for (const auto& p : seen.programs)
            EXPECT_TRUE(declared_program(declared, p)) << "started " << p << ", undeclared\n"
                                                       << seen.output;
        for (const auto& c : seen.connections)
            EXPECT_TRUE(declared_connection(declared, c, seen.udp_sent))
                << "connected to " << c << ", undeclared\n"
                << seen.output;
    }
    // The browser wrote nothing outside its call's own folder: the home folder holds no
    // settings, caches or crash reports of it.
    for (const auto& e : fs::recursive_directory_iterator(home))
        EXPECT_EQ(e.path().string().find("chromium"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(home / ".cache"));
    EXPECT_FALSE(fs::exists(home / ".config" / "chromium"));
}

}  // namespace
}  // namespace zv::tools
