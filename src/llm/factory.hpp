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

// Which configured service a provider is for: the main one, or the second one (classification,
// summaries, memory synthesis, and sub-agents when a second model and service are set).
enum class Service { Main, Second };

// The one place a model provider is built, for every road (the main turn, the second service,
// every sub-agent run): "auto" is read from the key, OpenRouter detected, the vendors' addresses
// chosen and the second key's rule applied here and nowhere else. `model` replaces the service's
// configured model (a sub-agent's own). Never fails: without a key, or for an unknown vendor, the
// main service is the offline echo provider; a second service without a key of its own gets the
// main key only when it is the main provider's vendor at the same address (scheme, host and
// port), and otherwise sends nothing and each call fails with secondary_key_notice. A second
// service's own base address is honoured whatever its vendor.
std::unique_ptr<LlmProvider> build_provider(const config::Config& config, Service service,
                                            const std::optional<std::string>& model = std::nullopt,
                                            const VendorEndpoints& endpoints = {});
// build_provider for the main and for the second service with their configured models.
std::unique_ptr<LlmProvider> create_provider(const config::Config& config,
                                             const VendorEndpoints& endpoints = {});
std::unique_ptr<LlmProvider> create_secondary_provider(const config::Config& config,
                                                       const VendorEndpoints& endpoints = {});
// Why the secondary provider cannot be used (it needs its own key), when so; none otherwise.
std::optional<std::string> secondary_key_notice(const config::Config& config,
                                                const VendorEndpoints& endpoints = {});
// When the main service does not send to the configured base_url (a vendor with an address of
// its own, OpenRouter detected from the key under "auto"): what the user is told, naming the
// setting and where the requests go. None otherwise.
std::optional<std::string> route_notice(const config::Config& config,
                                        const VendorEndpoints& endpoints = {});
// When a service's configured address cannot be used: the HTTP library cannot read it or it is
// not http(s) (a unix:// socket), or it holds a login (user:password@) that the OpenAI-compatible
// form cannot send beside the key. What the user is told; the service then sends nothing and each
// call fails with it. None otherwise.
std::optional<std::string> base_url_notice(const config::Config& config,
                                           Service service = Service::Main,
                                           const VendorEndpoints& endpoints = {});
// Why the configured proxy cannot be used (its address named without credentials); none when
// there is none or it reads.
std::optional<std::string> proxy_problem(const config::Config& config);

// Whether a base address reaches `host` (any letter case, a trailing dot alike), as the HTTP
// library reads the address.
bool base_names_host(const std::optional<std::string>& base_url, std::string_view host);

// True for an OpenRouter key, a base on the OpenRouter host, or the name "openrouter" in any case.
bool is_openrouter(std::string_view provider, const std::optional<std::string>& base_url,
                   std::string_view api_key, std::string_view openrouter_host = "openrouter.ai");

// The base with its path's trailing slashes and then one final "/v1" removed, its query kept and
// its fragment dropped.
std::optional<std::string> resolve_base(const std::optional<std::string>& base_url);

}  // namespace zv::llm
