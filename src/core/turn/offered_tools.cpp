// Sample calls from a tool's schema, judged by Plan's rule and the governance lead's.
#include "core/turn/offered_tools.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/turn/approval.hpp"
#include "tools/effect.hpp"
#include "tools/tool.hpp"
#include "types/call_reading.hpp"

namespace zv::core {
namespace {

// Calls of `tool` with its path keys set to each of `files` and its address to a web page, alone
// and with each value of each enumerated argument.
std::vector<nlohmann::json> sample_calls(const tools::Tool& tool,
                                         const std::vector<std::filesystem::path>& files) {
    const auto schema = tool.input_schema();
    const nlohmann::json* props = nullptr;
    if (schema.is_object())
        if (auto it = schema.find("properties"); it != schema.end() && it->is_object())
            props = &*it;
    std::vector<nlohmann::json> out;
    for (const auto& file : files) {
        nlohmann::json base = nlohmann::json::object();
        if (props)
            for (const auto& [key, _] : props->items()) {
                for (auto k : types::kPathKeys)
                    if (key == k) base[key] = file.string();
                // A notebook's path names a notebook.
                if (key == "notebook_path")
                    base[key] = std::filesystem::path(file).replace_extension(".ipynb").string();
                if (key == "url") base[key] = "https://example.com/";
            }
        out.push_back(base);
        if (!props) continue;
        for (const auto& [key, prop] : props->items()) {
            if (!prop.is_object()) continue;
            auto values = prop.find("enum");
            if (values == prop.end() || !values->is_array()) continue;
            for (const auto& v : *values) {
                auto call = base;
                call[key] = v;
                out.push_back(std::move(call));
            }
        }
    }
    return out;
}

// What the lead may not do, in words; none when it may (an effect nobody can tell is asked).
std::optional<std::string> lead_may_not(const tools::Effect& e, const std::filesystem::path& base) {
    if (e.unknown) return std::nullopt;
    if (e.command) return "run a command (the workers do, once a dispatch is approved)";
    if (e.server) return "call an MCP server's tool";
    if (e.stash || e.drops_saved || e.work_tree) return "change checkpoints or the work tree";
    if (e.backups) return "drop saved versions of files";
    if (e.own_files && !e.governance) return "write the assistant's own files";
    if (e.starts_run && !e.governance)
        return "start an agent or a skill's sub-agent itself (it dispatches a task with "
               "govern_dispatch)";
    const auto plans = base / ".zorvinta" / "plans";
    const auto workspace = base / ".zorvinta" / "workspace";
    // Governance's own tools write where governance keeps its state and agents (asked where the
    // rules ask).
    for (const auto& w : e.governance ? std::vector<std::string>{} : e.writes) {
        const std::filesystem::path p(w);
        auto inside = [&](const std::filesystem::path& root) {
            auto rel = p.lexically_normal().lexically_relative(root);
            return !rel.empty() && *rel.begin() != "..";
        };
        if (!inside(plans) && !inside(workspace))
            return "write files outside its workspace (.zorvinta/workspace/) and plans";
    }
    return std::nullopt;
}

}  // namespace

bool offered_in_plan(const tools::Tool& tool, const std::filesystem::path& base) {
    for (const auto& call : sample_calls(tool, {base / "notes.md"})) {
        auto e = tool.effect(call);
        if (e.unknown || !plan_refusal(tool.name(), e)) return true;
    }
    return false;
}

bool offered_to_lead(const tools::Tool& tool, const std::filesystem::path& base) {
    for (const auto& call : sample_calls(tool, {base / ".zorvinta" / "workspace" / "notes.md"}))
        if (!lead_may_not(tool.effect(call), base)) return true;
    return false;
}

std::optional<std::string> lead_refusal(const std::string& tool, const tools::Effect& effect,
                                        const std::filesystem::path& base) {
    auto why = lead_may_not(effect, base);
    if (!why) return std::nullopt;
    return "Error: tool '" + tool + "' refused: the governance lead does not " + *why;
}

}  // namespace zv::core
