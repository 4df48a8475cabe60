// A model call and its stream, read on a thread of their own so that the engine can watch its
// command channel meanwhile. Dropping the pump after raising the call's flag stops the reader.
#pragma once

#include <memory>
#include <optional>
#include <thread>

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

class StreamPump {
  public:
    StreamPump(std::shared_ptr<const llm::LlmProvider> provider, llm::ChatRequest request,
               CancelFlag flag)
        : flag_(flag) {
        thread_ = std::jthread([ch = ch_, provider = std::move(provider),
                                request = std::move(request), flag]() mutable {
            zv::runtime::name_this_thread("zv-pump");
            auto created = provider->create_message(std::move(request), flag);
            if (!created) {
                ch.send(PumpItem{PumpItem::Kind::CreateFailed, std::nullopt, created.error()},
                        flag);
                ch.close();
                return;
            }
            auto stream = std::move(created.value());
            while (auto it = stream->next()) {
                bool last = !it->ok() || std::holds_alternative<llm::Done>(it->value());
                if (!ch.send(PumpItem{PumpItem::Kind::Item, std::move(*it), std::nullopt}, flag))
                    break;
                if (last) break;
            }
            stream.reset();
            ch.close();
        });
    }
    ~StreamPump() { ch_.close(); }
    Channel<PumpItem>& channel() { return ch_; }

  private:
    CancelFlag flag_;
    Channel<PumpItem> ch_{256};
    std::jthread thread_;  // declared last: joined first, while the channel still exists
};

}  // namespace zv::core
