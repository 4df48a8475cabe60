// The two memory queries of a turn, sent to the persistence actor; the caller bounds the wait.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "context/domain.hpp"
#include "persistence/messages.hpp"
#include "runtime/result.hpp"

namespace zv::context {

using Memories = Result<std::vector<persistence::MemoryRecord>, std::string>;

// Project memories matching the keywords and domain. Without a time-out the wait is unbounded;
// with one, a missing answer comes back as nullopt.
std::optional<Memories> retrieve(const persistence::PersistTx& tx,
                                 const std::vector<std::string>& keywords, Domain domain,
                                 std::optional<std::string> scope,
                                 std::optional<std::string> project_id, std::int64_t limit,
                                 std::optional<std::chrono::milliseconds> timeout = {});

std::optional<Memories> retrieve_all_user_memories(
    const persistence::PersistTx& tx, std::int64_t limit,
    std::optional<std::chrono::milliseconds> timeout = {});

}  // namespace zv::context
