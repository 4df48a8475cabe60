// The messages-interface provider: one POST to "/v1/messages" per call, named SSE events mapped
// to stream events, or a collected answer joined into one text.
#include "llm/anthropic.hpp"

#include "llm/anthropic_wire.hpp"
#include "llm/provider_http.hpp"
#include "platform/http_client.hpp"

namespace zv::llm {

AnthropicProvider::AnthropicProvider(std::shared_ptr<platform::HttpClient> client,
                                     std::string api_key, std::string model,
                                     std::optional<std::string> base_url)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      base_url_(base_url ? std::move(*base_url) : std::string(kDefaultBaseUrl)),
      http_client_(std::move(client)) {}

CreateResult AnthropicProvider::create_message(ChatRequest request, CancelFlag cancel) const {
    auto body = anthropic::write_request(request);
    if (!body) return err(LlmError::json(body.error()));

    platform::HttpRequest http;
    http.url = base_url_ + "/v1/messages";
    http.headers = {{"x-api-key", api_key_},
                    {"anthropic-version", kApiVersion},
                    {"Content-Type", "application/json"}};
    http.body = std::move(body).value();
    http.streamed = request.stream;
    http.has_secret_headers = true;
    if (request.stream) http.idle_timeout = idle_timeout;

    auto sent = send_request(*http_client_, std::move(http), cancel);
    if (!sent) return err(std::move(sent.error()));
    auto response = std::move(sent).value();
    const int status = response->status();
    if (status < 200 || status > 299) return err(error_for_status(*response, "anthropic"));

    if (request.stream)
        return open_sse_stream(std::move(response), std::move(cancel), idle_timeout,
                               &anthropic::map_sse_item);

    auto text = response->read_text();
    if (!text) return err(LlmError::http(text.error().message));
    auto joined = anthropic::read_collected_text(*text);
    if (!joined) return err(LlmError::json(joined.error()));
    std::vector<StreamEvent> events;
    events.emplace_back(TextDelta{std::move(joined).value()});
    events.emplace_back(Done{});
    return std::unique_ptr<ChatStream>(std::make_unique<FixedChatStream>(std::move(events)));
}

}  // namespace zv::llm
