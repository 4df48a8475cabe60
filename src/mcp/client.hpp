// The connection to one MCP server: the child process it owns, one reader thread, and requests
// that wait on a one-shot reply kept in a table of pending requests by id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/messages.hpp"
#include "platform/process.hpp"
#include "runtime/cancel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/result.hpp"

namespace zv::mcp {

// The longest wait for a message from a server while a request waits for its reply.
inline constexpr std::chrono::seconds MCP_REQUEST_TIMEOUT{60};
// A longer line from a server is read to its end without being kept.
inline constexpr std::size_t MCP_MAX_LINE_BYTES = std::size_t{16} << 20;
// Lines read from one server per second at most; a faster server waits on its pipe.
inline constexpr int kMcpLinesPerSecond = 2000;
// Pages of a tool list that are followed at most.
inline constexpr int MCP_MAX_TOOL_PAGES = 100;
// What a server's listing may make the program hold and send. Every tool's definition (name,
// description and input schema) goes to the model in every request, so these bound the request
// as much as the memory. Real servers list tens of tools of a few kilobytes each.
// Tools kept of one server's listing; the rest is left out with a warning naming the server.
inline constexpr std::size_t MCP_MAX_TOOLS_PER_SERVER = 256;
// One tool's definition as JSON text at most; a larger one is left out with a warning.
inline constexpr std::size_t MCP_MAX_TOOL_DEFINITION_BYTES = std::size_t{64} << 10;
// The tools of every server together, and the bytes of their definitions, that are offered to
// the model; past either, a server's further tools are left out with a warning naming it.
inline constexpr std::size_t MCP_MAX_TOOLS_IN_ALL = 1024;
inline constexpr std::size_t MCP_MAX_DEFINITION_BYTES_IN_ALL = std::size_t{1} << 20;
// Values one message from a server may hold before it is built (each costs tens of bytes once
// parsed): a message past it fails the requests that wait, with a warning naming the server.
inline constexpr std::size_t MCP_MAX_MESSAGE_VALUES = 200000;

struct McpClientError {
    enum class Kind {
        Io,
        Json,
        Protocol,
        Server,
        Timeout,
        ServerNotFound,
        ToolNotFound,
        ChannelClosed,
        Cancelled
    };
    Kind kind = Kind::Io;
    std::string text;       // the system's, the writer's or the protocol's text; a name
    std::int64_t code = 0;  // Server only

    static McpClientError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static McpClientError protocol(std::string t) { return {Kind::Protocol, std::move(t)}; }
    static McpClientError server(std::int64_t c, std::string m) {
        return {Kind::Server, std::move(m), c};
    }
    static McpClientError timeout() { return {Kind::Timeout, {}}; }
    static McpClientError channel_closed() { return {Kind::ChannelClosed, {}}; }
    static McpClientError cancelled() { return {Kind::Cancelled, {}}; }
    static McpClientError server_not_found(std::string n) {
        return {Kind::ServerNotFound, std::move(n)};
    }

    // "I/O error: {}", "Server error: {code} {message}", "Timeout waiting for response", …
    std::string display() const;
    bool operator==(const McpClientError&) const = default;
};

// One tool as a server lists it.
struct McpToolDef {
    std::string name;
    std::string description;  // empty when the server gave none
    Json input_schema;        // null when the server gave none
};

// The length of the definition's JSON text (name, description, schema), counted up to
// `stop_after` and a little past it: a number above `stop_after` means "larger".
std::size_t tool_definition_bytes(const McpToolDef& def, std::size_t stop_after);

// The outcome of "tools/call": the result as text, and whether the server marked it an error.
struct McpCallOutput {
    std::string text;
    bool is_error = false;
};

// The text a "tools/call" result stands for: its text blocks joined by line feeds, else the
// whole result as compact JSON.
std::string call_result_text(const Json& result);

struct ClientOptions {
    std::string name;  // the server's name, for log lines
    std::chrono::milliseconds request_timeout = MCP_REQUEST_TIMEOUT;
};

class McpClient {
  public:
    // Starts the server (no shell: `command` is the program, looked up on PATH), its reader and
    // the handshake ("initialize", then "notifications/initialized"). Any failure kills and reaps
    // what was started. `cancel` abandons the handshake.
    static Result<std::shared_ptr<McpClient>, McpClientError> spawn(
        const std::string& command, const std::vector<std::string>& args, ClientOptions options,
        const CancelFlag* cancel = nullptr);

    McpClient(const McpClient&) = delete;
    McpClient& operator=(const McpClient&) = delete;
    // Stops the reader, kills the server's process group and reaps it.
    ~McpClient();

    // Sends one request and waits for its reply: at most the request time-out counted from when
    // it was sent, and only while `cancel` is not raised. Safe from any thread.
    Result<Json, McpClientError> request(std::string_view method, const Json* params,
                                         const CancelFlag* cancel = nullptr);
    Status<McpClientError> send_notification(std::string_view method, const Json* params);

    // "tools/list", following the continuation cursor.
    Result<std::vector<McpToolDef>, McpClientError> list_tools(const CancelFlag* cancel = nullptr);
    // "tools/call" with {"arguments": args, "name": tool}.
    Result<McpCallOutput, McpClientError> call_tool(const std::string& tool, const Json& args,
                                                    const CancelFlag* cancel = nullptr);

    // "shutdown" (its answer awaited at most `grace`, and ignored), then the end of the process.
    void shutdown(std::chrono::milliseconds grace);
    // Closes the server's standard input: the polite way to ask a stdio server to end.
    void close_input();
    // Waits up to `timeout` for the server to end by itself; true once it has.
    bool wait_exited(std::chrono::milliseconds timeout) const;
    // Stops the reader, kills the group and reaps the server. Idempotent.
    void terminate();

    // False once the server's output has ended (it died or closed it).
    bool connected() const { return !dead_.load(); }
    pid_t pid() const { return pid_; }
    const std::string& name() const { return options_.name; }

  private:
    using Reply = Result<Json, McpClientError>;

    McpClient(platform::Child child, ClientOptions options);
    Result<Json, McpClientError> request_within(std::string_view method, const Json* params,
                                                const CancelFlag* cancel,
                                                std::chrono::milliseconds timeout);
    Status<McpClientError> write_line(std::string line, const CancelFlag* cancel);
    void read_loop();
    void handle_line(std::string_view text);
    void answer_server_request(const line::ServerRequest& req);
    // Writes queued answers that fit the pipe now, when no request is writing; never waits.
    // Returns whether answers are still queued.
    bool flush_answers();
    // Writes queued answers, waiting as a request does; called with write_mu_ held.
    Status<McpClientError> write_answers_locked(const CancelFlag* cancel);
    // Ends every pending request with `error`; `dead` also refuses later ones.
    void fail_pending(const McpClientError& error, bool dead);
    void reap_after_exit();

    ClientOptions options_;
    platform::Child child_;  // touched by the reader until it is joined, then by terminate()
    pid_t pid_ = -1;
    int stop_pipe_[2] = {-1, -1};  // written once to end the reader

    std::mutex write_mu_;  // guards writes to the server's input (one whole line at a time)
    int in_fd_ = -1;       // guarded by write_mu_; -1 once closed

    // Answers to the server's own requests, queued by the reader, which never waits for
    // write_mu_: a request stuck on a full pipe would stop it reading, and the server, blocked
    // on its output, would never read its input again. Each is one whole line of at most
    // PIPE_BUF bytes, so a write puts all of it in the pipe or none.
    std::mutex answers_mu_;  // guards answers_
    std::deque<std::string> answers_;

    std::mutex pending_mu_;  // guards pending_ and next_id_
    std::map<std::uint64_t, ReplySender<Reply>> pending_;
    std::uint64_t next_id_ = 1;

    std::atomic<bool> dead_{false};
    std::atomic<bool> ending_{false};    // we asked the server to end: its exit is no news
    std::atomic<bool> stopping_{false};  // no write waits for the server any more
    CancelFlag exited_;                  // raised once the server has ended and been reaped

    std::mutex terminate_mu_;  // makes terminate() run once
    bool terminated_ = false;
    std::thread reader_;
};

}  // namespace zv::mcp
