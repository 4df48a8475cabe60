// Parsing JSON we did not write with the nesting bound of json_depth.hpp. It pulls in the full
// JSON library, so only sources include it.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "runtime/json_depth.hpp"

namespace zv {

// The value of `text`, or a discarded value when it is no JSON or nests deeper than the bound.
template <class J = nlohmann::json>
J parse_json_bounded(std::string_view text) {
    if (json_nests_too_deep(text)) return J(J::value_t::discarded);
    return J::parse(text, nullptr, false);
}

// Thrown by parse_json_bounded_or_throw for a text nested too deep; the message is the one the
// user sees ("… nests deeper than 128 levels").
struct JsonTooDeep : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value of `text`; throws JsonTooDeep (naming `what`) past the bound and the library's
// parse error for anything else that is no JSON.
template <class J = nlohmann::json>
J parse_json_bounded_or_throw(std::string_view text, std::string_view what) {
    if (json_nests_too_deep(text)) throw JsonTooDeep(json_too_deep_message(what));
    return J::parse(text);
}

}  // namespace zv
