// The local event-stream listener.
#include "tunnel/listener.hpp"

#include "platform/http_client.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "tunnel/tunnel_log.hpp"

namespace zv::tunnel {

namespace {

// Says why the read loop in run_sse_listener ended. Stop is set in one place, when deliver returns
// false, and makes the function return; an ended or failed stream keeps Reconnect and leads to the
// wait and a new request.
enum class Outcome { Reconnect, Stop };

}  // namespace

// Splits at the first bar, so later bars stay in the JSON: "data: a|{"b":"c|d"}" gives the type
// "a" and the data {"b":"c|d"}. Trimming the line also takes off the CR of a CRLF ending. An empty
// type, as in "data:|1", is accepted.
std::optional<EngineEvent> parse_event_line(std::string_view raw) {
    std::string text = to_valid_utf8(raw);
    std::string_view line = trim_unicode(text);
    if (line.substr(0, 5) != "data:") return std::nullopt;
    std::string_view rest = trim_unicode(line.substr(5));
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    auto data = parse_json_value(rest.substr(bar + 1));
    if (!data) return std::nullopt;
    return EngineEvent{std::string(rest.substr(0, bar)), std::move(*data)};
}

void run_sse_listener(const std::string& local_url, const Channel<TunnelMessage>& tx,
                      const CancelFlag& stop, const ListenerOptions& options) {
    const std::string address = local_url + "/api/v1/stream";
    lg().info("[Tunnel] Starting local SSE listener: {}", address);
    platform::HttpClientOptions o;
    o.proxy = options.proxies.proxy;
    o.no_proxy = options.proxies.no_proxy;
    auto made = platform::HttpClient::create(std::move(o));
    std::shared_ptr<platform::HttpClient> client =
        made ? *made : platform::HttpClient::create_default();
    // Given to next_chunk, which reads with no time limit here, so that a raised stop can end a
    // quiet stream as Interrupted.
    auto interrupted = [&stop] { return stop.is_cancelled(); };

    // Hands one complete line on; false when the session no longer takes events.
    auto deliver = [&](std::string_view line) {
        auto ev = parse_event_line(line);
        // A blank line or other text that is no event counts as handled; only a failed send ends
        // the stream.
        if (!ev) return true;
        if (tx.send(TunnelMessage{std::move(*ev)}, stop)) return true;
        if (!stop.is_cancelled()) lg().info("[Tunnel] SSE listener stopping (channel closed)");
        return false;
    };

    while (!stop.is_cancelled()) {
        platform::HttpRequest req;
        req.method = "GET";
        req.url = address;
        req.streamed = true;
        auto sent = client->send(std::move(req), &stop);
        // Looked at before the result, so that a request ended by stop is not logged as a failed
        // connection.
        if (stop.is_cancelled()) return;
        if (!sent) {
            lg().error("[Tunnel] SSE connect failed: {}, retrying in {}...", sent.error().message,
                       format_wait(options.connect_retry));
            // wait_for is true when stop was raised during the wait.
            if (stop.wait_for(options.connect_retry)) return;
            continue;
        }
        auto response = std::move(*sent);
        int status = response->status();
        if (status < 200 || status > 299) {
            lg().warn("[Tunnel] SSE endpoint returned status {}, retrying in {}...",
                      platform::http_status_with_reason(status),
                      format_wait(options.connect_retry));
            // Lets go of the refused response before the wait instead of holding it through the
            // pause.
            response.reset();
            if (stop.wait_for(options.connect_retry)) return;
            continue;
        }
        lg().info("[Tunnel] Local SSE connected, forwarding events...");

        Outcome outcome = Outcome::Reconnect;
        // The start of a line whose newline has not come yet. It is new for each connection, so
        // half a line from a broken stream is never joined to the next one.
        std::string buffer;
        bool skipping = false;  // inside a line that was too long
        for (bool reading = true; reading;) {
            auto chunk = response->next_chunk(std::nullopt, interrupted);
            using K = platform::HttpResponse::ChunkKind;
            switch (chunk.kind) {
                case K::Interrupted:
                    return;
                case K::Error:
                    lg().error("[Tunnel] SSE read error: {}, reconnecting...", chunk.error);
                    reading = false;
                    // This continue belongs to the for loop, which then ends on its condition; a
                    // break would only leave the switch and go on to the chunk's data.
                    continue;
                case K::Timeout:
                case K::End:
                    reading = false;
                    continue;
                case K::Data:
                    break;
            }
            std::string_view data = chunk.data;
            // Chunks cut lines anywhere. After "data:a|1\nda" and "ta:b|2\n", the first line is
            // delivered straight from the chunk, "da" waits in the buffer, and the second line is
            // delivered as "data:b|2".
            while (!data.empty()) {
                auto nl = data.find('\n');
                if (skipping) {
                    if (nl == std::string_view::npos) break;
                    skipping = false;
                    data.remove_prefix(nl + 1);
                    continue;
                }
                if (nl == std::string_view::npos) {
                    buffer.append(data);
                    data = {};
                } else {
                    std::string_view line = data.substr(0, nl);
                    data.remove_prefix(nl + 1);
                    bool ok;
                    // Here the newline is already taken off, so dropping the line needs no
                    // skipping.
                    if (buffer.size() + line.size() > options.max_line) {
                        lg().warn("[Tunnel] SSE line over {} bytes dropped", options.max_line);
                        buffer.clear();
                        continue;
                    }
                    if (buffer.empty()) {
                        ok = deliver(line);  // nothing held back: no copy
                    } else {
                        buffer.append(line);
                        ok = deliver(buffer);
                        buffer.clear();
                    }
                    if (!ok) {
                        // The break leaves only the loop over this chunk; the check after it turns
                        // Stop into a return.
                        outcome = Outcome::Stop;
                        break;
                    }
                    continue;
                }
                // Bounds memory for a line that does not end: what is held is dropped and the rest
                // is passed over up to the next newline.
                if (buffer.size() > options.max_line) {
                    lg().warn("[Tunnel] SSE line over {} bytes dropped", options.max_line);
                    buffer.clear();
                    skipping = true;
                }
            }
            if (outcome == Outcome::Stop) return;
        }
        lg().warn("[Tunnel] SSE stream ended, reconnecting in {}...",
                  format_wait(options.reconnect_wait));
        response.reset();
        if (stop.wait_for(options.reconnect_wait)) return;
    }
}

}  // namespace zv::tunnel
