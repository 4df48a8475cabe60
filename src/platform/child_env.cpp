// Takes the program's secrets out of a child's environment, by value.
#include "platform/child_env.hpp"

#include <unistd.h>

#include <array>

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
    std::vector<std::string> entries;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        auto name = kv.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1);
        if (holds_program_secret(value)) continue;
        bool replaced = false;
        for (const auto& [k, v] : overrides) replaced |= (k == name);
        if (!replaced) entries.emplace_back(kv);
    }
    for (const auto& [k, v] : overrides) entries.push_back(k + "=" + v);
    return entries;
}

ChildEnvironment::ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides)
    : entries_(child_environment(overrides)) {
    pointers_.reserve(entries_.size() + 1);
    for (auto& s : entries_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

}  // namespace zv::platform
