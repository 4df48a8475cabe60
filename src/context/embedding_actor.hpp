// The embedding actor: one thread that gives stored memories their vectors. The database is its
// queue: each poll asks persistence for at most `batch_size` memories without a vector, asks the
// embedding service for each, one at a time, and hands back the vector or the failure.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "persistence/messages.hpp"
#include "platform/proxy_route.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::context {

// The host name of the one vendor whose multimodal endpoint takes an array-shaped "input"; a base
// URL containing it gets "/embeddings/multimodal".
inline constexpr std::string_view kMultimodalEmbeddingHost = "multimodal-embeddings.invalid";

struct EmbeddingTimings {
    std::chrono::milliseconds first_poll{1000};
    std::chrono::milliseconds max_interval{60'000};
    // Bounds one request, from connecting to the end of the body.
    std::chrono::milliseconds request_timeout{30'000};
    // A memory whose request failed is offered again no sooner than this.
    std::chrono::seconds retry_after{600};
};

// The poll interval after `empty_polls` empty polls in a row: first_poll doubled per empty poll
// (at most 6 doublings), capped at max_interval.
std::chrono::milliseconds embedding_poll_interval(std::uint32_t empty_polls,
                                                  const EmbeddingTimings& t);

// One request to the configured service, along the route the user's proxy settings give it. The
// error texts name the kind ("ollama …", "openai …"); they never hold the key. A raised `cancel`
// abandons the request.
Result<std::vector<float>, std::string> generate_embedding(
    const config::EmbeddingConfig& settings, std::string_view summary,
    std::chrono::milliseconds timeout = std::chrono::seconds(30),
    const CancelFlag* cancel = nullptr, const platform::ProxySettings& proxies = {});

class EmbeddingActor {
  public:
    // Starts the thread; its first poll comes `first_poll` after the start.
    static std::unique_ptr<EmbeddingActor> spawn(persistence::PersistTx persist_tx,
                                                 config::EmbeddingConfig settings,
                                                 EmbeddingTimings timings = {},
                                                 platform::ProxySettings proxies = {});
    // Stops the thread: a request in flight is abandoned and nothing is saved for it.
    ~EmbeddingActor();
    EmbeddingActor(const EmbeddingActor&) = delete;
    EmbeddingActor& operator=(const EmbeddingActor&) = delete;

  private:
    EmbeddingActor() = default;
    static void run(persistence::PersistTx tx, config::EmbeddingConfig settings,
                    EmbeddingTimings timings, platform::ProxySettings proxies, CancelFlag shutdown);
    CancelFlag shutdown_;
    std::jthread thread_;
};

}  // namespace zv::context
