// Page scripts of the browser agent and the texts built from their answers. Values reach the
// scripts as JSON string literals; an element is reached through its selector and its position
// among that selector's matches, which the listing scripts record.
#include "tools/browser/chrome_page.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/devtools.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::tools {

using json = nlohmann::json;

namespace {

// Counts UTF-8 characters by skipping continuation bytes, the ones of the form 10xxxxxx. "é" is
// the bytes C3 A9, and only C3 is counted, so it gives 1.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The first `n` code points.
std::string_view head_chars(std::string_view s, std::size_t n) {
    // The loop stops at the lead byte of character n + 1, not right after lead byte n, so the
    // continuation bytes of the last kept character stay with it. For "aéb" and n = 2 it stops at
    // "b", byte 3, and gives "aé". The result is a view into `s`.
    std::size_t i = 0, seen = 0;
    while (i < s.size()) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (seen == n) break;
            ++seen;
        }
        ++i;
    }
    return s.substr(0, i);
}

// The longest beginning of at most `n` bytes that ends on a character boundary.
std::string_view head_bytes(std::string_view s, std::size_t n) {
    // This return also guards the loop below, which reads s[n] and so needs n to be inside the
    // text.
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    // s[n] is now the first byte left out, and it starts a character unless n reached 0. For "aé"
    // and n = 2, s[2] is a continuation byte, so n drops to 1 and the result is "a".
    return s.substr(0, n);
}

// Pads with spaces to a width in code points, not bytes, so that columns line up for non-ASCII
// text: "é" at width 8 gets 7 spaces although it takes 2 bytes. Text longer than `width` is
// appended whole, so callers that need a fixed column cut it first.
void padded(std::string& out, std::string_view text, std::size_t width) {
    out += text;
    std::size_t n = code_points(text);
    if (n < width) out.append(width - n, ' ');
}

// The helper both listing scripts share: each element's position among the matches of its
// selector. One query per distinct selector (an element alone with its selector usually comes
// first, which the query's first match tells), walked alongside that selector's elements: both
// are in document order, so no lookup table is needed unless an element is not among its own
// selector's matches (its position is then 0, as for a selector the browser rejects).
constexpr const char* kNthHelper = R"(
  const nthAll = (els, sels) => {
    const nth = new Array(els.length).fill(0);
    const groups = new Map();
    for (let i = 0; i < els.length; ++i) {
      const g = groups.get(sels[i]);
      if (g) g.push(i); else groups.set(sels[i], [i]);
    }
    for (const [sel, idx] of groups) {
      try {
        if (idx.length === 1) {
          const first = document.querySelector(sel);
          if (first === null || first === els[idx[0]]) continue;
        }
        const all = document.querySelectorAll(sel);
        let j = 0, pos = null;
        for (const i of idx) {
          const el = els[i];
          if (!pos) {
            let k = j;
            while (k < all.length && all[k] !== el) ++k;
            if (k < all.length) { nth[i] = k; j = k + 1; continue; }
            pos = new Map();
            all.forEach((e, x) => pos.set(e, x));
          }
          const k = pos.get(el);
          if (k !== undefined) nth[i] = k;
        }
      } catch (_) {}
    }
    return nth;
  };)";

}  // namespace

// The JSON dump adds the quotes and escapes, so the result goes into a script as it is, without
// further quoting. The replace handler turns invalid UTF-8 into U+FFFD; the library's default
// handler would throw on it.
std::string js_string(std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Builds an expression, not a statement, for use inside a larger script: selector a.x with nth 2
// becomes (document.querySelectorAll("a.x")[2] || null). An index past the last match yields
// undefined in JavaScript, which the || turns into null, so a script has one value to test for.
std::string js_element(const ElementTarget& t) {
    return "(document.querySelectorAll(" + js_string(t.selector) + ")[" + std::to_string(t.nth) +
           "] || null)";
}

// Scripts run through here must answer with a string, which is why the listing scripts end in
// JSON.stringify. A failed evaluation, an answer without a value and a value of another type each
// become their own execution error.
Result<std::string, ToolError> evaluate_script(const PageContext& p, const std::string& script) {
    auto r = platform::devtools::evaluate(p.page, script, p.cancel);
    if (!r) return err(ToolError::execution("JS evaluation failed: " + r.error()));
    if (!*r) return err(ToolError::execution("JS result deserialization failed: No value found"));
    json& v = **r;
    if (!v.is_string())
        return err(
            ToolError::execution(std::string("JS result deserialization failed: invalid type: ") +
                                 v.type_name() + ", expected a string"));
    // `v` refers into the local result `r`, so the text can be moved out rather than copied, which
    // matters for long listings.
    return std::move(v.get_ref<std::string&>());
}

// For parts the caller can do without: a failure and a truly empty answer look the same here, and
// the error is dropped without being logged.
std::string evaluate_script_or_empty(const PageContext& p, const std::string& script) {
    auto r = evaluate_script(p, script);
    return r ? *r : std::string();
}

const std::string& snapshot_script() {
    // The set removes elements matched by several selectors and keeps insertion order, so the list
    // is grouped by the first entry of SELECTORS that matched, not sorted by place in the page.
    // Once 200 elements are in, later entries are not queried. Where two elements sharing a
    // selector come out of page order, the forward walk in nthAll misses the second and goes over
    // to its position map.
    static const std::string s = std::string(R"((() => {
  const MAX = 200;
  const SELECTORS = ['a[href]', 'button', 'input:not([type="hidden"])', 'select', 'textarea',
    '[role="button"]', '[role="link"]', '[role="checkbox"]', '[role="radio"]', '[role="textbox"]',
    '[role="combobox"]', '[role="listbox"]', '[role="option"]', '[role="tab"]', '[role="menuitem"]',
    '[role="switch"]', '[role="slider"]', '[role="searchbox"]', '[role="spinbutton"]',
    '[tabindex]:not([tabindex="-1"])'];)") +
                                 kNthHelper + R"(
  const set = new Set();
  for (const sel of SELECTORS) {
    if (set.size >= MAX) break;
    let found;
    try { found = document.querySelectorAll(sel); } catch (_) { continue; }
    for (const el of found) {
      if (set.size >= MAX) break;
      set.add(el);
    }
  }
  const out = [], els = [], sels = [];
  for (const el of set) {
    if (out.length >= MAX) break;
    const tag = el.tagName.toLowerCase();
    const type = typeof el.type === 'string' ? el.type : '';
    let role = el.getAttribute('role') || '';
    if (!role) {
      if (tag === 'button' || type === 'button' || type === 'submit') role = 'button';
      else if (tag === 'a' && el.href) role = 'link';
      else if (tag === 'input' && type === 'checkbox') role = 'checkbox';
      else if (tag === 'input' && type === 'radio') role = 'radio';
      else if ((tag === 'input' && type !== 'submit') || tag === 'textarea') role = 'textbox';
      else if (tag === 'select') role = 'combobox';
      else role = tag;
    }
    let name = '';
    for (const a of ['aria-label', 'title', 'placeholder']) {
      const v = el.getAttribute(a);
      if (v) { name = v.trim(); break; }
    }
    if (!name) {
      const label = el.closest('label');
      if (label) name = (label.textContent || '').trim();
    }
    if (!name) name = (el.textContent || '').trim().slice(0, 80);
    name = name.slice(0, 80);
    let selector;
    const testid = el.getAttribute('data-testid');
    if (el.id) selector = '#' + CSS.escape(el.id);
    else if (testid) selector = '[data-testid="' + testid + '"]';
    else {
      selector = tag;
      if (typeof el.name === 'string' && el.name) selector += '[name="' + el.name + '"]';
      else if (typeof el.className === 'string' && el.className.trim())
        selector += '.' + el.className.trim().split(/\s+/).slice(0, 2).map(c => CSS.escape(c)).join('.');
    }
    const r = el.getBoundingClientRect();
    const o = {
      role, name, tag, selector,
      rect: {x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height)},
      value: (el.value === undefined || el.value === null) ? '' : String(el.value).slice(0, 100),
      input_type: type,
      href: typeof el.href === 'string' ? el.href : '',
      disabled: !!el.disabled,
      nth: 0
    };
    if (type === 'checkbox' || type === 'radio') o.checked = !!el.checked;
    out.push(o);
    els.push(el);
    sels.push(selector);
  }
  const nth = nthAll(els, sels);
  for (let i = 0; i < out.length; ++i) out[i].nth = nth[i];
  return JSON.stringify(out);
})())";
    return s;
}

// Each element is answered as the array of its values in the record's order (id, tag, text,
// selector, [x, y, w, h], href, input_type, name, placeholder, disabled, checked, nth): a
// third of the bytes of the object form, which the browser has to copy, escape and send.
// The rectangles are read in one pass before anything else, so layout is computed once.
const std::string& element_list_script() {
    // Unlike the snapshot, this list has no cap and follows document order, and an element's id is
    // its index in it. Slot 11 holds 0 until nthAll has seen all selectors. `checked` is null
    // except for checkboxes and radio buttons, which keeps "not checkable" apart from "unchecked".
    // A slot moved here must move in read_element_list too.
    static const std::string s = std::string(R"((() => {
  const found = document.querySelectorAll('a[href],button,input,select,textarea,[role=button],[role=link],[role=checkbox],[role=radio],[tabindex]:not([tabindex="-1"])');)") +
                                 kNthHelper + R"(
  const n = found.length;
  const els = new Array(n), rects = new Array(n), sels = new Array(n), out = new Array(n);
  for (let i = 0; i < n; ++i) {
    els[i] = found[i];
    rects[i] = els[i].getBoundingClientRect();
  }
  for (let i = 0; i < n; ++i) {
    const el = els[i];
    const tag = el.tagName.toLowerCase();
    const id = el.id, name = el.name, ph = el.placeholder, href = el.href;
    let selector;
    if (id) selector = '#' + CSS.escape(id);
    else if (typeof name === 'string' && name) selector = tag + '[name="' + name + '"]';
    else {
      const cls = typeof el.className === 'string' ? el.className.trim() : '';
      selector = cls ? tag + '.' + cls.split(/\s+/).map(c => CSS.escape(c)).join('.') : tag;
    }
    sels[i] = selector;
    const r = rects[i];
    const type = typeof el.type === 'string' ? el.type : '';
    out[i] = [i, tag, (el.textContent || '').trim().slice(0, 100), selector,
      [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)],
      (typeof href === 'string' && href) || '', type,
      (typeof name === 'string' && name) || '', (typeof ph === 'string' && ph) || '',
      !!el.disabled, (type === 'checkbox' || type === 'radio') ? !!el.checked : null, 0];
  }
  const nth = nthAll(els, sels);
  for (let i = 0; i < n; ++i) out[i][11] = nth[i];
  return JSON.stringify(out);
})())";
    return s;
}

// Runs the script, parses its answer and then hands the elements on to be given their refs. An
// evaluation error is passed on unchanged, while a parse error gets a prefix that tells the two
// stages apart.
Result<std::vector<SnapshotElement>, ToolError> take_snapshot(const PageContext& p) {
    auto text = evaluate_script(p, snapshot_script());
    if (!text) return err(text.error());
    auto raw = read_snapshot_elements(*text);
    if (!raw) return err(ToolError::execution("failed to parse snapshot data: " + raw.error()));
    return assign_snapshot_refs(std::move(*raw));
}

// The refs are the snapshot's elements in their listed order, with no index built; resolve_ref
// scans them from the front, so order decides between equal matches.
SnapshotRefs build_snapshot_refs(const std::vector<SnapshotElement>& elements) {
    return elements;
}

// Tries three forms in turn: role:ROLE:NAME, a snapshot id such as e12, and finally a CSS
// selector. Surrounding blanks and any number of leading "ref=" are dropped first, so "ref=e12"
// and "e12" mean the same. The first two forms depend on the given refs and fail when nothing
// there matches.
Result<ElementTarget, ToolError> resolve_ref(std::string_view ref, const SnapshotRefs& refs) {
    std::string_view t = trim_unicode(ref);
    if (t.empty())
        return err(ToolError::execution(
            "empty ref \u2014 provide a snapshot ID (e.g. e12), role ref (e.g. "
            "role:button:\u767b\u5f55), or CSS selector"));
    while (t.rfind("ref=", 0) == 0) t.remove_prefix(4);
    if (t.rfind("role:", 0) == 0) {
        std::string_view rest = t.substr(5);
        // Only the first colon after the role splits, so a name may contain colons:
        // "role:link:Help: start" looks for the name "Help: start". Without a second colon the
        // name is empty and matches only elements recorded with no name. Both parts must match
        // exactly.
        auto colon = rest.find(':');
        std::string_view role = rest.substr(0, colon);
        std::string_view name = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        const SnapshotElement* first = nullptr;
        for (const auto& e : refs) {
            if (e.role != role || e.name != name) continue;
            if (!first) first = &e;
            // An element with an area wins over an earlier one without. If the first "Save" button
            // measures 0 by 0 and the second 80 by 24, the second is returned; `first` is used
            // only when no match has an area.
            if (e.rect.w > 0 && e.rect.h > 0) return ElementTarget{e.selector, e.nth};
        }
        if (!first)
            return err(ToolError::execution("no element found with role='" + std::string(role) +
                                            "' and name='" + std::string(name) +
                                            "'. Run snapshot for current refs."));
        return ElementTarget{first->selector, first->nth};
    }
    // Only "e" followed by nothing but digits counts as a snapshot id. "em" or "e1 > a" contains
    // other characters and falls through to the CSS case. An unknown id is an error rather than
    // being tried as a selector.
    if (!t.empty() && t[0] == 'e' &&
        t.find_first_not_of("0123456789", 1) == std::string_view::npos) {
        for (const auto& e : refs)
            if (e.ref_id == t) return ElementTarget{e.selector, e.nth};
        return err(ToolError::execution(
            "snapshot ref '" + std::string(t) +
            "' not found \u2014 the page may have changed. Run snapshot again to get fresh refs."));
    }
    // The selector is not checked here; a bad one shows up only when the browser runs it. Position
    // 0 picks its first match in the page.
    return ElementTarget{std::string(t), 0};
}

// Replaces the list only after both the evaluation and the parsing have succeeded. On failure the
// caller keeps its previous elements, which may no longer fit the page, and the log warning is the
// only sign of it.
void refresh_elements(const PageContext& p, std::vector<ElementInfo>& elements) {
    auto text = evaluate_script(p, element_list_script());
    std::optional<ToolError> failure;
    if (!text) {
        failure = text.error();
    } else {
        auto parsed = read_element_list(*text);
        if (parsed) {
            elements = std::move(*parsed);
            return;
        }
        failure = ToolError::execution("failed to parse element data: " + parsed.error());
    }
    log::get("zorvinta_tools::chrome_agent")
        .warn("element extraction failed during refresh: {}", failure->display());
}

namespace {

// The label also decides which suffix format_page_summary prints, so a change here changes the
// line's ending. The result may be a view of e.tag and must not outlive `e`.
std::string_view element_label(const ElementInfo& e) {
    if (e.tag == "a") return "link";
    if (e.tag == "input") {
        if (e.input_type == "radio") return "radio";
        if (e.input_type == "checkbox") return "checkbox";
        if (e.input_type == "submit" || e.input_type == "button") return "button";
        return "input";
    }
    if (e.tag == "select") return "select";
    if (e.tag == "button") return "button";
    if (e.tag == "textarea") return "textarea";
    return e.tag;
}

// Truncates toward zero and clamps, as page numbers can be fractional or huge: 812.6 gives 812 and
// 3e9 gives INT32_MAX. The range checks must precede the cast, because casting an out-of-range
// double to an integer is undefined. Anything but a number gives 0.
std::int32_t to_i32(const json& v) {
    if (!v.is_number()) return 0;
    double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    if (d >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (d <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<std::int32_t>(d);
}

}  // namespace

// Makes no browser calls, so the whole layout depends on the arguments alone. An empty or
// unparsable viewport drops its line, while valid JSON that lacks a member shows 0 for it.
std::string format_page_summary(std::string_view url, std::string_view title,
                                std::string_view viewport_json, std::string_view page_text,
                                const std::vector<ElementInfo>& elements) {
    std::string out;
    out.reserve(2048);
    out += "\u2500\u2500 Chrome Agent \u2500\u2500\nURL: ";
    out += url;
    out += "\nTitle: ";
    out += title;
    out += '\n';
    if (!viewport_json.empty()) {
        json v = zv::parse_json_bounded<json>(viewport_json);
        if (!v.is_discarded()) {
            auto member = [&](const char* k) {
                // The checks come before v[k] because the non-const operator inserts a missing key
                // into an object and throws on most other types.
                return v.is_object() && v.contains(k) ? to_i32(v[k]) : 0;
            };
            out += "Viewport: " + std::to_string(member("width")) + "\u00d7" +
                   std::to_string(member("height")) + " (scroll " +
                   std::to_string(member("scrollY")) + "/" +
                   std::to_string(member("scrollHeight")) + ")\n";
        }
    }
    out += "\u2500\u2500 Interactive Elements \u2500\u2500\n";
    // One line is about 90 bytes; growing the text once beats growing it a dozen times.
    out.reserve(out.size() + elements.size() * 96 + page_text.size() + 256);
    // Room for any 64-bit integer, which needs at most 20 characters. to_chars writes no
    // terminator, so the length comes from the returned end pointer.
    char id[24];
    for (const auto& e : elements) {
        std::string_view label = element_label(e);
        out += '[';
        out.append(id, static_cast<std::size_t>(std::to_chars(id, id + sizeof id, e.id).ptr - id));
        out += "]  ";
        padded(out, label, 8);
        out += ' ';
        // The description column takes the first non-empty of text, placeholder and name, and is
        // padded to 60 characters so that the suffixes line up.
        if (!e.text.empty()) {
            padded(out, head_chars(e.text, 60), 60);
        } else if (!e.placeholder.empty()) {
            padded(out, head_chars(e.placeholder, 40), 60);
        } else if (!e.name.empty()) {
            // Remembering the start lets the width be measured on what was just appended, without
            // a temporary string. For the name "q", "[name=q]" is 8 characters and gets 52 spaces.
            // A long name is not cut and pushes the suffix to the right.
            std::size_t start = out.size();
            out += "[name=";
            out += e.name;
            out += ']';
            std::size_t n = code_points(std::string_view(out).substr(start));
            if (n < 60) out.append(60 - n, ' ');
        } else {
            padded(out, "(empty)", 60);
        }
        // At most one of these suffixes is printed. Checkboxes and radio buttons have labels of
        // their own, so they pass the "input" branch and reach the check mark, where an unset
        // `checked` prints nothing and false prints the cross.
        if (label == "link" && !e.href.empty()) {
            out += " \u2192 ";
            // This limit is in bytes, unlike the columns above, so head_bytes is used to avoid
            // splitting a character.
            if (e.href.size() > 80) {
                out += head_bytes(e.href, 80);
                out += "...";
            } else {
                out += e.href;
            }
        } else if (label == "input" || label == "select" || label == "textarea") {
            out += " [type=";
            out += e.input_type;
            out += ']';
        } else if (e.checked) {
            out += *e.checked ? " [\u2713]" : " [\u2717]";
        }
        if (e.disabled) out += " [disabled]";
        out += '\n';
    }
    // The marker makes a cut text non-blank, so only an uncut text can leave the block out.
    bool cut = page_text.size() > 1500;
    std::string_view text = cut ? head_chars(page_text, 1500) : page_text;
    if (cut || !trim_unicode(text).empty()) {
        out += "\u2500\u2500 Page Text (abbreviated) \u2500\u2500\n";
        out += text;
        if (cut) out += "... (truncated)";
        out += '\n';
    }
    out +=
        "\u2500\u2500 Actions: navigate, click, type, scroll, get_content, screenshot, evaluate, "
        "wait, select, close \u2500\u2500";
    return out;
}

// Each part is fetched by its own evaluation, so one failure blanks that part and leaves the rest
// of the summary intact. The elements are not fetched here; the caller must refresh them
// beforehand if they are to match the page.
std::string page_summary(const PageContext& p, const std::vector<ElementInfo>& elements) {
    std::string url = evaluate_script_or_empty(p, "window.location.href");
    std::string title = evaluate_script_or_empty(p, "document.title");
    std::string viewport = evaluate_script_or_empty(
        p,
        "JSON.stringify({width: window.innerWidth, height: window.innerHeight, scrollY: "
        "window.scrollY || window.pageYOffset || 0, scrollHeight: "
        "document.documentElement.scrollHeight})");
    // The slice limits what the browser sends. It counts UTF-16 units, and 5000 of them hold at
    // least 2500 code points, so a long page still fills the 1500 that format_page_summary shows.
    // A document without a body gives an empty text.
    std::string text = evaluate_script_or_empty(
        p,
        "(document.body && document.body.innerText) ? document.body.innerText.slice(0, 5000) : "
        "''");
    return format_page_summary(url, title, viewport, text, elements);
}

// Finds the same element as js_element, by selector and position, but as a DevTools node rather
// than a script expression.
Result<FoundNode, std::string> find_node(const PageContext& p, const ElementTarget& t) {
    auto ids = platform::devtools::query_selector_all(p.page, t.selector, p.cancel);
    if (!ids) return err(ids.error());
    // Too few matches is not an error: the result is a success holding a default FoundNode, so
    // callers must look at it as well as at the Result. Only a failed query takes the error path.
    // The check also keeps the index below in range.
    if (t.nth >= ids->size()) return FoundNode{};
    return FoundNode{true, (*ids)[t.nth]};
}

}  // namespace zv::tools
