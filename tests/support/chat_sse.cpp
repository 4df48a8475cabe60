// Streamed chat answers written by hand.
#include "support/chat_sse.hpp"

#include <nlohmann/json.hpp>

namespace zv::test {

using nlohmann::json;

// Builds a streamed chat answer as text: a chunk function wraps text or a tool call in JSON, sse
// frames the payloads, and the whole-answer functions add [DONE].
std::string sse(const std::vector<std::string>& payloads) {
    std::string out;
    for (const auto& p : payloads) out += "data: " + p + "\n\n";
    return out;
}

std::string text_chunk(const std::string& text) {
    json chunk = {{"choices", json::array({{{"delta", {{"content", text}}}}})}};
    return chunk.dump();
}

std::string tool_chunk(const std::string& id, const std::string& name, const std::string& args,
                       int index) {
    // Arguments stay a JSON string inside the chunk, so dump escapes their quotes: {"a":1} travels
    // as "{\"a\":1}" and the reader has to parse it a second time.
    json call = {{"index", index}, {"id", id}, {"function", {{"name", name}, {"arguments", args}}}};
    json chunk = {{"choices", json::array({{{"delta", {{"tool_calls", json::array({call})}}}}})}};
    return chunk.dump();
}

std::string sse_text(const std::string& text) {
    return sse({text_chunk(text), "[DONE]"});
}

std::string sse_tool(const std::string& id, const std::string& name, const json& args) {
    return sse({tool_chunk(id, name, args.dump()), "[DONE]"});
}

}  // namespace zv::test
