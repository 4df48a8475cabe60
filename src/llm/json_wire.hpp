// JSON on the wire to model services. Reading is strict: a key given twice, a missing required
// key, a value of the wrong type or an integer out of range makes a record unreadable. Writing
// appends compact JSON straight into one buffer, keys in the order the caller writes them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace zv::llm {
struct ChatRequest;
}

namespace zv::llm::wire {

// About what a request comes to as JSON (its texts with room for escapes, and the fields around
// them), so that the buffer it is written into is taken once: a long conversation's request
// would otherwise be copied at every doubling of its buffer, on every round.
std::size_t request_size_hint(const ChatRequest& r);

// Parses one JSON value; whitespace may follow it, nothing else. Duplicate keys are an error.
Result<nlohmann::json, std::string> parse_strict(std::string_view text);

// "invalid type: string \"x\", expected struct OpenAiChunk"
std::string invalid_type(const nlohmann::json& v, std::string_view expected);

// Reads the fields of one record out of a JSON object; the first problem is kept in `error`
// and later reads return empty values.
class Fields {
  public:
    Fields(const nlohmann::json& value, std::string_view record, std::string& error);

    bool ok() const { return error_.empty(); }
    // The value under `key`; a missing key is an error.
    const nlohmann::json* required(const char* key);
    // The value under `key`; nullptr when missing or null.
    const nlohmann::json* optional(const char* key);

    std::string req_string(const char* key);
    std::optional<std::string> opt_string(const char* key);
    std::uint64_t req_uint(const char* key, std::uint64_t max);
    // An array under `key` (required); nullptr on error.
    const nlohmann::json* req_array(const char* key);
    const nlohmann::json* opt_array(const char* key);

    // Checks that a nested value is an unsigned integer within `max`.
    std::uint64_t as_uint(const nlohmann::json& v, std::uint64_t max);

  private:
    const nlohmann::json* obj_ = nullptr;
    std::string& error_;
};

// Appends a JSON value compactly, object keys in ascending byte order; false when it holds
// invalid UTF-8.
bool append_value(std::string& out, const nlohmann::json& v);

}  // namespace zv::llm::wire
