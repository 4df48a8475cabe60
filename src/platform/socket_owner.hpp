// Who is at the other end of a TCP connection made over the loopback interface: the account that
// opened the client's socket and whether a process of a given family (a browser and the processes
// it started) holds it. Read from /proc; what cannot be read there is never taken as a yes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>

namespace zv::platform {

// The client's socket of the accepted loopback connection `fd`: its owner and inode, from
// /proc/net/tcp (or tcp6). Nothing when it is not found there (not loopback, already gone).
struct LoopbackPeer {
    uid_t uid = 0;
    unsigned long inode = 0;
};
std::optional<LoopbackPeer> loopback_peer(int fd);

// True when a process that is one of `roots` or descends from one of them holds the socket
// `inode` open. `hint` is a process tried first and, on a yes, set to the one that held it.
bool socket_held_by_family(unsigned long inode, std::span<const pid_t> roots, pid_t& hint);

}  // namespace zv::platform
