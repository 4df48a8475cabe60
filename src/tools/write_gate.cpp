// The thread's call flag and the chunked writer that looks at it.
#include "tools/write_gate.hpp"

#include <cerrno>

#include "platform/fd_io.hpp"

namespace zv::tools {
namespace {

thread_local const CancelFlag* bound_flag = nullptr;

// A chunk small enough that a cancelled write stops well within a second on a slow disk.
constexpr std::size_t kWriteChunk = std::size_t(1) << 20;

}  // namespace

CallScope::CallScope(const CancelFlag& flag) : outer_(bound_flag) {
    bound_flag = &flag;
}

CallScope::~CallScope() {
    bound_flag = outer_;
}

const CancelFlag* call_cancel_flag() {
    return bound_flag;
}

bool call_cancelled() {
    return bound_flag && bound_flag->is_cancelled();
}

int write_while_running(int fd, std::string_view bytes) {
    do {
        if (call_cancelled()) return ECANCELED;
        auto piece = bytes.substr(0, kWriteChunk);
        if (int e = platform::write_all(fd, piece)) return e;
        bytes.remove_prefix(piece.size());
    } while (!bytes.empty());
    return 0;
}

}  // namespace zv::tools
