// The chat-completions provider: one POST per call, a streamed answer read by an SSE reader
// thread, a non-streamed one replayed as a fixed list of events.
#include "llm/openai.hpp"

#include <algorithm>
#include <cctype>

#include "llm/openai_wire.hpp"
#include "llm/provider_http.hpp"
#include "llm/request_guard.hpp"
#include "platform/http_client.hpp"
#include "platform/url_server.hpp"
#include "runtime/log.hpp"

namespace zv::llm {

OpenAiProvider::OpenAiProvider(std::shared_ptr<platform::HttpClient> client, std::string api_key,
                               std::string model, std::optional<std::string> base_url)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      base_url_(base_url ? std::move(*base_url) : std::string(kDefaultBaseUrl)),
      chat_path_(kDefaultChatPath),
      http_client_(std::move(client)) {}

OpenAiProvider OpenAiProvider::with_chat_path(std::string path) && {
    chat_path_ = std::move(path);
    return std::move(*this);
}

std::string OpenAiProvider::name() const {
    return provider_name.value_or("openai");
}

std::uint64_t OpenAiProvider::context_window() const {
    if (provider_name && *provider_name == "deepseek") return 64000;
    std::string m = model_;
    std::transform(m.begin(), m.end(), m.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto has = [&](std::string_view s) { return m.find(s) != std::string::npos; };
    if (has("o1") || has("o3") || has("o4") || has("o-mini")) return 200000;
    if (has("gpt-4")) return 128000;
    if (has("gpt-3.5")) return 16000;
    return 128000;
}

CreateResult OpenAiProvider::create_message(ChatRequest request, CancelFlag cancel) const {
    // Joined as addresses join: a base copied with its slash, or with a query, stays whole; a
    // base that names the endpoint itself (a deployment, a gateway) is used as written.
    auto joined = platform::endpoint_address(base_url_, chat_path_, "/chat/completions");
    if (!joined)
        return err(LlmError::http("the base address " + platform::redact_url(base_url_) +
                                  " cannot be used: " + joined.error()));
    const std::string url = std::move(*joined);
    zv::log::get("zorvinta_llm::openai")
        .debug("OpenAI provider sending request to: {} (model: {}, {} messages)",
               platform::redact_url(url), request.model, request.messages.size());

    redact_request(request);
    auto body = openai::write_request(request);
    if (!body) return err(LlmError::json(body.error()));

    platform::HttpRequest http;
    http.url = url;
    http.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
    http.secret_header = "Authorization";
    // The configured address is the user's: a login written in it is this request's own.
    http.own_userinfo = true;
    http.body = std::move(body).value();
    if (!request.stream) http.max_body = whole_answer_limit(request.max_tokens);

    return exchange(*http_client_, std::move(http), request.stream, idle_timeout, std::move(cancel),
                    "openai", &openai::map_sse_item, [](std::string_view text) -> CreateResult {
                        auto parsed = openai::read_completion(text);
                        if (!parsed) return err(LlmError::json(parsed.error()));
                        std::vector<StreamEvent> events;
                        events.emplace_back(TextDelta{
                            parsed->choices.empty() ? std::string() : parsed->choices.front()});
                        if (parsed->usage)
                            events.emplace_back(Usage{parsed->usage->prompt_tokens,
                                                      parsed->usage->completion_tokens});
                        if (parsed->finish_reason && parsed->finish_reason->empty())
                            parsed->finish_reason.reset();
                        events.emplace_back(Done{std::move(parsed->finish_reason)});
                        return std::unique_ptr<ChatStream>(
                            std::make_unique<FixedChatStream>(std::move(events)));
                    });
}

}  // namespace zv::llm
