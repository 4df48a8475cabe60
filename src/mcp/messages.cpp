// Writing requests with their members in a fixed order, and reading the server's lines strictly:
// an id must be a non-negative integer written without fraction or exponent, an error code a
// signed 64-bit integer.
#include "mcp/messages.hpp"

#include <limits>
#include <optional>

#include "runtime/json_bounded.hpp"
#include "runtime/json_depth.hpp"
#include "runtime/utf8.hpp"

namespace zv::mcp {
namespace {

// Turns calls and answers into single-line JSON texts, and sorts each received line into one
// alternative of ReceivedLine. The encoders share one serializer, which writes no line breaks, so
// a message stays on its line. Classification narrows step by step: white space is stripped, blank
// and too deeply nested texts are settled before parsing, then the parsed value is judged by which
// members it has. The functions keep no state between calls, so matching a reply's id to a waiting
// request is left to the caller.
std::string dump(const Json& j) {
    // Replacing never fails on text that came through our own checks; it keeps a stray byte in a
    // value from a caller from turning a request into an exception.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Decodes the code point that starts at `i`; its length goes to `len` (1 for a stray byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length. Bytes E2 80 83 start with binary 1110, so n is 3;
    // the mask 0x7F >> 3 leaves 2, and two continuation bytes of six bits each make it 0x2003.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, so the loop below cannot read
    // past the view.
    if (i + n > s.size()) n = 1;
    len = n;
    if (n == 1) return b;
    char32_t cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

// Numbers written with a fraction or exponent, such as 1.0 or 1e3, are parsed as floating point
// and fail here, even when their value is whole.
bool is_plain_integer(const Json& j) {
    return j.is_number_integer() || j.is_number_unsigned();
}

}  // namespace

std::string_view strip_white_space(std::string_view s) {
    while (!s.empty()) {
        std::size_t len = 1;
        if (!is_unicode_white_space(decode_at(s, 0, len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        // UTF-8 can't be decoded backwards, so this steps back over at most three continuation
        // bytes to the lead byte. For a text ending in C2 A0 it stops at C2 and decodes U+00A0.
        std::size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t len = 1;
        char32_t cp = decode_at(s, start, len);
        // The decoded character must end exactly at the end of the text; otherwise the tail is
        // malformed and stays as it is.
        if (start + len != s.size() || !is_unicode_white_space(cp)) break;
        s.remove_suffix(len);
    }
    return s;
}

// Assembled by hand because Json sorts its object keys, which would put "id" before "jsonrpc".
std::string encode_request(std::uint64_t id, std::string_view method, const Json* params) {
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
    out += std::to_string(id);
    out += ",\"method\":";
    // Going through Json adds the quotes and escapes whatever the name holds.
    out += dump(Json(std::string(method)));
    if (params) {
        out += ",\"params\":";
        out += dump(*params);
    }
    out += '}';
    return out;
}

std::string encode_notification(std::string_view method, const Json* params) {
    // Sorted keys already give the wanted order here: jsonrpc, method, params.
    Json j = {{"jsonrpc", "2.0"}, {"method", std::string(method)}};
    if (params) j["params"] = *params;
    return dump(j);
}

std::string encode_result_reply(const Json& id, const Json& result) {
    return dump(Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

std::string encode_error_reply(const Json& id, std::int64_t code, std::string_view message) {
    return dump(Json{{"error", {{"code", code}, {"message", std::string(message)}}},
                     {"id", id},
                     {"jsonrpc", "2.0"}});
}

namespace {

// The integer "id" of the outermost object, read without parsing what it holds: a reply nested
// too deep to be read still fails its request at once instead of leaving it to time out.
std::optional<std::uint64_t> outer_id(std::string_view text) {
    int depth = 0;
    bool key_is_id = false;
    std::optional<std::uint64_t> id;
    walk_json_text(
        text,
        [&](std::size_t begin, std::size_t end) {
            // Only a string directly inside the outermost object counts. In
            // {"params":{"id":5},"id":7} the first "id" is met at depth 2 and passed over, and the
            // result is 7.
            key_is_id = depth == 1 && text.substr(begin, end - begin) == "id";
            return true;
        },
        [&](std::size_t i, char c) {
            if (c == '[' || c == '{') {
                ++depth;
            } else if (c == ']' || c == '}') {
                --depth;
            } else if (c == ':' && key_is_id) {
                std::size_t j = i + 1;
                while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
                std::uint64_t n = 0;
                std::size_t digits = 0;
                // Nineteen digits are at most 9999999999999999999, which still fits in 64 unsigned
                // bits, so the sum cannot overflow.
                for (; j < text.size() && text[j] >= '0' && text[j] <= '9' && digits < 19;
                     ++j, ++digits)
                    n = n * 10 + static_cast<std::uint64_t>(text[j] - '0');
                // A value that doesn't start with a digit, such as a string or a negative number,
                // leaves the result empty, and the caller then reports NotJson.
                if (digits > 0) id = n;
                return false;
            } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                // A comma after a string value "id" clears the mark, so in {"method":"id","x":3}
                // the 3 is not taken for an id.
                key_is_id = false;
            }
            return true;
        });
    return id;
}

}  // namespace

ReceivedLine classify_line(std::string_view text) {
    text = strip_white_space(text);
    if (text.empty()) return line::Ignored{true};
    if (json_nests_too_deep(text)) {
        auto why = json_too_deep_message("the message");
        if (auto id = outer_id(text)) {
            JsonRpcResponse r;
            r.id = *id;
            r.body = JsonRpcErrorValue{-32700, why};
            return line::Reply{std::move(r)};
        }
        return line::NotJson{std::move(why)};
    }
    Json j;
    try {
        j = zv::parse_json_bounded_or_throw<Json>(text, "the message");
    } catch (const std::exception& e) {
        return line::NotJson{e.what()};
    }
    if (!j.is_object() || !j.contains("id")) {
        if (j.is_object()) {
            auto m = j.find("method");
            if (m != j.end() && m->is_string()) return line::Notification{m->get<std::string>()};
        }
        return line::Ignored{};
    }
    const Json& id = j["id"];
    auto method = j.find("method");
    // Tested before the id's type, because a server may number its requests with strings; the id
    // is kept as received so that the answer can echo it.
    if (method != j.end() && method->is_string() && !j.contains("result") && !j.contains("error"))
        return line::ServerRequest{id, method->get<std::string>()};
    // The parser stores non-negative integers as unsigned and negative ones as signed, so 7 passes
    // and -7 is rejected.
    if (!is_plain_integer(id) ||
        (id.is_number_integer() && !id.is_number_unsigned() && id.get<std::int64_t>() < 0))
        return line::RejectedReply{"invalid type or value of id: " + dump(id)};
    JsonRpcResponse r;
    r.id = id.is_number_unsigned() ? id.get<std::uint64_t>()
                                   : static_cast<std::uint64_t>(id.get<std::int64_t>());
    // Presence decides, not the value: "result": null is a success, and a result wins over an
    // error beside it.
    if (auto res = j.find("result"); res != j.end()) {
        r.body = *res;
        return line::Reply{std::move(r)};
    }
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
        auto code = e->find("code");
        auto msg = e->find("message");
        // An unsigned code above 9223372036854775807 would change its value when read as signed,
        // so it makes the reply unusable.
        bool code_ok = code != e->end() && is_plain_integer(*code) &&
                       !(code->is_number_unsigned() &&
                         code->get<std::uint64_t>() >
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
        if (code_ok && msg != e->end() && msg->is_string()) {
            r.body = JsonRpcErrorValue{code->get<std::int64_t>(), msg->get<std::string>()};
            return line::Reply{std::move(r)};
        }
    }
    // Reached with a valid id but neither a result nor a well-formed error, for example {"id":3}.
    return line::RejectedReply{
        "data did not match any variant of untagged enum JsonRpcResponseBody"};
}

}  // namespace zv::mcp
