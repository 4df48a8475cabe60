// Readers of a call's arguments for tools declaring their effect.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "tools/effect.hpp"

namespace zv::tools {

// The string under `key`, or "" when there is none or it is not a string.
std::string effect_string_arg(const nlohmann::json& args, const char* key);

// The host a URL names ("" when it names none).
std::string host_of_url(std::string_view url);

// True when opening `url` runs content the caller chose rather than a page of a host: a data:,
// javascript:, blob: or file: address (or any scheme but http and https; about:blank aside).
// Opening one is judged as running a script in a page.
bool url_is_page_content(std::string_view url);

// A read of the path under `key`, the current folder when none is given.
Effect reading_at(const nlohmann::json& args, const char* key);

// An edit in place: the file the call's reading names, read then written; unknown when the call
// names no file (the tool refuses it).
Effect editing_in_place(std::string_view tool, const nlohmann::json& args);

}  // namespace zv::tools
