// Small helpers of the interface loop: the folder listing attached by @dir, the position of the
// first @file/@dir reference, and the machine's name and device identifier for sign-in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zv::tui {

// Appends an indented listing of folder (folders first, hidden entries, target and node_modules
// left out), at most max_depth levels deep; stops after the text passes 5000 bytes.
void project_tree_text(const std::filesystem::path& folder, unsigned depth, unsigned max_depth,
                       std::string& out);

// Byte position of the first "@file " or "@dir " in text.
std::optional<std::size_t> find_mention_marker(std::string_view text);

// HOSTNAME, else HOST, else "unknown".
std::string host_name();
// "tui-" and 16 lowercase hex digits, stable for one user on one machine.
std::string device_id();
// The per-user configuration folder: XDG_CONFIG_HOME, else HOME/.config; empty when unknown.
std::string config_dir();

// SipHash-1-3 with a zero key over bytes followed by 0xFF (how a text is hashed for device_id).
std::uint64_t siphash13_text(std::string_view text);

}  // namespace zv::tui
