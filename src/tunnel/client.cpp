// The tunnel handle, the connect address and the rule on where the token may go.
#include "tunnel/client.hpp"

#include <boost/url/parse.hpp>
#include <cctype>

#include "runtime/thread_name.hpp"

namespace zv::tunnel {

// Turns the tunnel settings into a connect address, decides which relay addresses may receive the
// token, and runs the relay session on a thread of its own. The address check and the address
// builder are separate, and neither calls the other, so a caller has to check before it connects.
// The client stops a session by closing its shutdown channel and then joining the thread, in that
// order.
std::string encode_query_value(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string build_relay_url(const TunnelSettings& s) {
    std::string_view base = s.relay_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string out(base);
    out += "?token=";
    out += encode_query_value(s.access_token);
    out += "&machine_id=";
    out += encode_query_value(s.machine_id);
    return out;
}

namespace {

// Names are not resolved: apart from literal loopback addresses only "localhost" counts, in any
// letter case.
bool loopback_host(const boost::urls::url_view& u) {
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            return u.host_ipv4_address().is_loopback();
        case boost::urls::host_type::ipv6:
            return u.host_ipv6_address().is_loopback();
        case boost::urls::host_type::name: {
            std::string h = u.host();
            for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return h == "localhost";
        }
        default:
            return false;
    }
}

}  // namespace

Status<std::string> check_relay_address(std::string_view relay_url) {
    auto r = boost::urls::parse_absolute_uri(relay_url);
    if (!r) return err("--remote is not a WebSocket address (wss://host/path)");
    if (r->encoded_host().empty()) return err("--remote names no host");
    if (r->scheme() == "wss") return ok();
    if (r->scheme() == "ws") {
        if (loopback_host(*r)) return ok();
        return err(
            "--remote must use wss://; plain ws:// is allowed only to this machine (localhost, "
            "127.0.0.1, ::1), since the connection carries the access token");
    }
    return err("--remote must be a wss:// address");
}

std::string relay_web_address(std::string_view relay_url) {
    auto r = boost::urls::parse_absolute_uri(relay_url);
    if (!r || r->encoded_host().empty()) return {};
    std::string out = r->scheme() == "ws" ? "http://" : "https://";
    out += std::string_view(r->encoded_host_and_port());
    return out;
}

// Closing comes first because join alone would wait on a session that was never told to stop. A
// client that was never started passes through both steps without effect.
TunnelClient::~TunnelClient() {
    if (shutdown_tx) shutdown_tx->close();
    join();
}

ShutdownChannel TunnelClient::start() {
    if (shutdown_tx) shutdown_tx->close();
    join();
    ShutdownChannel channel(1);
    shutdown_tx = channel;
    // The thread works on its own copies of the settings and options, so changing the public
    // fields affects only the next start.
    session_ = std::jthread([settings = settings, options = options, channel] {
        zv::runtime::name_this_thread("zv-tunnel");
        run_relay_session(settings, channel, options);
    });
    return channel;
}

void TunnelClient::join() {
    // A joined thread is no longer joinable, so repeated calls return at once.
    if (session_.joinable()) session_.join();
}

}  // namespace zv::tunnel
