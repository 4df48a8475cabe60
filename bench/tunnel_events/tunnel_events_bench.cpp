// Dashboard events through the tunnel: a dashboard on 127.0.0.1 writes "data:" lines, the tunnel
// reads them and sends frames to a fake relay on 127.0.0.1. Reports events/s with every event
// arriving in order, the latency from a line's write to its frame's receipt at 1,000 events/s,
// and the process's RSS along a run of 1 M events.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run_benchmarks.hpp"
#include "support/fake_relay.hpp"
#include "tunnel/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Runs both ends of a tunnel in one process and measures what passes between them. A Rig serves a
// chunked HTTP stream of numbered, time-stamped lines, starts a tunnel client pointed at it, and
// takes the resulting frames in a relay callback. That callback counts them, checks their order
// and wakes the benchmark thread, which waits on a condition variable until the planned count has
// arrived. Write and receipt times come from the same steady clock, so their difference is a true
// latency.
long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Takes the number after "VmRSS:", which the kernel gives in kB; stod skips the blanks before it
// and stops at the unit, so 20480 kB comes back as 20. Without such a line the result is 0.
double rss_mib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Reads the digits right after the first occurrence of `name`, so "\"i\":" in {"i":42,"t":9} gives
// 42. A missing field gives -1, which on_frame counts as out of order because no event has that
// number.
long field(const std::string& text, const char* name) {
    auto p = text.find(name);
    return p == std::string::npos ? -1
                                  : std::strtol(text.c_str() + p + std::strlen(name), nullptr, 10);
}

// What the dashboard is asked to write: `count` events, `per_second` of them (0: as fast as the
// socket takes them), each carrying its number and the time of its write.
struct Plan {
    long count = 0;
    long per_second = 0;
};

class Rig {
  public:
    explicit Rig(Plan plan) : plan_(plan) {
        server_.Get("/api/v1/stream", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/event-stream",
                                             [this](size_t, httplib::DataSink& sink) {
                                                 write_events(sink);
                                                 // The response stays open after the last event until
                                                 // the destructor sets done_; returning earlier would
                                                 // end the stream while the tunnel is still being
                                                 // measured.
                                                 std::unique_lock lk(mu_);
                                                 cv_.wait(lk, [&] { return done_; });
                                                 return false;
                                             });
        });
        // Binding here, before the server thread starts, makes the port known in time for the
        // client's settings below.
        port_ = server_.bind_to_any_port("127.0.0.1");
        server_thread_ = std::thread([this] { server_.listen_after_bind(); });
        // The relay lives in the measured process, so frames it stored would show up as RSS
        // growth.
        relay_.keep_frames(false);
        // Set before the client starts, so that the first frame is counted too.
        relay_.on_frame([this](const zv::test::RelayFrame& f) { on_frame(f.text); });
        zv::tunnel::SessionOptions o;
        client_.emplace(
            zv::tunnel::TunnelSettings{relay_.url(), "http://127.0.0.1:" + std::to_string(port_),
                                       "zv-bench", "bench-token"},
            o);
        (void)client_->start();
    }
    ~Rig() {
        {
            // done_ changes under the mutex so that the stream handler cannot miss the wake-up
            // between testing it and going to sleep.
            std::lock_guard lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        client_.reset();
        server_.stop();
        server_thread_.join();
    }

    // Waits until every event arrived, or `limit` passed.
    bool wait_all(std::chrono::seconds limit) {
        std::unique_lock lk(mu_);
        // The result is the predicate's value at the end: false means the limit passed with events
        // still outstanding.
        return cv_.wait_for(lk, limit, [&] { return received_ >= plan_.count; });
    }
    bool in_order() const { return in_order_; }
    long received() {
        std::lock_guard lk(mu_);
        return received_;
    }
    std::vector<long> latencies() {
        std::lock_guard lk(mu_);
        return latencies_;
    }
    Clock::time_point first_write() const { return first_write_; }
    double rss_at_100k() const { return rss_100k_; }

  private:
    // Runs on a server thread. Each line holds its own number and the time it was built, which
    // on_frame reads back from the frame.
    void write_events(httplib::DataSink& sink) {
        first_write_ = Clock::now();
        std::string batch;
        // Unpaced runs put 256 lines into one socket write to keep the writer fast; paced runs
        // send one line at a time so that its time stamp is close to its write.
        const long step = plan_.per_second ? 1 : 256;
        for (long i = 0; i < plan_.count; i += step) {
            batch.clear();
            // The bound cuts the last batch short: 100,000 events make 390 batches of 256 and one
            // of 160.
            for (long k = i; k < std::min(i + step, plan_.count); ++k)
                batch += "data:bench|{\"i\":" + std::to_string(k) +
                         ",\"t\":" + std::to_string(now_ns()) +
                         ",\"payload\":\"status update from the engine\"}\n";
            if (!sink.write(batch.data(), batch.size())) return;
            // Deadlines count from the first write and not from the previous event, so delays do
            // not add up: at 1,000 events/s event 0 is followed by a sleep until 1 ms and event
            // 4,999 until 5 s. A writer that is late does not sleep and catches up.
            if (plan_.per_second)
                std::this_thread::sleep_until(
                    first_write_ +
                    std::chrono::nanoseconds((i + 1) * 1'000'000'000L / plan_.per_second));
        }
    }

    void on_frame(const std::string& text) {
        // Taken before the lock, so waiting for the mutex does not count as latency.
        long t = now_ns();
        long i = field(text, "\"i\":");
        long sent = field(text, "\"t\":");
        std::lock_guard lk(mu_);
        // The number expected is the count so far: after events 0 and 1, event 3 meets received_
        // == 2 and clears the flag for good. A gap, a repeat or a swap is caught alike.
        if (i != received_) in_order_ = false;
        ++received_;
        // Kept for paced runs alone; a million samples would add megabytes to the RSS that the
        // throughput run reports.
        if (plan_.per_second) latencies_.push_back(t - sent);
        // Sampled once, at exactly the 100,000th frame; a shorter plan leaves the value at 0.
        if (received_ == 100'000) rss_100k_ = rss_mib();
        if (received_ >= plan_.count) cv_.notify_all();
    }

    Plan plan_;
    httplib::Server server_;
    int port_ = 0;
    std::thread server_thread_;
    zv::test::FakeRelay relay_;
    // Optional because its settings need the bound port, and so that the destructor can end it
    // before the server stops.
    std::optional<zv::tunnel::TunnelClient> client_;

    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    bool done_ = false;
    long received_ = 0;
    bool in_order_ = true;
    std::vector<long> latencies_;
    double rss_100k_ = 0;
    Clock::time_point first_write_;
};

void BM_TunnelEventThroughput(benchmark::State& state) {
    const long count = state.range(0);
    for (auto _ : state) {
        Rig rig({count, 0});
        bool all = rig.wait_all(std::chrono::seconds(600));
        // Timed from the first write to the last receipt, which leaves out starting the server and
        // connecting the tunnel.
        auto took = std::chrono::duration<double>(Clock::now() - rig.first_write()).count();
        if (!all || !rig.in_order()) {
            state.SkipWithError(all ? "events out of order" : "events missing");
            return;
        }
        state.SetIterationTime(took);
        state.counters["events_per_s"] = static_cast<double>(count) / took;
        state.counters["rss_mib_at_100k"] = rig.rss_at_100k();
        // Read while the rig is still alive, so that it compares with the sample taken at 100,000
        // events.
        state.counters["rss_mib_at_end"] = rss_mib();
    }
}
BENCHMARK(BM_TunnelEventThroughput)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TunnelEventLatency(benchmark::State& state) {
    const long rate = 1000;
    const long count = state.range(0);
    for (auto _ : state) {
        Rig rig({count, rate});
        // The limit is the planned length plus 30 s of slack: 5,000 events at 1,000/s get 35 s.
        if (!rig.wait_all(std::chrono::seconds(count / rate + 30)) || !rig.in_order()) {
            state.SkipWithError("events missing or out of order");
            return;
        }
        auto l = rig.latencies();
        std::sort(l.begin(), l.end());
        // Sorted samples are picked by index: of 5,000, the median is number 2500 and the 99th
        // percentile number 4950, counted from 0. Dividing by 1000 turns nanoseconds into
        // microseconds.
        state.counters["p50_us"] = l[l.size() / 2] / 1000.0;
        state.counters["p99_us"] = l[l.size() * 99 / 100] / 1000.0;
        state.counters["max_us"] = l.back() / 1000.0;
    }
}
BENCHMARK(BM_TunnelEventLatency)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return run_benchmarks(
        argc, argv,
        "BM_TunnelEventThroughput events_per_s >= 10000 in order (ten times the latency"
        " case's rate) with rss_mib_at_end within 16 of rss_mib_at_100k (flat over a long run);"
        " BM_TunnelEventLatency p99_us <= 50000 at 1,000 events/s (a remote view that keeps up)");
}
