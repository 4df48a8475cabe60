// The strict argument reader: the library's own tree builder, with the checks a lenient read
// would skip made as each key and number goes by.
#include "types/argument_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <vector>

#include "runtime/json_depth.hpp"

namespace zv::types {
namespace {

using json = nlohmann::json;

// The reader's own description of a fault, without its "[json.exception…] " prefix.
std::string bare_message(const std::string& what) {
    auto p = what.find("] ");
    return p == std::string::npos ? what : what.substr(p + 2);
}

// The significant digits of a number's text, without leading or trailing zeros ("0.0150e3":
// "15"); empty for a zero.
std::string significant_digits(std::string_view text) {
    text = text.substr(0, text.find_first_of("eE"));
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

// Why the double a number's text became is not the number written, to the text's own precision:
// "1.50" and "0.1" are kept, while "9007199254740993.0", "1.0000000000000000000000001e2" or
// "1e-400" would reach the tool as another number than the card shows.
std::optional<std::string> inexact_number(double v, const std::string& raw) {
    const std::string written = significant_digits(raw);
    if (written.empty()) return std::nullopt;
    if (v == 0)
        return fmt::format("the number {} is too small to keep: it would be read as 0", raw);
    constexpr std::size_t kMostDigits = 40;
    std::string kept;
    if (written.size() <= kMostDigits) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(written.size()) - 1, v);
        kept = significant_digits(buf);
    }
    if (kept == written) return std::nullopt;
    return fmt::format("the number {} cannot be kept exactly: it would be read as {}", raw,
                       nlohmann::json(v).dump());
}

class StrictBuilder {
  public:
    explicit StrictBuilder(json& root) : dom_(root, false) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const std::string& raw) {
        // A whole number written without fraction or exponent that fits no integer type comes
        // as a double, which keeps 53 bits: the tool would get another number than was sent.
        if (raw.find_first_of(".eE") == std::string::npos) {
            fault_ = fmt::format("the integer {} is too large to keep exactly", raw);
            return false;
        }
        if (auto why = inexact_number(v, raw)) {
            fault_ = std::move(*why);
            return false;
        }
        // A whole number written with a zero fraction or an exponent (30000.0, 5e1) is that
        // integer, as JSON Schema counts it: a tool that reads a whole number gets it.
        constexpr double kExactInts = 9007199254740992.0;  // 2^53: every integer below is exact
        if (v == std::floor(v) && std::fabs(v) <= kExactInts) {
            if (v < 0) return dom_.number_integer(static_cast<json::number_integer_t>(v));
            return dom_.number_unsigned(static_cast<json::number_unsigned_t>(v));
        }
        return dom_.number_float(v, raw);
    }
    bool string(std::string& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(std::string& k) {
        if (!keys_.empty() && !keys_.back().insert(k).second) {
            fault_ = fmt::format("the key \"{}\" is given twice in one object", k);
            return false;
        }
        return dom_.key(k);
    }
    bool end_object() {
        if (!keys_.empty()) keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // A number too large for a double is read to its end before it fails: the form is sound.
        malformed_ = dynamic_cast<const nlohmann::detail::parse_error*>(&e) != nullptr;
        fault_ = bare_message(e.what());
        return false;
    }

    std::string fault_;
    bool malformed_ = false;

  private:
    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::vector<std::set<std::string>> keys_;
};

}  // namespace

ArgumentText read_argument_text(std::string_view text) {
    ArgumentText out;
    if (json_nests_too_deep(text)) {
        out.fault = json_too_deep_message("the arguments' JSON");
        return out;
    }
    json value;
    StrictBuilder builder(value);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {
        // The reader reports its faults to the builder; anything else (memory) is a fault too.
        builder.fault_ = bare_message(e.what());
        builder.malformed_ = false;
    }
    if (ok && builder.fault_.empty()) {
        out.value = std::move(value);
        return out;
    }
    out.malformed = builder.malformed_;
    out.fault = builder.fault_.empty() ? "the text is not JSON" : builder.fault_;
    return out;
}

}  // namespace zv::types
