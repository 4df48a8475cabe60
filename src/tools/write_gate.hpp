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

#include "platform/file_door.hpp"

namespace zv::tools {

// The running call's flag lives with the door for writes, which every writer goes through.
using platform::call_cancel_flag;
using platform::call_cancelled;
using platform::CallScope;
using platform::kWriteCancelled;
using platform::write_while_running;

}  // namespace zv::tools
