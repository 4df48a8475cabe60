// Out-of-line members of JsonValue, where the JSON library is complete.
#include "types/json_value.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace zv::types {

JsonValue::JsonValue() : value_(std::make_unique<nlohmann::json>()) {}
JsonValue::JsonValue(const nlohmann::json& value)
    : value_(std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(std::make_unique<nlohmann::json>(*other.value_)), numbers_(other.numbers_) {}
// A moved-from value stays a valid null document.
JsonValue::JsonValue(JsonValue&& other) noexcept
    : value_(std::make_unique<nlohmann::json>(std::move(*other.value_))),
      numbers_(std::move(other.numbers_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
    *value_ = *other.value_;
    numbers_ = other.numbers_;
    return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    *value_ = std::move(*other.value_);
    numbers_ = std::move(other.numbers_);
    return *this;
}
JsonValue::~JsonValue() = default;

bool JsonValue::operator==(const JsonValue& other) const {
    return *value_ == *other.value_;
}

std::string json_pointer_token(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

namespace {

bool holds_float(const nlohmann::json& j) {
    if (j.is_number_float()) return true;
    if (j.is_structured())
        for (const auto& e : j)
            if (holds_float(e)) return true;
    return false;
}

// Walks the source text and notes, by pointer, each number whose text differs from the form the
// parsed value prints. Only floats carry their text here: integers that fit print as written.
class NumberTextSax {
  public:
    explicit NumberTextSax(JsonValue::NumberTexts& out) : out_(out) {}

    // A value that is not a float drops any text noted at its place: a key given twice keeps
    // its last value, and the card never shows the first one's text for it.
    bool null() { return plain(); }
    bool boolean(bool) { return plain(); }
    // The reader hands integers over without their text; the one JSON spells two ways is -0,
    // the whole number 0, which is also what the tool receives, so it shows as 0.
    bool number_integer(nlohmann::json::number_integer_t) { return plain(); }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return plain(); }
    bool number_float(nlohmann::json::number_float_t v, const std::string& raw) {
        auto at = here();
        if (nlohmann::json(v).dump() != raw)
            out_.insert_or_assign(std::move(at), raw);
        else
            out_.erase(at);
        return value();
    }
    bool string(std::string&) { return plain(); }
    bool binary(nlohmann::json::binary_t&) { return value(); }
    bool start_object(std::size_t) {
        drop_under(here());
        frames_.push_back({here(), false, 0, {}});
        return true;
    }
    bool key(std::string& k) {
        frames_.back().key = json_pointer_token(k);
        return true;
    }
    bool end_object() { return end(); }
    bool start_array(std::size_t) {
        drop_under(here());
        frames_.push_back({here(), true, 0, {}});
        return true;
    }
    bool end_array() { return end(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    struct Frame {
        std::string pointer;
        bool array;
        std::size_t index;
        std::string key;
    };
    std::string here() const {
        if (frames_.empty()) return {};
        const auto& f = frames_.back();
        return f.pointer + "/" + (f.array ? std::to_string(f.index) : f.key);
    }
    bool value() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
        return true;
    }
    bool plain() {
        if (!out_.empty()) out_.erase(here());
        return value();
    }
    // The texts noted at `at` and under it: a container that replaces a value replaces them all.
    void drop_under(const std::string& at) {
        if (out_.empty()) return;
        auto it = out_.lower_bound(at);
        while (it != out_.end() && it->first.starts_with(at)) {
            if (it->first.size() == at.size() || it->first[at.size()] == '/')
                it = out_.erase(it);
            else
                ++it;
        }
    }
    bool end() {
        frames_.pop_back();
        return value();
    }
    JsonValue::NumberTexts& out_;
    std::vector<Frame> frames_;
};

}  // namespace

JsonValue JsonValue::cut_from(nlohmann::json cut, const JsonValue& whole) {
    JsonValue out(std::move(cut));
    out.numbers_ = whole.numbers_;
    return out;
}

JsonValue JsonValue::parsed_from(nlohmann::json value, std::string_view source) {
    JsonValue out(std::move(value));
    if (!holds_float(*out.value_)) return out;
    auto numbers = std::make_shared<NumberTexts>();
    NumberTextSax sax(*numbers);
    try {
        // Arguments sent double-encoded: the value was parsed from the string's content.
        auto first = source.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos && source[first] == '"' && !out.value_->is_string()) {
            auto outer = nlohmann::json::parse(source, nullptr, false);
            if (!outer.is_string()) return out;
            nlohmann::json::sax_parse(outer.get_ref<const std::string&>(), &sax);
        } else {
            nlohmann::json::sax_parse(source, &sax);
        }
    } catch (const std::exception&) {
        return out;
    }
    if (!numbers->empty()) out.numbers_ = std::move(numbers);
    return out;
}

}  // namespace zv::types
