// Out-of-line members of JsonValue, where the JSON library is complete.
#include "types/json_value.hpp"

#include <nlohmann/json.hpp>

namespace zv::types {

JsonValue::JsonValue() : value_(std::make_unique<nlohmann::json>()) {}
JsonValue::JsonValue(const nlohmann::json& value)
    : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(std::make_unique<nlohmann::json>(*other.value_)) {}
// A moved-from value stays a valid null document.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : value_(std::make_unique<nlohmann::json>(std::move(*other.value_))) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
    *value_ = *other.value_;
    return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    *value_ = std::move(*other.value_);
    return *this;
}
JsonValue::~JsonValue() = default;

bool JsonValue::operator==(const JsonValue& other) const {
    return *value_ == *other.value_;
}

}  // namespace zv::types
