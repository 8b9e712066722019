/*
 * Resamples an RGBA image to a square by area averaging. coverage works out, for each output row
 * or column, which source rows or columns it overlaps and by how much. resample_rgba multiplies a
 * row span by a column span to get a 2-D weight for each covered source pixel, then averages alpha
 * by area and colour by alpha.
 */
#include "tray/icon_image.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {
namespace {

// How much of each source row (or column) one target row covers: [first, first + weights.size()).
struct Span {
  std::size_t first = 0;
  std::vector<double> weights;
};

// E.g. source 3, target 2: t=0 covers 0 to 1.5, so first 0 and weights [1, 0.5]; t=1 covers 1.5 to
// 3, so first 1 and weights [0.5, 1]. When upscaling 2 to 4, t=1 covers 0.5 to 1, so first 0 and
// weights [0.5].
std::vector<Span> coverage(std::uint32_t source, std::uint32_t target) {
  std::vector<Span> spans(target);
  for (std::uint32_t t = 0; t < target; ++t) {
    // Whole products first, so that borders that fall on a source pixel's edge are exact.
    const double begin = static_cast<double>(std::uint64_t{t} * source) / target;
    const double end = static_cast<double>(std::uint64_t{t + 1} * source) / target;
    const auto first = static_cast<std::size_t>(std::floor(begin));
    // The clamp keeps the last index within the source if ceil rounds past it.
    const auto last = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(end)), source);
    spans[t].first = first;
    for (std::size_t s = first; s < last; ++s) {
      spans[t].weights.push_back(std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s)));
    }
  }
  return spans;
}

// The value is rounded to nearest and clamped to 0..255.
std::uint8_t to_byte(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

}  // namespace

std::vector<std::uint8_t> resample_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t size) {
  // If any size is zero or the byte count does not match, the result is empty.
  if (width == 0 || height == 0 || size == 0 || rgba.size() != std::size_t{width} * height * 4) return {};
  const std::vector<Span> columns = coverage(width, size);
  const std::vector<Span> rows = coverage(height, size);
  std::vector<std::uint8_t> out(std::size_t{size} * size * 4);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      double area = 0;
      double alpha = 0;
      double colour[3] = {0, 0, 0};
      for (std::size_t j = 0; j < rows[y].weights.size(); ++j) {
        for (std::size_t i = 0; i < columns[x].weights.size(); ++i) {
          const double weight = rows[y].weights[j] * columns[x].weights[i];
          const std::size_t at = ((rows[y].first + j) * width + columns[x].first + i) * 4;
          const double a = rgba[at + 3];
          area += weight;
          alpha += weight * a;
          for (int c = 0; c < 3; ++c) colour[c] += weight * a * rgba[at + c];
        }
      }
      std::uint8_t* pixel = &out[(std::size_t{y} * size + x) * 4];
      // Colour is the alpha-weighted mean, so transparent source pixels add nothing; an area with
      // no alpha at all gets black.
      for (int c = 0; c < 3; ++c) pixel[c] = alpha > 0 ? to_byte(colour[c] / alpha) : 0;
      pixel[3] = area > 0 ? to_byte(alpha / area) : 0;
    }
  }
  return out;
}

}  // namespace korvel
