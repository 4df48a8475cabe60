// The model facts the engine needs: a model's context window and, when known, its prices.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::core {

struct ModelPrices {
    double prompt = 0;      // USD per input token
    double completion = 0;  // USD per output token
};

std::uint64_t context_window_for(std::string_view provider, std::string_view model);
std::optional<ModelPrices> model_prices(std::string_view model);

}  // namespace zv::core
