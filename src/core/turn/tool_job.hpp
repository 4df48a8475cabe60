// One call the engine runs on a supervised thread: a registered tool, or a piece of the engine's
// own work (a foreground agent run) that is watched the same way.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/engine.hpp"
#include "platform/file_door.hpp"

namespace zv::core {

struct Engine::ToolJob {
    std::size_t index = 0;
    std::string name;
    std::shared_ptr<tools::Tool> tool;
    nlohmann::json args;
    std::string parsed_text;  // the arguments as parsed, before any path was touched
    bool scope_inserted = false;
    std::optional<std::filesystem::path> scope;
    CancelFlag call_flag;
    bool round_approved = false;  // the user approved the round this call belongs to
    // The start the call carries out, as the gate judged it (run_background's start_agent).
    std::optional<types::op::JudgedStart> judged_start;
    // Work run in place of the tool, given the job's flag; such a job has no deadline.
    std::function<std::string(const CancelFlag&)> custom;
    // The runs a dispatch carries out, as the gate judged them: each worker it sends takes its
    // own.
    std::vector<types::op::JudgedStart> judged_workers;
    // The files the gate judged the call on (real targets): the tool writes these or nothing.
    std::vector<std::filesystem::path> judged_files;
    std::vector<platform::FileIdentity> judged_ids;  // which file each was when judged
    // A scoped search that finds nothing is widened with these arguments, judged as a call of
    // their own; none when the gate would not let that call run unasked (`widen_refusal` says why).
    std::optional<nlohmann::json> widen;
    std::string widen_refusal;
};

}  // namespace zv::core
