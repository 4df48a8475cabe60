// The long-term memory synthesis: prompt, answer parsing and the per-project run.
#include "context/ltm_synth.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "context/synthesis_call.hpp"
#include "context/utc_date.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::context {
namespace {

using nlohmann::json;
namespace msg = persistence::msg;

spdlog::logger& ltm_log() {
    return zv::log::get("zorvinta_core::ltm_synthesizer");
}

// A conflict needs "topic", "old" and "new" as strings; without one of them it yields nothing and
// the caller leaves it out. The two support counts are optional.
std::optional<LtmConflict> parse_conflict(const json& v) {
    if (!v.is_object()) return std::nullopt;
    auto text = [&](const char* k) -> std::optional<std::string> {
        auto it = v.find(k);
        if (it == v.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // A missing count, or one that is not an integer (2.5, "3"), becomes 1. The unsigned test
    // comes first because is_number_integer() is also true for unsigned values, and those above
    // INT64_MAX would not fit the signed read below.
    auto support = [&](const char* k) -> std::int32_t {
        auto it = v.find(k);
        if (it == v.end()) return 1;
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX)) return 1;
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
        }
        if (it->is_number_integer())
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
        return 1;
    };
    auto topic = text("topic"), old_text = text("old"), new_text = text("new");
    if (!topic || !old_text || !new_text) return std::nullopt;
    return LtmConflict{*topic, *old_text, *new_text, support("old_support"),
                       support("new_support")};
}

}  // namespace

// Builds the whole prompt: the rules, the previous memory word for word or a note that there is
// none, one line per new memory, and the JSON layout that parse_ltm_response later reads. The key
// names of "conflicts_summary" in that layout must match those parse_conflict looks up.
std::string build_ltm_prompt(std::string_view name,
                             const std::optional<persistence::LtmRecord>& previous,
                             const std::vector<persistence::RecentMemory>& memories) {
    std::string lines;
    for (const auto& m : memories)
        lines += fmt::format("  [{}] {} | {}\n", m.created_at, m.domain, m.summary);
    const std::string prev =
        previous ? previous->content
                 : "None (first time \u2014 generate from scratch using the raw memories below)";
    // The same sum is made in synthesize for the stored record. Both must change together, or the
    // version inside the JSON would differ from the one saved beside it: after version 3, both
    // give 4.
    const int version = previous ? previous->version + 1 : 1;
    const std::vector<std::string> out = {
        fmt::format("You are a project memory analyst. Your task is to synthesize a structured "
                    "long-term memory for the project \"{}\".",
                    name),
        "",
        "## Rules",
        "1. If a previous LTM exists, START from it and MERGE in new information \u2014 do NOT "
        "discard anything unless contradicted.",
        "2. If no previous LTM exists, generate a fresh one from the raw memories provided.",
        "3. For contradictions between old and new: list BOTH sides in the conflicts_summary "
        "array.",
        "4. Update fields like maintenance_days, last_active_at, current_focus based on the new "
        "memories.",
        "5. Increment occurrence counts for repeated bugs/commands if the same issue appears "
        "again.",
        "6. Output ONLY a valid JSON object \u2014 no prefix/suffix text, no markdown fences.",
        "",
        "## Previous LTM JSON",
        prev,
        "",
        fmt::format("## New Raw Memories ({} entries)", memories.size()),
        lines,
        "",
        "## Output JSON Structure (strictly follow this format)",
        "{",
        "  \"schema_version\": \"v1\",",
        fmt::format("  \"version\": {},", version),
        "  \"project\": {",
        fmt::format("    \"name\": \"{}\",", name),
        "    \"maintenance_days\": 0,",
        "    \"total_memories\": 0",
        "  },",
        "  \"status\": {",
        "    \"phase\": \"new\",",
        "    \"maturity\": \"initial\",",
        "    \"description\": \"\",",
        "    \"current_focus\": \"\"",
        "  },",
        "  \"commands\": [",
        "    { \"command\": \"\", \"frequency\": \"\", \"context\": \"\", \"last_used\": \"\" }",
        "  ],",
        "  \"tasks\": [",
        "    { \"task\": \"\", \"frequency\": \"\", \"workflow\": \"\", \"last_executed\": \"\" }",
        "  ],",
        "  \"key_points\": [",
        "    { \"topic\": \"\", \"content\": \"\", \"importance\": \"high\", \"category\": \"\", "
        "\"established_at\": \"\" }",
        "  ],",
        "  \"common_bugs\": [",
        "    { \"symptom\": \"\", \"root_cause\": \"\", \"solution\": \"\", \"occurrences\": 1, "
        "\"status\": \"active\" }",
        "  ],",
        "  \"core_flows\": [",
        "    { \"name\": \"\", \"description\": \"\", \"components\": [], "
        "\"impact_assessment\": \"\" }",
        "  ],",
        "  \"conflicts_summary\": [",
        "    {",
        "      \"topic\": \"\",",
        "      \"old\": \"\",",
        "      \"new\": \"\",",
        "      \"old_support\": 1,",
        "      \"new_support\": 1,",
        "      \"status\": \"active\"",
        "    }",
        "  ]",
        "}",
    };
    std::string text;
    // Newlines go between the lines only, so the prompt does not end with one of its own.
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i) text += '\n';
        text += out[i];
    }
    return text;
}

// Models often wrap JSON in a code fence or in prose. The fence is taken off first, then
// everything outside the outermost braces is dropped, and only what remains has to parse.
Result<ParsedLtm, std::string> parse_ltm_response(std::string_view answer) {
    std::string_view text = trim_unicode(answer);
    std::string_view body = text;
    if (text.size() >= 3 && text.substr(0, 3) == "```") {
        auto nl = text.find('\n');
        // Skipping to the line's end drops a language tag along with the fence. For
        // "```json\n{}\n```" the newline is at 7, so the body starts at 8 and ends at the closing
        // fence at 11. Without a newline the brace search below removes what is left of the fence.
        std::size_t start = nl == std::string_view::npos ? 1 : nl + 1;
        auto close = text.rfind("```");
        // When the closing fence is missing, rfind finds the opening one at 0, which lies before
        // `start`; the body then runs to the end of the text.
        std::size_t end = close == std::string_view::npos || close < start ? text.size() : close;
        body = text.substr(start, end - start);
    }
    body = trim_unicode(body);
    auto open = body.find('{');
    auto last = body.rfind('}');
    // The last test covers text such as "} {", where the length computed below would wrap around.
    if (open == std::string_view::npos || last == std::string_view::npos || last < open)
        return err("LtmSynthesizer: no valid JSON found in response (first 200 chars): " +
                   first_chars(answer, 200));
    auto candidate = body.substr(open, last - open + 1);
    json parsed;
    try {
        parsed = zv::parse_json_bounded_or_throw(candidate, "the answer");
    } catch (const std::exception& e) {
        return err(fmt::format("LtmSynthesizer: JSON parse failed: {}, raw (first 200): {}",
                               e.what(), first_chars(candidate, 200)));
    }
    ParsedLtm out;
    // The text is kept as the model wrote it, not dumped again from `parsed`, so its key order and
    // spacing survive. It is also what the next run's prompt shows as the previous memory.
    out.content = std::string(candidate);
    // The candidate starts with "{", so a successful parse gives an object. A missing or
    // differently typed "conflicts_summary" simply means no conflicts, and one malformed entry
    // does not cost the others.
    if (auto it = parsed.find("conflicts_summary"); it != parsed.end() && it->is_array())
        for (const auto& v : *it)
            if (auto c = parse_conflict(v)) out.conflicts.push_back(std::move(*c));
    return out;
}

LtmSynthesizer::LtmSynthesizer(std::shared_ptr<const llm::LlmProvider> provider, std::string model,
                               persistence::PersistTx persist_tx, LtmSynthesizerSettings settings)
    : provider_(std::move(provider)),
      model_(std::move(model)),
      persist_tx_(std::move(persist_tx)),
      settings_(settings) {}

// One run for one project: read the last memory, read what came after it, ask the model, parse,
// save and wait for the confirmation. It returns the new content once saved, an empty optional
// when there was too little to do, and an error otherwise. Nothing is written before the answer
// has parsed, so a failed or stopped run leaves the previous version as the latest.
Result<std::optional<std::string>, std::string> LtmSynthesizer::synthesize(
    const std::string& project_id, const std::string& name, const CancelFlag& stop) const {
    const auto wait = settings_.persist_timeout;
    // The status is a generic parameter because each kind of reply brings its own status type.
    auto closed = [](const char* what, auto status) -> std::string {
        using S = decltype(status);
        if (status == S::TimedOut) return fmt::format("{} timed out", what);
        if (status == S::Stopped) return fmt::format("{} stopped", what);
        return fmt::format("{} channel closed: channel closed", what);
    };

    auto latest = ask_persist(persist_tx_, msg::GetLatestLtm{project_id, {}}, wait, stop);
    // Two layers can fail: no `value` means that no reply came (timeout, stop or closed channel),
    // while a reply that is not ok() carries persistence's own error.
    if (!latest.value) return err(closed("fetch_latest_ltm", latest.status));
    if (!latest.value->ok()) return err(latest.value->error());
    const auto& previous = latest.value->value();
    // The new run starts where the previous one's source range ended, or at its synthesis time if
    // no end was stored. With no previous memory, the start of 1970 takes in everything.
    const std::string since = !previous                   ? std::string("1970-01-01T00:00:00Z")
                              : previous->source_time_end ? *previous->source_time_end
                                                          : previous->synthesized_at;

    auto since_reply =
        ask_persist(persist_tx_, msg::GetMemoriesSince{project_id, since, {}}, wait, stop);
    if (!since_reply.value) return err(closed("fetch_memories_since", since_reply.status));
    if (!since_reply.value->ok()) return err(since_reply.value->error());
    auto memories = std::move(since_reply.value->value());
    // The cut keeps the front of the list, and the time of the last kept entry is saved below as
    // the end of the range. The next run starts from there and so reaches the memories cut off
    // here, which holds only while the list comes oldest first.
    if (memories.size() > settings_.max_new_memories) memories.resize(settings_.max_new_memories);
    // This is tested after the cut, so `min_new_memories` must not exceed `max_new_memories`;
    // otherwise every run would skip.
    if (memories.size() < settings_.min_new_memories) {
        ltm_log().info("LtmSynthesizer[{}]: skipping \u2014 only {} new memories (< {})", name,
                  memories.size(), settings_.min_new_memories);
        // A skip is a success without content, which lets the caller tell it from a failure.
        return std::optional<std::string>{};
    }
    ltm_log().info("LtmSynthesizer[{}]: synthesizing with {} new memories (prev_ltm={})", name,
              memories.size(), previous.has_value());

    auto request = synthesis_request(model_, build_ltm_prompt(name, previous, memories), 4096);
    ModelCallLimits limits{settings_.llm_timeout, settings_.llm_timeout, settings_.answer_timeout};
    auto answer = collect_answer(*provider_, std::move(request), limits, stop);
    if (!answer) return err(answer.error().display("LtmSynthesizer"));
    // Caught here so that an empty answer gets its own message instead of "no valid JSON found".
    if (answer->empty()) return err(std::string("LtmSynthesizer: empty LLM response"));
    auto parsed = parse_ltm_response(*answer);
    if (!parsed) return err(parsed.error());

    const std::int32_t version = previous ? previous->version + 1 : 1;
    msg::SaveLtm save;
    save.project_id = project_id;
    save.content = parsed->content;
    // The summary is not written by the model: it is the opening of the JSON text, cut at 120.
    save.summary = first_chars(parsed->content, 120);
    save.model_id = model_;
    save.version = version;
    save.source_memory_count = static_cast<std::int32_t>(memories.size());
    save.conflict_count = static_cast<std::int32_t>(parsed->conflicts.size());
    // This is the length of the raw answer, including any fence or prose around the JSON.
    save.token_count = static_cast<std::int32_t>(answer->size());
    save.source_time_start = since;
    // The list can be empty here only when `min_new_memories` is 0; back() would then be
    // undefined, so today's UTC date stands in.
    save.source_time_end = memories.empty() ? utc_today() : memories.back().created_at;
    for (const auto& c : parsed->conflicts)
        save.conflicts.push_back({c.topic, c.old_text, c.new_text, c.old_support, c.new_support});
    // The sending half travels inside the message, and persistence answers through it. It must be
    // attached before the message is moved into the send.
    auto [stored, answer_rx] = reply_channel<bool>();
    save.stored = std::move(stored);
    if (!persist_tx_.send(persistence::PersistMsg(std::move(save))))
        return err(std::string("LtmSynthesizer: store failed: channel closed"));
    // A successful send only hands the message over. The run counts as saved once a reply arrives,
    // so a timeout or a stop here is reported as not stored.
    auto got = await_reply(answer_rx, wait, stop);
    if (!got.value)
        return err(fmt::format("LtmSynthesizer: LTM v{} was not stored{}", version,
                               got.status == decltype(got)::TimedOut ? " (timed out)" : ""));
    ltm_log().info("LtmSynthesizer[{}]: LTM v{} saved ({} conflicts)", name, version,
              parsed->conflicts.size());
    // `save` received a copy of the content, so the original is still whole and can be moved out
    // as the last step.
    return std::optional<std::string>(std::move(parsed->content));
}

}  // namespace zv::context
