// What a tool call may still write. Once a call is cancelled (Esc, a cancelled turn, its deadline)
// its card says so at once, and from then on the call writes nothing: every place a tool writes
// a file or copies one goes through here. `Tool::run` binds the call's cancel flag to the thread
// that runs the call; the writers below look at it before each chunk and before the rename or
// other step that makes a write visible (the commit point), so a write the call had not committed
// when it was cancelled leaves nothing behind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::tools {

// Binds `flag` to this thread for the scope's life (scopes nest; the innermost wins).
class CallScope {
  public:
    explicit CallScope(const CancelFlag& flag);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

  private:
    const CancelFlag* outer_;
};

// The flag of the call this thread runs, or nothing outside a call.
const CancelFlag* call_cancel_flag();
bool call_cancelled();

// The text every writer answers once its call is cancelled.
inline constexpr std::string_view kWriteCancelled = "cancelled: nothing was written";

// Writes all of `bytes` to `fd` in chunks, looking at the call's flag before each one. Returns 0,
// ECANCELED once the call is cancelled, or the error number of the write that failed.
int write_while_running(int fd, std::string_view bytes);

}  // namespace zv::tools
