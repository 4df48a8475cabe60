// Context windows and prices of models, from two documents built into the program
// (models_context_windows.json, models_pricing.json, keyed by OpenRouter model identifiers).
// Each table is built once, on first use; lookups always answer, falling back to rules on the
// provider and model names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv::llm {

struct ModelPricing {
    double prompt = 0;      // US dollars per input token
    double completion = 0;  // US dollars per output token
    std::optional<double> input_cache_read;
    bool operator==(const ModelPricing&) const = default;
};

struct ModelMetadata {
    std::uint64_t context_window = 0;
    std::optional<ModelPricing> pricing;
    bool operator==(const ModelMetadata&) const = default;
};

// Context window of `model` as served by `provider` (the engine's provider name).
std::uint64_t context_window_for(std::string_view provider, std::string_view model);

// Context window and prices of `model`; no prices when the documents have none.
ModelMetadata model_metadata(std::string_view model);

// Lower-case model identifier to tokens. Lookups are deterministic: among several keys that
// contain a model, the one whose name after "/" is the model wins, else the shortest, ties in
// sorted order.
class ContextWindowTable {
  public:
    static ContextWindowTable build(std::string_view document);
    std::uint64_t lookup(std::string_view provider, std::string_view model) const;
    std::size_t size() const { return map_.size(); }

  private:
    std::unordered_map<std::string, std::uint64_t> map_;
    std::vector<std::pair<std::string, std::uint64_t>> sorted_;
};

// Model identifier (case kept) to metadata, for the models of the context document.
class PricingTable {
  public:
    static PricingTable build(std::string_view context_document, std::string_view pricing_document);
    ModelMetadata lookup(std::string_view model) const;
    std::size_t size() const { return map_.size(); }

  private:
    std::unordered_map<std::string, ModelMetadata> map_;
    std::vector<std::pair<std::string, std::string>> sorted_lower_;  // (lower-case key, key)
};

}  // namespace zv::llm
