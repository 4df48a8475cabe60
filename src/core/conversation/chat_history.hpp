// The conversation the engine holds, with each message's token estimate kept beside it: the
// context is measured every round, and reading a long history afresh each time costs too much.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "llm/chat.hpp"

namespace zv::core {

// Reads like a vector of messages; every change goes through a member, so the estimates and
// their sum always match the messages (sums wrap as a plain running sum would).
class ChatHistory {
  public:
    using value_type = llm::ChatMessage;
    using const_iterator = std::vector<llm::ChatMessage>::const_iterator;
    using const_reverse_iterator = std::vector<llm::ChatMessage>::const_reverse_iterator;

    ChatHistory() = default;
    explicit ChatHistory(std::vector<llm::ChatMessage> messages) : msgs_(std::move(messages)) {
        renumber();
        tokens_.reserve(msgs_.size());
        for (const auto& m : msgs_) {
            tokens_.push_back(m.estimate_tokens());
            total_ += tokens_.back();
        }
    }

    const std::vector<llm::ChatMessage>& messages() const { return msgs_.vector(); }
    operator const std::vector<llm::ChatMessage>&() const { return msgs_.vector(); }
    // The messages for a request: shared, not copied. A change made while a request still
    // holds them copies them first.
    const llm::ChatMessages& shared() const { return msgs_; }

    std::size_t size() const { return msgs_.size(); }
    bool empty() const { return msgs_.empty(); }
    const llm::ChatMessage& operator[](std::size_t i) const { return msgs_[i]; }
    const llm::ChatMessage& front() const { return msgs_.front(); }
    const llm::ChatMessage& back() const { return msgs_.back(); }
    const llm::ChatMessage* data() const { return msgs_.vector().data(); }
    const_iterator begin() const { return msgs_.begin(); }
    const_iterator end() const { return msgs_.end(); }
    const_reverse_iterator rbegin() const { return msgs_.rbegin(); }
    const_reverse_iterator rend() const { return msgs_.rend(); }

    // The sum of the messages' estimates, and one message's.
    std::uint64_t tokens() const { return total_; }
    std::uint64_t tokens_at(std::size_t i) const { return tokens_[i]; }
    // Changes whenever a message is removed (and with every new history): a position taken
    // under one epoch names the same message while the epoch stays. Appends and edits keep it.
    std::uint64_t epoch() const { return epoch_; }

    void push_back(llm::ChatMessage m) {
        auto n = m.estimate_tokens();
        compact(m);
        msgs_.push_back(std::move(m));
        tokens_.push_back(n);
        total_ += n;
    }
    void clear() {
        msgs_.clear();
        tokens_.clear();
        total_ = 0;
        renumber();
    }
    // Changes message `i` through `change(ChatMessage&)`; its estimate follows.
    template <class F>
    void edit(std::size_t i, F&& change) {
        auto& m = msgs_.own()[i];
        std::forward<F>(change)(m);
        total_ -= tokens_[i];
        tokens_[i] = m.estimate_tokens();
        total_ += tokens_[i];
    }
    template <class F>
    void edit_back(F&& change) {
        edit(msgs_.size() - 1, std::forward<F>(change));
    }
    // Removes messages [first, last).
    void erase(std::size_t first, std::size_t last) {
        if (first >= last) return;
        for (std::size_t i = first; i < last; ++i) total_ -= tokens_[i];
        const auto f = static_cast<std::ptrdiff_t>(first), l = static_cast<std::ptrdiff_t>(last);
        auto& msgs = msgs_.own();
        msgs.erase(msgs.begin() + f, msgs.begin() + l);
        tokens_.erase(tokens_.begin() + f, tokens_.begin() + l);
        renumber();
    }
    // Removes every message for which `drop(message)` holds; how many went.
    template <class P>
    std::size_t erase_if(P&& drop) {
        auto& msgs = msgs_.own();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < msgs.size(); ++i) {
            if (drop(std::as_const(msgs[i]))) {
                total_ -= tokens_[i];
                continue;
            }
            if (kept != i) {
                msgs[kept] = std::move(msgs[i]);
                tokens_[kept] = tokens_[i];
            }
            ++kept;
        }
        const auto removed = msgs.size() - kept;
        msgs.resize(kept);
        tokens_.resize(kept);
        if (removed) renumber();
        return removed;
    }

  private:
    // A kept message holds its texts in blocks of their own size, taken on this thread: texts
    // grown piece by piece (a streamed answer, a tool's output read on a tool thread) would keep
    // their spare room, and the other thread's pages, for the rest of the session.
    static void compact(llm::ChatMessage& m) {
        auto fit = [](std::string& s) {
            if (s.capacity() > 15) s = std::string(s);  // beyond the in-place size
        };
        fit(m.content);
        if (m.reasoning_content) fit(*m.reasoning_content);
        if (m.tool_calls) {
            m.tool_calls->shrink_to_fit();
            for (auto& c : *m.tool_calls) {
                fit(c.id);
                fit(c.function.name);
                fit(c.function.arguments);
            }
        }
    }

    void renumber() {
        static std::atomic<std::uint64_t> next{1};
        epoch_ = next.fetch_add(1, std::memory_order_relaxed);
    }

    llm::ChatMessages msgs_;
    std::vector<std::uint64_t> tokens_;
    std::uint64_t total_ = 0;
    std::uint64_t epoch_ = 0;
};

}  // namespace zv::core
