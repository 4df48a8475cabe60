// Threads whose work went on past its cancel flag and past the wait of the owner that ended it.
// The owner hands such a thread here instead of letting it go: it is joined as soon as it has
// finished (looked at whenever another is handed over) and at the end of the program, once the
// child processes such work usually waits on are gone, within a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zv::runtime {

// Set by the thread as its very last act: joining it then returns at once.
using FinishedFlag = std::shared_ptr<const std::atomic<bool>>;

void adopt_straggler(std::thread thread, FinishedFlag finished, std::string name);

// Joins the threads that finished and waits up to `bound` for the others; returns the names of
// those still running, which stay here (a thread cannot be stopped from outside) until the
// process ends.
std::vector<std::string> join_stragglers(std::chrono::milliseconds bound);

// Threads held here, finished or not.
std::size_t straggler_count();

}  // namespace zv::runtime
