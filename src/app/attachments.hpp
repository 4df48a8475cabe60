// Prompt attachments: the "@file <path>" and "@dir <path>" references of a prompt replaced by the
// file's text in a fenced block and by the folder's listing, before the prompt goes to the engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel.hpp"

namespace zv::app {

// The most one "@file" reference brings into a prompt: 1 MiB is about a quarter of a million
// tokens, more than any model's context holds.
inline constexpr std::size_t kAttachmentLimit = 1024 * 1024;

// The prompt with every reference expanded, left to right; paths are taken as written, relative
// to the current folder. Reads the files it names (bounded, only regular files, through the read
// guard), so callers run it off the loop; `cancel` is checked between chunks and files.
std::string expand_attachments(std::string_view content, const CancelFlag* cancel = nullptr);

// One file's insertion, or its read error line: what a "@file <path>" reference becomes.
std::string file_insertion(std::string_view path, const CancelFlag* cancel = nullptr);

// The paths of the prompt's "@file" references, in order.
std::vector<std::string> attached_files(std::string_view content);

}  // namespace zv::app
