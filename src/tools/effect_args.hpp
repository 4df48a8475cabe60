// Readers of a call's arguments for tools declaring their effect.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tools/effect.hpp"

namespace zv::tools {

// The string under `key`, or "" when there is none or it is not a string.
std::string effect_string_arg(const nlohmann::json& args, const char* key);

// Where a URL connects: its host and port ("example.com:443", "[::1]:8080"; the scheme's port when
// none is written), "" when it names no host.
std::string host_of_url(std::string_view url);

// True when opening `url` runs content the caller chose rather than a page of a host: a data:,
// javascript:, blob: or file: address (or any scheme but http and https; about:blank aside).
// Opening one is judged as running a script in a page.
bool url_is_page_content(std::string_view url);

// A call of a server or a command whose arguments name one of the assistant's own files (a path in
// a folder named .zorvinta, as written or as the file it leads to, its plans and workspace aside)
// is judged as writing them: `own_files` is set. Either can write any file it names.
void declare_named_own_files(const nlohmann::json& args, Effect& e);

// When the assistant's configuration or sign-in file has another name (a hard link, as a
// dotfiles folder, cp -al or a backup by links leaves it), what to tell the user: both names
// (the other as found by a bounded look through the home folder) and the fix. Nothing while
// each has one name.
std::optional<std::string> own_file_second_name();

// Declares the bookkeeping of a file changed with its backup: the backups folder and the exclude
// file of the project's repository.
void declare_backup_bookkeeping(Effect& e);

// A read of the path under `key`, the current folder when none is given.
Effect reading_at(const nlohmann::json& args, const char* key);

// An edit in place: the file the call's reading names, read then written; unknown when the call
// names no file (the tool refuses it).
Effect editing_in_place(std::string_view tool, const nlohmann::json& args);

}  // namespace zv::tools
