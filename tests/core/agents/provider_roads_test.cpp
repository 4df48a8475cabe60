// Every road that builds a model provider (the main turn, the second service, and the sub-agent
// runs: foreground and background agents, skills run as agents, governance workers, `/agent run`,
// all from the engine's settings) sends each request where the key belongs: the address, the wire
// and the key header the rule gives, and nothing to a second service that may not carry the main
// key.
#include <gtest/gtest.h>

#include "../engine_fixture.hpp"
#include "config/config.hpp"
#include "core/agents/subagent.hpp"
#include "llm/anthropic.hpp"
#include "llm/factory.hpp"
#include "llm/openai.hpp"
#include "support/fake_http_server.hpp"

namespace zv::core::test {
namespace provider_roads {

using zv::test::FakeHttpServer;
using zv::test::Reply;

const std::string kAnthropicKey = "sk-ant-api03-ROADKEYanthropic0123456789";
const std::string kOpenRouterKey = "sk-or-v1-ROADKEYopenrouter0123456789";
const std::string kOpenAiKey = "sk-proj-ROADKEYopenai0123456789";
const std::string kSecondKey = "sk-second-ROADKEYsecond0123456789";

// What one road's request should look like; `server` none: refused, nothing sent anywhere.
struct Want {
    FakeHttpServer* server = nullptr;
    std::string path;
    bool anthropic = false;  // the messages wire with x-api-key, else chat completions + Bearer
    std::string key;
};

enum class Road { Main, Second, AgentOwnModel, AgentNoModel };
constexpr Road kRoads[] = {Road::Main, Road::Second, Road::AgentOwnModel, Road::AgentNoModel};
const char* road_name(Road r) {
    switch (r) {
        case Road::Main:
            return "main";
        case Road::Second:
            return "second";
        case Road::AgentOwnModel:
            return "agent with its own model";
        case Road::AgentNoModel:
            return "agent without a model";
    }
    return "?";
}

TEST(ProviderRoads, EveryRoadSendsEachKeyOnlyWhereItBelongs) {
    FakeHttpServer a, b;
    for (auto* s : {&a, &b}) s->on_any(Reply(200, R"({"choices":[]})"));
    llm::VendorEndpoints ep;
    ep.openrouter = b.base_url() + "/api";
    ep.deepseek = "http://127.0.0.1:9";  // the vendor's own address: never reached here

    auto base = [](const std::string& provider, const std::string& key, std::string url) {
        config::Config c = config::Config::defaults();
        c.provider = provider;
        c.api_key = key;
        c.base_url = std::move(url);
        c.primary_models = {"main-model"};
        return c;
    };
    struct Row {
        const char* name;
        config::Config cfg;
        Want main, second, own_model, no_model;
    };
    std::vector<Row> rows;
    {
        auto c = base("auto", kAnthropicKey, a.base_url());
        Want w{&a, "/v1/messages", true, kAnthropicKey};
        rows.push_back({"auto with an Anthropic key", c, w, w, w, w});
    }
    {
        auto c = base("openrouter", kOpenRouterKey, "http://elsewhere.invalid/v1");
        Want w{&b, "/api/v1/chat/completions", false, kOpenRouterKey};
        rows.push_back({"openrouter", c, w, w, w, w});
    }
    {
        auto c = base("openai", kOpenAiKey, a.base_url() + "/v1");
        Want w{&a, "/v1/chat/completions", false, kOpenAiKey};
        rows.push_back({"openai", c, w, w, w, w});
    }
    {
        auto c = base("openai", kOpenAiKey, a.base_url() + "/v1");
        c.secondary_provider = "anthropic";
        c.secondary_model = "second-model";
        c.secondary_base_url = b.base_url();
        c.secondary_api_key = kSecondKey;
        Want main{&a, "/v1/chat/completions", false, kOpenAiKey};
        Want second{&b, "/v1/messages", true, kSecondKey};
        rows.push_back({"a second service of another vendor with its own key", c, main, second,
                        main, second});
        c.secondary_api_key.reset();
        rows.push_back({"a second service of another vendor without a key of its own", c, main,
                        Want{}, main, Want{}});
    }
    {
        auto c = base("openai", kOpenAiKey, a.base_url() + "/v1");
        c.secondary_provider = "deepseek";
        c.secondary_model = "second-model";
        c.secondary_base_url = b.base_url() + "/v1";
        Want main{&a, "/v1/chat/completions", false, kOpenAiKey};
        rows.push_back({"a deepseek second service at its own address, no key of its own", c,
                        main, Want{}, main, Want{}});
        c.secondary_api_key = kSecondKey;
        Want second{&b, "/v1/chat/completions", false, kSecondKey};
        rows.push_back({"a deepseek second service at its own address with its key", c, main,
                        second, main, second});
    }

    for (const auto& row : rows) {
        // The engine's copies of the settings, as every sub-agent road reads them (foreground
        // and background agents, skills, workers).
        EngineHarness h([&](EngineSetup& s) {
            s.provider_name = row.cfg.provider;
            s.api_key = row.cfg.api_key;
            s.base_url = row.cfg.base_url;
            s.model = "main-model";
            s.secondary_model = row.cfg.secondary_model;
            s.config = row.cfg;
        });
        const ModelSettings models = h.engine->model_settings();
        for (Road road : kRoads) {
            SCOPED_TRACE(std::string(row.name) + " / " + road_name(road));
            std::shared_ptr<const llm::LlmProvider> p;
            Want want;
            if (road == Road::Main) {
                p = llm::create_provider(row.cfg, ep);
                want = row.main;
            } else if (road == Road::Second) {
                p = llm::create_secondary_provider(row.cfg, ep);
                want = row.second;
            } else {
                agent::AgentDef def{"explore", "", "", std::nullopt, std::nullopt, false};
                if (road == Road::AgentOwnModel) def.model = "agent-model";
                auto built = subagent_provider(subagent_provider_settings(models, def), ep);
                ASSERT_TRUE(built) << built.error();
                p = *built;
                want = road == Road::AgentOwnModel ? row.own_model : row.no_model;
            }
            const auto before_a = a.request_count(), before_b = b.request_count();
            llm::ChatRequest req;
            req.model = "m";
            req.stream = false;
            req.messages = {llm::ChatMessage::user("hi")};
            auto r = p->create_message(req, {});
            if (!want.server) {
                ASSERT_FALSE(r.ok());
                EXPECT_NE(r.error().to_string().find("needs its own key"), std::string::npos)
                    << r.error().to_string();
                EXPECT_EQ(a.request_count(), before_a);
                EXPECT_EQ(b.request_count(), before_b);
                continue;
            }
            FakeHttpServer* other = want.server == &a ? &b : &a;
            ASSERT_EQ(want.server->request_count(), (want.server == &a ? before_a : before_b) + 1);
            EXPECT_EQ(other->request_count(), other == &a ? before_a : before_b);
            auto got = want.server->last_request();
            EXPECT_EQ(got.path, want.path);
            if (want.anthropic) {
                EXPECT_EQ(got.header("x-api-key"), want.key);
                EXPECT_FALSE(got.has_header("Authorization"));
            } else {
                EXPECT_EQ(got.header("Authorization"), "Bearer " + want.key);
                EXPECT_FALSE(got.has_header("x-api-key"));
            }
        }
    }
}

// The vendors' own addresses, where a real vendor cannot be reached: a sub-agent on the main
// service goes where the main provider goes.
TEST(ProviderRoads, VendorAddressesAreTheMainProvidersOnEveryRoad) {
    auto address = [](const llm::LlmProvider& p) -> std::string {
        if (auto* o = dynamic_cast<const llm::OpenAiProvider*>(&p)) return o->base_url();
        if (auto* an = dynamic_cast<const llm::AnthropicProvider*>(&p)) return an->base_url();
        return "echo";
    };
    for (auto [provider, key, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"auto", kAnthropicKey, "https://api.anthropic.com"},
             {"openrouter", kOpenRouterKey, "https://openrouter.ai/api"},
             {"auto", kOpenRouterKey, "https://openrouter.ai/api"},
             {"deepseek", "sk-deepseekkey0123", "https://api.deepseek.com"},
         }) {
        SCOPED_TRACE(provider + " " + key.substr(0, 6));
        ModelSettings m;
        m.provider = provider;
        m.api_key = key;
        m.model = "m";
        config::Config c = config::Config::defaults();
        c.provider = provider;
        c.api_key = key;
        EXPECT_EQ(address(*llm::create_provider(c)), want);
        agent::AgentDef def{"explore", "", "", std::nullopt, std::nullopt, false};
        auto p = subagent_provider(subagent_provider_settings(m, def));
        ASSERT_TRUE(p);
        EXPECT_EQ(address(**p), want);
    }
}

}  // namespace provider_roads
}  // namespace zv::core::test
