// The process-wide slot of the forwarding channel's receiving end, set at most once.
#include "runtime/log_forward.hpp"

#include <optional>
#include <string_view>

namespace zv::log {
namespace {

std::mutex g_receiver_mu;  // guards g_receiver
std::optional<Channel<ForwardedLine>> g_receiver;

}  // namespace

Channel<ForwardedLine> log_forward_channel() {
    Channel<ForwardedLine> ch;
    std::lock_guard lk(g_receiver_mu);
    if (!g_receiver) {
        g_receiver = ch;
    } else {
        ch.close();  // nobody would ever read it: its lines are refused, not kept
    }
    return ch;
}

std::vector<ForwardedLine> drain_forwarded_logs() {
    std::vector<ForwardedLine> out;
    std::lock_guard lk(g_receiver_mu);
    if (!g_receiver) return out;
    while (auto r = g_receiver->try_recv()) out.push_back(std::move(*r.value));
    return out;
}

std::optional<Channel<ForwardedLine>> forwarded_log_receiver() {
    std::lock_guard lk(g_receiver_mu);
    return g_receiver;
}

void LogForwardSink::sink_it_(const spdlog::details::log_msg& msg) {
    const char* level = nullptr;
    if (msg.level == spdlog::level::warn)
        level = "warn";
    else if (msg.level >= spdlog::level::err && msg.level != spdlog::level::off)
        level = "error";
    if (!level) return;
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    if (target.starts_with(kBrowserClientTarget)) return;
    std::string text(msg.payload.data(), msg.payload.size());
    if (text.empty()) return;
    tx_.try_send({level, std::move(text)});
}

}  // namespace zv::log
