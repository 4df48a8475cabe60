// What a tool call's card keeps of its arguments: a copy cut to what a card can show, made before
// anything is pretty-printed or kept, so that a call's cost on screen and in memory follows what
// is shown rather than what the model sent (300,000 nested empty arrays are a megabyte of text and
// a hundred times that once parsed, printed and laid out).
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace zv::types {

// Containers nested past this depth are shown as "…".
inline constexpr int kShownArgumentDepth = 16;
// Values inside containers kept in all; past it a container ends with "…".
inline constexpr std::size_t kShownArgumentValues = 1000;

// The call's arguments as its card shows them. The top level's plain values (a command, a path,
// a file's new text) are kept whole, since approving a call means seeing what it runs; what
// nests under them shares the bounds above.
nlohmann::json shown_arguments(const nlohmann::json& args);

// The same, read from the arguments' text without building the whole value (a stored call read
// again on resume); text that is not JSON is shown as that text, cut.
nlohmann::json shown_arguments_text(std::string_view text);

}  // namespace zv::types
