// Writes made in the folder that was judged. A file tool writes to a real target: the path with
// every link on its way resolved when the gate judged it. The folder is opened again part by part
// from the root with no link followed, and the temporary file is made, filled and renamed over
// the target through that folder's descriptor (openat, renameat), so a folder on the way swapped
// for a link after the check finds a link and nothing is written anywhere else.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/own_files.hpp"
#include "runtime/result.hpp"

namespace zv::tools {

// The folder `file` lies in, opened from the root with O_NOFOLLOW at every part; with `create`,
// missing folders are made (with the usual permissions, as mkdir -p would). The error says which
// part is a link or could not be opened.
Result<platform::OwnedFd, std::string> open_judged_folder(const std::filesystem::path& file,
                                                          bool create);

// The text of a write refused because a folder on the way is now a link.
std::string folder_changed_text(const std::filesystem::path& file, const std::string& why);

// Replaces the file's content atomically: a temporary file made in the judged folder, written and
// synced, then renamed over the original (whose permission bits it takes) through that folder's
// descriptor. A link in the file's own place is refused. The error is the system's text.
Status<std::string> replace_file_atomically(const std::filesystem::path& path,
                                            std::string_view content);

}  // namespace zv::tools
