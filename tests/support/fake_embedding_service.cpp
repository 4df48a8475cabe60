// The fake embedding service: routes on a FakeHttpServer and the hashed bag-of-words vectors.
#include "support/fake_embedding_service.hpp"

#include <httplib.h>

#include <cctype>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

namespace zv::test {
namespace {

using nlohmann::json;

// Words of one meaning share one slot.
const std::map<std::string, std::string>& synonyms() {
    // Folding is a single lookup, and no value here is also a key. A new entry must map straight
    // to its final word, since vector_for() does not look the result up again. The table is built
    // once, on first use, and only read afterwards, so several server workers can use it at the
    // same time.
    static const std::map<std::string, std::string> m = {
        {"repair", "fix"},       {"mend", "fix"},          {"fixed", "fix"},
        {"defect", "bug"},       {"fault", "bug"},         {"glitch", "bug"},
        {"failure", "crash"},    {"fails", "crash"},       {"fail", "crash"},
        {"crashes", "crash"},    {"broken", "crash"},      {"breaks", "crash"},
        {"parsing", "parser"},   {"tokenizer", "parser"},  {"lexer", "parser"},
        {"db", "database"},      {"sqlite", "database"},   {"storage", "database"},
        {"compile", "build"},    {"compilation", "build"}, {"compiler", "build"},
        {"tests", "test"},       {"testing", "test"},      {"slow", "latency"},
        {"sluggish", "latency"}, {"lag", "latency"},       {"speed", "latency"},
        {"error", "problem"},    {"issue", "problem"},     {"trouble", "problem"},
        {"deploy", "release"},   {"ship", "release"},      {"rollout", "release"},
        {"memory", "ram"},       {"leak", "leaks"},        {"cache", "caching"},
    };
    return m;
}

bool is_stop_word(const std::string& w) {
    // Entries must be lower case, because vector_for() lower-cases a word before it asks.
    static const char* k[] = {"the", "a",   "an",   "of", "in", "on",  "is",  "to",   "and",
                              "why", "how", "what", "it", "my", "our", "for", "with", "does"};
    for (auto* s : k)
        if (w == s) return true;
    return false;
}

}  // namespace

FakeEmbeddingService::FakeEmbeddingService(std::size_t dimension) : dimension_(dimension) {
    // The name is copied into each handler, as the handler outlives this constructor. It tells
    // answer() which JSON shape to build.
    auto route = [this](std::string name) {
        return [this, name](const httplib::Request& req, httplib::Response& res) {
            std::string body, type;
            int status = 200;
            answer(name, req.body, body, status, type);
            res.status = status;
            res.set_content(body, type);
        };
    };
    // Three paths under two prefixes give six routes, all answered from the same script queue.
    for (std::string prefix : {"", "/v1"}) {
        server_.on_handler("POST", prefix + "/api/embed", route("ollama"));
        server_.on_handler("POST", prefix + "/embeddings", route("openai"));
        server_.on_handler("POST", prefix + "/embeddings/multimodal", route("multimodal"));
    }
}

FakeEmbeddingService::~FakeEmbeddingService() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
}

// Adds only the two OpenAI-style routes. For a host of "abc" they sit under "/abc/v1". A second
// call with the same host replaces its routes with equal ones.
std::string FakeEmbeddingService::base_url_with(std::string_view host) {
    auto prefix = "/" + std::string(host) + "/v1";
    auto* self = this;
    auto route = [self](std::string name) {
        return [self, name](const httplib::Request& req, httplib::Response& res) {
            std::string body, type;
            int status = 200;
            self->answer(name, req.body, body, status, type);
            res.status = status;
            res.set_content(body, type);
        };
    };
    self->server_.on_handler("POST", prefix + "/embeddings/multimodal", route("multimodal"));
    self->server_.on_handler("POST", prefix + "/embeddings", route("openai"));
    return base_url() + prefix;
}

// One script serves one request, whichever route it arrives on.
void FakeEmbeddingService::push(Script s) {
    std::lock_guard lk(mu_);
    scripts_.push_back(std::move(s));
}

void FakeEmbeddingService::set_fallback(Script s) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(s);
}

void FakeEmbeddingService::release_stalls() {
    {
        std::lock_guard lk(mu_);
        // The flag is not set back, so a stall script taken after this call gets its 503 at once.
        released_ = true;
    }
    cv_.notify_all();
}

int FakeEmbeddingService::stalled_now() const {
    std::lock_guard lk(mu_);
    return stalled_;
}

bool FakeEmbeddingService::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    // Polls the server's own record, which grows before the handler runs. A request that is about
    // to stall therefore counts here, perhaps before stalled_now() has risen.
    while (server_.request_count() < n) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Counts words per slot, then scales to unit length. "Fix the parser bug" and "repair the defect
// in the lexer" both reduce to fix, parser and bug, so their vectors are equal and their cosine is
// 1 up to rounding. dimension_ must be at least 1, for the modulo and for v[0].
std::vector<float> FakeEmbeddingService::vector_for(std::string_view text) const {
    std::vector<float> v(dimension_, 0.0f);
    std::string word;
    auto flush = [&] {
        if (word.empty() || is_stop_word(word)) {
            word.clear();
            return;
        }
        auto it = synonyms().find(word);
        const std::string& key = it == synonyms().end() ? word : it->second;
        std::uint64_t h = 1469598103934665603ull;  // FNV-1a
        for (unsigned char c : key) h = (h ^ c) * 1099511628211ull;
        // Different words may share a slot when their hashes agree modulo dimension_; a smaller
        // dimension makes that likelier.
        v[h % dimension_] += 1.0f;
        word.clear();
    };
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up count as letters, which keeps multi-byte UTF-8 characters inside
        // their word.
        if (std::isalnum(c) || c >= 0x80)
            word += static_cast<char>(std::tolower(c));
        else
            flush();
    }
    // The last word has no separator after it, so it is counted here.
    flush();
    // Holds the squared length. Counts of 2 and 1 in two slots give 5, and the entries become 2/√5
    // ≈ 0.894 and 1/√5 ≈ 0.447.
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    if (norm == 0) {
        v[0] = 1.0f;  // an empty text still gets a vector
        return v;
    }
    for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
}

// Compares only the length both vectors share, and a zero vector gives 0 instead of a division by
// zero. {1,0} with {1,1} gives 1/√2 ≈ 0.707.
double FakeEmbeddingService::cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        dot += double(a[i]) * b[i];
        na += double(a[i]) * a[i];
        nb += double(b[i]) * b[i];
    }
    return na == 0 || nb == 0 ? 0 : dot / std::sqrt(na * nb);
}

void FakeEmbeddingService::answer(const std::string& route, const std::string& request,
                                  std::string& out_body, int& status, std::string& content_type) {
    Script s;
    {
        std::unique_lock lk(mu_);
        if (!scripts_.empty()) {
            s = std::move(scripts_.front());
            scripts_.pop_front();
        } else {
            s = fallback_;
        }
        if (s.stall) {
            ++stalled_;
            // Waiting gives up mu_, so other requests, stalled_now() and release_stalls() can go
            // on meanwhile.
            cv_.wait(lk, [&] { return released_ || stopping_; });
            --stalled_;
            status = 503;
            out_body = R"({"error":"released"})";
            content_type = "application/json";
            return;
        }
    }
    // Sleeps after mu_ is released, so a delayed answer does not hold up the others.
    if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
    status = s.status;
    content_type = s.content_type;
    if (s.body) {
        out_body = *s.body;
        return;
    }
    std::string text;
    // Parsing without exceptions turns malformed JSON into a value that is no object. The text
    // then stays empty and the request still gets a vector.
    auto j = json::parse(request, nullptr, false);
    if (j.is_object() && j.contains("input")) {
        // Reads a plain string or the "text" of the first array element; later elements are
        // ignored.
        const auto& in = j["input"];
        if (in.is_string())
            text = in.get<std::string>();
        else if (in.is_array() && !in.empty() && in[0].is_object() && in[0].contains("text") &&
                 in[0]["text"].is_string())
            text = in[0]["text"].get<std::string>();
    }
    auto v = vector_for(text);
    json vec = json::array();
    for (float x : v) vec.push_back(x);
    if (route == "ollama") {
        out_body = json{{"embeddings", json::array({vec})}}.dump();
    } else {
        json item = {{"embedding", vec}, {"index", 0}, {"object", "embedding"}};
        out_body = json{{"data", s.data_as_object ? item : json::array({item})}}.dump();
    }
}

}  // namespace zv::test
