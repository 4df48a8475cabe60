// libcurl behind HttpClient. Each response drives its own multi handle from the reader's thread,
// so a body is pulled chunk by chunk and a waiting reader can be interrupted between 50 ms polls.
// Multi handles (and with them their connection caches) are pooled per client; DNS answers and
// TLS sessions are shared through one share handle.
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>

#include "platform/known_secrets.hpp"
#include "platform/proxy_route.hpp"
#include "platform/regular_file.hpp"
#include "platform/url_server.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace zv::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest single wait inside drive(). The interruption callback is asked between two waits, so
// a cancel is noticed about this long after it is set, or sooner when the transfer has activity.
constexpr milliseconds kPollSlice{50};
// A response holds at most this many unread body bytes; beyond it the transfer is paused until
// the reader catches up, so a slow reader never makes a stream's memory grow.
constexpr std::size_t kMaxPending = 64 * 1024;

// Runs libcurl's process-wide set-up once, however many clients or threads get here. It is called
// from ClientCore::share() and from normalize_proxy_url(), since a proxy address may be checked
// before a first request exists.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One switch for the whole process, read at the start of each request, so a change affects clients
// that already exist. It is atomic because requests may start on other threads.
std::atomic<bool> proxy_this_machine_hook{false};

// The codes on_header() treats as a hop when a Location came with them. Others in the 3xx range,
// such as 304, count as final answers and reach the caller with their own headers.
bool is_redirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Compares without regard to ASCII case; a line shorter than the prefix does not match. Callers
// that need a whole name compare the sizes too. The casts matter because tolower is undefined for
// negative char values.
bool ieq_prefix(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool has_line_break(std::string_view s) {
    // The explicit length 3 makes the NUL part of the search set; built from the bare literal, the
    // view would end before it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// What every response of one client shares: the pool of multi handles and the share handle.
struct ClientCore {
    HttpClientOptions options;
    bool apply_options = true;  // false for the default client: libcurl's own settings
    // The user's proxy settings every request's route is decided from (the default client:
    // the environment's alone).
    ProxySettings proxies;
    // Indexed directly by curl_lock_data, so it needs a slot for each value below
    // CURL_LOCK_DATA_LAST. A lock per kind lets a DNS lookup and a TLS session lookup go on side
    // by side.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;  // one per kind of shared data
    std::mutex pool_mu;                                       // guards pool
    std::vector<CURLM*> pool;

    ClientCore() = default;
    // Runs when the last holder lets go. Each CurlResponse holds a shared_ptr to the core and
    // cleans up its easy handle in its destructor body, before that pointer is released, so no
    // transfer still uses the share handle here.
    ~ClientCore() {
        for (CURLM* m : pool) curl_multi_cleanup(m);
        if (share_) curl_share_cleanup(share_);
    }

    // Made with the first request, so that building a client (every provider does at start-up)
    // does not load libcurl.
    CURLSH* share() {
        // Safe to reach from several threads at once: one builds the handle, the others wait for
        // it. The handle keeps `this` as callback data, so the core must stay at one address,
        // which holding it by shared_ptr ensures.
        std::call_once(share_once_, [this] {
            global_init();
            share_ = curl_share_init();
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ClientCore::lock);
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ClientCore::unlock);
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        });
        return share_;
    }

    // The access mode is ignored, so readers exclude each other as well as writers. A plain mutex
    // is enough that way, and unlock(), which is not told the mode, can release it without further
    // record.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<ClientCore*>(self)->share_locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<ClientCore*>(self)->share_locks[data].unlock();
    }

    // Hands out the handle given back last, whose cached connections are the most recently used,
    // or makes a new one. The caller has it to itself until give_back(), so two running responses
    // never drive the same multi handle.
    CURLM* take_multi() {
        {
            std::lock_guard lk(pool_mu);
            if (!pool.empty()) {
                CURLM* m = pool.back();
                pool.pop_back();
                return m;
            }
        }
        CURLM* m = curl_multi_init();
        // Set once when the handle is made and kept while it is pooled. A configured limit of 0 or
        // less becomes 1.
        if (apply_options)
            curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, std::max(1L, options.max_idle_connections));
        return m;
    }
    // Takes a handle back with its open connections. The easy handle must have been removed first.
    // At most four idle handles are kept; a fifth is destroyed together with its connections.
    void give_back(CURLM* m) {
        std::lock_guard lk(pool_mu);
        if (pool.size() < 4) {
            pool.push_back(m);
            return;
        }
        curl_multi_cleanup(m);
    }

  private:
    std::once_flag share_once_;
    CURLSH* share_ = nullptr;
};

// Whether a request sends a login written in its address (a base_url's "user:password@"): a
// proxy on its way would read it unless TLS hides it from the proxy.
bool carries_login(const HttpRequest& r) {
    // Without own_userinfo the answer is no, whatever the address holds. An address that cannot be
    // read also counts as carrying no login.
    if (!r.own_userinfo) return false;
    auto read = read_http_url(r.url);
    return read && read->has_userinfo;
}

// Two direct routes are equal, since neither names a proxy. The problem text is compared too, so a
// target whose route cannot be decided never matches a request that was sent.
bool same_route(const ProxyRoute& a, const ProxyRoute& b) {
    return a.proxy == b.proxy && a.problem == b.problem;
}

std::string route_words(const ProxyRoute& r) {
    return r.proxy ? "through the proxy " + redact_url(*r.proxy) : std::string("directly");
}

class CurlResponse final : public HttpResponse {
  public:
    CurlResponse(std::shared_ptr<ClientCore> core, HttpRequest request)
        : core_(std::move(core)), request_(std::move(request)) {
        errbuf_[0] = 0;
    }

    // The order matters: the easy handle leaves the multi handle before it is destroyed, the
    // header list is freed after the transfer that points to it, and the multi handle is pooled
    // last. The body is wiped only then, because libcurl reads it in place during the transfer.
    ~CurlResponse() override {
        if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
        if (easy_) curl_easy_cleanup(easy_);
        if (headers_) curl_slist_free_all(headers_);
        if (multi_) core_->give_back(multi_);
        if (request_.secret_body) wipe_secret(request_.body);
    }

    // Builds the transfer and waits for the final response's headers.
    Status<HttpError> start(const CancelFlag* cancel) {
        // Names and values are written into the request as they stand, so a line break would begin
        // a header of its own, and a colon in a name would move the point where the value starts.
        // The check comes before anything is created or sent.
        for (const auto& h : request_.headers) {
            if (h.name.empty() || has_line_break(h.name) || h.name.find(':') != std::string::npos)
                return err(HttpError{"invalid header name"});
            if (has_line_break(h.value))
                return err(
                    HttpError{"invalid header value for '" + h.name + "': it holds a line break"});
        }
        // The one route decision of this request, made here where it connects.
        route_ = route_for_url(core_->proxies, request_.url);
        // With the test hook on, a request to this machine that would go directly takes the
        // configured proxy instead. It changes nothing when the client has no proxy set or when
        // the route already names one.
        if (proxy_this_machine_hook.load() && route_.direct() && core_->proxies.proxy)
            if (auto read = read_http_url(request_.url); read && is_this_machine(read->host))
                route_.proxy = core_->proxies.proxy;
        if (!route_.problem.empty()) return err(HttpError{"not sent: " + route_.problem});
        // With https the login travels inside TLS, through the proxy's tunnel, so only the plain
        // http scheme is refused. An ordinary request without a login still goes through the
        // proxy.
        if (route_.proxy && carries_login(request_)) {
            auto read = read_http_url(request_.url);
            if (read && read->scheme == "http")
                return err(HttpError{
                    "not sent: the login in its address would reach the proxy " +
                    redact_url(*route_.proxy) + " in the clear (a plain http:// address); name " +
                    read->host + " in no_proxy to reach it directly, or use its https:// address"});
        }
        (void)core_->share();  // libcurl set up before the first handle
        easy_ = curl_easy_init();
        if (!easy_) return err(HttpError{"cannot create a transfer"});
        configure();
        multi_ = core_->take_multi();
        curl_multi_add_handle(multi_, easy_);

        auto interrupted = [cancel] { return cancel && cancel->is_cancelled(); };
        // One deadline covers the whole way to the final headers: connecting, TLS and any
        // redirects. Bytes arriving meanwhile do not extend it. The error below may read
        // idle_timeout because drive() reports Timeout only when it was given a limit.
        auto w =
            drive([this] { return headers_done_ || done_; }, request_.idle_timeout, interrupted);
        if (w == Wait::Interrupted) return err(HttpError{"cancelled"});
        if (w == Wait::Timeout)
            return err(HttpError{"no response within " +
                                 std::to_string(request_.idle_timeout->count()) + " ms"});
        // The transfer ended before a final header block was seen. A failure is returned here; a
        // clean end takes whatever status libcurl has. Once the headers are done, a later failure
        // is not start()'s to report: next_chunk() returns it after the data already received.
        if (!headers_done_) {
            if (result_ != CURLE_OK) return err(HttpError{error_text()});
            long code = 0;
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
            status_ = static_cast<int>(code);
            headers_done_ = true;
        }
        return ok();
    }

    int status() const override { return status_; }

    // Looks through the headers of the final response only, since on_header() clears the list at
    // each new status line. When a name occurs more than once, the first value is returned.
    std::optional<std::string> header(std::string_view name) const override {
        for (const auto& h : response_headers_)
            if (h.name.size() == name.size() && ieq_prefix(h.name, name)) return h.value;
        return std::nullopt;
    }

    std::vector<HttpHeader> headers() const override { return response_headers_; }

    Chunk next_chunk(std::optional<milliseconds> idle,
                     const std::function<bool()>& interrupted) override {
        // Bytes already received are handed out before the end or an error is reported, even if
        // the transfer is over. Timeout and Interrupted leave the transfer as it is, so the caller
        // may call again and go on reading.
        if (pending_.empty() && !done_) {
            auto w = drive([this] { return !pending_.empty() || done_; }, idle, interrupted);
            if (w == Wait::Interrupted) return {ChunkKind::Interrupted, {}, {}};
            if (w == Wait::Timeout) return {ChunkKind::Timeout, {}, {}};
        }
        if (!pending_.empty()) {
            // Swapping leaves the received bytes in out_, which stays untouched until the next
            // call that yields data, and reuses its old storage for what comes next.
            out_.swap(pending_);
            pending_.clear();
            if (paused_) {
                // Resuming can call on_write() from inside curl_easy_pause(), with the piece held
                // back. So pending_ must already be emptied and the flag cleared: the callback may
                // fill the buffer and set paused_ again, and clearing it afterwards would leave
                // the transfer stopped.
                paused_ = false;
                curl_easy_pause(easy_, CURLPAUSE_CONT);
            }
            return {ChunkKind::Data, out_, {}};
        }
        if (result_ == CURLE_OK) return {ChunkKind::End, {}, {}};
        return {ChunkKind::Error, {}, error_text()};
    }

    Result<std::string, HttpError> read_text() override { return read_body({}); }
    Result<std::string, HttpError> read_text(const CancelFlag& cancel) override {
        return read_body([cancel] { return cancel.is_cancelled(); });
    }

    Result<std::string, HttpError> read_body(const std::function<bool()>& interrupted) {
        std::string body;
        // A max_body of 0 means no limit of the request's own; a larger one than kMaxTextBody is
        // lowered to it.
        const std::size_t limit =
            request_.max_body ? std::min(request_.max_body, kMaxTextBody) : kMaxTextBody;
        for (;;) {
            auto c = next_chunk(request_.idle_timeout, interrupted);
            switch (c.kind) {
                case ChunkKind::Data:
                    // The body never exceeds the limit, so the subtraction cannot wrap. With a
                    // limit of 100 and 90 bytes read, a piece of 10 still fits and one of 11 fails
                    // the whole read; a cut-off body is never returned as if complete.
                    if (c.data.size() > limit - body.size())
                        return err(HttpError{"response body exceeded " + size_text(limit)});
                    body.append(c.data);
                    break;
                case ChunkKind::End:
                    return to_valid_utf8(body);
                case ChunkKind::Error:
                    return err(HttpError{c.error});
                case ChunkKind::Timeout:
                    return err(HttpError{"response body stalled"});
                case ChunkKind::Interrupted:
                    return err(HttpError{"cancelled"});
            }
        }
    }

  private:
    enum class Wait { Ready, Timeout, Interrupted };

    // Moves the transfer forward on the caller's thread until `ready` holds; nothing progresses
    // between calls. Readiness is tested before interruption and interruption before the deadline,
    // so data that has just come in wins over a cancel or a time-out seen in the same round.
    template <class Pred>
    Wait drive(Pred ready, std::optional<milliseconds> idle,
               const std::function<bool()>& interrupted) {
        std::optional<Clock::time_point> deadline;
        // A negative limit, or one of a year or more, is taken as no limit, which also keeps the
        // addition to the clock from overflowing. A limit of 0 still gives the transfer one round
        // of work before Timeout.
        if (idle && idle->count() >= 0 && idle->count() < 1000LL * 3600 * 24 * 365)
            deadline = Clock::now() + *idle;
        for (;;) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            // The end of a transfer is announced once, through this queue, so it is emptied in
            // each round and the outcome kept in done_ and result_ for later calls.
            while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
                if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
                    done_ = true;
                    result_ = m->data.result;
                }
            }
            if (ready()) return Wait::Ready;
            if (interrupted && interrupted()) return Wait::Interrupted;
            auto slice = kPollSlice;
            if (deadline) {
                auto now = Clock::now();
                if (now >= *deadline) return Wait::Timeout;
                // The cast drops fractions, so 0.4 ms left would become a wait of 0 and the loop
                // would spin. The added millisecond makes it 1; 20.7 ms becomes 21, and 200 ms is
                // still cut to the 50 ms slice.
                slice = std::min(slice, std::chrono::duration_cast<milliseconds>(*deadline - now) +
                                            milliseconds(1));
            }
            // Unlike curl_multi_wait, this call also sleeps when libcurl has no socket to watch
            // yet, as during some name lookups, so the loop does not run hot then.
            curl_multi_poll(multi_, nullptr, 0, static_cast<int>(slice.count()), nullptr);
        }
    }

    void configure() {
        const auto& o = core_->options;
        curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
        // Keeps libcurl from using signals for its time-outs, which would not suit a program with
        // several threads.
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_.data());
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_USERAGENT,
                         core_->apply_options && !o.user_agent.empty() ? o.user_agent.c_str()
                                                                       : "zorvinta/0.1.21");
        curl_easy_setopt(easy_, CURLOPT_SHARE, core_->share());
        // Without this, the proxy's answer to CONNECT would reach on_header(), and its blank line
        // after a 200 would be taken for the end of the server's headers.
        curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (request_.method == "POST") {
            curl_easy_setopt(easy_, CURLOPT_POST, 1L);
        } else if (request_.method == "GET") {
            curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
        } else if (request_.method == "HEAD") {
            // A HEAD answer announces a body length but carries no body.
            curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
        }
        // Normally an empty body is still sent for any method but GET and HEAD. With as_given, a
        // DELETE without a body sends none, while POST, PUT and PATCH announce an empty one.
        const bool sends_body =
            request_.as_given
                ? !request_.body.empty() || request_.method == "POST" || request_.method == "PUT" ||
                      request_.method == "PATCH"
                : (request_.method != "GET" && request_.method != "HEAD") || !request_.body.empty();
        if (sends_body) {
            // libcurl keeps this pointer and does not copy the bytes, so request_.body must not
            // change or move until the easy handle is gone. The explicit size lets a body hold NUL
            // bytes.
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request_.body.size()));
            // A body alone would turn the request into a POST: the method stays the one named.
            if (request_.as_given && request_.method != "POST")
                curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
        }
        // The list copies the text, so the temporary may go. libcurl does not copy the list
        // itself: headers_ has to outlive the transfer.
        for (const auto& h : request_.headers)
            headers_ = curl_slist_append(headers_, (h.name + ": " + h.value).c_str());
        if (request_.as_given && sends_body) {
            // A body goes with a form content type unless one is named: none is added here.
            constexpr std::string_view kType = "content-type";
            bool typed = false;
            // The four-iterator form of std::equal also compares lengths, so a longer name that
            // merely begins the same way does not count. kType is lower case, hence only the
            // request's side is lowered.
            for (const auto& h : request_.headers)
                typed |= std::equal(h.name.begin(), h.name.end(), kType.begin(), kType.end(),
                                    [](char a, char b) {
                                        return std::tolower(static_cast<unsigned char>(a)) == b;
                                    });
            // A name with a colon and no value tells libcurl to leave out the header it would add
            // itself.
            if (!typed) headers_ = curl_slist_append(headers_, "Content-Type:");
        }
        // No "Expect: 100-continue" round trip before a large body.
        headers_ = curl_slist_append(headers_, "Expect:");
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::on_write);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);

        // The route decided for this request and nothing else: an empty proxy and an empty
        // no-proxy list keep the library from reading the environment's on its own.
        curl_easy_setopt(easy_, CURLOPT_PROXY, route_.proxy ? route_.proxy->c_str() : "");
        curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
        const bool carries_own = !request_.secret_header.empty() || request_.own_userinfo;
        // A request that carries a secret header or a login is not redirected on its own, so these
        // cannot travel to another address. Its 3xx answer is then the final response, and the
        // caller sees the status and Location.
        follow_ = core_->options.max_redirects > 0 && !carries_own;
        if (core_->apply_options) {
            curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                             static_cast<long>(o.connect_timeout.count()));
            // A streamed response may run for as long as data keeps coming, so the limit on the
            // whole transfer is left off; the idle limit given to next_chunk() still applies.
            if (o.total_timeout && !request_.streamed)
                curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                                 static_cast<long>(o.total_timeout->count()));
            // libcurl takes this age, and the keep-alive idle time below, in seconds, while the
            // two time-outs above are in milliseconds. The counts are passed on without
            // conversion, so the option types must have these units.
            curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN,
                             static_cast<long>(o.pool_idle_timeout.count()));
            if (o.tcp_keepalive) {
                curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
                curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE,
                                 static_cast<long>(o.tcp_keepalive->count()));
            }
            curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, o.tcp_nodelay ? 1L : 0L);
            if (o.ca_file) {
                curl_easy_setopt(easy_, CURLOPT_CAINFO, o.ca_file->c_str());
                // An https proxy's certificate is checked apart from the server's, so the CA file
                // has to be set for both.
                curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, o.ca_file->c_str());
            }
        } else {
            // The default client has no max_redirects to go by: it follows unless the request
            // carries a credential, and the limit below is then 10.
            follow_ = !carries_own;
        }
        if (follow_) {
            curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(easy_, CURLOPT_MAXREDIRS,
                             core_->apply_options ? o.max_redirects : 10L);
            curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        }
    }

    static size_t on_write(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<CurlResponse*>(self_);
        size_t len = size * n;
        if (!self->headers_done_) self->mark_headers_done();
        // On a pause libcurl keeps this piece and delivers it again after next_chunk() resumes, so
        // nothing is lost. The size is tested before the append: a piece that arrives while the
        // buffer is below the limit is taken whole.
        if (self->pending_.size() >= kMaxPending) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->pending_.append(data, len);
        return len;
    }

    static size_t on_header(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<CurlResponse*>(self_);
        size_t len = size * n;
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // A status line begins a new response, so what an interim answer or an earlier hop left is
        // dropped.
        if (ieq_prefix(line, "HTTP/")) {
            self->location_seen_ = false;
            self->response_headers_.clear();
        } else if (line.empty()) {
            long code = 0;
            curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
            // The blank line ends a header block, but only the last block counts. With following
            // on, a 302 with a Location is passed over, and the 200 behind it completes the
            // headers. A 302 without a Location is final, as there is nowhere to go.
            bool interim = code >= 100 && code < 200;
            bool followed = self->follow_ && is_redirect(code) && self->location_seen_;
            // A hop the library follows keeps the route it was given: one whose own route
            // differs ends here instead, as a redirect refused.
            if (followed && !self->next_hop_keeps_route()) return 0;
            if (!interim && !followed) self->mark_headers_done();
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            if (ieq_prefix(name, "location") && name.size() == 8) self->location_seen_ = true;
            self->response_headers_.push_back({std::string(name), std::string(value)});
        }
        return len;
    }

    // Decides the route of the next hop afresh and compares it with the one in use. If the request
    // went through a proxy and the target is listed in no_proxy, the hop is refused. The
    // on_header() call then returns 0, which makes libcurl abort, and error_text() gives the
    // reason stored here.
    bool next_hop_keeps_route() {
        std::string location;
        for (const auto& h : response_headers_)
            if (h.name.size() == 8 && ieq_prefix(h.name, "location")) location = h.value;
        char* current = nullptr;
        // A relative Location is resolved against the address of the current hop, which after an
        // earlier redirect is no longer request_.url.
        curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current);
        auto target = resolve_redirect(current ? current : request_.url, location);
        if (!target) {
            redirect_refusal_ = "redirect refused (to " + location + "): " + target.error();
            return false;
        }
        auto next = route_for_url(core_->proxies, *target);
        if (same_route(next, route_)) return true;
        redirect_refusal_ = "redirect not followed (to " + redact_url(*target) + "): it would go " +
                            (next.problem.empty() ? route_words(next) : next.problem) +
                            ", the request went " + route_words(route_);
        return false;
    }

    void mark_headers_done() {
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        status_ = static_cast<int>(code);
        headers_done_ = true;
    }

    std::string error_text() const {
        // After a refused hop libcurl knows only that a callback stopped the transfer, so the
        // stored reason replaces its text.
        if (!redirect_refusal_.empty()) return redirect_refusal_;
        std::string text = curl_easy_strerror(result_);
        if (errbuf_[0]) text += std::string(": ") + errbuf_.data();
        // Through a proxy, the failure may be the proxy's or the server's: both are named.
        if (route_.proxy) {
            auto read = read_http_url(request_.url);
            text += " (the request for " +
                    (read ? read->host + ":" + read->port : std::string("its server")) +
                    " went through the proxy " + redact_url(*route_.proxy) + ")";
        }
        return text;
    }

    // Keeps the share handle and the pool alive while this response exists, even if the client is
    // already gone.
    std::shared_ptr<ClientCore> core_;
    HttpRequest request_;  // owns the body and URL that libcurl points into
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_slist* headers_ = nullptr;
    // libcurl writes here during the transfer, so it must live as long as the easy handle. It may
    // stay empty after a failure.
    std::array<char, CURL_ERROR_SIZE> errbuf_{};
    ProxyRoute route_;
    std::string redirect_refusal_;
    bool follow_ = false;
    bool location_seen_ = false;
    bool headers_done_ = false;
    bool done_ = false;
    bool paused_ = false;
    // Meaningful only once done_ is set; until then it reads as success.
    CURLcode result_ = CURLE_OK;
    int status_ = 0;
    std::vector<HttpHeader> response_headers_;
    std::string pending_;  // received, not yet handed out
    std::string out_;      // the chunk last handed out
};

bool same_header_name(std::string_view a, std::string_view b) {
    // An empty name matches nothing, so a request without a secret header gets no exemption in
    // withheld_part().
    if (a.empty() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The door every request of this client passes: what a caller put in it by mistake or was
// handed by someone else (a memory, a relay, a page) never takes the program's key out. The
// credential a request carries on purpose stands in a secret header or a secret body.
std::optional<std::string> withheld_part(const HttpRequest& r) {
    if (!knows_secrets()) return std::nullopt;
    std::string judged = r.url;
    // The login meant for the server is left out of the judgement by using the address as
    // read_http_url() gives it back. If it cannot be read, the address is judged as written, login
    // included.
    if (r.own_userinfo)
        if (auto read = read_http_url(r.url)) judged = read->url;
    if (holds_known_secret(judged)) return "its address";
    if (!r.secret_body && holds_known_secret(r.body)) return "its body";
    for (const auto& h : r.headers)
        if (!same_header_name(h.name, r.secret_header) && holds_known_secret(h.value))
            return "its header " + h.name;
    return std::nullopt;
}

class CurlClient final : public HttpClient {
  public:
    explicit CurlClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    Result<std::unique_ptr<HttpResponse>, HttpError> send(HttpRequest request,
                                                          const CancelFlag* cancel) override {
        // Checked before a response object exists, so nothing is opened for a refused request. The
        // log and the error name the place of the secret, never its value.
        if (auto part = withheld_part(request)) {
            zv::log::get("zorvinta_http")
                .warn("HTTP request not sent: {} held a secret of this program", *part);
            return err(HttpError{"not sent: " + *part + " held a secret of this program", true});
        }
        auto resp = std::make_unique<CurlResponse>(core_, std::move(request));
        // Succeeds once the final headers are in, whatever the status: a 404 or 500 is a response,
        // not an error. On failure the response is destroyed here, and a multi handle it had taken
        // goes back to the pool.
        auto st = resp->start(cancel);
        if (!st) return err(st.error());
        return std::unique_ptr<HttpResponse>(std::move(resp));
    }

    std::optional<std::string> proxy_for(std::string_view url) const override {
        auto route = route_for_url(core_->proxies, url);
        if (!route.proxy) return std::nullopt;
        return redact_url(*route.proxy);
    }

    std::optional<std::string> answering_proxy(std::string_view url) const override {
        auto target = read_http_url(url);
        // For https the proxy merely tunnels and cannot answer in the server's place, so plain
        // http is the only case considered.
        if (!target || target->scheme != "http") return std::nullopt;
        auto route = route_for_url(core_->proxies, url);
        if (!route.proxy) return std::nullopt;
        auto proxy = read_http_url(*route.proxy);
        if (!proxy) return std::nullopt;
        return redact_url(*route.proxy);
    }

  private:
    std::shared_ptr<ClientCore> core_;
};

bool allowed_proxy_scheme(std::string_view scheme) {
    for (std::string_view s : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
        if (scheme == s) return true;
    return false;
}

}  // namespace

Result<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
    // An address that cannot be normalised stays as written, and the client is still created.
    if (options.proxy)
        if (auto p = normalize_proxy_url(*options.proxy)) options.proxy = *p;
    auto core = std::make_shared<ClientCore>();
    // The proxy settings are copied before the options are moved from on the next line; the other
    // way round they would be empty.
    core->proxies = {options.proxy, options.no_proxy};
    core->options = std::move(options);
    return std::shared_ptr<HttpClient>(std::make_shared<CurlClient>(core));
}

std::shared_ptr<HttpClient> HttpClient::create_default() {
    auto core = std::make_shared<ClientCore>();
    core->apply_options = false;
    return std::make_shared<CurlClient>(core);
}

Result<std::string, HttpError> normalize_proxy_url(std::string_view configured) {
    std::string url(configured);
    if (url.find("://") == std::string::npos) url = "http://" + url;
    auto scheme = url.substr(0, url.find("://"));
    // Lowered for the test alone: the address returned keeps the case it was written in.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!allowed_proxy_scheme(scheme))
        return err(HttpError{"unsupported proxy scheme '" + scheme + "'"});
    global_init();
    CURLU* u = curl_url();
    // The flag lets the parser accept schemes libcurl has no transfer support for; which ones are
    // allowed was settled above.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    std::string problem;
    if (rc != CURLUE_OK) {
        problem = curl_url_strerror(rc);
    } else {
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host)
            problem = "no host";
        curl_free(host);
    }
    curl_url_cleanup(u);
    if (!problem.empty()) return err(HttpError{problem});
    return url;
}

void test_hooks::proxy_this_machine(bool on) {
    proxy_this_machine_hook = on;
}

// Growing to the capacity does not reallocate, so the buffer overwritten is the one that held the
// secret. The writes go through a volatile pointer because the compiler could otherwise drop them
// as having no effect.
void wipe_secret(std::string& s) {
    s.resize(s.capacity());  // the unused room may hold an earlier, longer text
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// Removes the login and leaves the rest, query included. The search for '@' stops at the first
// '/', '?' or '#' and takes the last one found, since a password may hold one: "a:b@c@host/p@q"
// becomes "host/p@q".
std::string redact_url(std::string_view url) {
    auto sep = url.find("://");
    std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
    auto end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// Returns the start of an error body with a note of its full length. Only a cancel is an error; a
// stall of 30 seconds or a broken transfer ends the reading with what came, which may be nothing.
Result<std::string, HttpError> read_error_text(HttpResponse& response, const CancelFlag* cancel) {
    std::string kept;
    std::size_t total = 0;
    std::function<bool()> interrupted;
    if (cancel) interrupted = [cancel] { return cancel->is_cancelled(); };
    bool more = true;
    while (more) {
        auto c = response.next_chunk(std::chrono::seconds(30), interrupted);
        switch (c.kind) {
            case HttpResponse::ChunkKind::Data:
                total += c.data.size();
                // Keeps one byte more than is shown while total goes on counting. If 10 bytes were
                // shown, pieces of 8 and 7 would leave 11 in kept and 15 in total, and the note
                // would say 15 bytes.
                if (kept.size() <= kErrorBodyShown)
                    kept.append(c.data.substr(0, kErrorBodyShown + 1 - kept.size()));
                if (total > HttpResponse::kMaxTextBody) more = false;
                break;
            case HttpResponse::ChunkKind::End:
                more = false;
                break;
            case HttpResponse::ChunkKind::Interrupted:
                return err(HttpError{"cancelled"});
            case HttpResponse::ChunkKind::Error:
            case HttpResponse::ChunkKind::Timeout:
                // What came is still the service's word; its length is as far as it was read.
                more = false;
                break;
        }
    }
    // A body of exactly the shown length is returned whole, without a note. A longer one is cut
    // where utf8_prefix_len() says, so that a character is not split.
    if (total <= kErrorBodyShown) return to_valid_utf8(kept);
    std::string out =
        to_valid_utf8(std::string_view(kept).substr(0, utf8_prefix_len(kept, kErrorBodyShown)));
    out += total > HttpResponse::kMaxTextBody ? "… (more than 33554432 bytes)"
                                              : "… (" + std::to_string(total) + " bytes)";
    return out;
}

}  // namespace zv::platform
