#pragma once

#include <chrono>

namespace zv::app {

// How long start-up and the interface wait for an answer of the persistence actor.
inline constexpr std::chrono::seconds kPersistReplyTimeout{10};

}  // namespace zv::app
