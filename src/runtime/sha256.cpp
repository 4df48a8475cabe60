/*
 * Computes SHA-256 over input that arrives in pieces of any size. Sha256 keeps an incomplete
 * 64-byte block between calls to update and passes whole blocks to compress, which folds them into
 * eight state words; finish then pads the message, compresses what is left and writes the state
 * out as the digest. On first use compress picks either the portable rounds or those on the x86
 * SHA instructions. Both take and leave the state in the same order, so they are interchangeable.
 */
#include "runtime/sha256.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
// Set only for GCC or Clang on x86-64, because the code it enables needs cpuid.h, the intrinsics
// and the target attribute.
#define ZV_SHA256_X86 1
#endif

namespace zv {
namespace {

// One constant per round, in round order. The portable code reads them singly, the SHA-instruction
// code four at a time.
constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be from 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
    return (x >> n) | (x << (32 - n));
}

void compress_portable(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        std::uint32_t w[64];
        // Words are big-endian whatever the host's order: bytes 61 62 63 80 give 0x61626380. Each
        // byte is widened first, since shifting a promoted int by 24 could reach its sign bit.
        for (int i = 0; i < 16; ++i)
            w[i] = std::uint32_t(data[4 * i]) << 24 | std::uint32_t(data[4 * i + 1]) << 16 |
                   std::uint32_t(data[4 * i + 2]) << 8 | std::uint32_t(data[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                               kRound[i] + w[i];
            std::uint32_t t2 =
                (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The order matters: each variable is copied on before it is overwritten, and e takes
            // the old d before d is replaced.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state it started from, modulo 2^32, which is why the
        // rounds worked on copies.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#ifdef ZV_SHA256_X86
// The same rounds on the processor's SHA instructions, several times faster on long files. The
// state is kept as the instructions want it: ABEF in one register, CDGH in the other.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(std::uint32_t* state,
                                                                 const unsigned char* data,
                                                                 std::size_t blocks) {
    // Reverses the bytes within each 32-bit lane: result bytes 0 to 3 come from source bytes 3, 2,
    // 1, 0.
    const __m128i big_endian = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // Register names list lanes from highest to lowest, so words a, b, c, d in memory load as
    // dcba. The shuffles below regroup the two halves into abef and cdgh.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_in = abef, cdgh_in = cdgh;
        // A ring of the last sixteen schedule words, four to a register. Group 5 overwrites w[1],
        // which held words 4 to 7, with words 20 to 23.
        __m128i w[4];
        for (int g = 0; g < 16; ++g) {
            __m128i& words = w[g & 3];
            if (g < 4) {
                words = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), big_endian);
            } else {
                // w[t] = s1(w[t-2]) + w[t-7] + s0(w[t-15]) + w[t-16], four at a time.
                const __m128i& prev = w[(g - 1) & 3];
                // Gives w[t-16] + s0(w[t-15]) for four values of t; words still holds the group
                // from sixteen back.
                __m128i t = _mm_sha256msg1_epu32(words, w[(g - 3) & 3]);
                // Adds w[t-7], which straddles two registers: for t = 16 to 19 the shift by four
                // bytes picks words 9 to 12.
                t = _mm_add_epi32(t, _mm_alignr_epi8(prev, w[(g - 2) & 3], 4));
                // Adds the s1 term; the instruction also handles the upper two words' dependence
                // on the two just made.
                words = _mm_sha256msg2_epu32(t, prev);
            }
            __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g));
            __m128i m = _mm_add_epi32(words, k);
            // Each instruction does two rounds with the low two lanes of m and returns the new
            // ABEF, while the old ABEF becomes the new CDGH. The variables therefore swap roles
            // after the first call and are right again after the second; 0x0E brings the upper two
            // lanes of m down for it.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(m, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }
    // Undoes the regrouping done on entry, so the state is stored in the order a to h.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

// All three features are needed, as compress_sha_ni is compiled for them and would fault on a
// processor without them. A CPUID leaf that is not available counts as no support.
bool has_sha_ni() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}
#endif

using Compress = void (*)(std::uint32_t*, const unsigned char*, std::size_t);

Compress pick_compress() {
#ifdef ZV_SHA256_X86
    if (has_sha_ni()) return compress_sha_ni;
#endif
    return compress_portable;
}

void compress(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    // Initialised once, even when several threads hash at the same time, so the processor is
    // queried only on the first call.
    static const Compress chosen = pick_compress();
    chosen(state, data, blocks);
}

}  // namespace

namespace detail {

void sha256_blocks_portable(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
    compress_portable(state, data, blocks);
}

bool sha256_blocks_hardware(std::uint32_t* state, const unsigned char* data, std::size_t blocks) {
#ifdef ZV_SHA256_X86
    if (!has_sha_ni()) return false;
    compress_sha_ni(state, data, blocks);
    return true;
#else
    (void)state, (void)data, (void)blocks;
    return false;
#endif
}

}  // namespace detail

// Starts from the standard's initial hash value. block_ stays uninitialised: only its first
// filled_ bytes hold input.
Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// On return filled_ is below 64. With 10 bytes pending, 100 more first complete the block with 54,
// and the other 46 are kept.
void Sha256::update(const void* data, std::size_t size) {
    auto* p = static_cast<const unsigned char*>(data);
    length_ += size;
    if (filled_ > 0) {
        std::size_t take = std::min(size, sizeof block_ - filled_);
        std::memcpy(block_ + filled_, p, take);
        filled_ += take;
        p += take;
        size -= take;
        // Must return here: going on would set filled_ to 0 and lose the pending bytes.
        if (filled_ < sizeof block_) return;
        compress(state_, block_, 1);
        filled_ = 0;
    }
    if (size >= 64) {
        compress(state_, p, size / 64);
        p += size / 64 * 64;
        size %= 64;
    }
    std::memcpy(block_, p, size);
    filled_ = size;
}

Sha256::Digest Sha256::finish() {
    std::uint64_t bits = length_ * 8;
    // There is room for this byte because update leaves at least one free.
    block_[filled_++] = 0x80;
    // The last 8 bytes of the final block hold the length. A tail of 55 bytes still fits with the
    // 0x80 byte; one of 56 makes filled_ 57 and needs a further block.
    if (filled_ > 56) {
        std::memset(block_ + filled_, 0, 64 - filled_);
        compress(state_, block_, 1);
        filled_ = 0;
    }
    std::memset(block_ + filled_, 0, 56 - filled_);
    // The message length in bits, big-endian: 3 bytes are 24 bits, so block_[63] is 0x18 and the
    // seven before it are 0.
    for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    compress(state_, block_, 1);
    Digest out;
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            out[4 * i + k] = static_cast<unsigned char>(state_[i] >> (24 - 8 * k));
    return out;
}

Sha256::Digest sha256(std::string_view text) {
    Sha256 h;
    h.update(text);
    return h.finish();
}

std::string hex(const Sha256::Digest& digest, std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * bytes);
    // Asking for more than 32 bytes gives just the whole digest, 64 characters.
    for (std::size_t i = 0; i < bytes && i < digest.size(); ++i) {
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}

}  // namespace zv
