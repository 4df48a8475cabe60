// Merging writes of the governance workspace's artifact index.
#include "tools/files/artifact_index.hpp"

#include <set>

namespace zv::tools {

// Recognises the index by its last three path parts and merges the rows of its current text into a
// new one. Rows are compared as whole lines, so with "| a | 1 |" in the file and "| a | 2 |" in
// the new text, both end up in the result.
bool is_artifact_index(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    return path.filename() == "ARTIFACT_INDEX.md" && dir.filename() == "workspace" &&
           dir.parent_path().filename() == ".zorvinta";
}

namespace {
std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}
template <class F>
void each_line(std::string_view text, F f) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        f(without_cr(text.substr(0, nl)));
        // Needed for a last line without a newline: npos + 1 wraps to 0, so nothing would be
        // removed and the loop would never end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}
}  // namespace

std::string merge_artifact_index(std::string_view current, std::string text) {
    // These views point into `text`, so it must stay unchanged until the last lookup.
    std::set<std::string_view> have;
    each_line(text, [&](std::string_view l) { have.insert(l); });
    std::string missing;
    each_line(current, [&](std::string_view l) {
        if (!l.starts_with("|") || have.count(l)) return;
        missing.append(l);
        missing += '\n';
    });
    if (missing.empty()) return text;
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text + missing;
}

std::mutex& artifact_index_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace zv::tools
