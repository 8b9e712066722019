#include "tray/icon_image.hpp"

#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace korvel {
namespace {

// A square image whose pixel (x, y) is given by `pixel`.
template <typename F>
std::vector<std::uint8_t> image(std::uint32_t side, F pixel) {
  std::vector<std::uint8_t> rgba(std::size_t{side} * side * 4);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      const std::array<std::uint8_t, 4> p = pixel(x, y);
      std::copy(p.begin(), p.end(), rgba.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * side + x) * 4));
    }
  }
  return rgba;
}

std::uint8_t alpha_at(const std::vector<std::uint8_t>& rgba, std::uint32_t side, std::uint32_t x, std::uint32_t y) {
  return rgba[(std::size_t{y} * side + x) * 4 + 3];
}

double mean_alpha(const std::vector<std::uint8_t>& rgba) {
  double sum = 0;
  for (std::size_t i = 3; i < rgba.size(); i += 4) sum += rgba[i];
  return sum / static_cast<double>(rgba.size() / 4);
}

// The sizes a notification area asks for at 100 % to 400 % (and one above the source).
const std::uint32_t kSizes[] = {16, 20, 24, 28, 32, 40, 48, 64, 80};

TEST(TrayIconImage, KeepsTheShapeAtEverySize) {
  // Left half opaque black, right half clear.
  const auto half = image(64, [](std::uint32_t x, std::uint32_t) {
    return std::array<std::uint8_t, 4>{0, 0, 0, static_cast<std::uint8_t>(x < 32 ? 255 : 0)};
  });
  for (std::uint32_t size : kSizes) {
    SCOPED_TRACE(size);
    const auto out = resample_rgba(half, 64, 64, size);
    ASSERT_EQ(out.size(), std::size_t{size} * size * 4);
    for (std::uint32_t y = 0; y < size; ++y) {
      // The border falls on a pixel edge at every even size: the halves stay clean.
      EXPECT_EQ(alpha_at(out, size, 0, y), 255);
      EXPECT_EQ(alpha_at(out, size, size / 2 - 1, y), 255);
      EXPECT_EQ(alpha_at(out, size, size / 2, y), 0);
      EXPECT_EQ(alpha_at(out, size, size - 1, y), 0);
    }
    EXPECT_NEAR(mean_alpha(out), 127.5, 0.01);
  }
}

TEST(TrayIconImage, TheRealIconKeepsItsCoverageAndStaysBlack) {
  const auto source = tray_icon_rgba();
  const std::vector<std::uint8_t> original(source.begin(), source.end());
  EXPECT_EQ(resample_rgba(source, kTrayIconSize, kTrayIconSize, kTrayIconSize), original);
  for (std::uint32_t size : kSizes) {
    SCOPED_TRACE(size);
    const auto out = resample_rgba(source, kTrayIconSize, kTrayIconSize, size);
    ASSERT_EQ(out.size(), std::size_t{size} * size * 4);
    EXPECT_NEAR(mean_alpha(out), mean_alpha(original), 1.0);
    for (std::size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i] | out[i + 1] | out[i + 2], 0) << "pixel " << i / 4;
    }
    // The ring's middle is the dot, its corners are clear.
    EXPECT_GT(alpha_at(out, size, size / 2, size / 2), 200);
    EXPECT_EQ(alpha_at(out, size, 0, 0), 0);
  }
}

// Clear pixels lend no colour: a red pixel beside clear white ones stays red at the edge.
TEST(TrayIconImage, ClearPixelsLendNoColour) {
  const auto dot = image(4, [](std::uint32_t x, std::uint32_t y) {
    using Pixel = std::array<std::uint8_t, 4>;
    return x == 0 && y == 0 ? Pixel{255, 0, 0, 255} : Pixel{255, 255, 255, 0};
  });
  const auto out = resample_rgba(dot, 4, 4, 2);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 4)), (std::vector<std::uint8_t>{255, 0, 0, 64}));
  EXPECT_EQ((std::vector<std::uint8_t>(out.begin() + 4, out.begin() + 8)), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(TrayIconImage, RefusesMismatchedInput) {
  const std::vector<std::uint8_t> three(3 * 3 * 4, 255);
  EXPECT_TRUE(resample_rgba(three, 4, 4, 16).empty());
  EXPECT_TRUE(resample_rgba(three, 3, 3, 0).empty());
  EXPECT_TRUE(resample_rgba(three, 0, 3, 16).empty());
  EXPECT_EQ(resample_rgba(three, 3, 3, 16).size(), 16u * 16u * 4u);
}

}  // namespace
}  // namespace korvel
