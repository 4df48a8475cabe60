// The encodings the secret tests disguise a key in, written out by hand so that a test does not
// share the decoder it checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zv::test {

// base64 with padding; `url` takes the URL-safe alphabet.
inline std::string base64(std::string_view s, bool url = false) {
    const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 3) {
        std::uint32_t n = static_cast<unsigned char>(s[i]) << 16;
        if (i + 1 < s.size()) n |= static_cast<unsigned char>(s[i + 1]) << 8;
        if (i + 2 < s.size()) n |= static_cast<unsigned char>(s[i + 2]);
        out += a[(n >> 18) & 63];
        out += a[(n >> 12) & 63];
        out += i + 1 < s.size() ? a[(n >> 6) & 63] : '=';
        out += i + 2 < s.size() ? a[n & 63] : '=';
    }
    return out;
}

}  // namespace zv::test
