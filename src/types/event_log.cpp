// Event-log entries: their type names, compact JSON {"type","data"} and the exact round match.
#include "types/event_log.hpp"

#include <array>

#include "types/json_strict.hpp"

namespace zv::types {
namespace {

using OJ = nlohmann::ordered_json;
using strict::json;

// Turns an Event into the two texts stored for it and back, and tests stored text for a round
// number. Writing visits the variant with Writer, which fills a JSON object, and event_to_json
// wraps that object with the kind's name. Reading goes the other way: event_from_json parses the
// text and read picks the struct by that name. The two directions share the key spellings, kNames
// order and this status table, so a change to one side needs the same change on the other. The
// round matchers depend on the exact bytes the writer produces.
constexpr std::array<std::string_view, 3> kStatus = {"Success", "Error", "Timeout"};

// An absent value is written as an explicit null, so the key appears in the text either way.
OJ opt_u32(const std::optional<std::uint32_t>& v) {
    return v ? OJ(*v) : OJ(nullptr);
}

// One line per kind: its name and its fields in order, for writing and for reading.
struct Writer {
    // The ordered object keeps keys in the order of assignment, so the order of lines in each
    // overload is the order in the stored text. A kind in Event with no overload here stops
    // std::visit from compiling.
    OJ data = OJ::object();
    void operator()(const evlog::SessionStarted& e) {
        data["session_id"] = e.session_id;
        data["provider"] = e.provider;
        data["model"] = e.model;
        data["domain"] = e.domain;
    }
    void operator()(const evlog::UserMessageReceived& e) {
        data["message_full"] = e.message_full;
        data["round"] = e.round;
        data["domain"] = e.domain;
    }
    void operator()(const evlog::AssistantTextGenerated& e) {
        data["text_summary"] = e.text_summary;
        data["round"] = e.round;
        data["output_tokens"] = e.output_tokens;
    }
    void operator()(const evlog::ProviderRequestStarted& e) {
        data["provider"] = e.provider;
        data["model"] = e.model;
        data["round"] = e.round;
        data["input_tokens_est"] = opt_u32(e.input_tokens_est);
    }
    void operator()(const evlog::ProviderRequestCompleted& e) {
        data["duration_ms"] = e.duration_ms;
        data["input_tokens"] = e.input_tokens;
        data["output_tokens"] = e.output_tokens;
        data["cached_tokens"] = opt_u32(e.cached_tokens);
    }
    void operator()(const evlog::ProviderRetry& e) {
        data["attempt"] = e.attempt;
        data["max_retries"] = e.max_retries;
        data["round"] = e.round;
        data["error_preview"] = e.error_preview;
    }
    void operator()(const evlog::ToolDispatched& e) {
        data["tool_name"] = e.tool_name;
        data["args_preview"] = e.args_preview;
        data["call_id"] = e.call_id;
        data["round"] = e.round;
    }
    void operator()(const evlog::ToolResult& e) {
        data["tool_name"] = e.tool_name;
        // The enum value is the index into kStatus, so Timeout (2) gives "Timeout"; reordering
        // either one alone would store wrong names.
        data["status"] = kStatus[static_cast<int>(e.status)];
        data["duration_ms"] = e.duration_ms;
        data["result_preview"] = e.result_preview;
        data["is_error"] = e.is_error;
    }
    void operator()(const evlog::StormIntervention& e) {
        data["suppressed_tools"] = e.suppressed_tools;
        data["round"] = e.round;
        data["threshold"] = e.threshold;
    }
    void operator()(const evlog::UserInterruption& e) {
        data["round"] = e.round;
        data["elapsed_ms"] = e.elapsed_ms;
    }
    void operator()(const evlog::ErrorOccurred& e) {
        data["error_type"] = e.error_type;
        data["message_preview"] = e.message_preview;
    }
};

// Indexed by the variant's index, so the order must be that of Event's alternatives: ToolResult is
// index 7 in both. A name left out at the end still compiles and leaves an empty string.
constexpr std::array<std::string_view, std::variant_size_v<Event>> kNames = {
    "SessionStarted",
    "UserMessageReceived",
    "AssistantTextGenerated",
    "ProviderRequestStarted",
    "ProviderRequestCompleted",
    "ProviderRetry",
    "ToolDispatched",
    "ToolResult",
    "StormIntervention",
    "UserInterruption",
    "ErrorOccurred"};

// The cast relies on the UINT32_MAX bound given to strict::u64; without it 4294967296 would wrap
// to 0.
std::uint32_t u32(const json& v) {
    return static_cast<std::uint32_t>(strict::u64(v, UINT32_MAX));
}
std::optional<std::uint32_t> opt_u32(const json* v) {
    if (!v) return std::nullopt;
    return u32(*v);
}

// Each branch fills its struct by position, so the arguments must follow the member order in the
// header; two swapped strings would still compile. The type names must equal those in kNames.
Event read(std::string_view type, const json& d) {
    if (!d.is_object()) strict::fail("expected the event's fields as an object");
    strict::Record r(d, "data", 0);
    using strict::str;
    if (type == "SessionStarted")
        return evlog::SessionStarted{str(r.req("session_id")), str(r.req("provider")),
                                     str(r.req("model")), str(r.req("domain"))};
    if (type == "UserMessageReceived")
        return evlog::UserMessageReceived{str(r.req("message_full")), u32(r.req("round")),
                                          str(r.req("domain"))};
    if (type == "AssistantTextGenerated")
        return evlog::AssistantTextGenerated{str(r.req("text_summary")), u32(r.req("round")),
                                             u32(r.req("output_tokens"))};
    if (type == "ProviderRequestStarted")
        return evlog::ProviderRequestStarted{str(r.req("provider")), str(r.req("model")),
                                             u32(r.req("round")),
                                             opt_u32(r.opt("input_tokens_est"))};
    if (type == "ProviderRequestCompleted")
        return evlog::ProviderRequestCompleted{
            strict::u64(r.req("duration_ms")), u32(r.req("input_tokens")),
            u32(r.req("output_tokens")), opt_u32(r.opt("cached_tokens"))};
    if (type == "ProviderRetry")
        return evlog::ProviderRetry{u32(r.req("attempt")), u32(r.req("max_retries")),
                                    u32(r.req("round")), str(r.req("error_preview"))};
    if (type == "ToolDispatched")
        return evlog::ToolDispatched{str(r.req("tool_name")), str(r.req("args_preview")),
                                     str(r.req("call_id")), u32(r.req("round"))};
    if (type == "ToolResult")
        return evlog::ToolResult{
            str(r.req("tool_name")),
            strict::enumeration<ToolResultStatus>(r.req("status"), kStatus, "ToolResultStatus"),
            strict::u64(r.req("duration_ms")), str(r.req("result_preview")),
            strict::boolean(r.req("is_error"))};
    if (type == "StormIntervention")
        return evlog::StormIntervention{strict::str_list(r.req("suppressed_tools")),
                                        u32(r.req("round")), u32(r.req("threshold"))};
    if (type == "UserInterruption")
        return evlog::UserInterruption{u32(r.req("round")), strict::u64(r.req("elapsed_ms"))};
    if (type == "ErrorOccurred")
        return evlog::ErrorOccurred{str(r.req("error_type")), str(r.req("message_preview"))};
    // Nothing is returned after this call, so strict::fail has to leave by throwing;
    // event_from_json turns that into an error result.
    strict::fail("unknown event type `" + std::string(type) + "`");
}

}  // namespace

std::string_view event_type_name(const Event& e) {
    return kNames[e.index()];
}

StoredEvent event_to_json(const Event& e) {
    Writer w;
    // The visitor is passed as a named object because its result stays in w.data, which is moved
    // out below.
    std::visit(w, e);
    OJ j = OJ::object();
    j["type"] = event_type_name(e);
    j["data"] = std::move(w.data);
    return StoredEvent{std::string(event_type_name(e)), strict::dump(j)};
}

// Failures inside arrive as exceptions, and those derived from std::exception become the error
// result with their message, so callers check the result instead of catching.
Result<Event> event_from_json(std::string_view event_data) {
    try {
        auto j = strict::parse(event_data, 8);
        if (!j.is_object()) strict::fail("expected an object");
        // A missing "type" or "data" makes at() throw, which ends in the catch below.
        return read(strict::str(j.at("type")), j.at("data"));
    } catch (const std::exception& e) {
        return zv::err(std::string(e.what()));
    }
}

// For round 1 the patterns hold "round":1, and "round":1} so text with "round":12, fits neither.
// Both are needed because the round can stand mid-object, as in UserMessageReceived, or last, as
// in ToolDispatched.
std::array<std::string, 2> round_like_patterns(std::uint32_t round) {
    const std::string n = std::to_string(round);
    return {"%\"round\":" + n + ",%", "%\"round\":" + n + "}%"};
}

// Quotes inside a stored string are escaped in JSON, so a message that itself quotes "round":1 has
// a backslash before the closing quote and does not match the key. Events without a round field
// give false.
bool event_has_round(std::string_view event_data, std::uint32_t round) {
    const std::string key = "\"round\":" + std::to_string(round);
    // A hit followed by another digit is not the end of the search: it resumes one character
    // further on, until no hit is left.
    for (std::size_t pos = event_data.find(key); pos != std::string_view::npos;
         pos = event_data.find(key, pos + 1)) {
        std::size_t after = pos + key.size();
        // The size check comes first, so text that ends right after the number is not read past
        // its end and does not count as a match.
        if (after < event_data.size() && (event_data[after] == ',' || event_data[after] == '}'))
            return true;
    }
    return false;
}

}  // namespace zv::types
