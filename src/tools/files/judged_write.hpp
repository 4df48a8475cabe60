// Writes made in the folder that was judged, through the one door for writes
// (platform/file_door): the folder opened again part by part from the root with no link followed,
// the temporary file made, filled and renamed over the target through that folder's descriptor,
// and the file's owner, group, mode, ACLs and attributes kept.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_door.hpp"
#include "runtime/result.hpp"

namespace zv::tools {

using platform::folder_changed_text;
using platform::open_judged_folder;

// Replaces the file's content through the door (see platform::FileReplacement): a link in the
// file's own place is refused, a read-only file is refused with the reason, a file with several
// names is written in place. `read`, when given, is the text the caller read and changed: a file
// saved since holds other text and is not written. The error is the reason in words.
Status<std::string> replace_file_atomically(const std::filesystem::path& path,
                                            std::string_view content,
                                            const std::string* read = nullptr);

}  // namespace zv::tools
