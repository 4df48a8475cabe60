// Display and debug texts of LlmError.
#include "llm/error.hpp"

#include <fmt/format.h>

#include "types/debug.hpp"

namespace zv::llm {
namespace {

std::string retry_form(const std::optional<std::chrono::nanoseconds>& d) {
    types::DebugOut o;
    types::debug_write(o, d);
    return std::move(o).str();
}

}  // namespace

std::string LlmError::to_string() const {
    switch (kind) {
        case Kind::Http:
            return "HTTP request failed: " + text;
        case Kind::Json:
            return "JSON serialization error: " + text;
        case Kind::Sse:
            return "SSE parse error: " + text;
        case Kind::Api:
            return fmt::format("API returned error {}: {}", status, text);
        case Kind::UnexpectedEnd:
            return "Stream ended unexpectedly";
        case Kind::Cancelled:
            return "Request cancelled";
        case Kind::RateLimited:
            return "Rate limited, retry after " + retry_form(retry_after);
        case Kind::AuthError:
            return "Authentication failed: " + text;
        case Kind::ContextLengthExceeded:
            return fmt::format("Context length exceeded: {} > {}", used, limit);
        case Kind::TooLarge:
            return text;
    }
    return {};
}

std::string LlmError::debug() const {
    types::DebugOut o;
    auto one = [&](std::string_view name) {
        o.open(name);
        o.text(text);
        o.close();
    };
    switch (kind) {
        case Kind::Http:
            one("Http");
            break;
        case Kind::Json:
            one("Json");
            break;
        case Kind::Sse:
            one("Sse");
            break;
        case Kind::Api:
            o.begin("Api");
            o.field("status");
            o.unsigned_int(status);
            o.field("body");
            o.text(text);
            o.end();
            break;
        case Kind::UnexpectedEnd:
            o.raw("UnexpectedEnd");
            break;
        case Kind::Cancelled:
            o.raw("Cancelled");
            break;
        case Kind::RateLimited:
            o.begin("RateLimited");
            o.field("retry_after");
            types::debug_write(o, retry_after);
            o.end();
            break;
        case Kind::AuthError:
            o.begin("AuthError");
            o.field("message");
            o.text(text);
            o.field("provider");
            o.text(provider);
            o.end();
            break;
        case Kind::ContextLengthExceeded:
            o.begin("ContextLengthExceeded");
            o.field("used");
            o.unsigned_int(used);
            o.field("limit");
            o.unsigned_int(limit);
            o.end();
            break;
        case Kind::TooLarge:
            one("TooLarge");
            break;
    }
    return std::move(o).str();
}

}  // namespace zv::llm
