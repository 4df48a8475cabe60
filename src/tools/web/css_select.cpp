// A small selector engine over gumbo's tree: each selector is parsed into compounds joined by
// combinators and matched right to left from every element.
#include "tools/web/css_select.hpp"

#include <gumbo.h>

#include <string>
#include <vector>

#include "runtime/ascii_text.hpp"
#include "tools/web/html_to_md.hpp"

namespace zv::tools {

namespace {

// One bracketed test: without a value the attribute only has to be present, with one it has to
// equal the value exactly, letter case included.
struct AttrTest {
    std::string name;
    std::optional<std::string> value;
};

// One compound such as `div.note[lang]`, whose tests must all hold for the same element. The
// parser rejects a compound without any test.
struct Compound {
    std::string tag;  // empty or "*": any
    std::vector<std::string> ids, classes;
    std::vector<AttrTest> attrs;
    // For `ul > li a` the values are ' ' for `ul`, '>' for `li` and ' ' for `a`. The leftmost one
    // is never read, because matching stops at index 0.
    char combinator = ' ';  // how it joins the compound to its left: ' ' descendant, '>' child
};

using Selector = std::vector<Compound>;

// Bytes from 0x80 up are accepted so that UTF-8 names pass whole; the cast is needed because plain
// char may be signed. There is no backslash escape.
bool ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Recursive descent over one shared position, `i_`. Whatever the grammar does not cover, such as
// `:hover` or `a + b`, makes the whole parse fail instead of being skipped.
class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    // Reads a comma-separated list. An empty input or a trailing comma fails, since each turn
    // needs a full selector, so a returned list and the selectors in it are never empty.
    std::optional<std::vector<Selector>> parse() {
        std::vector<Selector> list;
        for (;;) {
            auto sel = selector();
            if (!sel) return std::nullopt;
            list.push_back(std::move(*sel));
            skip_ws();
            if (i_ == s_.size()) return list;
            if (s_[i_] != ',') return std::nullopt;
            ++i_;
        }
    }

  private:
    std::optional<Selector> selector() {
        Selector sel;
        char comb = ' ';
        skip_ws();
        for (;;) {
            auto c = compound();
            if (!c) return std::nullopt;
            c->combinator = comb;
            sel.push_back(std::move(*c));
            // The whitespace has to be remembered: in `a b` it is itself the combinator, while
            // before '>', ',' or the end it means nothing. That is why those are tested first.
            bool ws = skip_ws();
            if (i_ == s_.size() || s_[i_] == ',') return sel;
            if (s_[i_] == '>') {
                ++i_;
                skip_ws();
                comb = '>';
            } else if (ws) {
                comb = ' ';
            } else {
                // Two compounds touch without a combinator, as in `[href]a`, where the tag name
                // comes too late to belong to the compound.
                return std::nullopt;
            }
        }
    }

    // An optional tag or `*` comes first, then any number of `#`, `.` and `[...]` parts. It stops
    // at the first other character and leaves that to selector().
    std::optional<Compound> compound() {
        Compound c;
        bool any = false;
        if (i_ < s_.size() && s_[i_] == '*') {
            ++i_;
            c.tag = "*";
            any = true;
        } else if (i_ < s_.size() && ident_char(s_[i_])) {
            // Lowercased to compare equal to tag_name(), which also returns lowercase.
            c.tag = ascii_lower(ident());
            any = true;
        }
        while (i_ < s_.size()) {
            char ch = s_[i_];
            if (ch == '#' || ch == '.') {
                ++i_;
                std::string name = ident();
                if (name.empty()) return std::nullopt;
                (ch == '#' ? c.ids : c.classes).push_back(std::move(name));
            } else if (ch == '[') {
                ++i_;
                skip_ws();
                AttrTest a{ascii_lower(ident()), std::nullopt};
                if (a.name.empty()) return std::nullopt;
                skip_ws();
                if (i_ < s_.size() && s_[i_] == '=') {
                    ++i_;
                    skip_ws();
                    if (i_ < s_.size() && (s_[i_] == '"' || s_[i_] == '\'')) {
                        char q = s_[i_++];
                        // Searching for the same quote lets the value hold `]`, spaces or the
                        // other quote.
                        auto end = s_.find(q, i_);
                        if (end == std::string_view::npos) return std::nullopt;
                        a.value = std::string(s_.substr(i_, end - i_));
                        i_ = end + 1;
                    } else {
                        a.value = ident();
                    }
                    skip_ws();
                }
                if (i_ >= s_.size() || s_[i_] != ']') return std::nullopt;
                ++i_;
                c.attrs.push_back(std::move(a));
            } else {
                break;
            }
            any = true;
        }
        if (!any) return std::nullopt;
        return c;
    }

    std::string ident() {
        std::size_t b = i_;
        while (i_ < s_.size() && ident_char(s_[i_])) ++i_;
        return std::string(s_.substr(b, i_ - b));
    }

    bool skip_ws() {
        std::size_t b = i_;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n')) ++i_;
        return i_ > b;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

const char* attribute(const GumboNode* el, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&el->v.element.attributes, name);
    return a ? a->value : nullptr;
}

// Gumbo has no name for tags outside its enum, such as custom elements, so theirs is cut from the
// source text. That text points into the HTML buffer, which must still be alive here.
std::string tag_name(const GumboNode* el) {
    if (el->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el->v.element.tag);
    GumboStringPiece piece = el->v.element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return ascii_lower(std::string(piece.data, piece.length));
}

// Compares whole words: `note` is found in `big note` but not in `notes`.
bool has_class(const char* list, const std::string& cls) {
    std::string_view v(list);
    std::size_t i = 0;
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == '\n')) ++i;
        std::size_t b = i;
        while (i < v.size() && !(v[i] == ' ' || v[i] == '\t' || v[i] == '\n')) ++i;
        if (v.substr(b, i - b) == cls) return true;
    }
    return false;
}

bool matches(const GumboNode* el, const Compound& c) {
    if (el->type != GUMBO_NODE_ELEMENT) return false;
    if (!c.tag.empty() && c.tag != "*" && tag_name(el) != c.tag) return false;
    for (const auto& id : c.ids) {
        const char* v = attribute(el, "id");
        if (!v || id != v) return false;
    }
    for (const auto& cls : c.classes) {
        const char* v = attribute(el, "class");
        if (!v || !has_class(v, cls)) return false;
    }
    for (const auto& a : c.attrs) {
        const char* v = attribute(el, a.name.c_str());
        if (!v || (a.value && *a.value != v)) return false;
    }
    return true;
}

// Matches the compounds [0, k] ending at `el`, walking up through the ancestors.
bool matches_from(const GumboNode* el, const Selector& sel, std::size_t k) {
    // The rightmost compound is tested first, so most elements are dropped before any ancestor is
    // visited.
    if (!matches(el, sel[k])) return false;
    if (k == 0) return true;
    const GumboNode* p = el->parent;
    if (sel[k].combinator == '>')
        return p && p->type == GUMBO_NODE_ELEMENT && matches_from(p, sel, k - 1);
    // Every ancestor has to be tried, not just the nearest match. For `a > b c`, the closest `b`
    // may not be a child of `a` while one further up is.
    for (; p && p->type == GUMBO_NODE_ELEMENT; p = p->parent)
        if (matches_from(p, sel, k - 1)) return true;
    return false;
}

}  // namespace

// Returns nullopt only for a selector that does not parse; HTML that is nested too deeply or
// cannot be parsed gives false.
std::optional<bool> html_matches_selector(std::string_view html, std::string_view selector) {
    auto list = Parser(selector).parse();
    if (!list) return std::nullopt;
    // Checked before gumbo builds a tree, so input beyond the limit never reaches the parser.
    if (html_nesting_depth(html) > HTML_MAX_NESTING) return false;
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!out) return false;
    bool found = false;
    // An explicit stack keeps the walk off the call stack. Children are popped last to first,
    // which is harmless because only the existence of a match counts.
    std::vector<const GumboNode*> stack{out->document};
    while (!stack.empty() && !found) {
        const GumboNode* n = stack.back();
        stack.pop_back();
        const GumboVector* kids = nullptr;
        if (n->type == GUMBO_NODE_DOCUMENT) kids = &n->v.document.children;
        if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
            for (const auto& sel : *list)
                if (matches_from(n, sel, sel.size() - 1)) found = true;
            kids = &n->v.element.children;
        }
        if (kids)
            for (unsigned i = 0; i < kids->length; ++i)
                stack.push_back(static_cast<const GumboNode*>(kids->data[i]));
    }
    // Frees the nodes that the stack still points to, so nothing may read them after this; the
    // loop has no early return that would skip it.
    gumbo_destroy_output(&options, out);
    return found;
}

}  // namespace zv::tools
