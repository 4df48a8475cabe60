// Cache folder lookup, the path key and the cache file writer.
#include "tools/search/outline/cache.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/own_files.hpp"
#include "runtime/siphash.hpp"
#include "runtime/utf8.hpp"
#include "tools/sys_io.hpp"
#include "tools/tool_result_persistence.hpp"

namespace zv::tools::file_structure {
namespace fs = std::filesystem;

// Finds where outline copies are kept, names each copy after its source path and writes it as
// JSON. structure_cache_folder does the search, and structure_cache_dir joins its two halves into
// one path. write_structure_cache combines the folder, the key and the JSON text, passing the two
// halves on separately so that the writer knows which folder to stay beneath. No result is
// remembered, so the current folder and HOME are looked up again on each call.
fs::path structure_cache_dir() {
    auto f = structure_cache_folder();
    return f.base == "." ? f.relative : f.base / f.relative;
}

CacheFolder structure_cache_folder() {
    const fs::path kRelative = fs::path(".zorvinta") / "structures";
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) dir = ".";
    std::optional<fs::path> home_marker;
    // Resolved so that a HOME reached through a link still compares equal below. With HOME unset
    // or empty, no folder is left out of the search.
    if (const char* h = std::getenv("HOME"); h && *h)
        home_marker = fs::weakly_canonical(fs::path(h) / ".zorvinta", ec);
    while (true) {
        fs::path candidate = dir / ".zorvinta";
        if (fs::is_directory(candidate, ec)) {
            // The per-user folder is not a project's: outlines of every project under HOME
            // would pile up there.
            bool is_home = home_marker && fs::weakly_canonical(candidate, ec) == *home_marker;
            if (!is_home) return {dir, kRelative};
        }
        // Stops the climb after the root itself has been tried.
        if (!dir.has_relative_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    return {".", kRelative};
}

// Components are joined without separators, so "ab/c" and "a/bc" both feed "abc"; the length mix
// keeps them apart. Adding each length and rotating right by 2 gives 0x6000000000000000 for the
// first and 0x9000000000000000 for the second.
std::string structure_cache_key(std::string_view path) {
    std::string fed;
    std::uint64_t length_mix = 0;
    auto feed = [&](std::size_t from, std::size_t to) {
        fed.append(path.substr(from, to - from));
        std::uint64_t v = length_mix + (to - from);
        length_mix = (v >> 2) | (v << 62);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '/') continue;
        if (i != start) feed(start, i);
        start = i + 1;
        auto rest = path.substr(start);
        // Steps over the dot only. start then sits on the following slash, which the loop sees as
        // an empty component, or at the end of the path, where the last feed is skipped.
        if (rest == "." || rest.starts_with("./")) ++start;
    }
    if (start < path.size()) feed(start, path.size());
    // Lowest byte first, so the key does not depend on the machine's byte order.
    for (int i = 0; i < 8; ++i) fed.push_back(static_cast<char>((length_mix >> (8 * i)) & 0xff));
    return fmt::format("{:x}", siphash13(fed));
}

std::string structure_cache_json(std::string_view path, std::int64_t mtime,
                                 const std::vector<Section>& sections, std::uint64_t total_lines) {
    auto list = nlohmann::json::array();
    for (const auto& s : sections) {
        list.push_back({{"depth", s.depth},
                        {"end_line", s.end_line},
                        {"kind", std::string(section_kind_name(s.kind))},
                        {"name", s.name},
                        {"start_line", s.start_line}});
    }
    nlohmann::json doc = {{"mtime", mtime},
                          {"path", to_valid_utf8(path)},
                          {"sections", std::move(list)},
                          {"total_lines", total_lines},
                          {"version", kStructureCacheVersion}};
    // With the default handler, dump throws on invalid UTF-8, which a section name might hold;
    // here such bytes are replaced.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status<std::string> write_structure_cache(std::string_view path,
                                          const std::vector<Section>& sections,
                                          std::uint64_t total_lines) {
    auto key = structure_cache_key(path);
    auto folder = structure_cache_folder();
    struct stat st {};
    // A source that cannot be examined gets no cache file, as its modification time is part of the
    // content.
    if (::stat(std::string(path).c_str(), &st) != 0) return err(sys_error(errno));
    if (st.st_mtim.tv_sec < 0) return err(std::string("modification time before 1970"));
    auto body = structure_cache_json(path, st.st_mtim.tv_sec, sections, total_lines);
    // A new file renamed into place, so two writers never interleave their bytes; a linked
    // .zorvinta or structures folder is refused rather than written through.
    if (auto w = platform::write_file_beneath(folder.base, folder.relative / (key + ".json"), body);
        !w)
        return err(w.error());
    return ok();
}

}  // namespace zv::tools::file_structure
