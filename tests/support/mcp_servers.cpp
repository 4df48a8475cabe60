// Paths of the MCP servers tests start, and the checks that nothing of them is left behind.
#include "support/mcp_servers.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zv::test {
namespace fs = std::filesystem;

namespace {

fs::path source_dir() {
    return ZV_TEST_SOURCE_DIR;
}

}  // namespace

std::string fake_mcp_server() {
    return ZV_FAKE_MCP_SERVER;
}

std::string node_program() {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path p = fs::path(dirs.substr(start, end - start)) / "node";
        if (end > start && ::access(p.c_str(), X_OK) == 0) return p.string();
        start = end + 1;
    }
    return {};
}

static std::string script(const char* package) {
    fs::path p =
        source_dir() / "node_modules" / "@modelcontextprotocol" / package / "dist" / "index.js";
    return fs::exists(p) ? p.string() : std::string();
}

std::string everything_server_script() {
    return script("server-everything");
}

std::string filesystem_server_script() {
    return script("server-filesystem");
}

std::vector<std::string> everything_server_args() {
    return {everything_server_script(), "stdio"};
}

std::vector<std::string> filesystem_server_args(const fs::path& root) {
    return {filesystem_server_script(), root.string()};
}

std::string everything_server_toml(const std::string& name) {
    return "[[mcp_servers]]\nname = \"" + name + "\"\ncommand = \"" + node_program() +
           "\"\nargs = [\"" + everything_server_script() + "\", \"stdio\"]\n";
}

std::vector<int> child_pids() {
    std::vector<int> out;
    const int me = ::getpid();
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream f(e.path() / "stat");
        std::string line;
        if (!std::getline(f, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (ppid == me) out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace zv::test
