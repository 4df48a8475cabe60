// The process-wide set of secret values, the search for them in outgoing text and their removal
// from what the tools hand back.
#include "platform/known_secrets.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/child_env.hpp"
#include "runtime/ascii_text.hpp"

namespace zv::platform {
namespace {

constexpr std::size_t kShortest = 8;
// A piece of a secret this long is the secret: a key's own characters are random, so sixteen of
// them in a row never occur by chance, and fewer would leave a key that was cut to pieces out.
constexpr std::size_t kPiece = 16;

struct Secret {
    std::string value;
    std::string name;
};

std::mutex secrets_mu;  // guards secrets()
std::vector<Secret>& secrets() {
    static std::vector<Secret> values;
    return values;
}

// Of an address that carries a user name and password ("http://user:pw@proxy:8080") only those
// are secret: the rest names a host that other requests may well mention.
std::string_view secret_part(std::string_view value) {
    auto scheme = value.find("://");
    if (scheme == std::string_view::npos) return value;
    auto rest = value.substr(scheme + 3);
    auto at = rest.substr(0, rest.find('/')).rfind('@');
    return at == std::string_view::npos ? value : rest.substr(0, at);
}

void add_unique(std::vector<Secret>& to, std::string_view value, std::string_view name) {
    value = secret_part(value);
    if (value.size() < kShortest) return;
    for (const auto& s : to)
        if (s.value == value) return;
    to.push_back({std::string(value), std::string(name)});
}

std::vector<Secret> all_secrets() {
    std::vector<Secret> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = kv.substr(0, eq);
        auto value = kv.substr(eq + 1);
        if (value.size() < kShortest) continue;
        if (name.ends_with("_API_KEY") || is_secret_variable(name, value))
            add_unique(out, value, name);
    }
    std::lock_guard lk(secrets_mu);
    for (const auto& s : secrets()) add_unique(out, s.value, s.name);
    return out;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of a key's public prefix: the short words and separators a provider puts before
// every key it issues ("sk-", "sk-ant-api03-", "ghp_", "xoxb-"), which say nothing of the key.
// A word of up to five letters or digits before "-" or "_" belongs to it, as long as a piece's
// worth of the value stays after it.
std::size_t public_prefix(std::string_view v) {
    std::size_t at = 0;
    for (int words = 0; words < 4; ++words) {
        std::size_t j = at;
        while (j < v.size() && j - at <= 5 && is_alnum(v[j])) ++j;
        if (j == at || j - at > 5 || j >= v.size() || (v[j] != '-' && v[j] != '_')) break;
        if (v.size() - (j + 1) < kPiece) break;
        at = j + 1;
    }
    return at;
}

// The pieces of every secret a text must not hold, in letter case folded, forwards and backwards,
// found by one pass over the text per length of piece.
class Matcher {
  public:
    explicit Matcher(std::vector<Secret> all) : secrets_(std::move(all)) {
        for (std::size_t k = 0; k < secrets_.size(); ++k) {
            const auto& v = secrets_[k].value;
            std::size_t p = public_prefix(v);
            std::string body = lowered(std::string_view(v).substr(p));
            if (body.size() < kShortest) body = lowered(v);
            prefixes_.push_back(lowered(std::string_view(v).substr(0, p)));
            std::size_t len = std::min(kPiece, body.size());
            std::string back(body.rbegin(), body.rend());
            for (const auto* b : {&body, &back})
                for (std::size_t i = 0; i + len <= b->size(); ++i)
                    add(b->substr(i, len), k, b == &body);
        }
        for (const auto& n : storage_) starts_[first_two(n)] = true;
    }

    bool empty() const { return secrets_.empty(); }

    // Whether the text (letter case folded) holds a piece.
    bool found_in(std::string_view folded) const {
        for (const auto& [len, table] : tables_) {
            if (folded.size() < len) continue;
            for (std::size_t i = 0; i + len <= folded.size(); ++i)
                if (starts_[first_two(folded.substr(i, 2))] && table.count(folded.substr(i, len)))
                    return true;
        }
        return false;
    }

    // `text` with every stretch made of forward pieces of one secret (and that secret's public
    // prefix right before it) replaced by "[redacted: <name>]"; nothing when there is none.
    std::optional<std::string> redacted(std::string_view text) const {
        std::string folded = lowered(text);
        // The secret covering each byte, or -1.
        std::vector<int> cover;
        for (const auto& [len, table] : tables_) {
            if (folded.size() < len) continue;
            for (std::size_t i = 0; i + len <= folded.size(); ++i) {
                if (!starts_[first_two(std::string_view(folded).substr(i, 2))]) continue;
                auto it = table.find(std::string_view(folded).substr(i, len));
                if (it == table.end() || !it->second.forward) continue;
                if (cover.empty()) cover.assign(text.size(), -1);
                for (std::size_t j = i; j < i + len; ++j) cover[j] = it->second.secret;
            }
        }
        if (cover.empty()) return std::nullopt;
        std::string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            int k = cover[i];
            if (k < 0) {
                out += text[i++];
                continue;
            }
            const auto& prefix = prefixes_[static_cast<std::size_t>(k)];
            if (!prefix.empty() && out.size() >= prefix.size() &&
                lowered(std::string_view(out).substr(out.size() - prefix.size())) == prefix)
                out.resize(out.size() - prefix.size());
            while (i < text.size() && cover[i] == k) ++i;
            out += "[redacted: " + secrets_[static_cast<std::size_t>(k)].name + "]";
        }
        return out;
    }

  private:
    struct Hit {
        int secret = 0;
        bool forward = true;
    };
    static std::size_t first_two(std::string_view s) {
        auto a = static_cast<unsigned char>(s[0]);
        auto b = s.size() > 1 ? static_cast<unsigned char>(s[1]) : 0u;
        return (std::size_t{a} << 8) | b;
    }
    void add(std::string piece, std::size_t secret, bool forward) {
        auto& table = tables_[piece.size()];
        if (auto it = table.find(piece); it != table.end()) {
            // A piece both forwards and backwards (a palindrome) counts as forwards.
            if (forward) it->second.forward = true;
            return;
        }
        storage_.push_back(std::move(piece));
        table.emplace(storage_.back(), Hit{static_cast<int>(secret), forward});
    }

    std::vector<Secret> secrets_;
    std::vector<std::string> prefixes_;
    std::deque<std::string> storage_;  // stays in place: the tables hold views of these
    std::unordered_map<std::size_t, std::unordered_map<std::string_view, Hit>> tables_;
    std::vector<bool> starts_ = std::vector<bool>(65536, false);
};

// The value of a base64 or base64url character, -1 for any other byte.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// The bytes of every run of base64 characters long enough to carry a piece, decoded from each of
// the four places a group of four can start at (the run may begin with characters that are not
// part of the encoding, such as the "/" of a path); runs are kept apart by a line feed.
std::vector<std::string> base64_decodings(std::string_view text) {
    constexpr std::size_t kShortestRun = (kShortest * 4 + 2) / 3;
    std::array<std::string, 4> out;
    bool any = false;
    for (std::size_t i = 0; i < text.size();) {
        if (base64_value(text[i]) < 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && base64_value(text[j]) >= 0) ++j;
        if (j - i >= kShortestRun) {
            any = true;
            for (std::size_t off = 0; off < 4; ++off) {
                std::uint32_t acc = 0;
                int bits = 0;
                for (std::size_t k = i + off; k < j; ++k) {
                    acc = (acc << 6) | static_cast<std::uint32_t>(base64_value(text[k]));
                    bits += 6;
                    if (bits >= 8) {
                        bits -= 8;
                        out[off] += static_cast<char>((acc >> bits) & 0xff);
                    }
                }
                out[off] += '\n';
            }
        }
        i = j;
    }
    if (!any) return {};
    return {out.begin(), out.end()};
}

// The bytes of every run of hexadecimal digits long enough to carry a piece, from both places a
// pair can start at.
std::vector<std::string> hex_decodings(std::string_view text) {
    std::array<std::string, 2> out;
    bool any = false;
    for (std::size_t i = 0; i < text.size();) {
        if (hex_digit_value(text[i]) < 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && hex_digit_value(text[j]) >= 0) ++j;
        if (j - i >= 2 * kShortest) {
            any = true;
            for (std::size_t off = 0; off < 2; ++off) {
                for (std::size_t k = i + off; k + 1 < j; k += 2)
                    out[off] += static_cast<char>(hex_digit_value(text[k]) * 16 +
                                                  hex_digit_value(text[k + 1]));
                out[off] += '\n';
            }
        }
        i = j;
    }
    if (!any) return {};
    return {out.begin(), out.end()};
}

// The text as written and what it decodes to: percent-decoding ("+" read as a blank or not),
// base64 and hex runs, each applied again to what the others gave (bounded: at most 64 forms and
// a few times the text's size in all).
std::vector<std::string> decoded_forms(std::string_view text) {
    std::vector<std::string> forms = {std::string(text)};
    std::size_t total = text.size();
    const std::size_t budget = 8 * text.size() + (1u << 20);
    auto add = [&](std::string next) {
        if (forms.size() >= 64 || total + next.size() > budget) return;
        if (std::find(forms.begin(), forms.end(), next) != forms.end()) return;
        total += next.size();
        forms.push_back(std::move(next));
    };
    for (std::size_t i = 0; i < forms.size() && forms.size() < 64; ++i) {
        for (bool plus : {false, true}) {
            std::string next = percent_decoded(forms[i], plus);
            if (next != forms[i]) add(std::move(next));
        }
        for (auto& d : base64_decodings(forms[i])) add(std::move(d));
        for (auto& d : hex_decodings(forms[i])) add(std::move(d));
    }
    return forms;
}

}  // namespace

void remember_secret(std::string_view value, std::string_view name) {
    if (value.size() < kShortest) return;
    std::lock_guard lk(secrets_mu);
    auto& v = secrets();
    for (const auto& s : v)
        if (s.value == value) return;
    v.push_back({std::string(value), std::string(name)});
}

void forget_secrets() {
    std::lock_guard lk(secrets_mu);
    secrets().clear();
}

bool holds_known_secret(std::string_view text) {
    Matcher m(all_secrets());
    if (m.empty()) return false;
    for (const auto& f : decoded_forms(text))
        if (m.found_in(lowered(f))) return true;
    return false;
}

std::optional<std::string> redact_known_secrets(std::string_view text) {
    if (text.size() < kShortest) return std::nullopt;
    Matcher m(all_secrets());
    if (m.empty()) return std::nullopt;
    return m.redacted(text);
}

bool close_process_memory() {
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace zv::platform
