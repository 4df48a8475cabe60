// Message extraction for the log-forward output.
#include "tui/log_message.hpp"

namespace zv::tui {

// Lets through only warnings and errors that carry a message, each as a lower-case level with its
// text. Level and target are tested first; then the fields pass through the visitor, where a later
// message replaces an earlier one.
void MessageFieldVisitor::record(std::string_view field, std::string_view r) {
    if (field != "message") return;
    // The size test keeps a lone quote, which is both front and back, from being cut.
    if (r.size() >= 2 && r.front() == '"' && r.back() == '"') r = r.substr(1, r.size() - 2);
    message = std::string(r);
}

std::optional<std::pair<std::string, std::string>> forward_log_event(
    std::string_view level, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& fields,
    std::string_view ignored_prefix) {
    std::string lv;
    if (level == "WARN" || level == "warn")
        lv = "warn";
    else if (level == "ERROR" || level == "error")
        lv = "error";
    else
        return std::nullopt;
    if (!ignored_prefix.empty() && target.substr(0, ignored_prefix.size()) == ignored_prefix)
        return std::nullopt;
    MessageFieldVisitor v;
    for (const auto& [name, value] : fields) v.record(name, value);
    if (v.message.empty()) return std::nullopt;
    return std::make_pair(lv, v.message);
}

}  // namespace zv::tui
