// How the engine answers the shell tool's own approval question: the interface owns the
// terminal, so the answer is the user's approval of the tool round that holds the call.
#pragma once

namespace zv::core {

// Marks, for the tool call that runs on this thread, whether the user approved its round.
// The mark lasts as long as the guard and restores the previous one after it.
class RoundApprovalGuard {
  public:
    explicit RoundApprovalGuard(bool approved);
    ~RoundApprovalGuard();
    RoundApprovalGuard(const RoundApprovalGuard&) = delete;
    RoundApprovalGuard& operator=(const RoundApprovalGuard&) = delete;

  private:
    bool previous_;
};

// Installs, process-wide, the shell tool's asker: approved when the call's round was approved
// by the user, otherwise nobody can be asked and the tool refuses the command.
void install_shell_approval_asker();

}  // namespace zv::core
