// Holds one background job (or, with "shell" as the second argument, one running exec_shell
// call) until it is killed: prints "ready" once the command has written its process group id to
// the file named by the first argument, then sleeps.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tools/shell/exec_shell.hpp"
#include "tools/shell/run_background.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    auto [manager, done] = zv::tools::BackgroundJobManager::create();
    zv::tools::RunBackgroundTool tool(manager, zv::Channel<zv::types::EngineOp>(1024));
    std::string file = argv[1];
    const std::string command = "echo $$ > '" + file + "'; sleep 60 & sleep 60";
    std::thread shell;
    if (argc > 2 && std::string(argv[2]) == "shell") {
        shell = std::thread([command] {
            // The default policy runs everything without asking.
            (void)zv::tools::ExecShellTool().execute({{"command", command}}, zv::CancelFlag());
        });
        shell.detach();
    } else {
        auto r = tool.execute({{"operation", "start"}, {"command", command}}, zv::CancelFlag());
        if (!r) return 3;
    }
    for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::cout << "ready" << std::endl;
    std::this_thread::sleep_for(std::chrono::seconds(120));
}
