// Folder listing for @dir, reference markers and the device identity sent with sign-in.
#include "tui/helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "runtime/siphash.hpp"
#include "runtime/utf8.hpp"

namespace zv::tui {

namespace fs = std::filesystem;

void project_tree_text(const fs::path& folder, unsigned depth, unsigned max_depth,
                       std::string& out) {
    if (depth > max_depth) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    struct Entry {
        std::string name;
        bool dir;
        fs::path path;
    };
    std::vector<Entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A name that is not UTF-8 is listed with U+FFFD for its bad bytes: the listing goes
        // into the prompt, which holds only UTF-8.
        std::string name = it->path().filename().string();
        make_valid_utf8(name);
        if (name.empty() || name[0] == '.' || name == "target" || name == "node_modules") continue;
        std::error_code e2;
        // A link to a folder counts as a file: symlink_status does not follow it.
        bool dir = fs::is_directory(it->symlink_status(e2));
        entries.push_back({std::move(name), dir, it->path()});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.dir != b.dir) return a.dir;
        return a.name < b.name;  // byte-wise
    });
    std::string indent(2 * (depth + 1), ' ');
    for (const auto& e : entries) {
        out += indent + e.name + (e.dir ? "/\n" : "\n");
        if (e.dir) project_tree_text(e.path, depth + 1, max_depth, out);
        if (out.size() > 5000) {
            out += indent + "... (truncated)\n";
            return;
        }
    }
}

std::optional<std::size_t> find_mention_marker(std::string_view text) {
    auto f = text.find("@file ");
    auto d = text.find("@dir ");
    if (f == std::string_view::npos && d == std::string_view::npos) return std::nullopt;
    return std::min(f, d);
}

std::string host_name() {
    for (const char* var : {"HOSTNAME", "HOST"})
        if (const char* v = std::getenv(var)) return v;
    return "unknown";
}

std::string config_dir() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
    return "";
}

std::uint64_t siphash13_text(std::string_view text) {
    std::string data(text);
    data += char(0xFF);
    return siphash13(data);
}

std::string device_id() {
    std::string text = "tui-" + host_name() + "-" + config_dir();
    return fmt::format("tui-{:016x}", siphash13_text(text));
}

}  // namespace zv::tui
