// Runs one call of a built-in tool in a process of its own, so that a test can trace what the
// call starts, writes and connects to: `zv_tool_driver <tool> <arguments as JSON> [mode]`. The call
// goes through the gate first, as the engine's would, on the main road in the mode given (Yolo by
// default: what it would ask is taken as approved), with the current folder as the project; a
// refusal is printed and exits 3. Then the call runs with the files it was judged on marked.
// Prints the result; exits 0 when the call succeeded, 1 when it failed, 2 on a bad command line.
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/turn/gate.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/paths.hpp"
#include "tools/write_gate.hpp"
#include "types/records.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    auto registry = zv::tools::builtin_tools(std::make_shared<zv::tools::ActivePlan>());
    auto* tool = registry.get_ref(argv[1]);
    auto args = nlohmann::json::parse(argv[2], nullptr, false);
    if (!tool || args.is_discarded()) return 2;
    auto mode = zv::types::InteractionMode::Yolo;
    if (argc == 4) {
        auto parsed = zv::types::mode_from_name(argv[3]);
        if (!parsed) return 2;
        mode = *parsed;
    }
    std::error_code ec;
    const auto project = std::filesystem::current_path(ec);
    zv::core::ScopePolicy policy;
    policy.scope_folders = {project};
    zv::core::GateRoad road;
    road.registry = &registry;
    road.mode = mode;
    road.policy = &policy;
    road.base = project;
    auto effect = zv::core::resolve_call(road, argv[1], std::move(args));
    auto verdict = zv::core::judge_call(road, effect);
    if (verdict.refusal) {
        std::cout << "refused: " << *verdict.refusal << std::endl;
        return 3;
    }
    std::cout << (verdict.ask ? "asked: " : "ran: ") << effect.card_name << std::endl;
    zv::tools::JudgedFilesScope files(effect.judged_files);
    auto r = tool->run(std::move(effect.args), zv::CancelFlag());
    std::cout << (r ? r.value() : r.error().display()) << std::endl;
    return r ? 0 : 1;
}
