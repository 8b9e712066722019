#include "updater/package_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvel {
namespace {

constexpr std::size_t kChunk = 16 * 1024;

// Feeds `size` bytes in chunks and reports whether the block ever moved after the head was read.
struct Fed {
  std::size_t capacity_after_head = 0;
  bool moved = false;
  std::size_t size = 0;
};

Fed feed(PackageBuffer& buffer, std::optional<std::uint64_t> declared, std::size_t size) {
  Fed fed;
  buffer.expect(declared);
  fed.capacity_after_head = buffer.capacity();
  const std::string chunk(kChunk, 'p');
  const char* block = nullptr;
  for (std::size_t left = size; left > 0;) {
    const std::size_t n = std::min(left, chunk.size());
    EXPECT_TRUE(buffer.fits(n));
    buffer.append(std::string_view(chunk).substr(0, n));
    if (block != nullptr && buffer.bytes().data() != block) fed.moved = true;
    block = buffer.bytes().data();
    left -= n;
  }
  fed.size = buffer.size();
  return fed;
}

TEST(PackageBuffer, ADeclaredLengthIsHeldInOneBlockFromTheStart) {
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 123;
  PackageBuffer buffer(64 * 1024 * 1024);
  const Fed fed = feed(buffer, kSize, kSize);
  EXPECT_EQ(fed.size, kSize);
  EXPECT_GE(fed.capacity_after_head, kSize);
  EXPECT_LT(fed.capacity_after_head, kSize + 64);  // no room beyond the package
  EXPECT_FALSE(fed.moved);
  EXPECT_EQ(buffer.capacity(), fed.capacity_after_head);
}

TEST(PackageBuffer, WhatIsReservedNeverPassesTheCap) {
  struct Case {
    std::optional<std::uint64_t> declared;
    std::size_t most;  // the largest block the head may cause
  };
  constexpr std::uint64_t kCap = 1024 * 1024;
  const Case cases[] = {
      {std::nullopt, 64},              // unknown: nothing set aside
      {0, 64},                         // an empty body
      {kCap * 1000, kCap + 64},        // a lie far past the cap: the cap at most
      {UINT64_MAX, kCap + 64},         // the largest number a head can carry
      {kCap, kCap + 64},               // exactly the cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared ? std::to_string(*c.declared) : std::string("unknown"));
    PackageBuffer buffer(kCap);
    buffer.expect(c.declared);
    EXPECT_LE(buffer.capacity(), c.most);
    EXPECT_EQ(buffer.size(), 0u);
  }
}

TEST(PackageBuffer, TheCapIsKeptChunkByChunk) {
  PackageBuffer buffer(100);
  EXPECT_TRUE(buffer.fits(100));
  EXPECT_FALSE(buffer.fits(101));
  buffer.append(std::string(60, 'a'));
  EXPECT_TRUE(buffer.fits(40));
  EXPECT_FALSE(buffer.fits(41));
  buffer.append(std::string(40, 'b'));
  EXPECT_FALSE(buffer.fits(1));
  EXPECT_TRUE(buffer.fits(0));
  EXPECT_EQ(buffer.bytes(), std::string(60, 'a') + std::string(40, 'b'));
}

}  // namespace
}  // namespace korvel
