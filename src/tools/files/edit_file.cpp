// Edit. Matching runs on quote-folded copies, but every byte outside the replaced spans comes from
// the file as read. An exact occurrence is preferred to a folded one; either must be unique unless
// replace_all is set. The file is replaced by a rename, never rewritten in place.
#include "tools/files/edit_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/effect_args.hpp"
#include "tools/files/backup_hook.hpp"
#include "tools/files/judged_write.hpp"
#include "tools/files/multi_edit.hpp"
#include "tools/files/quotes.hpp"
#include "tools/paths.hpp"
#include "tools/read_guard.hpp"
#include "tools/redacted_view.hpp"
#include "tools/search/outline/driver.hpp"
#include "tools/search/outline/outline.hpp"
#include "tools/sys_io.hpp"
#include "types/call_reading.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Start offsets of the non-overlapping occurrences of `needle`, left to right.
std::vector<std::size_t> occurrences(std::string_view hay, std::string_view needle) {
    std::vector<std::size_t> out;
    for (auto at = hay.find(needle); at != std::string_view::npos;
         at = hay.find(needle, at + needle.size()))
        out.push_back(at);
    return out;
}

// Each bare line feed of `text` as CR LF.
std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    char before = 0;
    for (char c : text) {
        if (c == '\n' && before != '\r') out += '\r';
        out += c;
        before = c;
    }
    return out;
}

}  // namespace

bool crlf_text(std::string_view text) {
    auto at = text.find('\n');
    if (at == std::string_view::npos) return false;
    for (; at != std::string_view::npos; at = text.find('\n', at + 1))
        if (at == 0 || text[at - 1] != '\r') return false;
    return true;
}

bool take_file_line_ends(std::string_view file_text, std::string& old_text, std::string& new_text) {
    if (file_text.find("\r\n") == std::string_view::npos) return false;
    const bool old_breaks = old_text.find('\n') != std::string::npos;
    if (old_breaks && file_text.find(old_text) == std::string_view::npos &&
        normalize_quotes(file_text).find(normalize_quotes(old_text)) == std::string::npos) {
        auto old_crlf = crlf_lines(old_text);
        if (normalize_quotes(file_text).find(normalize_quotes(old_crlf)) != std::string::npos) {
            old_text = std::move(old_crlf);
            new_text = crlf_lines(new_text);
            return true;
        }
    }
    // A line the new text adds ends as every other line of the file does.
    if (!crlf_text(file_text)) return false;
    auto new_crlf = crlf_lines(new_text);
    if (new_crlf == new_text) return false;
    new_text = std::move(new_crlf);
    return true;
}

std::string EditTool::description() const {
    return "Replace a specific section of a file with new content. Uses exact string matching — "
           "the old_string must appear exactly once in the file (unless replace_all is true). "
           "Automatically normalizes curly/smart quotes for resilient matching. Preferred over "
           "write_file for targeted edits.";
}

json EditTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"file_path", {{"type", "string"}, {"description", "The path to the file to edit"}}},
              {"old_string",
               {{"type", "string"},
                {"description", "The exact string to search for (must appear exactly once)"}}},
              {"new_string", {{"type", "string"}, {"description", "The replacement string"}}},
              {"replace_all",
               {{"type", "boolean"},
                {"description", "If true, replace ALL occurrences of old_string"},
                {"default", false}}}}},
            {"required", {"file_path", "old_string", "new_string"}}};
}

namespace {

// The bytes a replacement of `before` by `after` changes: what lies between the ends both share.
std::size_t changed_bytes(std::string_view before, std::string_view after) {
    std::size_t head = 0;
    while (head < before.size() && head < after.size() && before[head] == after[head]) ++head;
    std::size_t tail = 0;
    while (tail < before.size() - head && tail < after.size() - head &&
           before[before.size() - 1 - tail] == after[after.size() - 1 - tail])
        ++tail;
    return std::max(before.size() - head - tail, after.size() - head - tail);
}

}  // namespace

ToolResult EditTool::execute(json args, const CancelFlag& cancel) const {
    if (auto reading = types::read_call(name(), args); reading.refusal)
        return err(ToolError::invalid_input(*reading.refusal));
    if (!args.is_object() || !args.contains("file_path") || !args["file_path"].is_string())
        return err(ToolError::invalid_input("missing 'file_path' field"));
    if (!args.contains("old_string") || !args["old_string"].is_string())
        return err(ToolError::invalid_input("missing 'old_string' field"));
    std::string old_string = args["old_string"].get<std::string>();
    std::string new_string;
    if (auto it = args.find("new_string"); it != args.end() && it->is_string()) new_string = *it;
    const bool replace_all = args.contains("replace_all") && args["replace_all"] == true;
    // Refused: an empty old_string matches at every position, so an edit meant for one place
    // would silently prepend to the file or splice between characters.
    if (old_string.empty()) return err(ToolError::invalid_input("'old_string' must not be empty"));

    const fs::path path = resolve_target(args["file_path"].get<std::string>());
    const std::string shown = path.string();
    if (auto guard = check_edit_path(path); !guard) return err(guard.error());
    if (auto j = check_judged_file(path); !j) return err(j.error());
    // An edit reads the file and shows parts of it: the read guard holds here too.
    if (auto closed = check_read_path(path, shown); !closed) return err(closed.error());

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return err(ToolError::execution("cannot access '" + shown + "': " + sys_error(errno)));
    if (static_cast<std::uint64_t>(st.st_size) > MAX_EDIT_FILE_SIZE)
        return err(ToolError::execution(fmt::format("file '{}' is too large ({} bytes, max {})",
                                                    shown, st.st_size, MAX_EDIT_FILE_SIZE)));
    // Read once, through the descriptor the read guard checked, with no link followed at the
    // judged file: the text edited is the file's that is written back.
    auto judged_read = guarded_read(shown);
    judged_read.no_follow = true;
    auto raw =
        file_structure::read_whole_file(path, false, MAX_EDIT_FILE_SIZE, &cancel, judged_read);
    if (!raw) return err(ToolError::execution("failed to read '" + shown + "': " + raw.error()));
    std::string_view text = *raw;
    // A byte-order mark is not text the model can match, but it is the file's: written back.
    const bool bom = text.starts_with("\xEF\xBB\xBF");
    if (bom) text.remove_prefix(3);
    // Decoding and re-encoding other bytes would rewrite them.
    if (!file_structure::is_valid_utf8(text))
        return err(ToolError::execution("failed to read '" + shown +
                                        "': stream did not contain valid UTF-8"));

    // The model finds and replaces text in the file as it sees it: a file holding a secret of
    // this program is edited on its redacted text, so whether old_string is found never depends
    // on the secret's characters, and the secret is put back in place afterwards.
    const auto view = editable_view(text);
    if (view) text = view->text;

    take_file_line_ends(text, old_string, new_string);
    std::vector<std::size_t> map;
    const std::string norm_text = normalize_quotes_mapped(text, map);
    const std::string norm_old = normalize_quotes(old_string);

    // Spans of `text` to replace, as [start, end) byte offsets.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (!replace_all) {
        auto exact = occurrences(text, old_string);
        auto folded = exact.empty() ? occurrences(norm_text, norm_old) : std::vector<std::size_t>{};
        auto found = exact.empty() ? folded.size() : exact.size();
        if (found == 0)
            return err(ToolError::invalid_input(
                "old_string not found in '" + shown +
                "'. The exact text to replace must appear in the file. Check for whitespace "
                "differences."));
        // Several matches are refused: taking the first could change a place the model never meant.
        if (found > 1)
            return err(ToolError::invalid_input(fmt::format(
                "found {} occurrences of old_string in '{}'; add surrounding context so that it "
                "matches exactly once, or set replace_all",
                found, shown)));
        if (!exact.empty())
            spans.emplace_back(exact[0], exact[0] + old_string.size());
        else
            spans.emplace_back(map[folded[0]], map[folded[0] + norm_old.size()]);
    } else {
        // Every exact occurrence; the folded ones only where none is exact, as for one: a quote
        // the card showed never also replaces the typographic quotes it did not show.
        auto exact = occurrences(text, old_string);
        for (auto at : exact) spans.emplace_back(at, at + old_string.size());
        if (exact.empty())
            for (auto at : occurrences(norm_text, norm_old))
                spans.emplace_back(map[at], map[at + norm_old.size()]);
        if (spans.empty())
            return err(ToolError::execution("zero replacements made (old_string not found)"));
    }

    std::string updated;
    updated.reserve(text.size() + spans.size() * new_string.size());
    std::size_t at = 0;
    for (const auto& [a, b] : spans) {
        updated.append(text.substr(at, a - at));
        updated += new_string;
        at = b;
    }
    updated.append(text.substr(at));
    std::string file_text;
    if (view) {
        auto back = back_to_file(*view, updated);
        if (!back) return err(ToolError::invalid_input(back.error()));
        file_text = std::move(*back);
    }

    // A file is never changed without its backup, unless backups are off (the result says so).
    auto note = backup_before_change(path);
    if (!note) return err(note.error());
    if (!view) file_text = std::move(updated);
    if (bom) file_text.insert(0, "\xEF\xBB\xBF");
    if (auto w = replace_file_atomically(path, file_text, &*raw); !w)
        return err(ToolError::execution("failed to write '" + shown + "': " + w.error()));

    // What each replacement changed, not the difference in length: beta → BETA changes four
    // bytes though the file keeps its length. The bytes both texts share at their ends count as
    // unchanged, so a replacement by the same text still reports 0.
    std::size_t changed = 0;
    for (const auto& [a, b] : spans) changed += changed_bytes(text.substr(a, b - a), new_string);
    return fmt::format("Successfully applied {} replacement(s) in '{}' ({} chars changed){}",
                       spans.size(), shown, changed, note.value());
}

// EditTool: the file its reading names, read then written.
Effect EditTool::effect(const nlohmann::json& args) const {
    return editing_in_place(name(), args);
}

}  // namespace zv::tools
