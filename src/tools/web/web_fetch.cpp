// web_fetch: URL policy, page cache, the request with redirects followed here (same host only),
// bodies streamed under a cap, charset conversion, and binary answers saved to private files.
#include "tools/web/web_fetch.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

#include "platform/http_client.hpp"
#include "platform/known_secrets.hpp"
#include "platform/os_error.hpp"
#include "platform/proxy_route.hpp"
#include "platform/url_server.hpp"
#include "runtime/ascii_text.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"
#include "tools/effect_args.hpp"
#include "tools/tool_result_persistence.hpp"
#include "tools/web/html_to_md.hpp"

namespace zv::tools {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Compared with the URL's size in bytes; exactly 2000 still passes.
constexpr std::size_t kMaxUrlBytes = 2000;
// Counts entries, not bytes: what the cache can weigh depends on how long the stored texts are.
constexpr std::size_t kCacheCapacity = 100;
// The 15 minutes that the tool's description promises; change both together.
constexpr std::chrono::seconds kCacheFresh{900};
// The redirects that are followed: ten make at most eleven requests, and the eleventh redirect is
// refused.
constexpr int kMaxRedirects = 10;
constexpr const char* kUserAgent = "Zorvinta/1.0";

// Matched anywhere inside a host that was lower-cased first, so a pattern must be written in lower
// case, and a host named "antimalware-lab" is blocked as well.
constexpr const char* kBlockedHostPatterns[] = {"malware", "phishing", "trojan"};

// Shared by every call in the process, so that downloads running side by side draw different
// numbers; the process id in the file name keeps other processes apart.
std::atomic<std::uint64_t> g_download_counter{0};

spdlog::logger& logger() {
    return log::get("zorvinta_tools::web_fetch");
}

// True when the text before the first colon is a letter followed by letters, digits, '+', '-' or
// '.'. "/a:b" has no scheme because of its slash, while "localhost:80" counts as having one, named
// "localhost".
bool has_scheme(std::string_view s) {
    auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = s[i];
        bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                  (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                             c == '.'));
        if (!ok) return false;
    }
    return true;
}

// Compares the start only, so parameters after the type do not matter. The value must already be
// in lower case, as fetch makes it; an empty type is not binary and is read as text.
bool is_binary_content_type(std::string_view ct) {
    for (std::string_view p : {"application/pdf", "image/", "audio/", "video/", "application/zip",
                               "application/gzip", "application/octet-stream"})
        if (ct.substr(0, p.size()) == p) return true;
    return false;
}

// Types that count as binary but have no line here, such as "audio/mpeg", are saved as "bin". The
// "image/svg" prefix also covers "image/svg+xml".
std::string extension_for_content_type(std::string_view ct) {
    auto starts = [&](std::string_view p) { return ct.substr(0, p.size()) == p; };
    if (starts("application/pdf")) return "pdf";
    if (starts("image/png")) return "png";
    if (starts("image/jpeg") || starts("image/jpg")) return "jpg";
    if (starts("image/gif")) return "gif";
    if (starts("image/svg")) return "svg";
    if (starts("image/webp")) return "webp";
    return "bin";
}

// An HTTP client built for one call; each request's route (a proxy, or directly) is the
// client's to decide, and read back from it for the texts that name it.
struct ClientPair {
    std::shared_ptr<platform::HttpClient> client;
};

// The route is asked for by URL, since one client may reach this machine directly and other
// servers through the proxy.
std::string proxy_description(const ClientPair& c, const std::string& url) {
    // The user part of a proxy address may hold a password: it never reaches a result or a log.
    auto proxy = c.client->proxy_for(url);
    return proxy ? "proxy: " + *proxy : "no proxy (direct)";
}

Result<ClientPair, ToolError> build_http_client(const std::optional<std::string>& proxy_url,
                                                const std::optional<std::string>& no_proxy,
                                                const WebFetchLimits& limits) {
    platform::HttpClientOptions o;
    o.user_agent = kUserAgent;
    // The client's time-outs cover one request each. What holds the redirects and the body
    // together to this same length is the deadline that Fetcher keeps.
    o.total_timeout = limits.request_timeout;
    o.connect_timeout = limits.request_timeout;
    o.max_redirects = 0;  // followed here, one hop at a time, under the same-host rule
    o.ca_file = limits.ca_file;
    o.no_proxy = no_proxy;
    // A setting of nothing but white space leaves o.proxy unset, as if there were none. One that
    // cannot be normalized ends the call instead of being ignored.
    if (proxy_url && !trimmed_ascii(*proxy_url).empty()) {
        // One proxy serves http and https and is read once, here: a URL unusable for one is
        // unusable for both, so "invalid HTTPS proxy URL" has no case of its own.
        auto normalized = platform::normalize_proxy_url(trimmed_ascii(*proxy_url));
        if (!normalized) {
            return err(
                ToolError::execution("invalid HTTP proxy URL: " + normalized.error().message));
        }
        o.proxy = *normalized;
    }
    auto client = platform::HttpClient::create(std::move(o));
    if (!client)
        return err(ToolError::execution("failed to create HTTP client: " + client.error().message));
    ClientPair pair;
    pair.client = std::move(*client);
    return pair;
}

// The charset named in a Content-Type value or a meta tag's content, lower case; empty if none.
std::string charset_param(std::string_view value) {
    std::string low = ascii_lower(value);
    auto p = low.find("charset");
    if (p == std::string::npos) return {};
    // Steps over the seven letters of "charset" and expects '='. For text/html;
    // charset="Shift_JIS" the search then skips the opening quote, stops at the closing one and
    // gives "shift_jis". A first "charset" with no '=' after it gives an empty result.
    p = low.find_first_not_of(" \t", p + 7);
    if (p == std::string::npos || low[p] != '=') return {};
    p = low.find_first_not_of(" \t\"'", p + 1);
    if (p == std::string::npos) return {};
    auto e = low.find_first_of(" \t\"';,>/", p);
    return low.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Looks at the first 4096 bytes only. Both spellings of the tag work, a charset attribute or a
// content value holding "charset=", because charset_param searches the whole tag. A tag cut off by
// the window is read up to its end.
std::string meta_charset(std::string_view bytes) {
    std::string head = ascii_lower(bytes.substr(0, 4096));
    for (std::size_t p = head.find("<meta"); p != std::string::npos;
         p = head.find("<meta", p + 5)) {
        auto end = head.find('>', p);
        std::string tag = head.substr(p, end == std::string::npos ? std::string::npos : end - p);
        if (auto cs = charset_param(tag); !cs.empty()) return cs;
    }
    return {};
}

// Puts the route in front of the cause, so that a failing proxy can be told from a failing server.
std::string fetch_error(const ClientPair& c, const std::string& url, const std::string& what) {
    return "HTTP request failed (" + proxy_description(c, url) + "): " + what;
}

struct Fetched {
    std::string text;
};

// Saves a binary body as it arrives into a new private file; the name keeps the tool's pattern.
struct DownloadFile {
    fs::path path;
    // -1 means there is nothing to close; the destructor and save_binary both go by it.
    int fd = -1;
    DownloadFile() = default;
    // The source is left with -1, so one object alone closes the descriptor when create_download
    // returns its file.
    DownloadFile(DownloadFile&& o) noexcept
        : path(std::move(o.path)), fd(std::exchange(o.fd, -1)) {}
    DownloadFile& operator=(DownloadFile&&) = delete;
    // Closes but does not delete: a finished download has to outlive this object. Removing an
    // unfinished one is left to save_binary.
    ~DownloadFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Goes by the name prefix alone, so old downloads left by other processes are cleared too. Errors
// are passed over: a directory that cannot be listed ends the loop, and a file whose time cannot
// be read is skipped.
void age_out_downloads(const fs::path& dir) {
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.rfind("zvt-fetch-", 0) != 0) continue;
        std::error_code e2;
        auto t = fs::last_write_time(it->path(), e2);
        if (!e2 && now - t > WEB_FETCH_DOWNLOAD_AGE) fs::remove(it->path(), e2);
    }
}

Result<DownloadFile, std::string> create_download(const fs::path& dir, const std::string& ext) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t n = g_download_counter.fetch_add(1);
        DownloadFile f;
        f.path =
            dir / ("zvt-fetch-" + std::to_string(::getpid()) + "_" + std::to_string(n) + "." + ext);
        // O_EXCL makes the call fail when the name is already taken, so no existing file is
        // overwritten, and O_NOFOLLOW turns down a symbolic link. Mode 0600 keeps the content to
        // its owner.
        f.fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f.fd >= 0) return f;
        // A taken name is worth another try with the next number. Any other error, such as a
        // missing directory or a full disk, would only repeat, so it is returned at once.
        if (errno != EEXIST) return err(platform::sys_error(errno));
    }
    return err(std::string("no free file name"));
}

// Carries out one fetch, from the first request to the finished answer text. It borrows the
// client, the limits and the flag by reference, so all three must outlive it.
class Fetcher {
  public:
    Fetcher(const ClientPair& c, const WebFetchLimits& limits, const CancelFlag& cancel)
        : c_(c), limits_(limits), cancel_(cancel) {}

    // request_url is what is asked for, possibly after the change to https; display_url is what
    // the answer names.
    ToolResult fetch(const std::string& request_url, const std::string& display_url) {
        std::string url = request_url;
        std::unique_ptr<platform::HttpResponse> res;
        // One time-out for the whole attempt: every redirect hop and the body share it.
        deadline_ = std::chrono::steady_clock::now() + limits_.request_timeout;
        // hop is the number of redirects followed so far. The loop is left by the break on an
        // answer that is not to be followed, or by returning an error.
        for (int hop = 0;; ++hop) {
            platform::HttpRequest req;
            req.method = "GET";
            req.url = url;
            // What is left of the attempt, not a fresh allowance: with 30 s in all and 12 s spent
            // on earlier hops, this request gets 18 s. With nothing left it is not sent.
            req.idle_timeout = remaining();
            std::optional<std::string> failure;
            if (req.idle_timeout->count() <= 0) {
                failure = "operation timed out";
            } else if (auto sent = c_.client->send(std::move(req), &cancel_); !sent) {
                failure = sent.error().message;
                // The client's text for a silent server is recognised by its opening words and
                // reported like a passed deadline. Rewording it in the client needs the same
                // change here.
                if (failure->starts_with("no response within")) failure = "operation timed out";
            } else {
                res = std::move(*sent);
            }
            if (failure) {
                return err(ToolError::execution(fetch_error(
                    c_, url, "error sending request for url (" + url + "): " + *failure)));
            }
            int status = res->status();
            auto location = res->header("Location");
            // A 3xx answer with no Location, or an empty one, also leaves the loop here and is
            // then reported as an HTTP error, because its status is not in the 200s.
            if (status < 300 || status > 399 || !location || location->empty()) break;
            // The Location is resolved and judged by the HTTP library's own reader, and the
            // address it writes back is the one requested: the server judged is the one reached.
            std::string target;
            std::string why;
            const std::string shown_location = trimmed_ascii(*location);
            // A scheme is read in any case ("HTTPS://" is https).
            const auto colon = shown_location.find(':');
            // A Location with no scheme, such as "/next", is relative. It is given "http:" merely
            // to pass the scheme test; the address itself comes from resolve_redirect.
            const auto scheme = has_scheme(shown_location)
                                    ? ascii_lower(shown_location.substr(0, colon + 1))
                                    : std::string("http:");
            if (scheme != "http:" && scheme != "https:") {
                why = "unsupported redirect scheme (to " + shown_location + ")";
            } else if (auto resolved = platform::resolve_redirect(url, shown_location); !resolved) {
                why = "redirect refused (to " + shown_location + "): " + resolved.error();
            } else {
                target = std::move(*resolved);
                // An empty server is refused before the comparison; otherwise two addresses that
                // both give an empty one would count as the same server.
                const auto to = platform::redirect_server(target);
                if (to.empty() || to != platform::redirect_server(url))
                    why = "cross-origin redirect denied (to " + target + ")";
                else if (hop + 1 > kMaxRedirects)
                    why = "too many redirects (the next to " + target + ")";
            }
            if (!why.empty()) {
                return err(ToolError::execution(fetch_error(
                    c_, url, "error following redirect for url (" + url + "): " + why)));
            }
            // Later hops resolve a relative Location against this address, and their errors name
            // it.
            url = std::move(target);
        }

        int status = res->status();
        if (status < 200 || status > 299) {
            // Through a proxy the status may be the proxy's own (a 502 it gives for a server it
            // cannot reach): the proxy is named.
            auto proxy = c_.client->proxy_for(url);
            return err(ToolError::execution("HTTP " + platform::http_status_with_reason(status) +
                                            " from " + display_url +
                                            (proxy ? " (through the proxy " + *proxy + ")" : "")));
        }
        std::string content_type;
        if (auto ct = res->header("Content-Type")) {
            // A value with a byte outside tab and printable ASCII is dropped whole, which leaves
            // the type empty and sends the body to read_text. Lower case is what the prefix tests
            // and charset_param's callers work with.
            bool clean = true;
            for (unsigned char ch : *ct)
                if (!(ch == '\t' || (ch >= 0x20 && ch <= 0x7E))) clean = false;
            if (clean) content_type = ascii_lower(*ct);
        }
        std::optional<std::uint64_t> declared;
        if (auto cl = res->header("Content-Length")) {
            // stoull throws when there is no number or it is too large for the type. The length
            // then stays unknown, and the cap is kept by counting the bytes as they arrive.
            try {
                declared = std::stoull(trimmed_ascii(*cl));
            } catch (...) {
            }
        }
        if (is_binary_content_type(content_type))
            return save_binary(*res, content_type, display_url);
        return read_text(*res, content_type, declared, display_url);
    }

  private:
    // Turns negative once the deadline has passed, so each caller tests or clamps it. fetch must
    // have set deadline_ before this is called.
    std::chrono::milliseconds remaining() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
    }

    // Reads the body chunk by chunk; `sink` takes each piece and may refuse more.
    template <class Sink>
    std::optional<std::string> read_body(platform::HttpResponse& res, Sink&& sink) {
        // Gives nullopt only when the body came to its end. Any other result is the reason it
        // stopped, and a reason returned by the sink comes back unchanged, so callers keep flags
        // of their own to tell it from a network failure.
        for (;;) {
            // After the deadline the wait is zero rather than negative. The time is worked out
            // anew for each chunk, so a server that sends slowly but steadily is still cut off.
            auto left = std::max(remaining(), std::chrono::milliseconds(0));
            auto chunk = res.next_chunk(left, [this] { return cancel_.is_cancelled(); });
            switch (chunk.kind) {
                case platform::HttpResponse::ChunkKind::Data:
                    if (auto stop = sink(chunk.data)) return stop;
                    continue;
                case platform::HttpResponse::ChunkKind::End:
                    return std::nullopt;
                case platform::HttpResponse::ChunkKind::Error:
                    return chunk.error;
                case platform::HttpResponse::ChunkKind::Timeout:
                    return std::string("operation timed out");
                case platform::HttpResponse::ChunkKind::Interrupted:
                    return std::string("cancelled");
            }
        }
    }

    ToolResult read_text(platform::HttpResponse& res, const std::string& content_type,
                         std::optional<std::uint64_t> declared, const std::string& display_url) {
        const std::size_t limit = limits_.text_bytes;
        // Turns down a body that announces itself as too large before any of it is read. An
        // announced length is at most the limit from here on, which also bounds the reserve below.
        if (declared && *declared > limit) {
            return err(ToolError::execution("response too large (" + std::to_string(*declared) +
                                            " bytes, max " + std::to_string(limit) + ")"));
        }
        std::string body;
        // Room for the whole cap at once: address space only (pages are touched as bytes
        // arrive), and no copy of a growing buffer ever holds two bodies at the same time.
        body.reserve(declared ? static_cast<std::size_t>(*declared) : limit);
        bool too_large = false;
        auto failure = read_body(res, [&](std::string_view data) -> std::optional<std::string> {
            // Tested before the append, so body never grows past the limit whatever length was
            // announced: with a limit of 100 and 90 bytes held, a piece of 20 is refused whole.
            if (body.size() + data.size() > limit) {
                too_large = true;
                return std::string("too large");
            }
            body.append(data);
            return std::nullopt;
        });
        // Looked at before failure, which is set in this case too and would give the less exact
        // message.
        if (too_large) {
            return err(ToolError::execution("response too large (more than " +
                                            std::to_string(limit) + " bytes, max " +
                                            std::to_string(limit) + ")"));
        }
        if (failure) return err(ToolError::execution("failed to read response body: " + *failure));
        std::string text = decode_web_text(body, content_type);
        body = std::string();
        std::string md =
            truncate_content(html_to_markdown(text, WEB_PAGE_LIMIT, &cancel_), WEB_PAGE_LIMIT);
        // A call cancelled during the conversion must not pass for a page: execute caches each
        // successful text, and a cut one would then be served again.
        if (cancel_.is_cancelled()) return err(ToolError::execution("cancelled"));
        // The number in the closing line is the size of md in UTF-8 bytes, without the heading and
        // closing lines.
        std::string out = "\u2500\u2500 Content from " + display_url + " \u2500\u2500\n" + md +
                          "\n\u2500\u2500 End (" + std::to_string(md.size()) +
                          " chars) \u2500\u2500";
        return out;
    }

    ToolResult save_binary(platform::HttpResponse& res, const std::string& content_type,
                           const std::string& display_url) {
        // A directory set in the limits is used as it is. Without one the shared result directory
        // serves, and ensure_result_dir has to succeed first.
        fs::path dir = limits_.download_dir.empty() ? result_dir() : limits_.download_dir;
        if (std::string why; limits_.download_dir.empty() && !ensure_result_dir(why))
            return err(ToolError::execution("failed to save binary content: " + why));
        std::error_code ec;
        // The error code is not read here: if the directory could not be made, opening the file in
        // create_download fails and reports why.
        if (!limits_.download_dir.empty()) fs::create_directories(dir, ec);
        // Old downloads are cleared whenever a new one is about to be saved; no timer is involved.
        age_out_downloads(dir);
        auto file = create_download(dir, extension_for_content_type(content_type));
        if (!file)
            return err(ToolError::execution("failed to save binary content: " + file.error()));
        std::uint64_t size = 0;
        std::string write_error;
        bool too_large = false;
        auto failure = read_body(res, [&](std::string_view data) -> std::optional<std::string> {
            // size counts bytes already written in full, so the piece that would cross the cap is
            // refused before any of it reaches the file.
            if (size + data.size() > limits_.binary_bytes) {
                too_large = true;
                return std::string("too large");
            }
            std::size_t off = 0;
            // write may take fewer bytes than it is given, so the rest is offered again from off.
            // A signal that interrupts it before anything is written only causes another try.
            while (off < data.size()) {
                ssize_t n = ::write(file->fd, data.data() + off, data.size() - off);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // A write that returns 0 sets no errno, so EIO stands in for it.
                    write_error = platform::sys_error(n < 0 ? errno : EIO);
                    return write_error;
                }
                off += static_cast<std::size_t>(n);
            }
            size += data.size();
            return std::nullopt;
        });
        // Removes a partial file, so that no path to an incomplete download is left behind.
        // Setting fd to -1 keeps the destructor from closing the same number again.
        auto discard = [&] {
            ::close(file->fd);
            file->fd = -1;
            std::error_code e;
            fs::remove(file->path, e);
        };
        // The order of these tests matters: the cap and a failed write both end read_body with a
        // reason, so failure is set for them too. Tested last, it means the network, the time-out
        // or a cancel.
        if (too_large) {
            discard();
            return err(ToolError::execution("failed to read binary response body: larger than " +
                                            std::to_string(limits_.binary_bytes) + " bytes"));
        }
        if (!write_error.empty()) {
            discard();
            return err(ToolError::execution("failed to save binary content: " + write_error));
        }
        if (failure) {
            discard();
            return err(ToolError::execution("failed to read binary response body: " + *failure));
        }
        if (::close(file->fd) != 0) {
            file->fd = -1;
            discard();
            return err(ToolError::execution("failed to save binary content: " +
                                            platform::sys_error(errno)));
        }
        // The descriptor is closed by now; without this the destructor would close its number
        // again, which may by then belong to another open file.
        file->fd = -1;
        return "\u2500\u2500 Binary content from " + display_url +
               " \u2500\u2500\nType: " + content_type + "\nSize: " + std::to_string(size) +
               " bytes\nSaved to: " + file->path.string() +
               "\nUse read_file or other tools to process this file.\n" +
               "\u2500\u2500 End \u2500\u2500";
    }

    const ClientPair& c_;
    const WebFetchLimits& limits_;
    const CancelFlag& cancel_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

// A cache that drops the least recently used page when full. order and entries hold the same URLs,
// and each entry keeps the iterator of its own place in order, so both must change together under
// mu.
struct WebFetchTool::Cache {
    struct Entry {
        std::string text;
        std::chrono::steady_clock::time_point stored;
    };
    std::mutex mu;                 // guards order and entries
    std::list<std::string> order;  // most recently used first
    std::unordered_map<std::string, std::pair<Entry, std::list<std::string>::iterator>> entries;

    // Gives a copy of the stored text, or nothing when it is missing or too old. An old entry is
    // not removed here: store overwrites it after the next successful fetch, or it is dropped when
    // room is needed.
    std::optional<std::string> fresh(const std::string& url) {
        std::lock_guard lk(mu);
        auto it = entries.find(url);
        if (it == entries.end()) return std::nullopt;
        // splice relinks the node without copying it, so the iterator kept in the entry stays
        // valid.
        order.splice(order.begin(), order, it->second.second);
        // Whole seconds, rounded down: 899.9 s counts as 899 and is still fresh, 900 s is not. The
        // steady clock keeps changes of the system time out of it.
        auto age = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - it->second.first.stored);
        if (age >= kCacheFresh) return std::nullopt;
        return it->second.first.text;
    }
    void store(const std::string& url, std::string text) {
        std::lock_guard lk(mu);
        auto now = std::chrono::steady_clock::now();
        // A known URL is renewed in place: nothing is evicted for it, and order gets no second
        // node with the same name.
        if (auto it = entries.find(url); it != entries.end()) {
            it->second.first = {std::move(text), now};
            order.splice(order.begin(), order, it->second.second);
            return;
        }
        // The back of order is the URL used longest ago. The map entry goes first because
        // order.back() is its key; a full cache thus stays at 100 entries after the insertion.
        if (entries.size() >= kCacheCapacity) {
            entries.erase(order.back());
            order.pop_back();
        }
        // The URL must be in the list first, since order.begin() is the iterator the new entry
        // keeps.
        order.push_front(url);
        entries.emplace(url, std::make_pair(Entry{std::move(text), now}, order.begin()));
    }
};

// The cache sits behind a pointer, which is what lets the const execute store into it.
WebFetchTool::WebFetchTool(std::optional<std::string> proxy_url, WebFetchLimits limits,
                           std::optional<std::string> no_proxy)
    : proxy_url_(std::move(proxy_url)),
      no_proxy_(std::move(no_proxy)),
      limits_(std::move(limits)),
      cache_(std::make_shared<Cache>()) {}

WebFetchTool::~WebFetchTool() = default;

std::string WebFetchTool::description() const {
    return "Lightweight URL fetcher \u2014 returns HTML page content as Markdown. Does NOT execute "
           "JavaScript. For simple, static HTML pages only. Automatically caches results for 15 "
           "minutes, upgrades HTTP to HTTPS. If you need JavaScript rendering or the page is a "
           "single-page app (SPA), use 'browser_fetch' instead.";
}

json WebFetchTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"url",
               {{"type", "string"},
                {"description",
                 "The URL to fetch. HTTP is auto-upgraded to HTTPS, except for this machine "
                 "(localhost, 127.0.0.1, [::1])."}}}}},
            {"required", {"url"}}};
}

// The checks that need no network come first, so a refused URL causes no request. After them come
// the change to https, the cache, and only then a client, which is built anew for each miss.
ToolResult WebFetchTool::execute(json args, const CancelFlag& cancel) const {
    auto it = args.is_object() ? args.find("url") : args.end();
    if (!args.is_object() || it == args.end() || !it->is_string())
        return err(ToolError::invalid_input("missing 'url' field"));
    std::string url = it->get<std::string>();
    if (url.size() > kMaxUrlBytes)
        return err(ToolError::invalid_input("URL is too long (max 2000 characters)"));
    // Nothing this program keeps secret leaves in an address (the value itself is never named).
    if (platform::holds_known_secret(url))
        return err(ToolError::permission_denied(
            "refused: the URL holds the value of one of this program's secrets (an API key, a "
            "sign-in token or a login of yours); secrets are never sent to a web address"));
    // Past this test url begins with a scheme and "://", which the search for the host below
    // relies on.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        return err(ToolError::invalid_input("unsupported URL scheme in '" + url +
                                            "'; only http/https allowed"));
    }

    // The address is read as the HTTP library reads it: the server named on the call's card,
    // checked here and connected to are one. User information is dropped before anything is
    // named or requested.
    auto read = platform::read_http_url(url);
    {
        // The host text as written (a query right after the host counts with it); the host the
        // library reads is tested too.
        auto sep = url.find("://");
        std::string host = url.substr(sep + 3);
        host = host.substr(0, host.find('/'));
        if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
        host = ascii_lower(host.substr(0, host.find(':')));
        // When the library could not read the URL its host is empty and is skipped. The written
        // host is still tested, so a blocked name is answered as a denial before the unreadable
        // URL is reported.
        for (const std::string& h : {host, read ? read->host : std::string()}) {
            if (h.empty()) continue;
            for (const char* pattern : kBlockedHostPatterns) {
                if (h.find(pattern) != std::string::npos) {
                    return err(ToolError::permission_denied(
                        "domain '" + h + "' contains blocked pattern '" + pattern + "'"));
                }
            }
        }
    }

    if (!read) return err(ToolError::invalid_input("the URL cannot be fetched: " + read.error()));
    // The library's spelling is taken only when there was user information to drop; otherwise the
    // caller's own spelling is kept.
    std::string display = read->has_userinfo ? read->url : url;
    std::string request = display;
    bool plain_local = false;
    if (read->scheme == "http") {
        plain_local = platform::is_this_machine(read->host);
        if (!plain_local) {
            request = "https://" + display.substr(display.find("://") + 3);
            logger().info("upgraded HTTP URL to HTTPS: {}", request);
        }
    }

    // The key is the address after the change to https, so another machine's page asked for as
    // http and as https shares one entry.
    if (auto hit = cache_->fresh(request)) {
        logger().info("cache hit for {}", request);
        return *hit;
    }

    // Every request goes the way the client's route rule says (this machine directly, the
    // user's proxy otherwise); a proxy that fails is the answer, never a reason to go around it.
    auto client = build_http_client(proxy_url_, no_proxy_, limits_);
    if (!client) return err(client.error());
    auto result = Fetcher(*client, limits_, cancel).fetch(request, display);
    // Failures are not cached, so the next call for the same URL tries the network again.
    if (!result.ok()) return result;
    cache_->store(request, result.value());
    return result;
}

// The page's declared charset is honoured: a Latin-1 or Shift_JIS page read as UTF-8 would reach
// the model as replacement characters instead of its words.
std::string decode_web_text(std::string_view bytes, std::string_view content_type) {
    // The Content-Type header is asked first, and the page's own meta tag only when the header
    // names no charset.
    std::string charset = charset_param(content_type);
    if (charset.empty()) charset = meta_charset(bytes);
    // No conversion is needed here, but the bytes still go through to_valid_utf8, because a page
    // that claims UTF-8 may hold invalid sequences.
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return to_valid_utf8(bytes);
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    // A charset name iconv does not know is no error: the page is read as UTF-8.
    if (cd == reinterpret_cast<iconv_t>(-1)) return to_valid_utf8(bytes);
    std::string out;
    out.reserve(bytes.size() * 3 / 2 + 16);
    // iconv takes its input through a pointer to non-const char, so it works on a copy.
    std::vector<char> inbuf(bytes.begin(), bytes.end());
    char* in = inbuf.data();
    std::size_t in_left = inbuf.size();
    char buf[16384];
    while (in_left > 0) {
        char* o = buf;
        std::size_t o_left = sizeof buf;
        std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        // iconv moves o and lowers o_left as it writes, so this is exactly what the round
        // produced, including what came before an error.
        out.append(buf, sizeof buf - o_left);
        if (rc == static_cast<std::size_t>(-1)) {
            // The output buffer was full, which is no fault in the text: in and in_left already
            // stand at the unread rest, and the next round starts with an empty buffer.
            if (errno == E2BIG) continue;
            // An invalid or cut-off sequence: one replacement character, then go on after it.
            out += "\xEF\xBF\xBD";
            // Skips a single byte, so each round that fails still shortens the input and the loop
            // must end.
            ++in;
            --in_left;
            // Puts the converter back in its initial state; otherwise a shift state left from
            // before the bad byte would colour what follows.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    char* o = buf;
    std::size_t o_left = sizeof buf;
    // A null input makes iconv write out what it still holds back from the last characters;
    // without this call the end of the text could be lost in some charsets.
    iconv(cd, nullptr, nullptr, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    iconv_close(cd);
    return to_valid_utf8(out);
}

// Names the server without sending anything, so it has to follow the same https rule as execute.
Effect WebFetchTool::effect(const nlohmann::json& args) const {
    Effect e;
    const std::string url = effect_string_arg(args, "url");
    // The server the request reaches: another machine's plain address is asked for over https.
    auto read = platform::read_http_url(url);
    if (read && read->scheme == "http" && !platform::is_this_machine(read->host))
        e.hosts.push_back(read->host + ":" + (read->default_port ? "443" : read->port));
    else
        e.hosts.push_back(host_of_url(url));
    return e;
}

}  // namespace zv::tools
