// When the embedding actor runs: only for a complete, enabled embedding record.
#pragma once

#include "config/config.hpp"

namespace zv::config {

// True when the engine should start the embedding actor: it holds a persistence sender, and the
// record is enabled with a non-empty provider and model.
inline bool embedding_actor_wanted(const EmbeddingConfig& e, bool has_persist_sender) {
    return has_persist_sender && e.enabled && !e.provider.empty() && !e.model.empty();
}

}  // namespace zv::config
