// web_fetch against an HTTPS server that never ends its body: the call stops at the 10 MiB text
// cap; the counter reports how far the process's peak resident size grew meanwhile.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "run_benchmarks.hpp"
#include "support/test_tls.hpp"
#include "tools/web/web_fetch.hpp"

namespace {

// Measures how much memory a fetch takes when the response has no end. A local TLS server with a
// test certificate streams the same chunk for as long as the client reads, and the tool is
// expected to give up with an error. Server and tool share the process, so the peak covers both.
long max_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_EndlessBody(benchmark::State& state) {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/zv-bench-web-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    auto tls = zv::test::make_test_tls(dir);
    httplib::SSLServer server(tls.cert_file.c_str(), tls.key_file.c_str());
    // 160 of these 64 KiB chunks make up 10 MiB.
    const std::string chunk(64 * 1024, 'x');
    server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
        // The provider is called again while it returns true, so the stream ends when a write
        // fails.
        res.set_chunked_content_provider("text/html", [&](size_t, httplib::DataSink& sink) {
            return sink.write(chunk.data(), chunk.size());
        });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread t([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    zv::tools::WebFetchLimits limits;
    limits.ca_file = tls.ca_file.string();
    zv::tools::WebFetchTool tool(std::nullopt, limits);
    // The peak can only rise, so one baseline covers all three iterations and the difference is
    // the largest growth among them.
    const long before = max_rss_kb();
    for (auto _ : state) {
        zv::CancelFlag cancel;
        auto r = tool.execute({{"url", "https://127.0.0.1:" + std::to_string(port) + "/endless"}},
                              cancel);
        // Success is the failure case here: it would mean the cut-off body was passed on as a
        // complete one.
        if (r.ok()) state.SkipWithError("an endless body was accepted");
    }
    state.counters["peak_rss_growth_MB"] = static_cast<double>(max_rss_kb() - before) / 1024.0;
    // The handlers use `chunk` by reference, so the server thread has to end before the locals go.
    server.stop();
    t.join();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EndlessBody)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks(
        argc, argv,
        "BM_EndlessBody <= 5000 ms a call and peak_rss_growth_MB <= 64 while the 10 MiB text"
        " cap ends the endless body");
}
