// The crash report: terminal first, so that the report lands on the normal screen, then the log.
#include "cli/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "cli/log_setup.hpp"
#include "platform/descendants.hpp"
#include "platform/live_groups.hpp"
#include "runtime/log.hpp"
#include "tui/terminal.hpp"

namespace zv::cli {
namespace {

std::atomic<tui::TerminalBackend*> g_terminal{nullptr};

}  // namespace

void install_panic_hook() {
    std::set_terminate(panic_hook);
}

void set_panic_terminal(tui::TerminalBackend* term) {
    g_terminal.store(term);
}

void panic_hook() {
    // Children (MCP servers and the like) must not outlive a crash.
    // Every descendant first, held before any is killed, then the groups still noted.
    platform::kill_descendants();
    platform::kill_tracked_groups();
    if (auto* term = g_terminal.exchange(nullptr))
        tui::restore_terminal(*term, tui::TerminalGuard{true});
    std::string what = "panicked at <unknown>";
    if (auto ep = std::current_exception()) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what += std::string(":\n") + e.what();
        } catch (...) {
        }
    }
    log::get("zorvinta").error("Panic: {}", what);
    flush_log_outputs();
    std::fprintf(stderr, "thread panicked: %s\n", what.c_str());
    std::_Exit(101);
}

}  // namespace zv::cli
