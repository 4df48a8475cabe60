// The records the browser agent reads from the page and from the browser: the element list, the
// interactive-element snapshot and the reply to "/json/version". Read strictly from JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace zv::tools {

struct Rect {
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

using SnapshotRect = Rect;

struct ElementInfo {
    std::uint64_t id = 0;
    std::string tag;
    std::string text;
    std::string selector;
    Rect rect;
    std::string href;
    std::string input_type;
    std::string name;
    std::string placeholder;
    bool disabled = false;
    std::optional<bool> checked;
    // The element's position among the matches of `selector` (0 when the page does not say), so
    // an action reaches this element even when the selector is shared.
    std::uint64_t nth = 0;
    bool operator==(const ElementInfo&) const = default;
};

struct RawSnapshotElement {
    std::string role;
    std::string name;
    std::string tag;
    std::string selector;
    SnapshotRect rect;
    std::string value;
    std::string input_type;
    std::string href;
    std::optional<bool> checked;
    bool disabled = false;
    std::uint64_t nth = 0;  // position among the matches of `selector`
    bool operator==(const RawSnapshotElement&) const = default;
};

// The browser's reply to "/json/version". Only the WebSocket address is used; a reply that lacks
// any of the six keys is not a DevTools endpoint we trust to describe itself.
struct BrowserConnection {
    std::string browser;                  // "Browser"
    std::string protocol_version;         // "Protocol-Version"
    std::string user_agent;               // "User-Agent"
    std::string v8_version;               // "V8-Version"
    std::string webkit_version;           // "WebKit-Version"
    std::string web_socket_debugger_url;  // "webSocketDebuggerUrl"
    // All six empty: what an unreadable reply counts as.
    static BrowserConnection empty() { return {}; }
    bool operator==(const BrowserConnection&) const = default;
};

// Each reader takes exactly one JSON value. A failure names its kind (malformed JSON, wrong type,
// missing member, duplicate member, out of range, trailing characters) and where it was found;
// nothing of a list is kept once one element fails.
Result<std::vector<ElementInfo>, std::string> read_element_list(std::string_view json);
Result<std::vector<RawSnapshotElement>, std::string> read_snapshot_elements(std::string_view json);
Result<BrowserConnection, std::string> read_browser_connection(std::string_view body);

}  // namespace zv::tools
