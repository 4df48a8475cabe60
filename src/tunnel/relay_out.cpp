// Messages to the relay, checked for the program's secrets as they are written.
#include "tunnel/relay_out.hpp"

#include <cctype>
#include <optional>
#include <string_view>

#include "platform/known_secrets.hpp"
#include "platform/secret_door.hpp"
#include "runtime/json_string.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "tunnel/forward.hpp"

namespace zv::tunnel {
namespace {

constexpr const char* kWithheld =
    "the answer held a secret of this program; it was not sent through the tunnel";

spdlog::logger& relay_log() {
    return log::get("zorvinta_tunnel::relay");
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

// Why the secret check cannot read an answer's body as sent, when so: a content coding other
// than identity (asked for none, so a service that sends one anyway), or a compressed archive.
std::optional<std::string> unreadable_body(const HttpResponse& r) {
    if (!r.headers || !r.body || r.body->empty()) return std::nullopt;
    static constexpr std::string_view kCompressed[] = {
        "application/gzip",   "application/x-gzip",  "application/zip",
        "application/x-zip-compressed", "application/x-bzip2", "application/x-xz",
        "application/zstd",   "application/x-7z-compressed", "application/x-compress",
        "application/x-rar-compressed", "application/vnd.rar", "application/x-lzip",
        "application/x-lzma", "application/x-brotli"};
    for (const auto& [name, value] : *r.headers) {
        const auto n = lower(name);
        if (n == "content-encoding") {
            for (std::size_t at = 0; at <= value.size();) {
                auto comma = value.find(',', at);
                auto coding = lower(trimmed(std::string_view(value).substr(
                    at, comma == std::string::npos ? std::string::npos : comma - at)));
                if (!coding.empty() && coding != "identity")
                    return "the answer is compressed (" + coding +
                           "), which the secret check cannot read; it was not sent through "
                           "the tunnel";
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else if (n == "content-type") {
            auto type = lower(trimmed(std::string_view(value).substr(0, value.find(';'))));
            for (auto c : kCompressed)
                if (type == c)
                    return "the answer is a compressed file (" + type +
                           "), which the secret check cannot read; it was not sent through "
                           "the tunnel";
        }
    }
    return std::nullopt;
}

HttpResponse withheld_answer(const std::string& id, std::string_view why = kWithheld) {
    std::string body = R"({"error":)";
    zv::append_json_string(body, why);
    body += '}';
    return HttpResponse{id, 502, HeaderList{{"content-type", "application/json"}},
                        base64_encode(body)};
}

// An answer with its secrets taken out: its header values and a text body redacted; a body that
// is no text (an image, a compressed stream) cannot be redacted and is withheld as a whole.
HttpResponse cleaned(HttpResponse r) {
    if (r.headers)
        for (auto& [name, value] : *r.headers) platform::redact_in_place(value);
    if (!r.body) return r;
    auto bytes = base64_decode(*r.body);
    if (!bytes) return withheld_answer(r.id);
    if (!platform::holds_known_secret(*bytes)) return r;
    if (!is_valid_utf8(*bytes)) return withheld_answer(r.id);
    platform::redact_in_place(*bytes);
    r.body = base64_encode(*bytes);
    // The length changed: a stated one would cut the body or wait for more.
    if (r.headers)
        std::erase_if(*r.headers, [](const auto& h) {
            std::string lower = h.first;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return lower == "content-length";
        });
    return r;
}

}  // namespace

std::optional<std::string> relay_text(TunnelMessage message) {
    if (auto* r = std::get_if<HttpResponse>(&message.v))
        if (auto why = unreadable_body(*r)) {
            relay_log().warn("[Tunnel] An answer was withheld: {}", *why);
            return encode_tunnel_message(TunnelMessage{withheld_answer(r->id, *why)});
        }
    std::string text = encode_tunnel_message(message);
    if (!platform::holds_known_secret(text)) return text;
    if (auto* r = std::get_if<HttpResponse>(&message.v)) {
        const std::string id = r->id;
        text = encode_tunnel_message(TunnelMessage{cleaned(std::move(*r))});
        if (!platform::holds_known_secret(text)) return text;
        relay_log().warn("[Tunnel] An answer still held a secret of this program: sent as 502");
        return encode_tunnel_message(TunnelMessage{withheld_answer(id)});
    }
    if (auto* e = std::get_if<EngineEvent>(&message.v)) {
        platform::redact_in_place(e->event_type);
        platform::redact_json_texts(e->data);
    }
    text = encode_tunnel_message(message);
    if (!platform::holds_known_secret(text)) return text;
    relay_log().warn("[Tunnel] A message still held a secret of this program: not sent");
    return std::nullopt;
}

}  // namespace zv::tunnel
