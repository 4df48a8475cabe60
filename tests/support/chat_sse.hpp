// Streamed answers of an OpenAI-compatible chat service written by hand, for tests whose fake
// model decides request by request what to send back.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zv::test {

// Each payload as one server-sent event: "data: ", the payload and a blank line.
std::string sse(const std::vector<std::string>& payloads);

// The payload of one chunk carrying a piece of text.
std::string text_chunk(const std::string& text);
// The payload of one chunk carrying a whole tool call; `args` is the arguments' JSON text.
std::string tool_chunk(const std::string& id, const std::string& name, const std::string& args,
                       int index = 0);

// Whole answers: one text, or one tool call, followed by [DONE].
std::string sse_text(const std::string& text);
std::string sse_tool(const std::string& id, const std::string& name, const nlohmann::json& args);

}  // namespace zv::test
