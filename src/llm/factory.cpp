// Provider construction from the configuration: the vendor table, OpenRouter detection, the
// "/v1" rule and the HTTP client settings. Keys are never logged: only that one is configured
// and its length.
#include "llm/factory.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cctype>

#include "config/config.hpp"
#include "llm/anthropic.hpp"
#include "llm/echo.hpp"
#include "llm/openai.hpp"
#include "platform/http_client.hpp"
#include "runtime/log.hpp"

namespace zv::llm {
namespace {

constexpr std::string_view kAnthropicKeyPrefix = "sk-ant";
constexpr std::string_view kOpenRouterKeyPrefix = "sk-or";

spdlog::logger& logger() {
    return zv::log::get("zorvinta_core");
}

std::string shown(const std::optional<std::string>& base) {
    return base ? platform::redact_url(*base) : std::string("(none)");
}

// Where a built provider really sends its requests: a vendor with a fixed endpoint ignores the
// configured base, and a provider without one uses its vendor's public address.
std::string destination(const LlmProvider& p) {
    if (auto* o = dynamic_cast<const OpenAiProvider*>(&p))
        return platform::redact_url(o->base_url());
    if (auto* a = dynamic_cast<const AnthropicProvider*>(&p))
        return platform::redact_url(a->base_url());
    return "(none)";
}

std::shared_ptr<platform::HttpClient> build_client(const config::Config& cfg, bool primary) {
    platform::HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    // Bounds answers read whole; a streamed answer is bounded by its idle time-out instead, so
    // a long answer that keeps flowing is never cut off.
    o.total_timeout = std::chrono::seconds(600);
    o.pool_idle_timeout = std::chrono::seconds(120);
    o.max_idle_connections = 4;
    o.tcp_keepalive = std::chrono::seconds(60);
    o.tcp_nodelay = true;
    if (cfg.proxy_url) {
        auto url = platform::normalize_proxy_url(*cfg.proxy_url);
        if (url) {
            o.proxy = *url;
            o.no_proxy = cfg.no_proxy;
            if (primary) logger().info("Using proxy: {}", platform::redact_url(*cfg.proxy_url));
        } else {
            logger().warn("Invalid proxy URL '{}': {}", platform::redact_url(*cfg.proxy_url),
                          url.error().message);
        }
    }
    auto client = platform::HttpClient::create(std::move(o));
    if (client) return std::move(client).value();
    logger().warn("Failed to build HTTP client: {}, using default", client.error().message);
    return platform::HttpClient::create_default();
}

std::string first_model(const config::Config& cfg) {
    if (!cfg.primary_models.empty()) return cfg.primary_models.front();
    logger().warn("No model configured in primary_models, using {}", kDefaultModel);
    return kDefaultModel;
}

std::unique_ptr<LlmProvider> openai_like(std::shared_ptr<platform::HttpClient> client,
                                         const std::string& key, const std::string& model,
                                         std::optional<std::string> base,
                                         std::optional<std::string> name,
                                         std::optional<std::string> chat_path = std::nullopt) {
    OpenAiProvider p(std::move(client), key, model, std::move(base));
    p.provider_name = std::move(name);
    if (chat_path) return std::make_unique<OpenAiProvider>(std::move(p).with_chat_path(*chat_path));
    return std::make_unique<OpenAiProvider>(std::move(p));
}

// The vendors every factory builds the same way; nullptr for any other name. The INFO line of
// the primary factory is logged when `announce`.
std::unique_ptr<LlmProvider> build_listed(const std::string& vendor, bool openrouter,
                                          std::shared_ptr<platform::HttpClient> client,
                                          const std::string& key, const std::string& model,
                                          const std::optional<std::string>& base,
                                          const VendorEndpoints& ep, bool announce) {
    auto say = [&](std::string_view what) {
        if (announce) logger().info("Creating {} provider (model: {})", what, model);
    };
    if (vendor == "anthropic") {
        say("Anthropic");
        return std::make_unique<AnthropicProvider>(std::move(client), key, model, base);
    }
    if (vendor == "openai" && announce) {
        say(openrouter ? "OpenRouter" : "OpenAI");
        return openai_like(std::move(client), key, model, base,
                           openrouter ? std::optional<std::string>("openrouter") : std::nullopt);
    }
    if (vendor == "openrouter") {
        say("OpenRouter");
        return openai_like(std::move(client), key, model, base, "openrouter");
    }
    if (vendor == "deepseek") {
        say("DeepSeek");
        return openai_like(std::move(client), key, model, ep.deepseek, "deepseek");
    }
    if (vendor == "gemini") {
        say("Gemini");
        return openai_like(std::move(client), key, model, ep.gemini, "gemini", "/chat/completions");
    }
    if (vendor == "zhipu") {
        say("Zhipu GLM");
        return openai_like(std::move(client), key, model, ep.zhipu, "zhipu", "/chat/completions");
    }
    if (vendor == "minimax") {
        say("MiniMax");
        return openai_like(std::move(client), key, model, ep.minimax, "minimax");
    }
    if (vendor == "xiaomi") {
        say("Xiaomi MiMo");
        return openai_like(std::move(client), key, model, ep.xiaomi, "xiaomi");
    }
    return nullptr;
}

// The scheme, host and port a URL names, in lower case, the scheme's own port written out: two
// addresses with the same origin reach the same service. Empty for text that names none.
std::string origin_of(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string host(rest);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool bracketed = !host.empty() && host.front() == '[';
    const auto port_at = host.rfind(':');
    const bool has_port = port_at != std::string::npos && (!bracketed || port_at > host.rfind(']'));
    if (!has_port) host += scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
    if (host.empty()) return {};
    return scheme + "://" + host;
}

// The address a provider sends to, as configured (nothing taken out).
std::string raw_destination(const LlmProvider& p) {
    if (auto* o = dynamic_cast<const OpenAiProvider*>(&p)) return o->base_url();
    if (auto* a = dynamic_cast<const AnthropicProvider*>(&p)) return a->base_url();
    return {};
}

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

bool is_openrouter(std::string_view provider, const std::optional<std::string>& base_url,
                   std::string_view api_key, std::string_view openrouter_host) {
    if (api_key.size() >= 5 && starts_with(api_key, kOpenRouterKeyPrefix)) return true;
    if (base_url && base_url->find(openrouter_host) != std::string::npos) return true;
    return ieq(provider, "openrouter");
}

std::optional<std::string> resolve_base(const std::optional<std::string>& base_url) {
    if (!base_url) return std::nullopt;
    std::string_view b = *base_url;
    if (b.size() >= 3 && b.substr(b.size() - 3) == "/v1") b.remove_suffix(3);
    return std::string(b);
}
namespace {

// Where the primary provider's requests go: its vendor ("auto" read from the key), whether it is
// OpenRouter, and the base address (OpenRouter's own when the configured one is not its).
struct PrimaryRoute {
    std::string vendor;
    bool openrouter = false;
    std::optional<std::string> base;
};

PrimaryRoute primary_route(const config::Config& cfg, const VendorEndpoints& ep) {
    PrimaryRoute r;
    r.vendor = cfg.provider;
    if (r.vendor == "auto")
        r.vendor = starts_with(cfg.api_key, kAnthropicKeyPrefix) ? "anthropic" : "openai";
    r.openrouter = is_openrouter(r.vendor, cfg.base_url, cfg.api_key, ep.openrouter_host);
    r.base = resolve_base(cfg.base_url);
    if (r.openrouter &&
        !(cfg.base_url && cfg.base_url->find(ep.openrouter_host) != std::string::npos))
        r.base = ep.openrouter;
    return r;
}

}  // namespace

std::unique_ptr<LlmProvider> create_provider(const config::Config& cfg, const VendorEndpoints& ep) {
    auto client = build_client(cfg, true);
    if (cfg.api_key.empty()) {
        // Every provider the program makes (main, secondary, synthesis) comes here: said once.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            logger().warn("No API key configured \xE2\x80\x94 using EchoProvider fallback");
        return std::make_unique<EchoProvider>();
    }
    logger().info("API key configured (length {})", cfg.api_key.size());
    const std::string model = first_model(cfg);

    const auto [vendor, openrouter, base] = primary_route(cfg, ep);
    // Built before "Provider config" is logged, so the line names the address really used.
    if (auto p = build_listed(vendor, openrouter, client, cfg.api_key, model, base, ep, true)) {
        logger().info("Provider config \xE2\x80\x94 type: {}, model: {}, base_url: {}", vendor,
                      model, destination(*p));
        return p;
    }
    logger().info("Provider config \xE2\x80\x94 type: {}, model: {}, base_url: {}", vendor, model,
                  shown(base));
    logger().warn("Unknown provider '{}', falling back to Echo", vendor);
    return std::make_unique<EchoProvider>(*unknown_provider_notice(cfg));
}

std::optional<std::string> unknown_provider_notice(const config::Config& cfg) {
    if (cfg.api_key.empty()) return std::nullopt;
    for (std::string_view known : {"anthropic", "openai", "openrouter", "deepseek", "gemini",
                                   "zhipu", "minimax", "xiaomi", "auto"})
        if (cfg.provider == known) return std::nullopt;
    return fmt::format(
        "the provider '{}' is unknown (known: {}). Set `provider` (or ZORVINTA_PROVIDER) to one "
        "of them.",
        cfg.provider, kKnownProviders);
}

namespace {

// The primary provider as create_provider builds it, without its log lines or a client of its
// own (nothing is sent through it); none without a key or for an unknown vendor.
std::unique_ptr<LlmProvider> quiet_primary(const config::Config& cfg, const VendorEndpoints& ep) {
    if (cfg.api_key.empty()) return nullptr;
    const auto [vendor, openrouter, base] = primary_route(cfg, ep);
    if (vendor == "openai")
        return openai_like(nullptr, cfg.api_key, "", base,
                           openrouter ? std::optional<std::string>("openrouter") : std::nullopt);
    return build_listed(vendor, openrouter, nullptr, cfg.api_key, "", base, ep, false);
}

// The secondary provider as configured, with `key`.
std::unique_ptr<LlmProvider> build_secondary(const config::Config& cfg, const VendorEndpoints& ep,
                                             std::shared_ptr<platform::HttpClient> client,
                                             const std::string& key) {
    const std::string& vendor = *cfg.secondary_provider;
    const std::string model = cfg.secondary_model ? *cfg.secondary_model : first_model(cfg);
    const std::optional<std::string> configured =
        cfg.secondary_base_url ? cfg.secondary_base_url : cfg.base_url;
    const bool openrouter = is_openrouter(vendor, configured, key, ep.openrouter_host);
    std::optional<std::string> base = resolve_base(configured);
    if (openrouter && !base) base = ep.openrouter;
    std::unique_ptr<LlmProvider> p;
    if (vendor != "openai")
        p = build_listed(vendor, openrouter, client, key, model, base, ep, false);
    if (!p)
        p = openai_like(std::move(client), key, model, base,
                        openrouter ? std::optional<std::string>("openrouter") : std::nullopt);
    return p;
}

// Stands in for a secondary provider that has no key of its own and may not be given the main
// one: every call fails with the reason, and nothing is sent.
class UnkeyedProvider final : public LlmProvider {
  public:
    UnkeyedProvider(std::string name, std::string why)
        : name_(std::move(name)), why_(std::move(why)) {}
    std::string name() const override { return name_; }
    CreateResult create_message(ChatRequest, CancelFlag) const override {
        return err(LlmError::auth(why_, name_));
    }
    std::uint64_t context_window() const override { return 128000; }

  private:
    std::string name_, why_;
};

}  // namespace

std::optional<std::string> secondary_key_notice(const config::Config& cfg,
                                                const VendorEndpoints& ep) {
    if (!cfg.secondary_provider || cfg.secondary_api_key || cfg.api_key.empty())
        return std::nullopt;
    // The main key belongs to the main vendor at its host: it goes to the second service only
    // when that is the same vendor at the same address.
    auto second = build_secondary(cfg, ep, nullptr, cfg.api_key);
    auto main = quiet_primary(cfg, ep);
    if (main && main->name() == second->name() && !origin_of(raw_destination(*main)).empty() &&
        origin_of(raw_destination(*main)) == origin_of(raw_destination(*second)))
        return std::nullopt;
    return fmt::format(
        "the secondary provider ({} at {}) needs its own key: set secondary_api_key (or "
        "ZORVINTA_SECONDARY_API_KEY). The main key is sent only to the main provider's vendor at "
        "its own address.",
        *cfg.secondary_provider, destination(*second));
}

std::unique_ptr<LlmProvider> create_secondary_provider(const config::Config& cfg,
                                                       const VendorEndpoints& ep) {
    if (!cfg.secondary_provider) return create_provider(cfg, ep);
    const std::string& vendor = *cfg.secondary_provider;
    const std::string model = cfg.secondary_model ? *cfg.secondary_model : first_model(cfg);
    if (auto notice = secondary_key_notice(cfg, ep)) {
        logger().warn("Secondary provider ({}) not keyed: {}", vendor, *notice);
        return std::make_unique<UnkeyedProvider>(vendor, *notice);
    }
    auto p = build_secondary(cfg, ep, build_client(cfg, false),
                             cfg.secondary_api_key.value_or(cfg.api_key));
    logger().info("Creating secondary provider (type: {}, model: {}, base_url: {})", vendor, model,
                  destination(*p));
    return p;
}

}  // namespace zv::llm
