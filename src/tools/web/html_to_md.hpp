// Turns a fetched HTML page into compact Markdown-like text for the model, and cuts long text to
// a byte limit with a notice. Shared by web_fetch and browser_fetch.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel.hpp"

namespace zv::tools {

// The limit both web tools cut their page text at.
inline constexpr std::size_t WEB_PAGE_LIMIT = 100000;

// Pages nested deeper than this (void elements and optional end tags not counted) go to the plain
// tag stripper: the parser's time grows with the square of the depth.
inline constexpr std::size_t HTML_MAX_NESTING = 2000;

// Converts the page's body; a page without one (a frameset) goes through strip_html_tags.
// With `stop_past`, the walk may stop early once the output certainly holds more than that many
// bytes; truncate_content at that limit then gives the same text as a full conversion would.
// A raised `cancel` ends the walk early (what was made so far is returned).
std::string html_to_markdown(std::string_view html,
                             std::optional<std::size_t> stop_past = std::nullopt,
                             const CancelFlag* cancel = nullptr);

// The text unchanged when it has at most `limit` bytes; else its first limit-3 bytes (at a
// character boundary) and "\n\n[...content truncated at {limit} chars]".
std::string truncate_content(std::string_view text, std::size_t limit);

// The fallback: tags dropped (script and style content too), a few entities decoded, whitespace
// collapsed to single spaces and trimmed.
std::string strip_html_tags(std::string_view html);

// Each run of Unicode white space becomes one space; nothing is trimmed.
std::string collapse_whitespace(std::string_view text);

// The deepest element nesting a linear scan of the markup finds.
std::size_t html_nesting_depth(std::string_view html);

}  // namespace zv::tools
