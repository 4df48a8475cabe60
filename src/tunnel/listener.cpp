// The local event-stream listener.
#include "tunnel/listener.hpp"

#include "platform/http_client.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::tunnel {

namespace {

spdlog::logger& lg() {
    return log::get("zorvinta_tunnel");
}

std::string_view reason_phrase(int s) {
    switch (s) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

enum class Outcome { Reconnect, Stop };

}  // namespace

std::string status_with_reason(int status) {
    return std::to_string(status) + " " + std::string(reason_phrase(status));
}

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
    o.no_proxy = "*";  // the dashboard is on this machine
    auto made = platform::HttpClient::create(std::move(o));
    std::shared_ptr<platform::HttpClient> client =
        made ? *made : platform::HttpClient::create_default();
    auto interrupted = [&stop] { return stop.is_cancelled(); };

    // Hands one complete line on; false when the session no longer takes events.
    auto deliver = [&](std::string_view line) {
        auto ev = parse_event_line(line);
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
        if (stop.is_cancelled()) return;
        if (!sent) {
            lg().error("[Tunnel] SSE connect failed: {}, retrying in {}...", sent.error().message,
                       format_wait(options.connect_retry));
            if (stop.wait_for(options.connect_retry)) return;
            continue;
        }
        auto response = std::move(*sent);
        int status = response->status();
        if (status < 200 || status > 299) {
            lg().warn("[Tunnel] SSE endpoint returned status {}, retrying in {}...",
                      status_with_reason(status), format_wait(options.connect_retry));
            response.reset();
            if (stop.wait_for(options.connect_retry)) return;
            continue;
        }
        lg().info("[Tunnel] Local SSE connected, forwarding events...");

        Outcome outcome = Outcome::Reconnect;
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
                    continue;
                case K::Timeout:
                case K::End:
                    reading = false;
                    continue;
                case K::Data:
                    break;
            }
            std::string_view data = chunk.data;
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
                        outcome = Outcome::Stop;
                        break;
                    }
                    continue;
                }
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
