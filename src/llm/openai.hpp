// OpenAiProvider: the provider for OpenAI's chat-completions interface and every vendor that
// offers the same interface; the factory sets the endpoint, the chat path and the vendor name.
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

class OpenAiProvider final : public LlmProvider {
  public:
    static constexpr const char* kDefaultBaseUrl = "https://api.openai.com";
    static constexpr const char* kDefaultChatPath = "/v1/chat/completions";

    // `base_url` is used exactly as given; absent means OpenAI's public endpoint.
    OpenAiProvider(std::shared_ptr<platform::HttpClient> client, std::string api_key,
                   std::string model, std::optional<std::string> base_url);

    // The same provider with another chat path.
    OpenAiProvider with_chat_path(std::string path) &&;

    // The vendor's name ("deepseek"); absent names the provider "openai".
    std::optional<std::string> provider_name;
    // How long a streamed answer may stay silent before it is abandoned.
    std::chrono::milliseconds idle_timeout = kProviderIdleTimeout;

    const std::string& base_url() const { return base_url_; }
    const std::string& chat_path() const { return chat_path_; }
    const std::string& model() const { return model_; }

    std::string name() const override;
    CreateResult create_message(ChatRequest request, CancelFlag cancel) const override;
    std::uint64_t context_window() const override;

  private:
    std::string api_key_;
    std::string model_;
    std::string base_url_;
    std::string chat_path_;
    std::shared_ptr<platform::HttpClient> http_client_;
};

}  // namespace zv::llm
