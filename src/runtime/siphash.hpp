// SipHash, the keyed hash behind the stable ids and file names the program derives from texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace zv {

// SipHash with `c` compression and `d` finalisation rounds over `message`.
std::uint64_t siphash(std::string_view message, std::uint64_t k0, std::uint64_t k1, int c, int d);

// SipHash-1-3 with a zero key.
inline std::uint64_t siphash13(std::string_view message) {
    return siphash(message, 0, 0, 1, 3);
}

}  // namespace zv
