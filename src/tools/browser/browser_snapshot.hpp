// A page's interactive elements as the browser agent shows them to the model: each element gets
// an id (e0, e1, …) and its reference forms, and the list is rendered as a numbered text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/browser/browser_records.hpp"

namespace zv::tools {

inline constexpr std::size_t MAX_SNAPSHOT_ELEMENTS = 200;

// A snapshot element is the record read from the page with its id and reference forms.
struct SnapshotElement : RawSnapshotElement {
    std::string ref_id;  // "e" and the position in the snapshot
    // The id, "role:{role}:{name}" and the selector, in this order.
    std::vector<std::string> ref_forms;
    bool operator==(const SnapshotElement&) const = default;
};

// Numbers the elements from 0 in list order and gives each its three reference forms.
std::vector<SnapshotElement> assign_snapshot_refs(std::vector<RawSnapshotElement> raw);

// The text the model receives; `label` is "t0" for a snapshot action, "current" after an action.
std::string format_snapshot(std::string_view label, std::string_view url, std::string_view title,
                            const std::vector<SnapshotElement>& elements);

}  // namespace zv::tools
