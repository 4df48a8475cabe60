// zv-fake-relay: the fake relay and a small fake dashboard for trying `zorvinta tunnel start` from
// a shell. Prints each frame the relay receives as one JSON line; with --drive it sends an
// http_request and the dashboard writes an event every second.
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/encodings.hpp"
#include "support/fake_relay.hpp"

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}
}  // namespace

int main(int argc, char** argv) {
    int relay_port = 0;
    int dashboard_port = 0;
    bool drive = false;
    std::string method = "GET", body;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--relay-port") && i + 1 < argc)
            relay_port = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--dashboard-port") && i + 1 < argc)
            dashboard_port = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--drive"))
            drive = true;
        else if (!std::strcmp(argv[i], "--method") && i + 1 < argc)
            method = argv[++i];
        else if (!std::strcmp(argv[i], "--body") && i + 1 < argc)
            body = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: zv-fake-relay [--relay-port N] [--dashboard-port N] [--drive] "
                         "[--method M] [--body TEXT]\n");
            return 2;
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    httplib::Server dashboard;
    dashboard.Get("/api/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"hello":"phone"})", "application/json");
    });
    dashboard.Get("/api/v1/stream", [drive](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/event-stream", [drive](size_t, httplib::DataSink& sink) {
                for (int n = 1; !g_stop; ++n) {
                    std::this_thread::sleep_for(std::chrono::seconds(1));
                    if (!drive) continue;
                    std::string line = "data: heartbeat|{\"n\":" + std::to_string(n) + "}\n";
                    if (!sink.write(line.data(), line.size())) return false;
                }
                return false;
            });
    });
    // What reached the dashboard of a driven request with a body: its method and framing headers.
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        std::fprintf(stderr, "dashboard: %s %s content-type=%s content-length=%s\n",
                     req.method.c_str(), req.path.c_str(),
                     req.get_header_value("Content-Type").c_str(),
                     req.get_header_value("Content-Length").c_str());
        res.set_content("{}", "application/json");
    };
    dashboard.Get("/api/echo", echo);
    dashboard.Post("/api/echo", echo);
    dashboard.Delete("/api/echo", echo);
    dashboard.Options("/api/echo", echo);
    if (dashboard_port == 0)
        dashboard_port = dashboard.bind_to_any_port("127.0.0.1");
    else if (!dashboard.bind_to_port("127.0.0.1", dashboard_port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", dashboard_port);
        return 1;
    }
    std::thread serving([&] { dashboard.listen_after_bind(); });

    zv::test::FakeRelay relay(nullptr, relay_port);
    relay.on_frame([](const zv::test::RelayFrame& f) {
        nlohmann::json line = {
            {"connection", f.connection}, {"binary", f.binary}, {"text", f.text}};
        std::printf("%s\n",
                    line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stdout);
    });
    std::fprintf(stderr, "relay: %s\ndashboard: http://127.0.0.1:%d\n", relay.url().c_str(),
                 dashboard_port);
    int n = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (drive && body.empty())
            relay.send_text(R"({"type":"http_request","id":"req-)" + std::to_string(++n) +
                            R"(","method":")" + method + R"(","path":"/api/hello"})");
        else if (drive)
            relay.send_text(nlohmann::json{{"type", "http_request"},
                                           {"id", "req-" + std::to_string(++n)},
                                           {"method", method},
                                           {"path", "/api/echo"},
                                           {"body", zv::test::base64(body)}}
                                .dump());
    }
    dashboard.stop();
    serving.join();
    return 0;
}
