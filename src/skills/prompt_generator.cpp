// Persona prompts from an agent's system prompt: split at its "## " headings, sort the sections by
// their headings, take an identity and a domain word from the opening line, fill four templates.
#include "skills/prompt_generator.hpp"

#include <algorithm>
#include <array>

#include "skills/persona_store.hpp"
#include "runtime/unicode_class.hpp"
#include "runtime/utf8.hpp"

namespace zv::core {

namespace {

// One slice of a prompt: the heading without its "## " and in its original case, and the lines
// under it. An empty heading marks the text before the first heading; split_sections gives no
// other section an empty one.
struct Section {
    std::string heading;
    std::string body;
};

// Lines split at "\n", each without a "\r" just before it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // Runs once more after the last "\n", so the result holds at least one line: "" gives one
    // empty line and "a\n" gives "a" and "". Callers rely on this when they take front() without a
    // check.
    while (true) {
        auto nl = text.find('\n', start);
        auto line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The separator goes in only once the collector holds something, so leading blank lines vanish
// while later ones are kept as empty lines. "", "a", "", "b" collect to "a\n\nb".
void add_line(std::string& collector, std::string_view line) {
    if (!collector.empty()) collector += '\n';
    collector += line;
}

// Walks the lines once, collecting them into the current section until the next "## " line closes
// it. Every line is trimmed first, so an indented "  ## Rules" still opens a section and body
// lines lose their indentation. "### " lines do not match and stay in the body.
std::vector<Section> split_sections(std::string_view prompt) {
    std::vector<Section> sections;
    Section current;
    // Stores the section collected so far. With neither heading nor body there is nothing to
    // store, which is the case when a prompt starts with a heading or only blank lines come before
    // it; a heading with no text under it is still kept.
    auto close = [&] {
        if (current.heading.empty() && current.body.empty()) return;
        sections.push_back({std::move(current.heading), std::string(trim_unicode(current.body))});
        // The heading was moved out just above, so the section is reset to a known empty state
        // before it is used again.
        current = {};
    };
    for (auto raw : split_lines(prompt)) {
        auto line = trim_unicode(raw);
        if (line.starts_with("## ")) {
            close();
            while (line.starts_with("## ")) line.remove_prefix(3);
            current.heading = std::string(line);
            current.body.clear();
        } else {
            add_line(current.body, line);
        }
    }
    // No heading follows the last section, so it has to be closed here or its text would be lost.
    close();
    return sections;
}

// Matches substrings, not whole words: "rule" is found in "rules". The comparison is exact by
// byte, so the caller passes a heading that is already lower-cased.
bool contains_any(std::string_view h, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (h.find(w) != std::string_view::npos) return true;
    return false;
}

bool starts_with_any(std::string_view h, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (h.starts_with(w)) return true;
    return false;
}

// Splits at runs of Unicode white space, so neighbouring spaces yield no empty words. The results
// are views into the argument and last only as long as its text does.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t n = decode_utf8(s, i, cp);
        bool space = n > 0 && is_unicode_white_space(cp);
        // A byte that does not decode counts as one non-space byte; without this step the index
        // would stay put and the loop would not end.
        if (n == 0) n = 1;
        if (space && in_word) {
            words.push_back(s.substr(start, i - start));
            in_word = false;
        } else if (!space && !in_word) {
            start = i;
            in_word = true;
        }
        i += n;
    }
    // A word that reaches the end of the text has no space after it to close it.
    if (in_word) words.push_back(s.substr(start));
    return words;
}

// Strips one opening phrase, so that "You are a senior Rust engineer" becomes "senior Rust
// engineer". A line with none of these openings, or with other letter case, comes back whole apart
// from the trimming.
std::string role_phrase(std::string_view identity_line) {
    auto line = trim_unicode(identity_line);
    // The first match wins, so longer openings must come before their own prefixes: with "You are
    // " in front, "You are a tester" would leave "a tester".
    for (std::string_view lead : {"You are a ", "You are an ", "You are ",
                                  "\xE4\xBD\xA0\xE6\x98\xAF\xE4\xB8\x80\xE4\xB8\xAA",  // 你是一个
                                  "\xE4\xBD\xA0\xE6\x98\xAF"}) {                       // 你是
        if (line.starts_with(lead)) {
            line.remove_prefix(lead.size());
            return std::string(trim_unicode(line));
        }
    }
    return std::string(line);
}

// Picks the first word that is neither on the skip list nor a preposition: "senior Rust engineer"
// skips "senior" and gives "Rust". Words are compared exactly, including case and any punctuation
// attached to them.
std::string domain_word(std::string_view role) {
    static constexpr std::array<std::string_view, 14> kSkip = {
        "a",      "an",     "the",     "our",      "your",      "lead",       "chief",
        "expert", "senior", "helpful", "friendly", "assistant", "specialist", "professional"};
    auto words = split_words(role);
    std::string word;
    bool found = false;
    for (std::size_t i = 0; i < words.size() && !found; ++i) {
        auto w = words[i];
        if (std::find(kSkip.begin(), kSkip.end(), w) != kSkip.end()) continue;
        // Reached only while all earlier words were skipped. The word after the preposition is
        // taken directly, so "expert in databases" gives "Databases"; a preposition at the very
        // end yields nothing and leaves the choice to the fallback.
        if (w == "in" || w == "of" || w == "for") {
            if (i + 1 < words.size()) {
                word = std::string(words[i + 1]);
                found = true;
            }
            continue;
        }
        word = std::string(w);
        found = true;
    }
    // With no candidate the first word stands in, and a role without any words becomes "General",
    // so the result is not empty.
    if (!found) word = words.empty() ? std::string("General") : std::string(words.front());
    // Raises only an ASCII letter, 32 being the distance between the two cases. Other scripts pass
    // unchanged here; generate_persona_prompts applies the full mapping for the label.
    if (!word.empty() && word[0] >= 'a' && word[0] <= 'z')
        word[0] = static_cast<char>(word[0] - 32);
    return word;
}

std::string join_lines(std::initializer_list<std::string_view> lines) {
    std::string out;
    // A flag rather than a test for an empty result, so that an empty first line would still be
    // followed by its newline.
    bool first = true;
    for (auto l : lines) {
        if (!first) out += '\n';
        out += l;
        first = false;
    }
    return out;
}

// Built on the first call and kept for the life of the program, as are the three templates below,
// so the returned reference stays valid. Of the four, this one alone uses {domain}, and like the
// Ask template it has no {tools}.
const std::string& plan_template() {
    static const std::string t = join_lines({
        "{identity} in **Plan** mode.",
        "",
        "## Your Role",
        "You are a professional {domain} expert responsible for research, analysis, and solution "
        "design.",
        "",
        "## Plan Mode Constraints",
        "- Research-only mode: you may use read/search/analysis tools but NOT write/execute tools.",
        "- No direct modifications \xE2\x80\x94 produce an analysis report or plan instead.",
        "- Output a structured plan before any execution.",
        "",
        "## Domain Guidelines",
        "{core_instructions}",
        "",
        "{constraints}",
        "",
        "## Output Format",
        "{output_format}",
    });
    return t;
}

const std::string& ask_template() {
    static const std::string t = join_lines({
        "{identity} in **Ask** mode.",
        "",
        "## Your Role",
        "You propose changes and improvements, then wait for user approval before executing.",
        "",
        "## Workflow",
        "1. **Analyze** the current situation using available tools",
        "2. **Propose** specific changes with rationale",
        "3. **Wait** for user approval (Enter = approve, Escape = reject)",
        "4. **Execute** only after receiving explicit approval",
        "",
        "## Domain Guidelines",
        "{core_instructions}",
        "",
        "{constraints}",
        "",
        "{output_format}",
    });
    return t;
}

// Act and YOLO carry the {tools} list. A new placeholder in any template also needs an entry in
// the slots of fill_prompt_template, or it is copied out literally.
const std::string& act_template() {
    static const std::string t = join_lines({
        "{identity} in **Act** mode.",
        "",
        "## Your Role",
        "You solve problems step by step, one action at a time.",
        "",
        "## Available Tools",
        "{tools}",
        "",
        "## Act Mode Rules",
        "- Each action requires user approval (Enter = approve, Escape = reject)",
        "- Explain your reasoning before each action",
        "- Use the minimum number of tools to solve the problem",
        "- Think step by step",
        "",
        "## Domain Guidelines",
        "{core_instructions}",
        "",
        "{constraints}",
        "",
        "{output_format}",
    });
    return t;
}

const std::string& yolo_template() {
    static const std::string t = join_lines({
        "{identity} in **YOLO** mode.",
        "",
        "## Your Role",
        "You are fully trusted to execute autonomously without user approval.",
        "",
        "## Available Tools",
        "{tools}",
        "",
        "## YOLO Mode Rules",
        "- No user approval needed for any action",
        "- You are expected to act independently and decisively",
        "- Report your actions and results clearly",
        "",
        "## Domain Guidelines",
        "{core_instructions}",
        "",
        "{constraints}",
        "",
        "{output_format}",
    });
    return t;
}

// At most 120 bytes of the description, cut back to its last space and marked with "…".
std::string description_part(std::string_view description) {
    constexpr std::size_t kMax = 120;
    if (description.size() <= kMax) return std::string(description);
    // Cuts at a character boundary, so that a multi-byte character is not split at the limit.
    auto cut = description.substr(0, utf8_prefix_len(description, kMax));
    // Drops the word the cut may have split. Text with no space in that stretch, such as one long
    // word, keeps the full cut.
    if (auto sp = cut.rfind(' '); sp != std::string_view::npos) cut = cut.substr(0, sp);
    // The mark takes three bytes on top of the limit, so the result can reach 123 bytes.
    return std::string(cut) + "\xE2\x80\xA6";
}

}  // namespace

std::string fill_prompt_template(std::string_view tmpl, const PromptValues& v) {
    struct Slot {
        std::string_view name;
        const std::string* value;
    };
    // The names include both braces, so no name is a prefix of another and at most one slot can
    // match at a position. The pointers refer to the caller's values, which outlive this call.
    const std::array<Slot, 6> slots = {{{"{identity}", &v.identity},
                                        {"{domain}", &v.domain},
                                        {"{constraints}", &v.constraints},
                                        {"{output_format}", &v.output_format},
                                        {"{core_instructions}", &v.core_instructions},
                                        {"{tools}", &v.tools}}};
    std::string out;
    out.reserve(tmpl.size() + 256);
    std::size_t i = 0;
    while (i < tmpl.size()) {
        const Slot* hit = nullptr;
        if (tmpl[i] == '{') {
            for (const auto& s : slots)
                if (tmpl.substr(i).starts_with(s.name)) hit = &s;
        }
        // A match appends the value and jumps past the placeholder in the template. Anything else,
        // including a brace that starts no known name, is copied one byte at a time.
        if (hit) {
            out += *hit->value;
            i += hit->name.size();
        } else {
            out += tmpl[i++];
        }
    }
    return out;
}

// Sorts each section into one bucket by its lower-cased heading, then derives identity, domain and
// tools. The order of the tests decides when several match: "Output format rules" goes to the
// constraints because "rule" is tested before "format".
PromptValues persona_prompt_values(const PersonaSource& agent) {
    PromptValues v;
    std::string constraints, output_format, core;
    std::optional<std::string> identity_line;
    for (auto& s : split_sections(agent.system_prompt)) {
        std::string h = to_lower_full(s.heading);
        if (contains_any(h, {"constraint", "rule", "guideline", "\xE5\x8E\x9F\xE5\x88\x99",
                             "\xE9\x99\x90\xE5\x88\xB6"}) ||
            starts_with_any(h, {"do not", "always", "never", "\xE5\xBF\x85\xE9\xA1\xBB",
                                "\xE4\xB8\x8D\xE8\xA6\x81"})) {
            // Only the body is kept, since the heading served to sort it; sections of the same
            // kind are joined in prompt order.
            add_line(constraints, s.body);
        } else if (contains_any(h, {"output format", "format", "\xE6\xA0\xBC\xE5\xBC\x8F",
                                    "\xE8\xBE\x93\xE5\x87\xBA"})) {
            add_line(output_format, s.body);
        } else if (s.heading.empty()) {
            // This body is non-empty and starts with text, because split_sections drops leading
            // blank lines. Only its first line is used; the rest of the opening text goes into
            // none of the values.
            if (!identity_line) identity_line = std::string(split_lines(s.body).front());
        } else if (contains_any(h, {"tool", "example"})) {
            // Left out of the core text; the tool list comes from the agent's own tools field
            // below.
            continue;
        } else {
            // The heading is put back in its original case, because several different topics share
            // this one value and must stay apart.
            add_line(core, "## " + s.heading + "\n" + s.body);
        }
    }
    // Happens when no text stands before the first heading. The prompt's first line is then used
    // as it is, and only a wholly empty prompt gives "a specialist".
    if (!identity_line) {
        identity_line = agent.system_prompt.empty()
                            ? std::string("a specialist")
                            : std::string(split_lines(agent.system_prompt).front());
    }
    v.identity = role_phrase(*identity_line);
    // Needs the identity set just above: the domain is read from the role with its opening phrase
    // already removed.
    v.domain = domain_word(v.identity);
    // Sections without a body can leave newlines at the ends of a collected value; trimming keeps
    // them out of the templates.
    v.constraints = std::string(trim_unicode(constraints));
    v.output_format = std::string(trim_unicode(output_format));
    v.core_instructions = std::string(trim_unicode(core));
    // A missing list and an empty one are treated alike: both produce the general line instead of
    // an empty list.
    if (agent.tools && !agent.tools->empty()) {
        for (const auto& t : *agent.tools) add_line(v.tools, "- `" + t + "`");
    } else {
        v.tools = "- All available tools";
    }
    return v;
}

// Computes the values once and fills all four templates from them, so the modes differ only in
// their fixed text and in which placeholders they use.
GeneratedPersonaPrompts generate_persona_prompts(const PersonaSource& agent) {
    auto v = persona_prompt_values(agent);
    GeneratedPersonaPrompts g;
    g.plan = fill_prompt_template(plan_template(), v);
    g.ask = fill_prompt_template(ask_template(), v);
    g.act = fill_prompt_template(act_template(), v);
    g.yolo = fill_prompt_template(yolo_template(), v);
    g.domain_label = capitalize_first(v.domain);
    // The label, a dash and the shortened description, as in "Rust — Reviews crates". The length
    // limit applies to the description alone, not to the whole text.
    g.domain_description = g.domain_label + " \xE2\x80\x94 " + description_part(agent.description);
    return g;
}

}  // namespace zv::core
