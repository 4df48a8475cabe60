// What the browser agent reads from and does to its page: scripts evaluated for a string answer,
// the snapshot with its references, the element list, the page summary, and how a reference the
// model wrote becomes the element an action reaches (a selector and its match among several).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/cancel.hpp"
#include "tools/browser/browser_records.hpp"
#include "tools/browser/browser_snapshot.hpp"
#include "tools/tool.hpp"

namespace zv::platform {
struct DevToolsPage;
}

namespace zv::tools {

// The references of the last snapshot, in snapshot order.
using SnapshotRefs = std::vector<SnapshotElement>;

// An element as an action addresses it: the shown selector and which of its matches is meant.
struct ElementTarget {
    std::string selector;
    std::uint64_t nth = 0;
    bool operator==(const ElementTarget&) const = default;
};

// The page and the call's cancel flag, which every command of the call watches.
struct PageContext {
    const platform::DevToolsPage& page;
    const CancelFlag* cancel = nullptr;
};

// The script's string answer; "JS evaluation failed: {e}" or "JS result deserialization
// failed: {e}" otherwise.
Result<std::string, ToolError> evaluate_script(const PageContext& p, const std::string& script);
std::string evaluate_script_or_empty(const PageContext& p, const std::string& script);

// A JSON string literal of `text`, for inserting values into page scripts.
std::string js_string(std::string_view text);
// The expression that yields the addressed element, or null.
std::string js_element(const ElementTarget& t);

const std::string& snapshot_script();
const std::string& element_list_script();

Result<std::vector<SnapshotElement>, ToolError> take_snapshot(const PageContext& p);
SnapshotRefs build_snapshot_refs(const std::vector<SnapshotElement>& elements);
Result<ElementTarget, ToolError> resolve_ref(std::string_view ref, const SnapshotRefs& refs);

// Replaces `elements` with the page's element list; on failure keeps it and logs a warning.
void refresh_elements(const PageContext& p, std::vector<ElementInfo>& elements);

// The summary from what the page answered (any of them may be empty).
std::string format_page_summary(std::string_view url, std::string_view title,
                                std::string_view viewport_json, std::string_view page_text,
                                const std::vector<ElementInfo>& elements);
std::string page_summary(const PageContext& p, const std::vector<ElementInfo>& elements);

// The node of the addressed element: "" error text with `found` false when it does not exist.
struct FoundNode {
    bool found = false;
    std::int64_t node_id = 0;
};
Result<FoundNode, std::string> find_node(const PageContext& p, const ElementTarget& t);

// The act request of the `act` action, carried out with the snapshot references.
ToolResult handle_act(const PageContext& p, const nlohmann::json& request,
                      const SnapshotRefs& refs);

}  // namespace zv::tools
