// agent_results: one listing under the store's lock, then the stamp.
#include "tools/agents/agent_results.hpp"

#include <fmt/format.h>

#include "types/agent_results.hpp"

namespace zv::tools {
namespace {

// Answers a query over the shared store of sub-agent results with a plain text listing. The
// execute method reads three flags, takes the matching rows and stamps the store in one locked
// step, then formats the rows outside that step. A flag counts only when it is a JSON true, so a
// missing key, the text "true" or the number 1 leaves that filter off.
bool flag(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

// At most 120 bytes: longer inputs keep 117 bytes (whole characters) and "...".
std::string summary(const std::string& input) {
    if (input.size() <= 120) return input;
    // 117 bytes plus three dots make the limit of 120. Stepping back over UTF-8 continuation bytes
    // avoids splitting a character: if a three-byte character starts at byte 115, cut moves from
    // 117 to 115 and the result is 118 bytes.
    std::size_t cut = 117;
    while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) --cut;
    return input.substr(0, cut) + "...";
}

}  // namespace

std::string AgentResultsTool::description() const {
    return "Query the cache of sub-agent execution results. Use this to check what background "
           "agents have produced before deciding whether to inject their output. Accepts three "
           "optional boolean flags: query_available (completed/error only), query_unused (not "
           "yet referenced), query_new (since last call). Returns a formatted list of matching "
           "results with their resultNum, agent name, input summary, status, and reference "
           "count.";
}

nlohmann::json AgentResultsTool::input_schema() const {
    auto prop = [](const char* d) {
        return nlohmann::json{{"type", "boolean"}, {"description", d}};
    };
    // There is no required list, so an empty object is a valid call and lists everything.
    return {{"type", "object"},
            {"additionalProperties", false},
            {"properties",
             {{"query_available",
               prop("If true, only return results with status 'completed' or 'error' (skip "
                    "'running'). Default: false.")},
              {"query_unused", prop("If true, only return results that have not yet been injected "
                                    "(referenceCount == 0). Default: false.")},
              {"query_new", prop("If true, only return results created after your last call to "
                                 "agent_results. Default: false.")}}}};
}

ToolResult AgentResultsTool::execute(nlohmann::json args, const CancelFlag&) const {
    bool available = flag(args, "query_available");
    bool unused = flag(args, "query_unused");
    bool fresh = flag(args, "query_new");
    // The listing must come before touch: stamping first would leave query_new comparing against
    // this very call. Both run under one lock, so no result can slip in between them and be missed
    // by the next query.
    auto rows = store_->with([&](types::AgentResultStore& s) {
        auto r = s.list(available, unused, fresh);
        s.touch();
        return r;
    });
    // The stamp has already been set here, so a query that finds nothing still moves the starting
    // point for query_new.
    if (rows.empty()) return std::string("No matching agent results found in the cache.");
    std::vector<std::string> parts;
    if (available) parts.push_back("available");
    if (unused) parts.push_back("unused");
    if (fresh) parts.push_back("new");
    // With query_available and query_new set the label reads available + new; with no flag it
    // reads all.
    std::string label = parts.empty() ? "all" : fmt::format("{}", fmt::join(parts, " + "));
    std::string out = fmt::format("{} agent result(s) in cache ({})\n", rows.size(), label);
    for (const auto& r : rows)
        out += fmt::format("\n[#{}] {} \xE2\x80\x94 {} | refs: {} | {}", r.result_num, r.agent_name,
                           r.status, r.reference_count, summary(r.input));
    out +=
        "\n\nTo use a result, call inject_agent_result with the resultNum (e.g. "
        "inject_agent_result(resultNum=3)).";
    return out;
}

}  // namespace zv::tools
