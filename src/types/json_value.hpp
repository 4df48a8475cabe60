// JsonValue: a parsed JSON document carried inside events, boxed so that the events header does
// not pull the whole JSON library into every file that includes it.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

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

    // A value parsed from `source`, which keeps the text of each number that the value alone
    // would print otherwise ("1.50", "1e2", an integer too long for 64 bits), so the debug form
    // shows numbers as the model wrote them. `source` may be the value's JSON text, or a JSON
    // string holding it (arguments sent double-encoded).
    static JsonValue parsed_from(nlohmann::json value, std::string_view source);
    // `cut`, a copy of `whole` with some of its values left out or shortened but every kept one
    // at its place, with the number texts of `whole`.
    static JsonValue cut_from(nlohmann::json cut, const JsonValue& whole);

    // Number texts by JSON pointer ("/a/0"); null when every number prints as written.
    using NumberTexts = std::map<std::string, std::string, std::less<>>;
    const NumberTexts* number_texts() const { return numbers_.get(); }

    bool operator==(const JsonValue& other) const;

  private:
    std::unique_ptr<nlohmann::json> value_;  // never null
    std::shared_ptr<const NumberTexts> numbers_;
};

// The JSON pointer token of an object key ("~" as "~0", "/" as "~1").
std::string json_pointer_token(std::string_view key);

}  // namespace zv::types
