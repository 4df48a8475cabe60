// The process-wide set of secret values and the search for them in outgoing text.
#include "platform/known_secrets.hpp"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/child_env.hpp"
#include "runtime/ascii_text.hpp"

namespace zv::platform {
namespace {

constexpr std::size_t kShortest = 8;

std::mutex secrets_mu;  // guards secrets()
std::vector<std::string>& secrets() {
    static std::vector<std::string> values;
    return values;
}

std::vector<std::string> environment_secrets() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        auto name = kv.substr(0, eq);
        auto value = kv.substr(eq + 1);
        if (value.size() < kShortest) continue;
        if (name.ends_with("_API_KEY") || is_secret_variable(name, value)) out.emplace_back(value);
    }
    return out;
}

}  // namespace

void remember_secret(std::string_view value) {
    if (value.size() < kShortest) return;
    std::lock_guard lk(secrets_mu);
    auto& v = secrets();
    if (std::find(v.begin(), v.end(), value) == v.end()) v.emplace_back(value);
}

void forget_secrets() {
    std::lock_guard lk(secrets_mu);
    secrets().clear();
}

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

// The base64 text of `value` as it appears inside a longer encoded text: for each of the three
// places the value can start within a group of three bytes, the characters that depend on the
// value's bits alone. The URL-safe alphabet is tried by the caller.
std::vector<std::string> base64_inner_forms(std::string_view value) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::string> out;
    for (std::size_t lead = 0; lead < 3; ++lead) {
        std::string bytes(lead, '\0');
        bytes += value;
        std::string enc;
        for (std::size_t i = 0; i < bytes.size(); i += 3) {
            std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
            if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
            if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
            enc += kAlphabet[(n >> 18) & 63];
            enc += kAlphabet[(n >> 12) & 63];
            if (i + 1 < bytes.size()) enc += kAlphabet[(n >> 6) & 63];
            if (i + 2 < bytes.size()) enc += kAlphabet[n & 63];
        }
        // Characters fully made of the value's bits: from the first 6-bit group starting at or
        // after its first bit, to the last group ending at or before its last bit.
        std::size_t first = (lead * 8 + 5) / 6;
        std::size_t last = (bytes.size() * 8) / 6;
        if (last > first) out.push_back(enc.substr(first, last - first));
    }
    return out;
}

// The text as written and every percent-decoding of it ("+" read as a blank or not), to any
// depth (bounded: each round shortens the text).
std::vector<std::string> decoded_forms(std::string_view text) {
    std::vector<std::string> forms = {std::string(text)};
    for (std::size_t i = 0; i < forms.size() && forms.size() < 64; ++i) {
        for (bool plus : {false, true}) {
            std::string next = percent_decoded(forms[i], plus);
            if (next == forms[i]) continue;
            if (std::find(forms.begin(), forms.end(), next) == forms.end())
                forms.push_back(std::move(next));
        }
    }
    return forms;
}

bool holds_value(const std::vector<std::string>& forms, const std::vector<std::string>& folded,
                 const std::string& v) {
    std::string fv = lowered(v);
    std::string reversed_v(fv.rbegin(), fv.rend());
    std::string hex;
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : v) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    // Letters in any case, the value backwards, and its hex digits: on the case-folded forms.
    for (const auto& f : folded)
        for (const auto& needle : {fv, reversed_v, hex})
            if (f.find(needle) != std::string::npos) return true;
    // Base64 and base64url are case-sensitive: on the forms as decoded.
    for (auto b : base64_inner_forms(v)) {
        if (b.size() < 6) continue;
        std::string url = b;
        for (auto& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
        for (const auto& f : forms)
            if (f.find(b) != std::string::npos || f.find(url) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

bool holds_known_secret(std::string_view text) {
    std::vector<std::string> values = environment_secrets();
    {
        std::lock_guard lk(secrets_mu);
        values.insert(values.end(), secrets().begin(), secrets().end());
    }
    if (values.empty()) return false;
    auto forms = decoded_forms(text);
    std::vector<std::string> folded;
    for (const auto& f : forms) folded.push_back(lowered(f));
    for (const auto& v : values)
        if (holds_value(forms, folded, v)) return true;
    return false;
}

bool close_process_memory() {
    return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
}

}  // namespace zv::platform
