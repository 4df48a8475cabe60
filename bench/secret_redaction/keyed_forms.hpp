// Texts that hold a key inside a large encoded blob, as files and pastes carry one: a PEM block,
// a mail with a base64 attachment, a diff adding a binary file (its base64 lines holding the key
// percent-encoded), and plain base64 wrapped at 76 columns; the key near the start, in the middle
// or near the end, the whole text about `size` bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::bench {

enum class KeyedForm { Pem, Mime, Diff, Wrapped };
enum class KeyAt { Start, Middle, End };

inline const char* form_name(KeyedForm f) {
    switch (f) {
        case KeyedForm::Pem:
            return "PEM";
        case KeyedForm::Mime:
            return "MIME";
        case KeyedForm::Diff:
            return "diff";
        case KeyedForm::Wrapped:
            return "base64";
    }
    return "";
}

inline const char* at_name(KeyAt a) {
    return a == KeyAt::Start ? "start" : a == KeyAt::Middle ? "middle" : "end";
}

inline std::string noise_bytes(std::size_t n, std::uint32_t seed) {
    std::string out;
    out.reserve(n);
    std::uint32_t x = seed | 1u;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out += static_cast<char>(x & 0xff);
    }
    return out;
}

inline std::string base64_flat(std::string_view bytes) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    return out;
}

inline std::string lines_of(std::string_view flat, std::size_t width, std::string_view lead) {
    std::string out;
    for (std::size_t i = 0; i < flat.size(); i += width) {
        out += lead;
        out += flat.substr(i, width);
        out += '\n';
    }
    return out;
}

inline std::string percent_encoded(std::string_view s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += '%';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline std::string keyed_text(KeyedForm form, KeyAt at, std::size_t size, std::string_view key) {
    const std::size_t bytes = size * 3 / 4 * 76 / 78;
    std::string payload = noise_bytes(bytes, 2463534242u);
    std::string inner = "\napi_key = " + std::string(key) + "\n";
    if (form == KeyedForm::Diff) inner = "\nAPI_KEY=" + percent_encoded(key) + "\n";
    const std::size_t where = at == KeyAt::Start    ? 40
                              : at == KeyAt::Middle ? bytes / 2
                                                    : bytes - inner.size() - 40;
    payload.replace(where, inner.size(), inner);
    const std::string flat = base64_flat(payload);
    switch (form) {
        case KeyedForm::Pem:
            return "-----BEGIN PRIVATE KEY-----\n" + lines_of(flat, 64, "") +
                   "-----END PRIVATE KEY-----\n";
        case KeyedForm::Mime:
            return "From: a@example.com\nTo: b@example.com\nSubject: the build\n"
                   "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
                   "Content-Type: text/plain\n\nThe archive is attached.\n\n--b1\n"
                   "Content-Type: application/octet-stream; name=\"build.tar\"\n"
                   "Content-Transfer-Encoding: base64\n\n" +
                   lines_of(flat, 76, "") + "\n--b1--\n";
        case KeyedForm::Diff:
            return "diff --git a/fixture.b64 b/fixture.b64\nnew file mode 100644\n"
                   "--- /dev/null\n+++ b/fixture.b64\n@@ -0,0 +1,9999 @@\n" +
                   lines_of(flat, 76, "+");
        case KeyedForm::Wrapped:
            return lines_of(flat, 76, "");
    }
    return {};
}

}  // namespace zv::bench
