// zv-fake-relay: the fake relay and a fake dashboard for trying `zorvinta tunnel start` by hand.
// Prints each frame the relay receives as one JSON line; with --drive it sends an http_request
// and the dashboard emits an event every second.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/fake_relay.hpp"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}
}  // namespace

int main(int argc, char** argv) {
    int relay_port = 0;
    bool drive = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--relay-port") && i + 1 < argc)
            relay_port = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--drive"))
            drive = true;
        else {
            std::fprintf(stderr, "usage: zv-fake-relay [--relay-port N] [--drive]\n");
            return 2;
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    zv::test::FakeHttpServer dashboard;
    dashboard.on("GET", "/api/hello", zv::test::Reply(200, R"({"hello":"phone"})"));
    zv::test::StreamReply stream;
    stream.end = zv::test::StreamReply::End::Endless;
    stream.delay = std::chrono::milliseconds(drive ? 1000 : 3'600'000);
    stream.repeat_chunk = "data: heartbeat|{\"ok\":true}\n";
    dashboard.on_stream("GET", "/api/v1/stream", stream);
    zv::test::FakeRelay relay(nullptr, relay_port);
    relay.on_frame([](const zv::test::RelayFrame& f) {
        nlohmann::json line = {
            {"connection", f.connection}, {"binary", f.binary}, {"text", f.text}};
        std::printf("%s\n",
                    line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stdout);
    });
    std::fprintf(stderr, "relay: %s\ndashboard: %s\n", relay.url().c_str(),
                 dashboard.base_url().c_str());
    int n = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (drive)
            relay.send_text(R"({"type":"http_request","id":"req-)" + std::to_string(++n) +
                            R"(","method":"GET","path":"/api/hello"})");
    }
    return 0;
}
