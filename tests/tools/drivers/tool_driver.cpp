// Runs one call of a built-in tool in a process of its own, so that a test can trace what the
// call starts and what it connects to: `zv_tool_driver <tool> <arguments as JSON>`. Prints the
// result; exits 0 when the call succeeded, 1 when it failed, 2 on a bad command line.
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "tools/builtin_tools.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto registry = zv::tools::builtin_tools(std::make_shared<zv::tools::ActivePlan>());
    auto* tool = registry.get_ref(argv[1]);
    auto args = nlohmann::json::parse(argv[2], nullptr, false);
    if (!tool || args.is_discarded()) return 2;
    auto r = tool->run(std::move(args), zv::CancelFlag());
    std::cout << (r ? r.value() : r.error().display()) << std::endl;
    return r ? 0 : 1;
}
