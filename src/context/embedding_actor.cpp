// The embedding actor's loop and its one request per memory, over the shared HTTP client.
#include "context/embedding_actor.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"
#include "platform/secret_door.hpp"
#include "platform/url_server.hpp"
#include "runtime/json_bounded.hpp"
#include "runtime/log.hpp"
#include "runtime/thread_name.hpp"
#include "types/debug.hpp"

namespace zv::context {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using types::redact_secrets;

spdlog::logger& embedding_log() {
    return zv::log::get("zorvinta_core::embedding");
}

// Known codes read like "404 Not Found"; a code without a known phrase is shown as the bare
// number.
std::string status_text(int status) {
    auto phrase = platform::http_reason_phrase(status);
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

// The whole body, bounded by the deadline and abandoned on cancel.
Result<std::string, std::string> read_body(platform::HttpResponse& r, Clock::time_point deadline,
                                           const CancelFlag* cancel) {
    std::string body;
    for (;;) {
        // The time left is worked out anew for each chunk, so a service that keeps sending small
        // pieces cannot stretch the read past the deadline. The cast cuts fractions: less than one
        // whole millisecond left already counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return err(std::string("operation timed out"));
        // The lambda lets a wait for the next chunk end early on cancel; a null `cancel` means
        // that only the deadline ends it.
        auto c = r.next_chunk(left, [&] { return cancel && cancel->is_cancelled(); });
        switch (c.kind) {
            case platform::HttpResponse::ChunkKind::Data:
                body.append(c.data);
                break;
            case platform::HttpResponse::ChunkKind::End:
                return body;
            case platform::HttpResponse::ChunkKind::Error:
                return err(c.error);
            case platform::HttpResponse::ChunkKind::Timeout:
                return err(std::string("operation timed out"));
            case platform::HttpResponse::ChunkKind::Interrupted:
                return err(std::string("cancelled"));
        }
    }
}

}  // namespace

std::chrono::milliseconds embedding_poll_interval(std::uint32_t empty_polls,
                                                  const EmbeddingTimings& t) {
    // With first_poll at 1000 ms, one empty poll gives 2000 ms, five give 32000 ms, and six or
    // more give 64000 ms, which the next line caps to a max_interval of 60000 ms. Limiting the
    // exponent to 6 also keeps the shift valid, since the caller's counter goes on growing while
    // the queue stays empty.
    auto d = t.first_poll * (1LL << std::min<std::uint32_t>(empty_polls, 6));
    return std::min(std::chrono::duration_cast<std::chrono::milliseconds>(d), t.max_interval);
}

Result<std::vector<float>, std::string> generate_embedding(const config::EmbeddingConfig& s,
                                                           std::string_view summary,
                                                           std::chrono::milliseconds timeout,
                                                           const CancelFlag* cancel,
                                                           const platform::ProxySettings& proxies) {
    // The provider name is matched exactly and in lower case. Everything that is not "ollama" or
    // "openai" is refused before a client is built.
    const bool ollama = s.provider == "ollama";
    if (!ollama && s.provider != "openai")
        return err(fmt::format("unsupported embedding provider: {}", s.provider));
    const std::string kind = ollama ? "ollama" : "openai";

    // The host name is looked for anywhere in the base URL, and only for the "openai" kind. The
    // flag then decides two things that must stay in step: the shape of "input" and the path the
    // request goes to.
    const bool multimodal =
        !ollama && s.base_url.find(kMultimodalEmbeddingHost) != std::string::npos;
    // The clash exists only when a key is configured: without one, a login in the address is let
    // through and used for this request. Ollama is exempt because its requests carry no key.
    auto read = platform::read_http_url(s.base_url);
    if (read && read->has_userinfo && !ollama && s.api_key)
        return err(kind +
                   " embedding address holds a login (user:password@), which cannot go beside "
                   "the key's Authorization header; take the login out of [embedding] base_url");
    // A memory may quote this program's key: the service gets (and embeds) the redacted text.
    std::string input(summary);
    // Redaction has to come before the body is built, because the text is moved into the JSON
    // below and is sent from there.
    platform::redact_in_place(input);
    json body;
    body["model"] = s.model;
    // The multimodal endpoint gets "input" as [{"text": "...", "type": "text"}], the others get it
    // as a plain string.
    if (multimodal)
        body["input"] = json::array({json{{"text", std::move(input)}, {"type", "text"}}});
    else
        body["input"] = std::move(input);

    platform::HttpClientOptions opts;
    opts.connect_timeout = timeout;
    opts.total_timeout = timeout;
    opts.proxy = proxies.proxy;
    opts.no_proxy = proxies.no_proxy;
    auto client = platform::HttpClient::create(std::move(opts));
    if (!client) return err("HttpClient: " + redact_secrets(client.error().message));

    platform::HttpRequest req;
    req.method = "POST";
    auto url = platform::join_address_path(s.base_url, ollama       ? "/api/embed"
                                                       : multimodal ? "/embeddings/multimodal"
                                                                    : "/embeddings");
    if (!url)
        return err(kind + " request failed: the embedding address cannot be used: " + url.error());
    req.url = std::move(*url);
    req.headers.push_back({"Content-Type", "application/json"});
    // The key goes out only to the "openai" kind; a key set beside "ollama" is not sent.
    // `secret_header` names the header that holds it, so the two lines must name the same one.
    if (!ollama && s.api_key) {
        req.headers.push_back({"Authorization", "Bearer " + *s.api_key});
        req.secret_header = "Authorization";
    }
    // The default error handler of dump() throws on invalid UTF-8. With `replace`, a summary
    // holding a broken byte is still sent, with U+FFFD in its place.
    req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    req.idle_timeout = timeout;
    // The configured address is the user's: a login written in it is this request's own.
    req.own_userinfo = true;

    // The deadline is fixed before the send, so connecting, waiting for the headers and reading
    // the body all draw on one timeout instead of getting a full one each.
    const auto deadline = Clock::now() + timeout;
    // The proxy has to be looked up here, because the send below moves `req` away and its URL with
    // it.
    const auto proxy = (*client)->answering_proxy(req.url);
    auto sent = (*client)->send(std::move(req), cancel);
    if (!sent)
        return err(
            fmt::format("{} request failed: {}", kind, redact_secrets(sent.error().message)));
    auto& resp = **sent;
    const int status = resp.status();
    auto text = read_body(resp, deadline, cancel);
    if (!text) return err(fmt::format("{} request failed: {}", kind, redact_secrets(text.error())));
    // A failure status may come from the proxy and not from the service. This is tested before the
    // JSON parse, since a proxy's error page would otherwise be reported as a malformed answer of
    // the embedding service.
    if ((status < 200 || status > 299) && proxy && platform::proxy_answered(status, *text))
        return err(fmt::format("{} request failed: {}", kind,
                               redact_secrets(platform::proxy_answer_text(
                                   *proxy, status, *text, "the embedding service"))));
    json parsed;
    try {
        parsed = zv::parse_json_bounded_or_throw(*text, "the answer");
    } catch (const std::exception& e) {
        // The unparsed body is not quoted, so its size tells an empty answer from a page of HTML.
        return err(fmt::format("{} parse failed: {} (a body of {} bytes)", kind,
                               redact_secrets(e.what()), text->size()));
    }
    // Gives the parsed answer as one redacted line for the error texts below. It captures by
    // reference and reads `parsed`, so it can be used only after the parse has succeeded.
    auto compact = [&] {
        return redact_secrets(parsed.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    if (status < 200 || status > 299)
        return err(fmt::format("{} returned {}: {}", kind, status_text(status), compact()));

    const json* vec = nullptr;
    if (ollama) {
        // Ollama answers with a list of vectors, one per input. One input was sent, so
        // {"embeddings": [[0.1, 0.2]]} yields its first entry, [0.1, 0.2].
        auto it = parsed.is_object() ? parsed.find("embeddings") : parsed.end();
        if (!parsed.is_object() || it == parsed.end() || !it->is_array() || it->empty())
            return err(fmt::format("ollama: no embeddings in response: {}", compact()));
        vec = &(*it)[0];
    } else {
        // Two shapes are accepted: {"data": [{"embedding": [...]}]}, where the first entry is
        // used, and {"data": {"embedding": [...]}}. In any other shape `vec` stays null and the
        // answer is reported as having no embedding.
        const json* data = nullptr;
        if (parsed.is_object())
            if (auto it = parsed.find("data"); it != parsed.end()) data = &*it;
        const json* holder = nullptr;
        if (data && data->is_object())
            holder = data;
        else if (data && data->is_array() && !data->empty() && (*data)[0].is_object())
            holder = &(*data)[0];
        if (holder)
            if (auto it = holder->find("embedding"); it != holder->end()) vec = &*it;
        if (!vec) return err(fmt::format("openai: no embedding in response: {}", compact()));
    }
    // From here both providers share the checks. `vec` points into `parsed`, which must therefore
    // outlive the loop below.
    if (!vec->is_array()) return err(kind + ": embedding is not an array");
    std::vector<float> out;
    out.reserve(vec->size());
    for (const auto& v : *vec) {
        // One value that is not a number would shift every later component: the whole vector
        // is refused rather than stored with a changed dimension.
        if (!v.is_number()) return err(kind + ": embedding holds a value that is not a number");
        out.push_back(static_cast<float>(v.get<double>()));
    }
    // An empty array passes the loop above without an error, so it is refused here; a returned
    // vector has at least one component.
    if (out.empty()) return err(kind + ": empty embedding vector");
    return out;
}

std::unique_ptr<EmbeddingActor> EmbeddingActor::spawn(persistence::PersistTx persist_tx,
                                                      config::EmbeddingConfig settings,
                                                      EmbeddingTimings timings,
                                                      platform::ProxySettings proxies) {
    // The constructor is private, which std::make_unique cannot reach; hence the plain `new`,
    // owned at once.
    std::unique_ptr<EmbeddingActor> a(new EmbeddingActor());
    // `run` is static and receives its own copies of everything, so the thread never touches the
    // actor object. The flag it is given is the link through which the destructor ends it.
    a->thread_ = std::jthread(&EmbeddingActor::run, std::move(persist_tx), std::move(settings),
                              timings, std::move(proxies), a->shutdown_);
    return a;
}

EmbeddingActor::~EmbeddingActor() {
    // The flag is raised before the join; the other way round, the join would wait for a loop that
    // has no reason to end.
    shutdown_.cancel();
    if (thread_.joinable()) thread_.join();
    embedding_log().info("EmbeddingActor: dropped, background task aborted");
}

void EmbeddingActor::run(persistence::PersistTx tx, config::EmbeddingConfig s,
                         EmbeddingTimings timings, platform::ProxySettings proxies,
                         CancelFlag shutdown) {
    zv::runtime::name_this_thread("zv-embed");
    namespace msg = persistence::msg;
    std::uint32_t empty_polls = 0;
    auto interval = timings.first_poll;
    for (;;) {
        // This wait both paces the polls and ends the loop: it returns true when shutdown was
        // raised, false when the interval ran out and a poll is due.
        if (shutdown.wait_for(interval)) {
            embedding_log().info("EmbeddingActor: shutdown signal received, exiting");
            return;
        }
        auto [reply, answer] = reply_channel<std::vector<persistence::PendingEmbedding>>();
        // `retry_after` travels with the request, so the choice of which failed memories are due
        // again is left to persistence and no list of failures is kept here.
        if (!tx.send(msg::ListPendingEmbeddings{static_cast<std::int64_t>(s.batch_size),
                                                std::move(reply), timings.retry_after.count()})) {
            embedding_log().debug("EmbeddingActor: persist channel closed, exiting");
            return;
        }
        std::optional<std::vector<persistence::PendingEmbedding>> pending;
        // The answer is awaited in slices of 100 ms, so a shutdown is noticed within about that
        // time even while persistence is busy. A channel that is settled without a value will
        // bring none, and the actor ends.
        for (;;) {
            pending = answer.recv_for(std::chrono::milliseconds(100));
            if (pending || answer.settled()) break;
            if (shutdown.is_cancelled()) {
                embedding_log().info("EmbeddingActor: shutdown signal received, exiting");
                return;
            }
        }
        if (!pending) {
            embedding_log().debug("EmbeddingActor: persist channel closed, exiting");
            return;
        }
        if (pending->empty()) {
            // The counter stops at its maximum instead of wrapping to 0, which would bring back
            // the shortest interval.
            if (empty_polls < UINT32_MAX) ++empty_polls;
            interval = embedding_poll_interval(empty_polls, timings);
            continue;
        }
        // Any work found resets the back-off, so a backlog larger than one batch is taken up batch
        // after batch with only `first_poll` between them.
        empty_polls = 0;
        interval = timings.first_poll;
        for (auto& p : *pending) {
            // This leaves only the batch; the wait at the top of the outer loop then sees the flag
            // and ends the thread.
            if (shutdown.is_cancelled()) break;
            if (p.summary.empty()) continue;
            auto v = generate_embedding(s, p.summary, timings.request_timeout, &shutdown, proxies);
            // The flag is tested before the result is looked at. A cancelled request comes back as
            // an error, and recording that as a failure would hold the memory back for
            // `retry_after` although the service did nothing wrong.
            if (shutdown.is_cancelled()) break;  // abandoned: nothing is kept for it
            if (v) {
                // The size is read before the vector is moved into the message; afterwards it
                // could no longer be relied on.
                auto dim = static_cast<std::int32_t>(v->size());
                tx.send(msg::SaveEmbedding{p.memory_id, std::move(*v), s.model, dim});
                embedding_log().debug("EmbeddingActor: generated embedding for {} (dim={})",
                                      p.memory_id, dim);
            } else {
                embedding_log().warn("EmbeddingActor: failed to generate embedding for {}: {}",
                                     p.memory_id, v.error());
                // The failure is stored with the model's name and the error text, which
                // generate_embedding has already redacted where it quotes the service.
                tx.send(msg::RecordEmbeddingFailure{p.memory_id, s.model, v.error()});
            }
        }
    }
}

}  // namespace zv::context
