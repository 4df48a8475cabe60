// The file tree's folder listings and file previews, read off the interface loop: one folder at a
// time, bounded, in display order.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "app_state/state.hpp"

namespace zv::app {

inline constexpr std::size_t kTreeFolderLimit = 5000;
inline constexpr std::size_t kPreviewLines = 30;
inline constexpr std::size_t kPreviewMaxBytes = 64 * 1024;

// Lists `folder` ("/"-separated, under root; "" for root): folders first, then files, each by
// name in byte order, hidden names left out, at most `limit` entries (`cut` says when more were
// there). A folder that is a link back to one of its own ancestors lists empty; an unreadable
// one lists empty with `error` set.
app_state::msg::FileTreeListed list_tree_folder(const std::string& root, const std::string& folder,
                                                std::size_t limit = kTreeFolderLimit);

// The first 30 lines and at most 64 KiB of a regular file, with the program's secrets taken out;
// absent when it cannot be read, the read guard closes it, or it holds a NUL byte (no text
// preview).
std::optional<std::string> read_preview(const std::filesystem::path& file);

}  // namespace zv::app
