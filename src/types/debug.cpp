// The debug form of every event, command, carried record and set: a table of kinds and their
// fields, printed through a handful of helpers.
#include "types/debug.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/known_secrets.hpp"

namespace zv::types {

// ---- DebugOut ----

void DebugOut::begin(std::string_view name) {
    out_ += name;
    // One flag per open record, the innermost last, so a nested record does not disturb the commas
    // of the one around it. Each begin needs its own end.
    has_field_.push_back(false);
}

void DebugOut::field(std::string_view name) {
    // The first field opens the brace and later ones add a comma, which gives "Wait {
    // duration_secs: 5, reason: … }".
    out_ += has_field_.back() ? ", " : " { ";
    has_field_.back() = true;
    out_ += name;
    out_ += ": ";
}

void DebugOut::end() {
    // A record that got no field has no brace to close and prints as its bare name.
    if (has_field_.back()) out_ += " }";
    has_field_.pop_back();
}

// The form with parentheses, as in "Bool(true)". It pushes no flag, so it is closed with close();
// an end() here would pop the flag of the record around it.
void DebugOut::open(std::string_view name) {
    out_ += name;
    out_ += '(';
}

namespace {

// Control, format, private-use, unassigned and separator characters other than the blank are
// not printable; combining marks (Grapheme_Extend) are escaped so they cannot attach to a quote.
bool needs_unicode_escape(utf8proc_int32_t c) {
    const auto* p = utf8proc_get_property(c);
    switch (p->category) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        case UTF8PROC_CATEGORY_ZS:
            return c != ' ';
        default:
            break;
    }
    // Grapheme break class Extend is Grapheme_Extend plus the emoji skin-tone modifiers.
    return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND && !(c >= 0x1F3FB && c <= 0x1F3FF);
}

void append_hex_escape(std::string& out, std::uint32_t c) {
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, c, 16);
    out += "\\u{";
    out.append(buf, end);
    out += '}';
}

}  // namespace

// Writes the text in quotes, one code point at a time, with quotes, backslashes and unprintable
// characters escaped. A line break in the text therefore never breaks the line of output.
void DebugOut::text(std::string_view s) {
    out_ += '"';
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t i = 0;
    const auto n = static_cast<utf8proc_ssize_t>(s.size());
    while (i < n) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t len = utf8proc_iterate(bytes + i, n - i, &c);
        if (len <= 0) {
            // Invalid UTF-8 cannot be shown as itself; the replacement character marks it.
            out_ += "\xEF\xBF\xBD";
            // One byte at a time, so that valid text right after a bad byte is still decoded.
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case '\t':
                out_ += "\\t";
                break;
            case '\r':
                out_ += "\\r";
                break;
            case '\n':
                out_ += "\\n";
                break;
            case 0:
                out_ += "\\0";
                break;
            default:
                if (needs_unicode_escape(c)) {
                    append_hex_escape(out_, static_cast<std::uint32_t>(c));
                } else {
                    // Copied from the source by its byte length, so a printable character longer
                    // than one byte goes out whole.
                    out_.append(s.data() + i, static_cast<std::size_t>(len));
                }
        }
        i += len;
    }
    out_ += '"';
}

void DebugOut::signed_int(std::int64_t v) {
    out_ += std::to_string(v);
}
void DebugOut::unsigned_int(std::uint64_t v) {
    out_ += std::to_string(v);
}

void DebugOut::f64(double v) {
    // Settled before the range test below, since neither NaN nor an infinity has digits to print.
    if (std::isnan(v)) {
        out_ += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out_ += v < 0 ? "-inf" : "inf";
        return;
    }
    // The fixed form is used only between 1e-4 and 1e16, where the shortest digits stay far below
    // 64 characters, so `ec` is not read.
    char buf[64];
    const double mag = std::fabs(v);
    // Zero is named apart because it lies below the lower bound. Negative zero keeps its sign and
    // prints as "-0.0".
    if (mag == 0 || (mag >= 1e-4 && mag < 1e16)) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string_view s(buf, static_cast<std::size_t>(end - buf));
        out_ += s;
        // The shortest form of a whole number has no point. Adding ".0" makes 5 print as "5.0", so
        // it cannot be taken for an integer.
        if (s.find('.') == std::string_view::npos) out_ += ".0";
        return;
    }
    // Scientific with the shortest digits, written 2.5e-5 rather than 2.5e-05.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(end - buf));
    // to_chars writes the exponent with a sign and at least two digits, so the number is split
    // after the "e" and only the exponent is rewritten.
    auto e = s.find('e');
    out_ += s.substr(0, e + 1);
    std::string_view exp = s.substr(e + 1);
    // A minus is kept and a plus is dropped: 1e+16 comes out as "1e16". The zeros are stripped
    // after the sign, and at least one digit is left.
    if (!exp.empty() && exp[0] == '-') {
        out_ += '-';
        exp.remove_prefix(1);
    } else if (!exp.empty() && exp[0] == '+') {
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out_ += exp;
}

void DebugOut::duration(std::chrono::nanoseconds d) {
    auto ns = d.count();
    // The sign is written first and the rest works on the magnitude, so a unit is chosen the same
    // way for negative spans.
    if (ns < 0) {
        out_ += '-';
        ns = -ns;
    }
    struct Unit {
        std::int64_t size;
        const char* name;
    };
    // Ordered from largest to smallest, because the loop takes the first unit that fits.
    static constexpr Unit kUnits[] = {
        {1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\xC2\xB5s"}, {1, "ns"}};
    for (const auto& u : kUnits) {
        // The test for size 1 lets zero through at the last unit, where it prints as "0ns".
        if (ns >= u.size || u.size == 1) {
            out_ += std::to_string(ns / u.size);
            if (auto frac = ns % u.size; frac != 0) {
                std::string digits = std::to_string(frac);
                // The remainder loses its leading zeros when turned into text, so they are put
                // back up to the unit's width. For 1,050,000 ns the unit is ms and the remainder
                // 50000; padded to six digits it is "050000", stripped it is "05", and the result
                // is "1.05ms".
                digits.insert(0, std::to_string(u.size).size() - 1 - digits.size(), '0');
                while (!digits.empty() && digits.back() == '0') digits.pop_back();
                out_ += '.';
                out_ += digits;
            }
            out_ += u.name;
            return;
        }
    }
}

// ---- Generic pieces ----

void debug_write(DebugOut& o, std::chrono::steady_clock::time_point t) {
    // A monotonic reading has no calendar meaning; its offset from the clock's origin is stable.
    o.begin("Instant");
    o.field("since_origin");
    o.duration(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()));
    o.end();
}

namespace {

// `texts` holds the numbers as the source wrote them, by JSON pointer; `at` is this value's
// pointer, kept only while there are texts to look up.
void write_json(DebugOut& o, const nlohmann::json& j, const JsonValue::NumberTexts* texts,
                std::string& at) {
    // Each value is tagged with its kind, so the text "1" and the number 1 stay apart: {"a":[1]}
    // prints as Object {"a": Array [Number(1)]}.
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            o.raw("Null");
            return;
        case nlohmann::json::value_t::boolean:
            o.open("Bool");
            o.boolean(j.get<bool>());
            o.close();
            return;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            o.open("Number");
            // The source's own spelling is preferred, since dump() writes the parsed value and
            // would turn 1.50 into 1.5. With no texts, `it` is a placeholder that is never read,
            // because `texts` is tested before it.
            if (auto it = texts ? texts->find(at) : JsonValue::NumberTexts::const_iterator();
                texts && it != texts->end())
                o.raw(it->second);
            else
                o.raw(j.dump());
            o.close();
            return;
        case nlohmann::json::value_t::string:
            o.open("String");
            o.text(j.get_ref<const std::string&>());
            o.close();
            return;
        case nlohmann::json::value_t::array: {
            o.raw("Array [");
            bool first = true;
            std::size_t index = 0;
            for (const auto& e : j) {
                if (!first) o.raw(", ");
                first = false;
                // The whole walk shares one pointer string. It grows by one token for the child
                // and is cut back to this length afterwards: "/a" becomes "/a/0" and then "/a"
                // again. Without the cut, the next child would be looked up under its sibling.
                const auto size = at.size();
                // The index advances only when there are texts, as nothing else uses it.
                if (texts) at += "/" + std::to_string(index++);
                write_json(o, e, texts, at);
                at.resize(size);
            }
            o.raw("]");
            return;
        }
        case nlohmann::json::value_t::object: {
            o.raw("Object {");
            bool first = true;
            for (const auto& [k, v] : j.items()) {
                if (!first) o.raw(", ");
                first = false;
                o.text(k);
                o.raw(": ");
                const auto size = at.size();
                // A key may itself hold a "/", which separates tokens in a JSON pointer, so it
                // passes through json_pointer_token before it is joined.
                if (texts) at += "/" + json_pointer_token(k);
                write_json(o, v, texts, at);
                at.resize(size);
            }
            o.raw("}");
            return;
        }
        case nlohmann::json::value_t::binary:
            // Only the kind is shown; the bytes are not printed.
            o.raw("Binary");
            return;
    }
}

}  // namespace

void debug_write(DebugOut& o, const JsonValue& v) {
    std::string at;
    // The walk starts at the whole value, whose pointer has no tokens yet.
    write_json(o, v.get(), v.number_texts(), at);
}

// ---- Sets ----

namespace {
template <std::size_t N, class E>
void write_member(DebugOut& o, const std::array<std::string_view, N>& names, E v) {
    // A negative value becomes a very large index in this cast, so it fails the range check below
    // and prints as "Unknown", like one past the last name.
    auto i = static_cast<std::size_t>(v);
    o.raw(i < N ? names[i] : std::string_view("Unknown"));
}
}  // namespace

// Defines the debug form of one enumeration from its names. They are matched by number, so a list
// must follow the enumerators in order, starting from 0. The names are used twice in the array,
// once to count them and once to fill it.
#define ZV_DBG_SET(T, ...)                                                                      \
    void debug_write(DebugOut& o, T v) {                                                        \
        static constexpr std::array<std::string_view, std::size({__VA_ARGS__})> k{__VA_ARGS__}; \
        write_member(o, k, v);                                                                  \
    }

ZV_DBG_SET(EngineState, "Idle", "Connecting", "Streaming", "Thinking", "Error")
ZV_DBG_SET(ErrorKind, "Network", "Authentication", "RateLimit", "Timeout", "Parse", "Tool",
           "Internal")
ZV_DBG_SET(QuestionType, "Text", "Choice", "Confirm")
ZV_DBG_SET(GcType, "MinorGC", "MajorGC")
ZV_DBG_SET(ExtensionKind, "MCP", "Agent", "Skill")
ZV_DBG_SET(InteractionMode, "Plan", "Ask", "Act", "Yolo", "Governance")
ZV_DBG_SET(MessageRole, "User", "Assistant", "System", "Tool", "Thinking")
ZV_DBG_SET(PlanTaskStatus, "Pending", "InProgress", "Completed", "Skipped")
ZV_DBG_SET(ToolOutcome, "Succeeded", "Failed", "Cancelled")

void debug_write(DebugOut& o, GovTaskStatus v) {
    // This set and the four after it take their names from display_name, not from a list here, so
    // a name changed there changes the debug form too.
    o.raw(display_name(v));
}
void debug_write(DebugOut& o, GoalType v) {
    o.raw(display_name(v));
}
void debug_write(DebugOut& o, DepType v) {
    o.raw(display_name(v));
}
void debug_write(DebugOut& o, ArtifactFileType v) {
    o.raw(display_name(v));
}
void debug_write(DebugOut& o, GovPhase v) {
    o.raw(display_name(v));
}

// ---- Records, events and commands: one line per type names its fields in order. ----

#define ZV_PP_CAT(a, b) ZV_PP_CAT_(a, b)
// The second step is needed because operands of ## are not expanded. Pasting directly would join
// ZV_FE_ to the text ZV_PP_NARGS instead of to the count.
#define ZV_PP_CAT_(a, b) a##b
// Counts its arguments by pushing a falling list of numbers to the right. With three arguments,
// the numbers 20 down to 4 fill the other seventeen places before N, and N is 3.
#define ZV_PP_NARGS(...) \
    ZV_PP_NARGS_(__VA_ARGS__, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1)
#define ZV_PP_NARGS_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, \
                     _18, _19, _20, N, ...)                                                      \
    N
// Each step applies `m` to the first argument and hands the rest to the step one lower, so the
// fields keep their order. This one ends the chain.
#define ZV_FE_1(m, x) m(x)
#define ZV_FE_2(m, x, ...) m(x) ZV_FE_1(m, __VA_ARGS__)
#define ZV_FE_3(m, x, ...) m(x) ZV_FE_2(m, __VA_ARGS__)
#define ZV_FE_4(m, x, ...) m(x) ZV_FE_3(m, __VA_ARGS__)
#define ZV_FE_5(m, x, ...) m(x) ZV_FE_4(m, __VA_ARGS__)
#define ZV_FE_6(m, x, ...) m(x) ZV_FE_5(m, __VA_ARGS__)
#define ZV_FE_7(m, x, ...) m(x) ZV_FE_6(m, __VA_ARGS__)
#define ZV_FE_8(m, x, ...) m(x) ZV_FE_7(m, __VA_ARGS__)
#define ZV_FE_9(m, x, ...) m(x) ZV_FE_8(m, __VA_ARGS__)
#define ZV_FE_10(m, x, ...) m(x) ZV_FE_9(m, __VA_ARGS__)
#define ZV_FE_11(m, x, ...) m(x) ZV_FE_10(m, __VA_ARGS__)
#define ZV_FE_12(m, x, ...) m(x) ZV_FE_11(m, __VA_ARGS__)
#define ZV_FE_13(m, x, ...) m(x) ZV_FE_12(m, __VA_ARGS__)
#define ZV_FE_14(m, x, ...) m(x) ZV_FE_13(m, __VA_ARGS__)
#define ZV_FE_15(m, x, ...) m(x) ZV_FE_14(m, __VA_ARGS__)
#define ZV_FE_16(m, x, ...) m(x) ZV_FE_15(m, __VA_ARGS__)
#define ZV_FE_17(m, x, ...) m(x) ZV_FE_16(m, __VA_ARGS__)
#define ZV_FE_18(m, x, ...) m(x) ZV_FE_17(m, __VA_ARGS__)
// Counts the arguments and starts the chain at that length. The chain ends at 18, so a record with
// more fields needs further ZV_FE_ steps, and beyond 20 a longer counter as well.
#define ZV_FOR_EACH(m, ...) ZV_PP_CAT(ZV_FE_, ZV_PP_NARGS(__VA_ARGS__))(m, __VA_ARGS__)

// The same word serves as the printed label and as the member read, so the two cannot drift apart.
// Which debug_write runs is chosen by the member's type.
#define ZV_DBG_FIELD(f) \
    o.field(#f);        \
    debug_write(o, v.f);
// ZV_DBG(PlanData, title, tasks) gives "PlanData { title: …, tasks: … }". Only the fields listed
// are printed. A member added to a struct but not to its line compiles and simply does not appear.
#define ZV_DBG(T, ...)                          \
    void debug_write(DebugOut& o, const T& v) { \
        o.begin(#T);                            \
        ZV_FOR_EACH(ZV_DBG_FIELD, __VA_ARGS__)  \
        o.end();                                \
    }
// For kinds without fields: the bare name, with no braces.
#define ZV_DBG0(T)                            \
    void debug_write(DebugOut& o, const T&) { \
        o.raw(#T);                            \
    }

namespace {
// MCP server arguments often hold keys; they never reach a log line as written.
struct RedactedArgs {
    // A reference, so the wrapper must not outlive the list. The callers build it for a single
    // debug_write call.
    const std::vector<std::string>& args;
};
void debug_write(DebugOut& o, const RedactedArgs& a) {
    // redact_args returns a plain list, so this call goes to the overload for lists and does not
    // come back here.
    debug_write(o, redact_args(a.args));
}
}  // namespace

ZV_DBG(McpToolInfo, name, description, refused)
void debug_write(DebugOut& o, const McpServerInfo& v) {
    // Written out by hand because ZV_DBG would print `args` as they stand. A new member has to be
    // added here too, or it stays out of the debug form.
    o.begin("McpServerInfo");
    o.field("name");
    debug_write(o, v.name);
    o.field("command");
    debug_write(o, v.command);
    o.field("args");
    // The wrapper type is what selects the redacting overload; passing v.args itself would choose
    // the one for plain lists.
    debug_write(o, RedactedArgs{v.args});
    o.field("connected");
    debug_write(o, v.connected);
    o.field("tool_count");
    debug_write(o, v.tool_count);
    o.field("daily_disabled");
    debug_write(o, v.daily_disabled);
    o.field("state");
    debug_write(o, v.state);
    o.end();
}
ZV_DBG(AgentInfo, name, description, model, run_count, daily_disabled)
ZV_DBG(SkillInfo, name, description, scope, run_as, path, model, allowed_tools, daily_disabled,
       hides)
ZV_DBG(SessionEntry, id, title, updated_at, message_count, session_type)
ZV_DBG(MessageCell, role, content, timestamp, revision, id, collapsed)
ZV_DBG(PlanTask, id, description, status)
ZV_DBG(PlanData, title, tasks)
ZV_DBG(PersonaTabInfo, id, name, tab_label, color, is_active, is_builtin, description)
ZV_DBG(MilestoneCheck, label, passed)

void debug_write(DebugOut& o, const AskUserAnswer& v) {
    // The last branch takes whatever is neither Text nor Choice, so a further kind of answer that
    // has a `value` would print as Confirm unless it gets a branch of its own.
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, answer::Text>) {
                o.open("Text");
                o.text(a.value);
                o.close();
            } else if constexpr (std::is_same_v<A, answer::Choice>) {
                o.begin("Choice");
                o.field("index");
                debug_write(o, a.index);
                o.field("label");
                debug_write(o, a.label);
                o.end();
            } else {
                o.open("Confirm");
                o.boolean(a.value);
                o.close();
            }
        },
        v);
}
ZV_DBG(AskUserResponse, answer, supplementary_info)

ZV_DBG(VerificationResult, passed, summary, checked_at)
ZV_DBG(ArtifactRef, from_task_id, file_path, description)
ZV_DBG(GovTask, id, description, detail, status, level, children, deliverable_hint, agent_assigned,
       agent_job_id, agent_result_ref, produced_files, required_artifacts, verification, goal_type)
ZV_DBG(DependencyEdge, task_id, depends_on, dep_type)
ZV_DBG(ExpectedArtifact, path_pattern, description, produced_by_task)
ZV_DBG(DeliverableSpec, summary, acceptance_criteria, non_functional, constraints,
       expected_artifacts)
ZV_DBG(FixSuggestion, action, suggested_agent, target_artifact)
ZV_DBG(MilestoneResult, passed, summary, gaps, fix_suggestions, verified_at)
ZV_DBG(Milestone, id, label, prerequisite_tasks, verification_criteria, artifact_ids, result)
ZV_DBG(AgentAssignment, task_id, agent_name, source, reasoning)
ZV_DBG(ArtifactRecord, id, task_id, agent_name, file_path, file_type, description, created_at,
       verification_summary)
ZV_DBG(GovPlan, id, title, requirement, deliverable, root, dependencies, milestones, assignments,
       artifacts, phase, created_at, updated_at)
void debug_write(DebugOut& o, const SharedGovPlan& v) {
    // The plan prints as if it were held directly, with no mention of the sharing.
    debug_write(o, v.plan());
}

namespace ev {
// Inside this namespace the functions defined here hide the outer ones of the same name. Those for
// strings, numbers and records are still found through the DebugOut argument, which belongs to
// zv::types.
ZV_DBG(StateChanged, from, to)
ZV_DBG(ModelSwitched, model, context_window)
ZV_DBG(ModelList, models, active, secondary)
ZV_DBG(TextDelta, content)
ZV_DBG(TextComplete, stop_reason)
ZV_DBG(TurnStarted, turn_id, session_id, seq)
ZV_DBG0(TurnCompleted)
ZV_DBG(Error, kind, message, recoverable)
ZV_DBG(StatusUpdate, message)
ZV_DBG(ToolCallReceived, tool_name, tool_input, tool_id)
ZV_DBG(ToolExecutionResult, tool_id, result, outcome)
ZV_DBG(SessionCreated, session_id)
ZV_DBG(ThinkingDelta, content)
ZV_DBG0(ToolAwaitingApproval)
ZV_DBG(AgentLoaded, name, description, system_prompt, model, tools)
ZV_DBG(AgentStarted, result_num, name, input)
ZV_DBG(AgentCompleted, result_num, name, output, success)
ZV_DBG(AgentResultInjected, result_num, agent_name, formatted_output)
ZV_DBG(PlanUpdated, plan)
ZV_DBG(ContextMetrics, usage_pct)
ZV_DBG(MemoryMetrics, memory_count, retrieval_ms, freshness_counts, did_switch)
ZV_DBG(ContextCompressed, before_tokens, after_tokens, gc_type)
ZV_DBG(CompactThresholdChanged, threshold)
ZV_DBG(ScopeInfo, paths)
ZV_DBG(ScopeCreatePrompt, paths)
ZV_DBG(SessionListResult, output)
ZV_DBG(SessionListStructured, sessions)
ZV_DBG(SessionDeleted, id, success)
ZV_DBG(SessionRenamed, id, title)
ZV_DBG(SessionSwitched, id)
ZV_DBG(SessionSwitchedUi, id, cells)
ZV_DBG(McpRegistered, name)
ZV_DBG(McpRemoved, name)
ZV_DBG(McpListResult, servers)
ZV_DBG(McpToolsResult, server_name, tools)
ZV_DBG(McpError, message)
ZV_DBG(AgentSaved, name)
ZV_DBG(AgentDeleted, name, success)
ZV_DBG(AgentError, message)
ZV_DBG(AgentListResult, output, agents)
ZV_DBG(SkillListResult, output, skills)
ZV_DBG(SkillShowResult, output)
ZV_DBG(SkillInstalled, name)
ZV_DBG(SkillDeleted, name)
ZV_DBG(SkillError, message)
ZV_DBG(EventsResult, output, command)
ZV_DBG(Notification, level, message)
ZV_DBG(AskUserQuestion, question, question_type, choices, context, tool_id)
ZV_DBG(RepairReport, scavenged, truncations_fixed, storms_suppressed, notes)
ZV_DBG(UsageReport, turn_input, turn_output, session_input, session_output, cost_usd)
ZV_DBG(BudgetWarning, spent, cap)
ZV_DBG(BudgetExhausted, spent, cap)
ZV_DBG(BackgroundJobStatus, icon, message, job_id, duration_secs, is_finished)
ZV_DBG(WaitState, reason, elapsed_secs, max_secs, is_active)
ZV_DBG(YoloRunning, locked)
ZV_DBG(PersonaActivated, id, name, personas)
ZV_DBG(PersonaDeactivated, personas)
ZV_DBG(PersonaPromoted, id, name, personas)
ZV_DBG(PersonaDemoted, id, personas)
ZV_DBG(PersonaDeleted, id, personas)
ZV_DBG(PersonaListResult, personas)
ZV_DBG(GovernanceSessionState, session_id, session_name, transcript, gov_plan)
ZV_DBG(GovernancePlanUpdated, gov_plan)
ZV_DBG(GovernanceTextDelta, content)
ZV_DBG0(GovernanceTextComplete)
ZV_DBG(GovernanceThinkingDelta, content, turn_id)
ZV_DBG(GovernanceThinkingComplete, turn_id, duration_ms)
ZV_DBG(GovernanceTurnStarted, turn_id, user_message)
ZV_DBG(GovernanceTurnComplete, turn_id, status)
ZV_DBG(GovernanceToolCallStart, turn_id, tool_name, tool_input)
ZV_DBG(GovernanceToolCallComplete, turn_id, tool_name, output, status, duration_ms)
ZV_DBG(GovernanceAgentAssigned, turn_id, agent_name, task_id, task_desc)
ZV_DBG(GovernanceAgentCompleted, task_id, agent_name, success, output_summary, produced_files)
ZV_DBG(GovernanceMilestone, turn_id, milestone_name, status, checks)
ZV_DBG(GovernanceAskUser, question, question_type, choices, context, tool_id)
ZV_DBG(GovernanceVisibilityChanged, target, name, daily_disabled)
ZV_DBG(UnsavedTurns, count, reason, lost_why)
}  // namespace ev

namespace op {
// SpawnAgent and RunBackgroundAgent are listed without their `judged` member, so two starts that
// differ only in the judged definition print alike.
ZV_DBG(SubmitPrompt, content, mode)
ZV_DBG0(Cancel)
ZV_DBG(SetMode, mode)
ZV_DBG(SwitchModel, model)
ZV_DBG0(ListModels)
ZV_DBG0(Shutdown)
ZV_DBG0(SaveNow)
ZV_DBG0(ApproveToolCalls)
ZV_DBG0(RejectToolCalls)
ZV_DBG(RunAgent, name, input)
ZV_DBG(WatchAgent, run_id)
ZV_DBG0(AgentList)
ZV_DBG0(SkillList)
ZV_DBG(SkillShow, name)
ZV_DBG(SkillInstall, name, description, run_as, content, scope)
ZV_DBG(SkillDelete, name)
ZV_DBG(AgentDelete, name)
ZV_DBG(AgentSave, name, description, system_prompt, model, original)
ZV_DBG(AgentLoad, name)
ZV_DBG(SpawnAgent, result_num, name, input)
ZV_DBG(RunBackgroundAgent, job_id, name, input, kind)
ZV_DBG(KillBackgroundAgent, job_id)
ZV_DBG(InjectAgentResult, result_num, agent_name, formatted_output)
ZV_DBG(SetScope, paths)
ZV_DBG0(GetScope)
ZV_DBG0(ScopeCreateApprove)
ZV_DBG0(ScopeCreateReject)
ZV_DBG0(SessionList)
ZV_DBG(SessionDelete, id)
ZV_DBG(SessionRename, id, title)
ZV_DBG(SessionName, title)
ZV_DBG(SessionSwitch, id)
ZV_DBG(EngineSessionSwitch, session_id)
ZV_DBG(ResumeGovernanceSession, session_id)
ZV_DBG(SessionDeleteBatch, ids)
ZV_DBG(UpdatePlanTask, task_id, status)
ZV_DBG(SessionDeleteMessages, max_messages)
void debug_write(DebugOut& o, const McpRegister& v) {
    // By hand, as for McpServerInfo, so that the arguments pass through redact_args. The name and
    // the command are printed as they are.
    o.begin("McpRegister");
    o.field("name");
    debug_write(o, v.name);
    o.field("command");
    debug_write(o, v.command);
    o.field("args");
    debug_write(o, RedactedArgs{v.args});
    o.end();
}
ZV_DBG(McpRemove, name)
ZV_DBG0(McpList)
ZV_DBG(McpListTools, name)
void debug_write(DebugOut& o, const McpUpdate& v) {
    // Has the same hidden arguments as McpRegister, and also shows the earlier name of a renamed
    // server.
    o.begin("McpUpdate");
    o.field("name");
    debug_write(o, v.name);
    o.field("command");
    debug_write(o, v.command);
    o.field("args");
    debug_write(o, RedactedArgs{v.args});
    o.field("renamed_from");
    debug_write(o, v.renamed_from);
    o.end();
}
// `response` is the record from zv::types, not this struct, so the name AskUserResponse appears
// twice in the output, one inside the other.
ZV_DBG(AskUserResponse, tool_id, response)
ZV_DBG(SetBudget, usd)
ZV_DBG(SetCompactThreshold, threshold)
ZV_DBG(AgentUsageReport, input_tokens, output_tokens, model_id, scenario)
ZV_DBG(GenerateProjectIntro, project_id, project_name, project_path)
ZV_DBG(Events, command, args)
ZV_DBG(Wait, duration_secs, reason)
ZV_DBG(PersonaActivate, id)
ZV_DBG0(PersonaDeactivate)
ZV_DBG(PersonaPromote, agent_name, refine)
ZV_DBG(PersonaDemote, id)
ZV_DBG(PersonaDelete, id)
ZV_DBG0(PersonaList)
ZV_DBG(AgentGovernanceCreated, name)
ZV_DBG(SetGovernanceVisibility, target, name, daily_disabled)
}  // namespace op

void debug_write(DebugOut& o, const EngineEvent& v) {
    // The kind held picks its own overload and prints under its own name; the variant around it
    // leaves no trace in the text.
    std::visit([&](const auto& k) { debug_write(o, k); }, v);
}
void debug_write(DebugOut& o, const EngineOp& v) {
    std::visit([&](const auto& k) { debug_write(o, k); }, v);
}

// ---- Redaction ----

namespace {

std::string lower_ascii(std::string_view s) {
    std::string r(s);
    // The cast matters: std::tolower is undefined for a negative value other than EOF, and a plain
    // char above 127 may be negative.
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// A flag or variable name that announces a secret: --api-key, --token, PASSWORD=, …
bool names_secret(std::string_view name) {
    // Looks for the words anywhere in the name, so "--api-key" and "Authorization" match, and so
    // does "monkey". env_names_secret below is stricter and compares whole words.
    std::string n = lower_ascii(name);
    for (std::string_view word :
         {"key", "token", "secret", "password", "passwd", "auth", "credential", "bearer"}) {
        if (n.find(word) != std::string::npos) return true;
    }
    return false;
}

// A value that looks like a credential whatever precedes it.
bool looks_like_secret(std::string_view v) {
    for (std::string_view prefix :
         {"sk-", "sk_", "pk_", "rk_", "ghp_", "gho_", "ghs_", "github_pat_", "xoxb-", "xoxp-",
          "glpat-", "AKIA", "AIza", "eyJ"}) {
        // At least nine characters must follow the prefix, so a short word that merely starts
        // alike is kept: "sk-learn" has only five after "sk-". Case counts here.
        if (v.size() > prefix.size() + 8 && v.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

constexpr std::string_view kRedacted = "[REDACTED]";

}  // namespace

// Gives back one argument for each one taken, in the same order, so the shape of the command line
// stays readable: {"--token", "abc"} becomes {"--token", "[REDACTED]"}.
std::vector<std::string> redact_args(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size());
    bool next_is_secret = false;
    for (const auto& a : args) {
        // The argument after a secret's flag is hidden whatever it looks like, even if it is
        // another flag, and is not examined further.
        if (next_is_secret) {
            out.emplace_back(kRedacted);
            next_is_secret = false;
            continue;
        }
        auto eq = a.find('=');
        // Tested before the flag case below: "--token=abc" also starts with "-" and names a
        // secret, and there it would be kept whole while the next argument was hidden. Here it
        // becomes "--token=[REDACTED]".
        if (eq != std::string::npos && eq > 0 && names_secret(a.substr(0, eq))) {
            out.push_back(a.substr(0, eq + 1) + std::string(kRedacted));
        } else if (looks_like_secret(a)) {
            out.emplace_back(kRedacted);
        } else if (a.starts_with("-") && names_secret(a)) {
            // The flag itself is no secret and stays visible; its value is expected as the next
            // argument.
            out.push_back(a);
            next_is_secret = true;
        } else if (lower_ascii(a) == "bearer") {
            // An authorization header split into arguments: the scheme is kept and the credential
            // after it is hidden.
            out.push_back(a);
            next_is_secret = true;
        } else {
            out.push_back(a);
        }
    }
    return out;
}

std::string redact_secrets(std::string_view text) {
    // Word by word: a secret-looking word, or the word after "Bearer" / "key:", is replaced.
    std::string out;
    out.reserve(text.size());
    // Set when the value is still to come, by "Bearer", by "token:" or by a lone "=" after a
    // secret's name. It stays set until a word is hidden.
    bool next_is_secret = false;
    // Tells whether the word just before was a bare secret name, which gives a lone "=" or ":" its
    // meaning.
    bool previous_names_secret = false;
    std::size_t i = 0;
    while (i < text.size()) {
        // The word runs from i to j and is a view into `text`; the blanks after it are copied
        // separately at the end of the round.
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        std::string_view word = text.substr(i, j - i);
        // Trim surrounding quotes and punctuation for the test, keep them in the output.
        std::size_t a = 0, b = word.size();
        while (a < b && std::string_view("\"'`(,[{<").find(word[a]) != std::string_view::npos) ++a;
        while (b > a && std::string_view("\"'`),.;]}>").find(word[b - 1]) != std::string_view::npos)
            --b;
        // The part that is judged, without what surrounds it. In "(token=abc)," it is "token=abc"
        // with `a` at 1, so the name goes out as "(token=", the value is replaced, and "),"
        // follows from `b` on.
        std::string_view core = word.substr(a, b - a);
        // A separator at the very end, as in "password:", means that the value is the next word,
        // so the one-word case below requires something after it.
        auto sep = core.find_first_of(":=");
        const std::string lower_core = lower_ascii(core);
        // next_is_secret is left set on purpose here. "Authorization:" sets it, "Bearer" passes
        // through this branch, and the word after that is the one hidden.
        if (next_is_secret && (lower_core == "bearer" || lower_core == "basic")) {
            // "Authorization: Bearer X": the scheme stays, the credential after it goes.
            out.append(word);
        } else if (!core.empty() && !next_is_secret && sep != std::string_view::npos && sep > 0 &&
                   sep + 1 < core.size() && names_secret(core.substr(0, sep))) {
            // key=value in one word: keep the name, hide the value.
            out.append(word.substr(0, a + sep + 1));
            out.append(kRedacted);
            out.append(word.substr(b));
        } else if (!core.empty() && (next_is_secret || looks_like_secret(core))) {
            // The quotes or brackets around the core are put back, so the sentence or the file
            // syntax around a hidden value stays readable.
            out.append(word.substr(0, a));
            out.append(kRedacted);
            out.append(word.substr(b));
            next_is_secret = false;
        } else {
            out.append(word);
            // A word of punctuation alone has an empty core and changes nothing: in "token: ( abc"
            // the bracket leaves next_is_secret set and "abc" is still hidden.
            if (!core.empty()) {
                std::string l = lower_ascii(core);
                auto colon = l.find_first_of(":=");
                if (l == "bearer") {
                    next_is_secret = true;
                } else if (colon != std::string::npos && colon + 1 == l.size() &&
                           names_secret(l.substr(0, colon))) {
                    next_is_secret = true;
                } else if ((l == "=" || l == ":") && previous_names_secret) {
                    // "api_key = value", as configuration files write it.
                    next_is_secret = true;
                }
            }
        }
        // Worked out anew for every word, so only the word directly before a lone "=" counts. A
        // word that contains a separator has been dealt with above and does not count as a bare
        // name.
        previous_names_secret =
            !core.empty() && core.find_first_of(":=") == std::string::npos && names_secret(core);
        // Blanks are copied one by one, so line breaks and indentation survive. Text that starts
        // with blanks gives an empty first word, and this loop then moves on.
        while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) {
            out += text[j];
            ++j;
        }
        i = j;
    }
    return out;
}

namespace {

// An environment variable that holds a credential by its name's words: OPENAI_API_KEY,
// GITHUB_TOKEN, DB_PASSWORD; not GIT_AUTHOR_NAME or SSH_AUTH_SOCK.
bool env_names_secret(std::string_view name) {
    // Splits the name at "_" and compares whole words: OPENAI_API_KEY gives "openai", "api" and
    // "key", and the last one matches. MONKEY_COUNT does not match, though names_secret would find
    // "key" in it.
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('_', start);
        if (end == std::string_view::npos) end = name.size();
        std::string word = lower_ascii(name.substr(start, end - start));
        for (std::string_view w : {"key", "apikey", "token", "secret", "password", "passwd",
                                   "credential", "credentials"})
            if (word == w) return true;
        // Past the last word this is one more than the name's size, which ends the loop.
        start = end + 1;
    }
    return false;
}

}  // namespace

namespace {

// Which environment the text was redacted against: each entry's address changes when its value
// is set again.
std::size_t environment_print() {
    // Mixes the addresses of the entries, not their text, so the print is cheap enough to take on
    // every call. Each step multiplies before it mixes, so the order of the entries counts too.
    std::size_t h = reinterpret_cast<std::uintptr_t>(environ);
    // `environ` can itself be null, for instance after clearenv, so the pointer is tested before
    // the entry.
    for (char** e = environ; e && *e; ++e)
        h = h * 1099511628211u ^ reinterpret_cast<std::uintptr_t>(*e);
    return h;
}

}  // namespace

// Hides secrets in three passes: those the program knows, those recognized by shape or by the name
// before them, and last the values of environment variables with a secret's name. The result is
// remembered for one text and holds only while the environment and the known secrets stay as they
// were.
std::string redact_prompt_text(std::string_view text) {
    // Every model round redacts the same project context again: the last answer is kept.
    static std::mutex memo_mu;
    // These belong together with the two values below: all are read and written under memo_mu, so
    // an answer is never matched with another text's input.
    static std::string memo_in, memo_out;
    static std::size_t memo_env = 0;
    static std::uint64_t memo_known = 0;
    // Both marks are taken before the work. If a secret is added while the text is being redacted,
    // the answer is stored under the old marks and the next call works it out again.
    const std::size_t env = environment_print();
    const std::uint64_t known = platform::known_secrets_generation();
    {
        // The lock ends with this block, so the slow part below runs without it. Two threads may
        // then redact the same text at once; each gets its own answer, and the later one stays in
        // the memo.
        std::lock_guard lk(memo_mu);
        if (env == memo_env && known == memo_known && text == memo_in) return memo_out;
    }
    // The one recognizer first, with every secret the program knows in every disguise it reads,
    // as for what the tools hand back; then the shapes of other credentials.
    std::string out =
        redact_secrets(platform::redact_known_secrets(text).value_or(std::string(text)));
    // Catches the values that have no telling shape, wherever they stand in the text and whatever
    // precedes them.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // Entries without a "=" or without a name have nothing to judge.
        if (eq == std::string_view::npos || eq == 0) continue;
        auto value = entry.substr(eq + 1);
        // Short values (a flag, a number) would blank out ordinary words.
        if (value.size() < 8 || !env_names_secret(entry.substr(0, eq))) continue;
        // The search goes on behind the inserted mark, not inside it. A variable whose value is
        // "REDACTED" would otherwise be found in its own replacement again and again, and the loop
        // would not end.
        for (auto at = out.find(value); at != std::string::npos; at = out.find(value, at))
            out.replace(at, value.size(), kRedacted), at += kRedacted.size();
    }
    // Taken again only to store the answer with the marks it was made under. All four are replaced
    // together, so the next reader sees a matching set.
    std::lock_guard lk(memo_mu);
    memo_in.assign(text);
    memo_out = out;
    memo_env = env;
    memo_known = known;
    return out;
}

}  // namespace zv::types
