// EchoProvider: the offline stand-in when no key is configured; it quotes the last message.
#pragma once

#include "llm/chat.hpp"

namespace zv::llm {

class EchoProvider final : public LlmProvider {
  public:
    EchoProvider() = default;
    // `why`: the reason the echo stands in, said in its reply instead of the missing key.
    explicit EchoProvider(std::string why) : why_(std::move(why)) {}
    std::string name() const override { return "echo"; }
    CreateResult create_message(ChatRequest request, CancelFlag cancel) const override;
    std::uint64_t context_window() const override { return 8192; }

  private:
    std::string why_;
};

}  // namespace zv::llm
