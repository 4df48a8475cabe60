// The forwarding path from the log to the interface's error log: warnings and errors logged
// anywhere travel over one unbounded channel; the interface sleeps on it with its other inputs and
// drains it when woken.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"

namespace zv::log {

// (level, message); the level is "warn" or "error".
using ForwardedLine = std::pair<std::string, std::string>;

// Targets that start with this are the headless-browser client's; it reports many warnings of its
// own and none of them reaches the interface.
inline constexpr const char* kBrowserClientTarget = "zorvinta_tools::cdp";

// Creates a forwarding channel and returns its sending end. The first call installs the receiving
// end for drain_forwarded_logs(); the lines of any later channel are lost.
Channel<ForwardedLine> log_forward_channel();

// Every forwarded line waiting, oldest first; empty when nothing waits or no channel was made.
std::vector<ForwardedLine> drain_forwarded_logs();

// The receiving end, once a channel was made: the interface attaches its waker to it.
std::optional<Channel<ForwardedLine>> forwarded_log_receiver();

// The forwarding output: passes WARN and ERROR events on to the channel without waiting. An event
// here is one formatted message without named fields, so the message is forwarded as written:
// there is no field to pick out and no quoted rendering to strip.
class LogForwardSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit LogForwardSink(Channel<ForwardedLine> tx) : tx_(std::move(tx)) {
        set_level(spdlog::level::warn);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

  private:
    Channel<ForwardedLine> tx_;
};

}  // namespace zv::log
