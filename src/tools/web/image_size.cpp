// Image headers, read by hand: each format keeps its size at a known place or, for JPEG and TIFF,
// in a segment or tag found by a bounded walk.
#include "tools/web/image_size.hpp"

namespace zv::tools {
namespace {

// Reads `n` bytes, at most 8, most significant first: 01 02 gives 258, where le() gives 513.
// Neither checks bounds, so callers make sure that at + n fits.
std::uint64_t be(std::string_view s, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::uint64_t le(std::string_view s, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::optional<ImageSize> jpeg(std::string_view s) {
    std::size_t at = 2;
    // Guarantees the frame header reads below, which reach at + 8.
    while (at + 9 < s.size()) {
        if (static_cast<unsigned char>(s[at]) != 0xFF) return std::nullopt;
        const auto marker = static_cast<unsigned char>(s[at + 1]);
        if (marker == 0xFF) {  // fill bytes
            ++at;
            continue;
        }
        // Start of frame (not DHT, JPG or DAC, which share the range).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return ImageSize{be(s, at + 7, 2), be(s, at + 5, 2)};
        // These markers stand alone, with no length field to skip by.
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // leads to 20. Even a length of 0 moves on by 2, so the loop ends.
        at += 2 + be(s, at + 2, 2);
    }
    return std::nullopt;
}

std::optional<ImageSize> tiff(std::string_view s) {
    const bool little = s[0] == 'I';
    auto num = [&](std::size_t at, int n) { return little ? le(s, at, n) : be(s, at, n); };
    // The caller guarantees these 8 bytes. Offsets are held in 64 bits, so adding to a 32-bit
    // value from the file cannot wrap past the checks.
    const std::uint64_t ifd = num(4, 4);
    if (ifd + 2 > s.size()) return std::nullopt;
    const std::uint64_t entries = num(ifd, 2);
    ImageSize size;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t e = ifd + 2 + i * 12;
        if (e + 12 > s.size()) return std::nullopt;
        const auto tag = num(e, 2), type = num(e + 2, 2);
        // A 16-bit value sits in the first two bytes of the four-byte field. Read as four
        // big-endian bytes, 640 would become 41943040.
        const std::uint64_t value = type == 3 ? num(e + 8, 2) : num(e + 8, 4);
        if (tag == 256) size.width = value;
        if (tag == 257) size.height = value;
    }
    if (size.width == 0 || size.height == 0) return std::nullopt;
    return size;
}

std::optional<ImageSize> webp(std::string_view s) {
    // 30 bytes cover the furthest reads below, 28 + 2 and 27 + 3.
    if (s.size() < 30) return std::nullopt;
    const auto chunk = s.substr(12, 4);
    // The low 14 bits are the size; the two above them hold a scaling hint and are masked off.
    if (chunk == "VP8 ") return ImageSize{le(s, 26, 2) & 0x3FFF, le(s, 28, 2) & 0x3FFF};
    if (chunk == "VP8L") {
        const std::uint64_t bits = le(s, 21, 4);
        // Both sizes are stored less one in 14 bits each, so a width of 1920 is kept as 1919.
        return ImageSize{(bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
    }
    if (chunk == "VP8X") return ImageSize{le(s, 24, 3) + 1, le(s, 27, 3) + 1};
    return std::nullopt;
}

}  // namespace

// Each test checks the length before it looks at the signature or reads a field, so a short or
// empty `s` falls through to nullopt.
std::optional<ImageSize> image_size(std::string_view s) {
    if (s.size() >= 24 && s.substr(0, 8) == "\x89PNG\r\n\x1a\n" && s.substr(12, 4) == "IHDR")
        return ImageSize{be(s, 16, 4), be(s, 20, 4)};
    if (s.size() >= 10 && (s.substr(0, 6) == "GIF87a" || s.substr(0, 6) == "GIF89a"))
        return ImageSize{le(s, 6, 2), le(s, 8, 2)};
    if (s.size() >= 26 && s.substr(0, 2) == "BM") {
        // The height is negative for rows stored top down.
        const auto h = static_cast<std::int32_t>(le(s, 22, 4));
        // Negated in 64 bits because the lowest 32-bit value has no positive counterpart in 32;
        // -480 gives 480.
        return ImageSize{static_cast<std::uint32_t>(le(s, 18, 4)),
                         static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h)};
    }
    if (s.size() >= 4 && static_cast<unsigned char>(s[0]) == 0xFF &&
        static_cast<unsigned char>(s[1]) == 0xD8)
        return jpeg(s);
    if (s.size() >= 16 && s.substr(0, 4) == "RIFF" && s.substr(8, 4) == "WEBP") return webp(s);
    // The lengths are given explicitly because the signatures contain a zero byte, which would
    // otherwise end the literal early.
    if (s.size() >= 8 && (s.substr(0, 4) == std::string_view("II*\0", 4) ||
                          s.substr(0, 4) == std::string_view("MM\0*", 4)))
        return tiff(s);
    return std::nullopt;
}

}  // namespace zv::tools
