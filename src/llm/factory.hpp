// The provider factory: turns the resolved Config into the primary or the secondary provider,
// with the HTTP client it uses (time-outs, proxy). Never fails: without a key, or for an
// unknown vendor, the primary provider is the offline echo provider.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/chat.hpp"

namespace zv::config {
struct Config;
}

namespace zv::llm {

// The public endpoints of the vendors the factory knows. Tests point them at a fake service.
struct VendorEndpoints {
    std::string deepseek = "https://api.deepseek.com";
    std::string gemini = "https://generativelanguage.googleapis.com/v1beta/openai";
    std::string zhipu = "https://open.bigmodel.cn/api/paas/v4";
    std::string minimax = "https://api.minimax.io";
    std::string xiaomi = "https://api.xiaomimimo.com";
    std::string openrouter = "https://openrouter.ai/api";
    // A configured base naming this host is taken to be OpenRouter.
    std::string openrouter_host = "openrouter.ai";
};

// The provider names the factory knows, "auto" last, as they are listed to the user.
inline constexpr const char* kKnownProviders =
    "anthropic, openai, openrouter, deepseek, gemini, zhipu, minimax, xiaomi, auto";
// When a key is configured but the provider is none of those: what the user is told (the offline
// echo answers instead). None otherwise.
std::optional<std::string> unknown_provider_notice(const config::Config& config);

// The model used when the configuration lists none.
inline constexpr const char* kDefaultModel = "claude-sonnet-4-20250514";

std::unique_ptr<LlmProvider> create_provider(const config::Config& config,
                                             const VendorEndpoints& endpoints = {});
// The secondary provider. Without a key of its own it gets the main key only when it is the
// main provider's vendor at the same address (scheme, host and port); otherwise it sends nothing
// and each call fails with secondary_key_notice.
std::unique_ptr<LlmProvider> create_secondary_provider(const config::Config& config,
                                                       const VendorEndpoints& endpoints = {});
// Why the secondary provider cannot be used (it needs its own key), when so; none otherwise.
std::optional<std::string> secondary_key_notice(const config::Config& config,
                                                const VendorEndpoints& endpoints = {});

// True for an OpenRouter key, a base on the OpenRouter host, or the name "openrouter" in any case.
bool is_openrouter(std::string_view provider, const std::optional<std::string>& base_url,
                   std::string_view api_key, std::string_view openrouter_host = "openrouter.ai");

// The base with exactly one trailing "/v1" removed.
std::optional<std::string> resolve_base(const std::optional<std::string>& base_url);

}  // namespace zv::llm
