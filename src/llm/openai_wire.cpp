// Writing and reading the chat-completions records.
#include "llm/openai_wire.hpp"

#include "llm/json_cursor.hpp"
#include "llm/json_wire.hpp"
#include "llm/sse.hpp"
#include "runtime/json_string.hpp"

namespace zv::llm::openai {
namespace {

using nlohmann::json;
using wire::Fields;

constexpr std::uint64_t kU32 = 0xFFFFFFFFull;
constexpr std::uint64_t kU64 = ~0ull;

struct Writer {
    std::string out;
    bool ok = true;

    void raw(std::string_view s) { out.append(s); }
    // Every text of a request passes here, whatever it came from (the scope's folder, project
    // facts, a host name): bytes that are not UTF-8 are mended as a message's are.
    void str(std::string_view s) { append_json_text(out, s); }
    void key(std::string_view k) {
        out += '"';
        out.append(k);
        out += "\":";
    }
};

void write_message(Writer& w, std::string_view role, const std::string& content,
                   const ChatMessage* m) {
    w.raw("{");
    w.key("role");
    w.str(role);
    w.raw(",");
    w.key("content");
    w.str(content);
    if (m && m->tool_call_id) {
        w.raw(",");
        w.key("tool_call_id");
        w.str(*m->tool_call_id);
    }
    if (m && m->tool_calls) {
        w.raw(",");
        w.key("tool_calls");
        w.raw("[");
        bool first = true;
        for (const auto& c : *m->tool_calls) {
            if (!first) w.raw(",");
            first = false;
            w.raw("{");
            w.key("id");
            w.str(c.id);
            w.raw(",\"type\":\"function\",");
            w.key("function");
            w.raw("{");
            w.key("name");
            w.str(c.function.name);
            w.raw(",");
            w.key("arguments");
            w.str(c.function.arguments);
            w.raw("}}");
        }
        w.raw("]");
    }
    if (m && m->reasoning_content) {
        w.raw(",");
        w.key("reasoning_content");
        w.str(*m->reasoning_content);
    }
    w.raw("}");
}

}  // namespace

Result<std::string, std::string> write_request(const ChatRequest& r) {
    Writer w;
    w.out.reserve(wire::request_size_hint(r));
    w.raw("{");
    w.key("model");
    w.str(r.model);
    w.raw(",");
    w.key("max_tokens");
    w.raw(std::to_string(r.max_tokens));
    w.raw(",");
    w.key("stream");
    w.raw(r.stream ? "true" : "false");
    w.raw(",");
    w.key("messages");
    w.raw("[");
    bool first = true;
    auto sep = [&] {
        if (!first) w.raw(",");
        first = false;
    };
    if (r.system_prompt) {
        sep();
        write_message(w, "system", *r.system_prompt, nullptr);
    }
    if (r.scope_prompt) {
        sep();
        write_message(w, "system", *r.scope_prompt, nullptr);
    }
    for (const auto& m : r.messages) {
        sep();
        write_message(w, role_name(m.role), m.content, &m);
    }
    if (r.context_prompt) {
        sep();
        write_message(w, "system", *r.context_prompt, nullptr);
    }
    w.raw("]");
    if (r.tools) {
        w.raw(",");
        w.key("tools");
        w.raw("[");
        bool tf = true;
        for (const auto& t : *r.tools) {
            if (!tf) w.raw(",");
            tf = false;
            w.raw("{\"type\":\"function\",");
            w.key("function");
            w.raw("{");
            w.key("name");
            w.str(t.name);
            w.raw(",");
            w.key("description");
            w.str(t.description);
            w.raw(",");
            w.key("parameters");
            w.ok = wire::append_value(w.out, t.input_schema) && w.ok;
            w.raw("}}");
        }
        w.raw("]");
    }
    if (r.disable_thinking) w.raw(",\"thinking\":{\"type\":\"disabled\"}");
    w.raw("}");
    if (!w.ok) return err(std::string("invalid UTF-8 in a request text"));
    return std::move(w.out);
}

namespace {

using wire::JsonCursor;

// Marks a known member as seen; a second sighting makes the record unreadable.
bool first_time(JsonCursor& c, unsigned& seen, unsigned bit, std::string_view name) {
    if (seen & bit) return c.fail("duplicate field `" + std::string(name) + "`");
    seen |= bit;
    return true;
}

// An optional string member: null or absent reads as absent.
bool opt_string(JsonCursor& c, std::optional<std::string>& out) {
    if (c.null()) {
        out.reset();
        return true;
    }
    out.emplace();
    return c.string(&*out);
}

// Services differ in which counts they send and how: a count that is missing or not a whole
// number is left out (0), and a missing total is the sum of the other two.
std::uint32_t clamp_count(std::optional<std::uint64_t> v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v.value_or(0), kU32));
}

UsageRecord usage_of(std::optional<std::uint64_t> prompt, std::optional<std::uint64_t> completion,
                     std::optional<std::uint64_t> total) {
    UsageRecord u{clamp_count(prompt), clamp_count(completion), 0};
    u.total_tokens = total ? clamp_count(total)
                           : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                 std::uint64_t{u.prompt_tokens} + u.completion_tokens, kU32));
    return u;
}

bool read_usage(JsonCursor& c, UsageRecord& u) {
    std::optional<std::uint64_t> v[3];
    bool ok = c.object("struct OpenAiUsage", [&](std::string_view k) {
        static constexpr std::string_view names[] = {"prompt_tokens", "completion_tokens",
                                                     "total_tokens"};
        for (unsigned i = 0; i < 3; ++i)
            if (k == names[i]) return c.count(v[i]);
        return c.skip();
    });
    if (!ok) return false;
    u = usage_of(v[0], v[1], v[2]);
    return true;
}

bool read_tool_call(JsonCursor& c, ToolCallDeltaRecord& r) {
    unsigned seen = 0;
    bool ok = c.object("struct OpenAiToolCallDelta", [&](std::string_view k) {
        if (k == "index") {
            std::uint64_t index = 0;
            if (!first_time(c, seen, 1, k) || !c.uint(kU64, index)) return false;
            r.index = index;
            return true;
        }
        if (k == "id") {
            if (!first_time(c, seen, 2, k)) return false;
            // An id that is no text (a number, an object) is no id the next request can carry
            // back: the call is kept and given one of its own, as a call without one is.
            if (c.peek() != '"') return c.skip();
            return opt_string(c, r.id);
        }
        if (k == "type") {
            std::optional<std::string> ignored;
            return first_time(c, seen, 4, k) && opt_string(c, ignored);
        }
        if (k == "function") {
            if (!first_time(c, seen, 8, k)) return false;
            if (c.null()) return true;
            unsigned fseen = 0;
            return c.object("struct OpenAiToolCallFunctionDelta", [&](std::string_view fk) {
                if (fk == "name") return first_time(c, fseen, 1, fk) && opt_string(c, r.name);
                if (fk == "arguments")
                    return first_time(c, fseen, 2, fk) && opt_string(c, r.arguments);
                return c.skip();
            });
        }
        return c.skip();
    });
    return ok;
}

// A "content" given as a list of typed parts: text parts and thinking parts in their order;
// parts of any other type (images, signatures) are passed over.
bool read_content_parts(JsonCursor& c, std::vector<ContentPart>& parts) {
    return c.array([&] {
        std::optional<std::string> type, text, thinking;
        bool ok = c.object("a content part", [&](std::string_view k) {
            if (k == "type") return opt_string(c, type);
            if (k == "text") return opt_string(c, text);
            if (k == "thinking") return opt_string(c, thinking);
            return c.skip();
        });
        if (!ok || !type) return ok;
        if (*type == "text" && text) {
            parts.push_back({false, std::move(*text)});
        } else if (*type == "thinking" || *type == "reasoning") {
            if (thinking)
                parts.push_back({true, std::move(*thinking)});
            else if (text)
                parts.push_back({true, std::move(*text)});
        }
        return true;
    });
}

bool read_delta(JsonCursor& c, DeltaRecord& d) {
    unsigned seen = 0;
    return c.object("struct OpenAiDelta", [&](std::string_view k) {
        if (k == "content") {
            if (!first_time(c, seen, 1, k)) return false;
            if (c.peek() == '[') return read_content_parts(c, d.content_parts);
            return opt_string(c, d.content);
        }
        if (k == "reasoning_content")
            return first_time(c, seen, 2, k) && opt_string(c, d.reasoning_content);
        if (k == "reasoning") return first_time(c, seen, 8, k) && opt_string(c, d.reasoning);
        if (k == "tool_calls") {
            if (!first_time(c, seen, 4, k)) return false;
            if (c.null()) return true;
            d.tool_calls.emplace();
            return c.array([&] {
                d.tool_calls->emplace_back();
                return read_tool_call(c, d.tool_calls->back());
            });
        }
        return c.skip();
    });
}

bool read_choice(JsonCursor& c, Chunk& chunk) {
    unsigned seen = 0;
    DeltaRecord delta;
    std::optional<std::string> finish;
    bool ok = c.object("struct OpenAiChoice", [&](std::string_view k) {
        if (k == "delta") return first_time(c, seen, 1, k) && read_delta(c, delta);
        if (k == "finish_reason") return first_time(c, seen, 2, k) && opt_string(c, finish);
        return c.skip();
    });
    if (!ok) return false;
    if (!(seen & 1)) return c.fail("missing field `delta`");
    if (chunk.choices.empty()) chunk.finish_reason = std::move(finish);
    chunk.choices.push_back(std::move(delta));
    return true;
}

}  // namespace

Result<Chunk, std::string> read_chunk(std::string_view data) {
    JsonCursor c(data);
    Chunk chunk;
    unsigned seen = 0;
    bool ok = c.object("struct OpenAiChunk", [&](std::string_view k) {
        if (k == "id") {
            std::optional<std::string> ignored;
            return first_time(c, seen, 1, k) && opt_string(c, ignored);
        }
        if (k == "choices")
            return first_time(c, seen, 2, k) && c.array([&] { return read_choice(c, chunk); });
        if (k == "usage") {
            if (!first_time(c, seen, 4, k)) return false;
            if (c.null()) return true;
            UsageRecord u;
            if (!read_usage(c, u)) return false;
            chunk.usage = u;
            return true;
        }
        return c.skip();
    });
    if (ok && !c.at_end()) c.fail("trailing characters");
    if (ok && !(seen & 2)) c.fail("missing field `choices`");
    if (!c.ok()) return err(c.error());
    return chunk;
}

Result<CompletionResponse, std::string> read_completion(std::string_view body) {
    auto parsed = wire::parse_strict(body);
    if (!parsed) return err(parsed.error());
    std::string e;
    CompletionResponse resp;
    Fields f(*parsed, "OpenAiCompletionResponse", e);
    if (const json* choices = f.req_array("choices")) {
        for (const auto& c : *choices) {
            Fields cf(c, "OpenAiCompletionChoice", e);
            const json* m = cf.required("message");
            if (!m) break;
            Fields mf(*m, "OpenAiCompletionMessage", e);
            // A message that holds only tool calls carries "content": null; it reads as empty
            // text rather than failing the whole answer.
            const json* content = mf.required("content");
            std::string text;
            if (content && content->is_array()) {
                // Typed parts: the answer is its text parts.
                for (const auto& part : *content)
                    if (part.is_object() && part.value("type", json()) == "text")
                        if (auto t = part.find("text"); t != part.end() && t->is_string())
                            text += t->get<std::string>();
            } else if (content && !content->is_null()) {
                text = mf.req_string("content");
            }
            // Read leniently: the reason only explains an answer, it never fails one.
            if (resp.choices.empty())
                if (auto it = c.find("finish_reason"); it != c.end() && it->is_string())
                    resp.finish_reason = it->get<std::string>();
            if (!e.empty()) break;
            resp.choices.push_back(std::move(text));
        }
    }
    if (e.empty()) {
        if (const json* u = f.optional("usage"); u && u->is_object()) {
            auto count = [&](const char* key) -> std::optional<std::uint64_t> {
                auto it = u->find(key);
                if (it == u->end() || !it->is_number_unsigned()) return std::nullopt;
                return it->get<std::uint64_t>();
            };
            resp.usage =
                usage_of(count("prompt_tokens"), count("completion_tokens"), count("total_tokens"));
        }
    }
    if (!e.empty()) return err(std::move(e));
    return resp;
}

namespace {

// The call a piece belongs to. Pieces with an index name it; a piece without one starts the
// answer's next call when it names a call of its own (an id other than the latest call's, or a
// name) and continues the latest call otherwise.
std::uint64_t call_index(const ToolCallDeltaRecord& tc, SseAnswerState& state) {
    std::uint64_t index = 0;
    if (tc.index) {
        index = *tc.index;
    } else {
        bool new_call =
            !state.last_call || (tc.id && tc.id != state.last_call_id) || (!tc.id && tc.name);
        index = new_call ? state.next_call_index : *state.last_call;
    }
    if (index != state.last_call) state.last_call_id.reset();
    if (tc.id) state.last_call_id = tc.id;
    state.last_call = index;
    if (index >= state.next_call_index && index < ~0ull) state.next_call_index = index + 1;
    return index;
}

// An empty id or name says nothing: some services repeat the keys empty on later pieces, and
// those must not overwrite what the first piece named.
std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

}  // namespace

std::optional<StreamItem> map_sse_item(const SseItem& item, SseAnswerState& state,
                                       std::deque<StreamItem>* more) {
    auto& stop_reason = state.stop_reason;
    switch (item.kind) {
        case SseItem::Kind::Event:
            return std::nullopt;
        case SseItem::Kind::Done:
            return StreamItem(Done{stop_reason});
        case SseItem::Kind::Data:
            break;
    }
    if (item.data == "[DONE]") return StreamItem(Done{stop_reason});
    auto chunk = read_chunk(item.data);
    if (!chunk) {
        // A service that fails mid-answer sends {"error": {...}} in place of a chunk; that is
        // the end of the answer, not a chunk to skip.
        auto v = wire::parse_strict(item.data);
        if (v && v->is_object() && v->contains("error")) {
            std::uint16_t status = 500;
            const auto& e = (*v)["error"];
            if (e.is_object() && e.contains("code") && e["code"].is_number_unsigned()) {
                auto code = e["code"].get<std::uint64_t>();
                if (code >= 400 && code <= 599) status = static_cast<std::uint16_t>(code);
            }
            return StreamItem(err(LlmError::api(status, item.data)));
        }
        return std::nullopt;
    }
    // The reason comes in a chunk of its own or beside the last piece; the answer's Done
    // carries it.
    if (chunk->finish_reason && !chunk->finish_reason->empty())
        stop_reason = std::move(chunk->finish_reason);
    // Services differ in how much one chunk holds: text beside a call, several calls at once,
    // the usage beside the last piece. Every part becomes an event, in that order, so that no
    // call is lost; the first is returned, the rest go to `more`.
    std::vector<StreamItem> out;
    if (!chunk->choices.empty()) {
        auto& d = chunk->choices.front();
        if (d.content && !d.content->empty()) out.emplace_back(TextDelta{std::move(*d.content)});
        for (auto& part : d.content_parts) {
            if (part.text.empty()) continue;
            if (part.thinking)
                out.emplace_back(ThinkingDelta{std::move(part.text)});
            else
                out.emplace_back(TextDelta{std::move(part.text)});
        }
        auto& reasoning = d.reasoning_content && !d.reasoning_content->empty() ? d.reasoning_content
                                                                               : d.reasoning;
        if (reasoning && !reasoning->empty())
            out.emplace_back(ThinkingDelta{std::move(*reasoning)});
        if (d.tool_calls)
            for (auto& tc : *d.tool_calls) {
                tc.id = non_empty(std::move(tc.id));
                tc.name = non_empty(std::move(tc.name));
                auto index = call_index(tc, state);
                out.emplace_back(ToolCallDelta{tc.arguments.value_or(""), std::move(tc.id),
                                               std::move(tc.name), index});
            }
    }
    if (chunk->usage)
        out.emplace_back(Usage{chunk->usage->prompt_tokens, chunk->usage->completion_tokens});
    if (out.empty()) return std::nullopt;
    if (more)
        for (std::size_t i = 1; i < out.size(); ++i) more->push_back(std::move(out[i]));
    return std::move(out.front());
}

}  // namespace zv::llm::openai
