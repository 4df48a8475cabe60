// Tool calls a model wrote into its text: DSML markup (function_calls, invoke and parameter
// elements with a full-width or ASCII bar on each side of "DSML") and bare JSON objects naming a
// tool. The markup is matched by hand with the same meaning as the fixed patterns, and the brace
// walk remembers what it learnt about every brace, so the work stays near linear in the text
// even for long runs of unclosed openings.
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/turn/repair.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/utf8.hpp"

namespace zv::core {
namespace {

using nlohmann::json;

constexpr std::string_view kWideBar = "\xEF\xBD\x9C";  // U+FF5C FULLWIDTH VERTICAL LINE

// The length of a bar at `p` (either kind), 0 when none.
std::size_t bar_at(std::string_view s, std::size_t p) {
    if (p < s.size() && s[p] == '|') return 1;
    if (s.substr(p, kWideBar.size()) == kWideBar) return kWideBar.size();
    return 0;
}

// Matches "<" ["/"] BAR "DSML" BAR name at `p`; the end of the match, or npos.
std::size_t tag_at(std::string_view s, std::size_t p, std::string_view name, bool closing,
                   bool optional_slash = false) {
    if (p >= s.size() || s[p] != '<') return std::string_view::npos;
    ++p;
    if (closing || optional_slash) {
        if (p < s.size() && s[p] == '/')
            ++p;
        else if (closing)
            return std::string_view::npos;
    }
    auto b = bar_at(s, p);
    if (!b) return std::string_view::npos;
    p += b;
    if (s.substr(p, 4) != "DSML") return std::string_view::npos;
    p += 4;
    b = bar_at(s, p);
    if (!b) return std::string_view::npos;
    p += b;
    if (s.substr(p, name.size()) != name) return std::string_view::npos;
    return p + name.size();
}

// Unicode white space at `p`: its length, 0 when none.
std::size_t space_at(std::string_view s, std::size_t p) {
    if (p >= s.size()) return 0;
    char32_t cp = 0;
    auto n = decode_utf8(s, p, cp);
    return n && is_unicode_white_space(cp) ? n : 0;
}
std::size_t skip_spaces(std::string_view s, std::size_t p) {
    while (auto n = space_at(s, p)) p += n;
    return p;
}

// The first closing tag "</BAR DSML BAR name>" (or, with `optional_slash`, also an opening one) at
// or after `from`: {start, end}, or npos.
std::pair<std::size_t, std::size_t> find_end_tag(std::string_view s, std::size_t from,
                                                 std::string_view name, bool optional_slash) {
    for (auto p = s.find('<', from); p != std::string_view::npos; p = s.find('<', p + 1)) {
        auto e = tag_at(s, p, name, !optional_slash, optional_slash);
        if (e != std::string_view::npos && e < s.size() && s[e] == '>') return {p, e + 1};
    }
    return {std::string_view::npos, std::string_view::npos};
}

// Remembers the last end tag found, so that scanning left to right looks at each byte once.
class EndTags {
  public:
    EndTags(std::string_view s, std::string_view name, bool optional_slash)
        : s_(s), name_(name), optional_slash_(optional_slash) {}
    std::pair<std::size_t, std::size_t> first_at_or_after(std::size_t from) {
        if (!known_ || (found_.first != std::string_view::npos && found_.first < from) ||
            (found_.first == std::string_view::npos && searched_from_ > from)) {
            found_ = find_end_tag(s_, from, name_, optional_slash_);
            searched_from_ = from;
            known_ = true;
        }
        return found_;
    }

  private:
    std::string_view s_, name_;
    bool optional_slash_;
    bool known_ = false;
    std::size_t searched_from_ = 0;
    std::pair<std::size_t, std::size_t> found_;
};

// `name="…"` at p (after the required white space): {name start, name end, after the quote}.
std::optional<std::array<std::size_t, 3>> name_attr(std::string_view s, std::size_t p) {
    if (s.substr(p, 6) != "name=\"") return std::nullopt;
    auto start = p + 6;
    auto close = s.find('"', start);
    if (close == std::string_view::npos || close == start) return std::nullopt;
    return std::array<std::size_t, 3>{start, close, close + 1};
}

struct Element {
    std::size_t start = 0, end = 0;  // the whole element
    std::string name;
    std::string string_attr;  // parameters only: "true", "false" or empty
    std::string_view body;
};

// Every invoke element with the name attribute right after the element name.
std::vector<Element> find_invokes(std::string_view s) {
    std::vector<Element> out;
    EndTags ends(s, "invoke", false);
    for (auto p = s.find('<'); p != std::string_view::npos; p = s.find('<', p + 1)) {
        auto e = tag_at(s, p, "invoke", false);
        if (e == std::string_view::npos || !space_at(s, e)) continue;
        auto attr = name_attr(s, skip_spaces(s, e));
        if (!attr || (*attr)[2] >= s.size() || s[(*attr)[2]] != '>') continue;
        auto body_start = (*attr)[2] + 1;
        auto [cs, ce] = ends.first_at_or_after(body_start);
        if (cs == std::string_view::npos) break;  // no later opening can close either
        out.push_back({p,
                       ce,
                       std::string(s.substr((*attr)[0], (*attr)[1] - (*attr)[0])),
                       {},
                       s.substr(body_start, cs - body_start)});
        p = ce - 1;
    }
    return out;
}

std::vector<Element> find_parameters(std::string_view s) {
    std::vector<Element> out;
    EndTags ends(s, "parameter", false);
    for (auto p = s.find('<'); p != std::string_view::npos; p = s.find('<', p + 1)) {
        auto e = tag_at(s, p, "parameter", false);
        if (e == std::string_view::npos || !space_at(s, e)) continue;
        auto attr = name_attr(s, skip_spaces(s, e));
        if (!attr) continue;
        auto q = (*attr)[2];
        std::string string_attr;
        std::size_t header_end = std::string_view::npos;
        // With the optional string attribute first; without it when that does not fit.
        if (space_at(s, q)) {
            auto r = skip_spaces(s, q);
            for (std::string_view v : {"true", "false"}) {
                std::string want = "string=\"" + std::string(v) + "\"";
                if (s.substr(r, want.size()) != want) continue;
                auto t = skip_spaces(s, r + want.size());
                if (t < s.size() && s[t] == '>') {
                    header_end = t + 1;
                    string_attr = v;
                }
            }
        }
        if (header_end == std::string_view::npos) {
            auto t = skip_spaces(s, q);
            if (t >= s.size() || s[t] != '>') continue;
            header_end = t + 1;
        }
        auto [cs, ce] = ends.first_at_or_after(header_end);
        if (cs == std::string_view::npos) break;
        out.push_back({p, ce, std::string(s.substr((*attr)[0], (*attr)[1] - (*attr)[0])),
                       string_attr, s.substr(header_end, cs - header_end)});
        p = ce - 1;
    }
    return out;
}

// Removes every function_calls block (ending at the next closing or opening tag), then every
// invoke block with any attributes. The text itself comes back when there was nothing to remove;
// otherwise what is left, held in `once` or `out`.
std::string_view strip_blocks(std::string_view text, std::string& once, std::string& out) {
    std::string_view s = text;
    {
        EndTags ends(text, "function_calls", true);
        std::size_t copied = 0;
        for (auto p = text.find('<'); p != std::string_view::npos; p = text.find('<', p + 1)) {
            auto e = tag_at(text, p, "function_calls", false);
            if (e == std::string_view::npos || e >= text.size() || text[e] != '>') continue;
            auto [cs, ce] = ends.first_at_or_after(e + 1);
            if (cs == std::string_view::npos) break;
            once.append(text.substr(copied, p - copied));
            copied = ce;
            p = ce - 1;
        }
        if (copied) {
            once.append(text.substr(copied));
            s = once;
        }
    }
    EndTags ends(s, "invoke", false);
    std::size_t copied = 0;
    for (auto p = s.find('<'); p != std::string_view::npos; p = s.find('<', p + 1)) {
        auto e = tag_at(s, p, "invoke", false);
        if (e == std::string_view::npos || !space_at(s, e)) continue;
        auto gt = s.find('>', e);
        if (gt == std::string_view::npos) break;  // no later opening has one either
        auto [cs, ce] = ends.first_at_or_after(gt + 1);
        if (cs == std::string_view::npos) break;
        out.append(s.substr(copied, p - copied));
        copied = ce;
        p = ce - 1;
    }
    if (!copied) return s;
    out.append(s.substr(copied));
    return out;
}

std::string compact(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The balanced JSON objects of the text, each found by a walk from its "{" that respects
// strings. A walk that reaches the end unclosed also settles every brace it passed outside a
// string, so no stretch is walked again from the same kind of start. What is known of each
// brace is kept by its number among the text's braces (the text is at most
// SCAVENGE_MAX_INPUT bytes, so 32 bits hold any position): a table per brace, not per byte,
// keeps a long text's fresh memory small.
std::vector<std::string_view> json_candidates(std::string_view s) {
    constexpr std::int32_t kUnknown = -2, kNever = -1;
    std::vector<std::int32_t> close_of(
        static_cast<std::size_t>(std::count(s.begin(), s.end(), '{')), kUnknown);
    std::vector<std::string_view> out;
    std::vector<std::uint32_t> open;  // numbers of the braces the walk has not closed yet
    open.reserve(close_of.size());
    std::uint32_t number = 0;  // the number of the next brace at or after i
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '{') continue;
        const auto self = number++;
        if (close_of[self] == kUnknown) {
            open.clear();
            bool in_string = false, escape = false;
            // Every brace of the text counts, those inside strings too.
            for (std::size_t k = i, n = self; k < s.size(); ++k) {
                char c = s[k];
                if (escape) {
                    escape = false;
                } else if (in_string) {
                    if (c == '"')
                        in_string = false;
                    else if (c == '\\')
                        escape = true;
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '{') {
                    open.push_back(static_cast<std::uint32_t>(n));
                } else if (c == '}') {
                    close_of[open.back()] = static_cast<std::int32_t>(k);
                    open.pop_back();
                    if (open.empty()) break;
                }
                n += c == '{';
            }
            for (auto b : open) close_of[b] = kNever;
        }
        if (close_of[self] == kNever) continue;
        auto end = static_cast<std::size_t>(close_of[self]);
        out.push_back(s.substr(i, end - i + 1));
        // The braces inside the object are passed over; the count goes on after it.
        number += static_cast<std::uint32_t>(
            std::count(s.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       s.begin() + static_cast<std::ptrdiff_t>(end), '{'));
        i = end;
    }
    return out;
}

// The arguments text of the raw and OpenAI forms.
std::string arguments_text(const json& obj) {
    auto it = obj.find("arguments");
    if (it == obj.end()) return "{}";
    if (it->is_string()) return it->get<std::string>();
    return compact(*it);
}

bool known(const std::unordered_set<std::string>& tools, const json& v) {
    return v.is_string() && tools.count(v.get<std::string>());
}

}  // namespace

ScavengeResult scavenge_tool_calls(std::string_view text,
                                   const std::unordered_set<std::string>& known_tools,
                                   unsigned max_scavenged, std::uint64_t& counter) {
    ScavengeResult r;
    if (text.empty()) return r;
    if (text.size() > SCAVENGE_MAX_INPUT) {
        r.notes.push_back("scavenge skipped: input too large (" + std::to_string(text.size()) +
                          " chars)");
        return r;
    }
    auto add = [&](std::string id_base, std::string name, std::string args, std::string note) {
        types::ToolCall c;
        c.id = std::move(id_base) + "-" + std::to_string(counter++);
        c.function.name = std::move(name);
        c.function.arguments = std::move(args);
        r.calls.push_back(std::move(c));
        r.notes.push_back(std::move(note));
    };

    for (const auto& inv : find_invokes(text)) {
        if (r.calls.size() >= max_scavenged) break;
        if (!known_tools.count(inv.name)) continue;
        json params = json::object();
        for (const auto& p : find_parameters(inv.body)) {
            auto value = std::string(trim_unicode(p.body));
            if (p.string_attr == "false") {
                auto v = zv::parse_json_bounded<json>(value);
                params[p.name] = v.is_discarded() ? json(value) : std::move(v);
            } else {
                params[p.name] = value;
            }
        }
        add("scavenge-dsml", inv.name, compact(params), "scavenged DSML call: " + inv.name);
    }

    std::string once, out;
    auto stripped = strip_blocks(text, once, out);
    for (auto cand : json_candidates(stripped)) {
        if (r.calls.size() >= max_scavenged) break;
        auto v = zv::parse_json_bounded<json>(cand);
        if (v.is_discarded() || !v.is_object()) continue;
        if (auto n = v.find("name"); n != v.end() && known(known_tools, *n)) {
            auto name = n->get<std::string>();
            add("scavenge-raw-" + name, name, arguments_text(v), "scavenged call: " + name);
            continue;
        }
        if (auto t = v.find("type"), f = v.find("function");
            t != v.end() && *t == "function" && f != v.end() && f->is_object()) {
            if (auto n = f->find("name"); n != f->end() && known(known_tools, *n)) {
                auto name = n->get<std::string>();
                add("scavenge-openai-" + name, name, arguments_text(*f), "scavenged call: " + name);
                continue;
            }
        }
        if (auto n = v.find("tool_name"); n != v.end() && known(known_tools, *n)) {
            auto name = n->get<std::string>();
            auto a = v.find("tool_args");
            add("scavenge-r1-" + name, name, a == v.end() ? "{}" : compact(*a),
                "scavenged call: " + name);
        }
    }
    return r;
}

}  // namespace zv::core
