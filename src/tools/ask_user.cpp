// ask_user: argument checks in the order the engine relies on, then the fixed notice.
#include "tools/ask_user.hpp"

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace zv::tools {
using nlohmann::json;

namespace {

// A soft limit, in code points: execute logs a warning above it and does not refuse the call, so a
// question of 501 characters still passes.
constexpr std::size_t RECOMMENDED_QUESTION_CHARS = 500;

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. The sign ≤
// takes three bytes and counts as 1. Nothing is validated, so ill-formed text yields some count
// and no failure.
std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

// The blocking promised here is the engine's part; execute itself returns at once.
std::string AskUserTool::description() const {
    return "Call this tool when the model needs off-band information from the user "
           "(requirements, preferences, bug details, design choices, etc.). This tool blocks the "
           "current workflow and waits for the user to respond. Use cases: confirming user "
           "preferences during requirements discussion, getting reproduction steps during bug "
           "investigation, choosing among design alternatives, etc. This tool can surface "
           "information that only the user knows, enabling more accurate decision-making.";
}

// nlohmann reads a braced list as an object when all its items are pairs starting with a string,
// and as an array otherwise. The double braces around the type of `items` therefore matter: with
// single ones it would become the array ["type", "string"]. That `choices` is needed for one
// question type is told in its description and enforced by execute.
json AskUserTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"question",
               {{"type", "string"},
                {"description",
                 "The question to ask the user. Should be clear, specific, and easy to understand. "
                 "Avoid vague phrasing. Recommended ≤ 500 characters."}}},
              {"question_type",
               {{"type", "string"},
                {"enum", {"text", "choice", "confirm"}},
                {"description",
                 "Question type: 'text' for free-text input; 'choice' for single-select (requires "
                 "choices array); 'confirm' for yes/no confirmation"}}},
              {"choices",
               {{"type", "array"},
                {"items", {{"type", "string"}}},
                {"description",
                 "Required when question_type is 'choice'. Provide 2-5 options for the user to "
                 "choose from."}}},
              {"context",
               {{"type", "string"},
                {"description",
                 "(Optional) Provide background context to help the user understand why the model "
                 "needs this information. Example: 'To choose the optimal caching strategy, I need "
                 "to understand the deployment environment.'"}}}}},
            {"required", {"question", "question_type"}}};
}

// The first failed check decides the error: question, then its type, then the choices. A call that
// passes them all gets the fixed notice as an ordinary result, not through err.
ToolResult AskUserTool::execute(json args, const CancelFlag&) const {
    // contains has to run before operator[], which on a mutable json would insert the missing key
    // as null. An empty question is still a string and passes.
    if (!args.is_object() || !args.contains("question") || !args["question"].is_string())
        return err(ToolError::invalid_input("Missing required parameter 'question'"));
    if (!args.contains("question_type") || !args["question_type"].is_string())
        return err(ToolError::invalid_input(
            "Missing required parameter 'question_type' (valid values: text, choice, confirm)"));
    const auto type = args["question_type"].get<std::string>();
    if (type != "text" && type != "choice" && type != "confirm")
        return err(ToolError::invalid_input(fmt::format(
            "Unsupported question_type: '{}' (valid values: text, choice, confirm)", type)));
    // For the other two types a `choices` member is not looked at, whatever it holds.
    if (type == "choice") {
        auto it = args.find("choices");
        if (it == args.end() || !it->is_array())
            return err(ToolError::invalid_input(
                "'choices' array is required when question_type is 'choice'"));
        // Lists of 2 and 5 pass, 1 and 6 do not. The size is checked before the items, so six
        // numbers are refused for their count.
        if (it->size() < 2 || it->size() > 5)
            return err(ToolError::invalid_input(
                fmt::format("'choices' array must contain 2-5 items, got {}. Use 'confirm' type "
                            "for fewer than 2 options.",
                            it->size())));
        // The index in the message counts from zero: ["a", 3] is refused as choices[1].
        for (std::size_t i = 0; i < it->size(); ++i)
            if (!(*it)[i].is_string())
                return err(
                    ToolError::invalid_input(fmt::format("choices[{}] must be a string type", i)));
    }
    auto& log = zv::log::get("zorvinta_tools::ask_user");
    // get_ref avoids copying the question; it would throw on another type, which the first check
    // has ruled out.
    auto chars = count_chars(args["question"].get_ref<const std::string&>());
    if (chars > RECOMMENDED_QUESTION_CHARS)
        log.warn("ask_user: question is {} chars (recommended ≤ 500)", chars);
    log.warn("ask_user: tool called directly without engine interception — this should not happen");
    return std::string(ASK_USER_NOT_INTERCEPTED);
}

}  // namespace zv::tools
