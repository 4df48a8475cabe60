// The nesting bound for TOML and YAML we did not write ourselves (project and user configuration,
// skill front matter). Each format nests in its own ways besides brackets (TOML's dotted keys and
// table headers, YAML's indentation and compact "- - x"), and each hides brackets, dots and
// indicators in its own quotes and comments: the walk follows the format's rules, so that a reader
// that descends once per level never sees text deeper than the bound.
#pragma once

#include <string_view>

#include "runtime/json_depth.hpp"

namespace zv {

// True when `text`, read as TOML, nests tables, arrays and inline tables more than `limit` deep:
// a header's dotted parts (one more for an array of tables), then a key's dotted parts, arrays
// and inline tables with the dotted keys inside them. One pass, nothing allocated that grows with
// the text; the text need not be valid.
bool toml_nests_too_deep(std::string_view text, int limit = kMaxJsonDepth);

// True when `text`, read as YAML, nests collections more than `limit` deep: block collections by
// indentation and by compact indicators on one line ("- - x", "- a: b", "? - x"), flow collections
// by their brackets. Quoted scalars (which may span lines), block scalars and comments hide what
// they hold. The text need not be valid.
bool yaml_nests_too_deep(std::string_view text, int limit = kMaxJsonDepth);

}  // namespace zv
