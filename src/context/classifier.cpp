// The domain classifier: keyword rules, the classification request and its answer readers.
#include "context/classifier.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "context/keywords.hpp"
#include "llm/chat.hpp"
#include "runtime/channel.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"

namespace zv::context {

const std::string_view CLASSIFIER_SYSTEM_PROMPT =
    "You are a domain classifier for a coding assistant. Given the user's current message (and "
    "optionally recent conversation history), classify it into EXACTLY ONE of these categories.\n"
    "\n"
    "## Categories\n"
    "1. Architecture \u2014 System design, technology choices, trade-offs, architectural patterns, "
    "module structure, data flow design.\n"
    "2. Debugging \u2014 Bug investigation, error diagnosis, crash analysis, \"why doesn't X "
    "work\", \"fix this error\", troubleshooting.\n"
    "3. Coding \u2014 Writing/refactoring code, implementing functions/structs/traits, unit tests, "
    "code review.\n"
    "4. Ops \u2014 Deployment, CI/CD pipelines, Docker, environment config, infrastructure, "
    "server setup.\n"
    "5. Knowledge \u2014 Pure knowledge questions: \"what is X\", \"explain how Y works\", "
    "\"compare A vs B\", learning/conceptual questions.\n"
    "6. Daily \u2014 Casual chat, greetings (\"hello\", \"thanks\"), short non-technical inputs, "
    "off-topic conversation.\n"
    "\n"
    "## Priority Rules\n"
    "- Architecture > Debugging > Coding > Ops > Knowledge > Daily\n"
    "- When multiple categories apply, select the HIGHER priority one.\n"
    "- If the input is very short (<10 chars) AND purely conversational \u2192 Daily\n"
    "- If no clear match \u2192 default to Coding with confidence 0.6\n"
    "\n"
    "## Output Format\n"
    "Respond with ONLY a JSON object (no markdown, no code fences):\n"
    "{\"domain\":\"CategoryName\",\"confidence\":0.0}";

namespace {

// The words are compared with lower-cased text, so an entry containing a capital letter would
// never match.
struct Group {
    Domain domain;
    std::vector<std::string_view> words;
};

// The order of the groups is the priority, since the first one with a match decides: "explain this
// crash" holds words of both Debugging and Knowledge and becomes Debugging. Coding has no group
// because it is the default when nothing matches.
const std::array<Group, 5>& groups() {
    static const std::array<Group, 5> g = {{
        {Domain::Architecture, {"architecture", "architect", "架构", "系统设计", "技术方案"}},
        {Domain::Debugging, {"debug", "crash", "崩溃", "报错", "排查"}},
        {Domain::Ops, {"deploy", "kubernetes", "docker", "ci/cd", "部署", "运维", "监控", "发布"}},
        {Domain::Knowledge, {"knowledge", "tutorial", "explain", "什么是", "解释", "区别", "原理"}},
        {Domain::Daily, {"你好", "hi", "hello", "谢谢", "再见", "聊天", "天气"}},
    }};
    return g;
}

// The negated comparison also sends NaN to 0, where a plain v < 0.0 would let it pass both tests.
// So -0.3 gives 0, 1.7 gives 1 and 0.85 stays.
float clamp01(double v) {
    if (!(v >= 0.0)) return 0.0f;  // negative (NaN cannot come from the readers)
    if (v > 1.0) return 1.0f;
    return static_cast<float>(v);
}

// Tests for a space starting at byte i, which must be below s.size(). The byte length goes into
// len only on a true result; on false len keeps its old value, so callers must check the result
// first.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        len = 1;
        return true;
    }
    // The multi-byte spaces: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028/9, U+202F, U+205F,
    // U+3000.
    static const std::array<std::string_view, 17> spaces = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
        "\xE2\x80\xA9", "\xE3\x80\x80"};
    for (auto sp : spaces)
        if (s.substr(i).starts_with(sp)) {
            len = sp.size();
            return true;
        }
    // U+202F and U+205F, the two spaces of the list above that the first array does not hold.
    static const std::array<std::string_view, 2> more = {"\xE2\x80\xAF", "\xE2\x81\x9F"};
    for (auto sp : more)
        if (s.substr(i).starts_with(sp)) {
            len = sp.size();
            return true;
        }
    return false;
}

std::string_view trim_ascii(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    // Both positions are inclusive, hence the + 1: for " ab " b is 1 and e is 2, which gives a
    // length of 2.
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    std::size_t len = 0;
    while (!text.empty() && is_unicode_space(text, 0, len)) text.remove_prefix(len);
    // From the end: try each known space as a suffix.
    for (bool again = true; again && !text.empty();) {
        again = false;
        // The known spaces are one to three bytes long, so these suffix lengths cover them all;
        // the size test keeps the start index from wrapping on a shorter text.
        for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
            std::size_t l = 0;
            // The space must reach exactly to the end. For " a" the two-byte suffix does start
            // with a space, but l is 1 and n is 2; without the comparison the letter would be cut
            // off too.
            if (is_unicode_space(text, text.size() - n, l) && l == n) {
                text.remove_suffix(n);
                again = true;
                break;
            }
        }
    }
    return text;
}

// The match is exact and case-sensitive, so "coding" gives none.
std::optional<Domain> parse_domain_name(std::string_view name) {
    static constexpr std::array<std::string_view, 6> names = {"Architecture", "Debugging", "Coding",
                                                              "Ops",          "Knowledge", "Daily"};
    // The index is cast straight to Domain, so the names must stand in the order of the
    // enumerators' values; reordering one side alone would return wrong domains without any error.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<Domain>(i);
    return std::nullopt;
}

ClassificationResult classify_by_keywords(std::string_view text, float confidence) {
    auto t = trim_unicode(text);
    // Short texts skip both the keyword extraction and the group search, so even a listed word
    // such as "debug" gives Daily here.
    if (char_count(t) < 6) return {{}, confidence, Domain::Daily};
    // Keywords are taken from the text in its original case; only the group search uses the
    // lowered copy. Coding stands unless a group matches.
    ClassificationResult r{extract_keywords(t), confidence, Domain::Coding};
    auto lower = to_lower_utf8(t);
    // Matching is by substring, without word boundaries: "Dockerfile" is lowered to "dockerfile",
    // contains "docker" and gives Ops.
    for (const auto& g : groups())
        for (auto w : g.words)
            if (lower.find(w) != std::string::npos) {
                r.domain = g.domain;
                return r;
            }
    return r;
}

std::string build_classifier_prompt(std::string_view message,
                                    const std::vector<std::string>& history) {
    std::string out;
    if (!history.empty()) {
        out += "## Recent conversation history:\n";
        // Keeps the newest five messages: with 8 entries start is 3 and entries 3 to 7 are
        // written, oldest first. Comparing before subtracting keeps the unsigned difference from
        // wrapping on a short history.
        auto start = history.size() > 5 ? history.size() - 5 : 0;
        for (auto i = start; i < history.size(); ++i) {
            out += "- User: ";
            out += history[i];
            out += "\n";
        }
        out += "\n";
    }
    out += "## Current message:\n";
    out += message;
    out += "\n\nClassify the above message.";
    return out;
}

// The strict reading: the text must be one JSON object with a known domain name. A missing or
// unknown domain rejects the whole answer, while a missing confidence does not.
std::optional<ClassificationResult> parse_classification_json(std::string_view text) {
    auto j = zv::parse_json_bounded<nlohmann::json>(text);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto d = j.find("domain");
    // The type is checked before get_ref, which throws when the value is not a string.
    if (d == j.end() || !d->is_string()) return std::nullopt;
    auto domain = parse_domain_name(d->get_ref<const std::string&>());
    if (!domain) return std::nullopt;
    // The same 0.6 that the prompt names for an unclear match. It also stands when confidence is
    // present but not a number, as in "confidence":"0.9".
    double conf = 0.6;
    auto c = j.find("confidence");
    if (c != j.end() && c->is_number()) conf = c->get<double>();
    return ClassificationResult{{}, clamp01(conf), *domain};
}

// The last resort for text that is not valid JSON, such as {'domain': 'Ops', 'confidence': 0.8}
// with its single quotes. It searches for the two fields directly and needs no braces or commas.
std::optional<ClassificationResult> scan_classification_fields(std::string_view text) {
    // Returns the position just past the key's closing quote, so the search for the colon starts
    // after the key. A double-quoted key is preferred wherever it stands; single quotes are tried
    // only if there is none.
    auto find_key = [&](std::string_view word) -> std::size_t {
        std::string dq = "\"" + std::string(word) + "\"";
        auto p = text.find(dq);
        if (p != std::string_view::npos) return p + dq.size();
        std::string sq = "'" + std::string(word) + "'";
        p = text.find(sq);
        if (p != std::string_view::npos) return p + sq.size();
        return std::string_view::npos;
    };
    auto skip_ws = [&](std::size_t p) {
        while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
        return p;
    };
    auto k = find_key("domain");
    if (k == std::string_view::npos) return std::nullopt;
    auto colon = text.find(':', k);
    if (colon == std::string_view::npos) return std::nullopt;
    auto p = skip_ws(colon + 1);
    if (p >= text.size()) return std::nullopt;
    char q = text[p];
    if (q != '"' && q != '\'') return std::nullopt;
    // The value must close with the same quote character that opened it.
    auto close = text.find(q, p + 1);
    if (close == std::string_view::npos) return std::nullopt;
    auto domain = parse_domain_name(text.substr(p + 1, close - p - 1));
    if (!domain) return std::nullopt;

    double conf = 0.6;
    // From here on nothing rejects the answer: a missing or malformed confidence leaves 0.6 in
    // place.
    auto ck = find_key("confidence");
    if (ck != std::string_view::npos) {
        auto cc = text.find(':', ck);
        if (cc != std::string_view::npos) {
            auto s = skip_ws(cc + 1);
            auto e = s;
            while (e < text.size() && (std::isdigit(static_cast<unsigned char>(text[e])) ||
                                       text[e] == '-' || text[e] == '.'))
                ++e;
            // The run ends at the first character that cannot belong to it, so "0.85}" yields
            // "0.85". It is copied because strtod needs a terminated string, which a view does not
            // promise.
            std::string run(text.substr(s, e - s));
            // A valid decimal number: optional minus, digits with at most one point.
            bool valid = !run.empty();
            std::size_t i = 0, digits = 0, points = 0;
            if (valid && run[0] == '-') ++i;
            for (; valid && i < run.size(); ++i) {
                if (run[i] == '.')
                    ++points;
                else if (std::isdigit(static_cast<unsigned char>(run[i])))
                    ++digits;
                else
                    valid = false;
            }
            // Requiring a digit and at most one point turns away "-" and "1.2.3", which keep 0.6,
            // while ".5" passes and gives 0.5.
            if (valid && digits > 0 && points <= 1) conf = std::strtod(run.c_str(), nullptr);
        }
    }
    return ClassificationResult{{}, clamp01(conf), *domain};
}

std::optional<ClassificationResult> parse_classifier_response(std::string_view answer) {
    if (auto r = parse_classification_json(answer)) return r;

    // Outer white space goes first so that the fences stand at the very ends. The "```json" form
    // must be removed before the bare one, which would otherwise leave the word json in front of
    // the object.
    auto t = trim_ascii(answer);
    while (t.starts_with("```json")) t.remove_prefix(7);
    while (t.starts_with("```")) t.remove_prefix(3);
    while (t.ends_with("```")) t.remove_suffix(3);
    t = trim_ascii(t);
    if (auto r = parse_classification_json(t)) return r;

    // Without a usable pair of braces the field scan below gets the whole answer; with one it sees
    // only the part between them.
    std::string_view work = answer;
    auto open = answer.find('{');
    auto close = answer.rfind('}');
    // Taking the first opening and the last closing brace drops prose around the object and keeps
    // nested ones whole. The order test matters for text like "} {", where the length would wrap.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open) {
        work = answer.substr(open, close - open + 1);
        if (auto r = parse_classification_json(work)) return r;
    }
    return scan_classification_fields(work);
}

Result<LlmClassification, std::string> classify_with_llm(const llm::LlmProvider& provider,
                                                         llm::ChatRequest request,
                                                         const CancelFlag& cancel) {
    auto& lg = zv::log::get("zorvinta_classifier");
    lg.info("[Classifier] calling create_message...");
    auto created = provider.create_message(std::move(request), cancel);
    if (!created) return err("LLM API error: " + created.error().to_string());
    lg.info("[Classifier] create_message returned, collecting stream...");
    auto stream = std::move(created.value());
    std::string answer;
    LlmClassification out;
    while (auto item = stream->next()) {
        // An error in mid-stream discards the text collected so far; a partial answer is not
        // parsed.
        if (!item->ok()) return err("Stream error: " + item->error().to_string());
        const auto& ev = item->value();
        if (auto* t = std::get_if<llm::TextDelta>(&ev)) {
            answer += t->text;
        } else if (auto* u = std::get_if<llm::Usage>(&ev)) {
            // Each usage event replaces the earlier counts instead of adding to them.
            out.input_tokens = u->input_tokens;
            out.output_tokens = u->output_tokens;
        } else if (std::holds_alternative<llm::Done>(ev)) {
            break;
        }
    }
    stream.reset();
    // An empty answer gets its own error text, so the log tells it apart from an answer that could
    // not be read.
    if (answer.empty()) return err(std::string("Empty LLM response"));
    // The model's answer can echo the prompt: previews only, and only at debug level.
    lg.info("[Classifier Response] length={}", answer.size());
    lg.debug("[Classifier Response] raw_text:\n{}", truncate_chars(answer, 200));
    auto parsed = parse_classifier_response(answer);
    if (!parsed) {
        auto preview = truncate_chars(answer, 200);
        lg.warn("[Classifier] failed to parse response (preview={})", preview);
        return err("Failed to parse LLM response: " + preview);
    }
    lg.info("[Classifier] parsed successfully: domain={}, confidence={}",
            domain_display(parsed->domain), parsed->confidence);
    out.result = std::move(*parsed);
    return out;
}

std::optional<Classification> DomainClassifier::without_model(std::string_view prompt) const {
    auto m = trim_unicode(prompt);
    // The limit equals the one in classify_by_keywords, so this branch always yields Daily, with
    // full confidence.
    if (char_count(m) < 6) return Classification{classify_by_keywords(m, 1.0f)};
    // The offline echo only quotes the prompt back: asking it would fail every time, and each
    // failure would put the user's text into a warning.
    if (!client_ || client_->name() == "echo") return Classification{classify_by_keywords(m, 0.5f)};
    // Reaching this point means client_ is set, which ask_model relies on when it dereferences the
    // pointer.
    return std::nullopt;
}

Classification DomainClassifier::fallback(std::string_view prompt) {
    return {classify_by_keywords(trim_unicode(prompt), 0.4f)};
}

Result<LlmClassification, std::string> DomainClassifier::ask_model(
    std::string_view prompt, const std::vector<std::string>& history,
    const CancelFlag& cancel) const {
    auto m = trim_unicode(prompt);
    llm::ChatRequest req;
    req.model = model_;
    req.messages.push_back(llm::ChatMessage::user(build_classifier_prompt(m, history)));
    req.system_prompt = std::string(CLASSIFIER_SYSTEM_PROMPT);
    // The answer asked for is one small JSON object, so a low token limit is enough.
    req.max_tokens = 256;
    req.stream = false;
    req.disable_thinking = true;

    auto& lg = zv::log::get("zorvinta_classifier");
    lg.info("[Classifier Request] model={}, timeout={}s", model_,
            std::chrono::duration_cast<std::chrono::seconds>(timeout_).count());
    lg.debug("[Classifier Request] system_prompt:\n{}", CLASSIFIER_SYSTEM_PROMPT);
    // User text carries what people paste (keys, tokens): a short preview at debug level only.
    lg.debug("[Classifier Request] user_message:\n{}",
             truncate_chars(req.messages.front().content, 200));
    // The request is moved away here, so the log lines that read it have to come before.
    return classify_with_llm(*client_, std::move(req), cancel);
}

Classification DomainClassifier::classify(std::string_view prompt,
                                          const std::vector<std::string>& history,
                                          const CancelFlag& cancel) const {
    if (auto local = without_model(prompt)) return *local;
    auto m = trim_unicode(prompt);

    // The call runs on its own thread so that the wait can be bounded; on time-out it is told
    // to stop through its own flag (the request ends within 100 ms of it) and joined.
    CancelFlag call_flag;
    // Room for the single result the worker sends, so a late answer does not depend on someone
    // still waiting for it.
    Channel<Result<LlmClassification, std::string>> done(1);
    // The worker gets its own copies of the classifier, text and history. The copied flag and
    // channel must share their state with the originals, or neither the stop nor the result would
    // cross between the threads.
    std::jthread call([self = *this, text = std::string(m), history, call_flag, done]() mutable {
        done.try_send(self.ask_model(text, history, call_flag));
    });

    auto deadline = std::chrono::steady_clock::now() + timeout_;
    std::optional<Result<LlmClassification, std::string>> outcome;
    while (!outcome) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // Waiting in steps of at most 50 ms lets the caller's cancel be noticed between them; with
        // 20 ms left the step is 20 ms, so the deadline is kept.
        auto slice =
            std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(50));
        auto got = done.recv_for(slice);
        // The result is looked at before the cancel flag, so an answer that has already arrived is
        // used even if the caller cancels at that moment.
        if (got.value) {
            outcome = std::move(got.value);
            break;
        }
        if (cancel.is_cancelled()) {
            outcome = Result<LlmClassification, std::string>(err(std::string("Request cancelled")));
            break;
        }
    }
    if (!outcome)
        outcome = Result<LlmClassification, std::string>(err(std::string("LLM call timed out")));
    // This must come before the join, which would otherwise wait for the abandoned call to finish
    // by itself. If the call failed on its own, the signal changes nothing.
    if (!outcome->ok()) call_flag.cancel();
    call.join();

    auto& cl = zv::log::get("zorvinta_context::classifier");
    if (outcome->ok()) {
        auto& r = outcome->value();
        cl.info("classifier_llm_success domain={} confidence={}", domain_display(r.result.domain),
                r.result.confidence);
        // The model path leaves the keyword list empty, since the answer readers do not fill it;
        // only classify_by_keywords extracts keywords.
        return {r.result, true, r.input_tokens, r.output_tokens};
    }
    cl.warn("classifier_fallback_used error={}", outcome->error());
    // The user's words stay off the warning, which the interface shows and the log file keeps.
    cl.debug("classifier_fallback_used input_preview={}", truncate_chars(m, 50));
    return fallback(m);
}

}  // namespace zv::context
