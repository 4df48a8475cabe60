// HTML to Markdown over gumbo's tree. The walk keeps its own stack, so hostile nesting cannot
// exhaust the thread's stack, and pages nested too deeply for the parser take the tag stripper.
#include "tools/web/html_to_md.hpp"

#include <gumbo.h>

#include <array>
#include <cstring>
#include <vector>

#include "runtime/utf8.hpp"

namespace zv::tools {

namespace {

// Decodes the code point that starts at `i` and returns its length; a stray byte counts as one
// character of its own.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
    // The caller keeps `i` below s.size(). The high bits of the lead byte choose the length: 0xC3
    // >> 5 is 6, so two bytes, while a continuation byte such as 0xA9 fits no row and gets 0.
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    // A sequence cut off by the end of the text counts as one byte, so nothing past the end is
    // read and a caller's loop still moves forward.
    if (len == 0 || i + len > s.size()) {
        cp = 0xFFFD;
        return 1;
    }
    // The mask keeps the payload bits of the lead byte. For 0xC3 0xA9, 0xC3 & 0x1F is 3, and (3 <<
    // 6) | 0x29 then gives 0xE9.
    cp = len == 1 ? b : b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            cp = 0xFFFD;
            return 1;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

// Start of the code point that ends at `end` (exclusive).
std::size_t last_char_start(std::string_view s, std::size_t end) {
    // Needs `end` above 0. Three steps back are enough for the longest UTF-8 form, and the cap
    // keeps a run of stray continuation bytes from causing a long search.
    std::size_t i = end - 1;
    std::size_t steps = 0;
    while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        --i;
        ++steps;
    }
    return i;
}

// Returns a view into `s`, not a copy. Converter::run relies on this: it compares the view's
// pointers with the raw text's to learn which edges were trimmed. The result must not outlive the
// string behind it.
std::string_view trim_ws(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        char32_t cp;
        std::size_t n = decode_at(s, b, cp);
        if (!is_unicode_white_space(cp)) break;
        b += n;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t st = last_char_start(s, e);
        char32_t cp;
        decode_at(s, st, cp);
        if (!is_unicode_white_space(cp)) break;
        e = st;
    }
    return s.substr(b, e - b);
}

// Removes whole code points, so a white-space character of several bytes leaves no partial
// sequence at the end of the output.
void rtrim_output(std::string& out) {
    while (!out.empty()) {
        std::size_t st = last_char_start(out, out.size());
        char32_t cp;
        decode_at(out, st, cp);
        if (!is_unicode_white_space(cp)) break;
        out.resize(st);
    }
}

// Does nothing on empty output, so a page that opens with a block element does not start with a
// blank line. Repeated calls add no second newline.
void ensure_newline(std::string& out) {
    if (!out.empty() && out.back() != '\n') out += '\n';
}

bool is_text(const GumboNode* n) {
    return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE ||
           n->type == GUMBO_NODE_CDATA;
}

// Gumbo stores template nodes in the same union member as elements, so both can be read through
// v.element.
bool is_element(const GumboNode* n) {
    return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

// Valid for document, element and template nodes alone; a text node uses another member of the
// union, so callers test the type first.
const GumboVector& children(const GumboNode* n) {
    return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

const GumboNode* child(const GumboNode* n, unsigned i) {
    return static_cast<const GumboNode*>(children(n).data[i]);
}

// A missing attribute and an empty one both come back as an empty string; convert_link treats them
// alike.
std::string attr(const GumboNode* el, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&el->v.element.attributes, name);
    return a ? std::string(a->value) : std::string();
}

// Calls `visit` on every descendant of `root` in document order, without recursion.
template <class F>
void each_descendant(const GumboNode* root, F&& visit) {
    // Each entry holds a node and the index of its next child, which replaces the call stack of a
    // recursive walk. The root itself is not passed to `visit`.
    std::vector<std::pair<const GumboNode*, unsigned>> stack{{root, 0}};
    while (!stack.empty()) {
        auto& [node, next] = stack.back();
        if (!(is_element(node) || node->type == GUMBO_NODE_DOCUMENT) ||
            next >= children(node).length) {
            stack.pop_back();
            continue;
        }
        // The index must advance before the emplace_back below: that call may reallocate the
        // vector and leave `node` and `next` dangling.
        const GumboNode* c = child(node, next++);
        visit(c);
        if (is_element(c)) stack.emplace_back(c, 0);
    }
}

// The texts of all descendant text nodes, joined with single spaces.
std::string element_text(const GumboNode* el) {
    // Text nodes are taken as they are, inner line breaks included, and markup between them is
    // lost: "x<b>y</b>" gives "x y". Callers that need one line replace the breaks themselves.
    std::string out;
    bool first = true;
    each_descendant(el, [&](const GumboNode* n) {
        if (!is_text(n)) return;
        if (!first) out += ' ';
        out += n->v.text.text;
        first = false;
    });
    return out;
}

template <class F>
void each_descendant_tag(const GumboNode* root, GumboTag tag, F&& visit) {
    each_descendant(root, [&](const GumboNode* n) {
        if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag) visit(n);
    });
}

void convert_link(const GumboNode* el, std::string& out) {
    std::string href = attr(el, "href");
    std::string text = element_text(el);
    // Without text, as for a link around an image, the bare address is written; without an
    // address, just the text. With neither, nothing is added, and element() uses that to drop the
    // link.
    if (!text.empty() && !href.empty()) {
        out += '[';
        out += text;
        out += "](";
        out += trim_ws(href);
        out += ')';
    } else if (!href.empty()) {
        out += href;
    } else {
        out += text;
    }
}

void convert_pre(const GumboNode* el, std::string& out) {
    const GumboNode* code = nullptr;
    // The walk cannot be stopped early, so the test keeps the first code element and ignores later
    // ones.
    each_descendant_tag(el, GUMBO_TAG_CODE, [&](const GumboNode* n) {
        if (!code) code = n;
    });
    std::string text = element_text(code ? code : el);
    // The language is read from the class of the pre element itself, even when the text comes from
    // a code element inside it.
    std::string cls = attr(el, "class");
    std::string_view rest;
    bool found = false;
    if (auto p = cls.find("language-"); p != std::string::npos) {
        // 9 is the length of "language-", as 7 is that of "brush: " below. The rest is cut at the
        // first white space, so "language-cpp wide" gives "cpp".
        rest = std::string_view(cls).substr(p + 9);
        found = true;
    } else if (auto q = cls.find("brush: "); q != std::string::npos) {
        rest = std::string_view(cls).substr(q + 7);
        found = true;
    }
    std::string lang;
    if (found) {
        std::string_view t = trim_ws(rest);
        std::size_t e = 0;
        while (e < t.size()) {
            char32_t cp;
            std::size_t n = decode_at(t, e, cp);
            if (is_unicode_white_space(cp)) break;
            e += n;
        }
        lang = std::string(t.substr(0, e));
    }
    ensure_newline(out);
    out += "```";
    out += lang;
    out += '\n';
    out += text;
    out += "\n```\n";
}

void convert_list(const GumboNode* el, bool ordered, std::string& out) {
    ensure_newline(out);
    // Numbers follow the order in which the walk meets the items, starting at 1; a start attribute
    // on the list is not read.
    std::size_t n = 0;
    each_descendant_tag(el, GUMBO_TAG_LI, [&](const GumboNode* li) {
        ++n;
        if (ordered) {
            out += std::to_string(n);
            out += ". ";
        } else {
            out += "- ";
        }
        out += element_text(li);
        out += '\n';
    });
    ensure_newline(out);
}

void convert_blockquote(const GumboNode* el, std::string& out) {
    ensure_newline(out);
    std::string text = element_text(el);
    std::size_t pos = 0;
    // Each source line gets its own marker, so "a\n\nb" becomes "> a", "> " and "> b". A final
    // newline adds no empty quoted line, because `pos` then equals the size, and empty text writes
    // nothing.
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::size_t line_end = end;
        // Drops the carriage return of a CRLF pair; one at the very end of the text, with no
        // newline after it, stays.
        if (nl != std::string::npos && line_end > pos && text[line_end - 1] == '\r') --line_end;
        out += "> ";
        out.append(text, pos, line_end - pos);
        out += '\n';
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    ensure_newline(out);
}

void convert_table(const GumboNode* table, std::string& out) {
    // Rows are collected first because the separator under the first row needs the widest row's
    // cell count.
    std::vector<std::vector<std::string>> rows;
    bool header = false;
    each_descendant_tag(table, GUMBO_TAG_TR, [&](const GumboNode* tr) {
        std::vector<std::string> cells;
        each_descendant_tag(tr, GUMBO_TAG_TH,
                            [&](const GumboNode* th) { cells.push_back(element_text(th)); });
        if (!cells.empty()) {
            header = true;
        } else {
            each_descendant_tag(tr, GUMBO_TAG_TD,
                                [&](const GumboNode* td) { cells.push_back(element_text(td)); });
        }
        rows.push_back(std::move(cells));
    });
    if (rows.empty()) return;
    std::size_t cols = 0;
    for (const auto& r : rows) cols = std::max(cols, r.size());
    auto write_cells = [&](const std::vector<std::string>& cells) {
        for (const auto& c : cells) {
            out += ' ';
            // A line break inside a cell would end the Markdown row, so it is written as a space.
            for (char ch : c) out += ch == '\n' ? ' ' : ch;
            out += " |";
        }
    };
    auto separator = [&] {
        // Starts with a newline because it runs before the first row's own line end is written;
        // the '\n' at the end of the loop then closes the separator line instead.
        out += "\n|";
        for (std::size_t i = 0; i < cols; ++i) out += " --- |";
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        out += '|';
        write_cells(rows[i]);
        // Markdown needs a separator after the first row to see a table, so it is written whether
        // or not that row holds th cells.
        if (i == 0) {
            separator();
        } else if (header) {
            // When some row had th cells, later short rows are filled to the full width: with
            // three columns, a row of one cell gets two empty ones.
            for (std::size_t k = rows[i].size(); k < cols; ++k) out += "  |";
        }
        out += '\n';
    }
}

int heading_level(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_H1:
            return 1;
        case GUMBO_TAG_H2:
            return 2;
        case GUMBO_TAG_H3:
            return 3;
        case GUMBO_TAG_H4:
            return 4;
        case GUMBO_TAG_H5:
            return 5;
        case GUMBO_TAG_H6:
            return 6;
        default:
            return 0;
    }
}

// Walks the body with an explicit stack of frames, appending to one output string. Containers,
// paragraphs and headings become frames; other elements are turned into text whole, by the
// functions above, and are not entered. An object serves one run, since run() moves the output
// out.
class Converter {
  public:
    Converter(std::optional<std::size_t> stop_past, const CancelFlag* cancel)
        : stop_past_(stop_past), cancel_(cancel) {}

    std::string run(const GumboNode* body) {
        stack_.push_back({body, 0, 0, false});
        while (!stack_.empty() && !stopped()) {
            // This reference is good until the stack changes. The child and the level are
            // therefore copied out before element(), which may push a frame and move the vector.
            Frame& f = stack_.back();
            if (f.next >= children(f.el).length) {
                // Trimming comes before the closing newline, so a paragraph that ends in a br or
                // in spaces still ends in a single newline.
                rtrim_output(out_);
                // Read before pop_back, which destroys the frame.
                bool close = f.close_newline;
                stack_.pop_back();
                if (close) ensure_newline(out_);
                continue;
            }
            const GumboNode* c = child(f.el, f.next++);
            unsigned level = f.level;
            if (is_text(c)) {
                std::string_view raw = c->v.text.text;
                std::string_view t = trim_ws(raw);
                // Trimmed leading white space, or a text of nothing else, sets the pending space.
                // Otherwise the flag left by the previous piece stays, so "a " followed by "b"
                // still gets its space.
                if (t.data() != raw.data() || t.empty()) space_ = !raw.empty();
                if (t.empty()) continue;
                flush_space();
                // Inside a heading a line break would end the Markdown heading, so white space is
                // collapsed there; other text keeps its inner breaks.
                out_ += level > 0 ? collapse_whitespace(t) : std::string(t);
                // The trimmed view ends before the raw text exactly when trailing white space was
                // cut, and that becomes the next piece's pending space.
                space_ = t.data() + t.size() != raw.data() + raw.size();
            } else if (is_element(c)) {
                element(c, level);
            }
        }
        // Also reached when the walk stops midway, so the result never ends in white space, not
        // even the newline of a last paragraph.
        rtrim_output(out_);
        return std::move(out_);
    }

  private:
    struct Frame {
        const GumboNode* el;
        // Index of the next child to visit; it lets the walk resume here after a nested frame is
        // done.
        unsigned next;
        // Level of the enclosing heading, 0 outside one. Containers and paragraphs inside a
        // heading inherit it, so their text is collapsed too.
        unsigned level;
        // Set for paragraphs and headings, whose end must close the line.
        bool close_newline;
    };

    // White space in the source between two pieces becomes one space in the output: a text's
    // trimmed edges and white-space-only texts leave `space_` set, and the next piece written on
    // the same line puts the space before itself. Pieces with nothing between them stay joined.
    void flush_space() {
        // No space is added at the start of the output or after existing white space, so lines do
        // not begin with one. The flag is cleared either way, so an old space cannot appear later.
        if (space_ && !out_.empty()) {
            std::size_t st = last_char_start(out_, out_.size());
            char32_t cp;
            decode_at(out_, st, cp);
            if (!is_unicode_white_space(cp)) out_ += ' ';
        }
        space_ = false;
    }

    // An inline piece: the pending space first.
    void inline_piece(std::string_view text) {
        flush_space();
        out_ += text;
    }

    bool stopped() {
        // The flag is polled once in 1024 steps to keep the loop cheap. A single large element is
        // converted within one step, so a cancel takes effect after it.
        if (cancel_ && ++steps_ % 1024 == 0 && cancel_->is_cancelled()) return true;
        // With a limit of 100, output of 101 bytes ending in a letter stops the walk; the same
        // length ending in a newline goes on, as that newline may still be trimmed. Past this test
        // the output is not empty, so back() is valid.
        if (!stop_past_ || out_.size() <= *stop_past_) return false;
        auto last = static_cast<unsigned char>(out_.back());
        // A visible ASCII character past the limit: trailing-space removal can no longer reach
        // back before it, so the cut text is final.
        return last > 0x20 && last < 0x7F;
    }

    void element(const GumboNode* el, unsigned level) {
        GumboTag tag = el->type == GUMBO_NODE_TEMPLATE ? GUMBO_TAG_TEMPLATE : el->v.element.tag;
        switch (tag) {
            case GUMBO_TAG_SCRIPT:
            case GUMBO_TAG_STYLE:
            case GUMBO_TAG_NOSCRIPT:
            case GUMBO_TAG_IFRAME:
            case GUMBO_TAG_SVG:
                // The content is dropped and the pending space is left as it was, so the text
                // around the element joins as if it were absent.
                return;
            case GUMBO_TAG_DIV:
            case GUMBO_TAG_NAV:
            case GUMBO_TAG_MAIN:
            case GUMBO_TAG_HEADER:
            case GUMBO_TAG_FOOTER:
            case GUMBO_TAG_SECTION:
            case GUMBO_TAG_ARTICLE:
                // Containers write nothing themselves; their children are walked with the same
                // heading level.
                stack_.push_back({el, 0, level, false});
                return;
            case GUMBO_TAG_P:
                // The paragraph starts a new line, where a pending space would only indent its
                // text. The other block elements below clear it for the same reason.
                space_ = false;
                ensure_newline(out_);
                stack_.push_back({el, 0, level, true});
                return;
            case GUMBO_TAG_H1:
            case GUMBO_TAG_H2:
            case GUMBO_TAG_H3:
            case GUMBO_TAG_H4:
            case GUMBO_TAG_H5:
            case GUMBO_TAG_H6: {
                int n = heading_level(tag);
                space_ = false;
                ensure_newline(out_);
                out_.append(static_cast<std::size_t>(n), '#');
                out_ += ' ';
                stack_.push_back({el, 0, static_cast<unsigned>(n), true});
                return;
            }
            case GUMBO_TAG_BR:
                space_ = false;
                // Added without a check for an existing newline, so two br in a row leave a blank
                // line.
                out_ += '\n';
                return;
            case GUMBO_TAG_HR:
                space_ = false;
                ensure_newline(out_);
                out_ += "---\n";
                return;
            case GUMBO_TAG_A: {
                // Built apart from the output so that an empty link neither uses up the pending
                // space nor writes anything.
                std::string link;
                convert_link(el, link);
                if (!link.empty()) inline_piece(link);
                return;
            }
            case GUMBO_TAG_IMG:
                inline_piece("![" + attr(el, "alt") + "](" + attr(el, "src") + ")");
                return;
            case GUMBO_TAG_B:
            case GUMBO_TAG_STRONG:
            case GUMBO_TAG_I:
            case GUMBO_TAG_EM: {
                std::string text = element_text(el);
                // Marks around nothing would show up as literal asterisks, so an element without
                // visible text writes none.
                if (trim_ws(text).empty()) return;
                const char* mark = tag == GUMBO_TAG_B || tag == GUMBO_TAG_STRONG ? "**" : "*";
                flush_space();
                out_ += mark;
                out_ += text;
                out_ += mark;
                return;
            }
            case GUMBO_TAG_CODE:
                flush_space();
                out_ += '`';
                out_ += element_text(el);
                out_ += '`';
                return;
            case GUMBO_TAG_PRE:
                space_ = false;
                convert_pre(el, out_);
                return;
            case GUMBO_TAG_UL:
            case GUMBO_TAG_OL:
                space_ = false;
                convert_list(el, tag == GUMBO_TAG_OL, out_);
                return;
            case GUMBO_TAG_BLOCKQUOTE:
                space_ = false;
                convert_blockquote(el, out_);
                return;
            case GUMBO_TAG_TABLE:
                space_ = false;
                ensure_newline(out_);
                convert_table(el, out_);
                ensure_newline(out_);
                return;
            default: {
                // Elements not named above, such as span, are flattened to their text, and markup
                // inside them is not converted. One that holds just white space counts as a
                // pending space: "a<span> </span>b" gives "a b".
                std::string text = element_text(el);
                if (trim_ws(text).empty()) {
                    space_ = space_ || !text.empty();
                    return;
                }
                inline_piece(text);
                return;
            }
        }
    }

    std::optional<std::size_t> stop_past_;
    // Not owned and may be null, which turns the check off; otherwise it must outlive the run.
    const CancelFlag* cancel_ = nullptr;
    std::size_t steps_ = 0;
    std::string out_;
    bool space_ = false;
    std::vector<Frame> stack_;
};

// Owns the parse tree. Nodes taken from it die with this object, and the tree refers back into the
// page text, so that text must outlive it as well.
struct GumboDoc {
    GumboOptions options = kGumboDefaultOptions;
    GumboOutput* out = nullptr;
    explicit GumboDoc(std::string_view html) {
        // Error records copy the open-element stack: deep pages would cost gigabytes.
        options.max_errors = 0;
        out = gumbo_parse_with_options(&options, html.data(), html.size());
    }
    ~GumboDoc() {
        // Must get the same options as the parse, since they carry the allocator functions the
        // tree was built with.
        if (out) gumbo_destroy_output(&options, out);
    }
    // A copy would free the same tree twice.
    GumboDoc(const GumboDoc&) = delete;
    GumboDoc& operator=(const GumboDoc&) = delete;
};

// `prefix` must be lower case, as only the text's side is folded, and `at` must not exceed
// s.size(), or the unsigned subtraction wraps.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view prefix) {
    if (s.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[at + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Tags that have no end tag or may omit it are left out of the depth count. Otherwise a flat list
// of a thousand unclosed li would look a thousand levels deep.
bool is_void_or_optional_end(std::string_view name) {
    static constexpr std::array<std::string_view, 38> kNames = {
        "area",     "base",  "br",    "col",    "embed", "hr",    "img",    "input",
        "link",     "meta",  "param", "source", "track", "wbr",   "keygen", "basefont",
        "bgsound",  "frame", "image", "p",      "li",    "dt",    "dd",     "option",
        "optgroup", "tr",    "td",    "th",     "thead", "tbody", "tfoot",  "colgroup",
        "rb",       "rt",    "rtc",   "rp",     "html",  "body"};
    for (auto n : kNames)
        if (n == name) return true;
    return name == "head";
}

}  // namespace

// Scans the raw text without building a tree, so html_to_markdown can use it before the parser
// runs. For "<div><p><b>x</b></p></div>" div counts 1, p nothing and b 2, so the result is 2.
std::size_t html_nesting_depth(std::string_view s) {
    std::size_t depth = 0, max_depth = 0;
    std::size_t i = 0;
    const std::size_t n = s.size();
    // Returns the tag name in lower case and sets `end` to the first byte after it; an empty name
    // means no tag starts here.
    auto lower_name = [&](std::size_t from, std::size_t& end) {
        std::string name;
        end = from;
        while (end < n) {
            char c = s[end];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == ':' || c == '_';
            if (!ok) break;
            name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            ++end;
        }
        return name;
    };
    while (i < n) {
        std::size_t lt = s.find('<', i);
        if (lt == std::string_view::npos) break;
        if (s.compare(lt, 4, "<!--") == 0) {
            std::size_t e = s.find("-->", lt + 4);
            // Tags inside a comment are not counted, and a comment that is never closed takes the
            // rest of the page.
            i = e == std::string_view::npos ? n : e + 3;
            continue;
        }
        bool closing = lt + 1 < n && s[lt + 1] == '/';
        std::size_t name_end;
        std::string name = lower_name(lt + (closing ? 2 : 1), name_end);
        // A '<' not followed by a letter, as in "a < 3", is plain text; the scan resumes right
        // after it.
        if (name.empty() || (name[0] < 'a' || name[0] > 'z')) {
            i = lt + 1;
            continue;
        }
        // Looked for only after a tag name: a run of bare '<' must not rescan the rest each time.
        std::size_t gt = s.find('>', name_end);
        std::size_t after = gt == std::string_view::npos ? n : gt + 1;
        if (closing) {
            // A stray end tag at depth 0 is ignored, because the unsigned counter would wrap.
            if (!is_void_or_optional_end(name) && depth > 0) --depth;
            i = after;
            continue;
        }
        bool self_closing = gt != std::string_view::npos && gt > lt && s[gt - 1] == '/';
        if (name == "script" || name == "style" || name == "textarea" || name == "title" ||
            name == "xmp" || name == "plaintext") {
            // Raw text: nothing inside is markup.
            std::string close = "</" + name;
            std::size_t j = after;
            while (j < n) {
                std::size_t c = s.find("</", j);
                if (c == std::string_view::npos) {
                    j = n;
                    break;
                }
                // The name is compared without its '>', so "</SCRIPT >" also ends the raw text.
                // Other "</" sequences are stepped over.
                if (starts_with_ci(s, c, close)) {
                    j = c;
                    break;
                }
                j = c + 2;
            }
            i = j;
            continue;
        }
        if (!self_closing && !is_void_or_optional_end(name)) {
            ++depth;
            max_depth = std::max(max_depth, depth);
        }
        i = after;
    }
    return max_depth;
}

std::string html_to_markdown(std::string_view html, std::optional<std::size_t> stop_past,
                             const CancelFlag* cancel) {
    // Must come before GumboDoc, whose constructor already parses. The fallback takes neither the
    // limit nor the cancel flag and handles the whole page.
    if (html_nesting_depth(html) > HTML_MAX_NESTING) return strip_html_tags(html);
    GumboDoc doc(html);
    if (!doc.out) return strip_html_tags(html);
    const GumboNode* body = nullptr;
    each_descendant(doc.out->document, [&](const GumboNode* n) {
        // Keeps the first body found, since the walk goes on over the rest of the tree.
        if (!body && n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_BODY) body = n;
    });
    if (!body) return strip_html_tags(html);
    // Parsing itself cannot be interrupted, so a cancel raised meanwhile is seen here and gives an
    // empty string.
    if (cancel && cancel->is_cancelled()) return {};
    // The frames hold pointers into the tree, so `doc` has to stay alive until run() returns its
    // string.
    return Converter(stop_past, cancel).run(body);
}

std::string truncate_content(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // For a limit of 100 the cut is at byte 97; if that is the second byte of a character, it
    // moves back to 96. A limit of 3 or less keeps no text, and the notice comes on top of the
    // limit.
    std::size_t cut = limit > 3 ? limit - 3 : 0;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += "\n\n[...content truncated at " + std::to_string(limit) + " chars]";
    return out;
}

// Bytes that do not decode are copied unchanged rather than replaced, so only white space differs
// from the input.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_run = false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        std::size_t n = decode_at(text, i, cp);
        if (is_unicode_white_space(cp)) {
            if (!in_run) out += ' ';
            in_run = true;
        } else {
            out.append(text.substr(i, n));
            in_run = false;
        }
        i += n;
    }
    return out;
}

std::string strip_html_tags(std::string_view html) {
    // Matched as prefixes without the '>', so tags with attributes count too. Each match yields a
    // line break that keeps neighbouring words apart.
    static constexpr std::array<std::string_view, 36> kBlock = {
        "<p",          "</p",  "<div",  "</div",  "<h1",     "<h2",  "<h3",  "<h4",
        "<h5",         "<h6",  "</h1",  "</h2",   "</h3",    "</h4", "</h5", "</h6",
        "<li",         "</li", "<tr",   "</tr",   "<td",     "</td", "<th",  "</th",
        "<blockquote", "<pre", "</pre", "<table", "</table", "<ul",  "</ul", "<ol",
        "</ol",        "",     "",      ""};
    // `last_break` is true after a newline was written and until the next character is, so
    // adjacent block tags add just one.
    bool in_script = false, in_style = false, last_break = false;
    std::string out;
    out.reserve(html.size());
    std::size_t i = 0;
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            std::size_t gt = html.find('>', i);
            std::size_t end = gt == std::string_view::npos ? html.size() : gt + 1;
            if (starts_with_ci(html, i, "<script")) {
                in_script = true;
            } else if (starts_with_ci(html, i, "</script")) {
                in_script = false;
            } else if (starts_with_ci(html, i, "<style")) {
                in_style = true;
            } else if (starts_with_ci(html, i, "</style")) {
                in_style = false;
            } else if (!in_script && !in_style) {
                bool block = false;
                for (auto p : kBlock)
                    if (!p.empty() && starts_with_ci(html, i, p)) block = true;
                if (block && !last_break) {
                    out += '\n';
                    last_break = true;
                }
                if (starts_with_ci(html, i, "<br") && !last_break) {
                    out += '\n';
                    last_break = true;
                }
            }
            i = end;
            continue;
        }
        if (in_script || in_style) {
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (!last_break) {
                out += '\n';
                last_break = true;
            }
        } else {
            out += c;
            last_break = false;
        }
        ++i;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kEntities = {{
        {"&amp;", "&"},
        {"&lt;", "<"},
        {"&gt;", ">"},
        {"&quot;", "\""},
        {"&#39;", "'"},
        {"&nbsp;", " "},
        {"&mdash;", "\u2014"},
        {"&ndash;", "\u2013"},
        {"&lsquo;", "'"},
        {"&rsquo;", "'"},
        {"&ldquo;", "\""},
        {"&rdquo;", "\""},
        {"&hellip;", "..."},
        {"&copy;", "\u00A9"},
        {"&reg;", "\u00AE"},
        {"&trade;", "\u2122"},
        {"&bull;", "\u2022"},
        {"&middot;", "\u00B7"},
    }};
    for (const auto& [from, to] : kEntities) {
        // Avoids rebuilding the string for an entity that does not occur.
        if (out.find(from) == std::string::npos) continue;
        std::string next;
        next.reserve(out.size());
        std::size_t p = 0;
        for (;;) {
            std::size_t q = out.find(from, p);
            if (q == std::string::npos) break;
            next.append(out, p, q - p);
            next += to;
            // The search goes on in the old string after the match, so the text just inserted is
            // not scanned again in this pass.
            p = q + from.size();
        }
        next.append(out, p, std::string::npos);
        out = std::move(next);
    }
    // Collapsing comes last and turns the line breaks into spaces: "<p>a</p><p>b</p>" is
    // "\na\nb\n" before this line and "a b" after it. The trimmed view points into a temporary,
    // which lives until the string has been copied from it.
    return std::string(trim_ws(collapse_whitespace(out)));
}

}  // namespace zv::tools
