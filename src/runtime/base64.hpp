// Standard base64 (with padding), for bodies carried in JSON and the clipboard's escape sequence.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv {

std::string base64_encode(std::string_view bytes);
// Refuses anything but padded standard base64 (missing padding, stray bits, other characters).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zv
