// Running a shell command from a test and reading what it printed.
#pragma once

#include <string>

namespace zv::test {

// Everything the command writes to its standard output; empty when it cannot be started.
std::string shell_output(const std::string& cmd);

// `s` in single quotes for /bin/sh, with any single quote inside kept literal.
std::string shell_quoted(const std::string& s);

}  // namespace zv::test
