// Display texts of tool errors.
#include "tools/tool.hpp"

#include <algorithm>

#include "tools/write_gate.hpp"

namespace zv::tools {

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

std::chrono::milliseconds call_bound(const Tool* tool, const nlohmann::json& args,
                                     std::chrono::milliseconds bound) {
    if (!tool) return bound;
    auto stated = tool->stated_timeout(args);
    if (!stated) return bound;
    // Past a century the sum would overflow the clock: no bound at all is meant.
    constexpr auto far = std::chrono::hours(24 * 365 * 100);
    if (*stated >= far) return far;
    return std::max(bound, *stated + std::chrono::seconds(30));
}

ToolResult Tool::run(nlohmann::json args, const CancelFlag& cancel) const {
    CallScope scope(cancel);
    return execute(std::move(args), cancel);
}

}  // namespace zv::tools
