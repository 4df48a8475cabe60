// What the start-up tests share: an environment variable set for one test, the log lines written
// meanwhile, and a terminal whose size cannot be read.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "runtime/log.hpp"
#include "tui/fake_terminal.hpp"

namespace zv::test {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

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
