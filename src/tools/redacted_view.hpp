// The model's view of a file: its text with the program's own secrets taken out. Every tool that
// answers on what a file holds (read_file's lines, outline search and previews, grep's matches
// and whether there are any) computes that answer on this view, so a question about a secret's
// characters is answered as the same question about its placeholder would be.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::tools {

class ReadGuard;

// `text` with the program's secrets taken out (platform::redact_known_secrets: line breaks stay,
// so line numbers are the file's own); `text` itself when it holds none.
// A raised `cancel` ends the redaction early: the text is then of no use (the caller answers
// that it was cancelled).
std::string model_view(std::string text, const CancelFlag* cancel = nullptr);

// A file's text as the model sees it, for an edit made on it: the edited view is turned back into
// the file's text with each secret put back in place of its placeholder.
struct EditableView {
    std::string text;
    struct Stretch {
        std::string shown, original;
        std::size_t shown_at = 0;  // where `shown` begins in `text`
    };
    std::vector<Stretch> stretches;
};
// Nothing when `original` holds no secret (edit it as it is).
std::optional<EditableView> editable_view(std::string_view original);
// The file's text for `edited` (an edit of view.text): each secret goes back where its
// placeholder stood in view.text, found by comparing the two texts (what they share at start and
// end, then unchanged lines, then unchanged bytes of a changed line), never by looking for the
// placeholder's text, so a text written like a placeholder is only ever that text. Refused, with
// a text saying so, when a placeholder was changed, removed or moved out of the text around it,
// when the edit adds a text written like a placeholder, or when it rewrites too much around one
// to tell.
Result<std::string, std::string> back_to_file(const EditableView& view, std::string_view edited);

// For a tool about to replace the whole file at `path` with `content` (the file as the model was
// shown it, changed): `content` with each secret the file holds put back where its placeholder
// stands (back_to_file), `content` itself when the file holds none or does not exist; an error
// naming the reason when it cannot tell.
Result<std::string, std::string> keep_secrets_in_place(const std::filesystem::path& path,
                                                       std::string content,
                                                       const CancelFlag* cancel);

// What a file holds, as far as the model's view of it goes.
enum class FileViewKind {
    Clean,      // nothing of a secret: the file as it is is the model's view
    Secret,     // holds a secret: only its redacted text may be searched or shown
    Unreadable  // could not be read (closed, gone, cancelled): nothing of it may be shown
};

// A file is viewed in pieces of whole lines of about this size, so a large log costs no more
// memory than one piece; a line longer than a piece is cut.
inline constexpr std::size_t VIEW_PIECE_BYTES = std::size_t(8) << 20;

// How much of a file is judged: all of it, or (for a search that passes over binary files, as a
// recursive search does) what such a search reads of it: its text up to its first NUL byte, the
// whole of a file that starts with a UTF-16 byte-order mark (read as text).
enum class ViewReach { Whole, UntilBinary };

// The view of the file at `path`, read through the read guard. When it holds a secret, its
// redacted text is handed to `write` piece by piece (false from `write` stops it: Unreadable). A
// file found Clean is remembered by its identity and times, so an unchanged one is not read again
// while the program's secrets stay the same (one judged only up to its binary part is not); so is
// the redacted text of one holding a secret (up to a few MiB each, 64 MiB in all), handed out
// again without reading or redacting the file. `guard`, when given, is the read guard a caller
// viewing many files made once for all of them (check_read_fd otherwise).
FileViewKind view_of_file(const std::filesystem::path& path, const CancelFlag* cancel,
                          const std::function<bool(std::string_view)>& write,
                          ViewReach reach = ViewReach::Whole, const ReadGuard* guard = nullptr);

}  // namespace zv::tools
