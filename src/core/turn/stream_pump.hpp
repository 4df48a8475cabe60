// A model call and its stream, read on a thread of their own so that the engine can watch its
// command channel meanwhile. Dropping the pump after raising the call's flag stops the reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "llm/chat.hpp"
#include "runtime/cancel.hpp"
#include "runtime/channel.hpp"
#include "runtime/thread_name.hpp"

namespace zv::core {

struct PumpItem {
    enum class Kind { CreateFailed, Item } kind = Kind::Item;
    std::optional<llm::StreamItem> item;
    std::optional<llm::LlmError> error;
};

// A thread that reads one stream after another: the rounds of a turn do not start a thread each.
// It starts with its first stream and ends with its owner, which outlives every pump using it.
class PumpThread {
  public:
    PumpThread() = default;
    PumpThread(const PumpThread&) = delete;
    PumpThread& operator=(const PumpThread&) = delete;
    ~PumpThread() { stop(); }

    // Ends the thread once its job has returned; later pumps start threads of their own.
    void stop() {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    // Takes `job` over and runs it; false (and `job` left as it was) while it runs another.
    bool start(std::function<void()>& job) {
        std::lock_guard lk(mu_);
        if (busy_ || stop_) return false;
        job_ = std::move(job);
        busy_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
        cv_.notify_all();
        return true;
    }
    // Returns once the job handed over last has returned.
    void wait() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !busy_; });
    }

  private:
    void serve() {
        zv::runtime::name_this_thread("zv-pump");
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || job_; });
            if (!job_) return;  // stopped with nothing to do
            auto job = std::move(job_);
            job_ = nullptr;
            lk.unlock();
            job();
            job = nullptr;  // what the job holds goes before the pump hears it ended
            lk.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }

    std::mutex mu_;  // guards job_, busy_, stop_
    std::condition_variable cv_;
    std::function<void()> job_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Consecutive deltas of one kind taken as one: texts, reasonings, or the arguments of one tool
// call (an id or name that comes later replaces the earlier, as the engine would take it).
inline bool merge_delta(llm::StreamItem& into, llm::StreamItem& next) {
    if (!into.ok() || !next.ok() || into.value().index() != next.value().index()) return false;
    auto& a = into.value();
    auto& b = next.value();
    if (auto* t = std::get_if<llm::TextDelta>(&a)) {
        t->text += std::get<llm::TextDelta>(b).text;
        return true;
    }
    if (auto* t = std::get_if<llm::ThinkingDelta>(&a)) {
        t->text += std::get<llm::ThinkingDelta>(b).text;
        return true;
    }
    if (auto* c = std::get_if<llm::ToolCallDelta>(&a)) {
        auto& d = std::get<llm::ToolCallDelta>(b);
        if (c->index != d.index) return false;
        c->arguments += d.arguments;
        if (d.id) c->id = std::move(d.id);
        if (d.name) c->name = std::move(d.name);
        return true;
    }
    return false;
}

inline bool is_delta(const llm::StreamItem& item) {
    return item.ok() && (std::holds_alternative<llm::TextDelta>(item.value()) ||
                         std::holds_alternative<llm::ThinkingDelta>(item.value()) ||
                         std::holds_alternative<llm::ToolCallDelta>(item.value()));
}

// Reads the stream on its own thread and hands the engine what arrives. Deltas that come within
// one frame of the last hand-over are gathered and handed over together when the frame is up (or
// before anything else): a fast stream wakes the engine once a frame, not once a delta, and a
// slow one is handed over as it comes.
class StreamPump {
  public:
    static constexpr std::chrono::milliseconds kFrame{8};
    // Deltas in one frame past which a stream is read as it comes (half the reader's queue).
    static constexpr std::size_t kBusyFrame = 128;

    // With `shared`, the stream is read on that thread when it is free, else on one of its own.
    StreamPump(std::shared_ptr<const llm::LlmProvider> provider, llm::ChatRequest request,
               CancelFlag flag, PumpThread* shared = nullptr)
        : flag_(flag) {
        auto job = [ch = ch_, provider = std::move(provider), request = std::move(request),
                    flag]() mutable {
            auto created = provider->create_message(std::move(request), flag);
            if (!created) {
                ch.send(PumpItem{PumpItem::Kind::CreateFailed, std::nullopt, created.error()},
                        flag);
                ch.close();
                return;
            }
            auto stream = std::move(created.value());
            using Clock = std::chrono::steady_clock;
            std::optional<llm::StreamItem> gathered;
            Clock::time_point handed{};
            auto hand_over = [&](llm::StreamItem item) {
                handed = Clock::now();
                return ch.send(PumpItem{PumpItem::Kind::Item, std::move(item), std::nullopt}, flag);
            };
            // A stream slower than this loop (a delta now and then, as services send them) is
            // slept through until the frame is up, then what came meanwhile is taken at once:
            // the pump wakes once a frame, not once a delta. One that filled much of the
            // reader's queue within a frame is read as it comes, so the queue never holds it up.
            bool sleep_through = true;
            std::size_t merged = 0;  // deltas gathered since the last hand-over
            for (;;) {
                std::optional<llm::StreamItem> it;
                if (gathered) {
                    auto now = Clock::now();
                    const auto due = handed + kFrame;
                    if (now < due && sleep_through) {
                        if (flag.wait_for(due - now)) break;
                        now = Clock::now();
                    }
                    llm::ChatStream::Polled polled;
                    if (now < due)
                        polled = stream->next_for(
                            std::chrono::ceil<std::chrono::milliseconds>(due - now));
                    else if (now < due + kFrame)  // a frame's worth of taking, at most
                        polled = stream->next_for(std::chrono::milliseconds(0));
                    else
                        polled.status = llm::ChatStream::Poll::Timeout;
                    if (polled.status == llm::ChatStream::Poll::Timeout && now < due) continue;
                    if (polled.status != llm::ChatStream::Poll::Item) {
                        sleep_through = merged < kBusyFrame;
                        merged = 0;
                        if (!hand_over(std::move(*gathered))) break;
                        gathered.reset();
                        if (polled.status == llm::ChatStream::Poll::End) break;
                        continue;
                    }
                    it = std::move(polled.item);
                } else {
                    it = stream->next();
                    if (!it) break;
                }
                if (gathered && merge_delta(*gathered, *it)) {
                    ++merged;
                    continue;
                }
                if (gathered) {
                    if (!hand_over(std::move(*gathered))) break;
                    gathered.reset();
                }
                if (is_delta(*it)) {
                    gathered = std::move(*it);
                    continue;
                }
                bool last = !it->ok() || std::holds_alternative<llm::Done>(it->value());
                if (!hand_over(std::move(*it))) break;
                if (last) break;
            }
            stream.reset();
            ch.close();
        };
        std::function<void()> read(std::move(job));
        if (shared && shared->start(read)) {
            shared_ = shared;
            return;
        }
        thread_ = std::jthread([job = std::move(read)]() mutable {
            zv::runtime::name_this_thread("zv-pump");
            job();
        });
    }
    ~StreamPump() {
        ch_.close();
        if (shared_) shared_->wait();
    }
    Channel<PumpItem>& channel() { return ch_; }

  private:
    CancelFlag flag_;
    Channel<PumpItem> ch_{256};
    PumpThread* shared_ = nullptr;
    std::jthread thread_;  // declared last: joined first, while the channel still exists
};

}  // namespace zv::core
