#pragma once

#include "runtime/log.hpp"

namespace zv::core {

// The engine's log, shared by the files that make up the engine.
inline spdlog::logger& lg() {
    return zv::log::get("zorvinta_core::engine");
}

}  // namespace zv::core
