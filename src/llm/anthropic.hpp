// AnthropicProvider: the provider for the Anthropic messages interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "llm/chat.hpp"
#include "llm/sse.hpp"

namespace zv::platform {
class HttpClient;
}

namespace zv::llm {

class AnthropicProvider final : public LlmProvider {
  public:
    static constexpr const char* kDefaultBaseUrl = "https://api.anthropic.com";
    static constexpr const char* kApiVersion = "2023-06-01";

    // `base_url` is used unchanged; absent means the vendor's public endpoint.
    AnthropicProvider(std::shared_ptr<platform::HttpClient> client, std::string api_key,
                      std::string model, std::optional<std::string> base_url);

    // How long a streamed answer may stay silent before it is abandoned.
    std::chrono::milliseconds idle_timeout = kProviderIdleTimeout;

    const std::string& base_url() const { return base_url_; }
    const std::string& model() const { return model_; }

    std::string name() const override { return "anthropic"; }
    CreateResult create_message(ChatRequest request, CancelFlag cancel) const override;
    std::uint64_t context_window() const override { return 200000; }

  private:
    std::string api_key_;
    std::string model_;
    std::string base_url_;
    std::shared_ptr<platform::HttpClient> http_client_;
};

}  // namespace zv::llm
