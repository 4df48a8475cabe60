// Sending, status mapping and streamed answers for the network providers.
#include "llm/provider_http.hpp"

#include <algorithm>
#include <charconv>

#include "platform/secret_door.hpp"

namespace zv::llm {

namespace {

// A Retry-After header in seconds ("30"); a date or anything else says nothing usable.
std::optional<std::chrono::nanoseconds> retry_after(const platform::HttpResponse& response) {
    auto value = response.header("retry-after");
    if (!value) return std::nullopt;
    std::string_view v = *value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::uint32_t seconds = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return std::chrono::seconds(seconds);
}

}  // namespace

Result<std::unique_ptr<platform::HttpResponse>, LlmError> send_request(
    platform::HttpClient& client, platform::HttpRequest request, const CancelFlag& cancel) {
    auto sent = client.send(std::move(request), &cancel);
    if (!sent) {
        if (sent.error().withheld) return err(LlmError::withheld(sent.error().message));
        if (cancel.is_cancelled()) return err(LlmError::cancelled());
        return err(LlmError::http(sent.error().message));
    }
    return std::move(sent).value();
}

LlmError error_for_status(platform::HttpResponse& response, std::string_view provider,
                          const std::optional<std::string>& answering_proxy) {
    const int status = response.status();
    // An error page may be megabytes of HTML: only its start is kept and shown.
    auto text = platform::read_error_text(response);
    std::string body = text.ok() ? std::move(text).value() : std::string();
    // A service that quotes the key it was sent ("Incorrect API key provided: sk-…") must not put
    // it on the screen, in a notice or in the next request.
    platform::redact_in_place(body);
    if (answering_proxy && platform::proxy_answered(status, body))
        return LlmError::proxy_answered(
            static_cast<std::uint16_t>(status),
            platform::proxy_answer_text(*answering_proxy, status, body, "the model service"));
    if (status == 401 || status == 403)
        return LlmError::auth(std::move(body), std::string(provider));
    if (status == 429) return LlmError::rate_limited(retry_after(response));
    return LlmError::api(static_cast<std::uint16_t>(status), std::move(body));
}

std::unique_ptr<ChatStream> open_sse_stream(std::unique_ptr<platform::HttpResponse> response,
                                            CancelFlag cancel, std::chrono::milliseconds idle,
                                            SseMapper map) {
    auto reader = spawn_sse_reader(std::move(response), cancel, idle);
    return std::make_unique<SseChatStream>(std::move(reader), std::move(cancel), map);
}

std::size_t whole_answer_limit(std::uint32_t max_tokens) {
    return std::min<std::size_t>((std::size_t(64) << 10) + std::size_t(max_tokens) * 96,
                                 platform::HttpResponse::kMaxTextBody);
}

CreateResult exchange(platform::HttpClient& client, platform::HttpRequest http, bool stream,
                      std::chrono::milliseconds idle, CancelFlag cancel, std::string_view provider,
                      SseMapper map,
                      const std::function<CreateResult(std::string_view body)>& collect) {
    http.streamed = stream;
    if (stream) http.idle_timeout = idle;

    // Through a proxy, a status may be the proxy's own (a refusal, or a 502 for a server it
    // cannot reach).
    const auto proxy = client.answering_proxy(http.url);
    auto sent = send_request(client, std::move(http), cancel);
    if (!sent) return err(std::move(sent.error()));
    auto response = std::move(sent).value();
    const int status = response->status();
    if (status < 200 || status > 299) return err(error_for_status(*response, provider, proxy));

    if (stream) return open_sse_stream(std::move(response), std::move(cancel), idle, map);

    auto text = response->read_text(cancel);
    if (!text) {
        if (cancel.is_cancelled()) return err(LlmError::cancelled());
        return err(LlmError::http(text.error().message));
    }
    return collect(*text);
}

}  // namespace zv::llm
