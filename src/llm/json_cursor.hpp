// A small strict JSON reader that walks text in place, for the records read on every streamed
// chunk: typed fields are decoded straight from the text and everything else is skipped without
// building a document. Strings are unescaped only when asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::llm::wire {

class JsonCursor {
  public:
    explicit JsonCursor(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    char peek() {
        ws();
        return p_ < end_ ? *p_ : '\0';
    }
    // True at the end of the text, whitespace aside.
    bool at_end() {
        ws();
        return p_ == end_;
    }
    // Consumes "null" when it comes next.
    bool null() {
        if (peek() != 'n') return false;
        return literal("null");
    }

    // A string into `out` (nullptr skips it).
    bool string(std::string* out);
    // A whole non-negative integer no greater than `max`.
    bool uint(std::uint64_t max, std::uint64_t& out);
    // Any JSON value, checked and skipped.
    bool skip();
    // Any JSON value, checked; `out` holds it when it is a whole non-negative integer that fits
    // in 64 bits and is left empty for anything else (a count a service may send in any form).
    bool count(std::optional<std::uint64_t>& out);

    // Calls on_key(key) for each member; the callback must consume the value and return false
    // on an error. `what` names the expected record in the error text.
    template <class F>
    bool object(std::string_view what, F&& on_key) {
        if (peek() != '{') return fail("invalid type, expected " + std::string(what));
        ++p_;
        if (peek() == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (peek() != '"') return fail("expected a key");
            if (!string(&key_)) return false;
            if (peek() != ':') return fail("expected ':'");
            ++p_;
            if (!on_key(std::string_view(key_))) return false;
            char c = peek();
            if (c == ',') {
                ++p_;
                continue;
            }
            if (c == '}') {
                ++p_;
                return true;
            }
            return fail("expected ',' or '}'");
        }
    }

    // Calls on_element() for each element; the callback consumes it.
    template <class F>
    bool array(F&& on_element) {
        if (peek() != '[') return fail("invalid type, expected a sequence");
        ++p_;
        if (peek() == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            if (!on_element()) return false;
            char c = peek();
            if (c == ',') {
                ++p_;
                continue;
            }
            if (c == ']') {
                ++p_;
                return true;
            }
            return fail("expected ',' or ']'");
        }
    }

  private:
    bool literal(std::string_view word);
    bool number();
    bool skip_depth(int depth);

    const char* p_;
    const char* end_;
    std::string error_;
    std::string key_;  // the member name being read; reused across members
};

}  // namespace zv::llm::wire
