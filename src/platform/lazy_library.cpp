/*
 * Opens the first loadable library among several names, and logs why one is unavailable.
 */
#include "platform/lazy_library.hpp"

#include "runtime/log.hpp"

namespace zv::platform {

void* open_library(std::initializer_list<const char*> sonames, std::string& problem) {
    for (const char* soname : sonames) {
        if (void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return lib;
        // Each failure overwrites the one before: when libssl.so.3 and then libssl.so fail, the
        // second reason remains.
        if (const char* e = dlerror()) problem = e;
    }
    return nullptr;
}

void report_unavailable(const char* log_target, const char* what, const std::string& problem) {
    zv::log::get(log_target).error("{} is unavailable: {}", what, problem);
}

}  // namespace zv::platform
