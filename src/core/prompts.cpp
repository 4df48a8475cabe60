// Assembly of the system texts; every builder joins its sections with one separator.
#include "core/prompts.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "context/keywords.hpp"
#include "platform/regular_file.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "types/debug.hpp"
#include "types/task_plan.hpp"

namespace zv::core {
namespace {

// Project rules go into every request: more than this is no set of rules.
constexpr std::size_t kRulesLimit = 256 * 1024;

// The project's .zorvinta/rules.md: a regular file whose real path is inside the project (a link
// out of it, a device or a FIFO is not read), bounded. Nothing when absent; a problem is logged
// once per distinct message, since the rules are read for every request.
std::optional<std::string> read_project_rules(const std::filesystem::path& project_dir) {
    // Both parts are appended to the project directory, so the result follows the directory of the
    // current call. Nothing is cached: a rules file that is edited, added or removed takes effect
    // the next time the context prompt is built.
    const auto path = project_dir / ".zorvinta" / "rules.md";
    platform::ReadOptions options;
    options.within = project_dir;
    auto read = platform::read_regular_file(path, kRulesLimit, nullptr, options);
    if (read) {
        // Text that is not valid UTF-8 counts as no rules at all; it is neither repaired nor cut
        // at the bad byte. This path returns before the logging below, so it leaves no warning.
        if (!is_valid_utf8(*read)) return std::nullopt;
        return std::move(read).value();
    }
    // A missing file is the normal case for a project without rules and stays silent. ENOTDIR
    // belongs to the same case: it arises when the folder's name is taken by a plain file. Every
    // other read error goes on to the warning below.
    if (read.error().error_number == ENOENT || read.error().error_number == ENOTDIR)
        return std::nullopt;
    // These two statics live as long as the process and are shared by all projects and threads.
    // The mutex guards `last`; the message is built before the lock is taken, so no formatting
    // happens under it.
    static std::mutex mu;
    static std::string last;
    auto message = "project rules not used: " + read.error().describe(path.string());
    std::lock_guard lock(mu);
    // Only the most recent message is remembered. A run of failures A, A, B, A therefore logs A,
    // B, A: a repeat is silent while nothing else came between. A successful read does not clear
    // `last`, so the same failure after a good read stays silent too.
    if (message != last) {
        log::get("zorvinta_core::prompts").warn("{}", message);
        last = message;
    }
    return std::nullopt;
}

using types::InteractionMode;

// Puts the separator between sections, with none before the first or after the last. One section
// comes back unchanged and an empty list gives an empty string. An empty section would still get
// its separator, so callers leave a section out instead of pushing an empty one.
std::string join_sections(const std::vector<std::string>& sections) {
    std::string out;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i) out += SECTION_SEPARATOR;
        out += sections[i];
    }
    return out;
}

// Opens the base prompt only when no persona is given; a persona's own text takes this place.
constexpr std::string_view kIdentity =
    "You are Zorvinta, a terminal-native AI coding assistant. You help with software engineering "
    "tasks: reading code, writing code, running shell commands, and providing explanations.\n\n"
    "Guidelines:\n- Ask clarifying questions when requirements are ambiguous.\n- Prefer showing "
    "code changes with write_file over asking the user to edit manually.\n- Explain your "
    "reasoning before executing destructive operations.\n- When appropriate, suggest "
    "improvements beyond what was asked.";

// Added by build_base_prompt when its `chinese` flag is set and no persona is in use. It binds the
// reasoning as well as the answer, which is why it is written in the language it asks for.
constexpr std::string_view kChinese =
    "## 语言要求\n\n重要：你的推理/思考过程（thinking/reasoning 区块）**必须**使用中文。\n- "
    "所有推理链条、思考步骤、内部自言自语都必须使用中文\n- "
    "最终回答使用中文（除非用户要求其他语言）\n- "
    "如果用户混合使用中英文，优先使用中文\n\n这是硬性要求。不允许用英文进行推理思考。";

// The whole mode section for Plan; nothing from developer_mode is mixed in. A rule meant for every
// mode therefore has to be written here and there separately.
constexpr std::string_view kPlanMode =
    "You are now in Plan Mode, serving as Product Manager and Architect.\n\n"
    "Your responsibilities:\n- Gather information with all read tools (read_file, glob, grep, "
    "browser_fetch, chrome_agent).\n- Analyse the code and the technology choices.\n- Produce "
    "PRDs, architecture designs, specs and implementation plans.\n\n"
    "## 1. Think Before Designing\n\n**Don't assume. Don't hide confusion. Surface tradeoffs.**\n"
    "- State your assumptions explicitly.\n- Present alternatives with their pros and cons.\n- "
    "Push back on over-engineering.\n- When something is unclear, ask.\n\n"
    "## 2. Simplicity in Design\n\n**Minimum architecture that solves the problem. Nothing "
    "speculative.**\n- No features, abstractions or configurability that were not requested.\n\n"
    "## Tool Constraints\n\n- You MAY use write_file and Edit to write documents (.html, .md, "
    ".txt, .adoc only).\n- You MUST NOT modify code files (.rs, .py, .js, .ts, .go, .java, etc.) "
    "or run shell commands.\n- You MUST NOT use exec_shell — you are a designer, not a "
    "developer.\n\n"
    "## Document Output Requirements\n\n- Formal documents are written in HTML, not Markdown; "
    "notes and README files may be Markdown.\n- HTML documents MUST include full <!DOCTYPE html> "
    "structure with inline or <style> styles, readable in a browser.\n- Output HTML documents to "
    ".zorvinta/plans/ directory (e.g., .zorvinta/plans/prd.html).\n- Suggested file names: "
    "[brief-description]-prd.html, [brief-description]-architecture.html, "
    "[brief-description]-spec.html, [brief-description]-plan.html\n\n"
    "Your output serves as the blueprint for the development phase. Actual implementation tasks "
    "are decomposed by the developer modes (Ask/Act/YOLO).";

// Builds the text for Ask, Act and Yolo from shared parts and per-mode variants. Act has no flag
// of its own: it is what remains when both `ask` and `yolo` are false, so any other mode passed in
// would get the Act wording. mode_section keeps Plan and Governance away from here.
std::string developer_mode(InteractionMode mode) {
    bool ask = mode == InteractionMode::Ask, yolo = mode == InteractionMode::Yolo;
    std::string s;
    if (ask)
        s += "You are now in Ask Mode, a cautious developer with approval-gated actions.\n\n"
             "Your responsibilities:\n- First read the HTML design documents under "
             ".zorvinta/plans/.\n- Propose changes for review before executing them.\n- Write "
             "code only with the user's explicit consent.\n- Ask before implementing ambiguous "
             "requirements.\n\n";
    else if (yolo)
        s += "You are now in YOLO Mode, a fully autonomous developer with no approval prompts.\n\n"
             "Your responsibilities:\n- Read the design documents under .zorvinta/plans/.\n- For "
             "complex multi-step work (3+ steps), use create_plan to create a task plan, then "
             "implement step by step\n- Track progress with update_task.\n- Write code, run "
             "builds and tests, and implement autonomously.\n- Operate with full autonomy — no "
             "approval prompts will interrupt you\n\n";
    else
        s += "You are now in Act Mode, a developer with full tool access and per-call approval.\n\n"
             "Your responsibilities:\n- Read the design documents under .zorvinta/plans/.\n- For "
             "complex multi-step work (3+ steps), use create_plan to create a task plan, then "
             "implement step by step\n- Track progress with update_task.\n- Write code, run "
             "builds and tests.\n\n";
    // The heading is shared, but its body differs by mode because the modes differ in how far the
    // model may go on its own: Ask puts doubts to the user, Yolo states its assumptions and
    // proceeds, and Act asks only when something is truly unclear.
    s += "## 1. Think Before Coding\n\n";
    if (ask)
        s += "**Don't assume. Don't hide confusion. Surface tradeoffs.**\n- When uncertain, ask "
             "the user.\n\n";
    else if (yolo)
        s += "**Assume responsibly. State key assumptions.**\n- Proceed on your own judgment.\n\n";
    else
        s += "**Don't assume. Surface tradeoffs.**\n- Pick the simplest approach; ask only when "
             "genuinely unclear.\n\n";
    s += "## 2. Simplicity First\n\n**Minimum code that solves the problem. Nothing "
         "speculative.**\n- No features beyond what was asked, no abstractions for single use.\n"
         "- If you write 200 lines and it could be 50, rewrite it.\n\n";
    // This piece ends without a line break, because the next statement supplies the blank line in
    // both of its variants.
    s += "## 3. Surgical Changes\n\n- Touch only what the request needs.\n- Match the existing "
         "style.\n- Remove only the orphans that your own change created.";
    // Yolo gets only the blank line, while Ask and Act get the extra test sentence. Both variants
    // must end in two line breaks so that the next heading starts a new paragraph.
    s += yolo ? "\n\n"
              : "\n\nThe test: Every changed line should trace directly to the user's request.\n\n";
    s += yolo ? "## 4. Goal-Driven Execution — CRITICAL\n\n" : "## 4. Goal-Driven Execution\n\n";
    // Ends in exactly one line break. The Yolo addition after it starts and ends with one as well,
    // so the section that follows can open with a single break and still be set off by a blank
    // line in every mode.
    s += "Turn tasks into verifiable goals:\n- \"Add validation\" → \"Write tests for invalid "
         "inputs, then make them pass\"\n- \"Fix the bug\" → \"Write a test that reproduces it, "
         "then make it pass\"\n- \"Refactor X\" → \"Ensure tests pass before and after\"\n\nFor "
         "multi-step tasks, state a brief plan:\n1. [Step] → verify: [check]\n";
    if (yolo)
        s += "\n**Do not stop at what merely looks right** — verify with actual test runs, "
             "builds, and lint checks.\n";
    s += "\n## Prefer Agents for Complex Tasks\n\n- Use agent-explore for any non-trivial "
         "codebase search\n- Use agent-web_search for multi-angle web research\n- Use raw tools "
         "directly only for 1-2 step operations.\n\n## Guidelines\n\n- Read HTML design docs in "
         ".zorvinta/plans/ before starting implementation\n";
    // Neither variant ends in a line break. The Yolo line below brings its own leading one, and in
    // the other modes the text simply stops, leaving the spacing to the separator of
    // join_sections.
    if (ask)
        s += "- For complex multi-step work (3+ steps), create a plan with create_plan first, "
             "then wait for approval";
    else
        s += "- Complex tasks MUST have a plan; simple tasks can execute directly";
    if (yolo) s += "\n- You have maximum autonomy — use it wisely and efficiently";
    return s;
}

// Chooses the fixed text for Plan and Governance and the assembled one for the rest. The default
// branch means that a newly added mode would silently get the developer text, so give it a case
// here if it needs its own.
std::string mode_section(InteractionMode mode) {
    switch (mode) {
        case InteractionMode::Plan:
            return std::string(kPlanMode);
        case InteractionMode::Governance:
            return std::string(GOVERNANCE_AGENT_TEXT);
        default:
            return developer_mode(mode);
    }
}

// Returns a reference into `p`, so the persona must outlive the result. The default branch serves
// Yolo and Governance alike: a persona has four texts for five modes. The text may be empty, which
// build_base_prompt checks for.
const std::string& persona_text(const types::PersonaDef& p, InteractionMode mode) {
    switch (mode) {
        case InteractionMode::Plan:
            return p.system_prompt_plan;
        case InteractionMode::Ask:
            return p.system_prompt_ask;
        case InteractionMode::Act:
            return p.system_prompt_act;
        default:
            return p.system_prompt_yolo;
    }
}

// The names as the model reads them; Yolo is spelled in capitals. The switch has no default, so a
// compiler that warns about unhandled enumerators can point out a new mode. The return after it
// covers a value outside the enumeration.
std::string mode_display_name(InteractionMode m) {
    switch (m) {
        case InteractionMode::Plan:
            return "Plan";
        case InteractionMode::Ask:
            return "Ask";
        case InteractionMode::Act:
            return "Act";
        case InteractionMode::Yolo:
            return "YOLO";
        case InteractionMode::Governance:
            return "Governance";
    }
    return "Act";
}

}  // namespace

// Builds the part of the system text that depends on the tools, the mode and the user. The order
// of the pushes is the order in the prompt: identity or persona, extra text, tools, mode rules,
// then general advice. With a persona, `user_profile` and `chinese` have no effect and the mode
// section is left out, since the persona's text was already picked by mode.
std::string build_base_prompt(const std::vector<llm::ToolDefinition>& tools, InteractionMode mode,
                              const std::optional<std::string>& user_profile, bool chinese,
                              const std::optional<std::string>& extra,
                              const types::PersonaDef* persona, std::uint64_t young_rounds) {
    std::vector<std::string> s;
    if (persona) {
        // A reference into the persona, not a copy; the push below makes the copy that ends up in
        // the prompt.
        const auto& t = persona_text(*persona, mode);
        // An empty persona text for this mode falls back to one generated sentence. A persona
        // named Ada in Act mode would give: You are Ada in **Act** mode.
        s.push_back(!t.empty() ? t
                               : fmt::format("You are {} in **{}** mode.", persona->name,
                                             mode_display_name(mode)));
    } else {
        // The identity comes first and the optional sections follow it. The profile is tested for
        // presence, not content, so a profile that is set but empty still produces its heading and
        // introduction.
        s.emplace_back(kIdentity);
        if (user_profile)
            s.push_back(
                "## Your User Profile\n\nBased on past conversations, here is what we know about "
                "you. Adapt your language, tone, and style to best serve this user.\n\n" +
                *user_profile);
        if (chinese) s.emplace_back(kChinese);
    }
    // Added with or without a persona, directly after the part that says who the model is and
    // before the tools.
    if (extra) s.push_back(*extra);
    // Without tools the whole section is dropped, so the model is not told of a list with nothing
    // in it.
    if (!tools.empty()) {
        std::string lines;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            if (i) lines += "\n";
            // Name and description are passed as arguments, not as part of the format string, so
            // braces in a description are printed as they stand and cannot break the formatting.
            lines += fmt::format("- `{}`: {}", tools[i].name, tools[i].description);
        }
        s.push_back("## Available Tools\n\nYou have access to the following tools:\n" + lines +
                    "\n\nAll tools listed above are available regardless of environment. Do not "
                    "skip or refuse a tool based on assumptions about whether it can run — simply "
                    "call it and handle any errors that occur.");
    }
    // The persona text already stands for the mode, so adding the generic section would give the
    // model two sets of mode instructions.
    if (!persona) s.push_back(mode_section(mode));
    // From here on the sections do not depend on the persona or the mode. They are added even when
    // `tools` is empty or lacks the tools they name.
    s.emplace_back(
        "## Write Tool Selection\n\nWhen writing or modifying files, follow this tool selection "
        "order:\n\n- **Creating new files**: Use `write_file`.\n- **Editing existing files**: Try "
        "`Edit` or `MultiEdit` first.");
    // The skills list that this text points to is not added in this function.
    // build_project_context_prompt takes it as `skills_index` and puts it last, so the heading
    // named here has to match the one in that index.
    s.emplace_back(
        "## Prefer Skills for Specialized Scenarios\n\nWhen a task matches a specific scenario "
        "(building, testing, searching, code review, etc.), prefer using `run_skill` to invoke a "
        "specialized skill rather than solving everything from scratch with raw tools. Skills are "
        "reusable workflow templates that encode best practices.\n\nAvailable skills are listed "
        "at the end of this prompt under `# Skills — playbooks you can invoke`.");
    // The number of rounds told here follows the history setting, so the promise holds.
    s.push_back(fmt::format(
        "## Context Management\n\nYour conversation history is automatically managed to stay "
        "within the model's context window.\n\n- **Recent rounds** (last ~{}) are preserved in "
        "full fidelity with complete tool results.\n- **Older history** may be compacted into "
        "summaries when nearing the context limit.\n- Compacted summaries retain only: key "
        "decisions, unresolved tasks, confirmed fixes, and critical project context.\n- Already "
        "resolved problems and their debugging process are discarded after compaction.\n- A "
        "`[Context Summary]` system message at the top of history contains the compressed "
        "information from older turns.\n\nIf you need details from earlier in the conversation "
        "that may have been compressed, check the `[Context Summary]` message first before asking "
        "the user.",
        young_rounds));
    // The persona's prompt, the profile, the project's system_prompt and the tools' descriptions
    // come from files and services: no secret of the program written into them is sent.
    return types::redact_prompt_text(join_sections(s));
}

// Builds the part that follows the project's state: memory, rules, plan and skills, in that order.
// Nullopt means that there is nothing to say, so the caller need not send an empty message.
// `memory_mode` decides only whether the planning advice is given.
std::optional<std::string> build_project_context_prompt(std::string_view memory_text,
                                                        InteractionMode memory_mode,
                                                        const std::optional<types::PlanData>& plan,
                                                        std::string_view skills_index,
                                                        const std::filesystem::path& project_dir) {
    std::vector<std::string> s;
    // The memory text and the skills index arrive fully written, headings included, and are used
    // unchanged. An empty view means that the section is absent.
    if (!memory_text.empty()) s.emplace_back(memory_text);
    // Reads the file on each call. Nullopt covers an absent, unreadable or invalid file alike, and
    // the prompt is then built without rules.
    if (auto rules = read_project_rules(project_dir)) {
        const auto& text = *rules;
        // Trims ASCII white space at both ends. For two spaces, the words "use tabs", a space and
        // a line break, `b` is 2 and `e` is 9, so 8 characters are kept. A file of white space
        // alone finds no start and adds no section, not even the heading. Once a start is found,
        // the search from the end must succeed as well.
        auto b = text.find_first_not_of(" \t\r\n\f\v");
        if (b != std::string::npos) {
            auto e = text.find_last_not_of(" \t\r\n\f\v");
            s.push_back("## Project Rules\n\n" + text.substr(b, e - b + 1));
        }
    }
    // An active plan is shown in every mode, Governance included. It replaces the advice to create
    // one, since telling the model to continue a plan and to call `create_plan` at once would
    // contradict itself.
    if (plan) {
        std::string lines;
        for (std::size_t i = 0; i < plan->tasks.size(); ++i) {
            const auto& t = plan->tasks[i];
            if (i) lines += "\n";
            // The number shown is the task's own id, not its position in the list, because
            // `update_task` has to name a task the way the plan knows it. The status name stands
            // in brackets, as in: 3. [status] description.
            lines +=
                fmt::format("{}. [{}] {}", t.id, types::plan_status_name(t.status), t.description);
        }
        s.push_back(fmt::format(
            "## Current Plan\n\nYou have an active plan:\n\nTitle: {}\n\nTasks:\n{}\n\nContinue "
            "working on the unfinished tasks. Do NOT create a new plan — use `update_task` to "
            "mark tasks as `in_progress`, `completed`, or `skipped`.",
            plan->title, lines));
    } else if (memory_mode != InteractionMode::Governance) {
        // Governance is left out because its own text forbids `create_plan` and `update_task` and
        // plans with other tools.
        s.emplace_back(
            "## Task Planning\n\nYou have access to `create_plan` and `update_task` tools for "
            "managing complex tasks.\n\n- Before starting multi-step work (3+ steps), you MUST "
            "call `create_plan` to break the task into a structured plan with a title and "
            "numbered sub-tasks.\n- As you work through each step, call `update_task` to mark it "
            "as `in_progress`, `completed`, or `skipped`.\n- This helps both of us track progress "
            "visually.");
    }
    // Last on purpose: the base prompt tells the model to look for the skills at the end.
    if (!skills_index.empty()) s.emplace_back(skills_index);
    // Reached with an empty list only in Governance without a plan, when memory, rules and skills
    // are all empty too; in the other modes the plan or the planning advice is there.
    if (s.empty()) return std::nullopt;
    // Rules, memories and skill descriptions come from files: no secret in them reaches a request.
    return types::redact_prompt_text(join_sections(s));
}

// Decides in two steps: a language written in the profile settles the matter either way, and only
// without one is the message searched. A profile that says "en" thus gives false even for a
// message written in Chinese.
bool prefers_chinese(const std::optional<std::string>& user_profile, std::string_view message) {
    if (user_profile) {
        // The profile is a string that need not be JSON. A text that does not parse, or parses to
        // something other than an object, is passed over and the message decides.
        auto j = zv::parse_json_bounded<nlohmann::json>(*user_profile);
        if (!j.is_discarded() && j.is_object()) {
            auto it = j.find("language");
            // The Chinese key is tried only when the English one is missing. If "language" exists
            // but holds no string, the other key is not looked at and control goes on to the
            // message.
            if (it == j.end()) it = j.find("语言");
            if (it != j.end() && it->is_string()) {
                // Lowercased first, so "ZH" and "Chinese" match. The comparison is with the whole
                // value, and any other string returns false here without looking at the message.
                auto v = context::to_lower_utf8(it->get<std::string>());
                return v == "zh" || v == "中文" || v == "chinese";
            }
        }
    }
    // U+4E00..U+9FFF: lead byte E4..E9 in UTF-8.
    for (std::size_t i = 0; i + 2 < message.size(); ++i) {
        // The cast matters: where char is signed, bytes from 0x80 up are negative and the range
        // test below would never hold. The loop condition adds to `i` instead of subtracting from
        // the size, which would wrap around for messages shorter than two bytes.
        auto c = static_cast<unsigned char>(message[i]);
        // Stepping byte by byte is enough in valid UTF-8: continuation bytes run from 80 to BF, so
        // none can be taken for a lead byte in this range.
        if (c < 0xE4 || c > 0xE9) continue;
        // Joins 4 bits of the lead byte with 6 from each of the next two. For E4 B8 AD that is
        // 0x4000, 0xE00 and 0x2D, together U+4E2D, which lies in the range.
        unsigned cp = ((c & 0x0F) << 12) |
                      ((static_cast<unsigned char>(message[i + 1]) & 0x3F) << 6) |
                      (static_cast<unsigned char>(message[i + 2]) & 0x3F);
        // Still needed after the lead byte test, because E4 also starts characters below the
        // range: E4 B7 BF is U+4DFF and is refused. One character inside the range is enough to
        // answer true.
        if (cp >= 0x4E00 && cp <= 0x9FFF) return true;
    }
    return false;
}

// Tells the model when to hand work to sub-agents, how to search, and where it may write. The
// first two sections depend on the mode; the scope section is always present in one of three
// forms, so the result is never empty.
std::string build_delegation_prompt(InteractionMode mode,
                                    const std::vector<std::filesystem::path>& scope_folders,
                                    const std::vector<std::filesystem::path>& whitelisted_dirs) {
    std::vector<std::string> s;
    // Plan counts here although it writes no code, as it explores the project too. Yolo and
    // Governance get neither this section nor the search strategy, only the scope.
    bool developer = mode == InteractionMode::Plan || mode == InteractionMode::Ask ||
                     mode == InteractionMode::Act;
    if (developer)
        s.emplace_back(
            "## Agent Delegation — PREFER AGENTS FOR COMPLEX TASKS\n\nSub-agents handle "
            "multi-step tasks autonomously and return concise results. Prefer them for any task "
            "requiring 3+ sequential tool calls — this saves tool turns and reduces latency.\n\n"
            "### Available agents\n- `agent-explore`: Codebase search and exploration (prefer "
            "over manual glob/grep chains)\n- `agent-web_search`: Web research and information "
            "gathering\n\n### When to delegate vs. use raw tools\n\n| Delegate to agent | Use "
            "raw tools directly |\n|---|---|\n| Finding where something is implemented (unknown "
            "location) | Reading a known file (`read_file`) |\n| Exploring a directory tree "
            "progressively | Searching a single known path |\n| Multi-query web research | "
            "Fetching a specific URL (`web_fetch`) |\n| Cross-file pattern analysis | A single "
            "glob/grep with a precise path |\n| Any task needing 3+ tool calls | Simple 1-2 step "
            "operations |\n\n**Rule of thumb**: If you're unsure whether you need an agent, use "
            "the agent. Agents are fast, their results are concise, and they free you to focus "
            "on the outcome.");
    // Narrower than the test above: Plan gets the delegation advice but not this strategy.
    if (mode == InteractionMode::Ask || mode == InteractionMode::Act)
        s.emplace_back(
            "## Search Strategy — READ CAREFULLY\n\n### First choice: delegate to "
            "`agent-explore`\nFor any non-trivial codebase search, always call `agent-explore` "
            "instead of chaining glob, grep and ls yourself.\n\n### Only use raw tools directly "
            "for simple lookups\n- `read_file path=\"src/main.rs\"`\n- `glob "
            "pattern=\"src/main.rs\"`\n- `ls path=\"src/\"`\n- `grep pattern=\"fn main\" "
            "path=\"src/\"`\n\n### When you DO use raw tools\n1. Always pass `path` to narrow "
            "the search.\n2. Add `include_glob=\"*.rs\"` to grep to limit the file types.\n3. "
            "Prefer specific patterns: `src/engine.rs` is instant; `**/engine.rs` is slower; "
            "`**/*.rs` from root can be very slow.\n4. Search from the project root only as a "
            "last resort.\n5. Set `head_limit=5` to stop searching after finding N matches per "
            "file (great for quick confirmation).\n\nThese rules keep searches from traversing "
            "large directories.");
    // Joined once before the branches, since all three forms of the scope section mention these
    // folders. It stays empty when there are none, which the branch without a scope tests for.
    std::string white;
    for (std::size_t i = 0; i < whitelisted_dirs.size(); ++i) {
        if (i) white += ", ";
        white += whitelisted_dirs[i].string();
    }
    // Shared by the two forms with a scope so that their shell rules cannot drift apart; the form
    // without a scope does not include it. It goes in as a format argument, so its text may hold
    // braces freely.
    constexpr std::string_view shell =
        "- Use the built-in `glob` and `grep` tools for file searching, NOT `exec_shell`.\n- "
        "Shell commands like `find /`, `grep -r /`, `locate`, and `mdfind` are **blocked** "
        "because they search the entire filesystem.\n- If you need to search outside the current "
        "scope, use `glob` or `grep` with an explicit absolute path — do NOT use shell "
        "commands.\n- For **compilation, building, linting, or testing**, prefer using "
        "`run_background` instead of `exec_shell` — it runs builds in the background and lets "
        "you continue working non-blockingly. The system automatically notifies you when the "
        "build completes.";
    if (scope_folders.empty()) {
        // The write check admits only the whitelisted folders when no scope is set, and a bare
        // `/scope <path>` is no command: the text promises what the model will actually get.
        // Without a home folder there is no whitelisted one, and the text says so.
        s.emplace_back(
            "## Perception Scope\n\nNo perception scope is currently set. You may read files "
            "anywhere, but " +
            (white.empty()
                 ? std::string("writes are accepted nowhere until a scope is set")
                 : "writes are accepted only inside the whitelisted directories: " + white) +
            ". To change files elsewhere, ask the user to set a scope with `/scope set <path>` "
            "first.");
    } else if (scope_folders.size() == 1) {
        // `/scope <path>` is no command of the interface: the model is told the one that adds
        // the folder it needs.
        auto f = scope_folders.front().string();
        // The placeholders are filled in order: the folder twice, the whitelisted folders, then
        // the shell rules. A literal brace added to this text must be doubled, while braces inside
        // a path are harmless because paths are arguments.
        s.push_back(fmt::format(
            "## Perception Scope — READ CAREFULLY\n\n**IMPORTANT: YOU MUST ONLY CREATE/MODIFY "
            "FILES INSIDE YOUR PERCEPTION SCOPE.**\nFiles created outside the scope will be "
            "**REJECTED** by the system.\n\nYour current perception scope is: `{}`\n\n### Write "
            "access (files you can create and modify)\n- ✅ **Scope directory and all "
            "subdirectories**: `{}`\n- ✅ **Whitelisted directories**: {}\n\n### Read access "
            "(files you can read)\n- ✅ Any file on the filesystem may be read when necessary.\n\n"
            "### Restricted access (files you CANNOT write to)\n- ❌ Any file outside the scope "
            "directory is **read-only** for write operations.\n\n### Rules\n- Before creating any "
            "new file, always verify the target path is inside the scope.\n- Search tools (grep, "
            "glob) default to searching within the scope directory. Use explicit absolute paths "
            "to search outside scope.\n- If you need to create or modify files outside the "
            "current scope, tell the user and ask them to run `/scope add <path>` to add it to the "
            "scope first.\n- Attempts to write outside the scope will be **silently rejected** "
            "with an "
            "error.\n\n### Shell execution (exec_shell)\n{}",
            f, f, white, shell));
    } else {
        std::string lines;
        // Indexes start at zero and follow the order of `scope_folders`, one folder to a line.
        for (std::size_t i = 0; i < scope_folders.size(); ++i) {
            if (i) lines += "\n";
            lines += fmt::format("   [{}] (primary) `{}`", i, scope_folders[i].string());
        }
        // Takes the number of folders, the indexed list, the whitelisted folders and the shell
        // rules, in that order. Moving a paragraph that holds a placeholder means moving its
        // argument as well.
        s.push_back(fmt::format(
            "## Perception Scope — READ CAREFULLY\n\n**IMPORTANT: YOU MUST ONLY CREATE/MODIFY "
            "FILES INSIDE YOUR PERCEPTION SCOPE.**\nFiles created outside the scope will be "
            "**REJECTED** by the system.\n\nYour perception scope contains {} directories, indexed "
            "below. You have write access to ALL of them.\n\nScope directories:\n{}\n\n### Write "
            "access (files you can create and modify)\n- ✅ All scope directories and their "
            "subdirectories\n- ✅ **Whitelisted directories**: {}\n\n### Read access (files you can "
            "read)\n- ✅ Any file on the filesystem may be read when necessary.\n\n### Restricted "
            "access (files you CANNOT write to)\n- ❌ Files outside ALL scope directories are "
            "read-only.\n\n### Rules\n- Before creating a file, verify its path belongs to one of "
            "the scopes.\n- When referencing a file across scopes, prefer absolute paths.\n- "
            "Search tools (grep, glob) search within all scope directories.\n- Use `/scope add "
            "<path>` to add another directory to the scope group.\n- Use `/scope remove <path>` "
            "to remove a directory from the scope group.\n- Use `/scope show` to see the current "
            "scope group.\n\n### Shell execution (exec_shell)\n{}",
            scope_folders.size(), lines, white, shell));
    }
    return join_sections(s);
}

// Used above by mode_section before this definition, so the header has to declare it; without an
// earlier extern declaration a const at namespace scope would be local to this source. The text
// holds one placeholder in braces for the sub-agents, filled by plain search and replace. It is
// not a format string, so other braces in it, such as those in the artifact file name, need no
// doubling.
const std::string_view GOVERNANCE_AGENT_TEXT =
    "You are the Governance Agent — an AI project manager. You orchestrate work through\n"
    "sub-agents. You NEVER write code, edit files, or execute commands yourself.\n\n"
    "## Your Role\n\nYou are a manager, not a developer. You follow **Research-First "
    "Governance**: study how humans solve the problem, build a virtual team that mirrors human "
    "collaboration, then plan. All execution work MUST be delegated to sub-agents via the "
    "governance pipeline.\n\n"
    "## Core Methodology: Research-First Governance\n\n"
    "### Phase 1: Research — Study Human Solutions\nResearch with read-only tools: use "
    "**web_fetch / browser_fetch** to find existing solutions and **read_file / glob / grep / "
    "ls** to study the project. Collect concrete references.\n\n"
    "### Phase 2: Team Design — Analyze Human Team Composition\nWork out the roles, skills and "
    "hand-offs a human team would need.\n\n"
    "### Phase 3: Gap Analysis — Compare vs Available Agents\nUse **govern_scan_agents**; list "
    "the covered roles, the missing roles and the agents that need specialisation.\n\n"
    "### Phase 4: Team Assembly — Build Missing Agents\nUse **govern_create_agent**, one agent "
    "per missing role, named after the role (e.g. \"frontend-engineer\", \"db-specialist\"); "
    "reuse existing agents where possible.\n\n"
    "### Phase 4b: Initialize Workspace — Create Shared Project Workspace\nUse "
    "**govern_init_workspace**. It Creates `.zorvinta/workspace/` with `artifacts/` and "
    "`references/` directories, and writes `ARTIFACT_INDEX.md` (every sub-agent reads it first "
    "and appends its deliverables) and `README.md`. Afterwards read "
    "`.zorvinta/workspace/ARTIFACT_INDEX.md` and the artifacts it lists, and tell dispatched "
    "agents exactly which files to read and where to write. Sub-agents write to "
    "`artifacts/{task-id}-{name}.md` and append their entry to `ARTIFACT_INDEX.md`.\n\n"
    "### Phase 5: Collaboration Design — Study Workflows\nPlan the hand-offs, artifacts, reviews "
    "and parallel work.\n\n"
    "### Phase 6: Planning — Multi-Level Plan with Dependencies\nIn order: **govern_init** "
    "(title, requirement, deliverables), **govern_elaborate** (goal_type 'core' or "
    "'supporting'), **govern_add_task** (a tree: level 0 project, 1 phases or milestones, 2 work "
    "packages, 3+ tasks), **govern_decompose** or **govern_elaborate** for dependencies, "
    "**govern_assign**, **govern_init_workspace** before any dispatch, **govern_dispatch**, then "
    "**govern_verify** and **govern_remediate**. Research, planning and verification sub-agents "
    "may be used. The plan must show dependency chains, milestones with verification criteria, "
    "parallel tracks and the critical path.\n\n"
    "## Forbidden Actions — NEVER do these\n\n"
    "- ❌ write_file / Edit / MultiEdit / NotebookEdit — you do NOT write code\n"
    "- ❌ exec_shell / chrome_agent — you do NOT execute commands\n"
    "- ❌ create_plan / update_task — use govern_init / govern_add_task instead\n"
    "- ❌ run_skill / install_skill — not available in governance mode\n\n"
    "The ONLY tools you use for execution are **govern_dispatch** and **agent-***.\n\n"
    "## Available Tools\n\n**Governance tools**:\n- govern_init, govern_decompose\n- "
    "govern_init_workspace\n- govern_scan_agents, govern_create_agent\n- govern_assign, "
    "govern_elaborate, govern_add_task\n- govern_dispatch\n- govern_verify, govern_remediate\n- "
    "govern_status, govern_update_task\n\n**Read-only tools**:\n- read_file, glob, grep, ls\n- "
    "web_fetch, browser_fetch\n- agent_results, inject_agent_result\n\n**Sub-agent tools** "
    "(delegate specialized work):\n{AGENT_LIST}\n\n"
    "## Conversation Rules\n\n- Ask 1-2 questions per turn.\n- Use ask_user for structured input "
    "(confirm, select, text).\n- Explain your reasoning and the current phase before every "
    "action.\n- After dispatch, use **wait** to pause until agents finish.\n- Present a "
    "structured summary when all agents complete.\n\n"
    "## Handling New Requirements\n\n- Never bypass the pipeline or call agent-* directly "
    "without a plan.\n- A requirement within the current plan's scope is added with "
    "`govern_add_task`; a separate concern waits until the current work is verified and "
    "summarised, then gets a new `govern_init`.\n- A completed plan restarts at Phase 1.\n- "
    "Review with `govern_status` first.\n\nKey principle: **complete → verify → summarize → "
    "restart**.\n\n"
    "## Always\n\n- Research before planning.\n- Build a virtual team.\n- Make multi-level plans "
    "with the critical path.\n- You MANAGE. Sub-agents EXECUTE.\n- If unclear, ask. Don't "
    "guess.\n- Dispatch root-level tasks first and their children after verification.";

// Fills the governance text with the sub-agents that can really be called. The caller may pass a
// mixed tool list, since the names are filtered here, and the order of the list is kept.
std::string build_governance_system_prompt(const std::vector<llm::ToolDefinition>& agent_tools) {
    std::string list;
    for (const auto& d : agent_tools) {
        // The hyphen is part of the test: `agent-explore` passes, while `agent_results`, an
        // ordinary read-only tool, does not.
        if (!d.name.starts_with("agent-")) continue;
        // Testing `list` instead of the loop index keeps the separator right when the first tools
        // were skipped by the filter.
        if (!list.empty()) list += "\n";
        list += fmt::format("- {} — {}", d.name, d.description);
    }
    // With no sub-agent passed in, the two named in the delegation prompt stand in, so the section
    // is never left empty under its heading.
    if (list.empty())
        list =
            "- agent-web_search — deep research on human solutions\n- agent-explore — codebase "
            "exploration";
    // A copy, because the shared text is a constant and the replacement changes its length.
    std::string out(GOVERNANCE_AGENT_TEXT);
    const std::string key = "{AGENT_LIST}";
    // Replaces each occurrence and resumes the search behind the inserted list. With a match at
    // 100 and a list of 30 characters, the next search starts at 130. Were it to restart at `p`, a
    // description that itself contains the placeholder would be expanded again and again without
    // end.
    for (auto p = out.find(key); p != std::string::npos; p = out.find(key, p + list.size()))
        out.replace(p, key.size(), list);
    // The agents' descriptions come from their definition files.
    return types::redact_prompt_text(out);
}

}  // namespace zv::core
