// Display texts of tool errors.
#include "tools/tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tools/write_gate.hpp"

namespace zv::tools {

// The switch covers the three kinds without a default; the bare text after it is returned only for
// a value outside them.
std::string ToolError::display() const {
    switch (kind_) {
        case Kind::InvalidInput:
            return "Invalid input: " + text_;
        case Kind::Execution:
            return "Execution error: " + text_;
        case Kind::PermissionDenied:
            return "Permission denied: " + text_;
    }
    return text_;
}

Result<std::uint64_t, std::string> whole_number_arg(const nlohmann::json& args,
                                                    std::string_view key, std::uint64_t fallback,
                                                    std::uint64_t max) {
    if (!args.is_object()) return fallback;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return fallback;
    auto refuse = [&](std::string_view why) {
        // The offending value is quoted as JSON; `replace` keeps a string with broken UTF-8 from
        // making `dump` throw.
        return err(fmt::format("'{}' must be a whole number from 0 to {}; {} is {}", key, max,
                               it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                               why));
    };
    // This test comes first because `is_number_integer` is also true for unsigned values; the next
    // branch therefore sees only signed ones.
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        if (v > max) return refuse("too large");
        return v;
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        // The sign is checked before the cast: -1 cast to unsigned would wrap to a huge number and
        // be refused as too large.
        if (v < 0) return refuse("negative");
        if (static_cast<std::uint64_t>(v) > max) return refuse("too large");
        return static_cast<std::uint64_t>(v);
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        if (d < 0) return refuse("negative");
        // NaN is refused here, since it differs from itself; infinity equals its floor and falls
        // to the next test, which must precede the cast because converting an out-of-range double
        // is undefined.
        if (d != std::floor(d)) return refuse("not whole");
        if (d > static_cast<double>(max)) return refuse("too large");
        return static_cast<std::uint64_t>(d);
    }
    return refuse(it->is_string() ? "a text, not a number" : "not a number");
}

std::chrono::milliseconds call_bound(const Tool* tool, const nlohmann::json& args,
                                     std::chrono::milliseconds bound) {
    if (!tool) return bound;
    auto stated = tool->stated_timeout(args);
    if (!stated) return bound;
    // Past a century the sum would overflow the clock: no bound at all is meant.
    constexpr auto far = std::chrono::hours(24 * 365 * 100);
    if (*stated >= far) return far;
    // With a bound of 600 s, a stated 590 s gives 620 s, while a stated 60 s leaves 600 s.
    return std::max(bound, *stated + std::chrono::seconds(30));
}

namespace {
// One flag per thread, so calls running at once on different threads cannot mark each other
// failed.
thread_local bool t_call_failed = false;
}  // namespace

void note_call_failed() {
    t_call_failed = true;
}
bool call_failed() {
    return t_call_failed;
}

ToolResult Tool::run(nlohmann::json args, const CancelFlag& cancel) const {
    // A thread may run several calls; without this reset an earlier failure would stick to the
    // next one.
    t_call_failed = false;
    CallScope scope(cancel);
    // What a call that may change things changes of the files its answer's calls were judged on
    // is the answer's own change.
    std::optional<platform::AnswerCallScope> answer_call;
    // The optional is declared outside this `if` so that the scope, once made, lasts until
    // `execute` has returned.
    if (platform::current_batch() && category() != ToolCategory::ReadOnly)
        answer_call.emplace(name());
    return execute(std::move(args), cancel);
}

}  // namespace zv::tools
