// Readable provider failures: the service's message pulled out of its JSON error body, with the
// status and a hint, and anything that looks like a key masked before it reaches the screen.
#include "app_state/error_text.hpp"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "runtime/json_bounded.hpp"

namespace zv::app_state::text {
namespace {

// The human part of a JSON error body: {"error": {"message": …}}, {"error": "…"},
// {"message": …} or {"detail": …}; nothing when the body is no such document.
std::optional<std::string> json_message(std::string_view body) {
    auto j = zv::parse_json_bounded<nlohmann::json>(body);
    // A body that does not parse, or whose top level is an array or a bare string, gives nothing,
    // and the caller then shows the raw body.
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto text_of = [](const nlohmann::json& o) -> std::optional<std::string> {
        // The first key holding a string wins; one holding a number or null is passed over.
        for (const char* k : {"message", "detail", "error_description"})
            if (auto it = o.find(k); it != o.end() && it->is_string())
                return it->get<std::string>();
        return std::nullopt;
    };
    // The nested error is tried first. When it holds no text the top level still gets its turn, so
    // {"error": {"code": 5}, "message": "busy"} gives "busy".
    if (auto it = j.find("error"); it != j.end()) {
        if (it->is_string()) return it->get<std::string>();
        if (it->is_object())
            if (auto m = text_of(*it)) return m;
    }
    return text_of(j);
}

// '*' counts so that a partly starred key such as "sk-ab**cd" stays one word and is masked whole.
bool key_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '*';
}

}  // namespace

// Cuts the text into the longest runs of key characters and judges each run as a whole; all other
// bytes are copied unchanged.
std::string redact_key_material(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!key_char(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && key_char(text[j])) ++j;
        auto word = text.substr(i, j - i);
        bool digit = false, alpha = false;
        for (char c : word) {
            digit |= std::isdigit(static_cast<unsigned char>(c)) != 0;
            alpha |= std::isalpha(static_cast<unsigned char>(c)) != 0;
        }
        bool prefixed =
            word.rfind("sk-", 0) == 0 || word.rfind("sk_", 0) == 0 || word.rfind("key-", 0) == 0;
        // "sk-abcd" (7 characters) is masked while "sk-abc" stays. Without a prefix a run needs 20
        // characters with both a digit and a letter, so a long plain word or number remains
        // readable.
        bool looks_like_key =
            (prefixed && word.size() > 6) || (word.size() >= 20 && digit && alpha);
        out += looks_like_key ? std::string("[redacted]") : std::string(word);
        i = j;
    }
    return out;
}

ReadableError readable_engine_error(types::ErrorKind kind, std::string_view message) {
    // "<what failed>: <body>", with the status in the first part for API errors.
    std::string_view head = message, body;
    // Only the first ": " splits, so later ones stay in the body. Without one, the whole message
    // is the head and the body stays empty.
    if (auto colon = message.find(": "); colon != std::string_view::npos) {
        head = message.substr(0, colon);
        body = message.substr(colon + 2);
    }
    std::optional<unsigned> status;
    constexpr std::string_view kApi = "API returned error ";
    if (head.rfind(kApi, 0) == 0) {
        unsigned v = 0;
        bool any = false;
        // Reads the leading digits only; with none, the status stays unset rather than 0.
        for (char c : head.substr(kApi.size())) {
            if (!std::isdigit(static_cast<unsigned char>(c))) break;
            v = v * 10 + unsigned(c - '0');
            any = true;
        }
        if (any) status = v;
    }
    std::string detail;
    if (!body.empty()) {
        auto m = json_message(body);
        detail = m ? *m : std::string(body);
    }
    // A body of nothing but whitespace ends up empty here, which keeps a dangling ": " out of the
    // headline.
    while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back())))
        detail.pop_back();
    // Masking comes after the JSON is decoded and before either text is built, so both the
    // headline and the full text carry the masked detail.
    detail = redact_key_material(detail);

    // An unset status compares unequal to both numbers, so then the kind alone decides.
    bool auth = kind == types::ErrorKind::Authentication || status == 401u || status == 403u;
    std::string what;
    if (auth)
        what = status ? fmt::format("Authentication failed (HTTP {})", *status)
                      : std::string("Authentication failed (HTTP 401/403)");
    else if (status)
        what = fmt::format("The model service returned HTTP {}", *status);
    else
        what = redact_key_material(head);

    ReadableError r;
    r.headline = detail.empty() ? what : fmt::format("{}: {}", what, detail);
    // Copied before the loop below flattens the headline to one line, so the full text keeps its
    // line breaks.
    r.full = r.headline;
    for (auto& ch : r.headline)
        if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
    if (auth) {
        r.headline += " — check ZORVINTA_API_KEY";
        r.full += "\n" + std::string(kKeyHint);
    } else if (message.starts_with("The proxy ")) {
        r.full += "\n" + std::string(kProxyHint);
    }
    return r;
}

std::string empty_answer_notice(const std::optional<std::string>& stop_reason) {
    if (!stop_reason || stop_reason->empty()) return std::string(kEmptyAnswerNotice);
    std::string_view r = *stop_reason;
    std::string_view meaning;
    if (r == "refusal")
        meaning = "the model declined to answer";
    else if (r == "content_filter")
        meaning = "the service's content filter withheld the answer";
    else if (r == "length" || r == "max_tokens")
        meaning = "the answer reached its token limit";
    // Drops the notice's last character so that the reason can follow; both formats below end with
    // a period of their own.
    std::string body(kEmptyAnswerNotice.substr(0, kEmptyAnswerNotice.size() - 1));
    // A reason not listed above is shown as the service gave it, without an explanation.
    if (meaning.empty()) return fmt::format("{} (stop reason: {}).", body, r);
    return fmt::format("{} (stop reason: {} — {}).", body, r, meaning);
}

}  // namespace zv::app_state::text
