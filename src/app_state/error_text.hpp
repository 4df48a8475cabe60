// Provider failures as a user reads them: the service's own message instead of its JSON, the
// HTTP status, a hint where the key is the likely cause, and no key material.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types/records.hpp"

namespace zv::app_state::text {

struct ReadableError {
    std::string headline;  // one short line for the status bar
    std::string full;      // the whole message, for the transcript
};

// `message` is the engine's error text ("API returned error 500: {body}", "Authentication
// failed: {body}", ...).
ReadableError readable_engine_error(types::ErrorKind kind, std::string_view message);

// Masks what looks like an API key or token ("sk-…", long runs of letters and digits).
std::string redact_key_material(std::string_view text);

inline constexpr std::string_view kEmptyAnswerNotice =
    "The model ended its answer without any text.";
// kEmptyAnswerNotice with the service's stop reason, when it gave one, and what a well-known
// reason means.
std::string empty_answer_notice(const std::optional<std::string>& stop_reason);
// Said under a proxy's own answer (the engine's text starts "The proxy "): the service never
// saw the request.
inline constexpr std::string_view kProxyHint =
    "The request did not reach the service, so its key was not judged: check the proxy "
    "(proxy_url in ~/.zorvinta/config.toml, or HTTPS_PROXY / http_proxy), or name the service's "
    "host in no_proxy to reach it directly.";
inline constexpr std::string_view kKeyHint =
    "Check ZORVINTA_API_KEY (or api_key in ~/.zorvinta/config.toml): the service did not accept "
    "the key.";

}  // namespace zv::app_state::text
