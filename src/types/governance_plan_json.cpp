// Governance plan records: enum names, the task-tree queries, and the plan file's JSON: a
// writer that appends straight to one string (compact, or the two-blank pretty layout the tools
// show the model) and a strict reader that builds the records as it goes, with no document tree
// in between; plans run to megabytes and are saved after every governance call.
#include "types/governance.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::types {
namespace {

// Writes plan and task records straight into one string, reads them back with a cursor over the
// text, and shares plans between holders. PlanWriter tracks commas and line breaks while the write
// overloads name keys and values in order. Reader checks syntax as it moves, and the read
// overloads give it a field table and a callback that fills field i; errors travel as ReadError
// until read_text turns them into a result. SharedGovPlan sits on top of both and converts between
// plan and text at most once in each direction, under once-flags that its copies share.
constexpr std::array<std::string_view, 5> kTaskStatus = {"pending", "in_progress", "completed",
                                                         "skipped", "failed"};
// Holds the same enumerators in the same order as kTaskStatus, since both are indexed by the
// enum's value. An entry added to one has to go at the same index in the other.
constexpr std::array<std::string_view, 5> kTaskStatusDisplay = {"Pending", "InProgress",
                                                                "Completed", "Skipped", "Failed"};
constexpr std::array<std::string_view, 2> kGoal = {"core", "supporting"};
constexpr std::array<std::string_view, 2> kGoalDisplay = {"Core", "Supporting"};
constexpr std::array<std::string_view, 3> kDep = {"hard", "soft", "artifact"};
constexpr std::array<std::string_view, 3> kDepDisplay = {"Hard", "Soft", "Artifact"};
constexpr std::array<std::string_view, 6> kFileType = {"source_code", "config",      "document",
                                                       "binary",      "test_output", "other"};
constexpr std::array<std::string_view, 6> kFileTypeDisplay = {
    "SourceCode", "Config", "Document", "Binary", "TestOutput", "Other"};
// Used in both directions: the writer looks a name up by enum value, and Reader::enumeration turns
// the index of a matching name back into the value. "scan" at index 2 is GovPhase::Scan.
constexpr std::array<std::string_view, 8> kPhase = {
    "discuss", "decompose", "scan", "elaborate", "execute", "verify", "remediate", "aligned"};
constexpr std::array<std::string_view, 8> kPhaseDisplay = {
    "Discuss", "Decompose", "Scan", "Elaborate", "Execute", "Verify", "Remediate", "Aligned"};

// There is no bounds check, so v must be a declared enumerator of the enum the table was made for.
// The returned view refers to a string literal and never dangles.
template <std::size_t N, class E>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<std::size_t>(v)];
}

// The length of the well-formed UTF-8 sequence at `p` (a byte of 0x80 or more), 0 when it is not
// one: no overlong forms, surrogates or code points above U+10FFFF.
int utf8_length(const char* p, const char* end) {
    auto b = static_cast<unsigned char>(*p);
    int len;
    // Bounds for the second byte only. Later bytes may be anything from 0x80 to 0xBF, but some
    // lead bytes narrow the second one.
    unsigned char lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte sequences begin at 0xC2.
    // Stray continuation bytes, 0x80 to 0xBF, end in the final else.
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        // After 0xE0 a second byte below 0xA0 would encode a value that fits two bytes. After 0xED
        // one above 0x9F would give U+D800 to U+DFFF, the surrogates.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        // After 0xF0 a second byte below 0x90 would be overlong. After 0xF4 one above 0x8F would
        // pass U+10FFFF, whose own encoding is F4 8F BF BF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the loop, which reads up to p[len - 1]: a sequence cut off by the end of
    // the text counts as ill-formed.
    if (end - p < len) return 0;
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(p[k]);
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    }
    return len;
}

// ---- Writing ----

// Keys in declaration order; the layout and escapes are those of the JSON library's dump with
// invalid UTF-8 replaced, so files written before and after read and compare the same.
class PlanWriter {
  public:
    // A negative indent selects the compact layout; 0 or more gives line breaks with that many
    // blanks per level.
    explicit PlanWriter(int indent) : indent_(indent) {}

    // Moves the text out, so it is the last call on a writer, made once every bracket is closed.
    std::string take() { return std::move(out_); }
    void reserve(std::size_t n) { out_.reserve(n); }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // The next member's key; the value follows.
    void key(std::string_view k) {
        // Must run before pending_value_ is set, because separate() would take the flag as its own
        // and leave out the comma.
        separate();
        out_ += '"';
        out_ += k;  // keys are this file's own plain names
        out_ += indent_ < 0 ? "\":" : "\": ";
        pending_value_ = true;
    }

    void string(std::string_view s) {
        separate();
        escaped(s);
    }
    void null() {
        separate();
        out_ += "null";
    }
    void boolean(bool b) {
        separate();
        out_ += b ? "true" : "false";
    }
    void number(std::uint64_t n) {
        separate();
        // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
        // code need not be looked at.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
    }
    // None becomes null and the key stays, so the object has the same members whatever the data.
    void opt_string(const std::optional<std::string>& s) {
        if (s)
            string(*s);
        else
            null();
    }
    void strings(const std::vector<std::string>& list) {
        begin_array();
        for (const auto& s : list) string(s);
        end_array();
    }

  private:
    // Before a value or key: the comma and line break of a non-first item, or the line break
    // after an opening bracket. A value right after its key needs neither.
    void separate() {
        // The flag lasts for one call: key() sets it, the value that follows clears it, and the
        // next key or element is separated normally again.
        if (pending_value_) {
            pending_value_ = false;
            return;
        }
        // With no bracket open this is the top-level value, which takes neither comma nor line
        // break.
        if (first_.empty()) return;
        // For the list ["a","b"]: at "a" the top entry is true, so no comma is written and it
        // turns false; at "b" it is false and the comma comes first.
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        newline(first_.size());
    }
    // The bracket is itself a value, so it is separated within its parent before its own entry is
    // pushed. Pushing first would mark the new level as used instead of the parent.
    void open(char c) {
        separate();
        out_ += c;
        first_.push_back(true);
    }
    // The entry is popped before the line break so that the closing bracket lines up with the
    // parent's depth. An empty list or object gets no break and comes out as [] or {}.
    void close(char c) {
        bool empty = first_.back();
        first_.pop_back();
        if (!empty) newline(first_.size());
        out_ += c;
    }
    void newline(std::size_t depth) {
        if (indent_ < 0) return;
        out_ += '\n';
        out_.append(depth * static_cast<std::size_t>(indent_), ' ');
    }

    // Copies plain stretches in one append: run marks the start of the bytes not yet copied, p the
    // byte under test. For a, newline, b it appends a, then the two characters of the escape, then
    // b.
    void escaped(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        // Remembers where the opening quote goes, so that the fallback below can drop everything
        // written for this string and start again.
        const auto mark = out_.size();
        out_ += '"';
        const char* p = s.data();
        const char* end = p + s.size();
        const char* run = p;
        while (p != end) {
            auto c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
                ++p;
                continue;
            }
            if (c >= 0x80) {
                // A well-formed sequence stays part of the run and is copied as it is, not turned
                // into an escape.
                if (int len = utf8_length(p, end)) {
                    p += len;
                    continue;
                }
                // Rare (the texts come from parsed JSON): the library's own replacement rules.
                out_.resize(mark);
                // The library's dump brings its own quotes, which is why the text was cut back to
                // before the opening one. The replace handler matters: the default one throws on
                // invalid UTF-8.
                out_ += nlohmann::json(std::string(s))
                            .dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
                return;
            }
            // Flushes the stretch before the special byte, then moves run past that byte so that
            // it is not copied raw as well.
            out_.append(run, p);
            run = ++p;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default: {
                    char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out_.append(u, sizeof u);
                }
            }
        }
        out_.append(run, p);
        out_ += '"';
    }

    int indent_;
    std::string out_;
    // Its size is also the current depth, which newline() multiplies by the indent. open() and
    // close() must therefore be paired.
    std::vector<char> first_;  // per open bracket: nothing written in it yet
    bool pending_value_ = false;
};

// Declared early because GovTask holds a list of GovTask: write_list calls this overload, and its
// body calls write_list again.
void write(PlanWriter& w, const GovTask& t);

// Every key() must be followed by exactly one value call, and the order of the calls is the order
// in the text. The keys have to match the names in the field table of the read overload for the
// same type, or the text will not read back.
void write(PlanWriter& w, const VerificationResult& v) {
    w.begin_object();
    w.key("passed");
    w.boolean(v.passed);
    w.key("summary");
    w.string(v.summary);
    w.key("checked_at");
    w.string(v.checked_at);
    w.end_object();
}

void write(PlanWriter& w, const ArtifactRef& v) {
    w.begin_object();
    w.key("from_task_id");
    w.string(v.from_task_id);
    w.key("file_path");
    w.string(v.file_path);
    w.key("description");
    w.string(v.description);
    w.end_object();
}

void write(PlanWriter& w, const DependencyEdge& e) {
    w.begin_object();
    w.key("task_id");
    w.string(e.task_id);
    w.key("depends_on");
    w.string(e.depends_on);
    w.key("dep_type");
    w.string(serialised_name(e.dep_type));
    w.end_object();
}

void write(PlanWriter& w, const ExpectedArtifact& e) {
    w.begin_object();
    w.key("path_pattern");
    w.string(e.path_pattern);
    w.key("description");
    w.string(e.description);
    w.key("produced_by_task");
    w.opt_string(e.produced_by_task);
    w.end_object();
}

void write(PlanWriter& w, const FixSuggestion& f) {
    w.begin_object();
    w.key("action");
    w.string(f.action);
    w.key("suggested_agent");
    w.opt_string(f.suggested_agent);
    w.key("target_artifact");
    w.opt_string(f.target_artifact);
    w.end_object();
}

void write(PlanWriter& w, const AgentAssignment& a) {
    w.begin_object();
    w.key("task_id");
    w.string(a.task_id);
    w.key("agent_name");
    w.string(a.agent_name);
    w.key("source");
    w.string(a.source);
    w.key("reasoning");
    w.string(a.reasoning);
    w.end_object();
}

void write(PlanWriter& w, const ArtifactRecord& a) {
    w.begin_object();
    w.key("id");
    w.string(a.id);
    w.key("task_id");
    w.string(a.task_id);
    w.key("agent_name");
    w.string(a.agent_name);
    w.key("file_path");
    w.string(a.file_path);
    w.key("file_type");
    w.string(serialised_name(a.file_type));
    w.key("description");
    w.string(a.description);
    w.key("created_at");
    w.string(a.created_at);
    w.key("verification_summary");
    w.opt_string(a.verification_summary);
    w.end_object();
}

// Takes its write overload by argument type. An empty vector still opens and closes the array, so
// the key gets [] and not null.
template <class T>
void write_list(PlanWriter& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& i : items) write(w, i);
    w.end_array();
}

void write(PlanWriter& w, const MilestoneResult& r) {
    w.begin_object();
    w.key("passed");
    w.boolean(r.passed);
    w.key("summary");
    w.string(r.summary);
    w.key("gaps");
    w.strings(r.gaps);
    w.key("fix_suggestions");
    write_list(w, r.fix_suggestions);
    w.key("verified_at");
    w.string(r.verified_at);
    w.end_object();
}

void write(PlanWriter& w, const Milestone& m) {
    w.begin_object();
    w.key("id");
    w.string(m.id);
    w.key("label");
    w.string(m.label);
    w.key("prerequisite_tasks");
    w.strings(m.prerequisite_tasks);
    w.key("verification_criteria");
    w.strings(m.verification_criteria);
    w.key("artifact_ids");
    w.strings(m.artifact_ids);
    w.key("result");
    // Null has to be written in the empty case: the key is already out and waits for a value.
    if (m.result)
        write(w, *m.result);
    else
        w.null();
    w.end_object();
}

// Recurses through write_list for the children, so the call stack grows with the depth of the tree
// while the text goes on into the same string.
void write(PlanWriter& w, const GovTask& t) {
    w.begin_object();
    w.key("id");
    w.string(t.id);
    w.key("description");
    w.string(t.description);
    w.key("detail");
    w.opt_string(t.detail);
    w.key("status");
    w.string(serialised_name(t.status));
    w.key("level");
    w.number(t.level);
    w.key("children");
    write_list(w, t.children);
    w.key("deliverable_hint");
    w.opt_string(t.deliverable_hint);
    w.key("agent_assigned");
    w.opt_string(t.agent_assigned);
    w.key("agent_job_id");
    w.opt_string(t.agent_job_id);
    w.key("agent_result_ref");
    w.opt_string(t.agent_result_ref);
    w.key("produced_files");
    w.strings(t.produced_files);
    w.key("required_artifacts");
    write_list(w, t.required_artifacts);
    w.key("verification");
    if (t.verification)
        write(w, *t.verification);
    else
        w.null();
    w.key("goal_type");
    if (t.goal_type)
        w.string(serialised_name(*t.goal_type));
    else
        w.null();
    w.end_object();
}

void write(PlanWriter& w, const DeliverableSpec& d) {
    w.begin_object();
    w.key("summary");
    w.string(d.summary);
    w.key("acceptance_criteria");
    w.strings(d.acceptance_criteria);
    w.key("non_functional");
    w.strings(d.non_functional);
    w.key("constraints");
    w.strings(d.constraints);
    w.key("expected_artifacts");
    write_list(w, d.expected_artifacts);
    w.end_object();
}

void write(PlanWriter& w, const GovPlan& p) {
    w.begin_object();
    w.key("id");
    w.string(p.id);
    w.key("title");
    w.string(p.title);
    w.key("requirement");
    w.string(p.requirement);
    w.key("deliverable");
    write(w, p.deliverable);
    w.key("root");
    write(w, p.root);
    w.key("dependencies");
    write_list(w, p.dependencies);
    w.key("milestones");
    write_list(w, p.milestones);
    w.key("assignments");
    write_list(w, p.assignments);
    w.key("artifacts");
    write_list(w, p.artifacts);
    w.key("phase");
    w.string(serialised_name(p.phase));
    w.key("created_at");
    w.string(p.created_at);
    w.key("updated_at");
    w.string(p.updated_at);
    w.end_object();
}

// Counts the task itself plus everything below it, so the result is at least 1.
std::size_t task_count(const GovTask& t) {
    std::size_t n = 1;
    for (const auto& c : t.children) n += task_count(c);
    return n;
}

// A size guess that spares most re-allocations: the compact text of a task is a few hundred
// bytes, the pretty one about twice that.
std::size_t size_hint(const GovPlan& p, int indent) {
    // A plan of 10 tasks reserves 4096 + 10 * 512 = 9216 bytes for compact text and 4096 + 10 *
    // 1024 = 14336 for pretty text. A low guess costs a re-allocation, not correctness.
    std::size_t per_task = indent < 0 ? 512 : 1024;
    return 4096 + per_task * task_count(p.root);
}

// The shared path of all the writing functions: hint affects only the reservation, and T picks the
// write overload for the top record.
template <class T>
std::string to_text(const T& value, int indent, std::size_t hint) {
    PlanWriter w(indent);
    w.reserve(hint);
    write(w, value);
    return w.take();
}

// ---- Reading ----

struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A field of a record: its key and whether it must be present (absent and null are both none
// for the others).
struct Field {
    // A view, so it must refer to text that outlives the table; the tables below use string
    // literals.
    std::string_view name;
    bool required;
};

// Builds the tail of the unknown-variant message: for kGoal it gives `core`, `supporting`.
template <std::size_t N>
std::string variant_list(const std::array<std::string_view, N>& names) {
    std::string list;
    for (std::size_t i = 0; i < N; ++i) {
        list += (i ? ", `" : "`");
        list += names[i];
        list += '`';
    }
    return list;
}

// A cursor over the text. Records are read in object form (keys in any order, unknown keys
// skipped but still checked, duplicates refused) or in array form (exactly all values in
// declaration order). Syntax follows RFC 8259 exactly: no comments, no trailing commas, strict
// UTF-8 and escapes, numbers that fit a double.
class Reader {
  public:
    // Keeps pointers into the text and copies nothing, so the text must stay alive and unchanged
    // while the reader is in use.
    Reader(std::string_view text, int max_depth)
        : begin_(text.data()),
          p_(text.data()),
          end_(text.data() + text.size()),
          max_depth_(max_depth) {}

    // Must be called after the top-level value. Reading stops at the end of that value, so without
    // this call trailing text would go unnoticed.
    void finish() {
        ws();
        if (p_ != end_) syntax("unexpected text after the end of the value");
    }

    // Skips one value of any kind, checking it as strictly as the rest.
    void skip_value() {
        ws();
        if (p_ == end_) syntax("unexpected end of input; expected a value");
        switch (*p_) {
            case '{': {
                enter();
                ++p_;
                std::set<std::string> keys;
                if (peek() == '}') {
                    ++p_;
                    leave();
                    return;
                }
                for (;;) {
                    std::string k;
                    read_key(k);
                    if (!keys.insert(k).second) fail("duplicate field `" + k + "`");
                    skip_value();
                    if (!next_member()) break;
                }
                leave();
                return;
            }
            case '[': {
                enter();
                ++p_;
                if (peek() == ']') {
                    ++p_;
                    leave();
                    return;
                }
                // After a comma another element must follow. For [1,] the second round meets the
                // closing bracket, falls through to number() and ends as an invalid literal.
                do {
                    skip_value();
                } while (next_item());
                leave();
                return;
            }
            case '"': {
                // The decoded text is thrown away; decoding is what checks the escapes and the
                // UTF-8.
                scratch_.clear();
                string_into(scratch_);
                return;
            }
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                number();
        }
    }

    // ---- Values of the records ----

    // The JSON type name of the value at the cursor, as type errors name it.
    const char* type_name() {
        switch (peek()) {
            case '{':
                return "object";
            case '[':
                return "array";
            case '"':
                return "string";
            case 't':
            case 'f':
                return "boolean";
            case 'n':
                return "null";
            // Any other character is called a number, even one that starts no JSON value.
            // read_text checks the syntax again after a failure, and that error then replaces this
            // one.
            default:
                return "number";
        }
    }
    [[noreturn]] void type_error(const char* wanted) {
        auto what = std::string("invalid type: ") + type_name() + ", expected " + wanted;
        fail(what);
    }

    // Moves the cursor only when it finds null. A caller that gets false can go on to read the
    // value from the same place.
    bool take_null() {
        if (peek() != 'n') return false;
        literal("null");
        return true;
    }

    void str(std::string& out) {
        if (peek() != '"') type_error("a string");
        out.clear();
        string_into(out);
    }
    void opt_str(std::optional<std::string>& out) {
        // Leaves out untouched on null, so it has to be empty beforehand; the records passed in
        // are freshly constructed.
        if (take_null()) return;
        out.emplace();
        str(*out);
    }
    bool boolean() {
        char c = peek();
        if (c == 't') {
            literal("true");
            return true;
        }
        if (c == 'f') {
            literal("false");
            return false;
        }
        type_error("a boolean");
    }
    std::uint64_t u64(std::uint64_t max) {
        char c = peek();
        // A minus sign is let through so that number() can parse the value and the message can
        // show it: -5 ends in "expected an unsigned integer (-5)".
        if (c != '-' && (c < '0' || c > '9')) type_error("an unsigned integer");
        auto n = number();
        // 1.0 and 1e2 are refused as well, because a fraction or an exponent makes a number not
        // unsigned whatever its value.
        if (!n.is_unsigned)
            fail("invalid type: number, expected an unsigned integer (" + n.shown + ")");
        // Keeps a caller's narrowing cast from losing bits: with max 255, a level of 256 stops
        // here.
        if (n.value > max)
            fail("invalid value: integer `" + std::to_string(n.value) + "`, out of range");
        return n.value;
    }
    // read_one must consume exactly one element; the list itself handles the brackets, the commas
    // and the depth count.
    template <class F>
    void list(F&& read_one) {
        if (peek() != '[') type_error("a sequence");
        enter();
        ++p_;
        if (peek() == ']') {
            ++p_;
            leave();
            return;
        }
        do {
            ws();
            read_one();
        } while (next_item());
        leave();
    }
    void str_list(std::vector<std::string>& out) {
        // The reference from emplace_back is used at once, before the next element can make the
        // vector move its storage.
        list([&] { str(out.emplace_back()); });
    }
    // An enum value: a string holding one of the names, or {"name": null}.
    template <class E, std::size_t N>
    E enumeration(const std::array<std::string_view, N>& names, const char* what) {
        std::string name;
        char c = peek();
        if (c == '"') {
            string_into(name);
        } else if (c == '{') {
            // Exactly one member, whose value is null.
            enter();
            ++p_;
            if (peek() == '}') enum_object_error(what);
            read_key(name);
            if (peek() != 'n') enum_object_error(what);
            literal("null");
            // Consumes the closing brace when the object ends here. A comma means a second member,
            // which the object form of an enum does not allow.
            if (next_member()) enum_object_error(what);
            leave();
        } else {
            type_error(what);
        }
        // The index of the match becomes the enum value, so "completed" and {"completed": null}
        // both give index 2, GovTaskStatus::Completed. The comparison is exact, case included.
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == name) return static_cast<E>(i);
        fail("unknown variant `" + name + "`, expected one of " + variant_list(names));
    }

    // One record; `read(i)` reads field i's value at the cursor.
    template <std::size_t N, class F>
    void record(const char* type, const std::array<Field, N>& fields, F&& read) {
        char c = peek();
        if (c == '[') {
            // Every value in declaration order, and exactly as many as there are fields.
            auto count = count_items();
            // Checked before any field is read, so a wrong length is reported as such and not as a
            // type error in some field. Optional fields count too: in array form they have to be
            // there as null.
            if (count != N)
                fail("invalid length " + std::to_string(count) + ", expected " + type + " with " +
                     std::to_string(N) + " elements");
            enter();
            ++p_;
            for (std::size_t i = 0; i < N; ++i) {
                if (i) expect(',');
                ws();
                read(i);
            }
            expect(']');
            leave();
            return;
        }
        if (c != '{') fail(std::string("invalid type: ") + type_name() + ", expected " + type);
        enter();
        ++p_;
        // One bit per field, so a record can have at most 32 fields; the largest here, GovTask,
        // has 14. Field 4 sets bit 1u << 4, which is 16.
        std::uint32_t seen = 0;
        // Owns copies of the unknown keys, since the view from key_view may refer to a buffer that
        // a later key overwrites.
        std::set<std::string> unknown;
        if (peek() == '}') {
            ++p_;
        } else {
            for (;;) {
                // Use k only until the value is read: nested records share key_scratch_ and may
                // overwrite what the view shows.
                auto k = key_view();
                std::size_t i = 0;
                while (i < N && fields[i].name != k) ++i;
                if (i < N) {
                    // Tested before read(i), so a repeated key never overwrites a value already
                    // stored.
                    if (seen & (1u << i)) fail("duplicate field `" + std::string(k) + "`");
                    seen |= 1u << i;
                    ws();
                    read(i);
                } else {
                    if (!unknown.emplace(k).second)
                        fail("duplicate field `" + std::string(k) + "`");
                    // An unknown key is no error, but its value still has to be valid JSON within
                    // the depth limit.
                    skip_value();
                }
                if (!next_member()) break;
            }
        }
        leave();
        // Runs after all members because keys may come in any order. The first missing one in
        // declaration order is named; a missing optional field keeps its default.
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].required && !(seen & (1u << i)))
                fail("missing field `" + std::string(fields[i].name) + "`");
    }

    // For values that are wrong in a text that may be well formed, so no position is given;
    // syntax() is the one that adds line and column. Being noreturn, both can end a function that
    // has a return value.
    [[noreturn]] void fail(const std::string& msg) { throw ReadError(msg); }

  private:
    // value counts only when is_unsigned is true, and shown is filled only when it is false.
    struct Number {
        bool is_unsigned = false;
        std::uint64_t value = 0;
        std::string shown;  // how a number that is not unsigned is named in a type error
    };

    void ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    // Skips whitespace and leaves the cursor on the character it returns. It throws at the end of
    // the text, so callers may dereference p_ afterwards.
    char peek() {
        ws();
        if (p_ == end_) syntax("unexpected end of input; expected a value");
        return *p_;
    }
    void expect(char c) {
        ws();
        if (p_ == end_ || *p_ != c)
            syntax(std::string("expected '") + c + "'" +
                   (p_ == end_ ? " at the end of input" : ""));
        ++p_;
    }
    void enter() {
        // Counts arrays and objects alike. In a plan a task d levels below the root opens at level
        // 2d + 2, so one at depth 62 opens at 126 and its arrays at 127, the last level allowed.
        // This also bounds the recursion of the reader.
        if (++depth_ > max_depth_)
            fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    }
    void leave() { --depth_; }

    // After a member: true when a comma follows, false at the closing brace.
    bool next_member() {
        ws();
        if (p_ != end_ && *p_ == ',') {
            ++p_;
            return true;
        }
        expect('}');
        return false;
    }
    bool next_item() {
        ws();
        if (p_ != end_ && *p_ == ',') {
            ++p_;
            return true;
        }
        expect(']');
        return false;
    }

    // The elements of the array at the cursor, counted without moving it.
    std::size_t count_items() {
        // The count walks the whole array with skip_value, so the position and the depth are saved
        // first and put back after. The array is then read again from its opening bracket.
        auto* start = p_;
        auto depth = depth_;
        enter();
        ++p_;
        std::size_t n = 0;
        if (peek() == ']') {
            ++p_;
        } else {
            do {
                skip_value();
                ++n;
            } while (next_item());
        }
        p_ = start;
        depth_ = depth;
        return n;
    }

    void read_key(std::string& out) {
        if (peek() != '"') syntax("expected a string as the member's key");
        string_into(out);
        expect(':');
    }
    // A key as a view into the text when it holds no escape (nearly always), else decoded.
    std::string_view key_view() {
        if (peek() != '"') syntax("expected a string as the member's key");
        // p_ stays on the opening quote while q scans ahead, so that read_key can start over from
        // the same place if the quick way fails.
        const char* s = p_ + 1;
        const char* q = s;
        while (q != end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 &&
               static_cast<unsigned char>(*q) < 0x80)
            ++q;
        // Stopping at anything but the closing quote (an escape, a byte of 0x80 or more, a control
        // character or the end) leads to read_key, which decodes the key or reports the fault.
        if (q != end_ && *q == '"') {
            p_ = q + 1;
            expect(':');
            return {s, static_cast<std::size_t>(q - s)};
        }
        read_key(key_scratch_);
        return key_scratch_;
    }

    void literal(std::string_view word) {
        // The length is compared first so that a word cut off by the end of the text is not read
        // past it. What follows the word is left to the caller's next check, which refuses truex.
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            syntax("invalid literal");
        p_ += word.size();
    }

    // A string at the cursor (which is at its opening quote), decoded and appended to `out`.
    void string_into(std::string& out) {
        // Steps over the opening quote without testing it; callers have already seen it with
        // peek().
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            // Appends the plain stretch in one go before the byte that stopped it is handled. The
            // stretch may be empty, as between two escapes.
            out.append(run, p_);
            if (p_ == end_) syntax("unexpected end of input in a string");
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return;
            }
            if (c == '\\') {
                escape(out);
            } else if (c < 0x20) {
                syntax("control character in a string must be escaped");
            } else {
                utf8_sequence(out);
            }
        }
    }

    void utf8_sequence(std::string& out) {
        int len = utf8_length(p_, end_);
        if (len == 0) syntax("ill-formed UTF-8 byte in a string");
        out.append(p_, static_cast<std::size_t>(len));
        p_ += len;
    }

    int hex4() {
        if (end_ - p_ < 4) syntax("'\\u' must be followed by 4 hex digits");
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = p_[k];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0) syntax("'\\u' must be followed by 4 hex digits");
            // Builds the value digit by digit: 0041 gives 4 * 16 + 1 = 65. The cursor moves only
            // after all four digits have proved valid.
            v = v * 16 + d;
        }
        p_ += 4;
        return v;
    }

    void escape(std::string& out) {
        ++p_;
        if (p_ == end_) syntax("unexpected end of input in a string");
        char c = *p_++;
        switch (c) {
            case '"':
                out += '"';
                return;
            case '\\':
                out += '\\';
                return;
            case '/':
                out += '/';
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'u':
                break;
            default:
                syntax("invalid escape in a string");
        }
        char32_t cp = static_cast<char32_t>(hex4());
        // A low half on its own is refused here; the valid ones are consumed together with their
        // high half below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) syntax("a low surrogate must follow a high surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                syntax("a high surrogate must be followed by a low surrogate");
            p_ += 2;
            auto low = static_cast<char32_t>(hex4());
            if (low < 0xDC00 || low > 0xDFFF)
                syntax("a high surrogate must be followed by a low surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
    }

    // A number at the cursor: its grammar checked, its value taken when it is a whole number
    // that fits 64 bits unsigned, and refused when it does not fit a double.
    Number number() {
        const char* start = p_;
        bool negative = false;
        if (p_ != end_ && *p_ == '-') {
            negative = true;
            ++p_;
        }
        auto digits = [&] {
            const char* d = p_;
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            return p_ - d;
        };
        if (p_ == end_ || *p_ < '0' || *p_ > '9') syntax("invalid literal");
        // A leading zero ends the integer part. In 01 the 1 is left over, and the caller fails on
        // it when it expects a comma or a bracket.
        if (*p_ == '0')
            ++p_;
        else
            digits();
        const char* int_end = p_;
        bool fraction = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            fraction = true;
            if (digits() == 0) syntax("invalid number: a digit must follow '.'");
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            fraction = true;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (digits() == 0) syntax("invalid number: a digit must follow the exponent");
        }
        std::string_view text(start, static_cast<std::size_t>(p_ - start));
        Number n;
        if (!fraction) {
            const char* d = start + (negative ? 1 : 0);
            auto r = std::from_chars(d, int_end, n.value);
            // The digits are parsed without their sign, so a negative number passes only when its
            // magnitude is 0.
            if (r.ec == std::errc() && (!negative || n.value == 0)) {
                // "-0" is the whole number 0.
                n.is_unsigned = true;
                return n;
            }
            if (r.ec == std::errc() && negative) {
                // Parsed again with the sign, so that the message can show the exact integer.
                // Below the 64-bit signed range this fails and the number goes on as a double.
                std::int64_t v = 0;
                if (std::from_chars(start, int_end, v).ec == std::errc()) {
                    n.shown = std::to_string(v);
                    return n;
                }
            }
        }
        // A fraction, an exponent or a whole number beyond 64 bits: a double, which must be
        // finite.
        std::string copy(text);
        // strtod needs a terminated string, and the text is only a view, hence the copy.
        double v = std::strtod(copy.c_str(), nullptr);
        // An overflow such as 1e999 comes back as infinity and is refused. A number too small for
        // a double is not infinite and passes.
        if (!std::isfinite(v)) syntax("number overflow parsing '" + copy + "'");
        // A negative integer that reaches this point may have left its magnitude in value.
        n.value = 0;
        n.shown = nlohmann::json(v).dump();
        return n;
    }

    [[noreturn]] void enum_object_error(const char* what) {
        fail(std::string("invalid type: object, expected ") + what);
    }

    [[noreturn]] void syntax(const std::string& what) {
        std::size_t line = 1, column = 1;
        for (const char* q = begin_; q < p_ && q < end_; ++q) {
            if (*q == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw ReadError("parse error at line " + std::to_string(line) + ", column " +
                        std::to_string(column) + ": " + what);
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    int max_depth_;
    int depth_ = 0;
    // Two buffers, because a key view may still be in use when other text is decoded: scratch_
    // takes skipped strings, key_scratch_ the keys that could not be viewed in place.
    std::string scratch_, key_scratch_;
};

// The case numbers are positions in the table f, so a new field has to go into the table and the
// switch at the same place. The table's order is also the order of the array form.
void read(Reader& r, VerificationResult& v) {
    static constexpr std::array<Field, 3> f{
        {{"passed", true}, {"summary", true}, {"checked_at", true}}};
    r.record("VerificationResult", f, [&](std::size_t i) {
        switch (i) {
            case 0:
                v.passed = r.boolean();
                break;
            case 1:
                r.str(v.summary);
                break;
            default:
                r.str(v.checked_at);
        }
    });
}

void read(Reader& r, ArtifactRef& a) {
    static constexpr std::array<Field, 3> f{
        {{"from_task_id", true}, {"file_path", true}, {"description", true}}};
    r.record("ArtifactRef", f, [&](std::size_t i) {
        r.str(i == 0 ? a.from_task_id : i == 1 ? a.file_path : a.description);
    });
}

// Appends an empty record and fills it in place. The reference holds while its element is read,
// because nested reads grow only the vectors inside that element. Overloads of read declared
// further down are found through Reader, which lives in this namespace.
template <class T>
void read_list(Reader& r, std::vector<T>& out) {
    r.list([&] { read(r, out.emplace_back()); });
}

// Recurses through read_list for the children; the reader's depth count stops the recursion.
// Fields marked false may be missing in object form, and the matching optional then stays empty.
void read(Reader& r, GovTask& t) {
    static constexpr std::array<Field, 14> f{{{"id", true},
                                              {"description", true},
                                              {"detail", false},
                                              {"status", true},
                                              {"level", true},
                                              {"children", true},
                                              {"deliverable_hint", false},
                                              {"agent_assigned", false},
                                              {"agent_job_id", false},
                                              {"agent_result_ref", false},
                                              {"produced_files", true},
                                              {"required_artifacts", true},
                                              {"verification", false},
                                              {"goal_type", false}}};
    r.record("GovTask", f, [&](std::size_t i) {
        switch (i) {
            case 0:
                return r.str(t.id);
            case 1:
                return r.str(t.description);
            case 2:
                return r.opt_str(t.detail);
            case 3:
                t.status = r.enumeration<GovTaskStatus>(kTaskStatus, "GovTaskStatus");
                return;
            case 4:
                t.level = static_cast<std::uint8_t>(r.u64(255));
                return;
            case 5:
                return read_list(r, t.children);
            case 6:
                return r.opt_str(t.deliverable_hint);
            case 7:
                return r.opt_str(t.agent_assigned);
            case 8:
                return r.opt_str(t.agent_job_id);
            case 9:
                return r.opt_str(t.agent_result_ref);
            case 10:
                return r.str_list(t.produced_files);
            case 11:
                return read_list(r, t.required_artifacts);
            case 12:
                // emplace() creates the value only once null is ruled out, so the optional is set
                // exactly when an object or array follows.
                if (!r.take_null()) read(r, t.verification.emplace());
                return;
            default:
                if (!r.take_null()) t.goal_type = r.enumeration<GoalType>(kGoal, "GoalType");
        }
    });
}

void read(Reader& r, DependencyEdge& e) {
    static constexpr std::array<Field, 3> f{
        {{"task_id", true}, {"depends_on", true}, {"dep_type", true}}};
    r.record("DependencyEdge", f, [&](std::size_t i) {
        if (i == 2)
            e.dep_type = r.enumeration<DepType>(kDep, "DepType");
        else
            r.str(i == 0 ? e.task_id : e.depends_on);
    });
}

void read(Reader& r, ExpectedArtifact& e) {
    static constexpr std::array<Field, 3> f{
        {{"path_pattern", true}, {"description", true}, {"produced_by_task", false}}};
    r.record("ExpectedArtifact", f, [&](std::size_t i) {
        if (i == 2)
            r.opt_str(e.produced_by_task);
        else
            r.str(i == 0 ? e.path_pattern : e.description);
    });
}

void read(Reader& r, DeliverableSpec& d) {
    static constexpr std::array<Field, 5> f{{{"summary", true},
                                             {"acceptance_criteria", true},
                                             {"non_functional", true},
                                             {"constraints", true},
                                             {"expected_artifacts", true}}};
    r.record("DeliverableSpec", f, [&](std::size_t i) {
        switch (i) {
            case 0:
                return r.str(d.summary);
            case 1:
                return r.str_list(d.acceptance_criteria);
            case 2:
                return r.str_list(d.non_functional);
            case 3:
                return r.str_list(d.constraints);
            default:
                return read_list(r, d.expected_artifacts);
        }
    });
}

void read(Reader& r, FixSuggestion& s) {
    static constexpr std::array<Field, 3> f{
        {{"action", true}, {"suggested_agent", false}, {"target_artifact", false}}};
    r.record("FixSuggestion", f, [&](std::size_t i) {
        if (i == 0)
            r.str(s.action);
        else
            r.opt_str(i == 1 ? s.suggested_agent : s.target_artifact);
    });
}

void read(Reader& r, MilestoneResult& m) {
    static constexpr std::array<Field, 5> f{{{"passed", true},
                                             {"summary", true},
                                             {"gaps", true},
                                             {"fix_suggestions", true},
                                             {"verified_at", true}}};
    r.record("MilestoneResult", f, [&](std::size_t i) {
        switch (i) {
            case 0:
                m.passed = r.boolean();
                return;
            case 1:
                return r.str(m.summary);
            case 2:
                return r.str_list(m.gaps);
            case 3:
                return read_list(r, m.fix_suggestions);
            default:
                return r.str(m.verified_at);
        }
    });
}

void read(Reader& r, Milestone& m) {
    static constexpr std::array<Field, 6> f{{{"id", true},
                                             {"label", true},
                                             {"prerequisite_tasks", true},
                                             {"verification_criteria", true},
                                             {"artifact_ids", true},
                                             {"result", false}}};
    r.record("Milestone", f, [&](std::size_t i) {
        switch (i) {
            case 0:
                return r.str(m.id);
            case 1:
                return r.str(m.label);
            case 2:
                return r.str_list(m.prerequisite_tasks);
            case 3:
                return r.str_list(m.verification_criteria);
            case 4:
                return r.str_list(m.artifact_ids);
            default:
                if (!r.take_null()) read(r, m.result.emplace());
        }
    });
}

void read(Reader& r, AgentAssignment& a) {
    static constexpr std::array<Field, 4> f{
        {{"task_id", true}, {"agent_name", true}, {"source", true}, {"reasoning", true}}};
    r.record("AgentAssignment", f, [&](std::size_t i) {
        r.str(i == 0 ? a.task_id : i == 1 ? a.agent_name : i == 2 ? a.source : a.reasoning);
    });
}

void read(Reader& r, ArtifactRecord& a) {
    static constexpr std::array<Field, 8> f{{{"id", true},
                                             {"task_id", true},
                                             {"agent_name", true},
                                             {"file_path", true},
                                             {"file_type", true},
                                             {"description", true},
                                             {"created_at", true},
                                             {"verification_summary", false}}};
    r.record("ArtifactRecord", f, [&](std::size_t i) {
        switch (i) {
            case 0:
                return r.str(a.id);
            case 1:
                return r.str(a.task_id);
            case 2:
                return r.str(a.agent_name);
            case 3:
                return r.str(a.file_path);
            case 4:
                a.file_type = r.enumeration<ArtifactFileType>(kFileType, "ArtifactFileType");
                return;
            case 5:
                return r.str(a.description);
            case 6:
                return r.str(a.created_at);
            default:
                return r.opt_str(a.verification_summary);
        }
    });
}

// Reads the top record straight into p, which read_text owns. When a field fails, the partly
// filled plan is dropped with the exception.
void read(Reader& r, GovPlan& p) {
    static constexpr std::array<Field, 12> f{{{"id", true},
                                              {"title", true},
                                              {"requirement", true},
                                              {"deliverable", true},
                                              {"root", true},
                                              {"dependencies", true},
                                              {"milestones", true},
                                              {"assignments", true},
                                              {"artifacts", true},
                                              {"phase", true},
                                              {"created_at", true},
                                              {"updated_at", true}}};
    r.record("GovPlan", f, [&](std::size_t i) {
        switch (i) {
            case 0:
                return r.str(p.id);
            case 1:
                return r.str(p.title);
            case 2:
                return r.str(p.requirement);
            case 3:
                return read(r, p.deliverable);
            case 4:
                return read(r, p.root);
            case 5:
                return read_list(r, p.dependencies);
            case 6:
                return read_list(r, p.milestones);
            case 7:
                return read_list(r, p.assignments);
            case 8:
                return read_list(r, p.artifacts);
            case 9:
                p.phase = r.enumeration<GovPhase>(kPhase, "GovPhase");
                return;
            case 10:
                return r.str(p.created_at);
            default:
                return r.str(p.updated_at);
        }
    });
}

template <class T>
Result<T> read_text(std::string_view text) {
    // Tested apart from the reader, which would otherwise call these bytes an invalid literal.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        return zv::err(std::string("a byte-order mark is not allowed"));
    try {
        Reader r(text, kGovMaxJsonDepth);
        T value;
        read(r, value);
        // Comes before the return, so a complete value followed by other text is an error and not
        // a result.
        r.finish();
        return value;
    } catch (const ReadError& e) {
        // A fault in the text itself is named before a wrong value: the whole text is checked
        // once more on its own.
        try {
            // For a text that ends right after "level": 300, the first pass stops at the value out
            // of range, but this one gets further and reports the missing brace. If this pass
            // finds nothing, the first error stands.
            Reader check(text, kGovMaxJsonDepth);
            check.skip_value();
            check.finish();
        } catch (const ReadError& syntax) {
            return zv::err(std::string(syntax.what()));
        }
        return zv::err(std::string(e.what()));
    }
}

}  // namespace

std::string_view serialised_name(GovTaskStatus v) {
    return pick(kTaskStatus, v);
}
std::string_view serialised_name(GoalType v) {
    return pick(kGoal, v);
}
std::string_view serialised_name(DepType v) {
    return pick(kDep, v);
}
std::string_view serialised_name(ArtifactFileType v) {
    return pick(kFileType, v);
}
std::string_view serialised_name(GovPhase v) {
    return pick(kPhase, v);
}
std::string_view display_name(GovTaskStatus v) {
    return pick(kTaskStatusDisplay, v);
}
std::string_view display_name(GoalType v) {
    return pick(kGoalDisplay, v);
}
std::string_view display_name(DepType v) {
    return pick(kDepDisplay, v);
}
std::string_view display_name(ArtifactFileType v) {
    return pick(kFileTypeDisplay, v);
}
std::string_view display_name(GovPhase v) {
    return pick(kPhaseDisplay, v);
}

// Sums the leaves of the children and does not count the inner tasks: a root with one leaf and a
// child of two leaves gives 3.
std::uint64_t GovTask::leaf_count() const {
    if (children.empty()) return 1;
    std::uint64_t n = 0;
    for (const auto& c : children) n += c.leaf_count();
    return n;
}

// Looks at the status of leaves alone. A parent marked Completed adds nothing of its own, so the
// result never exceeds leaf_count().
std::uint64_t GovTask::completed_leaf_count() const {
    if (children.empty()) return status == GovTaskStatus::Completed ? 1 : 0;
    std::uint64_t n = 0;
    for (const auto& c : children) n += c.completed_leaf_count();
    return n;
}

// Goes down into each child before trying the next sibling and stops at the first hit. The pointer
// refers into the tree, so adding siblings to the vector that holds the task may invalidate it.
const GovTask* GovTask::find(std::string_view task_id) const {
    if (id == task_id) return this;
    for (const auto& c : children) {
        if (const GovTask* hit = c.find(task_id)) return hit;
    }
    return nullptr;
}

// Shares the const search. The constness was added by the cast in this line, so removing it gives
// the caller no access it did not already have.
GovTask* GovTask::find(std::string_view task_id) {
    return const_cast<GovTask*>(static_cast<const GovTask*>(this)->find(task_id));
}

// Counts steps, not tasks: a lone root gives 0, a root with a child and a grandchild gives 1 + 1 =
// 2.
int gov_task_depth(const GovTask& root) {
    int deepest = 0;
    for (const auto& c : root.children) deepest = std::max(deepest, 1 + gov_task_depth(c));
    return deepest;
}

std::string gov_plan_to_json(const GovPlan& plan) {
    return to_text(plan, -1, size_hint(plan, -1));
}
std::string gov_plan_to_pretty_json(const GovPlan& plan) {
    return to_text(plan, 2, size_hint(plan, 2));
}
// Uses a fixed hint and does not count the subtree; a task with many children makes the string
// grow as it is written.
std::string gov_task_to_json(const GovTask& task) {
    return to_text(task, -1, 1024);
}

Result<GovPlan> gov_plan_from_json(std::string_view text) {
    return read_text<GovPlan>(text);
}
Result<GovTask> gov_task_from_json(std::string_view text) {
    return read_text<GovTask>(text);
}

// The state behind all copies of one SharedGovPlan. Either plan or text is there from the start
// and the other is made on demand; id is kept apart so that asking for it never decodes anything.
struct SharedGovPlan::Value {
    std::string id;
    mutable std::once_flag plan_once, text_once;
    mutable std::optional<GovPlan> plan;
    mutable std::string text;
};

SharedGovPlan::SharedGovPlan(GovPlan plan) : v_(std::make_shared<Value>()) {
    // The id has to be copied before the plan is moved from in the next line.
    v_->id = plan.id;
    v_->plan = std::move(plan);
}

SharedGovPlan SharedGovPlan::from_text(std::string id, std::string text) {
    auto v = std::make_shared<Value>();
    v->id = std::move(id);
    v->text = std::move(text);
    // Uses the flag up with an empty call, because the text is already there. Otherwise text()
    // would run the writer on a plan that may not be decoded yet.
    std::call_once(v->text_once, [] {});
    return SharedGovPlan(std::move(v));
}

const std::string& SharedGovPlan::id() const {
    return v_->id;
}

// Concurrent first callers wait for one decode and then share its result. The reference stays
// valid as long as some copy keeps the shared value alive.
const GovPlan& SharedGovPlan::plan() const {
    std::call_once(v_->plan_once, [&] {
        // A value made from a plan already has it, so nothing is parsed.
        if (v_->plan) return;
        auto r = gov_plan_from_json(v_->text);
        if (!r) {
            // Only texts of the writer come here, and every plan the tools make reads back.
            zv::log::get("zorvinta_types")
                .error("A shared governance plan does not read back: {}", r.error());
            // Stores a default plan so that the dereference below has something to refer to. The
            // flag is then spent: the error is logged once and later calls get the same empty
            // plan, while id() still gives the id passed in.
            v_->plan.emplace();
            return;
        }
        v_->plan = std::move(r.value());
    });
    return *v_->plan;
}

const std::string& SharedGovPlan::text() const {
    // Runs only for values made from a plan, as from_text has used the flag up. The plan can be
    // read without plan_once here, since it was set in the constructor and plan() does not replace
    // it.
    std::call_once(v_->text_once, [&] { v_->text = gov_plan_to_json(*v_->plan); });
    return v_->text;
}

bool SharedGovPlan::operator==(const SharedGovPlan& other) const {
    // Copies of one value compare by pointer without decoding. Only different values are compared
    // field by field, which may decode both.
    return v_ == other.v_ || plan() == other.plan();
}

}  // namespace zv::types
