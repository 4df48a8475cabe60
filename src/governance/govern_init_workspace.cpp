// govern_init_workspace: the shared workspace under the first scope folder, with its folders, an
// empty artifact index and the read-me. Nothing is created or written through a link, and files
// that exist are left as they are.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "governance/tool_base.hpp"
#include "platform/file_door.hpp"
#include "runtime/utf8.hpp"

namespace zv::governance {

namespace fs = std::filesystem;

extern const char* const kArtifactIndexText;
extern const char* const kWorkspaceReadme;

const char* const kArtifactIndexText =
    "# Artifact Index\n"
    "\n"
    "| Task ID | Agent | Type | Description | File | Status |\n"
    "|---------|-------|------|-------------|------|--------|\n";

const char* const kWorkspaceReadme =
    "# Workspace — Sub-Agent Collaboration Directory\n"
    "\n"
    "This directory is the shared workspace for governance-managed sub-agents.\n"
    "\n"
    "## Directory Structure\n"
    "\n"
    "- `ARTIFACT_INDEX.md` — Index of all deliverables produced by sub-agents.\n"
    "**Every sub-agent must read this first** and append their own entry upon completion.\n"
    "- `artifacts/` — Deliverable documents (design docs, specs, plans).\n"
    "Naming convention: `{task-id}-{brief-description}.md`\n"
    "- `references/` — External references collected during Phase 1 research.\n"
    "- `PLAN.md` — Current plan tree (generated before dispatch).\n"
    "- `TASK_CONTEXT.json` — Machine-readable task context (for dispatch).\n"
    "\n"
    "## Rules for Sub-Agents\n"
    "\n"
    "1. **READ** `ARTIFACT_INDEX.md` first to discover existing deliverables.\n"
    "2. **WRITE** design documents to `artifacts/{task-id}-{name}.md`.\n"
    "3. **WRITE** code to the appropriate source directories under the project root.\n"
    "4. **APPEND** your entry to `ARTIFACT_INDEX.md` after completing work.\n";

namespace {

// A folder on the workspace's own path: made when missing, refused when it is a link or not a
// folder, so nothing below it can land outside the workspace.
std::optional<std::string> ensure_real_dir(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (fs::is_symlink(st))
        return fmt::format("'{}' is a link; the workspace must lie inside the project",
                           to_valid_utf8(p.string()));
    if (fs::exists(st)) {
        if (!fs::is_directory(st)) return std::string(std::strerror(ENOTDIR));
        return std::nullopt;
    }
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
    if (!fs::is_directory(fs::symlink_status(p, ec))) return std::string(std::strerror(ENOTDIR));
    return std::nullopt;
}

// Writes a file only when nothing stands at its name, through the door for writes: never through
// a link, and held to the files the call was judged on.
std::optional<std::string> write_if_missing(const fs::path& p, std::string_view text) {
    platform::WriteRules rules;
    rules.only_new = true;
    rules.new_mode = 0644;
    int e = 0;
    if (auto w = platform::write_through_door(p, text, rules, &e); !w && e != EEXIST)
        return w.error();
    return std::nullopt;
}

// The workspace of the first scope folder ("" without one).
fs::path workspace_of(SharedGovernanceState& state) {
    auto g = state.lock();
    if (g->scope_paths.empty()) return {};
    return g->scope_paths.front() / ".zorvinta" / "workspace";
}

class GovernInitWorkspace : public GovTool {
  public:
    using GovTool::GovTool;
    std::string name() const override { return "govern_init_workspace"; }
    // The workspace's two files, besides governance's state (its folders come with them).
    tools::Effect effect(const nlohmann::json&) const override {
        tools::Effect e;
        e.governance = true;
        // Its two folders and two files (the folders on their way are made with them).
        if (auto ws = workspace_of(*state_); !ws.empty())
            for (const char* name : {"artifacts", "references", "ARTIFACT_INDEX.md", "README.md"})
                e.writes.push_back((ws / name).string());
        return e;
    }
    std::string description() const override {
        return "Initialize the project workspace directory structure. Creates .zorvinta/workspace/ "
               "with subdirectories and a fresh ARTIFACT_INDEX.md. Call this AFTER team design "
               "(Phase 2) but BEFORE dispatching agents.";
    }
    nlohmann::json input_schema() const override {
        return {{"type", "object"},
                {"properties",
                 {{"plan_title", string_prop("Optional project title to embed in the workspace "
                                             "files")}}},
                {"required", nlohmann::json::array()}};
    }
    tools::ToolResult execute(nlohmann::json, const CancelFlag&) const override {
        auto g = state_->lock();
        // Without a scope nothing is made: that is answered as a failure, not as a success with
        // a warning in it, so that the call is not counted as done (the governance screen marks
        // it failed and the model sees an error).
        if (g->scope_paths.empty())
            return err(tools::ToolError::execution(
                "Warning: no scope_paths set — workspace not initialized. Set scope first."));
        const auto& scope = g->scope_paths.front();
        auto ws = scope / ".zorvinta" / "workspace";
        auto fail = [](const char* what, const std::string& why) {
            return err(tools::ToolError::execution(fmt::format("{}: {}", what, why)));
        };
        std::error_code ec;
        fs::create_directories(scope, ec);
        for (const auto& p : {scope / ".zorvinta", ws, ws / "artifacts"})
            if (auto why = ensure_real_dir(p)) return fail("Failed to create artifacts dir", *why);
        if (auto why = ensure_real_dir(ws / "references"))
            return fail("Failed to create references dir", *why);
        if (auto why = write_if_missing(ws / "ARTIFACT_INDEX.md", kArtifactIndexText))
            return fail("Failed to write ARTIFACT_INDEX.md", *why);
        if (auto why = write_if_missing(ws / "README.md", kWorkspaceReadme))
            return fail("Failed to write README.md", *why);
        return fmt::format(
            "Workspace initialized at {} (artifacts/, references/, ARTIFACT_INDEX.md, README.md)",
            to_valid_utf8(ws.string()));
    }
};

}  // namespace

std::shared_ptr<tools::Tool> make_govern_init_workspace(std::shared_ptr<SharedGovernanceState> s) {
    return std::make_shared<GovernInitWorkspace>(std::move(s));
}

}  // namespace zv::governance
