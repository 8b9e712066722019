#pragma once
// The tray image at the size a notification area asks for.

#include <cstdint>
#include <span>
#include <vector>

namespace korvel {

// `rgba` (width * height pixels, 4 bytes each, rows from the top, straight alpha) resampled to
// size * size: each new pixel averages the area of the image it covers, colours weighted by their
// alpha so that transparent pixels lend no colour to the edges. Empty when a size is zero or the
// bytes do not match the sizes.
std::vector<std::uint8_t> resample_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t size);

}  // namespace korvel
