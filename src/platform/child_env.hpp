// The environment every child process gets: this process's own, minus the variables that hold
// the assistant's own secrets (its API keys, tokens, passwords), so that a shell command, hook,
// job or server it starts cannot read them. The user's other variables pass unchanged, except
// for third-party programs (MCP servers), which also lose every model service's key.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform {

// True for a ZORVINTA_ variable that holds a credential: its name mentions a key, token,
// password or secret, or it is the proxy address and carries a user name or password.
bool is_secret_variable(std::string_view name, std::string_view value);

// True for a variable a third-party program must not see: any of the assistant's own
// ZORVINTA_ settings, or a model service's key (a name ending in _API_KEY).
bool is_hidden_from_third_party(std::string_view name);

// Who the child is: one of the user's own commands (shell, hook, job, git) or a program the user
// merely configured and that the model talks to (an MCP server).
enum class ChildKind { Own, ThirdParty };

// A child's environment in the form execve wants: this process's variables without the secret
// ones (and, for a third party, without those above), then `overrides` set on top (replacing a
// variable of the same name).
class ChildEnvironment {
  public:
    explicit ChildEnvironment(
        const std::vector<std::pair<std::string, std::string>>& overrides = {},
        ChildKind kind = ChildKind::Own);
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

    // Null-terminated; valid while this object lives.
    char* const* envp() const { return pointers_.data(); }
    const std::vector<std::string>& entries() const { return entries_; }

  private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace zv::platform
