// What the doors out of this program share: the secret check applied to a text in place, to every
// text of a JSON value, and remembered for texts already found clean, so that a conversation
// re-sent on every round is read once.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace zv::platform {

// Takes the program's secrets out of `text` (redact_known_secrets); true when it changed.
bool redact_in_place(std::string& text);

// The same, for every string of `value` and every key of its objects (a key that changes and
// meets another of the same name keeps both, the second under a numbered name). True when
// anything changed.
bool redact_json_texts(nlohmann::json& value);

// holds_known_secret, with the answer for a clean text remembered (by a keyed hash of the text,
// for as long as the known secrets stay the same): a text checked before costs a hash.
bool holds_known_secret_remembered(std::string_view text);

}  // namespace zv::platform
