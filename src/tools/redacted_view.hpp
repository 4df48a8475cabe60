// The model's view of a file: its text with the program's own secrets taken out. Every tool that
// answers on what a file holds (read_file's lines, outline search and previews, grep's matches
// and whether there are any) computes that answer on this view, so a question about a secret's
// characters is answered as the same question about its placeholder would be.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "runtime/cancel.hpp"

namespace zv::tools {

// `text` with the program's secrets taken out (platform::redact_known_secrets: line breaks stay,
// so line numbers are the file's own); `text` itself when it holds none.
std::string model_view(std::string text);

// What a file holds, as far as the model's view of it goes.
enum class FileViewKind {
    Clean,      // nothing of a secret: the file as it is is the model's view
    Secret,     // holds a secret: only `redacted` may be searched or shown
    Unreadable  // could not be read whole (too large, closed, gone): nothing of it may be shown
};
struct FileView {
    FileViewKind kind = FileViewKind::Clean;
    std::string redacted;  // with kind Secret
};

// The largest file whose view is made; a larger one is Unreadable.
inline constexpr std::size_t VIEWED_FILE_LIMIT = std::size_t(32) << 20;

// The view of the file at `path` (read through the read guard, at most VIEWED_FILE_LIMIT bytes).
// A file found Clean is remembered by its identity and times, so an unchanged one is not read
// again while the program's secrets stay the same.
FileView view_of_file(const std::filesystem::path& path, const CancelFlag* cancel = nullptr);

}  // namespace zv::tools
