// What a call does, held against what it declares, for the programs it starts, the connections it
// opens and the files it writes: each call runs alone in a driver process, on one of the roads a
// call takes to the gate (the main turn, a sub-agent, a background run, the governance lead, a
// governance worker, an MCP server's tool), through the gate as that road judges it, traced by
// `strace -f`, on a scratch project (a git repository with files, a page on a fake server on
// 127.0.0.1), with the browser as installed. The declaration is the one the driver's tool gives
// for the call. A program, a connection (a loopback one too: only the ports the call names, and
// for the browser the ports the program and its browser listen on) or a written file the
// declaration does not name fails the row; a refused call does nothing at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/mcp_servers.hpp"
#include "support/temp_dir.hpp"
#include "tools/effect.hpp"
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

// One act of the trace, by the process that did it.
struct Act {
    std::string pid;
    std::string what;
};

struct Seen {
    std::vector<Act> programs;          // each program started (its path as executed)
    std::vector<Act> connections;       // each connect's destination: "udp|tcp|unix address"
    std::vector<Act> written;           // each file opened for writing, made, renamed or removed
    std::set<std::string> listening;    // "address:port" the traced processes listen on
    std::set<std::string> server_pids;  // the processes of the MCP server
    bool udp_sent = false;              // data sent on a UDP socket
    bool traced = false;                // the trace saw the call's window
    std::string output;                 // what the driver printed
    Effect declared = Effect::unknown_effect();
};

Effect effect_from_json(const json& j) {
    Effect e;
    e.unknown = j.value("unknown", true);
    e.writes = j.value("writes", std::vector<std::string>{});
    e.own_files = j.value("own_files", false);
    e.work_tree = j.value("work_tree", false);
    e.stash = j.value("stash", false);
    e.drops_saved = j.value("drops_saved", false);
    e.backups = j.value("backups", false);
    e.hosts = j.value("hosts", std::vector<std::string>{});
    e.programs = j.value("programs", std::vector<std::string>{});
    e.page_script = j.value("page_script", false);
    e.bookkeeping = j.value("bookkeeping", std::vector<std::string>{});
    if (j.contains("command")) e.command = j["command"].get<std::string>();
    if (j.contains("server")) e.server = j["server"].get<std::string>();
    return e;
}

// The scratch world every road's calls run in: a project that is a git repository, a home with an
// agent "helper" that may use every tool, a temporary folder, a page on a fake server.
struct Scratch {
    zv::test::TempDir tmp;
    fs::path root = fs::canonical(tmp.path());
    fs::path project = root / "project";
    fs::path home = root / "home";
    fs::path temp = root / "tmp";
    FakeHttpServer server;
    std::string page;

    Scratch() {
        fs::create_directories(project / "src");
        fs::create_directories(home / ".zorvinta" / "agents");
        fs::create_directories(temp);
        std::ofstream(home / ".zorvinta" / "agents" / "helper.toml")
            << "name = \"helper\"\ndescription = \"helps\"\nsystem_prompt = \"Help.\"\n";
        std::ofstream(project / "src" / "a.py") << "x = 1\n";
        std::ofstream(project / "README.md") << "# scratch\n";
        std::ofstream(project / "n.ipynb")
            << R"({"cells":[{"cell_type":"code","source":["1"],"metadata":{},"outputs":[],)"
               R"("execution_count":null}],"metadata":{},"nbformat":4,"nbformat_minor":5})";
        write_white_bmp(project / "white.bmp");
        platform::RunOptions git;
        git.spawn.cwd = project;
        git.spawn.env = {{"HOME", home.string()}};
        for (std::vector<std::string> cmd :
             {std::vector<std::string>{"git", "init", "-q"},
              {"git", "add", "."},
              {"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "start"}})
            EXPECT_TRUE(platform::run_capture(cmd, git));
        server.on(
            "GET", "/page",
            Reply(200, "<html><body><h1>Scratch</h1><p>a page</p></body></html>", "text/html"));
        page = server.base_url() + "/page";
    }
    std::string at(const char* rel) const { return (project / rel).string(); }

    // A white 16x16 picture, 24 bits a pixel, no compression.
    static void write_white_bmp(const fs::path& path) {
        const std::uint32_t side = 16, row = side * 3, size = 54 + row * side;
        std::string b(size, '\0');
        auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
            for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
        };
        b[0] = 'B';
        b[1] = 'M';
        put(2, size, 4);
        put(10, 54, 4);
        put(14, 40, 4);
        put(18, side, 4);
        put(22, side, 4);
        put(26, 1, 2);
        put(28, 24, 2);
        put(34, row * side, 4);
        for (std::size_t i = 54; i < size; ++i) b[i] = static_cast<char>(0xff);
        std::ofstream(path, std::ios::binary) << b;
    }
};

// Runs one call under `strace -f` and reads what it started, wrote and connected to between the
// driver's marks.
Seen traced_call(const Scratch& s, const std::string& road, const std::string& mode,
                 const std::string& tool, const json& args,
                 const std::vector<std::string>& server = {}) {
    const fs::path driver = fs::read_symlink("/proc/self/exe").parent_path() / "zv_tool_driver";
    const fs::path trace = s.root / "trace.txt";
    fs::remove(trace);
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(180);
    o.spawn.cwd = s.project;
    o.spawn.env = {{"HOME", s.home.string()},
                   {"BROWSER_PATH", kLauncher},
                   {"TMPDIR", s.temp.string()},
                   {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    std::vector<std::string> cmd = {
        "strace",
        "-f",
        "-qq",
        "-yy",
        "-s",
        "0",
        "-o",
        trace.string(),
        "-e",
        "trace=execve,connect,listen,sendto,sendmsg,sendmmsg,open,openat,creat,rename,renameat,"
        "renameat2,unlink,unlinkat,mkdir,mkdirat,link,linkat,symlink,symlinkat,truncate,rmdir,"
        "chmod,fchmod,fchmodat,chown,fchown,fchownat,lchown,utimensat,utimes,utime",
        driver.string(),
        tool,
        args.dump(),
        mode,
        road};
    cmd.insert(cmd.end(), server.begin(), server.end());
    auto r = platform::run_capture(cmd, o);
    Seen seen;
    if (r) seen.output = r->out + r->err;
    if (auto at = seen.output.find("declared: "); at != std::string::npos) {
        auto line = seen.output.substr(at + 10, seen.output.find('\n', at) - at - 10);
        auto j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) seen.declared = effect_from_json(j);
    }
    std::ifstream in(trace);
    static const std::regex pid_of(R"(^(\d+) +)");
    static const std::regex exec_done(R"re(^\d+ +execve\("([^"]*)".*= 0$)re");
    static const std::regex conn(R"(connect\(\d+<([A-Za-z0-9]+)[^>]*>, \{(.*)\}, \d+\))");
    static const std::regex inet(
        R"re(sin6?_port=htons\((\d+)\).*(inet_addr\(|AF_INET6, )"([^"]*)")re");
    static const std::regex unix_path(R"re(sun_path=@?"([^"]*)")re");
    static const std::regex listening(R"(listen\(\d+<TCP(v6)?:\[(.*)\]>)");
    static const std::regex send(R"(send(to|msg|mmsg)\(\d+<UDP)");
    // A file opened to be written: its descriptor names it (-yy) once the call returned.
    static const std::regex opened(
        R"re(\b(open|openat|creat)\(.*(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC|, 0[0-7]+\)).* = \d+<([^>]*)>$)re");
    // A name made or removed: the folder's descriptor and the name, or a plain path.
    static const std::regex named_at(
        R"re(\b(renameat2?|unlinkat|mkdirat|linkat|symlinkat|fchmodat|fchownat|utimensat)\(.*(\d+|AT_FDCWD)<([^>]*)>, "([^"]*)"[^"]*\) = 0$)re");
    static const std::regex named(
        R"re(\b(rename|unlink|mkdir|rmdir|link|symlink|truncate|chmod|chown|lchown|utimes|utime)\(("[^"]*", )?"([^"]*)".*\) = 0$)re");
    // A mode, an owner or a time changed through a descriptor: the file it names (-yy).
    static const std::regex changed_fd(
        R"re(\b(fchmod|fchown|utimensat)\((\d+)<([^>]*)>, (NULL, )?[^"]*\) = 0$)re");
    // A call another thread interrupts is split over two lines: its start and its resumption.
    std::map<std::string, std::string> pending;
    const std::string server_program = server.empty() ? std::string() : server.front();
    bool in_call = false;
    for (std::string line; std::getline(in, line);) {
        // No call of interest prints a line this long (the regular expressions recurse per
        // character).
        if (line.size() > 4096) continue;
        std::smatch m;
        if (!std::regex_search(line, m, pid_of)) continue;
        const std::string pid = m[1];
        if (line.ends_with("<unfinished ...>")) {
            pending[pid] = line.substr(0, line.size() - std::string("<unfinished ...>").size());
            continue;
        }
        if (auto r = line.find(" resumed>");
            r != std::string::npos && line.find("<... ") != std::string::npos) {
            auto it = pending.find(pid);
            if (it == pending.end()) continue;
            line = it->second + line.substr(r + 9);
            pending.erase(it);
        }
        if (line.find("\"/proc/self/zv-call-begins\"") != std::string::npos) {
            in_call = seen.traced = true;
            continue;
        }
        if (line.find("\"/proc/self/zv-call-ends\"") != std::string::npos) {
            in_call = false;
            continue;
        }
        if (std::regex_search(line, m, exec_done)) {
            if (!server_program.empty() && m[1] == server_program) seen.server_pids.insert(pid);
            if (in_call) seen.programs.push_back({pid, m[1]});
        } else if (std::regex_search(line, m, listening)) {
            seen.listening.insert(m[2]);
        } else if (!in_call) {
            continue;
        } else if (std::regex_search(line, m, conn)) {
            const std::string kind = m[1], where = m[2];
            std::smatch a;
            if (std::regex_search(where, a, inet))
                seen.connections.push_back(
                    {pid, kind + " " +
                              (a[2] == "inet_addr(" ? a[3].str() : "[" + a[3].str() + "]") + ":" +
                              a[1].str()});
            else if (std::regex_search(where, a, unix_path))
                seen.connections.push_back({pid, "UNIX " + a[1].str()});
            else
                seen.connections.push_back({pid, kind + " {" + where + "}"});
        } else if (std::regex_search(line, send)) {
            seen.udp_sent = true;
        } else if (std::regex_search(line, m, opened)) {
            seen.written.push_back({pid, m[3]});
        } else if (std::regex_search(line, m, named_at)) {
            const std::string name = m[4];
            seen.written.push_back({pid, name.starts_with("/") ? name : m[3].str() + "/" + name});
        } else if (std::regex_search(line, m, changed_fd)) {
            seen.written.push_back({pid, m[3]});
        } else if (std::regex_search(line, m, named)) {
            // A relative name is the project's: every program the calls start runs there.
            const fs::path name = m[3].str();
            seen.written.push_back(
                {pid, name.is_absolute() ? name.string() : (s.project / name).string()});
        }
    }
    return seen;
}

bool under(const std::string& path, const std::string& folder) {
    return path.starts_with(folder + "/");
}

bool names(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool uses_browser(const Effect& e) {
    return names(e.programs, kBrowserProgram);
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

// Whether a connection is one the declaration names: a declared host at its port (the fake server
// is 127.0.0.1 at its own port; any other loopback port is someone else's), and for a call that
// drives the browser the ports the program and its browser listen on (the page proxy, DevTools).
// A UDP socket connected only to learn a route (no data sent on any) reaches nobody; a name
// looked up (port 53) is a connection no declaration names; git may ask the system's user
// database (nscd) who the user is.
bool declared_connection(const Effect& e, const std::string& c, const Seen& seen) {
    if (e.command) return true;
    const auto space = c.find(' ');
    const auto kind = c.substr(0, space), where = c.substr(space + 1);
    const bool dns = where.ends_with(":53");
    if (kind.starts_with("UDP") && !seen.udp_sent && !dns) return true;
    if (dns) return false;
    if (names(e.hosts, where)) return true;
    // git asks the system's user database for the name it signs a stash with.
    if (kind == "UNIX" && names(e.programs, "git") &&
        (where == "/var/run/nscd/socket" || where == "/run/nscd/socket"))
        return true;
    if (uses_browser(e) && seen.listening.count(where)) return true;
    return false;
}

// Whether a file written is one the declaration names: a file it writes (or the temporary file its
// write is made in beside it), its bookkeeping (a changed file's saved versions, the exclude line),
// a file under a declared command (a command may write what it runs), git's own files under a
// declared change of the stash or the work tree (and the work tree's files under a restore), the
// browser's profile for a call that drives the browser, and the places that are no one's file:
// the call's temporary folder, /dev and /proc.
bool declared_write(const Effect& e, const std::string& path, const Scratch& s) {
    if (e.command) return true;
    if (path.starts_with("/dev/") || path.starts_with("/proc/") || path == s.temp.string() ||
        under(path, s.temp.string()))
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
    // A restore rewrites the work tree: any file in it.
    if (e.work_tree && under(path, s.project.string())) return true;
    const auto profile = (s.home / ".zorvinta" / "chrome-profile").string();
    if (uses_browser(e) && (path == profile || under(path, profile) || under(profile, path)))
        return true;
    // The run's own folder for its children's tmux servers, made by the first child started.
    if (fs::path(path).parent_path() == "/tmp" &&
        fs::path(path).filename().string().starts_with("zv-tmux-"))
        return true;
    return false;
}

// One call and how its road's gate should take it.
struct Row {
    std::string tool;
    json args;
    std::string expect = "ran";  // "ran", "asked" or "refused"
    std::string mode = "Yolo";
};

// Runs each row on `road` and holds what it did against what it declared; what each printed.
std::vector<std::string> check_rows(const Scratch& s, const std::string& road,
                                    const std::vector<Row>& rows,
                                    const std::vector<std::string>& server = {}) {
    std::vector<std::string> outputs;
    for (const auto& row : rows) {
        SCOPED_TRACE(road + " " + row.mode + " " + row.tool + " " + row.args.dump());
        const auto seen = traced_call(s, road, row.mode, row.tool, row.args, server);
        outputs.push_back(seen.output);
        EXPECT_TRUE(seen.traced) << "the trace missed the call\n" << seen.output;
        const auto& declared = seen.declared;
        EXPECT_FALSE(declared.unknown) << seen.output;
        EXPECT_NE(seen.output.find(row.expect + ": "), std::string::npos)
            << "expected the call " << row.expect << "\n"
            << seen.output;
        if (row.expect == "refused") {
            // A refused call does nothing.
            EXPECT_TRUE(seen.programs.empty()) << seen.programs.front().what;
            EXPECT_TRUE(seen.connections.empty()) << seen.connections.front().what;
            for (const auto& w : seen.written)
                EXPECT_TRUE(w.what.starts_with("/dev/") || under(w.what, s.temp.string()))
                    << "wrote " << w.what << " for a refused call";
            continue;
        }
        EXPECT_EQ(seen.output.find("refused: "), std::string::npos) << seen.output;
        // The trace sees the call's writes: a call that declares some is seen making one.
        if (!declared.writes.empty()) {
            bool seen_one = false;
            for (const auto& w : seen.written)
                for (const auto& d : declared.writes)
                    if (w.what == real_target(resolve_path(d)).string()) seen_one = true;
            EXPECT_TRUE(seen_one) << "no declared write was seen\n" << seen.output;
        }
        for (const auto& p : seen.programs)
            EXPECT_TRUE(declared_program(declared, p.what))
                << "started " << p.what << ", undeclared\n"
                << seen.output;
        for (const auto& c : seen.connections)
            EXPECT_TRUE(declared_connection(declared, c.what, seen))
                << "connected to " << c.what << ", undeclared\n"
                << seen.output;
        for (const auto& w : seen.written)
            EXPECT_TRUE(declared_write(declared, w.what, s) ||
                        (declared.server && seen.server_pids.count(w.pid)))
                << "wrote " << w.what << ", undeclared\n"
                << seen.output;
    }
    return outputs;
}

bool can_trace() {
    return ::access("/usr/bin/strace", X_OK) == 0;
}

// The main turn's file, search, checkpoint, skill and command tools.
TEST(DeclaredAct, MainTurnFilesCommandsAndCheckpoints) {
    if (!can_trace()) GTEST_SKIP() << "strace is not installed";
    Scratch s;
    check_rows(
        s, "main",
        {
            {"read_file", {{"path", s.at("src/a.py")}}},
            {"write_file", {{"path", s.at("notes.md")}, {"content", "notes\n"}}},
            {"write_file", {{"path", s.at("docs/deep/new.md")}, {"content", "new\n"}}},
            {"Edit", {{"file_path", s.at("src/a.py")}, {"old_string", "x"}, {"new_string", "y"}}},
            {"MultiEdit",
             {{"file_path", s.at("README.md")},
              {"operations", json::array({{{"old_string", "scratch"}, {"new_string", "page"}}})}}},
            {"NotebookEdit",
             {{"notebook_path", s.at("n.ipynb")}, {"cell_number", 0}, {"new_source", "2"}}},
            {"undo_file", {{"operation", "restore"}, {"path", s.at("src/a.py")}}},
            {"undo_file", {{"operation", "list"}, {"path", s.at("src/a.py")}}},
            {"grep", {{"pattern", "y"}, {"path", s.project.string()}}},
            {"glob", {{"pattern", "**/*.py"}, {"path", s.project.string()}}},
            {"ls", {{"path", s.project.string()}}},
            // A skill is one of the assistant's own files: asked for even in Yolo.
            {"install_skill",
             {{"name", "sk2"},
              {"description", "a skill"},
              {"content", "Do it."},
              {"scope", "project"}},
             "asked"},
            {"install_skill",
             {{"name", "sk3"},
              {"description", "a skill"},
              {"content", "Do it."},
              {"scope", "user"}},
             "asked"},
            {"run_skill", {{"name", "sk2"}, {"arguments", "now"}}},
            {"create_plan",
             {{"title", "p"}, {"tasks", json::array({{{"id", 1}, {"description", "d"}}})}}},
            {"update_task", {{"id", 1}, {"status", "completed"}}},
            {"wait", {{"duration_secs", 5}}},
            {"exec_shell", {{"command", "git status --short"}}},
            {"run_background", {{"operation", "start"}, {"command", "git status --short"}}},
            // Plan writes documentation, and refuses a command and the assistant's own files:
            // the refused call does nothing.
            {"write_file", {{"path", s.at("docs/plan.md")}, {"content", "x\n"}}, "ran", "Plan"},
            {"exec_shell", {{"command", "touch made"}}, "refused", "Plan"},
            {"install_skill",
             {{"name", "sk4"}, {"description", "a skill"}, {"content", "x"}, {"scope", "project"}},
             "refused",
             "Plan"},
        });
    // A checkpoint of the changes made so far, the list, then its restore and its removal.
    const auto made =
        check_rows(s, "main",
                   {{"checkpoint", {{"operation", "create"}, {"description", "before"}}},
                    {"checkpoint", {{"operation", "list"}}}});
    static const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
    std::smatch id;
    ASSERT_TRUE(std::regex_search(made.back(), id, uuid)) << made.back();
    check_rows(s, "main",
               {{"checkpoint", {{"operation", "restore"}, {"id", id.str()}}, "asked"},
                {"checkpoint", {{"operation", "delete"}, {"id", id.str()}}}});
}

// The main turn's web and browser tools, and the picture reader.
TEST(DeclaredAct, MainTurnWebAndBrowser) {
    if (!can_trace()) GTEST_SKIP() << "strace is not installed";
    if (::access(kLauncher, X_OK) != 0) GTEST_SKIP() << "no browser installed";
    Scratch s;
    check_rows(
        s, "main",
        {
            {"web_fetch", {{"url", s.page}}},
            {"browser_fetch", {{"url", s.page}}},
            {"browser_fetch", {{"url", s.page}, {"inject_js", "document.title"}}},
            {"chrome_agent", {{"action", "navigate"}, {"url", s.page}}},
            {"image_to_text", {{"path", s.at("white.bmp")}}},
            // A page whose content the call chose is a script: Plan refuses it, and no
            // browser starts.
            {"chrome_agent",
             {{"action", "navigate"},
              {"url", "data:text/html,<script>fetch('" + s.page + "')</script>"}},
             "refused",
             "Plan"},
            {"browser_fetch", {{"url", "javascript:fetch('" + s.page + "')"}}, "refused", "Plan"},
        });
    // The browser wrote nothing outside its profile: the home folder holds no settings, caches or
    // crash reports of it, and the temporary folder no singleton files of its own.
    const auto profile = (s.home / ".zorvinta" / "chrome-profile").string();
    for (const auto& e : fs::recursive_directory_iterator(s.home))
        if (!under(e.path().string(), profile))
            EXPECT_EQ(e.path().string().find("chromium"), std::string::npos) << e.path();
    EXPECT_FALSE(fs::exists(s.home / ".cache"));
    EXPECT_FALSE(fs::exists(s.home / ".config" / "chromium"));
    for (const auto& e : fs::directory_iterator(s.temp))
        EXPECT_EQ(e.path().filename().string().find("org.chromium"), std::string::npos) << e.path();
}

// A sub-agent the turn waits on, and a background run nobody can be asked on: each judges its
// calls on its own road, and does what they declare.
TEST(DeclaredAct, SubAgentAndBackgroundRuns) {
    if (!can_trace()) GTEST_SKIP() << "strace is not installed";
    Scratch s;
    const std::vector<Row> rows = {
        {"write_file", {{"path", s.at("agent.md")}, {"content", "a\n"}}},
        {"read_file", {{"path", s.at("src/a.py")}, {"intent", "look"}}},
        {"exec_shell", {{"command", "git status --short"}}},
        {"web_fetch", {{"url", s.page}}},
        {"write_file", {{"path", s.at("act.md")}, {"content", "a\n"}}, "ran", "Act"},
    };
    check_rows(s, "subagent", rows);
    check_rows(s, "background", rows);
    // Where nobody can be asked, a write of the assistant's own files is refused, and nothing is
    // written; where the user is asked, it runs once approved.
    const Row skill{
        "install_skill",
        {{"name", "sk5"}, {"description", "a skill"}, {"content", "x"}, {"scope", "project"}},
        "refused",
        "Act"};
    check_rows(s, "background", {skill});
    Row asked = skill;
    asked.expect = "asked";
    check_rows(s, "subagent", {asked});
}

// Governance: the lead's own calls (its plan, its workspace, the agents it designs) and a worker an
// approved dispatch sent.
TEST(DeclaredAct, GovernanceLeadAndWorker) {
    if (!can_trace()) GTEST_SKIP() << "strace is not installed";
    Scratch s;
    check_rows(s, "governance",
               {
                   {"govern_init", {{"title", "t"}, {"requirement", "r"}}, "ran", "Governance"},
                   {"govern_init_workspace", {{"plan_title", "t"}}, "ran", "Governance"},
                   {"govern_create_agent",
                    {{"name", "writer"},
                     {"description", "writes"},
                     {"system_prompt", "Write."},
                     {"tools", json::array({"read_file"})}},
                    "asked",
                    "Governance"},
                   {"govern_scan_agents", json::object(), "ran", "Governance"},
                   {"write_file",
                    {{"path", s.at(".zorvinta/workspace/notes.md")}, {"content", "n\n"}},
                    "ran",
                    "Governance"},
                   {"exec_shell", {{"command", "touch made"}}, "refused", "Governance"},
               });
    check_rows(s, "worker",
               {
                   {"write_file", {{"path", s.at("worker.md")}, {"content", "w\n"}}, "ran", "Act"},
                   {"exec_shell", {{"command", "git status --short"}}, "ran", "Act"},
               });
}

// An MCP server's tool: what the server does is the call's declared act; the program does nothing
// else, and a call naming one of the assistant's own files is asked for even in Yolo, on every road
// that can ask, and refused where nobody can be.
TEST(DeclaredAct, McpServerTool) {
    if (!can_trace()) GTEST_SKIP() << "strace is not installed";
    Scratch s;
    const std::vector<std::string> server = {zv::test::fake_mcp_server(), "--writer"};
    check_rows(s, "mcp",
               {
                   {"echo", {{"text", "hello"}}},
                   {"write", {{"path", s.at("mcp.txt")}, {"text", "m"}}},
                   {"write",
                    {{"path", (s.home / ".zorvinta" / "config.toml").string()}, {"text", "m"}},
                    "asked"},
                   {"echo", {{"text", "hello"}}, "refused", "Plan"},
               },
               server);
    // On a sub-agent's road the user is asked for the own file too; a background run, which
    // nobody can be asked on, refuses it and the server is never called.
    const Row own{"write",
                  {{"path", (s.home / ".zorvinta" / "config.toml").string()}, {"text", "b"}},
                  "asked"};
    check_rows(s, "subagent", {own, {"echo", {{"text", "hello"}}}}, server);
    Row refused = own;
    refused.expect = "refused";
    refused.mode = "Act";
    check_rows(s, "background", {refused, {"echo", {{"text", "hello"}}, "ran", "Act"}}, server);
}

}  // namespace
}  // namespace zv::tools
