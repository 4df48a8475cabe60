// Expansion of "@file" and "@dir" references: files are read whole (bounded, regular files only)
// as UTF-8 and fenced, folders become the indented listing of the project tree.
#include "app/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app_state/state_text.hpp"
#include "platform/known_secrets.hpp"
#include "platform/regular_file.hpp"
#include "runtime/result.hpp"
#include "runtime/utf8.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tui/helpers.hpp"

namespace zv::app {
namespace {

namespace text = app_state::text;

constexpr std::string_view kFileMarker = "@file ";
constexpr std::string_view kDirMarker = "@dir ";

// Length of the path at the front of `s`: everything up to the first Unicode white space.
std::size_t path_length(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = text::next_boundary(s, i);
        if (text::is_white_space(text::char_before(s, next))) break;
        i = next;
    }
    return i;
}

std::string_view trim_end(std::string_view s) {
    auto t = text::trim(s);
    if (t.empty()) return s.substr(0, 0);
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

Result<std::string, std::string> read_utf8_file(const std::string& path, const CancelFlag* cancel) {
    // The same closed places as the reading tools: a key or the assistant's own folder is not
    // put into a prompt, whatever link leads there.
    const auto real = tools::resolve_target(path);
    if (auto closed = tools::check_read_path(real, path); !closed)
        return zv::err(closed.error().display());
    auto read =
        platform::read_regular_file(real, kAttachmentLimit, cancel, tools::guarded_read(path));
    if (!read) {
        const auto& f = read.error();
        // The system's own words for the common cases ("No such file or directory").
        if (f.kind == platform::ReadFailure::Kind::Refused)
            return zv::err(tools::ToolError::permission_denied(f.reason).display());
        if (f.kind == platform::ReadFailure::Kind::Os || f.error_number == EISDIR)
            return zv::err(std::string(std::strerror(f.error_number)));
        return zv::err(f.reason);
    }
    if (!is_valid_utf8(*read)) return zv::err(std::string("stream is not valid UTF-8"));
    // This program's own keys are never put into a prompt, whichever file holds them.
    if (auto clean = platform::redact_known_secrets(*read)) return std::move(*clean);
    return std::move(read).value();
}

}  // namespace

std::string file_insertion(std::string_view path, const CancelFlag* cancel) {
    std::string p(path);
    Result<std::string, std::string> read = zv::err(std::string("background task failed"));
    try {
        read = read_utf8_file(p, cancel);
    } catch (...) {
        // Leaves the "background task failed" text: the read itself could not complete.
    }
    if (!read) return "\n[Error reading file '" + p + "': " + read.error() + "]\n";
    std::string out;
    out.reserve(read.value().size() + p.size() + 10);
    out += "\n```";
    out += p;
    out += '\n';
    out += trim_end(read.value());
    out += "\n```\n";
    return out;
}

std::vector<std::string> attached_files(std::string_view content) {
    std::vector<std::string> out;
    std::string_view rest = content;
    while (auto pos = tui::find_mention_marker(rest)) {
        rest.remove_prefix(*pos);
        const bool file = rest.starts_with(kFileMarker);
        rest.remove_prefix(file ? kFileMarker.size() : kDirMarker.size());
        const auto len = path_length(rest);
        if (file && len > 0) out.emplace_back(rest.substr(0, len));
        rest.remove_prefix(len);
    }
    return out;
}

std::string expand_attachments(std::string_view content, const CancelFlag* cancel) {
    std::string out;
    std::string_view rest = content;
    while (auto pos = tui::find_mention_marker(rest)) {
        out += rest.substr(0, *pos);
        rest.remove_prefix(*pos);
        const bool file = rest.starts_with(kFileMarker);
        const auto marker = file ? kFileMarker : kDirMarker;
        rest.remove_prefix(marker.size());
        const auto len = path_length(rest);
        const auto path = rest.substr(0, len);
        rest.remove_prefix(len);
        if (path.empty()) {
            out += marker;
        } else if (cancel && cancel->is_cancelled()) {
            out += marker;  // the prompt is dropped by the caller
            out += path;
        } else if (file) {
            out += file_insertion(path, cancel);
        } else {
            std::string listing;
            tui::project_tree_text(std::filesystem::path(std::string(path)), 0, 3, listing);
            out += "\U0001F4C1 ";
            out += path;
            out += "/\n";
            out += listing;
        }
    }
    out += rest;
    make_valid_utf8(out);  // a typed or pasted path, or what it inserted, may be any bytes
    return out;
}

}  // namespace zv::app
