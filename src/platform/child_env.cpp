// Filters the secret variables out of a child's environment.
#include "platform/child_env.hpp"

#include <unistd.h>

#include <array>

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

std::span<const std::string_view> provider_key_variables() {
    static constexpr std::array<std::string_view, 7> kNames = {
        "ANTHROPIC_API_KEY", "OPENAI_API_KEY",  "DEEPSEEK_API_KEY", "GEMINI_API_KEY",
        "ZHIPU_API_KEY",     "MINIMAX_API_KEY", "XIAOMI_API_KEY"};
    return kNames;
}

bool is_program_variable(std::string_view name) {
    if (name.starts_with("ZORVINTA_")) return true;
    for (auto v : provider_key_variables())
        if (name == v) return true;
    return false;
}

bool is_hidden_from_third_party(std::string_view name) {
    return is_program_variable(name) || name.ends_with("_API_KEY");
}

ChildEnvironment::ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides, ChildKind kind) {
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        auto name = kv.substr(0, eq);
        auto value = eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1);
        if (is_secret_variable(name, value) || is_program_variable(name)) continue;
        if (kind == ChildKind::ThirdParty && is_hidden_from_third_party(name)) continue;
        bool replaced = false;
        for (const auto& [k, v] : overrides) replaced |= (k == name);
        if (!replaced) entries_.emplace_back(kv);
    }
    for (const auto& [k, v] : overrides) entries_.push_back(k + "=" + v);
    pointers_.reserve(entries_.size() + 1);
    for (auto& s : entries_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

}  // namespace zv::platform
