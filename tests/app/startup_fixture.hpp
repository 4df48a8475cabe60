// What the start-up tests share: an environment variable set for one test, the log lines written
// meanwhile, and a terminal whose size cannot be read.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "runtime/log.hpp"
#include "support/scoped_env.hpp"
#include "tui/fake_terminal.hpp"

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

class SizelessTerminal : public FakeTerminal {
  public:
    Result<tui::TermSize> size() override { return err("cannot read the terminal size"); }
};

}  // namespace zv::test
