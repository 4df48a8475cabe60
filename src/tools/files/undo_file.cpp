// undo_file. Paths resolve as the file tools resolve them, so a file is found under the same
// backup folder its writer used; a restore reads the chosen snapshot before it backs up the
// current content, so that pruning cannot take the snapshot away in between.
#include "tools/files/undo_file.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "tools/effect_args.hpp"
#include "tools/files/file_backup.hpp"
#include "tools/files/judged_write.hpp"
#include "tools/files/multi_edit.hpp"
#include "tools/paths.hpp"
#include "tools/write_gate.hpp"

namespace zv::tools {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The most a backup copies (backups are taken within the same bound), so the most a restore reads.
constexpr std::size_t kSnapshotReadLimit = std::size_t(256) << 20;
// An index of a few hundred versions is a few kilobytes.
constexpr std::size_t kMetaReadLimit = std::size_t(1) << 20;

ToolResult list(const fs::path& path) {
    auto dir = backups::backup_dir_for(path);
    if (!dir) return err(ToolError::execution(dir.error()));
    bool missing = false;
    auto text = backups::read_backup_file(*dir, "meta.json", kMetaReadLimit, &missing);
    if (!text && missing) return fmt::format("No backups found for '{}'", path.string());
    // An index that is there but is no file of ours (a link planted in a backup folder that came
    // with the project, a FIFO) is said as such rather than taken for "no backups": it is never
    // followed, and the user learns why the backups cannot be listed.
    if (!text)
        return err(
            ToolError::execution("backup: cannot read the index of backups: " + text.error()));
    auto meta = backups::parse_meta(*text);
    if (!meta) return err(ToolError::execution("backup: corrupt meta.json: " + meta.error()));
    if (meta.value().versions.empty())
        return fmt::format("No backups found for '{}'", path.string());
    std::string out = fmt::format("Backups for '{}':\n", meta.value().file_path);
    std::size_t i = 0;
    for (const auto& v : meta.value().versions)
        out += fmt::format("  [{}] {}  {} bytes\n", i++, v.timestamp_iso, v.size);
    return out;
}

}  // namespace

Result<SavedVersion, SavedVersionFault> saved_version(const fs::path& path, std::uint64_t version) {
    auto fault = [](std::string text, bool input = false, bool altered = false) {
        return err(SavedVersionFault{std::move(text), input, altered});
    };
    auto named = backups::backup_dir_for(path);
    if (!named) return fault(named.error());
    const fs::path dir = std::move(*named);
    bool missing = false;
    auto text = backups::read_backup_file(dir, "meta.json", kMetaReadLimit, &missing);
    // As for list: only a missing index means no backups; one that is no file of ours is an error.
    if (!text && missing)
        return fault(
            fmt::format(
                "No backups found for '{}'. Use 'undo_file list' to see available versions.",
                path.string()),
            true);
    if (!text) return fault("backup: cannot read the index of backups: " + text.error());
    auto meta = backups::parse_meta(*text);
    if (!meta) return fault("backup: corrupt meta.json: " + meta.error());
    const auto& versions = meta.value().versions;
    if (version >= versions.size())
        return fault(fmt::format("Version index {} out of range (0-{} available). Use 'undo_file "
                                 "list' to see available versions.",
                                 version, versions.empty() ? 0 : versions.size() - 1),
                     true);
    const auto& chosen = versions[version];
    const std::string name = chosen.snapshot_name();
    // A backup folder can come with the project: the snapshot is read as a file that may lie
    // about its size or kind, within the bound every backup is taken with, and not past a cancel.
    auto snapshot = backups::read_backup_file(dir, name, kSnapshotReadLimit, &missing);
    if (!snapshot && missing)
        return fault(fmt::format(
            "backup: snapshot file '{}' not found for '{}' (meta may be out of sync, try "
            "'undo_file list')",
            name, path.string()));
    if (!snapshot) return fault("backup: failed to read snapshot: " + snapshot.error());
    // Any process of the account can rewrite the backups folder: bytes other than those saved
    // are never put back in the user's file.
    bool same = snapshot->size() == chosen.size;
    if (same && !chosen.sha256.empty()) {
        auto digest = backups::sha256_hex(*snapshot);
        if (!digest) return fault("backup: cannot check the snapshot: " + digest.error());
        same = *digest == chosen.sha256;
    }
    if (!same)
        return fault(fmt::format("backup: version [{}] of '{}' (saved {}) is not the text that was "
                                 "saved: its snapshot '{}' was changed since; nothing was restored",
                                 version, path.string(), chosen.timestamp_iso, name),
                     false, true);
    return SavedVersion{chosen, std::move(snapshot).value()};
}

namespace {

ToolResult restore(const fs::path& path, std::uint64_t version) {
    // Read and checked again here: the snapshot may have been rewritten while the card waited.
    auto saved = saved_version(path, version);
    if (!saved) {
        auto& f = saved.error();
        return err(f.input ? ToolError::invalid_input(f.text) : ToolError::execution(f.text));
    }
    if (auto g = check_write_path(path); !g) return err(g.error());
    const auto& chosen = saved->info;
    const std::string bytes = std::move(saved->bytes);

    if (auto b = backups::backup_file(path); !b) return err(ToolError::execution(b.error()));
    std::error_code ec;
    if (!fs::is_directory(path.parent_path(), ec))
        return err(ToolError::execution(
            fmt::format("failed to restore '{}': {}", path.string(),
                        std::make_error_code(std::errc::no_such_file_or_directory).message())));
    if (auto w = replace_file_atomically(path, bytes); !w)
        return err(ToolError::execution(
            fmt::format("failed to restore '{}': {}", path.string(), w.error())));
    return fmt::format("✅ Restored [{}] (from {}) for '{}' ({} bytes)", version,
                       chosen.timestamp_iso, path.string(), bytes.size());
}

}  // namespace

std::string UndoFileTool::description() const {
    // Only a new commit clears backups: a checkpoint is a stash entry and leaves them in place.
    return "⭐ PREFERRED for precise file recovery — List or restore file-level automatic backups. "
           "Backups are created automatically before every write_file/Edit/MultiEdit call — each "
           "file keeps its last N versions (0=newest, use 'list' to see available versions). == "
           "When to use == If a file write produced incorrect output (wrong content, broken "
           "syntax, unintended deletion), ALWAYS use this tool to roll back. It recovers exact "
           "file versions without disrupting the rest of your workspace — unlike git checkout or "
           "checkpoint restore which affect many files. == Usage == - list <path> — show available "
           "snapshots with timestamps and sizes - restore <path> — restore to latest backup "
           "(version 0) - restore <path> version=1 — restore to a specific version (0-based "
           "index) - clean <path> — clear backups for a specific file (or all files if path "
           "omitted) Backups are automatically cleared after git commit.";
}

json UndoFileTool::input_schema() const {
    return json{
        {"type", "object"},
        {"required", {"operation"}},
        {"properties",
         {{"operation",
           {{"type", "string"},
            {"enum", {"list", "restore", "clean"}},
            {"description",
             "list — show versions; restore — roll back to a version; clean — clear backups"}}},
          {"path",
           {{"type", "string"},
            {"description",
             "File path (required for list/restore, optional for clean — if omitted, clean all "
             "backups)"}}},
          {"version",
           {{"type", "integer"},
            {"description",
             "0-based index from newest (default 0). Use 'list' to see available indices and "
             "timestamps."}}}}}};
}

std::optional<std::string> UndoFileTool::argument_fault(const json& args) const {
    auto v = whole_number_arg(args, "version", 0);
    if (!v) return v.error();
    // A restore of bytes other than those saved is refused before its card.
    if (args.is_object() && args.value("operation", json()) == "restore")
        if (auto p = args.find("path"); p != args.end() && p->is_string())
            if (auto saved = saved_version(resolve_target(p->get<std::string>()), *v);
                !saved && saved.error().altered)
                return saved.error().text;
    return std::nullopt;
}

ToolResult UndoFileTool::execute(json args, const CancelFlag& /*cancel*/) const {
    if (!args.is_object()) return err(ToolError::invalid_input("missing 'operation' field"));
    auto op_it = args.find("operation");
    if (op_it == args.end() || !op_it->is_string())
        return err(ToolError::invalid_input("missing 'operation' field"));
    const std::string op = op_it->get<std::string>();
    std::optional<fs::path> path;
    if (auto p = args.find("path"); p != args.end() && p->is_string())
        path = resolve_target(p->get<std::string>());

    if (op == "restore") {
        if (!path)
            return err(ToolError::invalid_input("missing 'path' field for restore operation"));
        // The file restored is the one judged: a link re-pointed since then is refused.
        if (auto j = check_judged_file(*path); !j) return err(j.error());
        auto version = whole_number_arg(args, "version", 0);
        if (!version) return err(ToolError::invalid_input(version.error()));
        return restore(*path, *version);
    }
    if (op == "clean") {
        if (path) {
            if (auto r = backups::remove_file_backups(*path); !r)
                return err(ToolError::execution(r.error()));
            return fmt::format("✅ Backups cleared for '{}'.", path->string());
        }
        if (auto r = backups::clear_all_backups(); !r) return err(ToolError::execution(r.error()));
        return std::string("✅ All backups cleared.");
    }
    if (op == "list") {
        if (!path) return err(ToolError::invalid_input("missing 'path' field for list operation"));
        return list(*path);
    }
    return err(ToolError::invalid_input(
        fmt::format("unknown operation '{}'. Use 'list', 'restore', or 'clean'.", op)));
}

// restore writes the file back; clean drops saved versions; list reads them.
Effect UndoFileTool::effect(const nlohmann::json& args) const {
    Effect e;
    const auto op = effect_string_arg(args, "operation");
    const auto path = effect_string_arg(args, "path");
    if (op == "restore") {
        e = Effect::writing(path);
        e.programs.push_back("git");  // the backup of the file replaced
        declare_backup_bookkeeping(e);
    } else if (op == "clean")
        e.backups = true;
    else if (op == "list")
        e = Effect::reading(path);
    // Any other operation is refused by the tool and does nothing.
    return e;
}

}  // namespace zv::tools
