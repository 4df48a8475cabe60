// An image's size in pixels from its header alone (PNG, JPEG, GIF, BMP, WebP, TIFF), so that an
// image too large to decode is refused before any decoder sees it: a small compressed file can
// claim forty thousand pixels a side.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zv::tools {

struct ImageSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// The size the header claims; nullopt when the format is not one of these or the header is cut.
std::optional<ImageSize> image_size(std::string_view head);

}  // namespace zv::tools
