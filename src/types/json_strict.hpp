// Strict JSON reading shared by the plan readers: duplicate keys, a byte-order mark, trailing
// text and nesting beyond a limit fail; records may come as objects or as arrays of their values.
// Shared by the readers of this folder and of the browser records (tools); it pulls in the full
// JSON library, so only sources include it.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zv::types::strict {

using json = nlohmann::json;

struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void fail(const std::string& msg) {
    throw ReadError(msg);
}

// Parses the whole text. Throws ReadError (or the JSON library's parse error) on any fault.
inline json parse(std::string_view text, int max_depth) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        fail("a byte-order mark is not allowed");
    std::vector<std::set<std::string>> keys;  // one set per open object
    std::vector<bool> is_object;
    auto cb = [&](int, json::parse_event_t ev, json& parsed) {
        switch (ev) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                is_object.push_back(ev == json::parse_event_t::object_start);
                if (static_cast<int>(is_object.size()) > max_depth)
                    fail("nesting deeper than " + std::to_string(max_depth) + " levels");
                if (is_object.back()) keys.emplace_back();
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!is_object.empty()) {
                    if (is_object.back()) keys.pop_back();
                    is_object.pop_back();
                }
                break;
            case json::parse_event_t::key: {
                const auto& k = parsed.get_ref<const std::string&>();
                if (!keys.back().insert(k).second) fail("duplicate field `" + k + "`");
                break;
            }
            case json::parse_event_t::value:
                break;
        }
        return true;
    };
    return json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
}

// One record being read, in object or array form, field by field in declaration order.
class Record {
  public:
    Record(const json& j, const char* name, std::size_t field_count) : j_(j), name_(name) {
        if (j.is_array()) {
            if (j.size() != field_count)
                fail(std::string("invalid length ") + std::to_string(j.size()) + ", expected " +
                     name + " with " + std::to_string(field_count) + " elements");
        } else if (!j.is_object()) {
            fail(std::string("invalid type: ") + j.type_name() + ", expected " + name);
        }
    }
    // The value of a required field, or a failure naming it.
    const json& req(const char* key) {
        const json* v = find(key);
        if (!v) fail(std::string("missing field `") + key + "`");
        return *v;
    }
    // The value of an optional field; absent and null are both none.
    const json* opt(const char* key) {
        const json* v = find(key);
        return v && !v->is_null() ? v : nullptr;
    }

  private:
    const json* find(const char* key) {
        if (j_.is_array()) return &j_[pos_++];
        auto it = j_.find(key);
        return it == j_.end() ? nullptr : &*it;
    }
    const json& j_;
    const char* name_;
    std::size_t pos_ = 0;
};

inline std::string type_error(const json& v, const char* wanted) {
    return std::string("invalid type: ") + v.type_name() + ", expected " + wanted;
}

inline std::string str(const json& v) {
    if (!v.is_string()) fail(type_error(v, "a string"));
    return v.get<std::string>();
}
inline std::optional<std::string> opt_str(const json* v) {
    if (!v) return std::nullopt;
    return str(*v);
}
inline bool boolean(const json& v) {
    if (!v.is_boolean()) fail(type_error(v, "a boolean"));
    return v.get<bool>();
}
inline std::uint64_t u64(const json& v, std::uint64_t max = UINT64_MAX) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    } else {
        fail(type_error(v, "an unsigned integer") + (v.is_number() ? " (" + v.dump() + ")" : ""));
    }
    if (n > max) fail("invalid value: integer `" + std::to_string(n) + "`, out of range");
    return n;
}
inline std::vector<std::string> str_list(const json& v) {
    if (!v.is_array()) fail(type_error(v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(str(e));
    return out;
}
template <class T, class F>
std::vector<T> list(const json& v, F&& read_one) {
    if (!v.is_array()) fail(type_error(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(read_one(e));
    return out;
}

// An enum value: a string holding one of the names, or {"name": null}.
template <class E, std::size_t N>
E enumeration(const json& v, const std::array<std::string_view, N>& names, const char* what) {
    std::string name;
    if (v.is_string()) {
        name = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = v.begin().key();
    } else {
        fail(std::string("invalid type: ") + v.type_name() + ", expected " + what);
    }
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    std::string list;
    for (std::size_t i = 0; i < N; ++i) {
        list += (i ? ", `" : "`");
        list += names[i];
        list += '`';
    }
    fail("unknown variant `" + name + "`, expected one of " + list);
}

// Compact dump that never throws on invalid UTF-8 (it is replaced).
template <class J>
std::string dump(const J& j, int indent = -1) {
    return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace zv::types::strict
