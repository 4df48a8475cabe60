// Writing and reading relay messages. Writing builds the text by hand so members come out in a
// fixed order; reading goes through nlohmann's parser with a callback that sees every key and
// every level, which is where repeated fields and deep nesting are refused.
#include "tunnel/message.hpp"

#include <set>

#include "runtime/json_depth.hpp"
#include "runtime/json_string.hpp"
#include "runtime/utf8.hpp"

namespace zv::tunnel {

namespace {

using json = nlohmann::json;

void put_string(std::string& out, std::string_view s) {
    if (append_json_string(out, s)) return;
    // Only reached with bytes that are no UTF-8; the relay gets the repaired text.
    append_json_string(out, to_valid_utf8(s));
}

// Begins with a comma, so open must have written the "type" member first.
void put_member(std::string& out, std::string_view name, std::string_view value) {
    out += ',';
    put_string(out, name);
    out += ':';
    put_string(out, value);
}

// An absent list writes nothing, while an empty one writes "headers":[], so the two stay apart
// when read back. Pairs in an array keep the order and repeated names, which an object would lose:
// [["a","1"],["a","2"]].
void put_headers(std::string& out, const std::optional<HeaderList>& headers) {
    if (!headers) return;
    out += R"(,"headers":[)";
    bool first = true;
    for (const auto& [name, value] : *headers) {
        if (!first) out += ',';
        first = false;
        out += '[';
        put_string(out, name);
        out += ',';
        put_string(out, value);
        out += ']';
    }
    out += ']';
}

void put_body(std::string& out, const std::optional<std::string>& body) {
    if (body) put_member(out, "body", *body);
}

// Leaves the object unclosed; encode_tunnel_message adds the last brace after the kind's members.
void open(std::string& out, std::string_view tag) {
    out += R"({"type":)";
    put_string(out, tag);
}

// The error decides: value is only meaningful while error is empty.
struct Parsed {
    json value;
    std::string error;  // empty when the text read
};

// One JSON value with the nesting limit; `top_level_keys` refuses a repeated member of the
// outermost object.
Parsed parse_strict(std::string_view text, bool top_level_keys) {
    std::string problem;
    std::set<std::string> seen;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
        // Keeps the first problem found; everything after it is rejected unread.
        if (!problem.empty()) return false;
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // The parser gives the outermost object or array depth 0, so 1 is added to count
                // levels: depth 126 is level 127 and passes, depth 127 is level 128 and fails.
                if (depth + 1 > kMaxJsonDepth) {
                    problem = json_too_deep_message("the message", kMaxJsonDepth);
                    return false;
                }
                break;
            case json::parse_event_t::key:
                // Keys of the outermost object come with depth 1. Without this check the parser
                // would quietly keep the last of two equal members. Repeats further down are not
                // refused.
                if (top_level_keys && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
                    problem = "repeated member \"" + parsed.get<std::string>() + "\"";
                break;
            default:
                break;
        }
        return true;
    };
    Parsed out;
    // With exceptions off, a syntax error or trailing text such as "1 2" gives a discarded value.
    // The problem is looked at first, because a rejection by the callback is no syntax error to
    // the parser and needs its own message.
    out.value = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
    if (!problem.empty())
        out.error = problem;
    else if (out.value.is_discarded())
        out.error = "not one JSON value";
    return out;
}

Result<std::string, std::string> need_string(const json& v, const char* field) {
    if (!v.is_string()) return err(std::string(field) + " is not a string");
    return v.get<std::string>();
}

// A null and a missing member both end as nullopt, an empty array as an empty list. One bad entry
// fails the whole list.
Result<std::optional<HeaderList>, std::string> read_headers(const json& v) {
    if (v.is_null()) return std::optional<HeaderList>();
    if (!v.is_array()) return err("headers is not an array");
    HeaderList list;
    list.reserve(v.size());
    for (const auto& e : v) {
        // The size is tested before e[0] and e[1] are read; the order of these conditions matters.
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string())
            return err("a header entry is not a pair of strings");
        list.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
    }
    return std::optional<HeaderList>(std::move(list));
}

Result<std::optional<std::string>, std::string> read_body(const json& v) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return err("body is not a string");
    return std::optional<std::string>(v.get<std::string>());
}

// The range is checked in the wide type before the cast, since 65736 would otherwise turn into
// 200. Integers may be stored signed or unsigned, so both are handled; is_number_integer is true
// for unsigned ones too, hence the exclusion. A number written as 200.0 is a float and is refused.
Result<std::uint16_t, std::string> read_status(const json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535)
        return static_cast<std::uint16_t>(v.get<std::uint64_t>());
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        auto n = v.get<std::int64_t>();
        if (n >= 0 && n <= 65535) return static_cast<std::uint16_t>(n);
    }
    return err("status is not an integer from 0 to 65535");
}

// The fields of one kind, by name, in their written order. Both the object and the array form
// are brought to this shape before the kind's fields are checked.
using Fields = std::vector<std::pair<std::string_view, const json*>>;

// Null means the field is absent; a field that is present with a JSON null gives a pointer to that
// null value.
const json* field(const Fields& fields, std::string_view name) {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return nullptr;
}

struct Kind {
    std::string_view tag;
    std::vector<std::string_view> fields;  // written order
    std::size_t required;                  // the first `required` fields must be present
};

// The order of the fields is also the order of the elements in the array form, so changing it
// changes what is accepted. Optional fields must stand after the required ones, as `required`
// counts from the front. The table is built once and lives on, so pointers from find_kind stay
// valid.
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> k = {
        {"http_request", {"id", "method", "path", "headers", "body"}, 3},
        {"http_response", {"id", "status", "headers", "body"}, 2},
        {"engine_event", {"event_type", "data"}, 2},
        {"ping", {}, 0},
        {"pong", {}, 0},
        {"disconnect", {"reason"}, 1},
    };
    return k;
}

// Turns the collected fields into a message. The loop over the required fields comes first because
// str and the direct uses of field below dereference the result without a test; a field read that
// way must be a required one in kinds().
Result<TunnelMessage, std::string> build(const Kind& kind, const Fields& f) {
    for (std::size_t i = 0; i < kind.required; ++i)
        if (!field(f, kind.fields[i])) return err("missing " + std::string(kind.fields[i]));
    auto str = [&](const char* name) { return need_string(*field(f, name), name); };
    auto opt = [&](const char* name) -> const json& {
        // Static, so that the returned reference outlives the call. An absent optional field then
        // reads just like a null one.
        static const json null_value;
        const json* v = field(f, name);
        return v ? *v : null_value;
    };
    if (kind.tag == "http_request") {
        HttpRequest r;
        auto id = str("id");
        auto method = str("method");
        auto path = str("path");
        auto headers = read_headers(opt("headers"));
        auto body = read_body(opt("body"));
        // All fields are read before any error is returned; the first failure in the order id,
        // method, path, headers, body is the one reported.
        for (const auto* e : {&id, &method, &path})
            if (!*e) return err(e->error());
        if (!headers) return err(headers.error());
        if (!body) return err(body.error());
        r.id = std::move(*id);
        r.method = std::move(*method);
        r.path = std::move(*path);
        r.headers = std::move(*headers);
        r.body = std::move(*body);
        return TunnelMessage{std::move(r)};
    }
    if (kind.tag == "http_response") {
        HttpResponse r;
        auto id = str("id");
        auto status = read_status(*field(f, "status"));
        auto headers = read_headers(opt("headers"));
        auto body = read_body(opt("body"));
        if (!id) return err(id.error());
        if (!status) return err(status.error());
        if (!headers) return err(headers.error());
        if (!body) return err(body.error());
        r.id = std::move(*id);
        r.status = *status;
        r.headers = std::move(*headers);
        r.body = std::move(*body);
        return TunnelMessage{std::move(r)};
    }
    if (kind.tag == "engine_event") {
        auto type = str("event_type");
        if (!type) return err(type.error());
        // The data may be any JSON value, null included: only a missing member fails the check
        // above.
        return TunnelMessage{EngineEvent{std::move(*type), *field(f, "data")}};
    }
    if (kind.tag == "disconnect") {
        auto reason = str("reason");
        if (!reason) return err(reason.error());
        return TunnelMessage{Disconnect{std::move(*reason)}};
    }
    if (kind.tag == "ping") return TunnelMessage{Ping{}};
    // Every tag not matched above ends here as a Pong, so a new entry in kinds() needs its own
    // branch before this line.
    return TunnelMessage{Pong{}};
}

const Kind* find_kind(const json& tag) {
    if (!tag.is_string()) return nullptr;
    const auto& t = tag.get_ref<const std::string&>();
    for (const auto& k : kinds())
        if (k.tag == t) return &k;
    return nullptr;
}

}  // namespace

std::string encode_tunnel_message(const TunnelMessage& message) {
    std::string out;
    out.reserve(128);
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, HttpRequest>) {
                open(out, "http_request");
                put_member(out, "id", m.id);
                put_member(out, "method", m.method);
                put_member(out, "path", m.path);
                put_headers(out, m.headers);
                put_body(out, m.body);
            } else if constexpr (std::is_same_v<M, HttpResponse>) {
                open(out, "http_response");
                put_member(out, "id", m.id);
                out += R"(,"status":)";
                out += std::to_string(m.status);
                put_headers(out, m.headers);
                put_body(out, m.body);
            } else if constexpr (std::is_same_v<M, EngineEvent>) {
                open(out, "engine_event");
                put_member(out, "event_type", m.event_type);
                out += R"(,"data":)";
                // Compact output; the replace handler puts a substitute for bad UTF-8 where the
                // default handler would throw.
                out += m.data.dump(-1, ' ', false, json::error_handler_t::replace);
            } else if constexpr (std::is_same_v<M, Ping>) {
                open(out, "ping");
            } else if constexpr (std::is_same_v<M, Pong>) {
                open(out, "pong");
            } else {
                // Disconnect is the alternative left for this branch, so a new type in the variant
                // needs a branch of its own above.
                open(out, "disconnect");
                put_member(out, "reason", m.reason);
            }
        },
        message.v);
    out += '}';
    return out;
}

// Accepts an object or an array that starts with the tag: ["http_request","1","GET","/a"] reads as
// id "1", method "GET" and path "/a". Either form is reduced to Fields, which point into the
// parsed value, so `p` must live until build returns.
Result<TunnelMessage, std::string> decode_tunnel_message(std::string_view text) {
    Parsed p = parse_strict(text, /*top_level_keys=*/true);
    if (!p.error.empty()) return err(std::move(p.error));
    const json& v = p.value;
    Fields fields;
    const Kind* kind = nullptr;
    if (v.is_object()) {
        auto t = v.find("type");
        if (t == v.end()) return err("no \"type\" member");
        kind = find_kind(*t);
        if (!kind) return err("unknown \"type\"");
        // Members that are no field of the kind are skipped.
        for (const auto& name : kind->fields) {
            auto m = v.find(std::string(name));
            if (m != v.end()) fields.emplace_back(name, &*m);
        }
    } else if (v.is_array()) {
        if (v.empty()) return err("empty array");
        kind = find_kind(v[0]);
        if (!kind) return err("unknown \"type\"");
        // The tag is not counted: http_request has five fields, so six elements pass and seven
        // fail. Too few are left for build, which names the missing field.
        if (v.size() - 1 > kind->fields.size()) return err("too many elements");
        for (std::size_t i = 1; i < v.size(); ++i) fields.emplace_back(kind->fields[i - 1], &v[i]);
    } else {
        return err("not an object");
    }
    return build(*kind, fields);
}

// Unlike decode_tunnel_message, this lets a repeated member of the outermost object through.
std::optional<nlohmann::json> parse_json_value(std::string_view text) {
    Parsed p = parse_strict(text, /*top_level_keys=*/false);
    if (!p.error.empty()) return std::nullopt;
    // The move is needed, as a member of a local is not moved from by itself on return.
    return std::move(p.value);
}

}  // namespace zv::tunnel
