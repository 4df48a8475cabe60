// The entry of the outline: read a source file, outline it with tree-sitter or, failing that,
// with the line heuristic, and leave a copy in the structure cache.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/regular_file.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"
#include "tools/search/outline/outline.hpp"
#include "tools/tool.hpp"

namespace zv::tools::file_structure {

// A file of no known language gives no sections and 0 lines without being read. The only error
// is "failed to read file '{path}': {error}", or "cancelled" once `cancel` is raised (nothing of a
// cancelled outline is kept).
Result<FileStructure, ToolError> extract_file_structure(std::string_view path,
                                                        const CancelFlag* cancel = nullptr);

// The outline of `text`, the bytes a caller already read from the file at `path` (whose name
// gives the language): nothing is read again, so the outline is of the bytes that were checked.
Result<FileStructure, ToolError> structure_of_text(std::string_view path, std::string_view text,
                                                   const CancelFlag* cancel = nullptr);

// Drops the outlines kept in memory, so the next call of every file parses again.
void forget_outlines();

// Outlines are made of files up to this size (what read_file reads).
inline constexpr std::size_t OUTLINED_FILE_LIMIT = 10 * 1024 * 1024;

// The whole file as bytes, when it is a regular file of at most `limit` bytes (platform::
// read_regular_file, `cancel` checked between chunks); the error is the system's text ("No such
// file or directory (os error 2)"), the reason ("not a regular file (FIFO)", "larger than the
// 10 MiB limit", "cancelled"), or "stream did not contain valid UTF-8" when `require_utf8` is set.
// `options` as the reader takes them (a file tool passes the read guard's, no link followed).
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path,
                                                 bool require_utf8, std::size_t limit,
                                                 const CancelFlag* cancel = nullptr,
                                                 const platform::ReadOptions& options = {});

}  // namespace zv::tools::file_structure
