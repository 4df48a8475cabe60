// A fake tunnel relay for tests: a WebSocket server on 127.0.0.1 (plain, or TLS with the test
// certificate) that records each handshake's request target and every frame it receives, sends
// scripted frames, and can refuse, accept-and-close, stop and start again on the same port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zv::test {

struct TestTls;

struct RelayFrame {
    std::string text;
    bool binary = false;
    int connection = 0;  // 1 for the first connection accepted, and so on
};

class FakeRelay {
  public:
    enum class Mode {
        Accept,          // complete the handshake and keep the connection
        Refuse,          // answer the handshake with 403
        AcceptAndClose,  // complete the handshake, then close at once
    };

    // `port` 0 picks a free one.
    explicit FakeRelay(const TestTls* tls = nullptr, int port = 0);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    int port() const;
    // "ws://127.0.0.1:<port>/api/v1/tunnel/ws" ("wss://" with TLS; `host` replaces 127.0.0.1)
    std::string url(const std::string& host = "127.0.0.1") const;

    void set_mode(Mode mode);
    // Closes the listening socket and every connection; start() listens on the same port again.
    void stop();
    void start();

    // Sent on the newest open connection; false when there is none.
    bool send_text(const std::string& text);
    bool send_binary(const std::string& bytes);
    // Closes the newest connection with a close frame.
    bool close_connection();

    int connections() const;  // handshakes completed
    int attempts() const;     // TCP connections accepted
    std::vector<std::string> handshake_targets() const;
    std::vector<RelayFrame> frames() const;
    // Waits until `pred` holds over the frames received, or the time-out passes.
    bool wait_frames(const std::function<bool(const std::vector<RelayFrame>&)>& pred,
                     std::chrono::milliseconds timeout) const;
    bool wait_connections(int n, std::chrono::milliseconds timeout) const;
    bool wait_open(bool open, std::chrono::milliseconds timeout) const;
    std::vector<std::chrono::steady_clock::time_point> attempt_times() const;

    // Called on the server's thread for every frame received (zv-fake-relay prints them).
    void on_frame(std::function<void(const RelayFrame&)> fn);
    // Off: frames go only to on_frame, so a long run does not grow the record (benchmarks).
    void keep_frames(bool keep);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zv::test
