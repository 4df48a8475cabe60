// Display and debug texts of LlmError.
#include "llm/error.hpp"

#include <fmt/format.h>

#include "platform/secret_door.hpp"
#include "types/debug.hpp"

namespace zv::llm {
namespace {

// "after 30 seconds", "after 1.5 seconds", or "later" when the service did not say. Written for
// the reader rather than in debug form: "retry after None" told the user nothing.
std::string retry_text(const std::optional<std::chrono::nanoseconds>& d) {
    if (!d) return "later";
    double s = std::chrono::duration<double>(*d).count();
    if (s == 1) return "after 1 second";
    if (s == static_cast<double>(static_cast<long long>(s)))
        return fmt::format("after {} seconds", static_cast<long long>(s));
    return fmt::format("after {:.1f} seconds", s);
}

}  // namespace

std::string LlmError::to_string() const {
    // A service's error may quote what it was sent, the key included: every text shown of a
    // failure (the screen, a notice, a tool result, the next request) is shown redacted.
    auto shown = display();
    platform::redact_in_place(shown);
    return shown;
}

std::string LlmError::display() const {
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
            return "Rate limited, retry " + retry_text(retry_after);
        case Kind::AuthError:
            return "Authentication failed: " + text;
        case Kind::ContextLengthExceeded:
            return fmt::format("Context length exceeded: {} > {}", used, limit);
        case Kind::TooLarge:
            return text;
        case Kind::Withheld:
            // The client's own reason may already say it was not sent: said once.
            return "Request not sent: " + (text.starts_with("not sent: ") ? text.substr(10) : text);
        case Kind::ProxyAnswered:
            // "The proxy … answered HTTP 403 Forbidden, not the model service: …"
            if (!text.empty() && text.front() >= 'a' && text.front() <= 'z')
                return static_cast<char>(text.front() - 'a' + 'A') + text.substr(1);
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
        case Kind::Withheld:
            one("Withheld");
            break;
        case Kind::ProxyAnswered:
            o.begin("ProxyAnswered");
            o.field("status");
            o.unsigned_int(status);
            o.field("text");
            o.text(text);
            o.end();
            break;
    }
    auto out = std::move(o).str();
    platform::redact_in_place(out);
    return out;
}

}  // namespace zv::llm
