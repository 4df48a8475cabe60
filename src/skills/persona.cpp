// PersonaDef's TOML form, the built-in persona, the persona row and the persona error texts.
#include "skills/persona.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "runtime/markup_depth.hpp"
#include "runtime/quoted_text.hpp"

namespace zv::types {

// Turns persona records into TOML text and back, and supplies the built-in persona, the row shown
// for a persona and the wording of errors. Writing goes field by field through toml_string, which
// picks a quoting form that suits the text. Reading refuses over-deep nesting, parses, sorts the
// known keys by their place in the text and hands each to set_field. A wrong value is thrown as a
// Fault, which persona_from_toml catches and renders with the offending line. Missing keys are
// checked last, so the writer must emit each key the reader requires.
bool is_builtin_persona_id(std::string_view id) {
    return id == kBuiltinPersonaId;
}

// The prompts, timestamps and optional fields stay at their defaults, so this record has empty
// prompt texts and neither a tool whitelist nor a model. It is built afresh on each call and is
// not read from a persona file.
PersonaDef builtin_coder_persona() {
    PersonaDef p;
    p.id = "coder";
    p.name = "Coder";
    p.description = "Default programming assistant persona";
    p.domain_label = "Coding";
    p.domain_priority = 4;
    p.domain_description =
        "Coding \xE2\x80\x94 Writing/refactoring code, implementing functions, unit tests.";
    p.color = "#4ade80";
    p.tab_label = "Coder";
    p.default_mode = InteractionMode::Act;
    return p;
}

// The values are positional and must follow the field order of PersonaTabInfo. The fifth is false
// for every row made here; the sixth is worked out from the id.
PersonaTabInfo tab_info_from_persona(const PersonaDef& p) {
    return PersonaTabInfo{
        p.id, p.name, p.tab_label, p.color, false, is_builtin_persona_id(p.id), p.description};
}

// ---- Errors ----

PersonaError PersonaError::io(std::error_code ec) {
    // The code is kept beside its text, so a caller can still test io_error once the message has
    // been formed.
    PersonaError e{Kind::Io, ec.message(), {}, ec};
    return e;
}
PersonaError PersonaError::parse(std::string file_name, std::string message) {
    return {Kind::Parse, std::move(file_name), std::move(message), {}};
}
PersonaError PersonaError::not_found(std::string id) {
    return {Kind::NotFound, std::move(id), {}, {}};
}
PersonaError PersonaError::agent_not_found(std::string name) {
    return {Kind::AgentNotFound, std::move(name), {}, {}};
}
PersonaError PersonaError::cannot_modify_builtin() {
    return {Kind::CannotModifyBuiltin, {}, {}, {}};
}
PersonaError PersonaError::cannot_demote_builtin() {
    return {Kind::CannotDemoteBuiltin, {}, {}, {}};
}
PersonaError PersonaError::invalid_id(std::string id) {
    return {Kind::InvalidId, std::move(id), {}, {}};
}
PersonaError PersonaError::already_exists(std::string id) {
    return {Kind::AlreadyExists, std::move(id), {}, {}};
}

// Only Parse uses both strings. The two built-in kinds use neither, and the others place `first`
// in their sentence.
std::string PersonaError::display() const {
    switch (kind) {
        case Kind::Io:
            return "IO error: " + first;
        case Kind::Parse:
            return "Failed to parse persona file '" + first + "': " + second;
        case Kind::NotFound:
            return "Persona '" + first + "' not found";
        case Kind::AgentNotFound:
            return "Agent '" + first + "' not found";
        case Kind::CannotModifyBuiltin:
            return "Cannot modify or delete the built-in coder persona";
        case Kind::CannotDemoteBuiltin:
            return "Cannot demote the built-in coder persona";
        case Kind::InvalidId:
            return "Invalid persona ID '" + first + "'";
        case Kind::AlreadyExists:
            return "Persona '" + first + "' already exists";
    }
    // Reached only when kind holds a value outside the enumerators.
    return {};
}

// ---- Writing ----

namespace {

bool is_ctrl(char c) {
    // Plain char may be signed; a UTF-8 byte such as 0xC3 would then be negative and pass as less
    // than 0x20.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

bool has_ctrl_except(std::string_view s, std::string_view allowed) {
    return std::any_of(s.begin(), s.end(), [&](char c) {
        return is_ctrl(c) && allowed.find(c) == std::string_view::npos;
    });
}

// The first TOML string form the text allows: basic, literal, multi-line basic, multi-line
// literal, then an escaped basic (multi-line when the text holds a line feed).
std::string toml_string(std::string_view s) {
    // A line feed rules out both single-line forms, as neither may hold a raw one.
    const bool lf = s.find('\n') != std::string_view::npos;
    const auto has = [&](std::string_view what) { return s.find(what) != std::string_view::npos; };
    std::string out;
    if (!lf && !has("\\") && !has("\"") && !has_ctrl_except(s, "\t")) return toml_basic_string(s);
    // A literal string has no escapes, so backslashes and double quotes stand as they are: C:\dir
    // is written 'C:\dir'. A single quote would end it.
    if (!lf && !has("'") && !has_ctrl_except(s, "\t")) {
        return "'" + std::string(s) + "'";
    }
    // TOML drops a line feed that directly follows the opening quotes. Adding one here keeps a
    // text that itself begins with a line feed from losing it.
    const std::string_view lead = lf ? "\n" : "";
    if (!has("\\") && !has("\"\"\"") && !has_ctrl_except(s, "\t\n")) {
        out = "\"\"\"";
        out += lead;
        // Line feeds go in raw to keep the text readable in the file; other characters go through
        // the escaper. The void cast gives both arms of the conditional the same type.
        for (char c : s) c == '\n' ? void(out += c) : append_toml_escaped(out, c);
        out += "\"\"\"";
        return out;
    }
    // Reached by text with a backslash or a run of three double quotes that the single-line
    // literal could not take, for example because it also has a single quote or a line feed.
    // Nothing is escaped, so the text is copied whole.
    if (!has("'''") && !has_ctrl_except(s, "\t\n")) {
        out = "'''";
        out += lead;
        out += s;
        out += "'''";
        return out;
    }
    // What is left needs escapes, such as text with a carriage return, or with both a backslash
    // and three single quotes in a row.
    if (lf) {
        out = "\"\"\"\n";
        // Length of the current run of double quotes. A run of four comes out as two plain quotes,
        // an escaped one and a plain one.
        int quotes = 0;
        for (char c : s) {
            if (c == '"') {
                // Every third quote of a run is escaped, so no run of three closes the string.
                out += (++quotes % 3 == 0) ? "\\\"" : "\"";
                continue;
            }
            // Any three quotes in a row include a multiple of three, so the reset is not what
            // keeps the string closed properly; it spares lone quotes a needless escape.
            quotes = 0;
            if (c == '\n') {
                out += c;
            } else {
                append_toml_escaped(out, c);
            }
        }
        out += "\"\"\"";
        return out;
    }
    // No line feed here, so the escaped text fits on one line.
    return toml_basic_string(s);
}

}  // namespace

// Writes the keys in the order of kKeys. Required fields are written even when empty, because
// persona_from_toml rejects a text that lacks one of them.
std::string persona_to_toml(const PersonaDef& p) {
    std::string out;
    auto text = [&](const char* key, const std::string& v) {
        out += key;
        out += " = ";
        out += toml_string(v);
        out += '\n';
    };
    // An unset optional leaves no line at all, and the reader turns the absent key back into an
    // unset value.
    auto opt = [&](const char* key, const std::optional<std::string>& v) {
        if (v) text(key, *v);
    };
    text("id", p.id);
    text("name", p.name);
    text("description", p.description);
    opt("source_agent", p.source_agent);
    text("domain_label", p.domain_label);
    // std::to_string takes the priority as a number, so 4 is written as the digit 4; appending the
    // uint8_t itself would add a raw byte.
    out += "domain_priority = " + std::to_string(p.domain_priority) + "\n";
    text("domain_description", p.domain_description);
    // An empty list is written as [] and reads back as a list with no tools, which stays distinct
    // from an unset whitelist.
    if (p.tool_whitelist) {
        out += "tool_whitelist = [";
        for (std::size_t i = 0; i < p.tool_whitelist->size(); ++i) {
            if (i) out += ", ";
            out += toml_string((*p.tool_whitelist)[i]);
        }
        out += "]\n";
    }
    opt("model", p.model);
    text("color", p.color);
    text("tab_label", p.tab_label);
    // The mode is stored by name, so mode_name must yield a spelling that mode_from_name accepts.
    text("default_mode", std::string(mode_name(p.default_mode)));
    text("system_prompt_plan", p.system_prompt_plan);
    text("system_prompt_ask", p.system_prompt_ask);
    text("system_prompt_act", p.system_prompt_act);
    text("system_prompt_yolo", p.system_prompt_yolo);
    text("created_at", p.created_at);
    text("updated_at", p.updated_at);
    return out;
}

// ---- Reading ----

namespace {

// Thrown by the converters below and caught in persona_from_toml, so it does not leave this file.
// Without a position only the message is shown.
struct Fault {
    std::string message;
    std::optional<toml::source_position> where;
};

std::string float_text(double v) {
    // NaN and infinity are handled first; the suffix step below would otherwise turn them into
    // text like "inf.0".
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, end);
    // to_chars gives the shortest exact form, which for 3.0 is "3". The suffix keeps it
    // recognisable as a float; a form with an exponent is left alone.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Names the type and, for scalars, the value met, for use inside an error message: 5 becomes
// "integer `5`".
std::string found(const toml::node& n) {
    if (auto v = n.as_integer()) return "integer `" + std::to_string(v->get()) + "`";
    if (auto v = n.as_floating_point()) return "floating point `" + float_text(v->get()) + "`";
    if (auto v = n.as_boolean())
        return std::string("boolean `") + (v->get() ? "true" : "false") + "`";
    if (auto v = n.as_string()) return "string " + debug_quoted(v->get());
    if (n.is_array()) return "sequence";
    return "map";  // tables, inline tables and date-times
}

// Builds the fault but leaves the throw to the caller. For name = 5 the message is "invalid type:
// integer `5`, expected a string".
Fault bad_type(const toml::node& n, const char* wanted) {
    return Fault{"invalid type: " + found(n) + ", expected " + wanted, n.source().begin};
}

std::string text_of(const toml::node& n) {
    if (auto v = n.as_string()) return v->get();
    throw bad_type(n, "a string");
}

std::string with_position(std::string_view text, const Fault& f) {
    if (!f.where || f.where->line == 0) return f.message;
    const auto line_no = f.where->line;
    const auto col = f.where->column;
    std::size_t start = 0;
    // Steps over line_no - 1 line feeds to reach the start of the wanted line. If the text has
    // fewer lines, start becomes npos and the quoted line stays empty.
    for (toml::source_index l = 1; l < line_no && start != std::string_view::npos; ++l) {
        start = text.find('\n', start);
        if (start != std::string_view::npos) ++start;
    }
    std::string line;
    if (start != std::string_view::npos && start <= text.size()) {
        auto end = text.find('\n', start);
        line = std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
    }
    const std::string num = std::to_string(line_no);
    const std::string gutter(num.size(), ' ');
    std::string out = "TOML parse error at line " + num + ", column " + std::to_string(col) + "\n";
    out += gutter + " |\n" + num + " | " + line + "\n";
    // Column 8 puts seven spaces before the caret. The test for 0 matters because the column is
    // unsigned and 0 - 1 would ask for a huge string.
    out += gutter + " | " + std::string(col > 0 ? col - 1 : 0, ' ') + "^\n";
    out += f.message;
    return out;
}

// The keys the reader knows, in the order in which missing ones are reported. A new key also needs
// a branch in set_field and a line in persona_to_toml; if it is required and the writer omits it,
// saved files no longer load.
constexpr std::array<std::string_view, 18> kKeys = {"id",
                                                    "name",
                                                    "description",
                                                    "source_agent",
                                                    "domain_label",
                                                    "domain_priority",
                                                    "domain_description",
                                                    "tool_whitelist",
                                                    "model",
                                                    "color",
                                                    "tab_label",
                                                    "default_mode",
                                                    "system_prompt_plan",
                                                    "system_prompt_ask",
                                                    "system_prompt_act",
                                                    "system_prompt_yolo",
                                                    "created_at",
                                                    "updated_at"};

// Converts one value into its field, throwing a Fault when the type or value does not fit. A key
// without a branch is ignored silently.
void set_field(PersonaDef& p, std::string_view key, const toml::node& n) {
    if (key == "id")
        p.id = text_of(n);
    else if (key == "name")
        p.name = text_of(n);
    else if (key == "description")
        p.description = text_of(n);
    else if (key == "source_agent")
        p.source_agent = text_of(n);
    else if (key == "domain_label")
        p.domain_label = text_of(n);
    else if (key == "domain_priority") {
        auto v = n.as_integer();
        if (!v) throw bad_type(n, "u8");
        // Checked before the cast, which would wrap: 256 would become 0.
        if (v->get() < 0 || v->get() > 255)
            throw Fault{"invalid value: " + found(n) + ", expected u8", n.source().begin};
        p.domain_priority = static_cast<std::uint8_t>(v->get());
    } else if (key == "domain_description")
        p.domain_description = text_of(n);
    else if (key == "tool_whitelist") {
        auto a = n.as_array();
        if (!a) throw bad_type(n, "a sequence");
        std::vector<std::string> list;
        // A wrong element is reported at its own position, not at that of the array.
        for (const auto& e : *a) list.push_back(text_of(e));
        p.tool_whitelist = std::move(list);
    } else if (key == "model")
        p.model = text_of(n);
    else if (key == "color")
        p.color = text_of(n);
    else if (key == "tab_label")
        p.tab_label = text_of(n);
    else if (key == "default_mode") {
        auto s = n.as_string();
        if (!s) throw Fault{"wanted string or table", n.source().begin};
        // The names are matched by mode_from_name, so the list in the message below has to be kept
        // in step with it.
        auto m = mode_from_name(s->get());
        if (!m)
            throw Fault{"unknown variant `" + s->get() +
                            "`, expected one of `Plan`, `Ask`, `Act`, `Yolo`, `Governance`",
                        n.source().begin};
        p.default_mode = *m;
    } else if (key == "system_prompt_plan")
        p.system_prompt_plan = text_of(n);
    else if (key == "system_prompt_ask")
        p.system_prompt_ask = text_of(n);
    else if (key == "system_prompt_act")
        p.system_prompt_act = text_of(n);
    else if (key == "system_prompt_yolo")
        p.system_prompt_yolo = text_of(n);
    else if (key == "created_at")
        p.created_at = text_of(n);
    else if (key == "updated_at")
        p.updated_at = text_of(n);
}

}  // namespace

// Either the whole record or a message comes back; a half-filled p is dropped on error. Syntax
// errors come first, then wrong values, then missing keys.
Result<PersonaDef> persona_from_toml(std::string_view text) {
    toml::table doc;
    // Must come before the parse, so that text nested too deeply never reaches the parser.
    if (toml_nests_too_deep(text)) return zv::err(json_too_deep_message("the persona file"));
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return zv::err(with_position(text, Fault{std::string(e.description()), e.source().begin}));
    }
    // Values are converted in the order they stand in the text, so the first bad one is reported.
    std::vector<std::pair<std::string_view, const toml::node*>> present;
    // The pointers refer to nodes owned by doc, which therefore has to outlive `present`. The
    // names are views into kKeys. Unknown keys are passed over without an error.
    for (const auto& [k, v] : doc) {
        auto it = std::find(kKeys.begin(), kKeys.end(), k.str());
        if (it != kKeys.end()) present.emplace_back(*it, &v);
    }
    std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
        const auto& x = a.second->source().begin;
        const auto& y = b.second->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    PersonaDef p;
    try {
        for (const auto& [key, node] : present) set_field(p, key, *node);
    } catch (const Fault& f) {
        return zv::err(with_position(text, f));
    }
    for (auto key : kKeys) {
        // These three are the optional fields of PersonaDef, so their absence is not an error.
        if (key == "source_agent" || key == "tool_whitelist" || key == "model") continue;
        const bool given = std::any_of(present.begin(), present.end(),
                                       [&](const auto& kv) { return kv.first == key; });
        // No position is given, as an absent key has none. An empty text ends here with "missing
        // field `id`".
        if (!given) return zv::err("missing field `" + std::string(key) + "`");
    }
    return p;
}

}  // namespace zv::types
