// SipHash over a whole message, words read little-endian.
#include "runtime/siphash.hpp"

namespace zv {

namespace {

std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    // The order of the steps matters, as later ones read what earlier ones wrote; additions wrap
    // modulo 2^64.
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// Takes at most 8 bytes, at any alignment and on any host byte order; n = 0 gives 0. The cast
// keeps bytes from 0x80 up from being sign-extended.
std::uint64_t load_le(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

}  // namespace

std::uint64_t siphash(std::string_view m, std::uint64_t k0, std::uint64_t k1, int c, int d) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    std::size_t full = m.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) {
        std::uint64_t w = load_le(m.data() + i, 8);
        s.v3 ^= w;
        for (int r = 0; r < c; ++r) s.round();
        s.v0 ^= w;
    }
    // The 0 to 7 leftover bytes sit below the length's low byte: 13 bytes leave 5, with 0x0D on
    // top. This word is mixed in even for an empty message.
    std::uint64_t last =
        load_le(m.data() + full, m.size() - full) | (std::uint64_t(m.size()) << 56);
    s.v3 ^= last;
    for (int r = 0; r < c; ++r) s.round();
    s.v0 ^= last;
    // Marks the start of finalisation, setting its rounds apart from the compression rounds.
    s.v2 ^= 0xff;
    for (int r = 0; r < d; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace zv
