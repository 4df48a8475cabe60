// ToolCall's JSON form: written compact in declaration order, read back for stored turns.
#include "types/tool_call.hpp"

#include "runtime/json_bounded.hpp"
#include "types/json_strict.hpp"

namespace zv::types {
namespace {

// Converts calls between the structs and their nested JSON through one set of templates, so sorted
// json and insertion-ordered ordered_json share the same field code. The to_json and from_json
// overloads are what nlohmann finds by argument-dependent lookup, as when a whole vector is read
// with get; the list writer calls put on ordered_json directly to keep declaration order. The
// remaining functions pick stored turns apart.
template <class J>
void put(J& j, const FunctionCall& f) {
    j = J::object();
    j["name"] = f.name;
    j["arguments"] = f.arguments;
}

template <class J>
void put(J& j, const ToolCall& c) {
    j = J::object();
    j["id"] = c.id;
    j["type"] = c.type;
    J fn;
    put(fn, c.function);
    j["function"] = std::move(fn);
}

template <class J>
void get(const J& j, FunctionCall& f) {
    j.at("name").get_to(f.name);
    j.at("arguments").get_to(f.arguments);
}

template <class J>
void get(const J& j, ToolCall& c) {
    // at throws on a missing key and get_to on a wrong type; tool_calls_from_json turns either
    // into its error, so one bad call fails the whole list.
    j.at("id").get_to(c.id);
    // Some services leave "type" out; every producer means "function".
    c.type = j.contains("type") ? j.at("type").template get<std::string>() : "function";
    get(j.at("function"), c.function);
}

}  // namespace

void to_json(nlohmann::json& j, const FunctionCall& f) {
    put(j, f);
}
void to_json(nlohmann::ordered_json& j, const FunctionCall& f) {
    put(j, f);
}
void from_json(const nlohmann::json& j, FunctionCall& f) {
    get(j, f);
}
void from_json(const nlohmann::ordered_json& j, FunctionCall& f) {
    get(j, f);
}
void to_json(nlohmann::json& j, const ToolCall& c) {
    put(j, c);
}
void to_json(nlohmann::ordered_json& j, const ToolCall& c) {
    put(j, c);
}
void from_json(const nlohmann::json& j, ToolCall& c) {
    get(j, c);
}
void from_json(const nlohmann::ordered_json& j, ToolCall& c) {
    get(j, c);
}

std::string tool_calls_to_json(const std::vector<ToolCall>& calls) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& c : calls) {
        nlohmann::ordered_json j;
        put(j, c);
        a.push_back(std::move(j));
    }
    return strict::dump(a);
}

// The result is a view into `content` and must not outlive it.
std::string_view text_before_call_note(std::string_view content) {
    if (content.starts_with("[Tool calls were made: ") && content.ends_with("]")) return {};
    // rfind cuts at the last note only: "a\n[Tool calls: x]\n[Tool calls: y]" gives "a\n[Tool
    // calls: x]".
    if (auto at = content.rfind("\n[Tool calls: ");
        at != std::string_view::npos && content.ends_with("]"))
        return content.substr(0, at);
    return content;
}

std::optional<StoredToolResult> stored_tool_result(std::string_view content) {
    auto j = zv::parse_json_bounded<nlohmann::json>(content);
    if (!j.is_object()) return std::nullopt;
    StoredToolResult r;
    auto text = [&](const char* key, std::string& into) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) {
            into = it->get<std::string>();
            return true;
        }
        return false;
    };
    // Both must be strings, so a numeric "result" means this is not a tool turn. The id below is
    // optional and stays empty when absent.
    if (!text("name", r.name) || !text("result", r.result)) return std::nullopt;
    text("tool_call_id", r.call_id);
    return r;
}

Result<std::vector<ToolCall>> tool_calls_from_json(std::string_view text) {
    try {
        auto j = zv::parse_json_bounded_or_throw(text, "the tool calls");
        // Checked before get so that a non-array gets this message rather than the library's type
        // error.
        if (!j.is_array()) return zv::err(std::string("expected an array of tool calls"));
        return j.get<std::vector<ToolCall>>();
    } catch (const std::exception& e) {
        return zv::err(std::string(e.what()));
    }
}

}  // namespace zv::types
