// The long-term memory synthesis of one project: its newest LTM and the memories stored since go
// to the model, whose JSON answer becomes the next version, stored with the contradictions it
// lists in one transaction.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat.hpp"
#include "persistence/messages.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::context {

struct LtmSynthesizerSettings {
    std::uint64_t min_new_memories = 3;
    double ratio = 0.8;  // accepted and not read
    // The model call, and each wait for the next piece of its answer.
    std::chrono::milliseconds llm_timeout{60'000};
    // The whole answer.
    std::chrono::milliseconds answer_timeout{300'000};
    // At most this many new memories (the oldest) per synthesis, so a long history advances.
    std::uint64_t max_new_memories = 200;
    std::chrono::milliseconds persist_timeout{15'000};
};

struct LtmConflict {
    std::string topic, old_text, new_text;
    std::int32_t old_support = 1, new_support = 1;
};
struct ParsedLtm {
    std::string content;  // the JSON object exactly as the answer holds it
    std::vector<LtmConflict> conflicts;
};

std::string build_ltm_prompt(std::string_view project_name,
                             const std::optional<persistence::LtmRecord>& previous,
                             const std::vector<persistence::RecentMemory>& memories);
Result<ParsedLtm, std::string> parse_ltm_response(std::string_view answer);

class LtmSynthesizer {
  public:
    LtmSynthesizer(std::shared_ptr<const llm::LlmProvider> provider, std::string model,
                   persistence::PersistTx persist_tx, LtmSynthesizerSettings settings);

    // The stored content when a version was stored, nothing when skipped, or the failure text.
    Result<std::optional<std::string>, std::string> synthesize(const std::string& project_id,
                                                               const std::string& project_name,
                                                               const CancelFlag& stop) const;

    const std::string& model() const { return model_; }
    const LtmSynthesizerSettings& settings() const { return settings_; }

  private:
    std::shared_ptr<const llm::LlmProvider> provider_;
    std::string model_;
    persistence::PersistTx persist_tx_;
    LtmSynthesizerSettings settings_;
};

}  // namespace zv::context
