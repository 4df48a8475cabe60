// Memory retrieval requests: one command each with a one-shot reply, no ranking of our own.
#include "context/retrieval.hpp"

namespace zv::context {
namespace {

// Asks the persistence actor for memories and turns its answer into one of three outcomes: the
// records, an error text, or nullopt when a given time-out ran out. Both public queries only fill
// in their command and hand it to ask_memories, which attaches a fresh reply channel, sends the
// command and waits on the calling thread.
template <class Cmd>
std::optional<Memories> ask_memories(const persistence::PersistTx& tx, Cmd cmd,
                                     std::optional<std::chrono::milliseconds> timeout,
                                     const std::string& who) {
    auto [reply, answer] =
        reply_channel<persistence::OrError<std::vector<persistence::MemoryRecord>>>();
    // The reply end travels inside the command, so it must be attached before the send; this side
    // keeps the receiving end.
    cmd.reply = std::move(reply);
    if (!tx.send(persistence::PersistMsg(std::move(cmd))))
        return Memories(err(who + ": channel closed: channel closed"));
    std::optional<persistence::OrError<std::vector<persistence::MemoryRecord>>> got;
    if (timeout) {
        // Tell a time-out apart from a dropped reply: the wait ends early only on an answer or a
        // closed reply.
        auto start = std::chrono::steady_clock::now();
        got = answer.recv_for(*timeout);
        if (!got) {
            // With a time-out of 200 ms, coming back empty after 5 ms is an error, and coming back
            // empty after 200 ms is nullopt.
            if (std::chrono::steady_clock::now() - start < *timeout)
                return Memories(err(who + ": actor dropped"));
            return std::nullopt;
        }
    } else {
        got = answer.recv();
        if (!got) return Memories(err(who + ": actor dropped"));
    }
    // The query itself failed: its error text passes on as it is, without the `who` prefix that
    // the channel errors carry.
    if (!got->ok()) return Memories(err(got->error()));
    return Memories(std::move(got->value()));
}

}  // namespace

std::optional<Memories> retrieve(const persistence::PersistTx& tx,
                                 const std::vector<std::string>& keywords, Domain domain,
                                 std::optional<std::string> scope,
                                 std::optional<std::string> project_id, std::int64_t limit,
                                 std::optional<std::chrono::milliseconds> timeout) {
    persistence::msg::SearchMemories cmd;
    cmd.keywords = keywords;
    cmd.domain = domain;
    cmd.scope = std::move(scope);
    cmd.project_id = std::move(project_id);
    cmd.limit = limit;
    return ask_memories(tx, std::move(cmd), timeout, "retrieve");
}

std::optional<Memories> retrieve_all_user_memories(
    const persistence::PersistTx& tx, std::int64_t limit,
    std::optional<std::chrono::milliseconds> timeout) {
    persistence::msg::ListUserMemories cmd;
    cmd.limit = limit;
    return ask_memories(tx, std::move(cmd), timeout, "retrieve_all_user_memories");
}

}  // namespace zv::context
