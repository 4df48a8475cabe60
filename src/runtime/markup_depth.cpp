// The TOML and YAML nesting checks: one walk each over the text, by the format's own rules for
// what nests, what quotes and what comments.
#include "runtime/markup_depth.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

namespace zv {
namespace {

using std::size_t;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

size_t line_end(std::string_view t, size_t i) {
    auto nl = t.find('\n', i);
    return nl == std::string_view::npos ? t.size() : nl;
}

// TOML: a string starting at `i` (basic, literal, or either multi-line), the index after it. An
// unterminated one-line string ends with its line, as the reader will say.
size_t skip_toml_string(std::string_view t, size_t i) {
    const char q = t[i];
    const std::string_view triple = q == '"' ? "\"\"\"" : "'''";
    const size_t n = t.size();
    if (t.substr(i, 3) == triple) {
        for (i += 3; i < n;) {
            if (q == '"' && t[i] == '\\') {
                i = std::min(n, i + 2);
            } else if (t.substr(i, 3) == triple) {
                i += 3;
                // Up to two more quotes belong to the text ("""a""""" is a"").
                for (int extra = 0; extra < 2 && i < n && t[i] == q; ++extra) ++i;
                return i;
            } else {
                ++i;
            }
        }
        return n;
    }
    for (++i; i < n && t[i] != '\n';) {
        if (q == '"' && t[i] == '\\' && i + 1 < n && t[i + 1] != '\n') {
            i += 2;
        } else if (t[i] == q) {
            return i + 1;
        } else {
            ++i;
        }
    }
    return i;
}

// TOML: a dotted key from `i` (bare and quoted parts, blanks around the dots); `parts` gets how
// many tables it names. Stops where the key ends.
size_t read_toml_key(std::string_view t, size_t i, long& parts) {
    parts = 1;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"' || c == '\'') {
            i = skip_toml_string(t, i);
        } else if (c == '.') {
            ++parts;
            ++i;
        } else if (c == '=' || c == ']' || c == '}' || c == ',' || c == '#' || c == '\n') {
            return i;
        } else {
            ++i;
        }
    }
    return i;
}

}  // namespace

bool toml_nests_too_deep(std::string_view t, int limit) {
    const size_t n = t.size();
    // Each open array (-1) or inline table (the parts of the key being read in it).
    std::vector<long> frames;
    long header = 0;
    size_t i = 0;
    while (i < n) {
        while (i < n && is_blank(t[i])) ++i;
        if (i >= n) break;
        if (t[i] == '\n') {
            ++i;
            continue;
        }
        if (t[i] == '#') {
            i = line_end(t, i);
            continue;
        }
        if (t[i] == '[') {
            // A table header: [a.b] opens two tables, [[a.b]] an array besides.
            const bool array = i + 1 < n && t[i + 1] == '[';
            long parts = 0;
            i = read_toml_key(t, i + (array ? 2 : 1), parts);
            header = parts + (array ? 1 : 0);
            if (header > limit) return true;
            i = line_end(t, i);
            continue;
        }
        long parts = 0;
        i = read_toml_key(t, i, parts);
        long depth = header + parts;
        if (depth > limit) return true;
        if (i >= n || t[i] != '=') {
            i = line_end(t, i);  // not a key and value: the reader says what it is
            continue;
        }
        ++i;
        // The value, to the end of its line outside any bracket.
        frames.clear();
        bool key_next = false;  // inside an inline table, after "{" or ","
        while (i < n) {
            const char c = t[i];
            if (key_next) {
                if (is_blank(c) || c == '\n') {
                    ++i;
                    continue;
                }
                if (c == '#') {
                    i = line_end(t, i);
                    continue;
                }
                key_next = false;
                if (c != '}') {
                    long inner = 0;
                    i = read_toml_key(t, i, inner);
                    frames.back() = inner;
                    depth += inner;
                    if (depth > limit) return true;
                    if (i < n && t[i] == '=') ++i;
                    continue;
                }
            }
            if (c == '"' || c == '\'') {
                i = skip_toml_string(t, i);
            } else if (c == '#') {
                i = line_end(t, i);
            } else if (c == '\n') {
                if (frames.empty()) break;
                ++i;
            } else if (c == '[' || c == '{') {
                frames.push_back(c == '[' ? -1 : 0);
                if (++depth > limit) return true;
                key_next = c == '{';
                ++i;
            } else if (c == ']' || c == '}') {
                if (!frames.empty()) {
                    depth -= 1 + std::max(frames.back(), 0L);
                    frames.pop_back();
                }
                ++i;
            } else if (c == ',') {
                if (!frames.empty() && frames.back() >= 0) {
                    depth -= frames.back();
                    frames.back() = 0;
                    key_next = true;
                }
                ++i;
            } else {
                ++i;
            }
        }
    }
    return false;
}

namespace {

bool yaml_space_after(std::string_view t, size_t i) {
    return i + 1 >= t.size() || is_blank(t[i + 1]) || t[i + 1] == '\n';
}

// YAML: a quoted scalar starting at `i` ('' is a quote inside single quotes, \ escapes inside
// double ones); it may run over several lines. The index after it.
size_t skip_yaml_quoted(std::string_view t, size_t i) {
    const char q = t[i];
    const size_t n = t.size();
    for (++i; i < n;) {
        if (q == '"' && t[i] == '\\') {
            i = std::min(n, i + 2);
        } else if (t[i] == q) {
            if (q == '\'' && i + 1 < n && t[i + 1] == '\'') {
                i += 2;
                continue;
            }
            return i + 1;
        } else {
            ++i;
        }
    }
    return n;
}

// YAML: anchors and tags before a node ("&a ", "!!str "), skipped with the blanks after them.
size_t skip_yaml_properties(std::string_view t, size_t i) {
    while (i < t.size() && (t[i] == '&' || t[i] == '!')) {
        while (i < t.size() && !is_blank(t[i]) && t[i] != '\n') ++i;
        while (i < t.size() && is_blank(t[i])) ++i;
    }
    return i;
}

class YamlWalk {
  public:
    YamlWalk(std::string_view t, int limit) : t_(t), n_(t.size()), limit_(limit) {}

    bool too_deep() {
        size_t i = 0;
        while (i < n_ && !deep_) {
            const size_t start = i;
            while (i < n_ && t_[i] == ' ') ++i;
            const long col = static_cast<long>(i - start);
            size_t j = i;
            while (j < n_ && is_blank(t_[j])) ++j;
            if (j >= n_ || t_[j] == '\n') {  // blank lines belong to whatever is open
                i = j + 1;
                continue;
            }
            const bool marker = col == 0 &&
                                (t_.substr(i, 3) == "---" || t_.substr(i, 3) == "...") &&
                                yaml_space_after(t_, i + 2);
            if (scalar_parent_) {
                if (col > *scalar_parent_ && !marker) {
                    i = line_end(t_, i) + 1;
                    continue;
                }
                scalar_parent_.reset();
            }
            if (flow_ > 0) {  // a flow collection runs on over lines whatever their indentation
                i = scan_rest(i, true) + 1;
                continue;
            }
            if (t_[i] == '#' || (col == 0 && t_[i] == '%')) {
                i = line_end(t_, i) + 1;
                continue;
            }
            if (marker) {
                block_.clear();
                i = scan_node(i + 3, start) + 1;
                continue;
            }
            while (!block_.empty() && block_.back().col > col) block_.pop_back();
            i = scan_node(i, start) + 1;
        }
        return deep_;
    }

  private:
    struct Level {
        long col;
        bool sequence;
    };

    void open(long col, bool sequence) {
        if (!block_.empty() && block_.back().col == col) {
            if (block_.back().sequence == sequence) return;
            // A key at the column of a sequence ends the sequence ("a:\n- x\nb: y"); a sequence
            // at the column of a key is that key's value.
            if (!sequence) {
                block_.pop_back();
                if (!block_.empty() && block_.back().col == col) return;
            }
        }
        block_.push_back({col, sequence});
        if (static_cast<long>(block_.size()) + flow_ > limit_) deep_ = true;
    }

    // A node where a line's content begins (or after "---"): its chain of "- ", "? ", ": "
    // indicators, a key, then the value. Returns the index of the line's end.
    size_t scan_node(size_t i, size_t line) {
        for (;;) {
            while (i < n_ && is_blank(t_[i])) ++i;
            if (i >= n_ || deep_) return n_;
            const char c = t_[i];
            if ((c == '-' || c == '?' || c == ':') && yaml_space_after(t_, i)) {
                open(static_cast<long>(i - line), c == '-');
                ++i;
                continue;
            }
            break;
        }
        i = skip_yaml_properties(t_, i);
        if (i >= n_ || t_[i] == '\n' || t_[i] == '#') return line_end(t_, i);
        // An implicit key: a scalar on this line followed by ": ".
        if (auto after = key_end(i)) {
            open(static_cast<long>(i - line), false);
            if (deep_) return n_;
            i = *after;
            while (i < n_ && is_blank(t_[i])) ++i;
            i = skip_yaml_properties(t_, i);
        }
        return scan_rest(i, true);
    }

    // Where the value after a key begins, when the scalar at `i` is a key.
    std::optional<size_t> key_end(size_t i) const {
        if (t_[i] == '[' || t_[i] == '{' || t_[i] == '|' || t_[i] == '>') return std::nullopt;
        size_t j = i;
        if (t_[i] == '"' || t_[i] == '\'') {
            j = skip_yaml_quoted(t_, i);
            if (t_.substr(i, j - i).find('\n') != std::string_view::npos) return std::nullopt;
            while (j < n_ && is_blank(t_[j])) ++j;
            if (j < n_ && t_[j] == ':' && yaml_space_after(t_, j)) return j + 1;
            return std::nullopt;
        }
        for (; j < n_ && t_[j] != '\n'; ++j) {
            if (t_[j] == '#' && is_blank(t_[j - 1])) return std::nullopt;
            if (t_[j] == ':' && yaml_space_after(t_, j)) return j + 1;
        }
        return std::nullopt;
    }

    // The rest of a line from `i` (and on over lines while a flow collection or a quoted scalar
    // is open): flow brackets, quotes where a scalar begins, comments, block scalar indicators.
    // Returns the index of the line's end.
    size_t scan_rest(size_t i, bool scalar_start) {
        while (i < n_ && t_[i] != '\n' && !deep_) {
            const char c = t_[i];
            if (c == '#' && (i == 0 || is_blank(t_[i - 1]) || t_[i - 1] == '\n')) {
                return line_end(t_, i);
            }
            if (is_blank(c)) {
                ++i;
            } else if (scalar_start && (c == '"' || c == '\'')) {
                i = skip_yaml_quoted(t_, i);
                scalar_start = false;
            } else if ((c == '[' || c == '{') && (scalar_start || flow_ > 0)) {
                if (static_cast<long>(block_.size()) + ++flow_ > limit_) deep_ = true;
                scalar_start = true;
                ++i;
            } else if ((c == ']' || c == '}') && flow_ > 0) {
                --flow_;
                scalar_start = false;
                ++i;
            } else if (c == ',' && flow_ > 0) {
                scalar_start = true;
                ++i;
            } else if (c == ':' && (flow_ > 0 || yaml_space_after(t_, i))) {
                scalar_start = true;
                ++i;
            } else if ((c == '|' || c == '>') && scalar_start && flow_ == 0) {
                // A block scalar: the lines indented past its parent are its text.
                scalar_parent_ = block_.empty() ? -1 : block_.back().col;
                return line_end(t_, i);
            } else if ((c == '&' || c == '!') && scalar_start) {
                i = skip_yaml_properties(t_, i);
            } else {
                scalar_start = false;
                ++i;
            }
        }
        return deep_ ? n_ : i;
    }

    std::string_view t_;
    size_t n_;
    long limit_;
    std::vector<Level> block_;
    long flow_ = 0;
    std::optional<long> scalar_parent_;
    bool deep_ = false;
};

}  // namespace

bool yaml_nests_too_deep(std::string_view text, int limit) {
    return YamlWalk(text, limit).too_deep();
}

}  // namespace zv
