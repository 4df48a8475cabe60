// A program that crashes the way a bug would while the interface owns the terminal: it takes
// over the terminal, installs the entry's log outputs and panic hook, and lets an exception
// escape a thread. Usage: zv_panic_driver <log folder>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "cli/log_setup.hpp"
#include "cli/panic.hpp"
#include "tui/terminal.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    zv::cli::LogSetupOptions opts;
    opts.log_dir = argv[1];
    opts.colour = false;
    auto guard = zv::cli::install_log_outputs(opts);
    zv::cli::install_panic_hook();

    zv::tui::PosixTerminal term;
    zv::tui::TerminalGuard tg;
    if (!zv::tui::setup_terminal(term, tg)) return 3;
    zv::cli::set_panic_terminal(&term);
    (void)term.write("interface running");

    std::thread([] { throw std::runtime_error("worker failed"); }).join();
    return 0;  // not reached: the escaped exception ends the process
}
