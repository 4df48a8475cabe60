// The few CSS selectors the web tools need, matched over a parsed page: type, #id, .class,
// [attr], [attr="v"], compounds of these, descendant and child combinators, and comma lists.
#pragma once

#include <optional>
#include <string_view>

namespace zv::tools {

// True when some element of the page matches; nothing when the text is not such a selector.
std::optional<bool> html_matches_selector(std::string_view html, std::string_view selector);

}  // namespace zv::tools
