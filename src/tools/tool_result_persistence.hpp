// Keeps large tool output out of the conversation: the whole text goes to a private file and the
// model receives its head and a notice naming the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zv::tools {

inline constexpr std::size_t RESULT_PERSIST_LIMIT = 5000;

// The folder that holds result files: a per-user folder of mode 0700 inside the system's
// temporary folder (TMPDIR honoured). Created on demand.
std::filesystem::path result_dir();
// The same folder, created when missing and checked to be a private folder of this user; the
// error names what is wrong.
bool ensure_result_dir(std::string& why);

// Returns `output` unchanged when it has at most RESULT_PERSIST_LIMIT bytes; otherwise the first
// RESULT_PERSIST_LIMIT characters and a notice. Never fails: a failed write is named in the notice.
std::string persist_large_output(std::string_view output, std::string_view tool_name);

// The first `n` characters (code points) of a UTF-8 text.
std::string_view utf8_head(std::string_view text, std::size_t n);

}  // namespace zv::tools
