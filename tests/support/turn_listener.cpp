/*
 * Binds one loopback port number for both UDP and TCP in the constructor, then serves it from a
 * background thread that polls the sockets and appends what arrives to one string. The event
 * counts are atomics and the string is guarded by a mutex, so a test can read them while traffic
 * still comes in. The destructor stops the loop and joins the thread before it closes the two
 * listening sockets.
 */
#include "support/turn_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace zv::test {

TurnListener::TurnListener() {
    // The same port number for both: a free TCP port, then UDP bound to it (tried a few times).
    for (int attempt = 0; attempt < 20 && udp_ < 0; ++attempt) {
        tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        // The port in `a` is still 0 here, so the kernel picks one; getsockname writes it back
        // into `a` for the UDP bind below.
        if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 16) != 0)
            throw std::runtime_error("turn listener: no TCP port");
        ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &al);
        udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(udp_);
            ::close(tcp_);
            // Back to -1, or the loop condition would take the closed descriptor for success.
            udp_ = tcp_ = -1;
            continue;
        }
        port_ = ntohs(a.sin_port);
    }
    if (udp_ < 0) throw std::runtime_error("turn listener: no port free for UDP and TCP");
    thread_ = std::thread([this] { run(); });
}

TurnListener::~TurnListener() {
    stop_ = true;
    // Joined before the closes, since run() still polls both descriptors.
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
}

std::string TurnListener::bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
}

void TurnListener::run() {
    std::vector<int> peers;
    char buf[65536];
    while (!stop_) {
        std::vector<pollfd> fds = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        for (int p : peers) fds.push_back({p, POLLIN, 0});
        // The 50 ms timeout bounds how long a set stop_ can go unnoticed on an idle port.
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        if (fds[0].revents & POLLIN) {
            ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
            if (n > 0) {
                datagrams_++;
                std::lock_guard lk(mu_);
                bytes_.append(buf, static_cast<std::size_t>(n));
            }
        }
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                connections_++;
                peers.push_back(c);
            }
        }
        // Walks `fds`, not `peers`, so erasing from `peers` is harmless; a connection accepted
        // above waits for the next poll.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n > 0) {
                std::lock_guard lk(mu_);
                bytes_.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            ::close(fds[i].fd);
            std::erase(peers, fds[i].fd);
        }
    }
    for (int p : peers) ::close(p);
}

}  // namespace zv::test
