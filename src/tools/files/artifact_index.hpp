// The governance workspace's artifact index, which sub-agents running at once read and write back
// whole: a write keeps every row of the current file that the new text lacks, so no agent's entry
// is lost to another's write.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace zv::tools {

// `.zorvinta/workspace/ARTIFACT_INDEX.md` under any folder.
bool is_artifact_index(const std::filesystem::path& path);
// `text` with the table rows of `current` that it does not hold appended, in their order.
std::string merge_artifact_index(std::string_view current, std::string text);
// Held from reading the current index to writing the merged one.
std::mutex& artifact_index_mutex();

}  // namespace zv::tools
