// What a crash does: put the terminal back, log "Panic: …" and flush the log, report on standard
// error and end with status 101.
#pragma once

namespace zv::tui {
class TerminalBackend;
}

namespace zv::cli {

// Installs panic_hook as the terminate handler: an exception that escapes any thread ends here.
void install_panic_hook();

// The terminal to restore on a crash while the interface owns it; nullptr when none does.
void set_panic_terminal(tui::TerminalBackend* term);

// Reports the exception being handled (if any) and ends the process with status 101.
[[noreturn]] void panic_hook();

}  // namespace zv::cli
