// A fixed table of lock-free slots: a crash must be able to read it from a signal handler.
#include "platform/live_groups.hpp"

#include <signal.h>

#include <array>
#include <atomic>

namespace zv::platform {
namespace {

constexpr int kSlots = 1024;
std::array<std::atomic<pid_t>, kSlots> g_groups{};

}  // namespace

bool track_group(pid_t pgid) {
    if (pgid <= 0) return false;
    for (auto& slot : g_groups) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pgid)) return true;
    }
    return false;
}

void untrack_group(pid_t pgid) {
    if (pgid <= 0) return;
    for (auto& slot : g_groups) {
        pid_t expected = pgid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void kill_tracked_groups() {
    for (auto& slot : g_groups) {
        pid_t g = slot.load();
        if (g > 0) ::kill(-g, SIGKILL);
    }
}

int tracked_group_count() {
    int n = 0;
    for (auto& slot : g_groups) n += slot.load() > 0;
    return n;
}

}  // namespace zv::platform
