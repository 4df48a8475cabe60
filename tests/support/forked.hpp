// Runs part of a test in a forked copy of the test process, for what must not stay with the test
// itself: a seccomp filter, a subreaper, a process killed outright.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace zv::test {

// The code `body` returns, as the forked copy's exit status; -1 when the copy did not exit by
// itself (a signal) or could not be made.
inline int exit_code_in_fork(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) ::_exit(body());
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zv::test
