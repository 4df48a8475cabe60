// Names the calling thread, so `top -H`, a debugger and /proc/PID/task/*/comm tell the program's
// threads apart. Names longer than 15 bytes are cut.
#pragma once

namespace zv::runtime {

// Also gives the thread a stack of its own for crash signals (once per thread), so that a thread
// that ran out of stack can still put the terminal back before the program ends.
void name_this_thread(const char* name) noexcept;

// The crash-signal stack alone, for a thread that is not named (the main thread).
void use_signal_stack() noexcept;

}  // namespace zv::runtime
