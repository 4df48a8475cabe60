// Shell commands and a private tmux server for the pty tests.
#include "support/shell.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>

namespace zv::test {

std::string shell_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
    return out;
}

std::string shell_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TmuxServer::TmuxServer(const std::string& socket_prefix)
    : sock(socket_prefix + "-" + std::to_string(getpid())) {}

TmuxServer::~TmuxServer() {
    tmux("kill-server");
}

std::string TmuxServer::tmux(const std::string& args) const {
    return shell_output("tmux -L " + sock + " " + args + " 2>&1");
}

std::string TmuxServer::screen() const {
    return tmux("capture-pane -p -t s");
}

}  // namespace zv::test
