/*
 * Turns bytes into padded base64 text and back, with one table for both directions: a character's
 * position in it is its six-bit value. The encoder takes three bytes at a time and pads what
 * remains with "="; the decoder takes four characters at a time. It accepts only the form the
 * encoder writes, so each byte string has exactly one accepted text.
 */
#include "runtime/base64.hpp"

#include <cstdint>

namespace zv {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read off as four groups of six: "Man" is 0x4D616E, giving 19,
        // 22, 5, 46, so "TWFu".
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        std::uint32_t v = at(i) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // This keeps the four reads per round within the text. Empty text passes and decodes to an
    // empty string.
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        auto p = kAlphabet.find(c);
        return p == std::string_view::npos ? -1 : static_cast<int>(p);
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // "=" is not in the table, so padding anywhere but at the end of the last group is
        // refused.
        bool last = i + 4 == text.size();
        int a = value(text[i]), b = value(text[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        char c3 = text[i + 2], c4 = text[i + 3];
        if (last && c3 == '=' && c4 == '=') {
            // The low four bits belong to no byte and must be zero: "TQ==" decodes to "M", "TR=="
            // is refused.
            if (b & 15) return std::nullopt;
            out += static_cast<char>((a << 2) | (b >> 4));
            break;
        }
        int c = value(c3);
        if (c < 0) return std::nullopt;
        if (last && c4 == '=') {
            if (c & 3) return std::nullopt;
            out += static_cast<char>((a << 2) | (b >> 4));
            out += static_cast<char>(((b & 15) << 4) | (c >> 2));
            break;
        }
        int d = value(c4);
        if (d < 0) return std::nullopt;
        out += static_cast<char>((a << 2) | (b >> 4));
        out += static_cast<char>(((b & 15) << 4) | (c >> 2));
        out += static_cast<char>(((c & 3) << 6) | d);
    }
    return out;
}

}  // namespace zv
