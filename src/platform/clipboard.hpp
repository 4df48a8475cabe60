// Putting text on the system clipboard: an OSC 52 sequence when the output is a terminal, else
// the first clipboard program that is installed and takes the text (wl-copy, xclip, xsel).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

struct ClipboardOptions {
    // Command lines tried in order; the first whose program is found on PATH is run with the text
    // on its standard input.
    std::vector<std::vector<std::string>> commands = {
        {"wl-copy"}, {"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}};
    // Where the OSC 52 sequence goes; -1 turns it off.
    int terminal_fd = 1;
    // Use OSC 52 only when terminal_fd is a terminal (tests can force it).
    bool require_tty = true;
    // How long to wait for the helper to end; a helper that keeps running (to serve the
    // selection) is left to the reaper.
    int wait_ms = 2000;
};

// The OSC 52 sequence that sets the clipboard to text; nothing when the OpenSSL library, which
// encodes it, cannot be opened.
std::optional<std::string> osc52_sequence(std::string_view text);

// Never fails; errors are dropped. Returns which way was used ("osc52", the program's name, or
// "" when none) for logging and tests.
std::string copy_to_clipboard(std::string_view text, const ClipboardOptions& opt = {});

}  // namespace zv::platform
