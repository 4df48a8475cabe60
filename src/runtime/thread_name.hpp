// Names the calling thread, so `top -H`, a debugger and /proc/PID/task/*/comm tell the program's
// threads apart. Names longer than 15 bytes are cut.
#pragma once

namespace zv::runtime {

void name_this_thread(const char* name) noexcept;

}  // namespace zv::runtime
