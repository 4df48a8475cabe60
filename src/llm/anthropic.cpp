// The messages-interface provider: one POST to "/v1/messages" per call, named SSE events mapped
// to stream events, or a collected answer joined into one text.
#include "llm/anthropic.hpp"

#include "llm/anthropic_wire.hpp"
#include "llm/provider_http.hpp"
#include "llm/request_guard.hpp"
#include "platform/http_client.hpp"
#include "platform/url_server.hpp"

namespace zv::llm {

AnthropicProvider::AnthropicProvider(std::shared_ptr<platform::HttpClient> client,
                                     std::string api_key, std::string model,
                                     std::optional<std::string> base_url)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      base_url_(base_url ? std::move(*base_url) : std::string(kDefaultBaseUrl)),
      http_client_(std::move(client)) {}

CreateResult AnthropicProvider::create_message(ChatRequest request, CancelFlag cancel) const {
    redact_request(request);
    auto body = anthropic::write_request(request);
    if (!body) return err(LlmError::json(body.error()));

    // Joined as addresses join: a base copied with its slash, or with a query, stays whole; a
    // base that names the endpoint itself (a gateway's) is used as written.
    auto joined = platform::endpoint_address(base_url_, "/v1/messages", "/messages");
    if (!joined)
        return err(LlmError::http("the base address " + platform::redact_url(base_url_) +
                                  " cannot be used: " + joined.error()));
    platform::HttpRequest http;
    http.url = std::move(*joined);
    http.headers = {{"x-api-key", api_key_},
                    {"anthropic-version", kApiVersion},
                    {"Content-Type", "application/json"}};
    http.secret_header = "x-api-key";
    // The configured address is the user's: a login written in it is this request's own.
    http.own_userinfo = true;
    http.body = std::move(body).value();
    if (!request.stream) http.max_body = whole_answer_limit(request.max_tokens);

    return exchange(*http_client_, std::move(http), request.stream, idle_timeout, std::move(cancel),
                    "anthropic", &anthropic::map_sse_item,
                    [](std::string_view text) -> CreateResult {
                        auto answer = anthropic::read_collected_answer(text);
                        if (!answer) return err(LlmError::json(answer.error()));
                        std::vector<StreamEvent> events;
                        events.emplace_back(TextDelta{std::move(answer->text)});
                        events.emplace_back(Done{std::move(answer->stop_reason)});
                        return std::unique_ptr<ChatStream>(
                            std::make_unique<FixedChatStream>(std::move(events)));
                    });
}

}  // namespace zv::llm
