// A fake SOCKS5 (and SOCKS4/4a) proxy on 127.0.0.1 (random port) for tests: no authentication (or,
// when made with a user and password, only the username/password method with those), CONNECT only,
// relays bytes to the target and records each target as the client named it ("host:port"), so
// a test can tell whether the client resolved the name itself (socks5) or left it to the proxy
// (socks5h). It also answers HTTP CONNECT requests, as a forward proxy does for https URLs.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zv::test {

class FakeSocksProxy {
  public:
    FakeSocksProxy();
    explicit FakeSocksProxy(std::pair<std::string, std::string> login);
    ~FakeSocksProxy();
    FakeSocksProxy(const FakeSocksProxy&) = delete;
    FakeSocksProxy& operator=(const FakeSocksProxy&) = delete;

    int port() const { return port_; }
    // Targets asked for, in order: "localhost:8080" or "127.0.0.1:8080".
    std::vector<std::string> targets() const;

    // The "user:password" of each username/password sign-in offered, in order.
    std::vector<std::string> logins() const;

    // The request heads of the CONNECT tunnels asked for, in order.
    std::vector<std::string> connect_requests() const;

    // From now on every CONNECT is answered "502 Bad Gateway" (a policy's denial) and recorded.
    void refuse_tunnels() { refuse_tunnels_ = true; }

  private:
    void accept_loop();
    void serve(int client);
    void serve_connect(int client);
    void serve_socks4(int client);

    std::optional<std::pair<std::string, std::string>> login_;
    std::vector<std::string> logins_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> refuse_tunnels_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;  // guards targets_ and workers_
    std::vector<std::string> targets_;
    std::vector<std::string> connect_heads_;
    std::vector<std::thread> workers_;
};

}  // namespace zv::test
