#pragma once

#include "runtime/log.hpp"

namespace zv::tunnel {

// The tunnel's log, shared by the listener and its sessions.
inline spdlog::logger& lg() {
    return zv::log::get("zorvinta_tunnel");
}

}  // namespace zv::tunnel
