#pragma once

#include "runtime/log.hpp"

namespace zv::app {

// The application layer's log, shared by its files.
inline spdlog::logger& lg() {
    return zv::log::get("zorvinta_tui::app");
}

}  // namespace zv::app
