// inject_agent_result: lookup, checks and the reference count under one holding of the lock.
#include "tools/agents/inject_agent_result.hpp"

#include <fmt/format.h>

#include "types/agent_results.hpp"

namespace zv::tools {

// Hands over the stored output of one sub-agent result, chosen by its number, and counts that use.
// The number is checked first, without the lock; then lookup, state checks, counting and
// formatting run in one callback under the store's lock. Each refusal returns before the count
// changes, so only a successful injection makes a result count as used.
std::string InjectAgentResultTool::description() const {
    return "Inject the full output of a previously-completed sub-agent into the conversation. Use "
           "this after calling agent_results to identify a useful result. The injected content "
           "becomes visible to you in the transcript, formatted as a clearly delimited block with "
           "the agent name and result number. Required parameter: resultNum (integer) \xE2\x80\x94 "
           "the result number from the agent_results list.";
}

// The schema sets no minimum, so a negative number fits it and is turned away in execute.
nlohmann::json InjectAgentResultTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"resultNum",
               {{"type", "integer"},
                {"description",
                 "The numeric identifier of the agent result to inject, as shown by "
                 "agent_results (e.g. [#3])."}}}}},
            {"required", {"resultNum"}},
            {"additionalProperties", false}};
}

ToolResult InjectAgentResultTool::execute(nlohmann::json args, const CancelFlag&) const {
    // Only a plain non-negative integer: 3.0, "3" and -1 are refused.
    const nlohmann::json* v = nullptr;
    if (args.is_object())
        if (auto it = args.find("resultNum"); it != args.end()) v = &*it;
    // A JSON integer may be held as signed or unsigned. The unsigned form cannot be negative; the
    // signed form is compared with zero first, because converting -1 to the unsigned type below
    // would give a huge number.
    if (!v || !(v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)))
        return err(ToolError::invalid_input(
            "missing or invalid required field 'resultNum' (must be an integer)"));
    auto num = v->get<std::uint64_t>();
    // The return type is spelled out because the branches return errors and plain strings, which
    // would not deduce to one type.
    return store_->with([&](types::AgentResultStore& s) -> ToolResult {
        auto r = s.get(num);
        if (!r)
            return err(ToolError::invalid_input(
                fmt::format("no agent result found with resultNum={}", num)));
        // Tested before the output, so an unfinished agent gets the advice to wait and not the
        // message about having no output.
        if (r->status == types::kAgentRunning)
            return err(
                ToolError::invalid_input(fmt::format("agent result #{} ({}) is still running "
                                                     "\xE2\x80\x94 wait for it to complete before "
                                                     "injecting",
                                                     num, r->agent_name)));
        if (!r->output)
            return err(ToolError::execution(fmt::format(
                "agent result #{} ({}) has no output (status={})", num, r->agent_name, r->status)));
        // Placed after the last check: counting earlier would raise the reference count of a
        // result whose text was never handed over, and query_unused would then skip it.
        s.add_reference(num);
        // The space after each escaped run matters: a hex escape takes in every hex digit that
        // follows, so the A of Agent or the E of End would otherwise join it.
        auto block = fmt::format(
            "\xE2\x94\x80\xE2\x94\x80 Agent '{}' [#{}] \xE2\x94\x80\xE2\x94\x80\n{}\n"
            "\xE2\x94\x80\xE2\x94\x80 End \xE2\x94\x80\xE2\x94\x80\n",
            r->agent_name, num, *r->output);
        return fmt::format(
            "Successfully injected result #{} from agent '{}' into the transcript.\n\n{}", num,
            r->agent_name, block);
    });
}

}  // namespace zv::tools
