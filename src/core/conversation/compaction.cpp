// Keeping a long conversation inside the model's window: every round measures the history, and
// at the threshold shortens old tool results (minor GC) and then has the model compress older
// messages into summary fragments (major GC). Also the other one-message model requests made
// beside the conversation: the summary of a finished turn and of a long fetched page.
#include <fmt/format.h>

// GCC 12 reports a variant member of the provider layer's inline fixed stream as maybe
// uninitialised once it is inlined into the stream pump; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <chrono>
#include <nlohmann/json.hpp>

#include "core/conversation/history.hpp"
#include "core/engine.hpp"
#include "core/engine_log.hpp"
#include "core/event_recorder.hpp"
#include "core/turn/stream_pump.hpp"
#include "core/turn/turn_state.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "runtime/waker.hpp"

namespace zv::core {
namespace {

namespace ev = types::ev;

// Heads the major GC input when turn summaries exist. The four keys named here are the ones
// parse_compaction_fragments looks up, so a renamed key must change in both places: an element
// without a string "domain" is skipped, and the other fields fall back to defaults.
constexpr std::string_view kCompactionMergePrompt =
    "You are a conversation compressor. Merge the following conversation summaries into a "
    "consolidated JSON array. Each element represents one domain:\n"
    "\n"
    "[\n"
    "  {\n"
    "    \"domain\": \"Architecture|Debugging|Coding|Ops|Knowledge\",\n"
    "    \"confidence\": 0.95,\n"
    "    \"keywords\": [\"kw1\", \"kw2\"],\n"
    "    \"summary\": \"Concise Markdown summary preserving ONLY: decisions, preferences, "
    "unresolved problems, architecture choices, key file paths and why they were changed, "
    "project conventions.\"\n"
    "  },\n"
    "  ...\n"
    "]\n"
    "\n"
    "Rules:\n"
    "- Merge overlapping domains by combining their key points.\n"
    "- One entry per domain touched (omit untouched domains).\n"
    "- Keep each entry's summary under 400 tokens.\n"
    "- If the same information appears in multiple places, deduplicate it.\n"
    "- DISCARD: routine confirmations (\"ok\", \"done\", \"fixed\"), already-resolved debugging "
    "steps, intermediate tool outputs, abandoned approaches.\n"
    "\n"
    "---\n";

constexpr std::string_view kCompactionHistoryPrompt =
    "You are a conversation compressor. Analyze the following history and produce a structured "
    "JSON array. Each element represents one domain:\n"
    "\n"
    "[\n"
    "  {\n"
    "    \"domain\": \"Architecture|Debugging|Coding|Ops|Knowledge\",\n"
    "    \"confidence\": 0.95,\n"
    "    \"keywords\": [\"kw1\", \"kw2\"],\n"
    "    \"summary\": \"Concise Markdown summary preserving ONLY: decisions, preferences, "
    "unresolved problems, architecture choices, key file paths and why they were changed, "
    "project conventions.\"\n"
    "  },\n"
    "  ...\n"
    "]\n"
    "\n"
    "Rules:\n"
    "- One entry per domain touched in the conversation (omit untouched domains).\n"
    "- Keep each entry's summary under 400 tokens.\n"
    "- If the conversation spans only one domain, output a single-element array.\n"
    "- DISCARD: routine confirmations (\"ok\", \"done\", \"fixed\"), already-resolved debugging "
    "steps, intermediate tool outputs, abandoned approaches.\n"
    "\n"
    "---\n";

constexpr std::string_view kTurnSummaryPrompt =
    "You are a conversation summarizer. Summarize the following turn of conversation into a "
    "single JSON object:\n"
    "\n"
    "{\n"
    "  \"domain\": \"Architecture|Debugging|Coding|Ops|Knowledge\",\n"
    "  \"confidence\": 0.9,\n"
    "  \"keywords\": [\"kw1\", \"kw2\"],\n"
    "  \"summary\": \"Brief summary (max 100 tokens). What happened, decisions made, what was "
    "changed or confirmed.\"\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- Pick the single most relevant domain.\n"
    "- Summary must be under 100 tokens.\n"
    "- Be factual and concise — preserve only actionable information.\n"
    "- DISCARD: routine \"ok\", \"done\", tool output verbatim, abandoned approaches.\n"
    "\n"
    "---\n";

// Formatted by fmt with the page as its one argument. Braces inside the page are copied as they
// are, but a literal brace added to this text would have to be doubled.
constexpr std::string_view kWebSummaryTemplate =
    "Web page content:\n"
    "\n"
    "{}\n"
    "\n"
    "Provide a concise response based only on the content above. In your response:\n"
    "- Enforce a strict 125-character maximum for quotes from any source document.\n"
    "- Use quotation marks for exact language from articles.\n"
    "- Preserve key facts, statistics, and structural information.";

// Recognises the bracketed texts compact_llm_call returns in place of an answer, which all share
// this 12-character opening. A new failure text must begin the same way, or it would be stored as
// if it were a summary.
bool is_fallback(std::string_view reply) {
    return reply.size() >= 12 && reply.starts_with("[compression");
}

std::string keyword_list(const std::vector<std::string>& kws) {
    std::string out = "[";
    for (std::size_t i = 0; i < kws.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + kws[i] + "\"";
    }
    return out + "]";
}

std::string unix_seconds_text() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs < 0 ? "0" : std::to_string(secs);
}

}  // namespace

std::string_view turn_summary_prompt() {
    return kTurnSummaryPrompt;
}

std::uint64_t Engine::request_tokens() const {
    return messages.tokens() + request_overhead_tokens;
}

// Refreshes the clamped figures compaction_step compares with the threshold, so it has to run
// again after the history changes. In a window of 200000, 150000 tokens give 75.0 and 260000 give
// 100. A window of 0 yields 0 instead of a division by zero.
void Engine::context_metrics() {
    context_tokens = std::min(request_tokens(), context_window);
    context_usage_pct =
        context_window == 0
            ? 0.0
            : std::min(100.0, static_cast<double>(context_tokens) / context_window * 100.0);
    emit(ev::ContextMetrics{context_usage_pct});
}

// Runs one request to its end, polling two sources in turn: engine commands, unless the call is
// Unwatched, and the reply stream. It naps when both are empty. Callers must go by the status, not
// by the text: a time-out or a failure can leave part of a reply in it, and an Answered reply can
// be empty.
Engine::AuxReply Engine::aux_request(const std::shared_ptr<const llm::LlmProvider>& via,
                                     const std::string& model_id, std::string input,
                                     std::uint32_t max_answer, AuxWait how,
                                     std::chrono::milliseconds bound,
                                     std::optional<UsageScenario> scenario,
                                     std::optional<std::chrono::milliseconds> first_item) {
    AuxReply out;
    if (!via) {
        out.status = AuxReply::Status::Failed;
        out.error = "no provider for background requests";
        return out;
    }
    llm::ChatRequest req;
    req.model = model_id;
    req.messages.push_back(llm::ChatMessage::user(std::move(input)));
    req.max_tokens = max_answer;
    req.stream = false;
    req.disable_thinking = true;

    // The request's own flag: a time-out stops the request, not the turn.
    CancelFlag flag;
    StreamPump pump(via, std::move(req), flag);
    WakeOn wake_on_stream(pump.channel(), wake_);
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + bound;
    // A given first_item sets a shorter limit for silence at the start. With a bound of 120 s and
    // 30 s for the first item, a mute provider is given up after 30 s, while one that has begun
    // may go on until 120 s. Without first_item both deadlines are the same.
    const auto first_deadline = std::min(deadline, started + first_item.value_or(bound));
    bool arrived = false;
    for (;;) {
        // The ticket is taken before either source is polled, so that an arrival between an empty
        // poll and the nap still ends the nap.
        auto ticket = wake_->ticket();
        if (how != AuxWait::Unwatched) {
            if (auto op = op_rx.try_recv(); op.value || op.status == RecvStatus::Closed) {
                if (!op.value || stops_turn(*op.value)) {
                    flag.cancel();
                    out.status = AuxReply::Status::Cancelled;
                    return out;
                }
                // Nothing is lost: inside a turn the sender hears that the engine is busy;
                // after one, the command waits to be served next.
                if (how == AuxWait::InTurn)
                    busy(*op.value);
                else
                    held_ops_.push_back(std::move(*op.value));
                continue;
            }
        }
        auto got = pump.channel().try_recv();
        // Timeout here means that the channel is empty right now. The deadlines are looked at in
        // this case alone, so items already queued are still consumed after the bound has passed.
        if (got.status == RecvStatus::Timeout) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (!arrived && now >= first_deadline)) {
                flag.cancel();
                out.status = AuxReply::Status::TimedOut;
                // Tells the caller which limit ran out: true once something had arrived or when
                // both deadlines coincide, false when the provider stayed silent past the shorter
                // one.
                out.whole_bound = arrived || first_deadline == deadline;
                return out;
            }
            nap(ticket, arrived ? deadline : first_deadline);
            continue;
        }
        if (got.status == RecvStatus::Closed) break;
        arrived = true;
        auto& pi = *got.value;
        if (pi.kind == PumpItem::Kind::CreateFailed) {
            out.status = AuxReply::Status::Failed;
            out.error = pi.error ? pi.error->to_string() : "request failed";
            return out;
        }
        auto& item = *pi.item;
        if (!item.ok()) {
            // An answer cut off mid-stream is no answer: a partial summary must never stand in
            // for the page or the turns it was to cover.
            out.stream_error = item.error().to_string();
            out.status = AuxReply::Status::Failed;
            out.error = "stream error: " + out.stream_error;
            return out;
        }
        if (auto* d = std::get_if<llm::TextDelta>(&item.value())) {
            out.text += d->text;
        } else if (auto* u = std::get_if<llm::Usage>(&item.value())) {
            out.input_tokens = u->input_tokens;
            out.output_tokens = u->output_tokens;
            // Recorded as soon as the item comes, so the cost is kept even if the call fails or
            // times out afterwards.
            if (scenario) record_usage(*scenario, model_id, u->input_tokens, u->output_tokens);
        } else if (std::holds_alternative<llm::Done>(item.value())) {
            break;
        }
    }
    out.status = AuxReply::Status::Answered;
    return out;
}

// Turns the outcome of aux_request into a text that is never empty: the model's reply, or a
// bracketed failure text. The meaning of bound depends on whole: alone it limits the entire call;
// with whole given it limits the wait for the first item, and whole limits the call.
std::string Engine::compact_llm_call(const std::string& input, AuxWait how,
                                     std::chrono::milliseconds bound, bool* cancelled,
                                     std::optional<std::chrono::milliseconds> whole,
                                     bool* whole_expired) {
    auto r = aux_request(classifier.client(), secondary_model.value_or(model), input, 2048, how,
                         whole.value_or(bound), UsageScenario::Compression,
                         whole ? std::optional(bound) : std::nullopt);
    switch (r.status) {
        case AuxReply::Status::TimedOut:
            // This expiry is passed on through whole_expired and not logged here, since
            // run_major_gc writes its own warning with the seconds of the limit that ran out.
            if (whole && r.whole_bound) {
                if (whole_expired) *whole_expired = true;
                return "[compression timed out]";
            }
            lg().warn("Engine: compact LLM call timed out after {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(bound).count());
            return "[compression timed out]";
        case AuxReply::Status::Failed:
            lg().warn("Engine: compact LLM call failed: {}", r.error);
            return "[compression unavailable]";
        case AuxReply::Status::Cancelled:
            lg().info("Engine: cancel received during compaction");
            // aux_request cancels nothing but its private flag, so a stop received inside a turn
            // has to be passed on to the turn's flag here.
            if (how == AuxWait::InTurn) cancel_flag.cancel();
            if (cancelled) *cancelled = true;
            return "[compression cancelled]";
        case AuxReply::Status::Answered:
            break;
    }
    return r.text.empty() ? "[compression failed]" : r.text;
}

bool Engine::compaction_step(Turn& t) {
    emit(ev::StatusUpdate{"Compacting context..."});
    context_metrics();
    bool cancelled = false;
    if (context_compact_threshold * 100 <= context_usage_pct && !t.compaction_spent) {
        // Measured unclamped: a request above the window still shows what a step freed.
        const auto before = request_tokens();
        // The token counts are unsigned, so a request that did not shrink must yield 0 rather than
        // wrap round to a huge number.
        auto freed = [&] {
            auto after = request_tokens();
            return before > after ? before - after : 0;
        };
        run_minor_gc(messages, context_young_rounds);
        context_metrics();
        if (context_compact_threshold * 100 > context_usage_pct) {
            lg().info("Engine: minor GC freed {} tokens (now {:.1f}%)", freed(), context_usage_pct);
            emit(ev::ContextCompressed{before, request_tokens(), types::GcType::MinorGC});
        } else {
            // Stays false when run_major_gc finds nothing to remove, so that such a round does not
            // use up the turn's compaction.
            bool called = false;
            auto removed = run_major_gc(t, cancelled, called);
            // Announced only when messages went: a compaction that changed nothing is not shown.
            if (removed > 0) {
                context_metrics();
                lg().info("Engine: major GC freed {} tokens (now {:.1f}%)", freed(),
                          context_usage_pct);
                emit(ev::ContextCompressed{before, request_tokens(), types::GcType::MajorGC});
            }
            // A compression that freed (nearly) nothing would free as little on the next
            // round: the turn goes on without spending more calls on it.
            if (called && !cancelled && freed() * 50 < before) {
                // The limit is 2% of the size before both steps, with what minor GC freed counted
                // in. Of 150000 tokens, 2999 freed sets the flag (149950 < 150000) and 3000 does
                // not. A call that timed out or gave no usable reply is judged by the same sum.
                t.compaction_spent = true;
                lg().warn(
                    "Engine: compression freed {} of {} tokens; no more compaction in this turn",
                    freed(), before);
            }
        }
    }
    context_metrics();
    // Runs below the threshold as well: chat APIs commonly refuse a tool result whose call is no
    // longer in the history.
    drop_orphan_tool_results(messages);
    return cancelled;
}

// Plans the cut, has the model compress what will go, and removes messages once a usable reply has
// been parsed. Each earlier return gives 0 and leaves messages, gc_memory and turn_summaries as
// they were, so a failed call loses nothing.
std::size_t Engine::run_major_gc(Turn& t, bool& cancelled, bool& called) {
    const std::size_t keep = 2 * context_young_rounds;
    auto cut = plan_major_gc(messages, keep, t.history_start);
    if (cut.removed() == 0) {
        lg().warn("Engine: major GC found nothing it may remove (the newest {} messages stay)",
                  keep);
        return 0;
    }

    // What the compressor reads: the turn summaries when there are any (with the GC memory they
    // merge into), then every removed message no summary covers yet, as raw lines.
    const std::size_t mark =
        turn_summaries.empty() ? 0 : std::min(summarized_upto_, messages.size());
    // The pointers refer into messages, which must stay unchanged until the input text is built.
    // If summaries cover the first 6 messages and the cut takes the first 10, messages 6 to 9 are
    // sent raw; without turn summaries mark is 0 and the whole cut is sent raw.
    std::vector<const llm::ChatMessage*> raw;
    for (std::size_t i = 0; i < cut.before_end; ++i)
        if (i >= mark) raw.push_back(&messages[i]);
    for (std::size_t i = cut.inner_begin; i < cut.inner_end; ++i)
        if (i >= mark) raw.push_back(&messages[i]);
    auto raw_text = [&] {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (i) out += "\n\n";
            out += transcript_lines(raw[i], raw[i] + 1, 500);
        }
        return out;
    };
    std::string input;
    if (!turn_summaries.empty()) {
        input = std::string(kCompactionMergePrompt) +
                build_gc_prompt(gc_memory ? &*gc_memory : nullptr, turn_summaries);
        if (!raw.empty()) input += "\n## Messages not yet summarised:\n" + raw_text();
    } else {
        input = std::string(kCompactionHistoryPrompt);
        // The reply will replace gc_memory as a whole, so the older fragments have to be part of
        // the input here too, or they would be forgotten.
        if (gc_memory && !gc_memory->empty()) input += build_gc_prompt(&*gc_memory, {}) + "\n";
        input += raw_text();
    }

    emit(ev::StatusUpdate{"Summarizing conversation history..."});
    called = true;
    // The call's start is bounded as every compression call is; the whole major GC by its own
    // bound, past which it is abandoned where it stands.
    bool expired = false;
    auto reply = compact_llm_call(input, AuxWait::InTurn, timings.compaction_timeout, &cancelled,
                                  timings.major_gc_timeout, &expired);
    if (cancelled) return 0;
    if (expired) {
        lg().warn(
            "Engine: major GC timed out after {}s, skipping compaction",
            std::chrono::duration_cast<std::chrono::seconds>(timings.major_gc_timeout).count());
        return 0;
    }
    // The reader turns unstructured text into a fragment of its own, and does so for "[]" and
    // "[compression timed out]" as well. A filled list therefore proves nothing, which is why the
    // test below also looks at the reply itself.
    auto fragments = parse_compaction_fragments(reply);
    // An empty summary ("[]") is a failure: dropping the old messages for it would lose them.
    if (is_fallback(reply) || fragments.empty() || trim_unicode(reply) == "[]") {
        lg().warn("Engine: Major GC compaction failed ({}), keeping old messages", reply);
        return 0;
    }

    const auto before_prompt = cut.before_end;
    // Messages still covered (by the fragments now) keep being covered where they moved to.
    std::size_t covered = std::min(summarized_upto_, messages.size());
    // Counts the summarised messages the cut takes, so that the mark can follow the survivors.
    // With 12 covered, before_end 5 and an inner range from 6 up to but not including 10, that is
    // 5 + 4 = 9, and the new mark is 3: the old messages 5, 10 and 11.
    std::size_t covered_removed = std::min(covered, cut.before_end);
    if (covered > cut.inner_begin)
        covered_removed += std::min(covered, cut.inner_end) - cut.inner_begin;
    apply_gc_cut(messages, cut);
    // Replaced, not appended to: the old fragments went into the compressor's input. The turn
    // summaries are cleared below for the same reason.
    gc_memory = std::move(fragments);
    gc_compacted_at_ = unix_seconds_text();
    turn_summaries.clear();
    summarized_upto_ = covered - covered_removed;
    drop_orphan_tool_results(messages);
    lg().info("Engine: Major GC complete — stored {} fragment(s) in gc_memory", gc_memory->size());

    // The turn's positions follow the removal, and its memory block carries the new fragments.
    t.history_start = t.history_start >= before_prompt ? t.history_start - before_prompt : 0;
    // Reduced by both cut ranges, whereas history_start gives way just for messages before the
    // prompt, because the inner range lies behind it. Both stop at 0 instead of wrapping round.
    turn_start_index = turn_start_index >= cut.removed() ? turn_start_index - cut.removed() : 0;
    t.memory = context::build_memory_context(t.project_memories, t.user_memories, &*gc_memory,
                                             t.classification.domain, t.did_switch);
    return cut.removed();
}

void Engine::request_turn_summary(std::size_t start) {
    if (start >= messages.size()) return;
    // One at a time: a summary asked for meanwhile covers every turn since, once that one ends.
    if (side_running(SideKind::TurnSummary)) {
        // A noted start is an index into one state of the history, so a note from another epoch is
        // replaced. Within one epoch the smaller start wins: a note at 8 followed by a request at
        // 12 remains 8.
        if (!summary_wanted_ || summary_wanted_->second != messages.epoch())
            summary_wanted_ = {start, messages.epoch()};
        else
            summary_wanted_->first = std::min(summary_wanted_->first, start);
        return;
    }
    summary_wanted_.reset();
    auto input = std::string(kTurnSummaryPrompt) +
                 transcript_lines(messages.data() + start, messages.data() + messages.size(), 200);
    SideOutcome seed;
    // The end is fixed now, because the history can grow while the call runs and the summary
    // speaks for no more than what was sent.
    seed.upto = messages.size();
    seed.epoch = messages.epoch();
    start_side_call(SideKind::TurnSummary, std::move(input), 2048, timings.summary_timeout,
                    std::move(seed));
}

// Adds a fragment to turn_summaries and moves the mark from which run_major_gc takes raw lines. A
// failed reply does neither, so its messages are not marked as covered by a summary that does not
// exist.
void Engine::store_turn_summary(const std::string& reply, std::size_t upto) {
    if (reply == "[compression timed out]") {
        lg().warn(
            "Engine: incremental summary timed out after {}s",
            std::chrono::duration_cast<std::chrono::seconds>(timings.summary_timeout).count());
        return;
    }
    if (reply.empty() || is_fallback(reply)) {
        lg().warn("Engine: incremental summary failed: {}", reply);
        return;
    }
    SummaryFragment f;
    bool have = false;
    {
        // One JSON object gives the fragment by the element rules of the compressor's reader.
        std::string_view body = reply;
        if (body.starts_with("```json") && body.size() >= 10 && body.ends_with("```"))
            body = body.substr(7, body.size() - 10);
        else if (body.starts_with("```") && body.size() > 5 && body.ends_with("```"))
            body = body.substr(3, body.size() - 6);
        auto trimmed = std::string(trim_unicode(body));
        auto j = zv::parse_json_bounded<nlohmann::json>(trimmed);
        // Checked before the brackets are added: without a string domain the array reader would
        // find no usable element and keep the bracketed text as plain prose.
        if (j.is_object() && j.contains("domain") && j["domain"].is_string()) {
            auto list = parse_compaction_fragments("[" + trimmed + "]");
            if (!list.empty()) {
                f = std::move(list.front());
                have = true;
            }
        }
    }
    if (!have) {
        // Reached for an array or for plain prose, among others. From an array the first fragment
        // is kept; prose comes back whole as a Knowledge fragment of confidence 0.
        auto list = parse_compaction_fragments(reply);
        if (!list.empty()) {
            f = std::move(list.front());
        } else {
            f = {std::string(trim_unicode(reply)), {}, 0.5f, context::Domain::Knowledge};
        }
    }
    lg().debug("Engine: incremental summary stored (domain={}, keywords={})",
               context::domain_display(f.domain), keyword_list(f.keywords));
    turn_summaries.push_back(std::move(f));
    // The mark never moves backwards, and upto is capped in case the history has shrunk since the
    // call began.
    summarized_upto_ = std::max(summarized_upto_, std::min(upto, messages.size()));
}

// Every outcome without a text returns the page itself, so the caller has content in any case. No
// first-item limit is passed, so page_summary_timeout bounds the whole call.
std::string Engine::summarize_web_content(const std::string& content) {
    auto input = fmt::format(fmt::runtime(kWebSummaryTemplate), content);
    auto r =
        aux_request(classifier.client(), secondary_model.value_or(model), std::move(input), 2048,
                    AuxWait::InTurn, timings.page_summary_timeout, UsageScenario::WebSummary);
    if (r.status == AuxReply::Status::Cancelled) {
        // The turn ends at its next step; the page stays as it was.
        lg().info("Engine: cancel received during web summarization");
        cancel_flag.cancel();
        return content;
    }
    if (r.status == AuxReply::Status::Failed) {
        lg().warn("Engine: web summarization failed: {}, using original content", r.error);
        return content;
    }
    if (r.status == AuxReply::Status::TimedOut) {
        lg().warn(
            "Engine: web summarization timed out after {}s, using original content",
            std::chrono::duration_cast<std::chrono::seconds>(timings.page_summary_timeout).count());
        return content;
    }
    if (r.text.empty()) {
        lg().warn("Engine: web summarization returned empty, using original");
        return content;
    }
    return r.text;
}

}  // namespace zv::core
