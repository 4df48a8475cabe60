// Tree-sitter outlines. The parser pool is one table behind one lock, held across the parse; the
// query runs outside it, so parses are serialised and matching is not.
#include "tools/search/outline/treesitter.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "tools/search/outline/grammars.hpp"
#include "tools/search/outline/outline.hpp"
#include "tools/search/regex.hpp"
#include "tools/search/source_language.hpp"

namespace zv::tools::file_structure {

namespace {

// The second impl pattern lists an impl of a path-qualified type ("impl net::Conn"), which the
// plain one left out of the outline.
constexpr std::string_view RUST_QUERY = R"(
(function_item
  name: (identifier) @name) @function

(struct_item
  name: (type_identifier) @name) @struct

(enum_item
  name: (type_identifier) @name) @enum

(trait_item
  name: (type_identifier) @name) @trait

(impl_item
  type: (type_identifier) @name) @impl

(impl_item
  type: (scoped_type_identifier) @name) @impl

(mod_item
  name: (identifier) @name) @module
)";

// The outermost capture of each pattern is the whole definition and decides the kind through
// kind_of_capture, while @name supplies the text shown. Methods match the same pattern as free
// functions; only the byte ranges compared in run_query place them under their class.
constexpr std::string_view PYTHON_QUERY = R"(
(function_definition
  name: (identifier) @name) @function

(class_definition
  name: (identifier) @name) @class
)";

// Generators have a node type of their own in this grammar, so without the last pattern a
// "function*" declaration would be missing. Class methods are listed as functions and nested under
// the class later, by byte range.
constexpr std::string_view JAVASCRIPT_QUERY = R"(
(function_declaration
  name: (identifier) @name) @function

(class_declaration
  name: (identifier) @name) @class

(method_definition
  name: (property_identifier) @name) @function

(generator_function_declaration
  name: (identifier) @name) @function
)";

// Enum names are plain identifiers in this grammar.
constexpr std::string_view TYPESCRIPT_QUERY = R"(
(function_declaration
  name: (identifier) @name) @function

(class_declaration
  name: (type_identifier) @name) @class

(method_definition
  name: (property_identifier) @name) @function

(interface_declaration
  name: (type_identifier) @name) @trait

(type_alias_declaration
  name: (type_identifier) @name) @struct

(enum_declaration
  name: (identifier) @name) @enum

(generator_function_declaration
  name: (identifier) @name) @function
)";

// The name field is required for a match, so an enum written without a name yields no entry. Text
// after a semicolon in the query is a comment to tree-sitter.
constexpr std::string_view GDSCRIPT_QUERY = R"(
(function_definition
  name: (name) @name) @function

; Handle class_name for named GDScript classes
(class_definition
  name: (name) @name) @class

; enum block
(enum_definition
  name: (name) @name) @enum
)";

// The type's name sits on the type_spec beside its struct or interface body.
constexpr std::string_view GO_QUERY = R"(
(function_declaration
  name: (identifier) @name) @function

(method_declaration
  name: (field_identifier) @name) @function

(type_spec
  name: (type_identifier) @name
  type: (struct_type)) @struct

(type_spec
  name: (type_identifier) @name
  type: (interface_type)) @trait
)";

// Interfaces are captured as @trait because kind_of_capture knows no interface kind; a new capture
// word here has to be added there too, or its matches are dropped.
constexpr std::string_view JAVA_QUERY = R"(
(method_declaration
  name: (identifier) @name) @function

(class_declaration
  name: (identifier) @name) @class

(interface_declaration
  name: (identifier) @name) @trait

(enum_declaration
  name: (identifier) @name) @enum
)";

// Prototypes are declaration nodes rather than function_definition nodes, so a header's function
// declarations give no entries.
constexpr std::string_view C_QUERY = R"(
(function_definition
  declarator: (function_declarator
    declarator: (identifier) @name)) @function

(struct_specifier
  name: (type_identifier) @name) @struct

(enum_specifier
  name: (type_identifier) @name) @enum
)";

// Definitions outside their class or namespace keep their qualified name ("Conn::open",
// "a::b::f", "Conn::~Conn", "Vec::operator==", "swap<int>"); a function returning a pointer or a
// reference has its declarator inside that one's, a conversion operator has none.
// Inside a class body every member function is an entry of its own, defined there (its name a
// field_identifier) or only declared (a field_declaration, or a declaration for constructors and
// destructors): otherwise the entry before it would run on over it.
constexpr std::string_view CPP_QUERY = R"(
(function_definition
  declarator: (function_declarator
    declarator: [(identifier) (qualified_identifier) (destructor_name) (operator_name)
                 (template_function) (field_identifier)] @name)) @function

(function_definition
  declarator: (pointer_declarator
    declarator: (function_declarator
      declarator: [(identifier) (qualified_identifier) (operator_name)
                   (template_function) (field_identifier)] @name))) @function

(function_definition
  declarator: (reference_declarator
    (function_declarator
      declarator: [(identifier) (qualified_identifier) (operator_name)
                   (template_function) (field_identifier)] @name))) @function

(field_declaration
  declarator: (function_declarator
    declarator: [(field_identifier) (destructor_name) (operator_name)] @name)) @function

(field_declaration
  declarator: (pointer_declarator
    declarator: (function_declarator
      declarator: [(field_identifier) (operator_name)] @name))) @function

(field_declaration
  declarator: (reference_declarator
    (function_declarator
      declarator: [(field_identifier) (operator_name)] @name))) @function

(field_declaration_list
  (declaration
    declarator: (function_declarator
      declarator: [(identifier) (destructor_name) (operator_name)] @name)) @function)

(function_definition
  declarator: [(operator_cast) (qualified_identifier)] @name) @function

(class_specifier
  name: [(type_identifier) (qualified_identifier) (template_type)] @name) @class

(struct_specifier
  name: [(type_identifier) (qualified_identifier) (template_type)] @name) @struct

(enum_specifier
  name: [(type_identifier) (qualified_identifier)] @name) @enum
)";

// These deleters let unique_ptr hand each C object back to the library function that frees it, so
// every early error return below releases what it had acquired.
struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct QueryDeleter {
    void operator()(TSQuery* q) const { ts_query_delete(q); }
};
struct CursorDeleter {
    void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

std::mutex pool_mu;  // guards pool
// A parser enters the map only after its grammar was accepted, so a failed setup leaves no entry
// and the next call tries again. One parser per language is reused, and since a TSParser carries
// state between calls it may be used only while pool_mu is held.
std::map<SourceLanguage, std::unique_ptr<TSParser, ParserDeleter>> pool;

std::string_view query_error_name(TSQueryError e) {
    switch (e) {
        case TSQueryErrorSyntax:
            return "syntax error";
        case TSQueryErrorNodeType:
            return "invalid node type";
        case TSQueryErrorField:
            return "invalid field";
        case TSQueryErrorCapture:
            return "invalid capture";
        case TSQueryErrorStructure:
            return "impossible pattern";
        case TSQueryErrorLanguage:
            return "incompatible language";
        default:
            return "error";
    }
}

// The row and column of a byte offset, for the compiler's error text.
std::string describe_offset(std::string_view text, std::uint32_t offset) {
    // Both counts start at 1, and columns count bytes rather than characters. For "ab\ncd" and
    // offset 4 the loop passes a, b, the line feed and c, giving row 2, column 2.
    std::size_t row = 1, col = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++row;
            col = 1;
        } else {
            ++col;
        }
    }
    return "row " + std::to_string(row) + ", column " + std::to_string(col);
}

// Gives nullopt for "name" and for helper captures, which run_query then does not treat as marking
// a definition.
std::optional<SectionKind> kind_of_capture(std::string_view name) {
    if (name == "function") return SectionKind::Function;
    if (name == "class") return SectionKind::Class;
    if (name == "struct") return SectionKind::Struct;
    if (name == "enum") return SectionKind::Enum;
    if (name == "trait") return SectionKind::Trait;
    if (name == "impl") return SectionKind::Impl;
    if (name == "module") return SectionKind::Module;
    return std::nullopt;
}

// One text predicate of a pattern: the capture it tests and what it compares against.
struct Predicate {
    enum class Op { Eq, Match, AnyOf } op = Op::Eq;
    bool negated = false;
    // The capture's numeric id, the same number that TSQueryMatch reports as the index of a
    // captured node.
    std::uint32_t capture = 0;
    std::optional<std::uint32_t> other_capture;  // #eq? @a @b
    // Holds one entry for an #eq? against text and for #match?, one or more for #any-of?, and
    // stays empty when #eq? compares two captures. compile_query enforces this, which is why
    // predicates_hold may read values[0] unchecked.
    std::vector<std::string> values;
    // Set only for Match, compiled once here so that testing a match never has to compile it
    // again.
    std::optional<Regex> regex;
};

// A compiled query with what each capture means and the predicates of each pattern.
struct CompiledQuery {
    std::unique_ptr<TSQuery, QueryDeleter> query;
    // Indexed by capture id, so the order must stay the one the library numbers them in.
    std::vector<std::string> capture_names;
    std::vector<std::vector<Predicate>> predicates;  // by pattern index
};

// Tree-sitter parses predicates but leaves applying them to the caller, so this turns them into
// Predicate records for predicates_hold. Malformed ones are refused here, with an error naming the
// predicate, so that evaluation needs no checks of its own.
Result<CompiledQuery, std::string> compile_query(const TSLanguage* grammar,
                                                 std::string_view source) {
    std::uint32_t error_offset = 0;
    TSQueryError error_type = TSQueryErrorNone;
    CompiledQuery cq;
    // On failure the library returns null and fills in the offset and the error type, from which
    // the message is built.
    cq.query.reset(ts_query_new(grammar, source.data(), static_cast<std::uint32_t>(source.size()),
                                &error_offset, &error_type));
    if (!cq.query) {
        return err(std::string(query_error_name(error_type)) + " at " +
                   describe_offset(source, error_offset));
    }
    TSQuery* q = cq.query.get();
    for (std::uint32_t i = 0; i < ts_query_capture_count(q); ++i) {
        std::uint32_t len = 0;
        const char* s = ts_query_capture_name_for_id(q, i, &len);
        cq.capture_names.emplace_back(s, len);
    }
    auto string_value = [&](std::uint32_t id) {
        std::uint32_t len = 0;
        const char* s = ts_query_string_value_for_id(q, id, &len);
        return std::string(s, len);
    };
    for (std::uint32_t p = 0; p < ts_query_pattern_count(q); ++p) {
        std::uint32_t count = 0;
        // The predicates of a pattern arrive as one flat array of steps, each predicate closed by
        // a Done step. (#eq? @name "x") comes as String "eq?", Capture, String "x", Done.
        const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(q, p, &count);
        std::vector<Predicate> preds;
        for (std::uint32_t i = 0; i < count;) {
            // Steps i to end - 1 form one predicate without its Done step, so end - i counts the
            // predicate's name plus its arguments.
            std::uint32_t end = i;
            while (end < count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
            if (end > i && steps[i].type == TSQueryPredicateStepTypeString) {
                std::string name = string_value(steps[i].value_id);
                Predicate pred;
                std::string base = name;
                // "not-eq?" becomes the operation "eq?" with negated set, so each operation is
                // written once and predicates_hold does the inversion. The error texts keep using
                // the full name as written.
                if (base.starts_with("not-")) {
                    pred.negated = true;
                    base = base.substr(4);
                }
                bool known = base == "eq?" || base == "match?" || base == "any-of?";
                if (known) {
                    // Three steps are the least a known predicate can have: its name, the capture
                    // under test and one argument. The check must come before steps[i + 1] and
                    // steps[i + 2] are read as arguments.
                    if (end - i < 3 || steps[i + 1].type != TSQueryPredicateStepTypeCapture)
                        return err("#" + name + " needs a capture and a value");
                    pred.capture = steps[i + 1].value_id;
                    if (base == "eq?") {
                        pred.op = Predicate::Op::Eq;
                        if (end - i != 3) return err("#" + name + " takes two arguments");
                        if (steps[i + 2].type == TSQueryPredicateStepTypeCapture)
                            pred.other_capture = steps[i + 2].value_id;
                        else
                            pred.values.push_back(string_value(steps[i + 2].value_id));
                    } else {
                        pred.op = base == "match?" ? Predicate::Op::Match : Predicate::Op::AnyOf;
                        // The value list starts two steps in, after the predicate's name and its
                        // capture. A second capture is refused here, since only #eq? can compare
                        // two captures.
                        for (std::uint32_t k = i + 2; k < end; ++k) {
                            if (steps[k].type != TSQueryPredicateStepTypeString)
                                return err("#" + name + " takes text values");
                            pred.values.push_back(string_value(steps[k].value_id));
                        }
                        if (pred.op == Predicate::Op::Match) {
                            if (pred.values.size() != 1)
                                return err("#" + name + " takes one pattern");
                            // A pattern that does not compile fails the whole query instead of
                            // quietly matching nothing.
                            auto re = Regex::compile(pred.values[0]);
                            if (!re) return err("#" + name + ": " + re.error());
                            pred.regex = std::move(*re);
                        }
                    }
                    preds.push_back(std::move(pred));
                }
                // Predicates of other names (#set!, #is? ...) carry no filter here.
            }
            // Steps over the Done marker to the next predicate. Were the last marker absent, end
            // would equal count and the loop would still finish.
            i = end + 1;
        }
        // Pushed even when empty: predicates is looked up by pattern_index, so skipping a pattern
        // without predicates would shift all later ones onto the wrong pattern.
        cq.predicates.push_back(std::move(preds));
    }
    return cq;
}

// The text a node covers, as a view into the source. Both offsets are clamped to the text's length
// and a reversed range gives an empty view, so substr cannot throw.
std::string_view node_text(TSNode node, std::string_view text) {
    std::uint32_t a =
        std::min<std::uint32_t>(ts_node_start_byte(node), static_cast<std::uint32_t>(text.size()));
    std::uint32_t b =
        std::min<std::uint32_t>(ts_node_end_byte(node), static_cast<std::uint32_t>(text.size()));
    return text.substr(a, b > a ? b - a : 0);
}

// All predicates of the match's pattern must hold; the first that does not rejects the match. A
// pattern without predicates passes.
bool predicates_hold(const CompiledQuery& cq, const TSQueryMatch& m, std::string_view text) {
    auto capture_text = [&](std::uint32_t id) -> std::optional<std::string_view> {
        // Takes the first node captured under the id; if a capture repeats within one match, the
        // later nodes are not tested.
        for (std::uint16_t i = 0; i < m.capture_count; ++i)
            if (m.captures[i].index == id) return node_text(m.captures[i].node, text);
        return std::nullopt;
    };
    for (const auto& p : cq.predicates[m.pattern_index]) {
        auto subject = capture_text(p.capture);
        if (!subject) continue;  // the capture did not take part (an optional node)
        bool hit = false;
        switch (p.op) {
            case Predicate::Op::Eq:
                if (p.other_capture) {
                    auto other = capture_text(*p.other_capture);
                    // When the other capture took no part in the match, hit stays false, so #eq?
                    // rejects the match and #not-eq? lets it pass.
                    hit = other && *other == *subject;
                } else {
                    hit = *subject == p.values[0];
                }
                break;
            case Predicate::Op::Match:
                hit = p.regex->is_match(*subject);
                break;
            case Predicate::Op::AnyOf:
                hit = std::find(p.values.begin(), p.values.end(), *subject) != p.values.end();
                break;
        }
        // A plain predicate fails when hit is false, a negated one when hit is true; both are the
        // case where hit equals negated.
        if (hit == p.negated) return false;
    }
    return true;
}

// Parses under the pool's lock, creating the language's parser on first use.
Result<TreePtr, std::string> parse(std::string_view text, SourceLanguage language,
                                   const CancelFlag* cancel) {
    auto name = std::string(language_name(language));
    // Held until the function returns, because the pooled parser is in use through the whole
    // parse. The finished tree is a separate object owned by the caller and is read without the
    // lock.
    std::lock_guard lock(pool_mu);
    auto it = pool.find(language);
    if (it == pool.end()) {
        std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
        auto grammar = grammar_for(language);
        if (!grammar) return err(grammar.error());
        if (!ts_parser_set_language(parser.get(), *grammar))
            return err("failed to set language for " + name + ": incompatible grammar version " +
                       std::to_string(ts_language_abi_version(*grammar)));
        it = pool.emplace(language, std::move(parser)).first;
    }
    if (!it->second) return err("parser not initialized for " + name);
    // Tree-sitter counts bytes in 32 bits, so a longer text could not be addressed and is refused
    // before the read callback narrows its size.
    if (text.size() > UINT32_MAX) return err("tree-sitter parse returned None for " + name);
    // The text handed over whole; the progress callback looks at the cancel flag as it goes.
    TSInput input{};
    // Points at this function's own parameter, which is enough because the parse calls the
    // callback only before it returns.
    input.payload = &text;
    // The library may ask for any byte offset, and the answer is everything from there to the end.
    // Zero bytes read tells it that the input is over. A lambda without captures is needed to
    // convert to a C function pointer, hence the payload.
    input.read = [](void* payload, std::uint32_t byte, TSPoint, std::uint32_t* read) {
        auto* t = static_cast<std::string_view*>(payload);
        if (byte >= t->size()) {
            *read = 0;
            return "";
        }
        *read = static_cast<std::uint32_t>(t->size() - byte);
        return t->data() + byte;
    };
    input.encoding = TSInputEncodingUTF8;
    TSParseOptions options{};
    // The payload field is a plain void*, so const has to be cast away; the callback restores it
    // and only reads the flag. A null flag is allowed and means the parse cannot be cancelled.
    options.payload = const_cast<CancelFlag*>(cancel);
    options.progress_callback = [](TSParseState* state) {
        auto* flag = static_cast<const CancelFlag*>(state->payload);
        return flag && flag->is_cancelled();
    };
    // The null argument is the old tree: each call parses from scratch, with no reuse of an
    // earlier result.
    TreePtr tree(ts_parser_parse_with_options(it->second.get(), nullptr, input, options));
    if (!tree) {
        // A parse given up would otherwise be resumed by the next one.
        ts_parser_reset(it->second.get());
        // A null tree does not say why the parse stopped, so the flag is looked at again to tell a
        // cancellation from a failure.
        if (cancel && cancel->is_cancelled()) return err(std::string("cancelled"));
        return err("tree-sitter parse returned None for " + name);
    }
    return tree;
}

// Compiling a query costs more than running it over a few thousand lines, and each language's
// query text is fixed: compile each once and share it. A compiled query is only read afterwards
// (every run has its own cursor), so runs on several threads may use it together.
Result<std::shared_ptr<const CompiledQuery>, std::string> cached_query(const TSLanguage* grammar,
                                                                       SourceLanguage language,
                                                                       std::string_view source) {
    static std::mutex mu;
    static std::map<std::pair<SourceLanguage, std::string>, std::shared_ptr<const CompiledQuery>,
                    std::less<>>
        cache;
    // Held while compiling too, so threads that ask for the same new query wait and then share one
    // result rather than each compiling it.
    std::lock_guard lk(mu);
    // The text is part of the key because extract_with_query accepts a caller's own query, so one
    // language can have several. The grammar is not, as grammar_for gives one per language.
    auto key = std::make_pair(language, std::string(source));
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    auto compiled = compile_query(grammar, source);
    // A failure is returned but not stored, so a bad query is compiled again, and reported again,
    // on each request.
    if (!compiled) return err(compiled.error());
    auto shared = std::make_shared<const CompiledQuery>(std::move(compiled).value());
    cache.emplace(std::move(key), shared);
    return shared;
}

// Past this limit tree-sitter drops a match in progress to make room, so extreme nesting may cost
// entries instead of time.
constexpr std::uint32_t kMaxMatchesInProgress = 1024;

// Parses the text, runs the query over the tree and turns matches into sections sorted by start,
// with depth set. End lines are left at 0 for assign_end_lines, which relies on that order and
// those depths. Any error or cancellation gives no sections at all, never a partial list.
Result<std::vector<Section>, std::string> run_query(std::string_view text, SourceLanguage language,
                                                    std::string_view query_text,
                                                    const CancelFlag* cancel = nullptr) {
    auto tree = parse(text, language, cancel);
    if (!tree) return err(tree.error());
    auto grammar = grammar_for(language);
    if (!grammar) return err(grammar.error());
    auto compiled = cached_query(*grammar, language, query_text);
    if (!compiled)
        return err("invalid tree-sitter query for " + std::string(language_name(language)) + ": " +
                   compiled.error());
    const CompiledQuery& cq = **compiled;

    // Both vectors are indexed by capture id and filled once, so the match loop compares no
    // strings.
    std::vector<std::optional<SectionKind>> capture_kind;
    std::vector<bool> is_name;
    for (const auto& n : cq.capture_names) {
        capture_kind.push_back(kind_of_capture(n));
        is_name.push_back(n == "name");
    }
    // Offsets of the line feeds, so a start byte finds its line in logarithmic time.
    std::vector<std::size_t> feeds;
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1))
        feeds.push_back(i);

    std::unique_ptr<TSQueryCursor, CursorDeleter> cursor(ts_query_cursor_new());
    // Matches in progress at once are bounded (an ordinary file nests a few dozen deep; a file of
    // 150,000 nested functions would keep as many open and cost minutes), and the cursor looks at
    // the cancel flag between its steps, not only between matches.
    ts_query_cursor_set_match_limit(cursor.get(), kMaxMatchesInProgress);
    // Has to stay alive until the match loop is done, since the cursor consults it while stepping,
    // not only in the call that starts it.
    TSQueryCursorOptions query_options{};
    query_options.payload = const_cast<CancelFlag*>(cancel);
    query_options.progress_callback = [](TSQueryCursorState* state) {
        auto* flag = static_cast<const CancelFlag*>(state->payload);
        return flag && flag->is_cancelled();
    };
    ts_query_cursor_exec_with_options(cursor.get(), cq.query.get(), ts_tree_root_node(tree->get()),
                                      &query_options);
    // Keeps the definition's byte range next to its section, because line numbers cannot tell
    // nesting apart when several definitions share a line.
    struct Found {
        Section section;
        std::uint32_t from = 0, to = 0;  // the defining node's bytes
    };
    std::vector<Found> found;
    TSQueryMatch m;
    std::size_t matches = 0;
    while (ts_query_cursor_next_match(cursor.get(), &m)) {
        // Looks at the flag on every 256th match to keep the check cheap. The counter advances
        // only when there is a flag.
        if (cancel && ++matches % 256 == 0 && cancel->is_cancelled())
            return err(std::string("cancelled"));
        if (!cq.predicates[m.pattern_index].empty() && !predicates_hold(cq, m, text)) continue;
        std::optional<SectionKind> kind;
        std::optional<std::string_view> name;
        std::optional<std::uint32_t> start;
        std::uint32_t from = 0, to = 0;
        // The section starts at the first capture that is a name or follows a kind. In the
        // patterns above that is the enclosing definition, so a C++ function whose return type
        // stands on its own line starts at the return type, not at its name.
        for (std::uint16_t i = 0; i < m.capture_count; ++i) {
            const auto& c = m.captures[i];
            bool marks = false;
            if (is_name[c.index]) {
                auto t = node_text(c.node, text);
                if (!is_valid_utf8(t)) return err("non-utf8 text in capture");
                name = t;
                marks = true;
            } else if (capture_kind[c.index]) {
                kind = capture_kind[c.index];
                from = ts_node_start_byte(c.node);
                to = ts_node_end_byte(c.node);
            }
            if (kind) marks = true;
            if (marks && !start) start = ts_node_start_byte(c.node);
        }
        // A match without both a kind and a name cannot be listed and is passed over, for instance
        // when a caller's query uses capture words unknown to kind_of_capture.
        if (!kind || !name || !start) continue;
        std::size_t at = std::min<std::size_t>(*start, text.size());
        auto line = static_cast<std::size_t>(std::lower_bound(feeds.begin(), feeds.end(), at) -
                                             feeds.begin()) +
                    1;
        found.push_back({Section{*kind, std::string(*name), line, 0}, from, to});
    }
    // The cursor stops early when the flag is raised: what it found by then is not the outline.
    if (cancel && cancel->is_cancelled()) return err(std::string("cancelled"));
    // In order of their start, the outermost first where two start together; each section's
    // depth is the number of sections whose node holds its node (a class's methods, a function's
    // nested functions).
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        if (a.section.start_line != b.section.start_line)
            return a.section.start_line < b.section.start_line;
        if (a.from != b.from) return a.from < b.from;
        // The longer node must come first when two begin together, or the depth pass would meet
        // the inner one before its holder and nest neither correctly.
        return a.to > b.to;
    });
    std::vector<Section> sections;
    sections.reserve(found.size());
    // A stack of the definitions still enclosing the current one, outermost first. The pointers
    // stay valid because found is neither resized nor reordered from here on.
    std::vector<const Found*> holders;
    for (auto& f : found) {
        // For a class at bytes 0 to 100, methods at 10 to 40 and 50 to 90, and a function at 120
        // to 150, the depths come out as 0, 1, 1, 0: the second method pops the first, the
        // function pops the second method and the class. Equal ranges count as held, so two
        // matches on one node nest.
        while (!holders.empty() && !(holders.back()->from <= f.from && f.to <= holders.back()->to))
            holders.pop_back();
        f.section.depth = static_cast<std::uint32_t>(holders.size());
        holders.push_back(&f);
        // Moves only the section out; from and to remain in found, where later rounds still read
        // them through holders.
        sections.push_back(std::move(f.section));
    }
    return sections;
}

}  // namespace

Result<const TSLanguage*, std::string> grammar_for(std::optional<SourceLanguage> language) {
    if (!language) return err(std::string("no grammar available for Language::Other"));
    switch (*language) {
        case SourceLanguage::Rust:
            return tree_sitter_rust();
        case SourceLanguage::Python:
            return tree_sitter_python();
        case SourceLanguage::JavaScript:
            return tree_sitter_javascript();
        case SourceLanguage::TypeScript:
            return tree_sitter_typescript();
        case SourceLanguage::Tsx:
            return tree_sitter_tsx();
        case SourceLanguage::GdScript:
            return tree_sitter_gdscript();
        case SourceLanguage::Go:
            return tree_sitter_go();
        case SourceLanguage::Java:
            return tree_sitter_java();
        case SourceLanguage::C:
            return tree_sitter_c();
        case SourceLanguage::Cpp:
            return tree_sitter_cpp();
    }
    // Reached only by a value that none of the cases names; the switch has no default, so a
    // compiler can warn when an enumerator is added without a case.
    return err(std::string("no grammar available for Language::Other"));
}

std::string_view structure_query(SourceLanguage language) {
    switch (language) {
        case SourceLanguage::Rust:
            return RUST_QUERY;
        case SourceLanguage::Python:
            return PYTHON_QUERY;
        case SourceLanguage::JavaScript:
            return JAVASCRIPT_QUERY;
        // The two languages share the query text but not the grammar, and a compiled query belongs
        // to its grammar, so cached_query keeps one for each.
        case SourceLanguage::TypeScript:
        case SourceLanguage::Tsx:
            return TYPESCRIPT_QUERY;
        case SourceLanguage::GdScript:
            return GDSCRIPT_QUERY;
        case SourceLanguage::Go:
            return GO_QUERY;
        case SourceLanguage::Java:
            return JAVA_QUERY;
        case SourceLanguage::C:
            return C_QUERY;
        case SourceLanguage::Cpp:
            return CPP_QUERY;
    }
    return {};
}

// Runs a caller's query with no cancel flag and adds no imports section, so the result holds only
// what the query captured.
Result<std::vector<Section>, std::string> extract_with_query(std::string_view text,
                                                             SourceLanguage language,
                                                             std::string_view query) {
    auto sections = run_query(text, language, query);
    // Skipped on failure, where there is no vector to fill in and the error is passed on as it is.
    if (sections) assign_end_lines(*sections, count_lines(text));
    return sections;
}

// The built-in outline: definitions from the language's own query, with an imports section in
// front when some line looks like an import.
Result<std::vector<Section>, std::string> extract_with_treesitter(
    std::string_view text, std::optional<SourceLanguage> language, const CancelFlag* cancel) {
    if (!language) return err(std::string("no query for Language::Other"));
    auto sections = run_query(text, *language, structure_query(*language), cancel);
    if (!sections) return sections;
    auto lines = split_lines(text);
    if (has_import_lines(lines))
        sections->insert(sections->begin(), Section{SectionKind::Imports, "imports", 1, 0});
    assign_end_lines(*sections, lines.size());
    return sections;
}

// Compares only how trimmed lines begin, whatever the language, and stops at the first hit. The
// whole file is searched, so an import below a long leading comment, or one indented inside a
// function, counts too.
bool has_import_lines(const std::vector<std::string_view>& lines) {
    for (auto line : lines) {
        auto t = trim_unicode(line);
        if (t.starts_with("use ") || t.starts_with("import ") || t.starts_with("#include") ||
            t.starts_with("extern crate") || t.starts_with("from "))
            return true;
    }
    return false;
}

}  // namespace zv::tools::file_structure
