// The structure cache: one compact JSON copy of every outline under the project's
// .zorvinta/structures, named by a hash of the source path. Written after each outline; nothing
// in the program reads it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "tools/search/section.hpp"

namespace zv::tools::file_structure {

// The nearest .zorvinta folder at or above the current folder, its "structures" subfolder; the
// per-user folder in HOME does not count. Without one: the relative ".zorvinta/structures".
std::filesystem::path structure_cache_dir();
// The same as the folder that holds `.zorvinta` and ".zorvinta/structures" beneath it: the cache
// file is written beneath that folder with no link followed.
struct CacheFolder {
    std::filesystem::path base;
    std::filesystem::path relative;
};
CacheFolder structure_cache_folder();

// SipHash-1-3 (zero key) over the path's components and a length mix, in lower-case hex. Doubled
// separators and "." components do not change it; the path is not made absolute.
std::string structure_cache_key(std::string_view path);

// Written into every cache file. Files without it hold flat outlines, where a class ended on the
// line before its first method; from version 2 sections nest, each with its depth, and a class's
// end_line covers its members.
inline constexpr int kStructureCacheVersion = 2;

// The JSON text of one cache file.
std::string structure_cache_json(std::string_view path, std::int64_t mtime,
                                 const std::vector<Section>& sections, std::uint64_t total_lines);

Status<std::string> write_structure_cache(std::string_view path,
                                          const std::vector<Section>& sections,
                                          std::uint64_t total_lines);

}  // namespace zv::tools::file_structure
