// The act action: one interaction with an element named by a snapshot reference, a role
// reference or a selector, through input events or a small page script. Texts quote the
// resolved selector; a page script that fails is an error, never a success.
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/devtools.hpp"
#include "runtime/utf8.hpp"
#include "tools/browser/chrome_page.hpp"

namespace zv::tools {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace dt = platform::devtools;

namespace {

// A member of another type counts as absent, so {"ref": 5} is reported like a missing ref. An
// empty string is returned as present.
std::optional<std::string> text_key(const json& r, const char* key) {
    if (!r.is_object()) return std::nullopt;
    auto it = r.find(key);
    if (it == r.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

ToolError act_fail(std::string text) {
    return ToolError::execution(std::move(text));
}

// Sleeps unless the call is abandoned first; false when it was.
bool pause(const PageContext& p, std::chrono::milliseconds d) {
    // `wait_for` gives true when the call was cancelled, hence the negation. Without a cancel
    // token the full time is slept and the answer is always true.
    if (p.cancel) return !p.cancel->wait_for(d);
    std::this_thread::sleep_for(d);
    return true;
}

// Runs an element script; its answer, or the act's failure text. A script that could not run did
// nothing to the page: that is the act's failure, never an answer taken for success.
Result<std::string, ToolError> run_script(const PageContext& p, const std::string& kind,
                                          const std::string& script) {
    auto r = evaluate_script(p, script);
    if (!r) return err(act_fail("act:" + kind + " failed: " + r.error().text()));
    return *r;
}

// A string comes back bare, without JSON quotes; other values come back as compact JSON, such as
// 42 or {"a":1}. The replace handler puts U+FFFD in place of invalid UTF-8, where the default one
// would throw. No value at all gives the fixed text.
std::string json_value_text(const std::optional<json>& v) {
    if (!v) return "JS evaluated";
    if (v->is_string()) return v->get<std::string>();
    return v->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Checks run from cheap to costly: the kind, then the fields it needs, then the reference, and
// only then the page. Each kind but waitFor has a branch that returns, and waitFor is what remains
// at the end.
ToolResult handle_act(const PageContext& p, const json& request, const SnapshotRefs& refs) {
    auto kind = text_key(request, "kind");
    if (!kind)
        return err(act_fail(
            "act requires 'kind' field (click, type, fill, select, scrollIntoView, hover, drag, "
            "waitFor)"));
    const std::string& k = *kind;
    static const char* const kKinds[] = {"click",   "doubleClick",    "type",  "fill",
                                         "select",  "scrollIntoView", "hover", "drag",
                                         "waitFor", "evaluate"};
    // The code after the last branch takes whatever is left as waitFor, so this check keeps
    // unknown kinds from polling the page. A kind added to the list without a branch of its own
    // would be run as waitFor.
    if (std::find(std::begin(kKinds), std::end(kKinds), k) == std::end(kKinds))
        return err(act_fail("unknown act kind: " + k +
                        ". Supported: click, doubleClick, type, fill, select, scrollIntoView, "
                        "hover, drag, waitFor, evaluate"));

    // Handled before the reference is read, because this kind names no element and needs no ref.
    if (k == "evaluate") {
        auto code = text_key(request, "code");
        if (!code) return err(act_fail("act:evaluate requires 'code' field"));
        auto v = dt::evaluate(p.page, *code, p.cancel);
        if (!v) return err(act_fail("act:evaluate failed: " + v.error()));
        return json_value_text(*v);
    }

    auto ref = text_key(request, "ref");
    if (!ref) {
        if (k == "drag") return err(act_fail("act:drag requires 'ref' (source) field"));
        return err(act_fail("act:" + k + " requires 'ref' field"));
    }
    // Each value is filled only for the kinds that need it, and a missing one returns here. The
    // branches below rely on that when they dereference `text`, `value` and `target_ref`
    // unchecked. An empty string passes, so fill can clear a field.
    std::optional<std::string> text, value, target_ref;
    if (k == "type" || k == "fill") {
        text = text_key(request, "text");
        if (!text) return err(act_fail("act:" + k + " requires 'text' field"));
    } else if (k == "select") {
        value = text_key(request, "value");
        if (!value) return err(act_fail("act:select requires 'value' field"));
    } else if (k == "drag") {
        target_ref = text_key(request, "targetRef");
        if (!target_ref) return err(act_fail("act:drag requires 'targetRef' field"));
    }
    auto target = resolve_ref(*ref, refs);
    if (!target) return err(target.error());
    const std::string& sel = target->selector;
    // A JavaScript expression for the element, not a handle to it: each script it is pasted into
    // looks the element up again, which is what lets waitFor see one that appears later.
    const std::string el = js_element(*target);

    // Finding the element through the DOM for the kinds that use input events.
    auto find = [&](const std::string& not_found) -> Result<std::int64_t, ToolError> {
        // Two failures stay apart: a lookup that could not be carried out reports its own error,
        // while one that ran and matched nothing gives the caller's `not_found` text.
        auto node = find_node(p, *target);
        if (!node)
            return err(act_fail("act:" + k + " \u2014 find element '" + sel + "': " + node.error()));
        if (!node->found) return err(act_fail(not_found));
        return node->node_id;
    };

    if (k == "click" || k == "doubleClick") {
        auto node = find(k == "click" ? "act:click \u2014 element '" + sel + "' not found on page"
                                      : "act:doubleClick \u2014 element '" + sel + "' not found");
        if (!node) return err(node.error());
        // Input events go to coordinates, not to a node, so the node is turned into a point first.
        // A double click uses this one point for both clicks.
        auto point = dt::clickable_point(p.page, *node, p.cancel);
        if (!point) return err(act_fail("act:" + k + " \u2014 get clickable point: " + point.error()));
        auto [x, y] = *point;
        if (k == "click") {
            if (auto c = dt::click_at(p.page, x, y, p.cancel); !c)
                return err(act_fail("act:click failed: " + c.error()));
            return "Clicked '" + sel + "'";
        }
        if (auto c = dt::click_at(p.page, x, y, p.cancel); !c)
            return err(act_fail("act:doubleClick \u2014 first click: " + c.error()));
        // A cancel during this gap leaves the page with the first click already delivered.
        if (!pause(p, std::chrono::milliseconds(80))) return err(act_fail("act:doubleClick cancelled"));
        if (auto c = dt::click_at(p.page, x, y, p.cancel); !c)
            return err(act_fail("act:doubleClick \u2014 second click: " + c.error()));
        return "Double-clicked '" + sel + "'";
    }
    if (k == "type") {
        auto node = find("act:type \u2014 element '" + sel + "' not found");
        if (!node) return err(node.error());
        // `type_text` is given only the page, not the node, so focus has to be set first for the
        // text to reach this element.
        if (auto f = dt::focus(p.page, *node, p.cancel); !f)
            return err(act_fail("act:type \u2014 focus: " + f.error()));
        if (auto t = dt::type_text(p.page, *text, p.cancel); !t)
            return err(act_fail("act:type failed: " + t.error()));
        return "Typed into '" + sel + "'";
    }
    if (k == "hover") {
        auto node = find("act:hover \u2014 element '" + sel + "' not found");
        if (!node) return err(node.error());
        // The scroll comes before the point is taken, since scrolling moves the element and would
        // make earlier coordinates stale.
        if (auto s = dt::scroll_into_view_if_needed(p.page, *node, p.cancel); !s)
            return err(act_fail("act:hover failed: " + s.error()));
        auto point = dt::clickable_point(p.page, *node, p.cancel);
        if (!point) return err(act_fail("act:hover failed: " + point.error()));
        if (auto m = dt::move_mouse(p.page, point->first, point->second, p.cancel); !m)
            return err(act_fail("act:hover failed: " + m.error()));
        return "Hovered over '" + sel + "'";
    }
    if (k == "fill") {
        // Replaces the whole content instead of adding to it. Assigning `value` from a script
        // fires no events, so input and change are dispatched by hand for listeners on the page.
        // An element without a `value` property gets its text content replaced and no events.
        // `js_string` turns the text into a script literal.
        std::string script = "(() => {\n  const el = " + el +
                             ";\n  if (!el) return 'element not found';\n  el.focus();\n"
                             "  if (typeof el.select === 'function') el.select();\n"
                             "  if (el.value !== undefined) {\n    el.value = " +
                             js_string(*text) +
                             ";\n    el.dispatchEvent(new Event('input', {bubbles: true}));\n"
                             "    el.dispatchEvent(new Event('change', {bubbles: true}));\n"
                             "  } else {\n    el.textContent = " +
                             js_string(*text) + ";\n  }\n  return 'ok';\n})()";
        auto answer = run_script(p, k, script);
        if (!answer) return err(answer.error());
        // The script ran, but may have found no element: it answers 'ok' or 'element not found'.
        // The test looks for part of that answer, so the wording in the script and here must
        // change together.
        if (answer->find("not found") != std::string::npos)
            return err(act_fail("act:fill \u2014 element '" + sel + "' not found"));
        return "Filled '" + sel + "'";
    }
    if (k == "select") {
        // As in fill, the change event is dispatched by hand because setting `value` from a script
        // fires none.
        std::string script =
            "(() => {\n  const el = " + el +
            ";\n  if (!el) return 'element not found';\n  el.value = " + js_string(*value) +
            ";\n  el.dispatchEvent(new Event('change', {bubbles: true}));\n"
            "  return 'ok';\n})()";
        auto answer = run_script(p, k, script);
        if (!answer) return err(answer.error());
        if (answer->find("not found") != std::string::npos)
            return err(act_fail("act:select \u2014 element '" + sel + "' not found"));
        return "Selected '" + *value + "' on '" + sel + "'";
    }
    if (k == "scrollIntoView") {
        // With 'instant' the page jumps instead of animating, so an action that follows does not
        // meet a scroll still under way.
        std::string script = "(() => {\n  const el = " + el +
                             ";\n  if (!el) return 'element not found';\n"
                             "  el.scrollIntoView({block: 'center', behavior: 'instant'});\n"
                             "  return 'ok';\n})()";
        auto answer = run_script(p, k, script);
        if (!answer) return err(answer.error());
        if (answer->find("not found") != std::string::npos)
            return err(act_fail("act:scrollIntoView \u2014 element '" + sel + "' not found"));
        return "Scrolled to '" + sel + "'";
    }
    if (k == "drag") {
        // The second reference is resolved before any script runs, so a bad target leaves the page
        // untouched.
        auto to = resolve_ref(*target_ref, refs);
        if (!to) return err(to.error());
        // Both ends are checked before the first event, so a missing target does not leave a drag
        // half begun. The four events share one DataTransfer, which lets a drop handler read what
        // the dragstart handler stored. No mouse input is sent; the drag consists of these events
        // alone.
        std::string script =
            "(() => {\n  const src = " + el + ";\n  const dst = " + js_element(*to) +
            ";\n  if (!src) return 'source not found';\n  if (!dst) return 'target not found';\n"
            "  const dt = new DataTransfer();\n"
            "  const fire = (node, type) => node.dispatchEvent(new DragEvent(type, "
            "{dataTransfer: dt, bubbles: true}));\n"
            "  fire(src, 'dragstart');\n  fire(dst, 'dragover');\n  fire(dst, 'drop');\n"
            "  fire(src, 'dragend');\n  return 'ok';\n})()";
        auto answer = run_script(p, k, script);
        if (!answer) return err(answer.error());
        // Matches both 'source not found' and 'target not found'; the answer is quoted so the
        // error tells which end is missing.
        if (answer->find("not found") != std::string::npos)
            return err(act_fail("act:drag \u2014 " + *answer));
        return "Dragged '" + sel + "' \u2192 '" + to->selector + "'";
    }
    // waitFor
    std::uint64_t timeout = 5000;
    // Only a non-negative whole number replaces the default of 5000 ms: 250 is taken, while -1,
    // 250.5 and "250" leave it at 5000. The signed case is for values that JSON holds as signed
    // although they are not negative.
    if (request.is_object()) {
        auto it = request.find("timeoutMs");
        if (it != request.end() && it->is_number_unsigned())
            timeout = it->get<std::uint64_t>();
        else if (it != request.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            timeout = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    // The answer must be compared whole below, since 'not found' also contains 'found'.
    const std::string probe = "(() => " + el + " ? 'found' : 'not found')()";
    const auto start = Clock::now();
    for (;;) {
        auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        // Tested before each probe, so a timeout of 0 fails without looking at the page. The pause
        // is not shortened to fit: with 300 ms, probes run at about 0 and 200 ms, and the wait
        // ends at about 400 ms.
        if (static_cast<std::uint64_t>(elapsed) >= timeout) break;
        auto r = evaluate_script(p, probe);
        // A probe that fails to run counts as not there yet, so polling goes on; in the other
        // script kinds such a failure ends the act.
        if (r && trim_unicode(*r) == "found") {
            // Measured again so that the reported time includes the probe that found the element.
            auto now =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            return "Element '" + sel + "' appeared after " + std::to_string(now) + "ms";
        }
        if (!pause(p, std::chrono::milliseconds(200))) return err(act_fail("act:waitFor cancelled"));
    }
    return err(act_fail("act:waitFor timed out after " + std::to_string(timeout) +
                    "ms \u2014 element '" + sel + "' did not appear"));
}

}  // namespace zv::tools
