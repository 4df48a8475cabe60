// LlmError: the one error set of a model call, with the texts under which the system shows its
// failures and the debug form that log lines print.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zv::llm {

struct LlmError {
    enum class Kind : std::uint8_t {
        Http,
        Json,
        Sse,
        Api,
        UnexpectedEnd,
        Cancelled,
        RateLimited,
        AuthError,
        ContextLengthExceeded,
        TooLarge,
        Withheld,
        // A proxy answered in the service's place (its own refusal or failure): `text` says
        // which proxy and what it answered, `status` is its status.
        ProxyAnswered,
    };

    Kind kind = Kind::UnexpectedEnd;
    // Http and Json: the library's error text; Sse: the text; Api: the body; AuthError: message;
    // TooLarge: the whole display text; Withheld: why the request was not sent; ProxyAnswered:
    // proxy_answer_text's words.
    std::string text;
    std::uint16_t status = 0;                             // Api, ProxyAnswered
    std::string provider;                                 // AuthError
    std::optional<std::chrono::nanoseconds> retry_after;  // RateLimited
    std::uint64_t used = 0, limit = 0;                    // ContextLengthExceeded

    static LlmError of(Kind kind, std::string text = {}) {
        LlmError e;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }
    static LlmError http(std::string message) { return of(Kind::Http, std::move(message)); }
    static LlmError json(std::string message) { return of(Kind::Json, std::move(message)); }
    static LlmError sse(std::string text) { return of(Kind::Sse, std::move(text)); }
    static LlmError api(std::uint16_t status, std::string body) {
        LlmError e = of(Kind::Api, std::move(body));
        e.status = status;
        return e;
    }
    // The answer passed one of its caps and was stopped; `text` is shown as it is.
    static LlmError too_large(std::string text) { return of(Kind::TooLarge, std::move(text)); }
    // The request was not sent: it held what must not leave (a secret of this program).
    static LlmError withheld(std::string why) { return of(Kind::Withheld, std::move(why)); }
    static LlmError proxy_answered(std::uint16_t status, std::string text) {
        LlmError e = of(Kind::ProxyAnswered, std::move(text));
        e.status = status;
        return e;
    }
    static LlmError unexpected_end() { return of(Kind::UnexpectedEnd); }
    static LlmError cancelled() { return of(Kind::Cancelled); }
    static LlmError rate_limited(std::optional<std::chrono::nanoseconds> retry_after = {}) {
        LlmError e = of(Kind::RateLimited);
        e.retry_after = retry_after;
        return e;
    }
    static LlmError auth(std::string message, std::string provider) {
        LlmError e = of(Kind::AuthError, std::move(message));
        e.provider = std::move(provider);
        return e;
    }
    static LlmError context_length_exceeded(std::uint64_t used, std::uint64_t limit) {
        LlmError e = of(Kind::ContextLengthExceeded);
        e.used = used;
        e.limit = limit;
        return e;
    }

    // The display text ("HTTP request failed: …", "Request cancelled", …).
    std::string to_string() const;
    // The debug form: `Api { status: 500, body: "…" }`, `Cancelled`, `Http("…")`.
    std::string debug() const;

    bool operator==(const LlmError&) const = default;

  private:
    std::string display() const;
};

}  // namespace zv::llm
