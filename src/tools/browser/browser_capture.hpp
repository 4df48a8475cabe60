// What the browser agent records of a page: console messages, uncaught exceptions and network
// requests, kept in bounded buffers. One page's events are applied in the order the browser sent
// them, from one feed, so a response is never applied before its request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::tools {

struct ConsoleEntry {
    std::string level;  // log, debug, info, error, warn; exception for uncaught exceptions
    std::string text;
    std::optional<std::string> source;  // "{url}:{line}"
    std::uint64_t timestamp_ms = 0;     // since the session was created
    bool operator==(const ConsoleEntry&) const = default;
};

struct NetworkEntry {
    std::string request_id;
    std::string method;
    std::string url;
    std::string resource_type;
    std::optional<std::int64_t> status;
    std::optional<std::string> mime_type;
    std::optional<std::string> failed_reason;
    bool finished = false;
    std::uint64_t timestamp_ms = 0;
    bool operator==(const NetworkEntry&) const = default;
};

// Entries in append order, oldest first; at 500 the 200 oldest go before the next append.
template <class Entry>
struct EntryBuffer {
    std::mutex mu;  // guards entries
    std::vector<Entry> entries;
};
using ConsoleBuffer = EntryBuffer<ConsoleEntry>;
using NetworkBuffer = EntryBuffer<NetworkEntry>;

inline constexpr std::size_t CAPTURE_BUFFER_LIMIT = 500;
inline constexpr std::size_t CAPTURE_EVICT_COUNT = 200;

using CaptureClock = std::chrono::steady_clock;

// Where one page's records go, and the session's creation instant that timestamps count from.
struct PageCapture {
    CaptureClock::time_point created;
    std::shared_ptr<ConsoleBuffer> console;  // null: console events are not recorded
    std::shared_ptr<NetworkBuffer> network;  // null: network events are not recorded
};

// Applies one protocol event ("Runtime.consoleAPICalled", "Network.responseReceived", …) under
// the buffer's lock. Events of other methods, and events lacking the members read, change
// nothing. Returns true when the event was one of the six recorded kinds.
bool apply_page_event(const PageCapture& capture, std::string_view method,
                      const nlohmann::json& params);

// Texts for a subscription that failed: the error built from the client's text, and the warning
// logged under zorvinta_tools::chrome_agent. Empty texts for a method that is not recorded.
struct ListenerFailure {
    std::string error;
    std::string warning;
};
ListenerFailure listener_failure(std::string_view method, std::string_view client_error);

// The six event methods recorded, console ones first.
const std::vector<std::string>& captured_event_methods();

}  // namespace zv::tools
