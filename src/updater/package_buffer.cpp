#include "updater/package_buffer.hpp"

#include <algorithm>

namespace korvel {

void PackageBuffer::expect(std::optional<std::uint64_t> declared) {
  if (!declared || *declared == 0) return;
  // A declared length past the cap is refused before any byte is read; the bound keeps a wrong
  // one from reserving more than a package may have.
  const std::uint64_t wanted = std::min(*declared, cap_);
  if (wanted > bytes_.max_size()) return;
  bytes_.reserve(static_cast<std::size_t>(wanted));
}

void PackageBuffer::append(std::string_view chunk) { bytes_.append(chunk); }

}  // namespace korvel
