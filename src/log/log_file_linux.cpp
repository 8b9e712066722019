/*
 * Implements AppendFile on Linux over a raw descriptor kept in handle_: open replaces any earlier
 * descriptor, size reads its length with fstat, and write keeps going until every byte has gone to
 * the kernel.
 */
#include "log/log_file.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::log {

std::optional<std::string> AppendFile::open(const std::filesystem::path& path) {
  close();
  // With O_APPEND each write lands at the current end, so lines from another writer are not
  // overwritten. The umask narrows 0666, and O_CLOEXEC keeps the descriptor out of child
  // processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return last_os_error_text();
  handle_.reset(fd);
  return std::nullopt;
}

void AppendFile::HandleTraits::close(std::intptr_t handle) noexcept { ::close(static_cast<int>(handle)); }

std::optional<std::string> AppendFile::size(std::uint64_t& bytes) const {
  struct stat info {};
  if (fstat(static_cast<int>(handle_.get()), &info) != 0) return last_os_error_text();
  bytes = static_cast<std::uint64_t>(info.st_size);
  return std::nullopt;
}

std::optional<std::string> AppendFile::write(std::string_view data) {
  while (!data.empty()) {
    // A short write leaves the rest for the next pass, and EINTR retries without losing bytes.
    const ssize_t n = ::write(static_cast<int>(handle_.get()), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error_text();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace korvel::log
