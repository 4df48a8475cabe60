// The process's one list of threads let go by their owners.
#include "runtime/stragglers.hpp"

#include <mutex>
#include <vector>

namespace zv::runtime {
namespace {

struct Straggler {
    std::thread thread;
    FinishedFlag finished;
    std::string name;
};

struct Registry {
    std::mutex mu;
    std::vector<Straggler> held;

    // Joins the finished ones; called with `mu` held.
    void reap() {
        std::erase_if(held, [](Straggler& s) {
            if (!s.finished->load(std::memory_order_acquire)) return false;
            s.thread.join();
            return true;
        });
    }
};

// Never destroyed: a thread still running at exit must not meet a destroyed std::thread.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

void adopt_straggler(std::thread thread, FinishedFlag finished, std::string name) {
    if (!thread.joinable()) return;
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.reap();
    r.held.push_back({std::move(thread), std::move(finished), std::move(name)});
}

std::vector<std::string> join_stragglers(std::chrono::milliseconds bound) {
    auto& r = registry();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        {
            std::lock_guard lk(r.mu);
            r.reap();
            if (r.held.empty() || std::chrono::steady_clock::now() >= deadline) {
                std::vector<std::string> running;
                for (const auto& s : r.held) running.push_back(s.name);
                return running;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::size_t straggler_count() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    return r.held.size();
}

}  // namespace zv::runtime
