// Reading a call's arguments by its tool's schema, before the card.
#include "tools/argument_schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "types/call_reading.hpp"

namespace zv::tools {
namespace {

using nlohmann::json;

// Checks a call's arguments against a tool's JSON schema and words the first mismatch as a
// sentence, with no value meaning that no mismatch was found. The schema_fault function starts
// object_fault on the top-level arguments; that passes each known key to value_fault, which comes
// back to object_fault for nested objects. On the way down the name grows into a path such as
// edits[2].text, so the message points at the exact spot. Separately, offered_schema returns a
// schema whose objects are marked closed to unknown keys.
std::string json_quoted(std::string_view text) {
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string kind_of(const json& v) {
    // The fraction test must precede the general number test, which is also true for
    // floating-point values. So 3.0 is called a number with a fraction, in line with has_type
    // refusing it as an integer.
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number_float()) return "a number with a fraction";
    if (v.is_number()) return "a whole number";
    if (v.is_string()) return "a text";
    if (v.is_array()) return "a list";
    return "an object";
}

bool has_type(const json& v, std::string_view type) {
    if (type == "string") return v.is_string();
    if (type == "integer") return v.is_number_integer() || v.is_number_unsigned();
    if (type == "number") return v.is_number();
    if (type == "boolean") return v.is_boolean();
    if (type == "array") return v.is_array();
    if (type == "object") return v.is_object();
    if (type == "null") return v.is_null();
    return true;  // a type this reading does not know is left to the tool
}

std::string type_name(std::string_view type) {
    if (type == "string") return "a text";
    if (type == "integer") return "a whole number";
    if (type == "number") return "a number";
    if (type == "boolean") return "true or false";
    if (type == "array") return "a list";
    if (type == "object") return "an object";
    return std::string(type);
}

std::string what_it_is(const json& v) {
    std::string shown = v.dump(-1, ' ', true, json::error_handler_t::replace);
    // The dump is pure ASCII, so cutting at byte 57 cannot split a character; the ellipsis takes
    // three bytes in UTF-8 and brings the total to 60.
    if (shown.size() > 60) shown = shown.substr(0, 57) + "…";
    return kind_of(v) + " (" + shown + ")";
}

// Declared ahead because object_fault and value_fault call each other.
std::optional<std::string> value_fault(const std::string& name, const json& schema, const json& v);

// How plainly a value was meant for one branch of a choice of schemas: its type first, then, for
// an object, how many of its keys the branch reads against how many it does not.
int branch_fit(const json& schema, const json& v) {
    if (!schema.is_object()) return 0;
    int fit = 1;
    if (auto t = schema.find("type"); t != schema.end()) {
        bool typed = false;
        if (t->is_string()) typed = has_type(v, t->get<std::string>());
        if (t->is_array())
            for (const auto& x : *t)
                typed = typed || (x.is_string() && has_type(v, x.get<std::string>()));
        // A wrong type scores 0, below the 1 that a fitting type gets at least.
        if (!typed) return 0;
    }
    auto props = schema.find("properties");
    if (v.is_object() && props != schema.end() && props->is_object()) {
        int known = 0, foreign = 0;
        for (const auto& [key, _] : v.items()) (props->contains(key) ? known : foreign) += 1;
        // For an object with two keys the branch knows and one it does not, the score is 1 + 1 + 4
        // - 1 = 5. With no known key and four foreign ones it would be -2, and the floor lifts it
        // to 1 so that a right type still beats a wrong one.
        fit += 1 + 2 * known - foreign;
        if (fit < 1) fit = 1;
    }
    return fit;
}

// Looks only at the keys present in the value; a required key that is absent is not reported here.
// A schema without a properties object gives nothing to compare with, so its keys are accepted as
// they are.
std::optional<std::string> object_fault(const std::string& prefix, const json& schema,
                                        const json& v, bool path_keys) {
    const auto props = schema.find("properties");
    if (props == schema.end() || !props->is_object()) return std::nullopt;
    std::vector<std::string> required;
    if (auto r = schema.find("required"); r != schema.end() && r->is_array())
        for (const auto& k : *r)
            if (k.is_string()) required.push_back(k.get<std::string>());
    for (const auto& [key, value] : v.items()) {
        const std::string name = prefix.empty() ? key : prefix + "." + key;
        auto p = props->find(key);
        if (p == props->end()) {
            // For file tools the names in kPathKeys pass at the top level even if the schema does
            // not list them. Nested objects are called with path_keys off and get no such
            // allowance.
            const bool path_key =
                path_keys && std::find(types::kPathKeys.begin(), types::kPathKeys.end(), key) !=
                                 types::kPathKeys.end();
            if (path_key) continue;
            std::string known;
            for (const auto& [k, _] : props->items()) known += (known.empty() ? "" : ", ") + k;
            return fmt::format("{} is not an argument {}, which reads: {}", json_quoted(name),
                               prefix.empty() ? "of this tool" : "here", known);
        }
        // A null for an optional argument is treated as if it had been left out. For a required
        // one it goes on to value_fault, where a declared type of string, for instance, refuses
        // it.
        if (value.is_null() && std::find(required.begin(), required.end(), key) == required.end())
            continue;
        if (auto f = value_fault(name, *p, value)) return f;
    }
    return std::nullopt;
}

std::optional<std::string> value_fault(const std::string& name, const json& schema, const json& v) {
    if (!schema.is_object()) return std::nullopt;
    if (auto one = schema.find("oneOf"); one != schema.end() && one->is_array()) {
        // None fits: the reason given is that of the branch the value was meant for.
        std::optional<std::string> meant;
        // Starts below the lowest score, so the first failing branch always supplies a reason. A
        // later branch replaces it only with a strictly higher score; on a tie the earlier one
        // stays.
        int best = -1;
        for (const auto& s : *one) {
            auto f = value_fault(name, s, v);
            // One fitting branch settles the matter, and the reasons collected from earlier
            // branches are dropped.
            if (!f) return std::nullopt;
            if (const int fit = branch_fit(s, v); fit > best) {
                best = fit;
                meant = f;
            }
        }
        return meant;
    }
    if (auto t = schema.find("type"); t != schema.end()) {
        std::vector<std::string> types;
        if (t->is_string()) types.push_back(t->get<std::string>());
        if (t->is_array())
            for (const auto& x : *t)
                if (x.is_string()) types.push_back(x.get<std::string>());
        // The emptiness test is needed because none_of is true for an empty list: a type that is
        // neither a text nor a list of texts would otherwise refuse every value.
        if (!types.empty() && std::none_of(types.begin(), types.end(),
                                           [&](const auto& ty) { return has_type(v, ty); })) {
            std::string want;
            // A type list of string and null reads as: a text or null.
            for (const auto& ty : types) want += (want.empty() ? "" : " or ") + type_name(ty);
            return fmt::format("{} must be {}; it is {}", json_quoted(name), want, what_it_is(v));
        }
    }
    if (auto e = schema.find("enum"); e != schema.end() && e->is_array()) {
        if (std::find(e->begin(), e->end(), v) == e->end()) {
            std::string choices;
            for (const auto& c : *e)
                choices += (choices.empty() ? "" : ", ") +
                           c.dump(-1, ' ', true, json::error_handler_t::replace);
            return fmt::format("{} must be one of {}; it is {}", json_quoted(name), choices,
                               what_it_is(v));
        }
    }
    // Both limits are inclusive: with a minimum of 1, the value 1 passes and 0 is reported.
    if (v.is_number()) {
        const double d = v.get<double>();
        if (auto m = schema.find("minimum");
            m != schema.end() && m->is_number() && d < m->get<double>())
            return fmt::format("{} must be at least {}; it is {}", json_quoted(name), m->dump(),
                               v.dump());
        if (auto m = schema.find("maximum");
            m != schema.end() && m->is_number() && d > m->get<double>())
            return fmt::format("{} must be at most {}; it is {}", json_quoted(name), m->dump(),
                               v.dump());
    }
    if (v.is_array()) {
        // One items schema applies to each element, and the first bad element ends the check with
        // its index in the name.
        if (auto items = schema.find("items"); items != schema.end())
            for (std::size_t i = 0; i < v.size(); ++i)
                if (auto f = value_fault(fmt::format("{}[{}]", name, i), *items, v[i])) return f;
    }
    if (v.is_object()) return object_fault(name, schema, v, false);
    return std::nullopt;
}

void close_objects(json& schema) {
    if (!schema.is_object()) return;
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
        // Only objects that list their properties are closed, and a setting the schema already
        // carries is kept.
        if (!schema.contains("additionalProperties")) schema["additionalProperties"] = false;
        for (auto& [_, sub] : props->items()) close_objects(sub);
    }
    if (auto items = schema.find("items"); items != schema.end()) close_objects(*items);
    // Branches are closed one by one, so objects inside a choice are marked as well.
    for (const char* choice : {"oneOf", "anyOf", "allOf"})
        if (auto c = schema.find(choice); c != schema.end() && c->is_array())
            for (auto& sub : *c) close_objects(sub);
}

}  // namespace

// Works on its own copy, so a schema the caller passes by name stays unchanged.
json offered_schema(json schema) {
    close_objects(schema);
    return schema;
}

std::optional<std::string> schema_fault(std::string_view tool, const json& schema,
                                        const json& args) {
    // Arguments that are not an object yield no fault here; the tool's own reading has to deal
    // with them.
    if (!schema.is_object() || !args.is_object()) return std::nullopt;
    // The empty prefix marks the top level: names carry no leading dot, and an unknown key is
    // described as not an argument of this tool.
    return object_fault("", schema, args, types::is_file_tool(tool));
}

}  // namespace zv::tools
