// The door to the model services: a key planted in any text a request carries reaches neither
// provider's service, raw or encoded, while the rest of the request goes as it was; the HTTP
// client sends nothing that still holds one; a service's error quoting the key shows it redacted.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/known_secrets.hpp"
#include "provider_test_util.hpp"
#include "support/encodings.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace zv::llm::test {
namespace {

using nlohmann::json;
using zv::test::base64;
using zv::test::FakeHttpServer;
using zv::test::Reply;
using zv::test::ScopedEnv;

const std::string kKey = "sk-DOORKEY_7f3a9c1e5b2d8h4k";

std::string reversed(std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
}
std::string hex(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
}
std::string percent(std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("%{:02X}", c);
    return out;
}

// Whether `body` carries the key in a form the README lists: raw, without its prefix, in other
// case, backwards, as hex, or in base64 at any of the three alignments (its middle, which does
// not depend on what stands around it).
std::string leak_in(const std::string& body) {
    std::string lower = body, key_lower = kKey;
    for (auto* s : {&lower, &key_lower})
        std::transform(s->begin(), s->end(), s->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find(key_lower.substr(3)) != std::string::npos) return "raw";
    if (lower.find(reversed(key_lower).substr(0, 20)) != std::string::npos) return "reversed";
    if (lower.find(hex(kKey.substr(3))) != std::string::npos) return "hex";
    for (std::string pad : {"", "a", "ab"}) {
        auto b = base64(pad + kKey);
        if (body.find(b.substr(4, b.size() - 8)) != std::string::npos) return "base64";
    }
    return {};
}

struct Field {
    const char* name;
    std::function<void(ChatRequest&, const std::string&)> plant;
    bool every_service_sends_it = true;  // false: the messages service has no place for it
};

// Every text of a request, each with the planted text and a word that must still arrive.
std::vector<Field> request_fields() {
    auto msg = [](ChatRole role) {
        return [role](ChatRequest& r, const std::string& t) {
            r.messages.push_back(ChatMessage::make(role, "KEPT " + t));
        };
    };
    auto tool = [](std::function<void(ToolDefinition&, const std::string&)> f) {
        return [f](ChatRequest& r, const std::string& t) {
            ToolDefinition d{"probe", "KEPT", json{{"type", "object"}}};
            f(d, t);
            r.tools = std::vector<ToolDefinition>{d};
        };
    };
    auto call = [](std::function<void(ToolCall&, const std::string&)> f) {
        return [f](ChatRequest& r, const std::string& t) {
            ToolCall c{"call_1", "function", {"exec_shell", R"({"command":"KEPT"})"}};
            f(c, t);
            auto a = ChatMessage::assistant("");
            a.tool_calls = std::vector<ToolCall>{c};
            r.messages.push_back(a);
            r.messages.push_back(ChatMessage::tool(c.id, "KEPT"));
        };
    };
    return {
        {"user message", msg(ChatRole::User)},
        {"assistant message", msg(ChatRole::Assistant)},
        {"system message (a notice)", msg(ChatRole::System)},
        {"tool result",
         [](ChatRequest& r, const std::string& t) {
             auto a = ChatMessage::assistant("");
             a.tool_calls = std::vector<ToolCall>{{"call_1", "function", {"read_file", "{}"}}};
             r.messages.push_back(a);
             r.messages.push_back(ChatMessage::tool("call_1", "KEPT " + t));
         }},
        {"reasoning",
         [](ChatRequest& r, const std::string& t) {
             auto a = ChatMessage::assistant("KEPT");
             a.reasoning_content = "thinking " + t;
             r.messages.push_back(a);
         },
         false},
        {"tool call arguments", call([](ToolCall& c, const std::string& t) {
             c.function.arguments = json{{"command", "KEPT echo " + t}}.dump();
         })},
        // The messages service takes arguments as a JSON value: text that is none is not sent.
        {"tool call arguments that are no JSON",
         call([](ToolCall& c, const std::string& t) { c.function.arguments = "KEPT " + t; }),
         false},
        {"system prompt",
         [](ChatRequest& r, const std::string& t) { r.system_prompt = "KEPT " + t; }},
        {"scope prompt",
         [](ChatRequest& r, const std::string& t) { r.scope_prompt = "KEPT " + t; }},
        {"context prompt",
         [](ChatRequest& r, const std::string& t) { r.context_prompt = "KEPT " + t; }},
        {"tool description",
         tool([](ToolDefinition& d, const std::string& t) { d.description = "KEPT " + t; })},
        {"tool schema description", tool([](ToolDefinition& d, const std::string& t) {
             d.input_schema["properties"]["x"] = {{"type", "string"}, {"description", t}};
         })},
        {"tool schema enum", tool([](ToolDefinition& d, const std::string& t) {
             d.input_schema["properties"]["x"] = {{"type", "string"}, {"enum", {t, "b"}}};
         })},
        {"tool schema property name", tool([](ToolDefinition& d, const std::string& t) {
             d.input_schema["properties"][t] = {{"type", "string"}};
         })},
    };
}

std::vector<std::pair<std::string, std::string>> planted_forms() {
    return {{"plain", "use " + kKey + " now"},
            {"base64", "blob " + base64("token=" + kKey)},
            {"backwards", "x " + reversed(kKey) + " y"},
            {"hex", "0x" + hex(kKey)},
            {"percent-encoded", "q=" + percent(kKey)},
            {"upper case", [] {
                 std::string u = kKey;
                 for (auto& c : u)
                     c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                 return "KEY " + u;
             }()}};
}

struct Service {
    const char* name;
    std::function<std::unique_ptr<LlmProvider>(const std::string& base)> make;
    std::string answer;
};

std::vector<Service> services() {
    return {
        {"chat completions",
         [](const std::string& base) {
             return std::make_unique<OpenAiProvider>(http(), "sk-other-service-key-0000", "m",
                                                     base);
         },
         R"({"choices":[{"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})"},
        {"messages",
         [](const std::string& base) {
             return std::make_unique<AnthropicProvider>(http(), "sk-other-service-key-0000", "m",
                                                        base);
         },
         R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})"},
    };
}

TEST(RequestDoor, NoTextOfARequestCarriesTheKeyToEitherService) {
    ScopedEnv env("ZORVINTA_API_KEY", kKey);
    platform::forget_secrets();
    const auto services_list = services();
    for (const auto& service : services_list) {
        FakeHttpServer server;
        server.on_any(Reply(200, service.answer));
        auto provider = service.make(server.base_url());
        std::size_t sent = 0;
        for (const auto& field : request_fields()) {
            for (const auto& [form, text] : planted_forms()) {
                SCOPED_TRACE(fmt::format("{}: {} ({})", service.name, field.name, form));
                ChatRequest req;
                req.model = "m";
                req.stream = false;
                req.messages.push_back(ChatMessage::user("start"));
                field.plant(req, text);
                // The caller's own history is not changed by what the door takes out.
                const auto before = req.messages;
                auto created = provider->create_message(req, CancelFlag());
                ASSERT_TRUE(created.ok()) << created.error().to_string();
                read_all(**created);
                ASSERT_EQ(server.request_count(), ++sent);
                const auto body = server.last_request().body;
                EXPECT_EQ(leak_in(body), "") << body;
                if (field.every_service_sends_it || &service == &services_list.front())
                    EXPECT_NE(body.find("[redacted"), std::string::npos) << body;
                EXPECT_NE(body.find("KEPT"), std::string::npos) << body;
                EXPECT_TRUE(json::accept(body)) << body;
                for (std::size_t i = 0; i < before.size(); ++i)
                    EXPECT_EQ(before[i].content, req.messages[i].content);
            }
        }
    }
    platform::forget_secrets();
}

// A clean request goes as it was written: nothing of it is touched.
TEST(RequestDoor, ACleanRequestIsSentUnchanged) {
    ScopedEnv env("ZORVINTA_API_KEY", kKey);
    platform::forget_secrets();
    FakeHttpServer server;
    server.on_any(Reply(200, services()[0].answer));
    auto provider = services()[0].make(server.base_url());
    ChatRequest req;
    req.model = "m";
    req.stream = false;
    req.system_prompt = "sk- is how keys start; deadbeef00112233";
    req.messages.push_back(ChatMessage::user("hello sk-other-value"));
    auto created = provider->create_message(req, CancelFlag());
    ASSERT_TRUE(created.ok());
    const auto body = server.last_request().body;
    EXPECT_EQ(body.find("[redacted"), std::string::npos) << body;
    EXPECT_NE(body.find("hello sk-other-value"), std::string::npos) << body;
    platform::forget_secrets();
}

// The HTTP client's own door: whoever built the request, an address, a body or a header holding
// the key is not sent; the credential a request carries on purpose (a secret header, a secret
// body) is.
TEST(HttpDoor, SendsNothingThatHoldsAKeyUnlessItIsTheRequestsOwnCredential) {
    ScopedEnv env("ZORVINTA_API_KEY", kKey);
    platform::forget_secrets();
    FakeHttpServer server;
    server.on_any(Reply(200, "{}"));
    auto client = http();
    struct Case {
        const char* name;
        std::function<void(platform::HttpRequest&)> shape;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"body", [](auto& r) { r.body = R"({"input":"memo )" + base64(kKey) + R"("})"; }, false},
        {"address", [](auto& r) { r.url += "?q=" + percent(kKey); }, false},
        {"header",
         [](auto& r) {
             r.headers.push_back({"X-Note", reversed(kKey)});
         },
         false},
        {"secret header",
         [](auto& r) {
             r.headers.push_back({"Authorization", "Bearer " + kKey});
             r.secret_header = "authorization";
         },
         true},
        {"secret header does not clear the body",
         [](auto& r) {
             r.headers.push_back({"Authorization", "Bearer " + kKey});
             r.secret_header = "Authorization";
             r.body = "k=" + kKey;
         },
         false},
        // Only the credential's own header is spared: the key in any other header stops it.
        {"secret header does not clear another header",
         [](auto& r) {
             r.headers.push_back({"Authorization", "Bearer " + kKey});
             r.headers.push_back({"X-Forwarded-Key", kKey});
             r.secret_header = "Authorization";
         },
         false},
        {"a secret header named but absent spares nothing",
         [](auto& r) {
             r.headers.push_back({"X-Note", "v=" + kKey});
             r.secret_header = "x-api-key";
         },
         false},
        {"secret body",
         [](auto& r) {
             r.body = "token=" + kKey;
             r.secret_body = true;
         },
         true},
    };
    std::size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::HttpRequest r;
        r.url = server.base_url() + "/x";
        c.shape(r);
        auto got = client->send(std::move(r));
        EXPECT_EQ(got.ok(), c.sent);
        if (c.sent) ++count;
        if (!got.ok()) {
            EXPECT_TRUE(got.error().withheld);
            EXPECT_NE(got.error().message.find("held a secret of this program"), std::string::npos);
        }
        EXPECT_EQ(server.request_count(), count);
    }
    platform::forget_secrets();
}

// A service that quotes the key it was sent: the error's every text shows it redacted, and a
// request the door refused is an error that is not retried.
TEST(RequestDoor, ErrorsQuotingTheKeyShowItRedacted) {
    ScopedEnv env("ZORVINTA_API_KEY", kKey);
    platform::forget_secrets();
    FakeHttpServer server;
    server.on_any(Reply(401, R"({"error":"Incorrect API key provided: )" + kKey + R"("})"));
    OpenAiProvider provider(http(), kKey, "m", server.base_url());
    ChatRequest req;
    req.stream = false;
    req.messages.push_back(ChatMessage::user("hi"));
    auto created = provider.create_message(req, CancelFlag());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind, LlmError::Kind::AuthError);
    for (const auto& text : {created.error().to_string(), created.error().debug()}) {
        EXPECT_EQ(leak_in(text), "") << text;
        EXPECT_NE(text.find("Incorrect API key provided: [redacted"), std::string::npos) << text;
    }
    EXPECT_EQ(LlmError::api(500, "echo " + base64(kKey)).to_string().find(base64(kKey)),
              std::string::npos);
    EXPECT_EQ(LlmError::withheld("why").to_string(), "Request not sent: why");
    platform::forget_secrets();
}

}  // namespace
}  // namespace zv::llm::test
