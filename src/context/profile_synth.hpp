// The user profile synthesis: the recent memories of the most active projects, the previous
// profile and the project introductions go to the model, which answers eleven dimensions as JSON;
// the normalised profile is stored as the user's one UserProfile memory unless it hardly changed.
#pragma once

#include <chrono>
#include <map>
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

struct ProfileSynthesizerSettings {
    std::uint64_t min_memories = 5;
    std::uint64_t max_memories_per_project = 20;
    std::uint64_t max_projects = 5;
    double similarity_threshold = 0.9;
    // The model call, and each wait for the next piece of its answer.
    std::chrono::milliseconds llm_timeout{30'000};
    // The whole answer.
    std::chrono::milliseconds answer_timeout{300'000};
    std::chrono::milliseconds persist_timeout{15'000};
};

// The eleven dimension keys, in the order of parsing and comparison.
extern const std::vector<std::pair<std::string, std::string>> kProfileDimensions;

std::string build_profile_prompt(const std::optional<std::string>& previous,
                                 const std::map<std::string, std::string>& intros,
                                 const std::vector<persistence::RecentProjectMemories>& groups);
// The stored profile text (two-space indented JSON, sorted members), or "JSON parse failed: …".
Result<std::string, std::string> parse_profile_response(std::string_view answer);
// Share of the eleven dimensions whose texts are equal; 0 when either text is not JSON.
double profile_similarity(std::string_view previous, std::string_view next);

class ProfileSynthesizer {
  public:
    ProfileSynthesizer(std::shared_ptr<const llm::LlmProvider> provider, std::string model,
                       persistence::PersistTx persist_tx, ProfileSynthesizerSettings settings);

    // The stored profile text when one was written, nothing when skipped, or the failure text.
    Result<std::optional<std::string>, std::string> synthesize(const CancelFlag& stop) const;

    const std::string& model() const { return model_; }
    const ProfileSynthesizerSettings& settings() const { return settings_; }

  private:
    std::shared_ptr<const llm::LlmProvider> provider_;
    std::string model_;
    persistence::PersistTx persist_tx_;
    ProfileSynthesizerSettings settings_;
};

}  // namespace zv::context
