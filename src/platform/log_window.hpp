// A window of its own that follows a growing file (an agent's log): a tmux window when running
// inside tmux, else a terminal emulator when a graphical display is present, else none.
//
// Use: `open_log_window(path)`; false means nothing was opened and the caller shows the path
// instead. The window's `tail` ends by itself once this program has ended.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zv::platform {

// What the choice of window depends on.
struct LogWindowHost {
    bool in_tmux = false;                          // $TMUX is set
    bool has_display = false;                      // $DISPLAY or $WAYLAND_DISPLAY is set
    std::optional<std::string> terminal_emulator;  // x-terminal-emulator's path, when installed
    std::optional<std::string> tmux;               // tmux's path, when installed
};

// The host this process runs on, read from its environment and PATH.
LogWindowHost current_log_window_host();

// The argument vector that opens a window titled "Agent Log" following `file` until the process
// `owner` ends, or none when the host offers no way to open one. Never a shell string.
std::optional<std::vector<std::string>> log_window_command(const LogWindowHost& host,
                                                           const std::filesystem::path& file,
                                                           long owner);

// Starts that command detached (a session of its own, not awaited, never left a zombie). True
// when it could be started.
bool open_log_window(const std::filesystem::path& file);

}  // namespace zv::platform
