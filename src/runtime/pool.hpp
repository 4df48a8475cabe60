// A small pool of threads for blocking work (file-system walks, PDF text, approval prompts), so
// that actors never block on it themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/channel.hpp"

namespace zv {

class BlockingPool {
  public:
    explicit BlockingPool(std::size_t threads = 4);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    template <class F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto fut = task->get_future();
        if (!jobs_.send([task] { (*task)(); })) {
            // The pool is shutting down: run it here rather than lose it.
            (*task)();
        }
        return fut;
    }

    // The process-wide pool.
    static BlockingPool& shared();

  private:
    Channel<std::function<void()>> jobs_;
    std::vector<std::jthread> threads_;
};

}  // namespace zv
