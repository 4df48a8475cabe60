// Running a shell command from a test and driving a private tmux server, for the tests that
// check a real program in a real pty.
#pragma once

#include <string>

namespace zv::test {

// Everything the command writes to its standard output; empty when it cannot be started.
std::string shell_output(const std::string& cmd);

// `s` in single quotes for /bin/sh, with any single quote inside kept literal.
std::string shell_quoted(const std::string& s);

// A tmux server of this test process alone (its own socket), killed with everything in it when
// the object goes. Each test adds its own way of waiting for the screen.
class TmuxServer {
  public:
    explicit TmuxServer(const std::string& socket_prefix);
    ~TmuxServer();
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    // Runs `tmux <args>` on this server and returns what it printed, errors included.
    std::string tmux(const std::string& args) const;
    // The visible text of the pane of session "s".
    std::string screen() const;

    const std::string sock;
};

}  // namespace zv::test
