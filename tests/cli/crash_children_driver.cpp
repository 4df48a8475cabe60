// A program that starts a child of every kind the platform layer has, each leading a group with a
// grandchild in it (a job below its keeper: the group its command leads), prints their group ids
// and dies: through the panic hook (an exception escapes
// a thread) once the test writes a line, or by a fatal signal the test sends.
// Usage: zv_crash_children_driver panic|signal
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "cli/panic.hpp"
#include "platform/group_run.hpp"
#include "platform/guarded_group.hpp"
#include "platform/live_groups.hpp"
#include "platform/process.hpp"
#include "tui/terminal.hpp"

namespace p = zv::platform;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    zv::cli::install_panic_hook();
    zv::tui::install_restore_on_signal();

    const std::vector<std::string> pair{"sh", "-c", "sleep 300 & sleep 300"};
    p::SpawnOptions so;
    so.pipe_stdout = so.pipe_stderr = false;
    auto child = p::Child::spawn(pair, so);  // an MCP server, a browser
    p::GuardedGroupOptions go;
    go.pipe_stdout = go.pipe_stderr = false;
    auto group = p::GuardedGroup::spawn(pair, go);  // a hook, a job
    // A job of the user's, below its keeper: its command leads a group of its own there.
    go.lifeline = true;
    auto kept = p::GuardedGroup::spawn(pair, go);
    if (!child || !group || !kept) return 3;
    // A shell command, waited for on a thread of its own.
    std::thread([&pair] { (void)p::run_in_group(pair, {}); }).detach();
    for (int i = 0; i < 500 && p::tracked_group_count() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (p::tracked_group_count() < 4) return 4;
    // Leave the shells time to start their grandchildren.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Every child of ours leads its group: their ids, one line.
    std::string ids;
    // Processes come and go while /proc is read: skip what vanished instead of failing.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto& e = *it;
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
        std::string stat;
        try {
            std::ifstream in(e.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), {});
        } catch (const std::exception&) {
            continue;  // the read fails when the process ends meanwhile: not one of ours then
        }
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
            ppid != ::getpid())
            continue;
        if (name != std::to_string(kept->pgid())) {
            ids += name + " ";
            continue;
        }
        // For the keeper, the group its command leads.
        std::ifstream kids("/proc/" + name + "/task/" + name + "/children");
        pid_t command = 0;
        if (kids >> command && command > 0) ids += std::to_string(::getpgid(command)) + " ";
    }
    std::printf("%s\n", ids.c_str());
    std::fflush(stdout);
    if (mode == "panic") {
        // The test has counted the groups when it writes a line.
        char go = 0;
        if (::read(0, &go, 1) < 0) return 5;
        std::thread([] { throw std::runtime_error("driver failed"); }).join();
    }
    ::pause();  // the test's signal ends it
    return 0;
}
