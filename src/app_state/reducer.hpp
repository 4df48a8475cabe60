// update_state: the one function through which every key, scroll, engine event, resize, tick
// and paste of the interactive session passes. It reads nothing and sends nothing: what is to be
// done outside the state leaves as effects, and what it needs from the world comes in the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/state.hpp"

namespace zv::app_state {

// The interface's state is written in the protocol's vocabulary: events, commands and records.
using namespace ::zv::types;

struct StateUpdate {
    AppState state;
    std::vector<Effect> effects;
};

StateUpdate update_state(AppState state, AppMessage message);

// "2 turns are not saved yet (disk full)."
std::string unsaved_turns_note(std::uint64_t count, std::string_view reason);
// The question asked before quitting: "2 turns are not saved yet (disk full). Quit anyway? [y/N]";
// when they cannot be kept for the next start either, it says that quitting loses them:
// "2 turns are not saved yet (disk full), nor can they be kept (<why>): quitting now loses them.
// Quit anyway? [y/N]"
std::string unsaved_turns_question(std::uint64_t count, std::string_view reason,
                                   std::string_view lost_why = {});

}  // namespace zv::app_state
