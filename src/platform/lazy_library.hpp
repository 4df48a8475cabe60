// Shared libraries opened on first use rather than linked. Mapping a library and everything it
// pulls in costs start-up time and memory; those that only one tool needs are opened the first time
// that tool runs (see curl_loader.cpp, gumbo_loader.cpp, poppler_loader.cpp, yaml_loader.cpp).
#pragma once

#include <dlfcn.h>

#include <initializer_list>
#include <string>

namespace zv::platform {

// dlopen of the first name that opens (RTLD_NOW | RTLD_LOCAL); nullptr with the loader's reason in
// `problem` when none does.
void* open_library(std::initializer_list<const char*> sonames, std::string& problem);

// Looks `name` up in `lib` into `slot`; false when the library lacks it.
template <class F>
bool resolve(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(dlsym(lib, name));
    return slot != nullptr;
}

// Logs once, at error level, that `what` cannot be used and why.
void report_unavailable(const char* log_target, const char* what, const std::string& problem);

}  // namespace zv::platform
