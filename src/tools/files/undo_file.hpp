// The undo_file tool: lists a file's backups, puts one back, or deletes backups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/result.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/tool.hpp"

namespace zv::tools {

// A saved version of a file, as a restore writes it back.
struct SavedVersion {
    backups::VersionInfo info;
    std::string bytes;
};
struct SavedVersionFault {
    std::string text;
    bool input = false;    // the call names what is not there (no backups, no such version)
    bool altered = false;  // the snapshot's bytes are not the bytes saved
};
// Version `version` (0 the newest) of `file`'s backups, read from its snapshot and checked
// against the size and digest recorded when it was saved: the card shows these bytes and the
// restore writes them, or neither happens.
Result<SavedVersion, SavedVersionFault> saved_version(const std::filesystem::path& file,
                                                      std::uint64_t version);

class UndoFileTool final : public Tool {
  public:
    std::string name() const override { return "undo_file"; }
    std::string description() const override;
    nlohmann::json input_schema() const override;
    // A restore overwrites a file and a clean deletes backups: never a read-only tool.
    ToolCategory category() const override { return ToolCategory::FileWrite; }
    Effect effect(const nlohmann::json& args) const override;
    bool daily_disabled() const override { return false; }
    ToolResult execute(nlohmann::json args, const CancelFlag& cancel) const override;
    std::optional<std::string> argument_fault(const nlohmann::json& args) const override;
};

}  // namespace zv::tools
