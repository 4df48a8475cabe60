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
#include "platform/url_server.hpp"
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
    // The user's no-proxy list also names the hosts the environment's proxy does not carry.
    o.no_proxy = cfg.no_proxy;
    if (cfg.proxy_url) {
        // An unreadable proxy stays the client's: its requests fail naming it, and none goes
        // around it.
        o.proxy = *cfg.proxy_url;
        auto url = platform::normalize_proxy_url(*cfg.proxy_url);
        if (url) {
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
    if (vendor == "openai") {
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
    // Read as the HTTP library that sends reads it; an address it reads apart from a browser
    // names no origin (and so matches none).
    auto read = platform::read_http_url(url);
    if (!read) return {};
    return read->scheme + "://" + read->host + ":" + read->port;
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

bool base_names_host(const std::optional<std::string>& base_url, std::string_view host) {
    if (!base_url || host.empty()) return false;
    // The host the request would reach, as the HTTP library reads it: a user part, a path or a
    // longer name that merely holds the text names another server.
    auto read = platform::read_http_url(*base_url);
    if (!read) return false;
    std::string_view reached = read->host;
    if (reached.ends_with('.')) reached.remove_suffix(1);
    return ieq(reached, host);
}

bool is_openrouter(std::string_view provider, const std::optional<std::string>& base_url,
                   std::string_view api_key, std::string_view openrouter_host) {
    if (api_key.size() >= 5 && starts_with(api_key, kOpenRouterKeyPrefix)) return true;
    if (base_names_host(base_url, openrouter_host)) return true;
    return ieq(provider, "openrouter");
}

std::optional<std::string> resolve_base(const std::optional<std::string>& base_url) {
    if (!base_url) return std::nullopt;
    return platform::trim_base_path(*base_url, "/v1");
}
namespace {

// Where one provider's requests go and with what: its vendor ("auto" read from the key), whether
// it is OpenRouter, the base address, the model and the key it may carry.
struct Route {
    std::string vendor;
    bool openrouter = false;
    std::optional<std::string> base;
    std::string model;
    std::string key;
    // The second service's own base as configured, which even a vendor with a fixed address
    // honours; none when it has none of its own.
    std::optional<std::string> own_base;
};

std::string vendor_from_key(std::string_view key) {
    return starts_with(key, kAnthropicKeyPrefix) ? "anthropic" : "openai";
}

// A provider name as the user may write it: any letter case.
std::string vendor_name(std::string_view provider) {
    std::string out(provider);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool has_base(const std::optional<std::string>& base) {
    return base && !base->empty();
}

// Whether OpenRouter is detected for a service. A vendor the user named together with an
// address of their own (a gateway, a company proxy) keeps that address whatever the key looks
// like: a key configured for the user's address is that address's. Under "auto", or with the
// name "openrouter", the key's form is read as ever.
bool detects_openrouter(std::string_view provider, std::string_view vendor,
                        const std::optional<std::string>& base, std::string_view key,
                        const VendorEndpoints& ep, bool from_auto = false) {
    const std::string named = from_auto ? std::string("auto") : vendor_name(provider);
    if (named != "auto" && named != "openrouter" && has_base(base))
        return base_names_host(base, ep.openrouter_host);
    return is_openrouter(vendor, base, key, ep.openrouter_host);
}

Route main_route(const config::Config& cfg, const VendorEndpoints& ep) {
    Route r;
    r.vendor = vendor_name(cfg.provider);
    if (r.vendor == "auto") r.vendor = vendor_from_key(cfg.api_key);
    r.openrouter = detects_openrouter(cfg.provider, r.vendor, cfg.base_url, cfg.api_key, ep,
                                      cfg.provider_from_auto);
    r.base = resolve_base(cfg.base_url);
    if (r.openrouter && !base_names_host(cfg.base_url, ep.openrouter_host)) r.base = ep.openrouter;
    r.model = first_model(cfg);
    r.key = cfg.api_key;
    return r;
}

// The second service as configured, with `key`. "auto" is read from the key it would carry, as
// for the main one: an Anthropic key never goes out in OpenAI's wire to OpenAI's address.
Route second_route(const config::Config& cfg, const VendorEndpoints& ep, std::string key) {
    Route r;
    r.vendor = vendor_name(*cfg.secondary_provider);
    if (r.vendor == "auto") r.vendor = vendor_from_key(key);
    const std::optional<std::string> configured =
        cfg.secondary_base_url ? cfg.secondary_base_url : cfg.base_url;
    r.openrouter = detects_openrouter(*cfg.secondary_provider, r.vendor, configured, key, ep);
    r.base = resolve_base(configured);
    if (r.openrouter && !r.base) r.base = ep.openrouter;
    if (cfg.secondary_base_url && !cfg.secondary_base_url->empty())
        r.own_base = cfg.secondary_base_url;
    r.model = cfg.secondary_model ? *cfg.secondary_model : first_model(cfg);
    r.key = std::move(key);
    return r;
}

// The provider a route names; nullptr for a vendor not listed (the main service's echo). The
// second service's unlisted names speak OpenAI's wire at its base.
std::unique_ptr<LlmProvider> construct(const Route& r, const VendorEndpoints& ep,
                                       std::shared_ptr<platform::HttpClient> client, bool second,
                                       bool announce) {
    if (!second)
        return build_listed(r.vendor, r.openrouter, std::move(client), r.key, r.model, r.base, ep,
                            announce);
    // A fixed-address vendor at the second service's own base: that base, not the vendor's.
    // Those whose chat path holds "/v1" lose it from the base, as every other base does.
    VendorEndpoints at = ep;
    if (r.own_base && r.base) {
        at.deepseek = at.minimax = at.xiaomi = *r.base;
        at.gemini = at.zhipu = *r.own_base;
    }
    auto p = build_listed(r.vendor, r.openrouter, client, r.key, r.model, r.base, at, false);
    if (!p)
        p = openai_like(std::move(client), r.key, r.model, r.base,
                        r.openrouter ? std::optional<std::string>("openrouter") : std::nullopt);
    return p;
}

// Stands in for a provider that may not send: every call fails with the reason, and nothing is
// sent (a second service without a key of its own that may not carry the main one).
class UnkeyedProvider final : public LlmProvider {
  public:
    // `unusable_address`: nothing is sent because the address cannot be used (not a key's fault).
    UnkeyedProvider(std::string name, std::string why, bool unusable_address = false)
        : name_(std::move(name)), why_(std::move(why)), unusable_address_(unusable_address) {}
    std::string name() const override { return name_; }
    CreateResult create_message(ChatRequest, CancelFlag) const override {
        if (unusable_address_) return err(LlmError::withheld(why_));
        return err(LlmError::auth(why_, name_));
    }
    std::uint64_t context_window() const override { return 128000; }

  private:
    std::string name_, why_;
    bool unusable_address_ = false;
};

}  // namespace

std::optional<std::string> unknown_provider_notice(const config::Config& cfg) {
    if (cfg.api_key.empty()) return std::nullopt;
    for (std::string_view known : {"anthropic", "openai", "openrouter", "deepseek", "gemini",
                                   "zhipu", "minimax", "xiaomi", "auto"})
        if (vendor_name(cfg.provider) == known) return std::nullopt;
    return fmt::format(
        "the provider '{}' is unknown (known: {}). Set `provider` (or ZORVINTA_PROVIDER) to one "
        "of them.",
        cfg.provider, kKnownProviders);
}

std::optional<std::string> secondary_key_notice(const config::Config& cfg,
                                                const VendorEndpoints& ep) {
    if (!cfg.secondary_provider || cfg.secondary_api_key || cfg.api_key.empty())
        return std::nullopt;
    // The main key belongs to the main vendor at its host: it goes to the second service only
    // when that is the same vendor at the same address.
    auto second = construct(second_route(cfg, ep, cfg.api_key), ep, nullptr, true, false);
    auto main = construct(main_route(cfg, ep), ep, nullptr, false, false);
    if (main && main->name() == second->name() && !origin_of(raw_destination(*main)).empty() &&
        origin_of(raw_destination(*main)) == origin_of(raw_destination(*second)))
        return std::nullopt;
    return fmt::format(
        "the secondary provider ({} at {}) needs its own key: set secondary_api_key (or "
        "ZORVINTA_SECONDARY_API_KEY). The main key is sent only to the main provider's vendor at "
        "its own address.",
        *cfg.secondary_provider, destination(*second));
}

std::optional<std::string> route_notice(const config::Config& cfg, const VendorEndpoints& ep) {
    if (cfg.api_key.empty() || !has_base(cfg.base_url)) return std::nullopt;
    auto route = main_route(cfg, ep);
    auto p = construct(route, ep, nullptr, false, false);
    if (!p) return std::nullopt;
    const std::string to = raw_destination(*p);
    if (to == resolve_base(cfg.base_url) ||
        (!origin_of(to).empty() && origin_of(to) == origin_of(*cfg.base_url)))
        return std::nullopt;
    std::string why;
    if (vendor_name(cfg.provider) == "openrouter")
        why = "provider \"openrouter\" always sends to OpenRouter's own address";
    else if (route.openrouter)
        why = fmt::format(
            "provider is \"auto\" and the key begins with \"{}\", OpenRouter's form, so the key "
            "is taken for OpenRouter's",
            kOpenRouterKeyPrefix);
    else
        why = fmt::format("provider \"{}\" always sends to its own address", route.vendor);
    return fmt::format(
        "The configured base_url ({}) is not used: {}. Requests go to {}. To send them to "
        "base_url, set "
        "`provider` (or ZORVINTA_PROVIDER) to the kind of service it serves (\"openai\" or "
        "\"anthropic\").",
        platform::redact_url(*cfg.base_url), why, platform::redact_url(to));
}

namespace {

// Why the address a built provider sends to cannot be used, none when it can. `setting` names
// where it was configured.
std::optional<std::string> address_problem(const LlmProvider& p, const std::string& setting) {
    const std::string to = raw_destination(p);
    if (to.empty()) return std::nullopt;
    auto read = platform::read_http_url(to);
    if (!read)
        return fmt::format(
            "The configured {} ({}) cannot be used: {}. Set it to the service's http:// or "
            "https:// address; nothing is sent until then.",
            setting, platform::redact_url(to), read.error());
    if (read->has_userinfo && dynamic_cast<const OpenAiProvider*>(&p))
        return fmt::format(
            "The configured {} ({}) holds a login (user:password@), which requests in the "
            "OpenAI-compatible form cannot carry: their Authorization header carries the API key. "
            "Take the login out of {}; nothing is sent until then.",
            setting, platform::redact_url(to), setting);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> base_url_notice(const config::Config& cfg, Service service,
                                           const VendorEndpoints& ep) {
    if (cfg.api_key.empty() && !(service == Service::Second && cfg.secondary_api_key))
        return std::nullopt;
    if (service == Service::Second && cfg.secondary_provider) {
        if (secondary_key_notice(cfg, ep)) return std::nullopt;
        auto route = second_route(cfg, ep, cfg.secondary_api_key.value_or(cfg.api_key));
        auto p = construct(route, ep, nullptr, true, false);
        if (!p) return std::nullopt;
        return address_problem(*p, cfg.secondary_base_url ? "secondary_base_url" : "base_url");
    }
    if (!has_base(cfg.base_url)) return std::nullopt;
    auto p = construct(main_route(cfg, ep), ep, nullptr, false, false);
    if (!p) return std::nullopt;
    return address_problem(*p, "base_url");
}

std::optional<std::string> proxy_problem(const config::Config& cfg) {
    if (!cfg.proxy_url || cfg.proxy_url->empty()) return std::nullopt;
    auto url = platform::normalize_proxy_url(*cfg.proxy_url);
    if (url) return std::nullopt;
    return fmt::format("invalid proxy URL '{}': {}", platform::redact_url(*cfg.proxy_url),
                       url.error().message);
}

std::unique_ptr<LlmProvider> build_provider(const config::Config& cfg, Service service,
                                            const std::optional<std::string>& model,
                                            const VendorEndpoints& ep) {
    if (service == Service::Second && cfg.secondary_provider) {
        const std::string& vendor = *cfg.secondary_provider;
        if (auto notice = secondary_key_notice(cfg, ep)) {
            logger().warn("Secondary provider ({}) not keyed: {}", vendor, *notice);
            return std::make_unique<UnkeyedProvider>(vendor, *notice);
        }
        if (auto notice = base_url_notice(cfg, Service::Second, ep)) {
            logger().warn("Secondary provider ({}) not started: {}", vendor, *notice);
            return std::make_unique<UnkeyedProvider>(vendor, *notice, true);
        }
        auto route = second_route(cfg, ep, cfg.secondary_api_key.value_or(cfg.api_key));
        if (model && !model->empty()) route.model = *model;
        auto p = construct(route, ep, build_client(cfg, false), true, false);
        logger().info("Creating secondary provider (type: {}, model: {}, base_url: {})", vendor,
                      route.model, destination(*p));
        return p;
    }
    // The main service, and the second one when none is configured.
    auto client = build_client(cfg, true);
    if (cfg.api_key.empty()) {
        // Every provider the program makes comes here: said once.
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            logger().warn("No API key configured \xE2\x80\x94 using EchoProvider fallback");
        return std::make_unique<EchoProvider>();
    }
    logger().info("API key configured (length {})", cfg.api_key.size());
    auto route = main_route(cfg, ep);
    if (model && !model->empty()) route.model = *model;
    if (auto notice = base_url_notice(cfg, Service::Main, ep)) {
        logger().warn("Provider ({}) not started: {}", route.vendor, *notice);
        return std::make_unique<UnkeyedProvider>(route.vendor, *notice, true);
    }
    // Built before "Provider config" is logged, so the line names the address really used.
    if (auto p = construct(route, ep, client, false, true)) {
        logger().info("Provider config \xE2\x80\x94 type: {}, model: {}, base_url: {}",
                      route.vendor, route.model, destination(*p));
        return p;
    }
    logger().info("Provider config \xE2\x80\x94 type: {}, model: {}, base_url: {}", route.vendor,
                  route.model, shown(route.base));
    logger().warn("Unknown provider '{}', falling back to Echo", route.vendor);
    return std::make_unique<EchoProvider>(*unknown_provider_notice(cfg));
}

std::unique_ptr<LlmProvider> create_provider(const config::Config& cfg, const VendorEndpoints& ep) {
    return build_provider(cfg, Service::Main, std::nullopt, ep);
}

std::unique_ptr<LlmProvider> create_secondary_provider(const config::Config& cfg,
                                                       const VendorEndpoints& ep) {
    return build_provider(cfg, Service::Second, std::nullopt, ep);
}

}  // namespace zv::llm
