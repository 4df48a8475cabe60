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

// Applies the level directives of the SPDLOG_LEVEL environment variable ("info",
// "warn,zorvinta_core::engine=debug") to every logger; errors only when it gives none.
void load_env_levels();

}  // namespace zv::log
