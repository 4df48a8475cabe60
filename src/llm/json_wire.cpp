// Strict JSON record reading and compact writing, shared by the two wire formats.
#include "llm/json_wire.hpp"

#include <fmt/format.h>

#include <vector>

#include "llm/chat.hpp"
#include "platform/http_client.hpp"
#include "runtime/json_depth.hpp"

namespace zv::llm::wire {

// Turns text into checked JSON values, reads typed fields out of them, and helps write requests
// back as text. A record goes through parse_strict first, then a Fields object is built over the
// result and asked for each key. Fields objects given the same error string share its state: once
// it is set, later reads return empty values, so a caller can read all fields and test ok() once
// at the end.
Result<nlohmann::json, std::string> parse_strict(std::string_view text) {
    if (json_nests_too_deep(text)) return err(json_too_deep_message("the record"));
    // Keys seen in each open object, innermost last.
    std::vector<std::vector<std::string>> open;
    std::string duplicate;
    // Runs during the parse because the finished object holds a key just once, so a repeat could
    // no longer be seen. Returning true keeps every value.
    auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (ev) {
            case E::object_start:
                open.emplace_back();
                break;
            case E::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case E::key:
                // Each open object has its own list, so {"a":{"a":1}} passes while {"a":1,"a":2}
                // is refused.
                if (!open.empty()) {
                    auto& keys = open.back();
                    const auto& k = parsed.get_ref<const std::string&>();
                    for (const auto& seen : keys)
                        if (seen == k && duplicate.empty()) duplicate = k;
                    keys.push_back(k);
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        auto v = nlohmann::json::parse(text.begin(), text.end(), cb);
        // Checked after the whole text has parsed, so a syntax error anywhere is reported ahead of
        // a repeated key.
        if (!duplicate.empty()) return err("duplicate field `" + duplicate + "`");
        return v;
    } catch (const nlohmann::json::exception& e) {
        return err(std::string(e.what()));
    }
}

// Scalars are shown with their value, arrays and objects by kind alone. A string goes through dump
// for its quotes and escapes; dump throws on invalid UTF-8, which the parser has already refused
// in parsed text.
std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
    std::string got;
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            got = "null";
            break;
        case nlohmann::json::value_t::boolean:
            got = fmt::format("boolean `{}`", v.get<bool>());
            break;
        case nlohmann::json::value_t::number_integer:
            got = fmt::format("integer `{}`", v.get<std::int64_t>());
            break;
        case nlohmann::json::value_t::number_unsigned:
            got = fmt::format("integer `{}`", v.get<std::uint64_t>());
            break;
        case nlohmann::json::value_t::number_float:
            got = fmt::format("floating point `{}`", v.get<double>());
            break;
        case nlohmann::json::value_t::string:
            got = "string " + v.dump();
            break;
        case nlohmann::json::value_t::array:
            got = "sequence";
            break;
        case nlohmann::json::value_t::object:
            got = "map";
            break;
        default:
            got = "value";
            break;
    }
    return fmt::format("invalid type: {}, expected {}", got, expected);
}

// Keeps a pointer to `value` and a reference to `error`, so both must outlive this object. If an
// error is already set or the value is not an object, obj_ stays null. The readers test ok()
// before using it, so the error must not be cleared while such an object is in use.
Fields::Fields(const nlohmann::json& value, std::string_view record, std::string& error)
    : error_(error) {
    if (!error_.empty()) return;
    if (!value.is_object()) {
        error_ =
            invalid_type(value, record.starts_with("struct ") ? std::string(record)
                                                              : fmt::format("struct {}", record));
        return;
    }
    obj_ = &value;
}

// A key present with null counts as found here, so req_string then reports "invalid type: null,
// expected a string" and not a missing field.
const nlohmann::json* Fields::required(const char* key) {
    if (!ok()) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end()) {
        error_ = fmt::format("missing field `{}`", key);
        return nullptr;
    }
    return &*it;
}

const nlohmann::json* Fields::optional(const char* key) {
    if (!ok()) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
}

std::string Fields::req_string(const char* key) {
    const auto* v = required(key);
    if (!v) return {};
    if (!v->is_string()) {
        error_ = invalid_type(*v, "a string");
        return {};
    }
    return v->get<std::string>();
}

// nullopt comes back both for an absent or null value and for a wrong type; only the latter sets
// the error, so ok() tells them apart.
std::optional<std::string> Fields::opt_string(const char* key) {
    const auto* v = optional(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
        error_ = invalid_type(*v, "a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

// The message names u64 or u32 by the size of `max`: 5000000000 against a max of 4294967295 gives
// "invalid value: integer `5000000000`, expected u32". Floating-point values are refused even when
// whole, such as 3.0.
std::uint64_t Fields::as_uint(const nlohmann::json& v, std::uint64_t max) {
    if (!ok()) return 0;
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= max) return n;
        error_ = fmt::format("invalid value: integer `{}`, expected u{}", n,
                             max > 0xFFFFFFFFull ? 64 : 32);
        return 0;
    }
    // The parser stores non-negative integers as unsigned, but a value built in code from a signed
    // integer arrives here. Negative ones fall through to the type error.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        auto n = static_cast<std::uint64_t>(v.get<std::int64_t>());
        if (n <= max) return n;
    }
    error_ = invalid_type(v, max > 0xFFFFFFFFull ? "u64" : "u32");
    return 0;
}

std::uint64_t Fields::req_uint(const char* key, std::uint64_t max) {
    const auto* v = required(key);
    if (!v) return 0;
    return as_uint(*v, max);
}

// The pointer leads into the parsed value and is good only as long as that value lives unchanged.
const nlohmann::json* Fields::req_array(const char* key) {
    const auto* v = required(key);
    if (!v) return nullptr;
    if (!v->is_array()) {
        error_ = invalid_type(*v, "a sequence");
        return nullptr;
    }
    return v;
}

const nlohmann::json* Fields::opt_array(const char* key) {
    const auto* v = optional(key);
    if (!v) return nullptr;
    if (!v->is_array()) {
        error_ = invalid_type(*v, "a sequence");
        return nullptr;
    }
    return v;
}

// dump builds its whole string before anything is appended, so `out` is unchanged when it throws.
bool append_value(std::string& out, const nlohmann::json& v) {
    try {
        out += v.dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

std::size_t request_size_hint(const ChatRequest& r) {
    // A text: its bytes, an eighth more for escapes, and its quotes and key.
    auto text = [](std::size_t n) { return n + n / 8 + 24; };
    // The result is an estimate, not a bound. An 800-byte text counts as 800 + 100 + 24 = 924
    // bytes, and as the content of a message 956.
    std::size_t n = 256 + text(r.model.size());
    for (const auto* p : {&r.system_prompt, &r.scope_prompt, &r.context_prompt})
        if (*p) n += 32 + text((*p)->size());
    for (const auto& m : r.messages) {
        n += 32 + text(m.content.size());
        if (m.tool_call_id) n += text(m.tool_call_id->size());
        if (m.reasoning_content) n += text(m.reasoning_content->size());
        if (m.tool_calls)
            for (const auto& c : *m.tool_calls)
                n += 64 + text(c.id.size()) + text(c.function.name.size()) +
                     text(c.function.arguments.size());
    }
    // The tools' schemas are not measured: their descriptions stand in for them.
    if (r.tools)
        for (const auto& t : *r.tools) n += 512 + text(t.name.size()) + 2 * t.description.size();
    return n;
}

}  // namespace zv::llm::wire
