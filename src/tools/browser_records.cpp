// Strict readers of the browser agent's records: keys match exactly, unknown keys are skipped,
// duplicates and values of the wrong type fail, and optional members take their defaults.
#include "tools/browser_records.hpp"

#include <limits>

#include "types/json_strict.hpp"

namespace zv::tools {

namespace {

namespace strict = types::strict;
using json = nlohmann::json;
using strict::fail;

// The object's members are checked in declaration order; `where` names the record for messages.
class ObjectReader {
  public:
    // Keeps a reference to `j`, so the JSON value must outlive the reader. The message uses
    // where_, as `where` has been moved from by then. Once this passes, the lookups below can rely
    // on having an object.
    ObjectReader(const json& j, std::string where) : j_(j), where_(std::move(where)) {
        if (!j.is_object()) fail(where_ + ": " + strict::type_error(j, "an object"));
    }
    // Null means the member is absent. A member whose value is JSON null is present and gives a
    // pointer, so each caller decides whether null is allowed. The pointer is into the document,
    // not a copy.
    const json* find(const char* key) const {
        auto it = j_.find(key);
        return it == j_.end() ? nullptr : &*it;
    }
    const json& req(const char* key) const {
        const json* v = find(key);
        if (!v) fail(where_ + ": missing member `" + key + "`");
        return *v;
    }
    std::string text(const char* key) const { return str(req(key), key); }
    // Only absence gives the default; a JSON null is a value of the wrong type and fails.
    std::string text_or_empty(const char* key) const {
        const json* v = find(key);
        return v ? str(*v, key) : std::string();
    }
    bool flag_or_false(const char* key) const {
        const json* v = find(key);
        if (!v) return false;
        if (!v->is_boolean()) wrong(*v, key, "a boolean");
        return v->get<bool>();
    }
    // Keeps three states apart: absent or null gives nothing, while false is a real answer. This
    // is the one reader here that accepts null.
    std::optional<bool> opt_flag(const char* key) const {
        const json* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_boolean()) wrong(*v, key, "a boolean");
        return v->get<bool>();
    }
    std::int32_t i32(const char* key) const {
        const json& v = req(key);
        // The parser stores non-negative integers as unsigned and negative ones as signed, and
        // is_number_integer is true for both, so the unsigned case goes first. A number such as
        // 3.0 is a float and fails as the wrong type.
        if (v.is_number_unsigned()) {
            // Compared at 64 bits before the cast: 2147483648 is refused here, where a bare cast
            // would turn it into -2147483648.
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) range(v, key);
            return static_cast<std::int32_t>(v.get<std::uint64_t>());
        }
        if (!v.is_number_integer()) wrong(v, key, "a 32-bit integer");
        auto n = v.get<std::int64_t>();
        if (n < INT32_MIN || n > INT32_MAX) range(v, key);
        return static_cast<std::int32_t>(n);
    }
    // The default covers absence only; a member that is present goes through the full check in
    // u64.
    std::uint64_t u64_or_zero(const char* key) const { return find(key) ? u64(key) : 0; }
    std::uint64_t u64(const char* key) const {
        const json& v = req(key);
        if (v.is_number_unsigned()) return v.get<std::uint64_t>();
        if (!v.is_number_integer()) wrong(v, key, "an unsigned integer");
        // Refuses -1, which the cast below would turn into 18446744073709551615.
        if (v.get<std::int64_t>() < 0) range(v, key);
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    }
    const std::string& where() const { return where_; }

  private:
    std::string str(const json& v, const char* key) const {
        if (!v.is_string()) wrong(v, key, "a string");
        return v.get<std::string>();
    }
    // Does not return, so the readers need no else branch: the code after a failed check runs only
    // with a value of the right type.
    [[noreturn]] void wrong(const json& v, const char* key, const char* wanted) const {
        fail(where_ + ": member `" + key + "`: " + strict::type_error(v, wanted));
    }
    [[noreturn]] void range(const json& v, const char* key) const {
        fail(where_ + ": member `" + key + "`: integer " + v.dump() + " out of range");
    }
    const json& j_;
    std::string where_;
};

Rect read_rect(const json& j, const std::string& where) {
    // The suffix makes a message point into the nested object, as in "element 2.rect: missing
    // member `w`". Negative sizes pass; only the 32-bit range is checked.
    ObjectReader o(j, where + ".rect");
    Rect r;
    r.x = o.i32("x");
    r.y = o.i32("y");
    r.w = o.i32("w");
    r.h = o.i32("h");
    return r;
}

// The strings are all required, though they may be empty; only `disabled`, `checked` and `nth` may
// be left out. The first bad member throws, so a half-filled record is not returned.
ElementInfo read_element(const json& j, const std::string& where) {
    ObjectReader o(j, where);
    ElementInfo e;
    e.id = o.u64("id");
    e.tag = o.text("tag");
    e.text = o.text("text");
    e.selector = o.text("selector");
    e.rect = read_rect(o.req("rect"), where);
    e.href = o.text("href");
    e.input_type = o.text("input_type");
    e.name = o.text("name");
    e.placeholder = o.text("placeholder");
    e.disabled = o.flag_or_false("disabled");
    e.checked = o.opt_flag("checked");
    e.nth = o.u64_or_zero("nth");
    return e;
}

RawSnapshotElement read_snapshot_element(const json& j, const std::string& where) {
    ObjectReader o(j, where);
    RawSnapshotElement e;
    e.role = o.text("role");
    e.name = o.text("name");
    e.tag = o.text("tag");
    e.selector = o.text("selector");
    e.rect = read_rect(o.req("rect"), where);
    // Unlike in read_element, `input_type` and `href` may be absent here, as may `value`; they
    // then read as empty strings.
    e.value = o.text_or_empty("value");
    e.input_type = o.text_or_empty("input_type");
    e.href = o.text_or_empty("href");
    e.checked = o.opt_flag("checked");
    e.disabled = o.flag_or_false("disabled");
    e.nth = o.u64_or_zero("nth");
    return e;
}

// Parses exactly one JSON value; duplicate keys fail. Names the failure's kind.
json parse_one(std::string_view text) {
    try {
        return strict::parse(text, 64);
    } catch (const json::parse_error& e) {
        std::string what = e.what();
        // Tells a complete value followed by more text, such as "[] x", from broken JSON. It
        // relies on the wording of the JSON library's message.
        if (what.find("; expected end of input") != std::string::npos)
            fail("trailing characters at byte " + std::to_string(e.byte));
        fail("malformed JSON at byte " + std::to_string(e.byte) + ": " + what);
    } catch (const strict::ReadError& e) {
        std::string what = e.what();
        // The prefix is 16 characters long, so substr(16) leaves just what follows it, and the
        // message says "member" as the others here do. Other read errors are rethrown unchanged.
        if (what.rfind("duplicate field ", 0) == 0) fail("duplicate member " + what.substr(16));
        throw;
    }
}

// Turns the exceptions thrown by the readers into an error value, so callers need no try block.
// One bad element fails the whole list, and an empty list is a success. T cannot be deduced and
// has to be named by the caller.
template <class T, class F>
Result<std::vector<T>, std::string> read_list(std::string_view text, F read_one) {
    try {
        json j = parse_one(text);
        if (!j.is_array()) fail(strict::type_error(j, "a list"));
        std::vector<T> out;
        out.reserve(j.size());
        // The zero-based index becomes the record's name in messages: a fault in the third entry
        // is reported as "element 2".
        for (std::size_t i = 0; i < j.size(); ++i)
            out.push_back(read_one(j[i], "element " + std::to_string(i)));
        return out;
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

}  // namespace

Result<std::vector<ElementInfo>, std::string> read_element_list(std::string_view json_text) {
    return read_list<ElementInfo>(json_text, read_element);
}

Result<std::vector<RawSnapshotElement>, std::string> read_snapshot_elements(
    std::string_view json_text) {
    return read_list<RawSnapshotElement>(json_text, read_snapshot_element);
}

// All six members are required strings, so a reply without `webSocketDebuggerUrl` is an error, not
// a connection with an empty address. The keys must match in case and hyphens too.
Result<BrowserConnection, std::string> read_browser_connection(std::string_view body) {
    try {
        json j = parse_one(body);
        ObjectReader o(j, "version reply");
        BrowserConnection c;
        c.browser = o.text("Browser");
        c.protocol_version = o.text("Protocol-Version");
        c.user_agent = o.text("User-Agent");
        c.v8_version = o.text("V8-Version");
        c.webkit_version = o.text("WebKit-Version");
        c.web_socket_debugger_url = o.text("webSocketDebuggerUrl");
        return c;
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
}

}  // namespace zv::tools
