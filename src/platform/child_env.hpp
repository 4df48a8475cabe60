// The environment every child process gets: this process's own, minus each variable whose value
// holds one of the program's own secrets (its keys and sign-in tokens, whatever the variable is
// called), so that a shell command, hook, job, server, browser, decoder or git it starts cannot
// read them. Every other variable passes unchanged: a server's own key (BRAVE_API_KEY) reaches
// it, as the user's GITHUB_TOKEN reaches their commands.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform {

// The proxy variables the HTTP library and the user's tools read. Their logins are the program's
// secrets too (its requests go out with them), yet a child keeps each of them as long as nothing
// but its own login is secret in it: the user's commands rely on their proxy.
inline constexpr const char* kProxyVariables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                  "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                                  "ftp_proxy",   "FTP_PROXY"};

// An address with the user part of its authority ("user:password@") taken out; the text as it
// stands when it has none.
std::string without_userinfo(std::string_view address);

// True for a ZORVINTA_ variable that holds a credential: its name mentions a key, token,
// password or secret, or it is the proxy address and carries a user name or password.
bool is_secret_variable(std::string_view name, std::string_view value);

// Marks a variable the program reads its own key from (OPENAI_API_KEY with provider openai): a
// child goes without it, as without the program's ZORVINTA_ settings, and the note of what was
// held back does not name it on every answer.
void note_program_variable(std::string_view name);
// Whether a variable is the program's own: a ZORVINTA_ setting, or one marked above.
bool is_program_variable(std::string_view name);

// A variable of this process a child was not given because its value holds a secret of the
// program, and the names of the secrets it holds ("api_key", "ANTHROPIC_API_KEY"), never their
// values.
struct HeldBack {
    std::string variable;
    std::vector<std::string> secrets;
};

// What a command's answer says of the variables it was not given, naming each with what it holds
// ("not given to the command: ANTHROPIC_API_KEY (it holds this program's ANTHROPIC_API_KEY)…"),
// without a closing full stop; empty when none was held back.
std::string held_back_note(const std::vector<HeldBack>& held);

// The one preparation of a child's environment ("NAME=value" entries): this process's variables
// without those whose name or value holds a secret of the program (holds_program_secret), and for
// the user's commands (`overrides` sets their own TMUX_TMPDIR) without the terminal multiplexer's
// (TMUX, TMUX_PANE, STY), then
// `overrides` set on top (replacing a variable of the same name). With `held`, the variables left
// out for a secret are added there, in the environment's order, but for the program's own
// (is_program_variable); a name holding a secret is given there redacted. The user's own logins
// the program holds (their proxy's, in HTTPS_PROXY, npm_config_https_proxy, PIP_PROXY or
// JAVA_TOOL_OPTIONS) are no secret of the program's here: every copy reaches the child.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides = {},
    std::vector<HeldBack>* held = nullptr);

// What the user's commands (a shell command, a job, a hook) get on top, since none of them has a
// terminal to answer on: an editor that fails at once with a reason, in place of one that would
// wait on a pipe for keys that never come (and leave its swap file), and no password prompt of
// git's. The program's own git gets an editor that accepts as it stands.
std::vector<std::pair<std::string, std::string>> unattended_overrides(
    std::vector<std::pair<std::string, std::string>> overrides = {});

// The environment as the program started with it stays readable by every process of the same
// account (/proc/<pid>/environ), the program's own children among them, whatever the children
// are given. Once the secrets are known: each variable of `env` whose text lies in `block` (that
// first copy) and whose value holds a program secret is moved to a copy of its own, and its value
// in the block overwritten. The program reads the same values; the block shows none.
void forget_secret_environment(char** env, std::string_view block);
// The same for this process: `environ` and the block the kernel shows.
void forget_secret_environment();

// child_environment in the form execve wants.
class ChildEnvironment {
  public:
    explicit ChildEnvironment(
        const std::vector<std::pair<std::string, std::string>>& overrides = {},
        std::vector<HeldBack>* held = nullptr);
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
