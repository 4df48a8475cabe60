// Prompt attachments: the "@file <path>" and "@dir <path>" references of a prompt replaced by the
// file's text in a fenced block and by the folder's listing, before the prompt goes to the engine.
#pragma once

#include <string>
#include <string_view>

namespace zv::app {

// The prompt with every reference expanded, left to right; paths are taken as written, relative
// to the current folder. Reads the files it names (blocking), so callers run it off the loop.
std::string expand_attachments(std::string_view content);

// One file's insertion, or its read error line: what a "@file <path>" reference becomes.
std::string file_insertion(std::string_view path);

}  // namespace zv::app
