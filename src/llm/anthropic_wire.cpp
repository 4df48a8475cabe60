// Writing and reading the messages-interface records.
#include "llm/anthropic_wire.hpp"

#include <algorithm>

#include "llm/json_wire.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/json_string.hpp"
#include "runtime/log.hpp"

namespace zv::llm::anthropic {
namespace {

using nlohmann::json;
using wire::Fields;

// Builds the body of a messages call as JSON text and reads the answers back, either whole or one
// stream event at a time. Writing appends straight to one string in a Writer, and a failure on the
// way only clears a flag that write_request looks at once the body is complete. The readers parse
// strictly and collect field errors in one string, which decides whether they return a record or
// that error. map_sse_item sits on top of them and keeps the stop reason and the skipped block
// indexes in SseAnswerState, so events must be fed in arrival order with one state per answer.
constexpr std::uint64_t kU32 = 0xFFFFFFFFull;
constexpr std::uint64_t kU64 = ~0ull;
constexpr std::string_view kEphemeral = R"({"type":"ephemeral"})";

// Keeps no track of nesting or commas; the callers place those. raw() appends bytes unescaped, so
// it is only for fixed JSON pieces and numbers, while any outside text has to go through str().
struct Writer {
    std::string out;
    bool ok = true;
    void raw(std::string_view s) { out.append(s); }
    // Every text of a request passes here, whatever it came from (the scope's folder, project
    // facts, a host name): bytes that are not UTF-8 are mended as a message's are.
    void str(std::string_view s) { append_json_text(out, s); }
};

// Messages and blocks are written with their keys in ascending byte order.
void text_block(Writer& w, const std::string& text) {
    w.raw(R"({"text":)");
    w.str(text);
    w.raw(R"(,"type":"text"})");
}

// The call holds its arguments as JSON text, but the record wants a JSON value, so the text is
// parsed and written again. Empty arguments, or arguments that do not parse, such as a cut-off
// {"a":1, are sent as "input":{} so that the body stays valid JSON.
void tool_use_block(Writer& w, const ToolCall& c) {
    w.raw(R"({"id":)");
    w.str(c.id);
    w.raw(R"(,"input":)");
    json input = json::object();
    if (!c.function.arguments.empty()) {
        json parsed = zv::parse_json_bounded<json>(c.function.arguments);
        if (!parsed.is_discarded()) input = std::move(parsed);
    }
    // append_value stands before the && so that it still writes when an earlier value has failed,
    // and the earlier failure is kept.
    w.ok = wire::append_value(w.out, input) && w.ok;
    w.raw(R"(,"name":)");
    w.str(c.function.name);
    w.raw(R"(,"type":"tool_use"})");
}

// The content is borrowed from the message list, not copied; write_messages flushes every pending
// result before it returns, while that list is still alive.
struct PendingResult {
    std::string tool_use_id;
    const std::string* content;
};

// Writes all gathered results as one user message: two tool messages in a row become one message
// with two tool_result blocks. With nothing pending it writes nothing, so no empty message
// appears. `first` is shared with write_messages, which keeps the commas right across both.
void flush_results(Writer& w, bool& first, std::vector<PendingResult>& pending) {
    if (pending.empty()) return;
    if (!first) w.raw(",");
    first = false;
    w.raw(R"({"content":[)");
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (i) w.raw(",");
        w.raw(R"({"content":)");
        w.str(*pending[i].content);
        w.raw(R"(,"tool_use_id":)");
        w.str(pending[i].tool_use_id);
        w.raw(R"(,"type":"tool_result"})");
    }
    w.raw(R"(],"role":"user"})");
    pending.clear();
}

// Tool messages are held back in `pending` until another kind of message or the end of the list,
// so that neighbouring results share one user message. System messages are left out here because
// write_request puts them into "system".
void write_messages(Writer& w, const std::vector<ChatMessage>& messages) {
    w.raw("[");
    bool first = true;
    std::vector<PendingResult> pending;
    // Calls of the latest assistant turn not yet answered, in order: a result that lost its
    // call id is matched to the first of them.
    std::vector<std::string> unanswered;
    for (const auto& m : messages) {
        if (m.role == ChatRole::Tool) {
            std::string id;
            if (m.tool_call_id) {
                id = *m.tool_call_id;
            } else if (!unanswered.empty()) {
                // With calls a and b open, a result naming b removes b, and a following result
                // without an id is then given a.
                id = unanswered.front();
                zv::log::get("zorvinta_llm::anthropic")
                    .warn("Tool result without a call id matched to call '{}'", id);
            } else {
                // The service refuses a result that names no call, and then every later request
                // of the conversation; leave it out.
                zv::log::get("zorvinta_llm::anthropic")
                    .warn("Tool result without a call id left out of the request");
                continue;
            }
            // Done for matched ids as well as given ones; otherwise the next result without an id
            // would be matched to the same call again.
            std::erase(unanswered, id);
            pending.push_back({std::move(id), &m.content});
            continue;
        }
        // The results must be written before this message, or they would come after it and no
        // longer follow the calls they answer.
        flush_results(w, first, pending);
        // Without tool calls the content is a plain string. A tool_calls list, even an empty one,
        // takes the block form below.
        if (!m.tool_calls) {
            if (m.role == ChatRole::System) continue;
            if (!first) w.raw(",");
            first = false;
            w.raw(R"({"content":)");
            w.str(m.content);
            w.raw(m.role == ChatRole::User ? R"(,"role":"user"})" : R"(,"role":"assistant"})");
            continue;
        }
        if (!first) w.raw(",");
        first = false;
        w.raw(R"({"content":[)");
        bool bf = true;
        // A turn that only calls tools gets no empty text block.
        if (!m.content.empty()) {
            text_block(w, m.content);
            bf = false;
        }
        // Only the newest turn with calls can be matched; calls left open by an earlier turn are
        // forgotten here.
        unanswered.clear();
        for (const auto& c : *m.tool_calls) {
            if (!bf) w.raw(",");
            bf = false;
            tool_use_block(w, c);
            unanswered.push_back(c.id);
        }
        w.raw(R"(],"role":"assistant"})");
    }
    flush_results(w, first, pending);
    w.raw("]");
}

}  // namespace

Result<std::string, std::string> write_request(const ChatRequest& r) {
    Writer w;
    w.out.reserve(wire::request_size_hint(r));
    w.raw(R"({"model":)");
    w.str(r.model);
    w.raw(R"(,"max_tokens":)");
    w.raw(std::to_string(r.max_tokens));
    w.raw(R"(,"stream":)");
    w.raw(r.stream ? "true" : "false");
    // System messages inside the history (notices of background work, the resume note) have no
    // place among the messages: they follow the system texts, in their order.
    bool history_system = std::any_of(r.messages.begin(), r.messages.end(),
                                      [](const auto& m) { return m.role == ChatRole::System; });
    // The condition names the same four sources that are written below, so "system" is left out
    // altogether rather than sent as an empty array.
    if (r.system_prompt || r.scope_prompt || r.context_prompt || history_system) {
        w.raw(R"(,"system":[)");
        bool first = true;
        auto block = [&](const std::optional<std::string>& text, bool cached) {
            if (!text) return;
            if (!first) w.raw(",");
            first = false;
            w.raw("{");
            if (cached) {
                w.raw(R"("cache_control":)");
                w.raw(kEphemeral);
                w.raw(",");
            }
            w.raw(R"("text":)");
            w.str(*text);
            w.raw(R"(,"type":"text"})");
        };
        // A cache mark covers everything up to and including its block. The context prompt and the
        // history's notices come after the marked blocks, so a change in them leaves the marked
        // prefix as it was.
        block(r.system_prompt, true);
        block(r.scope_prompt, true);
        block(r.context_prompt, false);
        for (const auto& m : r.messages)
            if (m.role == ChatRole::System) block(m.content, false);
        w.raw("]");
    }
    w.raw(R"(,"messages":)");
    write_messages(w, r.messages);
    if (r.tools && !r.tools->empty()) {
        w.raw(R"(,"tools":[)");
        bool first = true;
        for (const auto& t : *r.tools) {
            if (!first) w.raw(",");
            first = false;
            w.raw(R"({"name":)");
            w.str(t.name);
            w.raw(R"(,"description":)");
            w.str(t.description);
            w.raw(R"(,"input_schema":)");
            w.ok = wire::append_value(w.out, t.input_schema) && w.ok;
            w.raw(R"(,"cache_control":)");
            w.raw(kEphemeral);
            w.raw("}");
        }
        w.raw("]");
    }
    w.raw("}");
    // Checked once for all the append_value calls, the tool inputs and the schemas; a body with a
    // failed value is dropped whole.
    if (!w.ok) return err(std::string("invalid UTF-8 in a request text"));
    // The move is needed because a member of a local is not moved from implicitly; without it the
    // whole body would be copied.
    return std::move(w.out);
}

// Joins the text blocks without a separator, so "Hel" and "lo" give "Hello". A single malformed
// block fails the whole answer, while an answer without text blocks gives an empty text.
Result<CollectedAnswer, std::string> read_collected_answer(std::string_view body) {
    auto parsed = wire::parse_strict(body);
    if (!parsed) return err(parsed.error());
    std::string e;
    CollectedAnswer out;
    Fields f(*parsed, "AnthropicMessageResponse", e);
    if (const json* content = f.req_array("content")) {
        for (const auto& b : *content) {
            Fields bf(b, "AnthropicContentBlock", e);
            auto type = bf.req_string("type");
            if (!e.empty()) break;
            // Only text blocks give text; blocks of other kinds are passed over whole.
            if (type != "text") continue;
            if (auto t = bf.opt_string("text")) out.text += *t;
            if (!e.empty()) break;
        }
    }
    if (!e.empty()) return err(std::move(e));
    // Read leniently: the reason only explains an answer, it never fails one.
    if (auto it = parsed->find("stop_reason");
        it != parsed->end() && it->is_string() && !it->get<std::string>().empty())
        out.stop_reason = it->get<std::string>();
    return out;
}

// Accepts only text and tool_use blocks. Any other type is an error, which map_sse_item takes as
// the sign to skip that block.
Result<BlockStart, std::string> read_block_start(std::string_view data) {
    auto parsed = wire::parse_strict(data);
    if (!parsed) return err(parsed.error());
    std::string e;
    BlockStart out;
    Fields f(*parsed, "ContentBlockStart", e);
    out.index = f.req_uint("index", kU64);
    if (const json* b = f.required("content_block")) {
        if (!b->is_object()) {
            e = wire::invalid_type(*b, "internally tagged enum ContentBlock");
        } else {
            // The tag is read by hand first, since it decides which fields the block must have.
            auto tag = b->find("type");
            if (tag == b->end()) {
                e = "missing field `type`";
            } else if (!tag->is_string()) {
                e = wire::invalid_type(*tag, "a string");
            } else if (*tag == "text") {
                Fields bf(*b, "struct variant ContentBlock::Text", e);
                bf.req_string("text");
            } else if (*tag == "tool_use") {
                Fields bf(*b, "struct variant ContentBlock::ToolUse", e);
                out.tool_use = true;
                out.id = bf.req_string("id");
                out.name = bf.req_string("name");
                // Only its presence is checked; the arguments are taken from the input_json_delta
                // events that follow.
                bf.required("input");
            } else {
                e = "unknown variant `" + tag->get<std::string>() +
                    "`, expected `text` or `tool_use`";
            }
        }
    }
    if (!e.empty()) return err(std::move(e));
    return out;
}

// Both kinds of delta land in `text`, and input_json tells them apart. A partial_json piece is a
// fragment that need not parse alone, such as {"pa followed by th":1}, so it is passed on
// unparsed.
Result<BlockDelta, std::string> read_block_delta(std::string_view data) {
    auto parsed = wire::parse_strict(data);
    if (!parsed) return err(parsed.error());
    std::string e;
    BlockDelta out;
    Fields f(*parsed, "ContentBlockDelta", e);
    out.index = f.req_uint("index", kU64);
    if (const json* d = f.required("delta")) {
        if (!d->is_object()) {
            e = wire::invalid_type(*d, "internally tagged enum ContentDelta");
        } else {
            auto tag = d->find("type");
            if (tag == d->end()) {
                e = "missing field `type`";
            } else if (!tag->is_string()) {
                e = wire::invalid_type(*tag, "a string");
            } else if (*tag == "text_delta") {
                Fields df(*d, "struct variant ContentDelta::Text", e);
                out.text = df.req_string("text");
            } else if (*tag == "input_json_delta") {
                Fields df(*d, "struct variant ContentDelta::InputJson", e);
                out.input_json = true;
                out.text = df.req_string("partial_json");
            } else {
                e = "unknown variant `" + tag->get<std::string>() +
                    "`, expected `text_delta` or `input_json_delta`";
            }
        }
    }
    if (!e.empty()) return err(std::move(e));
    return out;
}

// "delta" is required and "usage" is not. The count is capped before it is narrowed: 5000000000
// becomes 4294967295, where a bare cast would wrap to 705032704.
Result<MessageDelta, std::string> read_message_delta(std::string_view data) {
    auto parsed = wire::parse_strict(data);
    if (!parsed) return err(parsed.error());
    std::string e;
    MessageDelta out;
    Fields f(*parsed, "AnthropicMessageDelta", e);
    if (const json* d = f.required("delta")) {
        Fields df(*d, "AnthropicStopDelta", e);
        out.stop_reason = df.opt_string("stop_reason");
    }
    // Services differ in the counts they send: a missing or odd count is left out (0).
    if (const json* u = f.optional("usage"); u && u->is_object())
        if (auto it = u->find("output_tokens"); it != u->end() && it->is_number_unsigned())
            out.output_tokens =
                static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kU32));
    if (!e.empty()) return err(std::move(e));
    return out;
}

namespace {

// The status an in-stream error of this type stands for.
std::uint16_t status_of_error_type(std::string_view type) {
    if (type == "invalid_request_error") return 400;
    if (type == "authentication_error") return 401;
    if (type == "permission_error") return 403;
    if (type == "not_found_error") return 404;
    if (type == "request_too_large") return 413;
    if (type == "rate_limit_error") return 429;
    if (type == "overloaded_error") return 529;
    // Also reached with an empty type, so an error event whose data cannot be read still gets a
    // status.
    return 500;
}

// The "index" of a block event whose block this reader does not read.
std::optional<std::uint64_t> block_index(std::string_view data) {
    // Parses the data a second time, because a failed read_block_start hands back only its error
    // text. A negative or fractional index counts as none.
    auto v = wire::parse_strict(data);
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find("index");
    if (it == v->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

}  // namespace

std::optional<StreamItem> map_sse_item(const SseItem& item, SseAnswerState& state,
                                       std::deque<StreamItem>* /*more*/) {
    switch (item.kind) {
        case SseItem::Kind::Data:
            return std::nullopt;
        case SseItem::Kind::Done:
            return StreamItem(Done{state.stop_reason});
        case SseItem::Kind::Event:
            break;
    }
    const auto& name = item.event;
    if (name == "message_stop") return StreamItem(Done{state.stop_reason});
    if (name == "message_delta") {
        auto r = read_message_delta(item.data);
        if (!r) return std::nullopt;
        // Stored before the token check below, which may return early; an absent or empty reason
        // does not wipe out one already kept.
        if (r->stop_reason && !r->stop_reason->empty())
            state.stop_reason = std::move(r->stop_reason);
        if (!r->output_tokens) return std::nullopt;
        return StreamItem(Usage{0, *r->output_tokens});
    }
    if (name == "content_block_start") {
        auto r = read_block_start(item.data);
        if (!r) {
            // A kind of block not known here: it and its deltas are passed over, the rest of
            // the message is read on.
            if (auto index = block_index(item.data)) state.skipped_blocks.push_back(*index);
            return std::nullopt;
        }
        // The start of a text block yields no event; its text comes with the deltas.
        if (!r->tool_use) return std::nullopt;
        // Id and name are sent once, here, with empty arguments. Later deltas carry only argument
        // pieces, and the shared index ties them to this call.
        return StreamItem(ToolCallDelta{"", std::move(r->id), std::move(r->name), r->index});
    }
    if (name == "content_block_delta") {
        auto r = read_block_delta(item.data);
        if (!r) return std::nullopt;
        // A skipped block may still send deltas of a known kind. If block 2 was skipped at its
        // start, a text_delta with index 2 is dropped here instead of mixing into the answer.
        if (std::find(state.skipped_blocks.begin(), state.skipped_blocks.end(), r->index) !=
            state.skipped_blocks.end())
            return std::nullopt;
        if (r->input_json)
            return StreamItem(
                ToolCallDelta{std::move(r->text), std::nullopt, std::nullopt, r->index});
        return StreamItem(TextDelta{std::move(r->text)});
    }
    if (name == "error") {
        // The service gave up mid-answer (overloaded, say): end with its message rather than
        // let the cut-off answer pass for a complete one.
        std::string type;
        // Parsed only to find the error's type; the event's data goes into the error unchanged,
        // even when it is not valid JSON.
        auto v = wire::parse_strict(item.data);
        if (v && v->is_object()) {
            auto e = v->find("error");
            if (e != v->end() && e->is_object()) {
                auto t = e->find("type");
                if (t != e->end() && t->is_string()) type = t->get<std::string>();
            }
        }
        return StreamItem(err(LlmError::api(status_of_error_type(type), item.data)));
    }
    // Other events, such as "ping" or "content_block_stop", give the caller nothing to act on.
    return std::nullopt;
}

}  // namespace zv::llm::anthropic
