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
inline constexpr int kShownArgumentDepth = 64;
// Values inside containers kept in all; past it a container ends with "…".
inline constexpr std::size_t kShownArgumentValues = 10000;
// A call is carried out only when its card can show every value of it: arguments past either
// bound are refused as too large to show (`shown_whole`), so the cut copy above is only ever the
// card of a call that does not run.

// The call's arguments as its card shows them. The top level's plain values (a command, a path,
// a file's new text) are kept whole, since approving a call means seeing what it runs; what
// nests under them shares the bounds above.
nlohmann::json shown_arguments(const nlohmann::json& args);

// Whether `shown_arguments(args)` is all of `args`: no container nested past the depth above and
// no more values inside containers than the bound.
bool shown_whole(const nlohmann::json& args);
// "Error: tool 'x' refused: its arguments are too large to show on its card (…); nothing was run."
std::string too_large_to_show(std::string_view tool);

// The same, read from the arguments' text without building the whole value (a stored call read
// again on resume); text that is not JSON is shown as that text, cut.
nlohmann::json shown_arguments_text(std::string_view text);

}  // namespace zv::types
