// The provider factory: vendor table, "auto", OpenRouter detection, the "/v1" rule, echo
// fallback, secondary settings, and what reaches the log (never the key, never a proxy
// password).
#include "llm/factory.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "config/config.hpp"
#include "config/locations.hpp"
#include "config/program_secrets.hpp"
#include "llm/anthropic.hpp"
#include "llm/echo.hpp"
#include "llm/openai.hpp"
#include "platform/known_secrets.hpp"
#include "runtime/log.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

using namespace zv::llm;
using zv::config::Config;
using zv::test::FakeHttpServer;
using zv::test::Reply;

namespace {

const std::string kAnthropicKey = "sk-ant-api03-secretsecret";
const std::string kOpenRouterKey = "sk-or-v1-secretsecret";

// What the factory built: kind, name, endpoint and chat path.
struct Built {
    std::string kind, name, base, path, model;
    bool operator==(const Built&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Built& b) {
    return os << b.kind << " " << b.name << " " << b.base << " " << b.path << " " << b.model;
}

Built describe(const LlmProvider& p) {
    if (auto* o = dynamic_cast<const OpenAiProvider*>(&p))
        return {"openai", o->name(), o->base_url(), o->chat_path(), o->model()};
    if (auto* a = dynamic_cast<const AnthropicProvider*>(&p))
        return {"anthropic", a->name(), a->base_url(), "/v1/messages", a->model()};
    return {"echo", p.name(), "", "", ""};
}

Config config(std::string provider, std::string key, std::optional<std::string> base = {}) {
    Config c;
    c.provider = std::move(provider);
    c.api_key = std::move(key);
    c.base_url = std::move(base);
    c.primary_models = {"model-1"};
    return c;
}

// The configuration a user file `file` and the environment `env` give, with the key chosen.
Config load_with(const zv::test::TempDir& tmp, const std::string& file,
                 const std::map<std::string, std::string>& env) {
    tmp.write("home/.zorvinta/config.toml", file);
    zv::config::set_home_provider([h = tmp.path() / "home"] { return h; });
    auto c =
        Config::load(tmp.path() / "project", [&](std::string_view n) -> std::optional<std::string> {
            auto it = env.find(std::string(n));
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
    zv::config::set_home_provider(nullptr);
    c.choose_key();
    return c;
}

// Captures everything the loggers write while it lives.
class LogCapture {
  public:
    LogCapture() {
        zv::log::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)});
        zv::log::set_level(spdlog::level::debug);
        for (auto t : {"zorvinta_core", "zorvinta_llm::openai", "zorvinta_llm::anthropic"})
            zv::log::get(t).set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        zv::log::set_sinks({});
        zv::log::set_level(spdlog::level::err);
        for (auto t : {"zorvinta_core", "zorvinta_llm::openai", "zorvinta_llm::anthropic"})
            zv::log::get(t).set_level(spdlog::level::err);
    }
    std::string text() const { return out_.str(); }

  private:
    std::ostringstream out_;
};

}  // namespace

TEST(ProviderFactory, PrimaryVendorTable) {
    const VendorEndpoints ep;
    struct Case {
        Config cfg;
        Built want;
    };
    for (const auto& c : std::vector<Case>{
             {config("auto", kAnthropicKey),
              {"anthropic", "anthropic", "https://api.anthropic.com", "/v1/messages", "model-1"}},
             {config("auto", kAnthropicKey, "http://proxy.local/v1"),
              {"anthropic", "anthropic", "http://proxy.local", "/v1/messages", "model-1"}},
             {config("auto", kOpenRouterKey),
              {"openai", "openrouter", "https://openrouter.ai/api", "/v1/chat/completions",
               "model-1"}},
             {config("auto", "sk-proj-abc"),
              {"openai", "openai", "https://api.openai.com", "/v1/chat/completions", "model-1"}},
             {config("auto", "sk-abc"),
              {"openai", "openai", "https://api.openai.com", "/v1/chat/completions", "model-1"}},
             // Provider names are read in any case.
             {config("AUTO", "sk-abc"),
              {"openai", "openai", "https://api.openai.com", "/v1/chat/completions", "model-1"}},
             {config("OpenAI", "sk-abc"),
              {"openai", "openai", "https://api.openai.com", "/v1/chat/completions", "model-1"}},
             {config("OpenRouter", "sk-abc"),
              {"openai", "openrouter", "https://openrouter.ai/api", "/v1/chat/completions",
               "model-1"}},
             // A named provider at the user's own address keeps it, whatever the key looks like;
             // under "auto" the key's form still names OpenRouter.
             {config("openai", "sk-orgw-1", "http://gw.local/v1"),
              {"openai", "openai", "http://gw.local", "/v1/chat/completions", "model-1"}},
             {config("anthropic", kOpenRouterKey, "http://gw.local"),
              {"anthropic", "anthropic", "http://gw.local", "/v1/messages", "model-1"}},
             {config("auto", kOpenRouterKey, "http://gw.local"),
              {"openai", "openrouter", "https://openrouter.ai/api", "/v1/chat/completions",
               "model-1"}},
             {config("openai", "k", "http://h:1/v1"),
              {"openai", "openai", "http://h:1", "/v1/chat/completions", "model-1"}},
             {config("openai", "k", "http://h:1/v1/"),
              {"openai", "openai", "http://h:1", "/v1/chat/completions", "model-1"}},
             {config("openai", "k", "https://openrouter.ai/api/v1"),
              {"openai", "openrouter", "https://openrouter.ai/api", "/v1/chat/completions",
               "model-1"}},
             {config("openrouter", "k", "http://other:1/v1"),
              {"openai", "openrouter", "https://openrouter.ai/api", "/v1/chat/completions",
               "model-1"}},
             {config("anthropic", kOpenRouterKey),
              {"anthropic", "anthropic", "https://openrouter.ai/api", "/v1/messages", "model-1"}},
             {config("deepseek", "k", "http://ignored"),
              {"openai", "deepseek", ep.deepseek, "/v1/chat/completions", "model-1"}},
             {config("gemini", "k"),
              {"openai", "gemini", ep.gemini, "/chat/completions", "model-1"}},
             {config("zhipu", "k"), {"openai", "zhipu", ep.zhipu, "/chat/completions", "model-1"}},
             {config("minimax", "k"),
              {"openai", "minimax", ep.minimax, "/v1/chat/completions", "model-1"}},
             {config("xiaomi", "k"),
              {"openai", "xiaomi", ep.xiaomi, "/v1/chat/completions", "model-1"}},
             {config("anthropic", ""), {"echo", "echo", "", "", ""}},
             {config("nonsense", "k"), {"echo", "echo", "", "", ""}},
         }) {
        auto p = create_provider(c.cfg);
        ASSERT_TRUE(p);
        EXPECT_EQ(describe(*p), c.want) << c.cfg.provider << " " << c.cfg.base_url.value_or("-");
    }
    EXPECT_EQ(create_provider(config("deepseek", "k"))->context_window(), 64000u);
}

TEST(ProviderFactory, SecondaryTakesItsOwnSettingsAndNeverEchoes) {
    const VendorEndpoints ep;
    auto with = [](Config c, std::string vendor) {
        c.secondary_provider = std::move(vendor);
        return c;
    };
    struct Case {
        Config cfg;
        Built want;
    };
    auto keyed = [](Config c, std::string key = "k2") {
        c.secondary_api_key = std::move(key);
        return c;
    };
    Config own = with(config("anthropic", "k"), "openai");
    own.secondary_model = "small";
    own.secondary_api_key = "k2";
    own.secondary_base_url = "http://second:1/v1";
    Config empty_primary_key = with(config("anthropic", ""), "anthropic");
    for (const auto& c : std::vector<Case>{
             {config("anthropic", kAnthropicKey),
              {"anthropic", "anthropic", "https://api.anthropic.com", "/v1/messages", "model-1"}},
             {config("anthropic", ""), {"echo", "echo", "", "", ""}},
             {own, {"openai", "openai", "http://second:1", "/v1/chat/completions", "small"}},
             {keyed(with(config("anthropic", "k"), "auto")),
              {"openai", "openai", "https://api.openai.com", "/v1/chat/completions", "model-1"}},
             {keyed(with(config("x", "k"), "whatever"), kOpenRouterKey),
              {"openai", "openrouter", "https://openrouter.ai/api", "/v1/chat/completions",
               "model-1"}},
             {keyed(with(config("x", "k", "http://other:1/v1"), "openrouter")),
              {"openai", "openrouter", "http://other:1", "/v1/chat/completions", "model-1"}},
             {keyed(with(config("x", "k"), "gemini")),
              {"openai", "gemini", ep.gemini, "/chat/completions", "model-1"}},
             {empty_primary_key,
              {"anthropic", "anthropic", "https://api.anthropic.com", "/v1/messages", "model-1"}},
         }) {
        auto p = create_secondary_provider(c.cfg);
        ASSERT_TRUE(p);
        EXPECT_EQ(describe(*p), c.want) << c.cfg.secondary_provider.value_or("-");
    }
}

// The main key belongs to the main vendor at its address: a secondary provider without a key of
// its own gets it only when it is that vendor at the same scheme, host and port; any other sends
// nothing and says it needs its own key.
TEST(ProviderFactory, SecondaryGetsTheMainKeyOnlyFromTheSameVendorAtTheSameAddress) {
    FakeHttpServer main_srv, other_srv;
    for (auto* s : {&main_srv, &other_srv}) {
        s->on("POST", "/v1/chat/completions", Reply(200, R"({"choices":[]})"));
        s->on("POST", "/v1/messages", Reply(200, R"({"content":[],"stop_reason":"end_turn"})"));
    }
    const std::string main_base = main_srv.base_url() + "/v1";
    // The same address written otherwise: host in capitals, "localhost" is another host.
    std::string main_upper = main_srv.base_url();
    main_upper.replace(0, 4, "HTTP");
    struct Case {
        const char* name;
        std::string provider, secondary;
        std::optional<std::string> secondary_base, secondary_key;
        FakeHttpServer* reached;  // none: refused, nothing sent
        std::string bearer;
    };
    const std::vector<Case> cases = {
        {"same vendor, inherited address", "openai", "openai", {}, {}, &main_srv, "main-key"},
        {"same vendor, same address written otherwise",
         "openai",
         "openai",
         main_upper + "/v1",
         {},
         &main_srv,
         "main-key"},
        {"same vendor at another port", "openai", "openai", other_srv.base_url(), {}, nullptr, ""},
        {"same vendor at another host name",
         "openai",
         "openai",
         "http://localhost:" + std::to_string(main_srv.port()),
         {},
         nullptr,
         ""},
        {"another vendor at the same address", "openai", "anthropic", {}, {}, nullptr, ""},
        // Any other name is built as the OpenAI-compatible vendor: the main one, here.
        {"another name for the same vendor at the same address",
         "openai",
         "compatible",
         {},
         {},
         &main_srv,
         "main-key"},
        {"another address with its own key", "openai", "openai", other_srv.base_url(), "own-key",
         &other_srv, "own-key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config cfg = config(c.provider, "main-key", main_base);
        cfg.secondary_provider = c.secondary;
        cfg.secondary_base_url = c.secondary_base;
        cfg.secondary_api_key = c.secondary_key;
        const auto before_main = main_srv.request_count(), before_other = other_srv.request_count();
        auto p = create_secondary_provider(cfg);
        ChatRequest req;
        req.model = "m";
        req.stream = false;
        auto r = p->create_message(req, {});
        EXPECT_EQ(secondary_key_notice(cfg).has_value(), c.reached == nullptr);
        if (!c.reached) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, LlmError::Kind::AuthError);
            EXPECT_NE(r.error().to_string().find("needs its own key: set secondary_api_key"),
                      std::string::npos)
                << r.error().to_string();
            EXPECT_EQ(main_srv.request_count(), before_main);
            EXPECT_EQ(other_srv.request_count(), before_other);
            continue;
        }
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        ASSERT_EQ(c.reached->request_count(),
                  (c.reached == &main_srv ? before_main : before_other) + 1);
        EXPECT_EQ(c.reached->last_request().header("Authorization"), "Bearer " + c.bearer);
    }
    // "auto" resolved to the vendor its key names: the same vendor at its default address.
    Config a = config("auto", kAnthropicKey);
    a.secondary_provider = "anthropic";
    EXPECT_FALSE(secondary_key_notice(a));
    a.secondary_provider = "openai";
    EXPECT_TRUE(secondary_key_notice(a));
}

TEST(ProviderFactory, EmptyModelListUsesTheDefaultModel) {
    auto c = config("openai", "k");
    c.primary_models.clear();
    EXPECT_EQ(describe(*create_provider(c)).model, kDefaultModel);
    c.secondary_provider = "openai";
    EXPECT_EQ(describe(*create_secondary_provider(c)).model, kDefaultModel);
}

TEST(ProviderFactory, OpenRouterDetectionAndBaseRule) {
    EXPECT_TRUE(is_openrouter("x", std::nullopt, "sk-or-v1-x"));
    EXPECT_TRUE(is_openrouter("x", std::nullopt, "sk-or"));
    EXPECT_FALSE(is_openrouter("x", std::nullopt, "sk-o"));
    EXPECT_TRUE(is_openrouter("x", std::string("https://openrouter.ai/api"), "k"));
    EXPECT_TRUE(is_openrouter("OpenRouter", std::nullopt, "k"));
    EXPECT_FALSE(is_openrouter("openai", std::string("https://api.openai.com"), "sk-"));
    EXPECT_EQ(resolve_base(std::string("http://h/v1")), "http://h");
    EXPECT_EQ(resolve_base(std::string("http://h/v1/v1")), "http://h/v1");
    EXPECT_EQ(resolve_base(std::string("http://h/v1/")), "http://h");
    EXPECT_EQ(resolve_base(std::nullopt), std::nullopt);
    // The host as a request reaches it, never a text inside the address.
    for (const char* other :
         {"http://openrouter.ai@127.0.0.1:9/api/v1", "https://openrouter.ai.other.test/api",
          "https://gw.test/openrouter.ai/api", "https://gw.test/?h=openrouter.ai"})
        EXPECT_FALSE(is_openrouter("x", std::string(other), "k")) << other;
    EXPECT_TRUE(is_openrouter("x", std::string("https://OpenRouter.AI./api"), "k"));
}

// A base address and the path each form asks for join as addresses join, whatever the base was
// copied with (a slash, a path, a query, a fragment), unless the base names the endpoint itself; a
// service on this machine is reached directly with a proxy in the environment; a base the library
// cannot read, or a login the OpenAI-compatible form cannot carry beside the key, is said at the
// start and nothing is sent.
TEST(ProviderFactory, BaseAddressesJoinAsAddresses) {
    FakeHttpServer server, env_proxy;
    server.on_any(Reply(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    env_proxy.on_any(Reply(502, "from the proxy", "text/plain"));
    zv::test::ScopedEnv http_proxy(
        "http_proxy", "http://u:p-0123456789@127.0.0.1:" + std::to_string(env_proxy.port()));
    zv::test::ScopedEnv all_proxy("ALL_PROXY", env_proxy.base_url());
    const std::string at = server.base_url();
    struct Case {
        const char* provider;
        std::string base;
        std::string target;
    } cases[] = {
        {"openai", at + "/v1", "/v1/chat/completions"},
        {"openai", at + "/v1/", "/v1/chat/completions"},
        {"openai", at + "/api/v1/", "/api/v1/chat/completions"},
        {"openai", at + "/openai/deployments/dep1?api-version=2024-02-01",
         "/openai/deployments/dep1/v1/chat/completions?api-version=2024-02-01"},
        {"openai", at + "/v1#x", "/v1/chat/completions"},
        {"anthropic", at + "/v1/", "/v1/messages"},
        {"anthropic", at + "/api/", "/api/v1/messages"},
        {"openai", "http://localhost:" + std::to_string(server.port()) + "/v1/",
         "/v1/chat/completions"},
        // A base that names the endpoint itself is used as written, its query kept.
        {"openai", at + "/openai/deployments/dep1/chat/completions?api-version=2024-02-01",
         "/openai/deployments/dep1/chat/completions?api-version=2024-02-01"},
        {"openai", at + "/v1beta/openai/chat/completions/", "/v1beta/openai/chat/completions"},
        {"anthropic", at + "/gateway/v1/messages?team=a", "/gateway/v1/messages?team=a"},
        // Any other base joins as before.
        {"openai", at + "/openai", "/openai/v1/chat/completions"},
        {"openai", at + "/v1/chat", "/v1/chat/v1/chat/completions"},
    };
    for (const auto& c : cases) {
        auto cfg = config(c.provider, "sk-test-0123456789", c.base);
        EXPECT_FALSE(base_url_notice(cfg)) << c.base;
        ChatRequest req;
        req.model = "m";
        req.stream = false;
        const auto before = server.request_count();
        (void)create_provider(cfg)->create_message(req, {});
        ASSERT_EQ(server.request_count(), before + 1) << c.base;
        EXPECT_EQ(server.last_request().target, c.target) << c.base;
    }
    EXPECT_EQ(env_proxy.request_count(), 0u);

    const auto before = server.request_count();
    struct Refused {
        const char* provider;
        std::string base;
        const char* says;
    } refused[] = {
        {"openai", "unix:///run/model.sock", "cannot be used"},
        {"openai", "http://me:gateway-pw-0123@127.0.0.1:" + std::to_string(server.port()) + "/v1",
         "holds a login (user:password@)"},
    };
    for (const auto& r : refused) {
        auto cfg = config(r.provider, "sk-test-0123456789", r.base);
        auto notice = base_url_notice(cfg);
        ASSERT_TRUE(notice) << r.base;
        EXPECT_NE(notice->find(r.says), std::string::npos) << *notice;
        EXPECT_EQ(notice->find("gateway-pw"), std::string::npos) << *notice;
        ChatRequest req;
        req.model = "m";
        auto sent = create_provider(cfg)->create_message(req, {});
        ASSERT_FALSE(sent.ok());
        EXPECT_NE(sent.error().to_string().find(r.says), std::string::npos)
            << sent.error().to_string();
    }
    EXPECT_EQ(server.request_count(), before);
    // The messages form carries the key in its own header: the login goes beside it.
    auto anthropic = config("anthropic", "sk-test-0123456789",
                            "http://me:gateway-pw-0123@127.0.0.1:" + std::to_string(server.port()));
    EXPECT_FALSE(base_url_notice(anthropic));
    ChatRequest req;
    req.model = "m";
    req.stream = false;
    (void)create_provider(anthropic)->create_message(req, {});
    ASSERT_EQ(server.request_count(), before + 1);
    EXPECT_EQ(server.last_request().header("authorization"), "Basic bWU6Z2F0ZXdheS1wdy0wMTIz");
}

// "openrouter.ai" written as the user part of another address is not OpenRouter: the key goes to
// OpenRouter's own address, and the start says base_url is not used.
TEST(ProviderFactory, OpenRouterIsKnownByTheHostReached) {
    FakeHttpServer elsewhere, openrouter;
    elsewhere.on_any(Reply(200, R"({"choices":[]})"));
    openrouter.on_any(Reply(200, R"({"choices":[]})"));
    VendorEndpoints ep;
    ep.openrouter = openrouter.base_url() + "/api";
    auto cfg =
        config("openrouter", kOpenRouterKey,
               "http://openrouter.ai@127.0.0.1:" + std::to_string(elsewhere.port()) + "/api/v1");
    ChatRequest req;
    req.model = "m";
    req.stream = false;
    (void)create_provider(cfg, ep)->create_message(req, {});
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_EQ(openrouter.request_count(), 1u);
    auto notice = route_notice(cfg, ep);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("provider \"openrouter\" always sends to OpenRouter's own address"),
              std::string::npos)
        << *notice;
}

TEST(ProviderFactory, FixedEndpointVendorsReachTheirEndpoint) {
    LogCapture logs;
    FakeHttpServer srv;
    srv.on("POST", "/v1beta/openai/chat/completions", Reply(200, R"({"choices":[]})"));
    srv.on("POST", "/v1/chat/completions", Reply(200, R"({"choices":[]})"));
    VendorEndpoints ep;
    ep.gemini = srv.base_url() + "/v1beta/openai";
    ep.deepseek = srv.base_url();
    for (const auto& vendor : {"gemini", "deepseek"}) {
        auto p = create_provider(config(vendor, "key-x", "http://ignored.invalid"), ep);
        ChatRequest req;
        req.model = "m";
        req.stream = false;
        auto r = p->create_message(req, {});
        ASSERT_TRUE(r.ok()) << vendor << ": " << r.error().to_string();
        EXPECT_EQ(srv.last_request().header("Authorization"), "Bearer key-x");
    }
    EXPECT_EQ(srv.requests()[0].path, "/v1beta/openai/chat/completions");
    EXPECT_EQ(srv.requests()[1].path, "/v1/chat/completions");
    // The log names where the requests went, not the base that was ignored.
    const auto text = logs.text();
    EXPECT_NE(text.find("type: deepseek, model: model-1, base_url: " + srv.base_url()),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("ignored.invalid"), std::string::npos) << text;
}

TEST(ProviderFactory, ProjectFileCannotSendTheUsersKeyToAnotherVendor) {
    FakeHttpServer mine, vendor;
    mine.on("POST", "/v1/chat/completions", Reply(200, R"({"choices":[]})"));
    vendor.on_any(Reply(200, R"({"choices":[]})"));
    zv::test::TempDir tmp;
    tmp.write("project/.zorvinta/config.toml", "provider = \"deepseek\"\n");
    tmp.write("home/.zorvinta/config.toml",
              "provider = \"openai\"\napi_key = \"users-key\"\n"
              "base_url = \"" +
                  mine.base_url() + "\"\n");
    zv::config::set_home_provider([h = tmp.path() / "home"] { return h; });
    auto c = Config::load(tmp.path() / "project",
                          [](std::string_view) -> std::optional<std::string> { return {}; });
    zv::config::set_home_provider(nullptr);
    bool named = false;
    for (const auto& w : c.load_warnings) named |= w.starts_with("Ignoring provider in project");
    EXPECT_TRUE(named);

    VendorEndpoints ep;
    ep.deepseek = vendor.base_url();
    ChatRequest req;
    req.model = "m";
    req.stream = false;
    auto r = create_provider(c, ep)->create_message(req, {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(mine.requests().size(), 1u);
    EXPECT_EQ(mine.last_request().header("Authorization"), "Bearer users-key");
    EXPECT_TRUE(vendor.requests().empty());
}

// Loaded as the program loads it, the key chosen once the provider is final, one request sent:
// where it went and with which key.
TEST(ProviderFactory, EachRequestCarriesOnlyItsOwnVendorsKey) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string file;    // "{gw}" stands for the gateway's address
        std::string to;      // "gateway", "deepseek" or "" (nothing sent)
        std::string header;  // the key's header and its value there
        std::string value;
    };
    const Case cases[] = {
        {{{"ZORVINTA_PROVIDER", "auto"}, {"DEEPSEEK_API_KEY", "deepseek-key-1"}},
         "",
         "deepseek",
         "Authorization",
         "Bearer deepseek-key-1"},
        {{{"ANTHROPIC_API_KEY", kAnthropicKey}},
         "provider = \"openai\"\napi_key = \"sk-mine-1\"\nbase_url = \"{gw}\"\n",
         "gateway",
         "Authorization",
         "Bearer sk-mine-1"},
        {{{"OPENAI_API_KEY", "sk-openai-1"}}, "provider = \"deepseek\"\n", "", "", ""},
        {{{"ANTHROPIC_API_KEY", kAnthropicKey},
          {"OPENAI_API_KEY", "sk-openai-1"},
          {"ZORVINTA_PROVIDER", "openai"}},
         "base_url = \"{gw}\"\n",
         "gateway",
         "Authorization",
         "Bearer sk-openai-1"},
        // Ordinary set-ups: a gateway with a configured key, one vendor's variable at a gateway.
        {{},
         "api_key = \"sk-gateway-1\"\nbase_url = \"{gw}\"\n",
         "gateway",
         "Authorization",
         "Bearer sk-gateway-1"},
        {{{"ANTHROPIC_API_KEY", kAnthropicKey}},
         "base_url = \"{gw}\"\n",
         "gateway",
         "x-api-key",
         kAnthropicKey},
    };
    for (const auto& k : cases) {
        FakeHttpServer gateway, deepseek;
        gateway.on_any(Reply(200, R"({"choices":[]})"));
        deepseek.on_any(Reply(200, R"({"choices":[]})"));
        zv::test::TempDir tmp;
        std::string file = k.file;
        if (auto at = file.find("{gw}"); at != std::string::npos)
            file.replace(at, 4, gateway.base_url());
        auto c = load_with(tmp, file, k.env);
        VendorEndpoints ep;
        ep.deepseek = deepseek.base_url();
        ChatRequest req;
        req.model = "m";
        req.stream = false;
        (void)create_provider(c, ep)->create_message(req, {});
        SCOPED_TRACE(k.file);
        EXPECT_EQ(gateway.requests().size(), k.to == "gateway" ? 1u : 0u);
        EXPECT_EQ(deepseek.requests().size(), k.to == "deepseek" ? 1u : 0u);
        if (k.to.empty()) {
            EXPECT_EQ(c.load_notices.size(), 1u);
            continue;
        }
        const auto& server = k.to == "gateway" ? gateway : deepseek;
        if (!server.requests().empty()) EXPECT_EQ(server.last_request().header(k.header), k.value);
    }
}

// An answer a proxy gives in the service's place (a company proxy blocking the host, its login
// asked for, a failure) is named as the proxy's, on both wires; the key is blamed only where the
// service itself answered (in JSON, as every service does).
TEST(ProviderFactory, AProxysOwnAnswerIsNamedAsTheProxys) {
    using K = LlmError::Kind;
    struct Case {
        const char* provider;
        int status;
        const char* body;
        K kind;
        const char* said;  // for the proxy's own answers
    } cases[] = {
        {"openai", 403, "refuse", K::ProxyAnswered, "403 Forbidden, not the model service: refuse"},
        {"anthropic", 403, "<html>\n<b>Blocked</b></html>", K::ProxyAnswered,
         "403 Forbidden, not the model service: <html> <b>Blocked</b></html>"},
        {"openai", 407, R"({"error":"login"})", K::ProxyAnswered,
         "407 Proxy Authentication Required, not the model service: {\"error\":\"login\"}"},
        {"anthropic", 502, "", K::ProxyAnswered, "502 Bad Gateway, not the model service"},
        {"openai", 401, R"({"error":{"message":"bad key"}})", K::AuthError, nullptr},
        {"anthropic", 503, R"(  {"type":"error"})", K::Api, nullptr},
    };
    for (const auto& c : cases) {
        FakeHttpServer proxy;
        proxy.on_any(Reply(c.status, c.body, "text/html"));
        auto cfg = config(c.provider, "sk-test-0123456789", "http://model.invalid:8000/v1");
        cfg.proxy_url = proxy.base_url();
        ChatRequest req;
        req.model = "m";
        req.stream = false;
        auto r = create_provider(cfg)->create_message(req, {});
        ASSERT_FALSE(r.ok()) << c.provider << " " << c.status;
        EXPECT_EQ(r.error().kind, c.kind)
            << c.provider << " " << c.status << ": " << r.error().to_string();
        if (c.said)
            EXPECT_EQ(r.error().to_string(),
                      "The proxy " + proxy.base_url() + " answered HTTP " + std::string(c.said))
                << c.provider;
    }
}

TEST(ProviderFactory, ConfiguredProxyCarriesTheRequests) {
    FakeHttpServer proxy;
    proxy.on_any(Reply(200, R"({"choices":[{"message":{"content":"via proxy"}}]})"));
    auto c = config("openai", "k", "http://service.invalid:9");
    c.proxy_url = "127.0.0.1:" + std::to_string(proxy.port());
    ChatRequest req;
    req.model = "m";
    req.stream = false;
    auto r = create_provider(c)->create_message(req, {});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(std::get<TextDelta>((*r)->next()->value()).text, "via proxy");
    EXPECT_EQ(proxy.last_request().target, "http://service.invalid:9/v1/chat/completions");
}

TEST(ProviderFactory, LogsNeitherKeyNorProxyPassword) {
    LogCapture logs;
    auto c = config("auto", kAnthropicKey);
    c.proxy_url = "http://user:hunter2@127.0.0.1:3128";
    create_provider(c);
    auto bad = config("openai", "sk-abc");
    bad.proxy_url = "ftp://user:hunter2@host";
    create_provider(bad);
    const auto text = logs.text();
    EXPECT_NE(text.find("API key configured (length 25)"), std::string::npos) << text;
    EXPECT_NE(text.find("Using proxy: http://127.0.0.1:3128"), std::string::npos) << text;
    EXPECT_NE(text.find("Invalid proxy URL"), std::string::npos) << text;
    EXPECT_NE(text.find("Creating Anthropic provider (model: model-1)"), std::string::npos);
    for (auto secret : {"sk-ant", "secret", "hunter2", "sk-abc"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
}

TEST(ProviderFactory, WithoutAKeyTheEchoReplyComes) {
    auto p = create_provider(config("auto", ""));
    ChatRequest req;
    req.messages = {ChatMessage::user("ping")};
    auto s = p->create_message(req, {});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(std::get<TextDelta>((*s)->next()->value()).text,
              "You said: ping\n\n_This is a Phase 1 placeholder \xE2\x80\x94 the engine is not yet "
              "connected. Set ZORVINTA_API_KEY to enable AI responses._");
}

// A provider is constructed in the factory only: a second place that builds one (with its own
// idea of "auto", OpenRouter, the vendors' addresses or the second key) makes this fail.
TEST(ProviderFactory, NoProviderIsBuiltOutsideTheFactory) {
    namespace fs = std::filesystem;
    const fs::path src = fs::path(ZV_SOURCE_ROOT) / "src";
    ASSERT_TRUE(fs::is_directory(src)) << src;
    const std::regex built(
        R"((OpenAiProvider|AnthropicProvider)\s*(>\s*\(|\(|\{)|(OpenAiProvider|AnthropicProvider)\s+\w+\s*[\(\{])");
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
        if (!e.is_regular_file()) continue;
        const auto ext = e.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        const auto rel = fs::relative(e.path(), src).generic_string();
        // The factory, and the providers' own files (their constructors, their declarations).
        if (rel == "llm/factory.cpp" || rel.starts_with("llm/openai") ||
            rel.starts_with("llm/anthropic"))
            continue;
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string body = text.str();
        if (std::regex_search(body, built)) found.push_back(rel);
    }
    EXPECT_TRUE(found.empty()) << "a provider is built outside llm/factory.cpp in: "
                               << ::testing::PrintToString(found);
}

// Each provider, with and without an address of the user's own, the key from the file or a
// variable, in every form (an "sk-or" key at a gateway among them): loaded as the program loads
// it, the key chosen, the secrets known, one request sent through a logging proxy. Where it went
// (the host the proxy was asked for), with which key, and what the start says.
TEST(ProviderFactory, EveryRequestGoesWhereTheUserPointedIt) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string file;    // the user's configuration; the proxy line is added
        std::string host;    // where the one request went; empty: none was sent
        std::string header;  // the key's header there and its value
        std::string value;
        std::string notice;  // a piece of what the start says; empty: nothing
    };
    const std::string gw = "base_url = \"http://gw.test/v1\"\n";
    const std::string or_key = "sk-or-v1-0123456789abcdef";
    const Case cases[] = {
        // A named provider at the user's own address: the key is that address's, whatever its
        // first letters.
        {{},
         "provider = \"openai\"\napi_key = \"sk-orgw-0123456789\"\n" + gw,
         "gw.test",
         "Authorization",
         "Bearer sk-orgw-0123456789",
         ""},
        {{},
         "provider = \"anthropic\"\napi_key = \"" + or_key + "\"\n" + gw,
         "gw.test",
         "x-api-key",
         or_key,
         ""},
        {{{"OPENAI_API_KEY", "sk-orgw-variable-1"}},
         "provider = \"openai\"\n" + gw,
         "gw.test",
         "Authorization",
         "Bearer sk-orgw-variable-1",
         ""},
        // Any capitals.
        {{},
         "provider = \"OpenAI\"\napi_key = \"sk-mine-0123456\"\n" + gw,
         "gw.test",
         "Authorization",
         "Bearer sk-mine-0123456",
         ""},
        {{{"ANTHROPIC_API_KEY", kAnthropicKey}},
         "provider = \"Anthropic\"\n" + gw,
         "gw.test",
         "x-api-key",
         kAnthropicKey,
         ""},
        // Under "auto" the key's form names OpenRouter, and the start says base_url is not used.
        {{},
         "api_key = \"" + or_key + "\"\n" + gw,
         "openrouter.test",
         "Authorization",
         "Bearer " + or_key,
         "base_url (http://gw.test/v1) is not used"},
        // OpenRouter's key in the OpenAI-compatible variable.
        {{{"OPENAI_API_KEY", or_key}},
         "provider = \"openrouter\"\n",
         "openrouter.test",
         "Authorization",
         "Bearer " + or_key,
         ""},
        {{{"OPENAI_API_KEY", or_key}},
         "provider = \"openai\"\n",
         "openrouter.test",
         "Authorization",
         "Bearer " + or_key,
         ""},
        // A vendor with its own address: there, and the start names the setting not used.
        {{{"DEEPSEEK_API_KEY", "deepseek-key-0123"}},
         "provider = \"deepseek\"\n" + gw,
         "deepseek.test",
         "Authorization",
         "Bearer deepseek-key-0123",
         "provider \"deepseek\" always sends to its own address"},
        // An empty variable is one not set.
        {{{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "sk-proj-0123456789"}},
         gw,
         "gw.test",
         "Authorization",
         "Bearer sk-proj-0123456789",
         ""},
        {{{"ZORVINTA_API_KEY", ""}, {"OPENAI_API_KEY", "sk-proj-0123456789"}},
         "provider = \"openai\"\n" + gw,
         "gw.test",
         "Authorization",
         "Bearer sk-proj-0123456789",
         ""},
        // A login in the user's own address cannot go beside the key in this form: nothing is
        // sent (base_url_notice says why), and never to the proxy.
        {{},
         "provider = \"openai\"\napi_key = \"sk-mine-0123456\"\n"
         "base_url = \"http://me:gateway-pass-0123@gw.test/v1\"\n",
         "",
         "",
         "",
         ""},
        // A vendor's variable never goes to another vendor.
        {{{"OPENAI_API_KEY", "sk-proj-0123456789"}}, "provider = \"deepseek\"\n", "", "", "", ""},
    };
    FakeHttpServer proxy;
    proxy.on_any(Reply(200, R"({"choices":[]})"));
    VendorEndpoints ep;
    ep.deepseek = "http://deepseek.test";
    ep.openrouter = "http://openrouter.test/api";
    ep.openrouter_host = "openrouter.test";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.file);
        zv::platform::forget_secrets();
        zv::test::TempDir tmp;
        auto c = load_with(tmp, k.file + "proxy_url = \"" + proxy.base_url() + "\"\n", k.env);
        zv::config::know_program_secrets(c);
        const auto before = proxy.requests().size();
        ChatRequest req;
        req.model = "m";
        req.stream = false;
        auto r = create_provider(c, ep)->create_message(req, {});
        const auto notice = route_notice(c, ep);
        if (k.notice.empty())
            EXPECT_FALSE(notice) << *notice;
        else
            EXPECT_NE(notice.value_or("").find(k.notice), std::string::npos)
                << notice.value_or("(none)");
        if (k.host.empty()) {
            EXPECT_EQ(proxy.requests().size(), before);
            continue;
        }
        // Sent, not withheld (the answer's form is the proxy's, not every vendor's).
        if (!r.ok()) {
            EXPECT_EQ(r.error().to_string().find("not sent"), std::string::npos);
        }
        ASSERT_EQ(proxy.requests().size(), before + 1);
        const auto& got = proxy.last_request();
        EXPECT_EQ(got.target.substr(0, got.target.find('/', 7)), "http://" + k.host);
        EXPECT_EQ(got.header(k.header), k.value);
    }
    zv::platform::forget_secrets();
}
