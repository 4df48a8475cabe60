// The blocking pool's threads: each takes jobs until the queue is closed and drained.
#include "runtime/pool.hpp"
#include "runtime/thread_name.hpp"

namespace zv {

BlockingPool::BlockingPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        threads_.emplace_back([jobs = jobs_] {
            zv::runtime::name_this_thread("zv-pool");
            while (auto job = jobs.recv()) (*job)();
        });
    }
}

BlockingPool::~BlockingPool() {
    jobs_.close();
    threads_.clear();  // joins
}

BlockingPool& BlockingPool::shared() {
    static BlockingPool pool(4);
    return pool;
}

}  // namespace zv
