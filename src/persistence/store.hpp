// The store behind the persistence actor: one handler per command, run on the actor's thread with
// its one connection. Queries answer on their reply; failures of the others are logged.
#pragma once

#include <cstdint>
#include <string>

#include "persistence/keyword_index.hpp"
#include "persistence/messages.hpp"
#include "persistence/sqlite.hpp"
#include "runtime/result.hpp"

namespace spdlog {
class logger;
}

namespace zv::persistence {

class Store {
  public:
    explicit Store(Db& db);

    // Sessions and turns.
    void handle(msg::CreateSession& m);
    void handle(msg::SaveTurn& m);
    void handle(msg::UpdateTitle& m);
    void handle(msg::UpdateTokens& m);
    void handle(msg::SetScopePath& m);
    void handle(msg::LoadLatestSession& m);
    void handle(msg::ListSessions& m);
    void handle(msg::DeleteSession& m);
    void handle(msg::LoadTurns& m);
    void handle(msg::LoadTurnPage& m);
    void handle(msg::GetScopePath& m);
    void handle(msg::GetSessionTitle& m);
    void handle(msg::GetMaxTurnSeq& m);
    // Projects.
    void handle(msg::FindOrCreateProject& m);
    void handle(msg::SetSessionProject& m);
    void handle(msg::ListProjects& m);
    void handle(msg::Shutdown& m);
    // Memories, profile, embeddings, long-term memories.
    void handle(msg::SearchMemories& m);
    void handle(msg::GetMemoryContent& m);
    void handle(msg::SaveMemory& m);
    void handle(msg::ListUserMemories& m);
    void handle(msg::RecentMemoriesPerProject& m);
    void handle(msg::UpsertUserProfile& m);
    void handle(msg::GetUserProfile& m);
    void handle(msg::SaveEmbedding& m);
    void handle(msg::SemanticSearch& m);
    void handle(msg::ListPendingEmbeddings& m);
    void handle(msg::RecordEmbeddingFailure& m);
    void handle(msg::GetLatestLtm& m);
    void handle(msg::GetMemoriesSince& m);
    void handle(msg::SaveLtm& m);
    void handle(msg::UpsertLtmConflict& m);
    // Introductions, metadata, usage, events, checkpoints.
    void handle(msg::SaveProjectIntro& m);
    void handle(msg::GetProjectIntro& m);
    void handle(msg::ListProjectIntros& m);
    void handle(msg::GetMetadata& m);
    void handle(msg::SetMetadata& m);
    void handle(msg::RecordTokenUsage& m);
    void handle(msg::InsertEvents& m);
    void handle(msg::QueryEvents& m);
    void handle(msg::PruneEvents& m);
    void handle(msg::CreateCheckpoint& m);
    void handle(msg::DeleteCheckpoint& m);
    void handle(msg::ListCheckpoints& m);
    void handle(msg::GetCheckpoint& m);

    // Moves idle memories along Fresh → Aging → Stale → Archived; the number of steps taken.
    Result<std::int64_t> decay_memories();

    // The project id for a workspace, created on first sight.
    Result<std::string> find_or_create_project(const std::string& root_path,
                                               const std::optional<std::string>& git_remote);

    // The keyword index; its one-time fill runs between commands.
    KeywordIndex& keyword_index() { return keyword_index_; }

  private:
    Db& db_;
    spdlog::logger& log_;
    KeywordIndex keyword_index_;
};

}  // namespace zv::persistence
