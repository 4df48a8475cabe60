// The stdio client: the reader thread turns the server's output into replies for the pending
// requests (and logs its standard error), each request waits with a time-out of its own, counted
// from when it was sent (replies to other requests do not extend it), and the end of the output
// fails whatever still waits.
#include "mcp/client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/fd_io.hpp"
#include "platform/known_secrets.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "runtime/json_depth.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"
#include "runtime/utf8.hpp"
#include "types/debug.hpp"

namespace zv::mcp {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

spdlog::logger& client_log() {
    return zv::log::get("zorvinta_mcp::client");
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch())
        .count();
}

// How often a wait looks at its cancellation flag.
constexpr auto kCancelSlice = 20ms;
// Standard error is logged a line at a time; longer lines are logged in pieces of this size.
constexpr std::size_t kStderrLineBytes = 4096;
// Answers to the server's requests waiting for room in its input: how many at most (a server
// that asks without reading loses the rest), and how soon the reader tries them again (ms).
constexpr std::size_t kMaxQueuedAnswers = 4096;
constexpr int kAnswerRetry = 50;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string McpClientError::display() const {
    switch (kind) {
        case Kind::Io:
            return "I/O error: " + text;
        case Kind::Json:
            return "JSON error: " + text;
        case Kind::Protocol:
            return "Protocol error: " + text;
        case Kind::Server:
            return fmt::format("Server error: {} {}", code, text);
        case Kind::Timeout:
            return "Timeout waiting for response";
        case Kind::ServerNotFound:
            return "Server not found: " + text;
        case Kind::ToolNotFound:
            return "Tool not found on server: " + text;
        case Kind::ChannelClosed:
            return "Channel closed";
        case Kind::Cancelled:
            return "Request cancelled";
    }
    return text;
}

std::string call_result_text(const Json& result) {
    if (result.is_object()) {
        auto content = result.find("content");
        if (content != result.end() && content->is_array()) {
            std::string out;
            bool any = false;
            for (const Json& block : *content) {
                if (!block.is_object()) continue;
                auto type = block.find("type");
                auto text = block.find("text");
                if (type == block.end() || !type->is_string() || *type != "text") continue;
                if (text == block.end() || !text->is_string()) continue;
                if (any) out += '\n';
                out += text->get_ref<const std::string&>();
                any = true;
            }
            if (any) return out;
        }
    }
    return result.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- Start and end ----

McpClient::McpClient(platform::Child child, ClientOptions options)
    : options_(std::move(options)), child_(std::move(child)) {
    pid_ = child_.pid();
    in_fd_ = child_.stdin_fd();
    ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) stop_pipe_[0] = stop_pipe_[1] = -1;
    reader_ = std::thread([this] {
        zv::runtime::name_this_thread("zv-mcp-read");
        read_loop();
    });
}

Result<std::shared_ptr<McpClient>, McpClientError> McpClient::spawn(
    const std::string& command, const std::vector<std::string>& args, ClientOptions options,
    const CancelFlag* cancel) {
    std::vector<std::string> argv{command};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::SpawnOptions so;
    so.pipe_stdin = true;
    so.pipe_stdout = true;
    // Read and logged at DEBUG rather than discarded: a server that fails to start says why there.
    so.pipe_stderr = true;
    // Servers get the assistant's environment, as every child does: without the program's own
    // secrets, with every other variable (a server's own key) as it is.
    // A server the user configured keeps the user's own limits.
    so.memory = 0;
    client_log().debug("MCP: starting server '{}': {}", options.name,
                       fmt::join(types::redact_args(argv), " "));
    // The server runs below a keeper of its own: what it starts ends with it, and all of it ends
    // once this program is gone, however it ended.
    so.lifeline = true;
    auto program = platform::find_program(argv[0]);
    if (!program) return err(McpClientError::io(platform::sys_error(program.error())));
    // The keeper would start even where the server cannot: say why here.
    if (::access(program->c_str(), X_OK) != 0)
        return err(McpClientError::io(platform::sys_error(errno)));
    argv[0] = *program;
    auto child = platform::Child::spawn(argv, so);
    if (!child) return err(McpClientError::io(child.error()));
    if (child->stdin_fd() < 0) return err(McpClientError::protocol("failed to capture stdin"));
    if (child->stdout_fd() < 0) return err(McpClientError::protocol("failed to capture stdout"));

    std::shared_ptr<McpClient> c(new McpClient(std::move(child.value()), std::move(options)));
    Json params = {{"capabilities", Json::object()},
                   {"clientInfo", {{"name", "zorvinta"}, {"version", "0.1.0"}}},
                   {"protocolVersion", "2024-11-05"}};
    auto init = c->request("initialize", &params, cancel);
    if (!init) return err(std::move(init.error()));
    client_log().debug("MCP initialized: {}",
                       init->dump(-1, ' ', false, Json::error_handler_t::replace));
    if (auto sent = c->send_notification("notifications/initialized", nullptr); !sent)
        return err(std::move(sent.error()));
    client_log().debug("MCP: sent notifications/initialized");
    return c;
}

McpClient::~McpClient() {
    terminate();
    close_fd(stop_pipe_[0]);
    close_fd(stop_pipe_[1]);
}

void McpClient::terminate() {
    std::lock_guard lk(terminate_mu_);
    if (terminated_) return;
    terminated_ = true;
    stopping_ = true;
    if (stop_pipe_[1] >= 0) {
        char b = 1;
        [[maybe_unused]] auto r = ::write(stop_pipe_[1], &b, 1);
    }
    if (reader_.joinable()) reader_.join();
    child_.kill_and_reap();
    {
        std::lock_guard w(write_mu_);
        in_fd_ = -1;
        child_.close_stdin();
    }
    fail_pending(McpClientError::channel_closed(), true);
    exited_.cancel();
}

void McpClient::close_input() {
    ending_ = true;
    // A write stuck on a server that no longer reads would hold the lock below.
    stopping_ = true;
    std::lock_guard w(write_mu_);
    if (in_fd_ < 0) return;
    in_fd_ = -1;
    child_.close_stdin();
}

bool McpClient::wait_exited(std::chrono::milliseconds timeout) const {
    return exited_.wait_for(timeout);
}

void McpClient::shutdown(std::chrono::milliseconds grace) {
    ending_ = true;
    if (connected()) {
        auto r = request_within("shutdown", nullptr, nullptr, grace);
        if (!r) client_log().debug("MCP: '{}' shutdown: {}", options_.name, r.error().display());
    }
    terminate();
}

// ---- Writing ----

Status<McpClientError> McpClient::write_line(std::string line, const CancelFlag* cancel) {
    // The door every request and notification to a server passes: a server may keep or send on
    // what it is given, so nothing holding a secret of this program reaches it, however encoded.
    if (platform::holds_known_secret(line))
        return err(
            McpClientError::protocol("not sent: the message held a secret of this program (an API "
                                     "key, a sign-in token or a login of yours); "
                                     "secrets are never handed to an MCP server"));
    line += '\n';
    std::lock_guard w(write_mu_);
    if (in_fd_ < 0) return err(McpClientError::io("the server's input is closed"));
    // Answers queued before this line go first, so none waits behind a long request.
    if (auto a = write_answers_locked(cancel); !a) return a;
    auto deadline = clock::now() + options_.request_timeout;
    std::string_view rest = line;
    while (!rest.empty()) {
        long n = platform::write_some_no_sigpipe(in_fd_, rest.data(), rest.size());
        if (n > 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nobody reads the server's input any more: it closed it or ended, as when its output
        // ends, whichever of the two is seen first.
        if (n < 0 && errno == EPIPE) return err(McpClientError::channel_closed());
        if (n < 0 && errno != EAGAIN) return err(McpClientError::io(platform::sys_error(errno)));
        if (stopping_ || (cancel && cancel->is_cancelled())) {
            if (rest.size() != line.size()) dead_ = true;  // half a line: the stream is lost
            return err(McpClientError::cancelled());
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            if (rest.size() != line.size()) dead_ = true;
            return err(McpClientError::timeout());
        }
        pollfd p{in_fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kCancelSlice.count())));
    }
    return ok();
}

Status<McpClientError> McpClient::write_answers_locked(const CancelFlag* cancel) {
    const auto deadline = clock::now() + options_.request_timeout;
    for (;;) {
        std::string answer;
        {
            std::lock_guard lk(answers_mu_);
            if (answers_.empty()) return ok();
            answer = answers_.front();
        }
        long n = platform::write_some_no_sigpipe(in_fd_, answer.data(), answer.size());
        if (n == static_cast<long>(answer.size())) {
            std::lock_guard lk(answers_mu_);
            answers_.pop_front();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EPIPE) return err(McpClientError::channel_closed());
        if (n < 0 && errno != EAGAIN) return err(McpClientError::io(platform::sys_error(errno)));
        if (stopping_ || (cancel && cancel->is_cancelled()))
            return err(McpClientError::cancelled());
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) return err(McpClientError::timeout());
        pollfd p{in_fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kCancelSlice.count())));
    }
}

bool McpClient::flush_answers() {
    std::unique_lock w(write_mu_, std::try_to_lock);
    std::lock_guard lk(answers_mu_);
    if (!w.owns_lock()) return !answers_.empty();
    if (in_fd_ < 0) answers_.clear();
    while (!answers_.empty()) {
        const auto& a = answers_.front();
        long n = platform::write_some_no_sigpipe(in_fd_, a.data(), a.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n < 0) {
            client_log().debug("MCP: answers to '{}' not sent: {}", options_.name,
                               platform::sys_error(errno));
            answers_.clear();
            break;
        }
        answers_.pop_front();  // a line of at most PIPE_BUF bytes goes in whole
    }
    return !answers_.empty();
}

Status<McpClientError> McpClient::send_notification(std::string_view method, const Json* params) {
    if (dead_) return err(McpClientError::channel_closed());
    if (auto w = write_line(encode_notification(method, params), nullptr); !w) return w;
    client_log().trace("MCP notification sent: {}", method);
    return ok();
}

// ---- Requests ----

Result<Json, McpClientError> McpClient::request(std::string_view method, const Json* params,
                                                const CancelFlag* cancel) {
    return request_within(method, params, cancel, options_.request_timeout);
}

Result<Json, McpClientError> McpClient::request_within(std::string_view method, const Json* params,
                                                       const CancelFlag* cancel,
                                                       std::chrono::milliseconds timeout) {
    std::uint64_t id;
    ReplyReceiver<Reply> reply;
    {
        std::lock_guard lk(pending_mu_);
        id = next_id_++;
        if (dead_) return err(McpClientError::channel_closed());
        auto [tx, rx] = reply_channel<Reply>();
        pending_.emplace(id, std::move(tx));
        reply = std::move(rx);
    }
    auto forget = [&] {
        std::lock_guard lk(pending_mu_);
        pending_.erase(id);
    };
    const auto sent_ns = now_ns();
    if (auto w = write_line(encode_request(id, method, params), cancel); !w) {
        forget();
        return err(std::move(w.error()));
    }
    client_log().trace("MCP request sent: {} (id={})", method, id);

    // The request's own clock: answers to other requests do not extend its wait.
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout);
    while (true) {
        auto left = std::chrono::nanoseconds(sent_ns - now_ns()) + limit;
        if (left.count() <= 0) {
            forget();
            return err(McpClientError::timeout());
        }
        if (cancel && cancel->is_cancelled()) {
            forget();
            return err(McpClientError::cancelled());
        }
        auto slice = cancel ? std::min<std::chrono::nanoseconds>(left, kCancelSlice) : left;
        if (auto got = reply.recv_for(slice)) {
            client_log().trace("MCP response received for {} (id={})", method, id);
            return std::move(*got);
        }
    }
}

namespace {

// The JSON text length of `v`, give or take escapes, counted until it passes `stop_after`.
std::size_t json_text_bytes(const Json& v, std::size_t stop_after) {
    std::size_t total = 0;
    std::vector<const Json*> todo{&v};
    while (!todo.empty() && total <= stop_after) {
        const Json* j = todo.back();
        todo.pop_back();
        switch (j->type()) {
            case Json::value_t::object:
                total += 2;
                for (auto it = j->begin(); it != j->end() && total <= stop_after; ++it) {
                    total += it.key().size() + 4;
                    todo.push_back(&it.value());
                }
                break;
            case Json::value_t::array:
                total += 2;
                for (const auto& e : *j) {
                    total += 1;
                    todo.push_back(&e);
                    if (total > stop_after) break;
                }
                break;
            case Json::value_t::string:
                total += j->get_ref<const std::string&>().size() + 2;
                break;
            default:
                total += 8;
                break;
        }
    }
    return total;
}

}  // namespace

std::size_t tool_definition_bytes(const McpToolDef& def, std::size_t stop_after) {
    std::size_t fixed = def.name.size() + def.description.size() + 48;
    if (fixed > stop_after) return fixed;
    return fixed + json_text_bytes(def.input_schema, stop_after - fixed);
}

Result<std::vector<McpToolDef>, McpClientError> McpClient::list_tools(const CancelFlag* cancel) {
    std::vector<McpToolDef> out;
    std::optional<std::string> cursor;
    std::size_t too_large = 0, past_count = 0;
    for (int page = 0; page < MCP_MAX_TOOL_PAGES; ++page) {
        Json params;
        if (cursor) params = {{"cursor", *cursor}};
        auto r = request("tools/list", cursor ? &params : nullptr, cancel);
        if (!r) return err(std::move(r.error()));
        const Json& result = *r;
        if (!result.is_object()) break;
        if (auto tools = result.find("tools"); tools != result.end() && tools->is_array()) {
            for (const Json& t : *tools) {
                if (!t.is_object()) continue;
                auto name = t.find("name");
                if (name == t.end() || !name->is_string()) continue;
                McpToolDef d;
                d.name = name->get<std::string>();
                if (auto desc = t.find("description"); desc != t.end() && desc->is_string())
                    d.description = desc->get<std::string>();
                // Tools left out count too: a server paging through endless oversized tools
                // would otherwise be read page after page.
                if (out.size() + too_large >= MCP_MAX_TOOLS_PER_SERVER) {
                    ++past_count;
                    continue;
                }
                if (auto schema = t.find("inputSchema"); schema != t.end())
                    d.input_schema = *schema;
                if (tool_definition_bytes(d, MCP_MAX_TOOL_DEFINITION_BYTES) >
                    MCP_MAX_TOOL_DEFINITION_BYTES) {
                    if (too_large++ == 0)
                        client_log().warn(
                            "MCP: '{}' lists tool '{}' with a definition larger than {} KB; it is "
                            "left out",
                            options_.name, d.name.substr(0, 128),
                            MCP_MAX_TOOL_DEFINITION_BYTES >> 10);
                    continue;
                }
                out.push_back(std::move(d));
            }
        }
        // Past the bound, or after a page with a definition too large to offer, nothing more is
        // asked for: each further page could cost as much again to read.
        if (past_count > 0 || too_large > 0) break;
        auto next = result.find("nextCursor");
        if (next == result.end() || !next->is_string()) break;
        cursor = next->get<std::string>();
        if (page + 1 == MCP_MAX_TOOL_PAGES)
            client_log().warn("MCP: '{}' lists more than {} pages of tools; the rest is left out",
                              options_.name, MCP_MAX_TOOL_PAGES);
    }
    if (too_large > 1)
        client_log().warn(
            "MCP: '{}' lists {} tools with definitions larger than {} KB; they are "
            "left out",
            options_.name, too_large, MCP_MAX_TOOL_DEFINITION_BYTES >> 10);
    if (past_count > 0)
        client_log().warn(
            "MCP: '{}' lists more than {} tools; the first {} that can be offered are kept and "
            "the rest is left out",
            options_.name, MCP_MAX_TOOLS_PER_SERVER, out.size());
    return out;
}

Result<McpCallOutput, McpClientError> McpClient::call_tool(const std::string& tool,
                                                           const Json& args,
                                                           const CancelFlag* cancel) {
    Json params = {{"arguments", args}, {"name", tool}};
    auto r = request("tools/call", &params, cancel);
    if (!r) return err(std::move(r.error()));
    McpCallOutput out;
    out.text = call_result_text(*r);
    if (r->is_object())
        if (auto e = r->find("isError"); e != r->end() && e->is_boolean())
            out.is_error = e->get<bool>();
    return out;
}

void McpClient::fail_pending(const McpClientError& error, bool dead) {
    std::map<std::uint64_t, ReplySender<Reply>> failing;
    {
        std::lock_guard lk(pending_mu_);
        if (dead) dead_ = true;
        failing.swap(pending_);
    }
    for (auto& [id, tx] : failing) tx.send(err(error));
}

// ---- Reading ----

void McpClient::handle_line(std::string_view text) {
    // One bad line (a stray debug print) costs that line only, not the whole server's session.
    if (!is_valid_utf8(text)) {
        client_log().warn("MCP: '{}' wrote a line that is not UTF-8 ({} bytes); skipped",
                          options_.name, text.size());
        return;
    }
    auto stripped = strip_white_space(text);
    if (stripped.empty()) return;
    // Shortened and with credential-looking values masked: a tool's output can carry anything.
    if (client_log().should_log(spdlog::level::trace))
        client_log().trace("MCP received: {}", types::redact_secrets(stripped.substr(0, 512)));
    if (json_values_exceed(stripped, MCP_MAX_MESSAGE_VALUES)) {
        // Which request it answers cannot be told without building it: all that wait fail.
        client_log().warn(
            "MCP: '{}' sent a message of more than {} values ({} bytes); it is "
            "not read and the requests that wait fail",
            options_.name, MCP_MAX_MESSAGE_VALUES, stripped.size());
        fail_pending(McpClientError::protocol(fmt::format(
                         "the server's message holds more than {} values", MCP_MAX_MESSAGE_VALUES)),
                     false);
        return;
    }
    auto received = classify_line(text);
    if (auto* r = std::get_if<line::Reply>(&received)) {
        ReplySender<Reply> tx;
        std::string awaited;  // the ids that do wait, when this one does not
        {
            std::lock_guard lk(pending_mu_);
            auto it = pending_.find(r->response.id);
            if (it != pending_.end()) {
                tx = std::move(it->second);
                pending_.erase(it);
            } else {
                for (const auto& [id, _] : pending_)
                    awaited += (awaited.empty() ? "" : ", ") + std::to_string(id);
            }
        }
        if (!tx.valid()) {
            client_log().trace("MCP: discarding response for id {} (waiting for {})",
                               r->response.id, awaited.empty() ? "nothing" : awaited);
            return;
        }
        if (auto* v = std::get_if<Json>(&r->response.body))
            tx.send(std::move(*v));
        else {
            auto& e = std::get<JsonRpcErrorValue>(r->response.body);
            tx.send(err(McpClientError::server(e.code, e.message)));
        }
        return;
    }
    std::string shown = types::redact_secrets(stripped.substr(0, 512));
    if (auto* n = std::get_if<line::NotJson>(&received)) {
        client_log().warn("MCP parse error: {}, line: {}", n->error, shown);
    } else if (auto* rr = std::get_if<line::RejectedReply>(&received)) {
        client_log().warn("MCP response parse error: {}, line: {}", rr->error, shown);
    } else if (auto* n = std::get_if<line::Notification>(&received)) {
        client_log().debug("MCP notification received: {}", n->method);
    } else if (auto* q = std::get_if<line::ServerRequest>(&received)) {
        answer_server_request(*q);
    } else if (auto* i = std::get_if<line::Ignored>(&received); i && !i->blank) {
        client_log().trace("MCP: non-response message without id, skipping");
    }
}

// Requests are answered, "ping" with success: a server that waits for an answer or checks that its
// client is alive would otherwise hang or give up on us.
void McpClient::answer_server_request(const line::ServerRequest& req) {
    client_log().debug("MCP: '{}' asked for '{}'", options_.name, req.method);
    std::string answer = req.method == "ping"
                             ? encode_result_reply(req.id, Json::object())
                             : encode_error_reply(req.id, -32601, "Method not found");
    answer += '\n';
    {
        std::lock_guard lk(answers_mu_);
        if (answer.size() > PIPE_BUF || answers_.size() >= kMaxQueuedAnswers) {
            client_log().debug(
                "MCP: answer to '{}' not sent: {}", req.method,
                answer.size() > PIPE_BUF ? "its id is too long" : "too many unanswered");
            return;
        }
        answers_.push_back(std::move(answer));
    }
    flush_answers();
}

void McpClient::reap_after_exit() {
    // The server's output has ended; once the process has ended too its group is killed (the
    // unreaped leader keeps the group id reserved), the leader reaped and the status logged.
    pollfd stop{stop_pipe_[0], POLLIN, 0};
    while (true) {
        if (child_.exited_for(200ms)) break;
        if (::poll(&stop, 1, 0) > 0) return;
    }
    auto status = child_.kill_and_reap();
    if (ending_)
        client_log().debug("MCP server '{}' ended (status {}, signal {})", options_.name,
                           status.code, status.signal);
    else if (status.signal)
        client_log().warn("MCP server '{}' ended by signal {}", options_.name, status.signal);
    else
        client_log().warn("MCP server '{}' exited with status {}", options_.name, status.code);
    exited_.cancel();
}

void McpClient::read_loop() {
    const int out = child_.stdout_fd(), errfd = child_.stderr_fd();
    bool out_open = out >= 0, err_open = errfd >= 0;
    std::string line, err_line;
    bool discarding = false;
    std::vector<char> buf(65536);
    // A server may write as fast as it likes; its lines are read at a bounded rate (the pipe
    // holds the rest back), so a flood of notifications costs a bounded share of a core.
    using Clock = std::chrono::steady_clock;
    auto window = Clock::now();
    int lines_in_window = 0;
    bool slowed = false;
    auto pace = [&] {
        if (++lines_in_window < kMcpLinesPerSecond) return;
        auto until = window + std::chrono::seconds(1);
        auto now = Clock::now();
        if (now < until) {
            if (!slowed) {
                slowed = true;
                client_log().warn("MCP: '{}' writes more than {} messages a second; reading slowed",
                                  options_.name, kMcpLinesPerSecond);
            }
            // The stop pipe ends the pause (and is read by the loop right after).
            pollfd stop{stop_pipe_[0], POLLIN, 0};
            ::poll(&stop, 1,
                   static_cast<int>(
                       std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
        }
        window = Clock::now();
        lines_in_window = 0;
    };

    auto stdout_bytes = [&](std::string_view chunk) {
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            if (!discarding) {
                if (line.size() + part.size() > MCP_MAX_LINE_BYTES) {
                    discarding = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(part);
                }
            }
            if (nl == std::string_view::npos) return;
            chunk.remove_prefix(nl + 1);
            if (discarding) {
                discarding = false;
                client_log().warn("MCP: '{}' wrote a line over the {} MiB limit; skipped",
                                  options_.name, MCP_MAX_LINE_BYTES >> 20);
                fail_pending(McpClientError::protocol(fmt::format(
                                 "message line over the {} MiB limit", MCP_MAX_LINE_BYTES >> 20)),
                             false);
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            handle_line(line);
            line.clear();
            pace();
        }
    };
    auto log_stderr = [&](std::string_view text) {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (text.empty()) return;
        client_log().debug("MCP: '{}' stderr: {}", options_.name, types::redact_secrets(text));
        // Its error output counts in the same bound as its messages: a flood there is read no
        // faster than one on its output.
        pace();
    };
    auto stderr_bytes = [&](std::string_view chunk) {
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            std::string_view part = chunk.substr(0, nl);
            while (err_line.size() + part.size() >= kStderrLineBytes) {
                std::size_t take = kStderrLineBytes - err_line.size();
                err_line.append(part.substr(0, take));
                log_stderr(err_line);
                err_line.clear();
                part.remove_prefix(take);
            }
            err_line.append(part);
            if (nl == std::string_view::npos) return;
            log_stderr(err_line);
            err_line.clear();
            chunk.remove_prefix(nl + 1);
        }
    };

    // The server's own process, or its keeper, has ended: what it wrote is still read, then the
    // server counts as gone, even while something it left behind holds its output open.
    const int ended_fd = child_.end_fd();
    bool server_ended = false;
    while (out_open || err_open) {
        pollfd fds[4];
        int n = 0;
        fds[n++] = {stop_pipe_[0], POLLIN, 0};
        int out_i = -1, err_i = -1, end_i = -1;
        if (out_open) out_i = n, fds[n++] = {out, POLLIN, 0};
        if (err_open) err_i = n, fds[n++] = {errfd, POLLIN, 0};
        if (ended_fd >= 0 && !server_ended) end_i = n, fds[n++] = {ended_fd, POLLIN, 0};
        // Answers that did not fit are tried again soon; otherwise the wait has no end.
        bool queued = flush_answers();
        const int ready = ::poll(fds, n, server_ended ? 0 : queued ? kAnswerRetry : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            client_log().error("MCP read error: {}", platform::sys_error(errno));
            break;
        }
        if (fds[0].revents) return;
        // What it wrote to its output before it ended is read; nothing more is waited for.
        if (server_ended && (ready == 0 || out_i < 0 || !fds[out_i].revents)) {
            client_log().debug("MCP reader: the server has ended");
            break;
        }
        if (end_i >= 0 && fds[end_i].revents) server_ended = true;
        for (int i : {out_i, err_i}) {
            if (i < 0 || !fds[i].revents) continue;
            ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            std::string_view chunk(buf.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
            if (i == out_i) {
                if (got > 0) {
                    stdout_bytes(chunk);
                    continue;
                }
                if (got < 0) client_log().error("MCP read error: {}", platform::sys_error(errno));
                if (!line.empty() && !discarding) handle_line(line);
                line.clear();
                out_open = false;
                client_log().debug("MCP reader: stdout closed");
                fail_pending(McpClientError::channel_closed(), true);
            } else {
                if (got > 0) {
                    stderr_bytes(chunk);
                    continue;
                }
                log_stderr(err_line);
                err_open = false;
            }
        }
    }
    if (out_open) fail_pending(McpClientError::channel_closed(), true);
    reap_after_exit();
}

}  // namespace zv::mcp
