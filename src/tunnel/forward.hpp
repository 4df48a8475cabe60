// Replaying a relay's HTTP request against the local dashboard: only that server, only the seven
// methods, no redirects, and every failure folded into an answer with the same id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/proxy_route.hpp"
#include "runtime/cancel.hpp"
#include "runtime/result.hpp"
#include "tunnel/message.hpp"
#include "tunnel/reconnect.hpp"

namespace zv::platform {
class HttpClient;
}

namespace zv::tunnel {

// The local server's base address, read once. Requests can change only its path and query.
class LocalBase {
  public:
    // Fails for an address that is not absolute http or https with a host.
    static Result<LocalBase, std::string> parse(std::string_view local_url);
    ~LocalBase();
    LocalBase(LocalBase&&) noexcept;
    LocalBase& operator=(LocalBase&&) noexcept;

    // The address for a relay `path` (path and query); an error for one that could leave the
    // base path or name another place.
    Result<std::string, std::string> target(std::string_view path) const;

  private:
    struct Impl;
    explicit LocalBase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The forwarding client: no redirects, a bound on each request from its start to the end of its
// body, and the route rule of every request: the local server on this machine or named in a
// no-proxy list directly, on any other host through the user's proxy.
std::shared_ptr<platform::HttpClient> build_forward_client(Millis total_limit = Millis(60'000),
                                                           platform::ProxySettings proxies = {});

// Answers one request. `base` is nullopt when the configured local address did not read; every
// request then gets 502. A raised `cancel` ends the wait at once (the answer is then 502).
HttpResponse forward_request(platform::HttpClient& client, const std::optional<LocalBase>& base,
                             const HttpRequest& request, const CancelFlag* cancel = nullptr);

// Standard base64 with padding; decoding refuses anything else (missing padding, stray bits).
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zv::tunnel
