// Display texts of tool errors.
#include "tools/tool.hpp"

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

ToolResult Tool::run(nlohmann::json args, const CancelFlag& cancel) const {
    CallScope scope(cancel);
    return execute(std::move(args), cancel);
}

}  // namespace zv::tools
