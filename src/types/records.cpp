// Interaction mode names and the list conversions over carried records.
#include "types/records.hpp"

#include <algorithm>
#include <array>

namespace zv::types {
namespace {
// Converts interaction modes to and from their names, builds skill rows from skill infos, and
// splits session lists with one shared predicate. Both tables are indexed by a mode's ordinal, so
// their order must follow the InteractionMode declaration.
constexpr std::array<std::string_view, 5> kModeNames = {"Plan", "Ask", "Act", "Yolo", "Governance"};
constexpr std::array<std::string_view, 5> kModeDisplay = {"Plan", "Ask", "Act", "YOLO",
                                                          "Governance"};
}  // namespace

// The index is not bounds-checked, so `m` must be a declared mode.
std::string_view mode_name(InteractionMode m) {
    return kModeNames[static_cast<int>(m)];
}
std::string_view mode_display(InteractionMode m) {
    return kModeDisplay[static_cast<int>(m)];
}

// Searches only kModeNames: "Yolo" matches at index 3, while "YOLO" gives nullopt.
std::optional<InteractionMode> mode_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kModeNames.size(); ++i) {
        if (kModeNames[i] == name) return static_cast<InteractionMode>(i);
    }
    return std::nullopt;
}

std::string hides_text(const std::vector<std::string>& hides) {
    std::string out;
    // The separator depends on `out` being empty, so an empty first entry gets no comma after it.
    for (const auto& h : hides) out += (out.empty() ? "" : ", ") + h;
    return out;
}

std::vector<SkillRow> skill_rows_from_infos(std::vector<SkillInfo> skills) {
    std::vector<SkillRow> rows;
    rows.reserve(skills.size());
    // The non-const reference lets the strings be moved out of the by-value list.
    for (auto& s : skills) {
        // A name that hides another says so where the row is read.
        std::string description = std::move(s.description);
        if (!s.hides.empty()) description = "[hides " + hides_text(s.hides) + "] " + description;
        rows.push_back(SkillRow{std::move(s.name), std::move(description), std::move(s.run_as),
                                std::string{}, s.daily_disabled});
    }
    return rows;
}

bool is_governance_session(const SessionEntry& s) {
    return s.session_type == "governance";
}

std::vector<SessionEntry> ordinary_sessions(std::vector<SessionEntry> sessions) {
    // Erasing from the by-value copy keeps the remaining order and leaves an lvalue caller's list
    // untouched.
    std::erase_if(sessions, [](const SessionEntry& s) { return is_governance_session(s); });
    return sessions;
}

std::vector<SessionEntry> governance_sessions(std::vector<SessionEntry> sessions) {
    std::erase_if(sessions, [](const SessionEntry& s) { return !is_governance_session(s); });
    return sessions;
}

}  // namespace zv::types
