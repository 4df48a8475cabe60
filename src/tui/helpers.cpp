// Folder listing for @dir, reference markers and the device identity sent with sign-in.
#include "tui/helpers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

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
        std::string name = it->path().filename().string();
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

namespace {
inline std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}
struct Sip {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL,
                  v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
    void round() {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};
}  // namespace

std::uint64_t siphash13_text(std::string_view text) {
    std::string data(text);
    data += char(0xFF);
    Sip s;  // zero key: the key words xor nothing into the initial state
    std::size_t n = data.size(), i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t m = 0;
        for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(data[i + k]);
        s.block(m);
    }
    std::uint64_t last = std::uint64_t(n & 0xff) << 56;
    for (std::size_t k = 0; i + k < n; ++k)
        last |= std::uint64_t(static_cast<unsigned char>(data[i + k])) << (8 * k);
    s.block(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string device_id() {
    std::string text = "tui-" + host_name() + "-" + config_dir();
    return fmt::format("tui-{:016x}", siphash13_text(text));
}

}  // namespace zv::tui
