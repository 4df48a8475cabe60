// The user profile synthesis and its prompt, answer parsing and similarity gate.
#include "context/profile_synth.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "context/synthesis_call.hpp"
#include "persistence/timestamp.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::context {
namespace {

using nlohmann::json;
namespace msg = persistence::msg;

// Derives a user profile from stored memories with one model call and sends it to persistence if
// it differs enough from the last one. synthesize gathers the memories, the previous profile and
// the project introductions, has build_profile_prompt turn them into text, and passes the answer
// to parse_profile_response. profile_similarity then compares the result with the previous
// profile. The list of dimensions is shared by the prompt, the parser and the comparison, which
// keeps the three in step. The steps run in order, and the first failure ends the run with its
// text.
spdlog::logger& profile_log() {
    return zv::log::get("zorvinta_core::profile_synthesizer");
}

constexpr std::string_view kFence = "```";

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string_view prefix_bytes(std::string_view s, std::size_t n) {
    // This return also guards the loop below: past it the text is longer than n, so reading the
    // byte at n stays in range.
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// The type has to be named by the caller, because it cannot be deduced from a status type nested
// in Awaited. The result always holds an error, which callers take out and wrap in their own
// return type.
template <class T>
Result<T, std::string> fail_reply(const char* what, typename Awaited<T>::Status status) {
    switch (status) {
        case Awaited<T>::TimedOut:
            return err(fmt::format("{} timed out", what));
        case Awaited<T>::Stopped:
            return err(fmt::format("{} stopped", what));
        default:
            return err(fmt::format("{} channel closed: channel closed", what));
    }
}

}  // namespace

// The order here is the order of the keys in the prompt, and the number of entries is the divisor
// of the similarity. A key added here is missing from profiles already stored, so it counts as
// changed at the next comparison: of twelve keys at most eleven could then match, or 0.917. The
// hints are pasted between quotes in the prompt's JSON sample without escaping, so they must hold
// no double quotes.
const std::vector<std::pair<std::string, std::string>> kProfileDimensions = {
    {"preferred_name",
     "The user's preferred form of address (infer from conversations, write 'Unknown' if "
     "unclear)"},
    {"age_range", "20-25 / 25-30 / 30-35 / 35-40 / 40+ / Unknown"},
    {"education_level", "Bachelor / Master / PhD / Unknown"},
    {"education_major",
     "Computer Science / Software Engineering / Electronic Engineering / Other / Unknown"},
    {"industry", "Internet / AI / Finance / Student / Independent Developer / Unknown"},
    {"knowledge_background", "Describe the user's knowledge domains, breadth and depth"},
    {"programming_skill",
     "Describe by language/domain dimension (Novice / Proficient / Advanced / Expert)"},
    {"tech_stack_preference", "List the languages, frameworks, and tools the user prefers"},
    {"decision_style",
     "Aggressive / Conservative / Type-safe-first / Pragmatic / Data-driven, etc."},
    {"code_aesthetic",
     "Functional / OOP / Explicit over implicit / Performance-focused / Readability-focused, "
     "etc."},
    {"natural_language_preference",
     "The natural language(s) the user prefers when communicating (e.g. Chinese, English, "
     "Chinese-English mixed, Japanese, etc.). Infer from the language patterns in their "
     "questions."},
};

// The prompt is fixed instructions, the previous profile in full, one numbered block per project,
// and a sample object built from the dimension list. Groups and their memories appear in the order
// given.
std::string build_profile_prompt(const std::optional<std::string>& previous,
                                 const std::map<std::string, std::string>& intros,
                                 const std::vector<persistence::RecentProjectMemories>& groups) {
    static const char* kHead[] = {
        "You are a user profile analysis assistant. Your task is to analyze user characteristics "
        "based on their historical interactions with an AI coding assistant.",
        "",
        "## Analysis Principles",
        "1. Infer the user's skill level from the technical depth of their questions and the "
        "reasoning behind their decisions \u2014 not just from keywords",
        "2. For dimensions you are unsure about, write \"Unknown\" \u2014 do not force an "
        "inference",
        "3. Emphasize stability: avoid dramatic swings from single conversations; focus on "
        "long-term consistent patterns",
        "4. Project types and tech stacks can indirectly suggest the user's profession and "
        "knowledge background",
        "5. The user's decision-making reasoning (why choose A over B) can reveal their decision "
        "style",
        "",
        "## Existing Profile",
    };
    std::string out;
    for (const char* line : kHead) {
        out += line;
        out += '\n';
    }
    out += previous ? *previous : std::string("None (first generation)");
    out += "\n\n## Project History\n";
    for (std::size_t k = 1; k <= groups.size(); ++k) {
        const auto& g = groups[k - 1];
        // Each block shows its own project's introduction.
        auto intro = intros.find(g.project_id);
        // The heading shows the running number in place of the project id, so the id is used only
        // to look up the introduction.
        out += fmt::format("\n### {}. Project {}\n", k, k);
        out += "Intro: ";
        out += intro != intros.end() ? intro->second : std::string("No project intro available");
        out += "\n\nRecent historical questions and decisions for this project:\n";
        for (const auto& m : g.memories)
            out += fmt::format("  {} | {}/{} | {}\n", m.created_at, m.domain, m.memory_type,
                               m.summary);
        out += '\n';
    }
    out +=
        "\n## Output Format\n\nPlease output the following JSON (strictly follow this format, "
        "no prefix or suffix text):\n\n{";
    for (std::size_t i = 0; i < kProfileDimensions.size(); ++i) {
        out += fmt::format("\n  \"{}\": \"{}\"", kProfileDimensions[i].first,
                           kProfileDimensions[i].second);
        // The comma is left off after the last entry, so the sample shown to the model is itself
        // valid JSON.
        if (i + 1 < kProfileDimensions.size()) out += ',';
    }
    out += "\n}";
    return out;
}

// Accepts a bare JSON object or one inside a code fence. Text before the fence or the object makes
// the parse fail. Keys outside the dimension list are dropped.
Result<std::string, std::string> parse_profile_response(std::string_view answer) {
    std::string_view text = trim_unicode(answer);
    bool fenced = false;
    // The longer opening must be tested first, since it also begins with the plain fence. In the
    // other order the word "json" would stay in front of the object.
    if (starts_with(text, "```json")) {
        text.remove_prefix(7);
        fenced = true;
    } else if (starts_with(text, kFence)) {
        text.remove_prefix(3);
        fenced = true;
    }
    // The outer trim has already removed trailing blanks, so a closing fence sits at the very end.
    // The second trim clears the line breaks inside the fences.
    if (fenced) {
        while (text.size() >= 3 && text.substr(text.size() - 3) == kFence) text.remove_suffix(3);
        text = trim_unicode(text);
    }
    json parsed;
    try {
        parsed = zv::parse_json_bounded_or_throw(text, "the answer");
    } catch (const std::exception& e) {
        // Only the start of the answer is logged, cut on a character boundary so that the log line
        // does not end in half a character.
        profile_log().warn("ProfileSynthesizer: JSON parse failed: {}, raw (first 200): {}",
                           e.what(), prefix_bytes(text, 200));
        return err(fmt::format("JSON parse failed: {}", e.what()));
    }
    json dims = json::object();
    for (const auto& [key, hint] : kProfileDimensions) {
        (void)hint;
        const json* v = nullptr;
        if (parsed.is_object())
            if (auto it = parsed.find(key); it != parsed.end()) v = &*it;
        // A missing key and a value that is not a string both become "Unknown", so a stored
        // profile has every dimension as text. An answer that is valid JSON but no object
        // therefore gives "Unknown" throughout.
        dims[key] = v && v->is_string() ? v->get<std::string>() : std::string("Unknown");
    }
    // The time differs on every run, which is why the comparison reads the dimensions and not the
    // whole text.
    json profile = {{"dimensions", std::move(dims)},
                    {"generated_at", persistence::now_timestamp()},
                    {"profile_version", 2}};
    // dump throws when a string is not valid UTF-8. Catching it here turns that into an error text
    // like the other failures.
    try {
        return profile.dump(2);
    } catch (const json::exception& e) {
        return err(fmt::format("JSON serialize failed: {}", e.what()));
    }
}

double profile_similarity(std::string_view previous, std::string_view next) {
    auto a = zv::parse_json_bounded<json>(previous);
    auto b = zv::parse_json_bounded<json>(next);
    if (a.is_discarded() || b.is_discarded()) return 0.0;
    // The explicit reference return type avoids a copy and ties the result to the two documents
    // above, which outlive it. An object without a "dimensions" member is compared by its own
    // top-level keys.
    auto dims = [](const json& j) -> const json& {
        if (j.is_object())
            if (auto it = j.find("dimensions"); it != j.end()) return *it;
        return j;
    };
    auto text = [](const json& j, const std::string& key) {
        if (j.is_object())
            if (auto it = j.find(key); it != j.end() && it->is_string())
                return it->get<std::string>();
        return std::string();
    };
    const json& da = dims(a);
    const json& db = dims(b);
    std::size_t same = 0;
    for (const auto& [key, hint] : kProfileDimensions) {
        (void)hint;
        // A key that is absent or not a string reads as empty text. If it is so on both sides it
        // counts as equal. Texts must match exactly, so a mere rewording counts as a change.
        if (text(da, key) == text(db, key)) ++same;
    }
    return static_cast<double>(same) / static_cast<double>(kProfileDimensions.size());
}

ProfileSynthesizer::ProfileSynthesizer(std::shared_ptr<const llm::LlmProvider> provider,
                                       std::string model, persistence::PersistTx persist_tx,
                                       ProfileSynthesizerSettings settings)
    : provider_(std::move(provider)),
      model_(std::move(model)),
      persist_tx_(std::move(persist_tx)),
      settings_(settings) {}

// An empty optional means the run was skipped on purpose, for too few memories or too little
// change, and is not an error. The provider is dereferenced without a check, so it must not be
// null.
Result<std::optional<std::string>, std::string> ProfileSynthesizer::synthesize(
    const CancelFlag& stop) const {
    // The same limit is handed to each persistence request separately, so the waits of one run can
    // add up to several times this value.
    const auto wait = settings_.persist_timeout;
    auto failed = [](const char* what, std::string text) {
        return fmt::format("{} query failed: {}", what, text);
    };

    // 1. Recent memories per project.
    auto recent = ask_persist(
        persist_tx_,
        msg::RecentMemoriesPerProject{static_cast<std::int64_t>(settings_.max_projects),
                                      static_cast<std::int64_t>(settings_.max_memories_per_project),
                                      {}},
        wait, stop);
    using RecentReply = persistence::reply_t<msg::RecentMemoriesPerProject>;
    // Two layers can fail. No value means that no reply came, through a timeout, a stop or a
    // closed channel; a reply that is not ok carries the error of the query itself.
    if (!recent.value)
        return err(
            fail_reply<RecentReply>("fetch_recent_memories_per_project", recent.status).error());
    if (!recent.value->ok())
        return err(failed("fetch_recent_memories_per_project", recent.value->error()));
    // This is a reference into the reply, so the reply has to stay alive until the prompt is built
    // in step 4.
    const auto& groups = recent.value->value();
    std::uint64_t total = 0;
    for (const auto& g : groups) total += g.memories.size();
    // The minimum applies to the sum over all projects. With the default of 5, two projects with
    // two memories each give 4 and the run ends before the model is called.
    if (total < settings_.min_memories) {
        profile_log().info("ProfileSynthesizer: skipping \u2014 only {} memories (< {})", total,
                           settings_.min_memories);
        return std::optional<std::string>{};
    }

    // 2. The previous profile.
    std::optional<std::string> previous;
    auto users = ask_persist(persist_tx_, msg::ListUserMemories{10, {}}, wait, stop);
    using UsersReply = persistence::reply_t<msg::ListUserMemories>;
    if (!users.value)
        return err(fail_reply<UsersReply>("fetch_existing_user_profile", users.status).error());
    if (!users.value->ok()) return err(failed("fetch_existing_user_profile", users.value->error()));
    // The first UserProfile record that has content wins. One without content is passed over, and
    // if none is left the prompt says it is the first generation and the similarity gate does not
    // apply.
    for (const auto& rec : users.value->value()) {
        if (rec.memory_type != persistence::MemoryType::UserProfile) continue;
        auto content = ask_persist(persist_tx_, msg::GetMemoryContent{rec.id, {}}, wait, stop);
        using ContentReply = persistence::reply_t<msg::GetMemoryContent>;
        if (!content.value)
            return err(fail_reply<ContentReply>("expand_memory", content.status).error());
        if (!content.value->ok()) return err(failed("expand_memory", content.value->error()));
        if (content.value->value()) {
            previous = *content.value->value();
            break;
        }
    }

    // 3. Introductions by project.
    auto intro_rows = ask_persist(persist_tx_, msg::ListProjectIntros{{}}, wait, stop);
    using IntrosReply = persistence::reply_t<msg::ListProjectIntros>;
    if (!intro_rows.value)
        return err(fail_reply<IntrosReply>("fetch_all_project_intros", intro_rows.status).error());
    if (!intro_rows.value->ok())
        return err(failed("fetch_all_project_intros", intro_rows.value->error()));
    // emplace keeps an entry that is already there, so if a project occurs twice its first
    // introduction is used.
    std::map<std::string, std::string> intros;
    for (const auto& row : intro_rows.value->value())
        intros.emplace(row.project_id, row.intro_text);

    // 4. The model.
    auto request = synthesis_request(model_, build_profile_prompt(previous, intros, groups), 2048);
    // The call timeout is given twice, for the call and for each wait between pieces, while the
    // last value limits the answer as a whole.
    ModelCallLimits limits{settings_.llm_timeout, settings_.llm_timeout, settings_.answer_timeout};
    auto answer = collect_answer(*provider_, std::move(request), limits, stop);
    if (!answer) return err(answer.error().display("ProfileSynthesizer"));
    // Checked before parsing so that an empty answer gets its own message instead of a JSON syntax
    // error.
    if (answer->empty()) return err(std::string("ProfileSynthesizer: empty LLM response"));
    auto profile = parse_profile_response(*answer);
    if (!profile) return err(profile.error());

    // 5. The similarity gate.
    if (previous) {
        double s = profile_similarity(*previous, *profile);
        profile_log().info("ProfileSynthesizer: similarity={:.3f} threshold={}", s,
                           settings_.similarity_threshold);
        // The comparison is strict. With eleven dimensions and the default 0.9, one change gives
        // 10 / 11 = 0.909 and skips the write, while two give 9 / 11 = 0.818 and the profile is
        // sent.
        if (s > settings_.similarity_threshold) {
            profile_log().info(
                "ProfileSynthesizer: skipping write \u2014 profile hasn't changed significantly");
            return std::optional<std::string>{};
        }
    }
    // The send has to come before the return, which moves the text out of the result.
    persist_tx_.send(msg::UpsertUserProfile{first_chars(*profile, 120), *profile, std::nullopt});
    return std::optional<std::string>(std::move(*profile));
}

}  // namespace zv::context
