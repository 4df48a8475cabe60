// Named loggers: one per component target ("zorvinta_core::engine", "zorvinta_persistence::actor"),
// all writing to the same process-wide outputs. By default only errors reach standard error; the
// program entry installs the full set of outputs later.
#pragma once

#include <spdlog/logger.h>

#include <string_view>
#include <vector>

namespace zv::log {

// The logger for a component target, created on first use.
spdlog::logger& get(std::string_view target);

// Replaces the outputs of every logger, present and future.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

// The most verbose level any output wants; every logger, present and future, lets it through.
void set_level(spdlog::level::level_enum level);

// While the full-screen interface owns the terminal, a line on standard error would land in the
// middle of its drawing: the outputs that write there stay silent until the terminal is
// restored (the file and the interface's own error log still get every line).
void hold_stderr(bool held);
bool stderr_held();

}  // namespace zv::log
