// The card's copy of a call's arguments: a walk of the value, or of its text through the parser's
// events, that stops building where the card stops showing.
#include "types/shown_arguments.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/json_depth.hpp"
#include "runtime/utf8.hpp"

namespace zv::types {
namespace {

using json = nlohmann::json;

const char* const kCut = "…";
// Text that is not JSON is shown up to this many bytes.
constexpr std::size_t kShownRawText = 4096;

void add(json& container, const std::string& key, json value) {
    if (container.is_array())
        container.push_back(std::move(value));
    else
        container[key] = std::move(value);
}

json copy_within(const json& v, int depth, std::size_t& budget) {
    if (!v.is_structured()) return v;
    if (depth >= kShownArgumentDepth) return kCut;
    json out = v.is_array() ? json::array() : json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string key = v.is_object() ? it.key() : std::string();
        if (budget == 0) {
            add(out, kCut, kCut);
            break;
        }
        --budget;
        add(out, key, copy_within(it.value(), depth + 1, budget));
    }
    return out;
}

// Builds the shown copy from the parser's events; inside a container that is not kept the events
// are only counted until it closes.
class ShownBuilder : public nlohmann::json_sax<json> {
  public:
    json result;

    bool null() override { return value(nullptr); }
    bool boolean(bool b) override { return value(b); }
    bool number_integer(number_integer_t n) override { return value(n); }
    bool number_unsigned(number_unsigned_t n) override { return value(n); }
    bool number_float(number_float_t n, const string_t&) override { return value(n); }
    bool string(string_t& s) override { return value(std::move(s)); }
    bool binary(binary_t&) override { return value(nullptr); }
    bool key(string_t& k) override {
        if (skipping_ == 0) key_ = std::move(k);
        return true;
    }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        failed = true;
        return false;
    }

    bool failed = false;

  private:
    // One more value inside a container, when the budget allows; the container gets its "…" once
    // otherwise.
    bool take_budget() {
        if (budget_ > 0) {
            --budget_;
            return true;
        }
        if (!cut_marked_.back()) {
            add(*stack_.back(), kCut, kCut);
            cut_marked_.back() = true;
        }
        return false;
    }

    bool at_top_of_object() const { return stack_.size() == 1 && root_object_; }

    bool value(json v) {
        if (skipping_ > 0) return true;
        if (stack_.empty()) {
            result = std::move(v);
        } else if (at_top_of_object() || take_budget()) {
            // The top level's plain values are kept whole and cost nothing of the budget.
            add(*stack_.back(), key_, std::move(v));
        }
        return true;
    }

    bool open(json empty) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        json* place = nullptr;
        if (stack_.empty()) {
            root_object_ = empty.is_object();
            result = std::move(empty);
            place = &result;
        } else if (at_top_of_object() && budget_ == 0) {
            add(*stack_.back(), key_, kCut);
        } else if (!take_budget()) {
        } else if (static_cast<int>(stack_.size()) >= kShownArgumentDepth) {
            add(*stack_.back(), key_, kCut);
        } else if (stack_.back()->is_array()) {
            stack_.back()->push_back(std::move(empty));
            place = &stack_.back()->back();
        } else {
            place = &((*stack_.back())[key_] = std::move(empty));
        }
        if (!place) {
            skipping_ = 1;
            return true;
        }
        stack_.push_back(place);
        cut_marked_.push_back(false);
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            --skipping_;
        } else if (!stack_.empty()) {
            stack_.pop_back();
            cut_marked_.pop_back();
        }
        return true;
    }

    std::vector<json*> stack_;
    std::vector<bool> cut_marked_;
    std::string key_;
    std::size_t skipping_ = 0;
    std::size_t budget_ = kShownArgumentValues;
    bool root_object_ = false;
};

json raw_text(std::string_view text) {
    if (text.size() <= kShownRawText) return to_valid_utf8(text);
    return to_valid_utf8(text.substr(0, utf8_prefix_len(text, kShownRawText))) + kCut;
}

}  // namespace

namespace {

// False once a container sits at `depth` or deeper, or the values inside containers pass the
// budget: the same count `copy_within` keeps.
bool within(const json& v, int depth, std::size_t& budget) {
    if (!v.is_structured()) return true;
    if (depth >= kShownArgumentDepth) return false;
    for (const auto& e : v) {
        if (budget == 0) return false;
        --budget;
        if (!within(e, depth + 1, budget)) return false;
    }
    return true;
}

}  // namespace

bool shown_whole(const json& args) {
    std::size_t budget = kShownArgumentValues;
    if (!args.is_object()) return within(args, 0, budget);
    for (const auto& e : args) {
        if (!e.is_structured()) continue;
        if (budget == 0) return false;
        --budget;
        if (!within(e, 1, budget)) return false;
    }
    return true;
}

std::string too_large_to_show(std::string_view tool) {
    return "Error: tool '" + std::string(tool) +
           "' refused: its arguments are too large to show on its card (more than " +
           std::to_string(kShownArgumentValues) + " values, or nested more than " +
           std::to_string(kShownArgumentDepth) +
           " levels deep), and nothing is run that the user could not see; nothing was run. "
           "Send smaller calls.";
}

json shown_arguments(const json& args) {
    if (!args.is_object()) {
        std::size_t budget = kShownArgumentValues;
        return copy_within(args, 0, budget);
    }
    json out = json::object();
    std::size_t budget = kShownArgumentValues;
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (!it.value().is_structured()) {
            out[it.key()] = it.value();
        } else if (budget == 0) {
            out[it.key()] = kCut;
        } else {
            --budget;
            out[it.key()] = copy_within(it.value(), 1, budget);
        }
    }
    return out;
}

json shown_arguments_text(std::string_view text) {
    // The parser descends once per level: text past the bound is shown as text.
    if (json_nests_too_deep(text)) return raw_text(text);
    ShownBuilder builder;
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok || builder.failed) return raw_text(text);
    return std::move(builder.result);
}

}  // namespace zv::types
