// Reading a descriptor to its end and writing a whole buffer to one: the loops every file, pipe
// and terminal reader and writer needs.
#pragma once

#include <string>
#include <string_view>

namespace zv::platform {

// Writes all of `bytes` to `fd`, starting again after a signal interrupts write(). Returns 0,
// or the error number of the write that failed (EIO for one that wrote nothing).
int write_all(int fd, std::string_view bytes);

// One write() that cannot raise SIGPIPE in this process when the reader has gone: it fails with
// EPIPE instead. The result and errno are write()'s.
long write_some_no_sigpipe(int fd, const char* data, std::size_t n);

// Appends what `fd` holds up to its end to `out`, starting again after a signal interrupts
// read(). Returns 0, or the error number of the read that failed.
int read_all(int fd, std::string& out);

}  // namespace zv::platform
