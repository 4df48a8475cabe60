// The environment every child process gets: this process's own, minus the variables that hold
// the assistant's own secrets (its API keys, tokens, passwords), so that a shell command, hook,
// job or server it starts cannot read them. The user's other variables pass unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform {

// True for a ZORVINTA_ variable that holds a credential: its name mentions a key, token,
// password or secret, or it is the proxy address and carries a user name or password.
bool is_secret_variable(std::string_view name, std::string_view value);

// A child's environment in the form execve wants: this process's variables without the secret
// ones, then `overrides` set on top (replacing a variable of the same name).
class ChildEnvironment {
  public:
    explicit ChildEnvironment(
        const std::vector<std::pair<std::string, std::string>>& overrides = {});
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
