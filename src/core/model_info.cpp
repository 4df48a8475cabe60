// Model facts for the engine, from the provider layer's model tables.
#include "core/model_info.hpp"

#include "llm/model_tables.hpp"

namespace zv::core {

std::uint64_t context_window_for(std::string_view provider, std::string_view model) {
    return llm::context_window_for(provider, model);
}

std::optional<ModelPrices> model_prices(std::string_view model) {
    auto md = llm::model_metadata(model);
    if (!md.pricing) return std::nullopt;
    return ModelPrices{md.pricing->prompt, md.pricing->completion};
}

}  // namespace zv::core
