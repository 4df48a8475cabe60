// A stand-in TURN server on 127.0.0.1 for tests: one port, listening on UDP and on TCP, that
// answers nothing and keeps every byte it is sent, so a test can tell whether anything reached it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace zv::test {

class TurnListener {
  public:
    TurnListener();
    ~TurnListener();
    TurnListener(const TurnListener&) = delete;
    TurnListener& operator=(const TurnListener&) = delete;

    std::uint16_t port() const { return port_; }
    // Datagrams and TCP connections seen so far, and all their bytes.
    int datagrams() const { return datagrams_; }
    int connections() const { return connections_; }
    std::string bytes() const;

  private:
    void run();
    int udp_ = -1;
    int tcp_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> datagrams_{0};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;  // guards bytes_
    std::string bytes_;
    std::thread thread_;
};

}  // namespace zv::test
