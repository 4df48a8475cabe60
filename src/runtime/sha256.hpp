// SHA-256, for the digests the program keeps of files, backups and the machine id. It is computed
// here rather than by a cryptography library so that hashing never waits on loading one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zv {

class Sha256 {
  public:
    using Digest = std::array<unsigned char, 32>;

    Sha256();
    void update(const void* data, std::size_t size);
    void update(std::string_view text) { update(text.data(), text.size()); }
    // The digest of everything given; the object is then spent.
    Digest finish();

  private:
    std::uint32_t state_[8];
    unsigned char block_[64];
    std::size_t filled_ = 0;
    std::uint64_t length_ = 0;
};

Sha256::Digest sha256(std::string_view text);

// The first `bytes` bytes of `digest` (all by default) in lower-case hex.
std::string hex(const Sha256::Digest& digest, std::size_t bytes = 32);

namespace detail {
// The block function in plain code, and on the processor's SHA instructions (false, touching
// nothing, where the processor has none): both are exposed so that tests can hold them together.
void sha256_blocks_portable(std::uint32_t* state, const unsigned char* data, std::size_t blocks);
bool sha256_blocks_hardware(std::uint32_t* state, const unsigned char* data, std::size_t blocks);
}  // namespace detail

}  // namespace zv
