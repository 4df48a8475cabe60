// JsonValue: a parsed JSON document carried inside events, boxed so that the events header does
// not pull the whole JSON library into every file that includes it.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace zv::types {

class JsonValue {
  public:
    JsonValue();                             // null
    JsonValue(const nlohmann::json& value);  // NOLINT: implicit on purpose
    JsonValue(nlohmann::json&& value);       // NOLINT
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    const nlohmann::json& get() const { return *value_; }
    nlohmann::json& get() { return *value_; }
    const nlohmann::json& operator*() const { return *value_; }
    const nlohmann::json* operator->() const { return value_.get(); }

    bool operator==(const JsonValue& other) const;

  private:
    std::unique_ptr<nlohmann::json> value_;  // never null
};

}  // namespace zv::types
