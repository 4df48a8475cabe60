// The session database's tables, their numbered migrations up to the current version, and the
// byte form and similarity of stored embedding vectors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "persistence/records.hpp"
#include "persistence/sqlite.hpp"
#include "runtime/result.hpp"

namespace zv::persistence {

inline constexpr int kSchemaVersion = 16;

// Sets the connection's pragmas, creates what is missing and applies each numbered migration above
// the stored version, each in its own transaction together with its version row. A migration that
// fails is rolled back, records nothing and is returned as the error; a database written by a newer
// version is refused untouched. `target` stops early (tests build older files with it).
Status<std::string> migrate_schema(Db& db, int target = kSchemaVersion);

// The highest applied migration, 0 when none or unreadable.
int schema_version(Db& db);
// True when the file holds the current version's tables: migrate_schema writes nothing into it.
bool schema_is_current(Db& db);

// Each value as 4 little-endian bytes, in order, no header.
std::vector<std::uint8_t> encode_embedding_blob(std::span<const float> v);
Result<std::vector<float>> decode_embedding_blob(std::span<const std::uint8_t> blob,
                                                 std::int32_t dimension);
// Cosine similarity in single precision; 0 for different or empty lengths and zero vectors.
float cosine_similarity(std::span<const float> q, std::span<const float> v);
// One stored candidate scored against the query; absent when its BLOB does not decode.
std::optional<ScoredMemory> score_semantic_candidate(std::span<const float> q,
                                                     const std::string& memory_id,
                                                     std::span<const std::uint8_t> blob,
                                                     std::int32_t dimension);

}  // namespace zv::persistence
