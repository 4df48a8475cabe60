// The shell tool's approval inside the engine. A question from a tool's thread cannot be put
// through the approval exchange: the turn is then waiting on the tool, and the interface sees
// a round whose calls it has already answered. The round's own approval, given for the very call
// with its command shown, is what answers instead.
#include "core/turn/shell_approval.hpp"

#include <string_view>

#include "runtime/log.hpp"
#include "tools/shell/exec_shell.hpp"

namespace zv::core {
namespace {

thread_local bool round_approved = false;

}  // namespace

RoundApprovalGuard::RoundApprovalGuard(bool approved) : previous_(round_approved) {
    round_approved = approved;
}

RoundApprovalGuard::~RoundApprovalGuard() {
    round_approved = previous_;
}

void install_shell_approval_asker() {
    tools::set_approval_asker([](std::string_view, const CancelFlag&) {
        if (round_approved) {
            zv::log::get("zorvinta_core::engine")
                .info("exec_shell: command approved with its tool round");
            return tools::Approval::Approved;
        }
        return tools::Approval::Unavailable;
    });
}

}  // namespace zv::core
