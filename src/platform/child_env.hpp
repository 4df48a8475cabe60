// The environment every child process gets: this process's own, minus the variables the program
// reads for itself (every ZORVINTA_ setting, and the model services' key variables it takes its
// key from), so that a shell command, hook, job, server or browser it starts cannot read its
// keys. The user's other variables pass unchanged (their GITHUB_TOKEN is theirs to use), except
// for third-party programs (MCP servers), which also lose any variable ending in _API_KEY.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform {

// True for a ZORVINTA_ variable that holds a credential: its name mentions a key, token,
// password or secret, or it is the proxy address and carries a user name or password.
bool is_secret_variable(std::string_view name, std::string_view value);

// The model services' key variables the program reads its key from (OPENAI_API_KEY, …).
std::span<const std::string_view> provider_key_variables();

// True for a variable the program reads for itself: ZORVINTA_* and the variables above. No
// child sees them (what a child must know is handed to it as an override).
bool is_program_variable(std::string_view name);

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
