// Turning streamed fragments into tool calls and preparing their JSON arguments.
#include "core/turn/tool_args.hpp"

#include <vector>

#include "persistence/timestamp.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/json_depth.hpp"
#include "runtime/log.hpp"
#include "tools/files/write_file.hpp"
#include "tools/paths.hpp"
#include "types/argument_text.hpp"
#include "types/call_reading.hpp"

namespace zv::core {
namespace {

// At most 500 bytes of the raw text, cut on a character boundary, for log lines.
std::string preview(std::string_view text) {
    if (text.size() <= 500) return std::string(text);
    // The byte at `cut` is the first one left out. Stepping back over UTF-8 continuation bytes
    // stops at the lead byte of a split character, which is then dropped whole: a three-byte
    // character starting at 499 moves `cut` from 500 to 499.
    std::size_t cut = 500;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "\u2026";
}

// A one-shot write whose path came under a key of its own is given that path under "path", so
// the mode, scope and approval checks judge the file the tool will write.
nlohmann::json with_write_path(std::string_view tool_name, nlohmann::json args) {
    if (tool_name != "write_file" || !args.is_object()) return args;
    // A string `stream_id` marks a write that is not one-shot, so its arguments pass through as
    // they came.
    if (auto s = args.find("stream_id"); s != args.end() && s->is_string()) return args;
    auto found = tools::write_path_of(args);
    if (!found) return args;
    // A path already under one of these keys needs no move, since the path helpers below look
    // there themselves.
    for (auto key : PATH_ARG_KEYS)
        if (found->first == key) return args;
    zv::log::get("zorvinta_core::engine")
        .info("Engine: write_file path taken from the argument '{}'", found->first);
    // The old key goes, so the object names the file once; anything that stood under "path" is
    // replaced.
    args.erase(found->first);
    args["path"] = std::move(found->second);
    return args;
}

}  // namespace

std::string_view json_kind_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "array";
        case nlohmann::json::value_t::object:
            return "object";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return "number";
        // Binary and discarded values end here, so the result of a failed parse is also named
        // "null".
        default:
            return "null";
    }
}

// The first call with an id keeps it and later ones are renamed in place. Returns the {old, new}
// pairs in call order, empty when the ids were already distinct.
std::vector<std::pair<std::string, std::string>> make_call_ids_distinct(
    std::vector<types::ToolCall>& calls) {
    std::vector<std::pair<std::string, std::string>> renamed;
    std::set<std::string> taken;
    // `taken` holds the ids of later calls too, so a new id cannot clash with one further on. With
    // a, a, a_2 the second call finds a_2 in use and becomes a_3, and the third keeps its own.
    for (const auto& c : calls) taken.insert(c.id);
    std::set<std::string> seen;
    for (auto& c : calls) {
        if (seen.insert(c.id).second) continue;
        // Letters, digits, "_" and "-" only: every wire takes such an id back.
        std::string fresh;
        for (std::size_t n = 2;; ++n) {
            fresh = c.id + "_" + std::to_string(n);
            if (!taken.count(fresh)) break;
        }
        zv::log::get("zorvinta_core::engine")
            .warn("Engine: two calls of one answer share the id '{}'; the later is '{}'", c.id,
                  fresh);
        // Recorded at once, so that a third call with the same id moves on to the next number.
        taken.insert(fresh);
        seen.insert(fresh);
        renamed.emplace_back(c.id, fresh);
        c.id = std::move(fresh);
    }
    return renamed;
}

// The map is walked by ascending index, so the calls come out in that order whatever order their
// fragments arrived in.
std::vector<types::ToolCall> finalize_tool_calls(
    const std::map<std::uint64_t, PartialToolCall>& parts) {
    std::vector<types::ToolCall> out;
    for (const auto& [index, p] : parts) {
        // Without a name there is no tool to run, so the part is dropped, arguments included.
        if (!p.name) continue;
        types::ToolCall c;
        if (p.id && !p.id->empty()) {
            c.id = *p.id;
        } else {
            // A call the service sent without an id is still a call the model made: it gets one
            // of its own (letters, digits, "_" and "-", as every wire takes back), unlike any
            // other of the session, and runs as any other.
            auto uuid = persistence::new_uuid();
            std::erase(uuid, '-');
            c.id = "call_" + uuid.substr(0, 24);
            zv::log::get("zorvinta_core::engine")
                .warn("Engine: a call of '{}' came without an id; it is '{}'", *p.name, c.id);
        }
        c.function.name = *p.name;
        c.function.arguments = p.arguments;
        out.push_back(std::move(c));
    }
    // Runs last, over sent and generated ids alike; the list of renames is not needed here.
    make_call_ids_distinct(out);
    return out;
}

namespace {

bool text_holds_too_many_values(std::string_view arguments) {
    return json_values_exceed(arguments, kMaxArgumentValues);
}

}  // namespace

bool holds_too_many_values(std::string_view arguments) {
    // Each level is counted before it is parsed, so only text within the limit is built into a
    // JSON value.
    if (text_holds_too_many_values(arguments)) return true;
    // Arguments sent as a JSON string that holds JSON are counted by their inner text, at every
    // level of encoding (each level at least doubles the escapes, so there are few).
    std::string inner;
    std::string_view text = arguments;
    for (int level = 0; level < 32; ++level) {
        auto start = text.find_first_not_of(" \t\r\n");
        // Text that does not open with a quote has no encoded level inside, and its own count has
        // already passed.
        if (start == std::string_view::npos || text[start] != '"') return false;
        auto v = nlohmann::json::parse(text, nullptr, false);
        // The parse does not throw; broken text gives a discarded value and the answer false. This
        // function judges only the count, and read_tool_arguments finds the syntax fault.
        if (!v.is_string()) return false;
        // From the second level on `text` views `inner`, so `inner` may be overwritten only now
        // that the parse is done; `text` is pointed at the new contents below.
        inner = std::move(v.get_ref<std::string&>());
        if (text_holds_too_many_values(inner)) return true;
        text = inner;
    }
    return false;
}

std::string too_many_values_message() {
    return "the arguments' JSON holds more than " + std::to_string(kMaxArgumentValues) + " values";
}

// A refusal gives null `args` and a reason in `fault`. Valid JSON that is not an object is not
// refused: it is logged and handed on as it is, so callers must still check the kind of `args`.
ToolArguments read_tool_arguments(std::string_view tool_name, std::string_view arguments) {
    auto& lg = zv::log::get("zorvinta_core::engine");
    ToolArguments out;
    // Moves `out` away, so each use has to return at once.
    auto refuse = [&](std::string why) {
        lg.warn("Engine: tool call arguments for '{}' refused: {}. Raw arguments: {}", tool_name,
                why, preview(arguments));
        out.args = nullptr;
        out.fault = std::move(why);
        return std::move(out);
    };
    // The count comes before the real read, so oversized arguments are refused without being read
    // into a value.
    if (holds_too_many_values(arguments)) return refuse(too_many_values_message());
    // No text at all is a call that sends no parameters, not a fault.
    if (arguments.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
    auto read = types::read_argument_text(arguments);
    if (!read.ok()) return refuse(std::move(read.fault));
    auto& v = read.value;
    if (v.is_object()) {
        out.args = with_write_path(tool_name, std::move(v));
        return out;
    }
    if (v.is_string()) {
        const auto& inner_text = v.get_ref<const std::string&>();
        // Only one further level is opened: a string holding {"path":"a"} yields that object, but
        // an inner value that is again a string is not unwrapped.
        auto inner = types::read_argument_text(inner_text);
        if (inner.ok() && inner.value.is_object()) {
            lg.warn(
                "Engine: recovered double-encoded tool call arguments for '{}' (inner parse "
                "succeeded)",
                tool_name);
            out.args = with_write_path(tool_name, std::move(inner.value));
            return out;
        }
        // A string that holds an object the strict reader refuses is refused, not passed on as
        // text the tool might read its own way.
        if (!inner.ok() && !inner.malformed) return refuse(std::move(inner.fault));
        if (inner.ok())
            lg.warn(
                "Engine: tool call arguments for '{}' is a JSON string, not an object, and inner "
                "value is also non-object (kind: {}). Raw arguments: {}",
                tool_name, json_kind_name(inner.value), preview(arguments));
        else
            lg.warn(
                "Engine: tool call arguments for '{}' is a JSON string and inner parse also "
                "failed: {}. Raw arguments: {}",
                tool_name, inner.fault, preview(arguments));
        // `inner_text` refers into `v`, so the move waits until the inner read is over. The outer
        // string is passed on, not the inner value.
        out.args = std::move(v);
        return out;
    }
    lg.warn(
        "Engine: tool call arguments for '{}' is not a JSON object (kind: {}). Raw arguments: {}",
        tool_name, json_kind_name(v), preview(arguments));
    out.args = std::move(v);
    return out;
}

// Drops the fault, so a refused text looks the same as a literal null; use read_tool_arguments
// where the reason matters.
nlohmann::json parse_tool_arguments(std::string_view tool_name, std::string_view arguments) {
    return read_tool_arguments(tool_name, arguments).args;
}

std::string bad_arguments_refusal(std::string_view tool_name, std::string_view fault) {
    return fmt::format(
        "Error: tool '{}' refused: its arguments cannot be read: {}; nothing was run.", tool_name,
        fault);
}

// Paths come in the order of PATH_ARG_KEYS, not that of the JSON. Values that are not strings are
// skipped, while empty and repeated ones are kept.
std::vector<std::string> collect_path_args(const nlohmann::json& args) {
    std::vector<std::string> out;
    if (!args.is_object()) return out;
    for (auto key : PATH_ARG_KEYS) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) out.push_back(it->get<std::string>());
    }
    return out;
}

std::optional<std::string> first_path_arg(const nlohmann::json& args) {
    if (!args.is_object()) return std::nullopt;
    for (auto key : PATH_ARG_KEYS) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

void resolve_path_args(nlohmann::json& args, const std::optional<std::filesystem::path>& base) {
    if (!args.is_object()) return;
    for (auto key : PATH_ARG_KEYS) {
        auto it = args.find(key);
        if (it == args.end() || !it->is_string()) continue;
        const auto& text = it->get_ref<const std::string&>();
        std::filesystem::path p;
        // Tested first because "~/x" is not absolute to std::filesystem and would otherwise be
        // joined to `base`.
        if (text.starts_with("~")) {
            p = tools::resolve_path(text);
        } else if (std::filesystem::path(text).is_absolute()) {
            continue;
        } else if (base) {
            // With base /w, "src/a" becomes /w/src/a and an empty text becomes /w/. Parts such as
            // ".." stay, as nothing is normalized here.
            p = text.empty() ? std::filesystem::path(base->string() + "/") : *base / text;
        } else {
            p = tools::resolve_path(text);
        }
        *it = p.string();
    }
}

bool default_search_path_to_scope(std::string_view tool_name, nlohmann::json& args,
                                  const std::vector<std::filesystem::path>& scope_folders) {
    // With no folder or several there is no single default, so the arguments stay as they are.
    if (scope_folders.size() != 1) return false;
    if (tool_name != "ls" && tool_name != "glob" && tool_name != "grep") return false;
    // Any "path" key counts as given, even one holding null. True is returned only when `args` was
    // changed.
    if (!args.is_object() || args.contains("path")) return false;
    args["path"] = scope_folders.front().string();
    return true;
}

// `read` must hold resolved, lexically normal paths, because the lookup uses that form: /w/a/../b
// is found as /w/b. No value means no objection from this check, which is also the answer when the
// call is refused by its reading or names no path.
std::optional<std::string> unread_edit_refusal(std::string_view name, const nlohmann::json& args,
                                               const std::set<std::string>& read) {
    if (name != "Edit" && name != "MultiEdit") return std::nullopt;
    const auto reading = types::read_call(name, args);
    const auto& p = reading.path;
    if (reading.refusal || p.empty() ||
        read.count(tools::resolve_path(p).lexically_normal().string()))
        return std::nullopt;
    return fmt::format(
        "Warning: you have not read the file '{}' yet. Please read it first with read_file "
        "before editing.",
        p);
}

std::optional<std::string> path_known_after(std::string_view name, const nlohmann::json& args) {
    if (name == "read_file") return first_path_arg(args);
    // A whole file written by the call is known to the model as it wrote it.
    if (name != "write_file" || !args.is_object() || args.contains("stream_id"))
        return std::nullopt;
    // Only a write with a usable path and its content counts.
    const auto reading = types::read_call(name, args);
    if (reading.refusal || reading.path_refused || reading.path.empty() || !reading.content)
        return std::nullopt;
    // The path is returned as the reading gives it, without the resolving and normalizing that
    // unread_edit_refusal applies before its lookup.
    return reading.path;
}

bool is_empty_search_result(std::string_view tool_name, std::string_view result) {
    auto t = trim_ascii(result);
    // Blank output counts as empty for every tool; the fixed phrase counts only for glob and must
    // be the whole trimmed result, so a grep hit with those words is kept.
    return t.empty() || (tool_name == "glob" && t == "No matches found");
}

}  // namespace zv::core
