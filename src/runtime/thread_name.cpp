/*
 * Names the calling thread and gives it an alternate signal stack, owned by a thread-local object
 * that releases it at thread exit; naming does both, and when the stack cannot be had the thread
 * silently runs on without it.
 */
#include "runtime/thread_name.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace zv::runtime {
namespace {

constexpr std::size_t kSignalStackSize = 64 * 1024;

// The thread's crash-signal stack, given back when the thread ends.
struct SignalStack {
    void* memory = nullptr;
    ~SignalStack() {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        // Switched off before the free, or a late signal could run on freed memory.
        sigaltstack(&off, nullptr);
        std::free(memory);
    }
};

}  // namespace

void use_signal_stack() noexcept {
    thread_local SignalStack stack;
    if (stack.memory) return;
    void* m = std::malloc(kSignalStackSize);
    if (!m) return;
    stack_t s{};
    s.ss_sp = m;
    s.ss_size = kSignalStackSize;
    if (sigaltstack(&s, nullptr) != 0) {
        std::free(m);
        return;
    }
    stack.memory = m;
}

void name_this_thread(const char* name) noexcept {
    char cut[16];
    std::strncpy(cut, name, sizeof cut - 1);
    // strncpy writes no terminator when the name has 15 bytes or more.
    cut[sizeof cut - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
    use_signal_stack();
}

}  // namespace zv::runtime
