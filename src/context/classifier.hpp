// Domain classification of a prompt: the keyword rules, and the short model call with its prompt
// and the lenient reading of its answer. Classification never fails: every path falls back to
// the keyword rules with a fixed confidence.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/domain.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"

namespace zv::llm {
class LlmProvider;
struct ChatRequest;
}  // namespace zv::llm

namespace zv::context {

extern const std::string_view CLASSIFIER_SYSTEM_PROMPT;

// The deterministic classifier: short texts are Daily; otherwise the first keyword group found as
// a substring of the lower-cased text decides, Coding when none matches.
ClassificationResult classify_by_keywords(std::string_view text, float confidence);

// The request's user text: up to five earlier user messages, then the current one.
std::string build_classifier_prompt(std::string_view message,
                                    const std::vector<std::string>& history);

// The four readings of a model answer, in order; none when no reading gives a known domain.
std::optional<ClassificationResult> parse_classifier_response(std::string_view answer);
std::optional<ClassificationResult> parse_classification_json(std::string_view text);
std::optional<ClassificationResult> scan_classification_fields(std::string_view text);

// What the model call gave: its domain and confidence and the tokens it spent.
struct LlmClassification {
    ClassificationResult result;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

// One non-streamed classification call; the error texts are those the fallback logs.
Result<LlmClassification, std::string> classify_with_llm(const llm::LlmProvider& provider,
                                                         llm::ChatRequest request,
                                                         const CancelFlag& cancel);

// The outcome of `DomainClassifier::classify`: the result and, when the model answered, the
// tokens to account for.
struct Classification {
    ClassificationResult result;
    bool from_model = false;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

class DomainClassifier {
  public:
    DomainClassifier(std::string model, std::chrono::milliseconds timeout,
                     std::shared_ptr<const llm::LlmProvider> client)
        : model_(std::move(model)), timeout_(timeout), client_(std::move(client)) {}

    // Classifies `prompt` (trimmed here) with the recent user messages as context. Waits at most
    // the time-out for the model; `cancel` ends the wait early like a failure.
    Classification classify(std::string_view prompt, const std::vector<std::string>& history,
                            const CancelFlag& cancel) const;

    // The keyword result when the model is not asked (a short prompt; no client or the offline
    // echo), none when it is: a caller that runs `classify` beside its own work needs no thread
    // for these.
    std::optional<Classification> without_model(std::string_view prompt) const;
    // The keyword result that stands in when the model's answer is not there.
    static Classification fallback(std::string_view prompt);

    const std::string& model() const { return model_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    const std::shared_ptr<const llm::LlmProvider>& client() const { return client_; }

  private:
    // One model call on the calling thread, without a time-out of its own (`cancel` stops it).
    Result<LlmClassification, std::string> ask_model(std::string_view prompt,
                                                     const std::vector<std::string>& history,
                                                     const CancelFlag& cancel) const;
    std::string model_;
    std::chrono::milliseconds timeout_;
    std::shared_ptr<const llm::LlmProvider> client_;
};

// Unicode white space trimmed at both ends.
std::string_view trim_unicode(std::string_view text);

}  // namespace zv::context
