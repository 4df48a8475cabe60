// Takes the program's secrets out of a child's environment, by value.
#include "platform/child_env.hpp"

#include <unistd.h>

#include <array>
#include <unordered_set>

#include "platform/known_secrets.hpp"

namespace zv::platform {

bool is_secret_variable(std::string_view name, std::string_view value) {
    constexpr std::string_view prefix = "ZORVINTA_";
    if (!name.starts_with(prefix)) return false;
    constexpr std::array<std::string_view, 5> words = {"KEY", "TOKEN", "PASSWORD", "SECRET",
                                                       "CREDENTIAL"};
    for (auto w : words)
        if (name.find(w, prefix.size()) != std::string_view::npos) return true;
    // A proxy address may carry "user:password@" before the host.
    if (name == "ZORVINTA_PROXY_URL") {
        auto scheme = value.find("://");
        auto rest = scheme == std::string_view::npos ? value : value.substr(scheme + 3);
        auto host_end = rest.find_first_of("/?#");
        return rest.substr(0, host_end).find('@') != std::string_view::npos;
    }
    return false;
}

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    // One pass: the secrets are gathered once for every value, and the replaced names are
    // looked up in a set.
    std::vector<std::string_view> all, values;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        all.push_back(kv);
        values.push_back(eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1));
    }
    const std::vector<bool> secret = hold_program_secrets(values);
    std::unordered_set<std::string_view> replaced;
    for (const auto& [k, v] : overrides) replaced.insert(k);
    std::vector<std::string> entries;
    entries.reserve(all.size() + overrides.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (secret[i] || replaced.count(all[i].substr(0, all[i].find('=')))) continue;
        entries.emplace_back(all[i]);
    }
    for (const auto& [k, v] : overrides) entries.push_back(k + "=" + v);
    return entries;
}

std::vector<std::pair<std::string, std::string>> unattended_overrides(
    std::vector<std::pair<std::string, std::string>> overrides) {
    // git runs its editor through the shell with the file's name after it; other programs may
    // run EDITOR or VISUAL as a program of its own, so those get one that needs no shell.
    const std::string editor =
        "sh -c 'echo \"zorvinta: no editor can run here: the command has no terminal; give the "
        "text on the command line (git commit -m, git merge --no-edit, GIT_SEQUENCE_EDITOR)\" "
        ">&2; exit 1'";
    overrides.insert(overrides.begin(), {{"GIT_EDITOR", editor},
                                         {"EDITOR", "false"},
                                         {"VISUAL", "false"},
                                         {"GIT_TERMINAL_PROMPT", "0"}});
    return overrides;
}

ChildEnvironment::ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides)
    : entries_(child_environment(overrides)) {
    pointers_.reserve(entries_.size() + 1);
    for (auto& s : entries_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

}  // namespace zv::platform
