// Every log line of every component, kept in memory for a test to read.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>

#include "runtime/log.hpp"

namespace zv::test {

// Every log line of every component, at every level, while it lives.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10000)) {
        sink_->set_pattern("%l %v");
        zv::log::set_sinks({sink_});
        zv::log::set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        zv::log::set_sinks({});
        zv::log::set_level(spdlog::level::err);
    }
    std::string text() const {
        std::string out;
        for (auto& l : sink_->last_formatted()) out += l;
        return out;
    }
    bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace zv::test
