// The logger registry: every named logger shares one distributing sink, so replacing the outputs
// once reaches every component.
#include "runtime/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace zv::log {
namespace {

std::atomic<bool> g_stderr_held{false};

// The start-up output on standard error, silent while the interface owns the terminal.
class EarlyStderr final : public spdlog::sinks::stderr_color_sink_mt {
  public:
    void log(const spdlog::details::log_msg& m) override {
        if (!g_stderr_held.load(std::memory_order_relaxed))
            spdlog::sinks::stderr_color_sink_mt::log(m);
    }
};

struct Registry {
    std::mutex mu;  // guards creation of loggers
    std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs;

    Registry() : outputs(std::make_shared<spdlog::sinks::dist_sink_mt>()) {
        auto err = std::make_shared<EarlyStderr>();
        // The same UTC stamp as the installed outputs write, until they replace this one.
        err->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v", spdlog::pattern_time_type::utc));
        outputs->add_sink(err);
        spdlog::set_level(spdlog::level::err);
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

spdlog::logger& get(std::string_view target) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return *existing;
    auto logger = std::make_shared<spdlog::logger>(name, r.outputs);
    logger->set_level(spdlog::get_level());
    spdlog::register_logger(logger);
    return *logger;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
    registry().outputs->set_sinks(std::move(sinks));
}

void set_level(spdlog::level::level_enum level) {
    registry();
    spdlog::set_level(level);
}

void hold_stderr(bool held) {
    g_stderr_held.store(held, std::memory_order_relaxed);
}

bool stderr_held() {
    return g_stderr_held.load(std::memory_order_relaxed);
}

}  // namespace zv::log
