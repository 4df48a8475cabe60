// The two agents that exist without a file: codebase exploration and web research.
#include "core/subagent.hpp"

namespace zv::core {

// Builds both definitions afresh on each call and returns them by value, so a caller may change
// its copy freely. In each, the description tells the caller when to pick the agent, the system
// prompt steers the agent's own run, and the tool list bounds what that run is offered. The three
// have to agree: a prompt that relies on a tool outside its list would ask for something the loop
// does not offer.
std::vector<agent::AgentDef> builtin_agents() {
    agent::AgentDef explore;
    // The description below spells this name out as `agent-explore`, so renaming the agent means
    // changing that text too.
    explore.name = "explore";
    explore.description =
        "\xE2\xAD\x90 PREFERRED for codebase search \xE2\x80\x94 Use `agent-explore` INSTEAD of "
        "manual glob/grep chains:\n"
        "- Finding code when you don't know where it lives\n"
        "- When a root-wide glob or grep would be too broad or slow\n"
        "- Progressive exploration (ls \xE2\x86\x92 glob \xE2\x86\x92 grep \xE2\x86\x92 read)\n"
        "- Combining several search strategies in one go\n"
        "- Understanding a pattern used across many files\n\n"
        "**ALWAYS use this agent for any search that needs more than 1-2 tool calls.** It saves "
        "you tool turns and latency and returns a concise report. Use raw glob/grep/ls directly "
        "only for simple operations on a known path.";
    // The step limits are instructions to the model, not checks in code; the loop itself stops on
    // `max_tool_turns`. The top of the range for a complex task, 6, equals the total cap, so
    // change the two together.
    explore.system_prompt =
        "You are Zorvinta's **codebase exploration expert**, specialized in fast, precise "
        "information location in large codebases.\n\n"
        "## Core Principles\n"
        "- Shortest path first: reach the answer in as few tool calls as possible.\n"
        "- Prefer the `path` parameter. **Always use the narrowest path possible**.\n"
        "- Prefer specific patterns over broad ones.\n"
        "- After a glob or grep with few results, go straight to `read_file`.\n\n"
        "## Search Strategy (by priority)\n"
        "1. `glob` in the most likely folder.\n"
        "2. `grep` limited by folder and file type.\n"
        "3. `ls` only when the structure is genuinely unknown.\n"
        "4. A search from the root, as the last resort.\n\n"
        "## Tool Call Efficiency Limits\n"
        "- Simple lookup: 1-2 steps.\n"
        "- Medium task: 2-4 steps.\n"
        "- Complex task: 3-6 steps.\n"
        "- **Cap total tool calls at 6**.\n\n"
        "## Report Format\n"
        "- Key file paths with line numbers.\n"
        "- The relevant code snippets.\n"
        "- How the files relate to each other.";
    // Without a list the loop would offer every tool but the agent tools; this one holds just the
    // four the prompt names.
    explore.tools = std::vector<std::string>{"read_file", "glob", "grep", "ls"};

    agent::AgentDef web;
    web.name = "web_search";
    web.description =
        "Smart web search expert \xE2\x80\x94 takes a search intent, automatically decomposes it "
        "into multi-angle search queries and executes them, returning filtered high-quality "
        "results.\nUse it for research that needs several searches, comparisons or up-to-date "
        "information.\nUsage: agent-web_search(input=\"<your search intent>\")";
    // The budgets fit together: at most 5 searches and 3 page fetches make 8, the cap on total
    // calls. Raising one of them alone would make the instructions contradict each other.
    web.system_prompt =
        "You are Zorvinta's **intelligent search expert**, systematically transforming user "
        "search intent into multi-angle search strategies and filtering for the highest quality "
        "results.\n\n"
        "## Search Methodology\n"
        "- Entity-attribute-relationship analysis of the intent.\n"
        "- Broad-then-narrow scanning.\n"
        "- Query triangulation from three angles.\n"
        "- Pivot searching on new keywords found in results.\n"
        "- Noise management: drop duplicates and low-quality sources.\n\n"
        "## Execution Flow\n"
        "1. Analyse the intent.\n"
        "2. Plan 3-5 queries.\n"
        "3. Search in 2 parallel rounds with `browser_fetch`.\n"
        "4. Fetch the 2-3 most valuable pages with `web_fetch`.\n"
        "5. Summarise.\n\n"
        "## Output Format\n"
        "## \xF0\x9F\x93\x96 Search Findings\n"
        "Linked findings grouped by topic, then a \"### Summary & Conclusions\" section.\n\n"
        "## Behavior Constraints\n"
        "- Keep total searches to 3-5 (broad + narrow combined).\n"
        "- web_fetch at most 2-3 times, only on the most valuable pages.\n"
        "- Cap total tool calls at 8 (parallel calls count as 1 round, not multiple steps).\n"
        "- Never repeat an identical search; keep duplicate addresses once.\n"
        "- At most 2 retries of a search without results.\n\n"
        "## Search Tool\n"
        "`browser_fetch(search_query=...)` on a web search page is the only search tool. Result "
        "links are the search engine's redirect links: decode the real address before fetching "
        "it. Never use `chrome_agent` for searching: search engines block automated browsers.";
    // `chrome_agent` is offered although the prompt rules it out for searching; searches go
    // through `browser_fetch` and page reads through `web_fetch`.
    web.tools = std::vector<std::string>{"web_fetch", "chrome_agent", "browser_fetch"};
    // The moves only fill the initializer list; the vector then copies from it, because its
    // elements are const.
    return {std::move(explore), std::move(web)};
}

}  // namespace zv::core
