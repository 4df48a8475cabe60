// The fake SOCKS5 and HTTP CONNECT proxy: one thread accepts, one thread per connection negotiates
// and relays.
#include "support/fake_socks_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zv::test {
namespace {

bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
    auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copies bytes both ways until either side closes.
void relay(int a, int b, const std::atomic<bool>& stopping) {
    char buf[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stopping) {
        if (::poll(fds, 2, 100) < 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (r <= 0 || !write_all(fds[1 - i].fd, buf, static_cast<std::size_t>(r))) return;
        }
    }
}

// Only loopback targets are ever reached: names resolve to 127.0.0.1. -1 when refused.
int connect_loopback(int port) {
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    if (up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return up;
    if (up >= 0) ::close(up);
    return -1;
}

}  // namespace

FakeSocksProxy::FakeSocksProxy(std::pair<std::string, std::string> login) : FakeSocksProxy() {
    login_ = std::move(login);
}

std::vector<std::string> FakeSocksProxy::logins() const {
    std::lock_guard lk(mu_);
    return logins_;
}

FakeSocksProxy::FakeSocksProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("fake SOCKS proxy: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeSocksProxy::~FakeSocksProxy() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
}

std::vector<std::string> FakeSocksProxy::targets() const {
    std::lock_guard lk(mu_);
    return targets_;
}

void FakeSocksProxy::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(listen_fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, c] {
            serve(c);
            ::close(c);
        });
    }
}

void FakeSocksProxy::serve(int client) {
    unsigned char hello[2];
    if (!read_exact(client, hello, 1)) return;
    if (hello[0] == 'C') {
        serve_connect(client);
        return;
    }
    if (hello[0] == 4) {
        serve_socks4(client);
        return;
    }
    if (hello[0] != 5 || !read_exact(client, hello + 1, 1)) return;
    std::vector<unsigned char> methods(hello[1]);
    if (!read_exact(client, methods.data(), methods.size())) return;
    if (login_) {
        // Only the username/password method (2), and only with the user and password given.
        bool offered = false;
        for (auto m : methods) offered |= m == 2;
        const unsigned char pick[2] = {5, static_cast<unsigned char>(offered ? 2 : 0xff)};
        if (!write_all(client, pick, 2) || !offered) return;
        unsigned char version_and_length[2];
        if (!read_exact(client, version_and_length, 2)) return;
        std::string user(version_and_length[1], '\0');
        unsigned char plen = 0;
        if (!read_exact(client, user.data(), user.size()) || !read_exact(client, &plen, 1)) return;
        std::string password(plen, '\0');
        if (!read_exact(client, password.data(), password.size())) return;
        {
            std::lock_guard lk(mu_);
            logins_.push_back(user + ":" + password);
        }
        const bool good = user == login_->first && password == login_->second;
        const unsigned char verdict[2] = {1, static_cast<unsigned char>(good ? 0 : 1)};
        if (!write_all(client, verdict, 2) || !good) return;
    } else {
        const unsigned char no_auth[2] = {5, 0};
        if (!write_all(client, no_auth, 2)) return;
    }

    unsigned char req[4];
    if (!read_exact(client, req, 4) || req[0] != 5 || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
        unsigned char ip[4];
        if (!read_exact(client, ip, 4)) return;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, ip, text, sizeof text);
        host = text;
    } else if (req[3] == 4) {
        unsigned char ip[16];
        if (!read_exact(client, ip, 16)) return;
        char text[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, ip, text, sizeof text);
        host = std::string("[") + text + "]";
    } else if (req[3] == 3) {
        unsigned char n;
        if (!read_exact(client, &n, 1)) return;
        host.resize(n);
        if (!read_exact(client, host.data(), n)) return;
    } else {
        return;
    }
    unsigned char pb[2];
    if (!read_exact(client, pb, 2)) return;
    const int port = pb[0] << 8 | pb[1];
    {
        std::lock_guard lk(mu_);
        targets_.push_back(host + ":" + std::to_string(port));
    }
    int up = connect_loopback(port);
    unsigned char reply[10] = {5, static_cast<unsigned char>(up >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0,
                               0};
    if (write_all(client, reply, sizeof reply) && up >= 0) relay(client, up, stopping_);
    if (up >= 0) ::close(up);
}

// An HTTP forward proxy's tunnel: "CONNECT host:port HTTP/1.1", headers, then raw bytes.
void FakeSocksProxy::serve_connect(int client) {
    std::string head = "C";
    char c;
    while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
        if (!read_exact(client, &c, 1)) return;
        head += c;
    }
    auto sp = head.find(' ');
    auto sp2 = head.find(' ', sp + 1);
    if (head.rfind("CONNECT ", 0) != 0 || sp2 == std::string::npos) return;
    std::string target = head.substr(sp + 1, sp2 - sp - 1);
    auto colon = target.rfind(':');
    if (colon == std::string::npos) return;
    {
        std::lock_guard lk(mu_);
        targets_.push_back(target);
        connect_heads_.push_back(head);
    }
    // A proxy whose policy denies the tunnel answers as one does, and connects nowhere.
    int up = refuse_tunnels_ ? -1 : connect_loopback(std::atoi(target.c_str() + colon + 1));
    std::string reply = up >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (write_all(client, reply.data(), reply.size()) && up >= 0) relay(client, up, stopping_);
    if (up >= 0) ::close(up);
}

std::vector<std::string> FakeSocksProxy::connect_requests() const {
    std::lock_guard lk(mu_);
    return connect_heads_;
}

}  // namespace zv::test

namespace zv::test {

// SOCKS4 and 4a: CONNECT to an IPv4 address, or (0.0.0.x) to the name after the user id. The
// user id is recorded as a login "id:".
void FakeSocksProxy::serve_socks4(int client) {
    unsigned char req[7];
    if (!read_exact(client, req, 7) || req[0] != 1) return;
    const int port = req[1] << 8 | req[2];
    auto read_text = [&](std::string& out) {
        for (char c;;) {
            if (!read_exact(client, &c, 1) || out.size() > 255) return false;
            if (c == '\0') return true;
            out += c;
        }
    };
    std::string user, host;
    if (!read_text(user)) return;
    if (req[3] == 0 && req[4] == 0 && req[5] == 0 && req[6] != 0) {
        if (!read_text(host)) return;
    } else {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, req + 3, text, sizeof text);
        host = text;
    }
    {
        std::lock_guard lk(mu_);
        targets_.push_back(host + ":" + std::to_string(port));
        if (!user.empty()) logins_.push_back(user + ":");
    }
    int up = connect_loopback(port);
    unsigned char reply[8] = {0, static_cast<unsigned char>(up >= 0 ? 90 : 91), 0, 0, 0, 0, 0, 0};
    if (write_all(client, reply, sizeof reply) && up >= 0) relay(client, up, stopping_);
    if (up >= 0) ::close(up);
}

}  // namespace zv::test
