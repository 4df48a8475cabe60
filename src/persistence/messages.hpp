// PersistMsg: the persistence actor's 46 commands, and PersistTx, the sender every component holds.
// A query carries a one-shot reply; the caller bounds its wait (see ask()).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "persistence/records.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"
#include "types/event_log.hpp"

namespace zv::persistence {

template <class T>
using Reply = ReplySender<T>;
// A reply that is either the value or the failure as text.
template <class T>
using OrError = Result<T, std::string>;

namespace msg {

struct CreateSession {
    std::string id;
    std::optional<std::string> workspace_path;
    std::string model;
    std::string provider;
    std::optional<std::string> project_id;
    std::string session_type = "normal";
    // 0 once the row is stored (the same answer a turn's save gives, so that one queue of saves
    // waits for both); the reason when it could not be stored (a lock held by another program).
    Reply<std::int32_t> stored = {};
    Reply<std::string> failed = {};
};
// The store numbers the turn itself (the session's highest stored number + 1, in the same
// transaction), so that two programs writing one session never collide; `turn.seq` is ignored.
// The number it got is sent on `stored_seq` when the sender wants it; a turn that could not be
// stored closes the reply instead.
struct SaveTurn {
    TurnRecord turn;
    Reply<std::int32_t> stored_seq = {};
    // The reason, when the turn could not be stored (a full disk, say).
    Reply<std::string> failed = {};
};
struct UpdateTitle {
    std::string session_id;
    std::string title;
};
struct UpdateTokens {
    std::string session_id;
    std::int32_t total_tokens = 0;
};
struct SetScopePath {
    std::string session_id;
    std::vector<std::string> paths;
};
// The newest session with stored turns and its turns: every one, or with `turn_limit` only the
// newest that many (LatestSession::older_turns then says whether more lie before them).
struct LoadLatestSession {
    Reply<std::optional<LatestSession>> reply;
    std::int32_t turn_limit = 0;
};
struct ListSessions {
    Reply<std::vector<SessionRecord>> reply;
};
struct DeleteSession {
    std::string session_id;
};
struct LoadTurns {
    std::string session_id;
    Reply<std::vector<TurnRecord>> reply;
};
// Part of a session's turns, in seq order: those numbered below `before_seq` (every one when 0),
// of them the newest `limit` (all when 0). A resumed conversation is read back this way, newest
// part first, as far as it is shown. Empty when they cannot be read.
struct LoadTurnPage {
    std::string session_id;
    std::int32_t before_seq = 0;
    std::int32_t limit = 0;
    Reply<std::vector<TurnRecord>> reply;
    // Only each turn's number, role and content are read (what a conversation's history needs).
    bool texts_only = false;
};
struct GetScopePath {
    std::string session_id;
    Reply<std::vector<std::string>> reply;
};
struct GetSessionTitle {
    std::string session_id;
    Reply<std::string> reply;
};
struct FindOrCreateProject {
    std::string root_path;
    std::optional<std::string> git_remote;
    Reply<OrError<std::string>> reply;
};
struct SetSessionProject {
    std::string session_id;
    std::string project_id;
};
struct Shutdown {};
// Runs the page check now if it has not run yet (the interface sends it once its first frame is
// on the screen). Nothing else is done with it.
struct CheckPages {};
struct SearchMemories {
    std::vector<std::string> keywords;
    Domain domain = Domain::Coding;
    std::optional<std::string> scope;
    std::optional<std::string> project_id;
    std::int64_t limit = 0;
    Reply<OrError<std::vector<MemoryRecord>>> reply;
};
struct GetMemoryContent {
    std::string memory_id;
    Reply<OrError<std::optional<std::string>>> reply;
};
// Filed under the sender's session; absent stores NULL.
struct SaveMemory {
    std::string summary;
    std::string full_content;
    std::string scope;
    std::optional<std::string> session_id;
    std::optional<std::string> project_id;
    MemoryType memory_type = MemoryType::General;
    Domain domain = Domain::Coding;
};
struct ListUserMemories {
    std::int64_t limit = 0;
    Reply<OrError<std::vector<MemoryRecord>>> reply;
};
struct SaveProjectIntro {
    std::string project_id;
    std::string intro_text;
    std::string tech_stack;
    std::string project_phase;
    std::optional<std::string> last_commit;
};
struct GetProjectIntro {
    std::string project_id;
    Reply<OrError<std::optional<ProjectIntroRecord>>> reply;
};
struct ListProjectIntros {
    Reply<OrError<std::vector<ProjectIntroRecord>>> reply;
};
struct GetMetadata {
    std::string key;
    Reply<OrError<std::optional<std::string>>> reply;
};
struct SetMetadata {
    std::string key;
    std::string value;
};
struct RecentMemoriesPerProject {
    std::int64_t project_limit = 0;
    std::int64_t per_project_limit = 0;
    Reply<OrError<std::vector<RecentProjectMemories>>> reply;
};
// Filed under the sender's active session; absent stores NULL.
struct UpsertUserProfile {
    std::string summary;
    std::string full_content;
    std::optional<std::string> session_id;
};
struct GetUserProfile {
    Reply<OrError<std::optional<std::string>>> reply;
};
struct RecordTokenUsage {
    std::string session_id;
    std::int32_t turn_seq = 0;
    std::string scenario;
    std::string model_id;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::optional<double> prompt_price;
    std::optional<double> completion_price;
    std::optional<double> cost_usd;
};
// Filed under the session the sender names (its active one).
struct InsertEvents {
    std::string session_id;
    std::vector<types::Event> events;  // in recording order
};
struct QueryEvents {
    std::string session_id;
    std::optional<std::vector<std::string>> event_types;
    std::optional<std::uint32_t> round;
    // With a limit, the newest `limit` events (still returned oldest first).
    std::optional<std::uint64_t> limit;
    Reply<std::vector<EventRow>> reply;
};
// Deletes events older than the cut-off. A cut-off in the future is refused. The reply, when the
// sender asks for one, is the number of deleted events or the refusal/failure text.
struct PruneEvents {
    std::int64_t before_ms = 0;
    Reply<OrError<std::int64_t>> reply;
};
struct CreateCheckpoint {
    std::string id;
    std::optional<std::string> project_id;
    std::optional<std::string> session_id;
    std::string description;
    std::string stash_ref;
    std::string workspace_path;
    std::int32_t file_count = 0;
    std::int32_t size_bytes = 0;
    std::string file_hashes = "{}";
    // true once the row is stored; a caller that must know waits for it.
    Reply<bool> reply;
};
struct DeleteCheckpoint {
    std::string id;
};
struct ListCheckpoints {
    std::string project_id;
    Reply<std::vector<CheckpointRecord>> reply;
};
struct GetCheckpoint {
    std::string id;
    Reply<std::optional<CheckpointRecord>> reply;
};
struct SaveEmbedding {
    std::string memory_id;
    std::vector<float> embedding;
    std::string model_id;
    std::int32_t dimension = 0;
};
struct SemanticSearch {
    std::vector<float> query_embedding;
    std::optional<std::string> scope;
    std::optional<std::string> project_id;
    std::uint64_t limit = 0;
    Reply<OrError<std::vector<ScoredMemory>>> reply;
};
// Memories without a vector: never tried first (oldest first), then those whose last attempt
// failed at least `retry_after_seconds` ago (longest ago first). Empty summaries are not listed.
struct ListPendingEmbeddings {
    std::int64_t limit = 0;
    Reply<std::vector<PendingEmbedding>> reply;
    std::int64_t retry_after_seconds = 600;
};
// A failed attempt, kept on the memory's embedding row (status 'failed', the error, the time) so
// that it waits its turn for a retry; a stored vector is never replaced by a failure.
struct RecordEmbeddingFailure {
    std::string memory_id;
    std::string model_id;
    std::string error;
};
struct GetMaxTurnSeq {
    std::string session_id;
    Reply<std::optional<std::int32_t>> reply;
};
struct ListProjects {
    Reply<std::vector<ProjectRecord>> reply;
};
struct GetLatestLtm {
    std::string project_id;
    Reply<OrError<std::optional<LtmRecord>>> reply;
};
struct GetMemoriesSince {
    std::string project_id;
    std::string since;
    Reply<OrError<std::vector<RecentMemory>>> reply;
};
struct SaveLtm {
    std::string project_id;
    std::string content;
    std::string summary;
    std::string model_id;
    std::int32_t version = 0;
    std::int32_t source_memory_count = 0;
    std::int32_t conflict_count = 0;
    std::int32_t token_count = 0;
    std::optional<std::string> source_time_start;
    std::optional<std::string> source_time_end;
    // Stored in the same transaction as the version: both or neither.
    std::vector<LtmConflictRecord> conflicts = {};
    // true once the version (and its conflicts) is stored; closed when it could not be.
    Reply<bool> stored = {};
};
struct UpsertLtmConflict {
    std::string project_id;
    std::string topic;
    std::string old_content;
    std::string new_content;
    std::int32_t old_support_count = 1;
    std::int32_t new_support_count = 1;
};

}  // namespace msg

// A SaveTurn for a new turn: a fresh id, stamped now, without usage.
inline msg::SaveTurn save_turn(std::string session_id, std::int32_t seq, std::string role,
                               std::string content, std::optional<std::string> tool_calls = {},
                               std::optional<std::string> tool_results = {},
                               std::optional<std::string> domain = {}) {
    return msg::SaveTurn{TurnRecord::make(std::move(session_id), seq, std::move(role),
                                          std::move(content), std::move(tool_calls),
                                          std::move(tool_results), std::move(domain))};
}

// In declaration order; a kind's number is its index.
using PersistMsg = std::variant<
    msg::CreateSession, msg::SaveTurn, msg::UpdateTitle, msg::UpdateTokens, msg::SetScopePath,
    msg::LoadLatestSession, msg::ListSessions, msg::DeleteSession, msg::LoadTurns,
    msg::GetScopePath, msg::GetSessionTitle, msg::FindOrCreateProject, msg::SetSessionProject,
    msg::Shutdown, msg::SearchMemories, msg::GetMemoryContent, msg::SaveMemory,
    msg::ListUserMemories, msg::SaveProjectIntro, msg::GetProjectIntro, msg::ListProjectIntros,
    msg::GetMetadata, msg::SetMetadata, msg::RecentMemoriesPerProject, msg::UpsertUserProfile,
    msg::GetUserProfile, msg::RecordTokenUsage, msg::InsertEvents, msg::QueryEvents,
    msg::PruneEvents, msg::CreateCheckpoint, msg::DeleteCheckpoint, msg::ListCheckpoints,
    msg::GetCheckpoint, msg::SaveEmbedding, msg::SemanticSearch, msg::ListPendingEmbeddings,
    msg::GetMaxTurnSeq, msg::ListProjects, msg::GetLatestLtm, msg::GetMemoriesSince, msg::SaveLtm,
    msg::UpsertLtmConflict, msg::RecordEmbeddingFailure, msg::CheckPages, msg::LoadTurnPage>;

// The sending side of the actor's unbounded inbox. Copies share it; when the last copy is gone the
// inbox closes and the actor ends once it has served what was queued.
class PersistTx {
  public:
    explicit PersistTx(Channel<PersistMsg> inbox)
        : inbox_(inbox), closer_(std::make_shared<Closer>(std::move(inbox))) {}

    // Never waits; false (the command dropped, its reply closed) once the actor is gone.
    bool send(PersistMsg m) const { return inbox_.try_send(std::move(m)) == TrySend::Ok; }
    void close() const { inbox_.close(); }

  private:
    struct Closer {
        explicit Closer(Channel<PersistMsg> c) : inbox(std::move(c)) {}
        Closer(const Closer&) = delete;
        Closer& operator=(const Closer&) = delete;
        ~Closer() { inbox.close(); }
        Channel<PersistMsg> inbox;
    };
    Channel<PersistMsg> inbox_;
    std::shared_ptr<Closer> closer_;
};

namespace detail {
template <class T>
struct reply_of;
template <class T>
struct reply_of<ReplySender<T>> {
    using type = T;
};
}  // namespace detail

// The reply type of a query command.
template <class Cmd>
using reply_t = typename detail::reply_of<decltype(Cmd::reply)>::type;

// Sends a query and waits at most `timeout` for its reply; absent on time-out, when the actor is
// gone or when it dropped the reply. The command still runs when the caller has stopped waiting.
template <class Cmd, class Rep, class Period>
std::optional<reply_t<Cmd>> ask(const PersistTx& tx, Cmd cmd,
                                std::chrono::duration<Rep, Period> timeout) {
    auto [reply, answer] = reply_channel<reply_t<Cmd>>();
    cmd.reply = std::move(reply);
    if (!tx.send(PersistMsg(std::move(cmd)))) return std::nullopt;
    return answer.recv_for(timeout);
}

// The same without a bound: for the few callers that must have the answer.
template <class Cmd>
std::optional<reply_t<Cmd>> ask(const PersistTx& tx, Cmd cmd) {
    auto [reply, answer] = reply_channel<reply_t<Cmd>>();
    cmd.reply = std::move(reply);
    if (!tx.send(PersistMsg(std::move(cmd)))) return std::nullopt;
    return answer.recv();
}

}  // namespace zv::persistence
