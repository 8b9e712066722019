/*
 * Pulls the installer out of an update package held in memory: minizip reads the archive through
 * read-only callbacks over a MemoryFile, and the central directory is walked in order. Each entry
 * name is checked with is_safe_entry_name before its extension is looked at, so an unsafe name
 * ahead of the installer fails the whole extraction. The first ".exe" or ".msi" entry is streamed
 * to a fixed file name, its size held to a limit and its CRC checked; entries after it are never
 * read.
 */
#include "updater/zip_installer.hpp"

#include <minizip/unzip.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <vector>

namespace korvel {
namespace {

// minizip reads the archive through these functions, straight from the package in memory.
struct MemoryFile {
  // Borrowed, not owned: the archive's bytes must stay alive while the unzip handle is open.
  // position never passes the span's size, because memory_seek refuses such targets and
  // memory_read stops at the end.
  std::span<const std::uint8_t> bytes;
  std::uint64_t position = 0;
};

// Only an open whose read/write bits ask for reading alone succeeds; it returns opaque, which
// extract_zip_installer sets to its MemoryFile, so that object becomes the stream every other
// callback receives.
voidpf ZCALLBACK memory_open(voidpf opaque, const void*, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  return opaque;
}

uLong ZCALLBACK memory_read(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* file = static_cast<MemoryFile*>(stream);
  // The min keeps left from wrapping below zero. Example: 100 bytes, position 90, 64 asked: 10 are
  // copied, position becomes 100, and the next read returns 0.
  const std::uint64_t left = file->bytes.size() - std::min<std::uint64_t>(file->position, file->bytes.size());
  const auto count = static_cast<uLong>(std::min<std::uint64_t>(size, left));
  if (count > 0) std::copy_n(file->bytes.data() + file->position, count, static_cast<std::uint8_t*>(buffer));
  file->position += count;
  return count;
}

uLong ZCALLBACK memory_write(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK memory_tell(voidpf, voidpf stream) { return static_cast<MemoryFile*>(stream)->position; }

long ZCALLBACK memory_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* file = static_cast<MemoryFile*>(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = file->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = file->bytes.size(); break;
    default: return -1;
  }
  // The bound is tested as base > size - offset so the sum cannot overflow. Example with 100
  // bytes: SEEK_END plus 0 lands on 100, while SEEK_CUR from 90 plus 20 is refused.
  if (offset > file->bytes.size() || base > file->bytes.size() - offset) return -1;
  file->position = base + offset;
  return 0;
}

int ZCALLBACK memory_close(voidpf, voidpf) { return 0; }
int ZCALLBACK memory_error(voidpf, voidpf) { return 0; }

struct UnzipCloser {
  void operator()(void* archive) const { unzClose(archive); }
};
using UniqueUnzip = std::unique_ptr<void, UnzipCloser>;

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

}  // namespace

bool is_safe_entry_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.find(':') != std::string_view::npos) return false;  // drive letters, streams, devices
  if (name.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<ZipInstaller, std::string> extract_zip_installer(std::span<const std::uint8_t> archive,
                                                        const std::filesystem::path& dir, std::uint64_t max_bytes) {
  // zip is declared after file, so it is closed before the MemoryFile its callbacks point at goes
  // away.
  MemoryFile file{archive, 0};
  zlib_filefunc64_def functions{};
  functions.zopen64_file = memory_open;
  functions.zread_file = memory_read;
  functions.zwrite_file = memory_write;
  functions.ztell64_file = memory_tell;
  functions.zseek64_file = memory_seek;
  functions.zclose_file = memory_close;
  functions.zerror_file = memory_error;
  functions.opaque = &file;
  UniqueUnzip zip(unzOpen2_64("package.zip", &functions));
  if (!zip) return fail(std::string("the update package is not a readable ZIP archive"));

  for (int status = unzGoToFirstFile(zip.get()); status == UNZ_OK; status = unzGoToNextFile(zip.get())) {
    unz_file_info64 info{};
    std::array<char, 1024> name_buffer{};
    if (unzGetCurrentFileInfo64(zip.get(), &info, name_buffer.data(), static_cast<uLong>(name_buffer.size()),
                                nullptr, 0, nullptr, 0) != UNZ_OK) {
      return fail(std::string("the update archive's directory cannot be read"));
    }
    // size_filename may exceed the buffer; a longer name is checked and matched by its first 1023
    // bytes.
    const std::string name(name_buffer.data(), std::min<std::size_t>(info.size_filename, name_buffer.size() - 1));
    if (!is_safe_entry_name(name)) {
      return fail(fmt::format("the update archive holds an unsafe entry name: {:.200}", name));
    }
    std::optional<InstallerKind> kind;
    // Entries with other endings are skipped unread, after their names have been checked.
    if (ends_with_ignoring_case(name, ".exe")) kind = InstallerKind::Nsis;
    if (ends_with_ignoring_case(name, ".msi")) kind = InstallerKind::Msi;
    if (!kind) continue;
    if (info.uncompressed_size > max_bytes) {
      return fail(fmt::format("the installer in the update archive is larger than {} bytes", max_bytes));
    }
    if (unzOpenCurrentFile(zip.get()) != UNZ_OK) return fail(std::string("the installer in the update archive cannot be read"));

    // The fixed name keeps every part of the entry's path away from the file system; trunc
    // replaces any file already there.
    const std::filesystem::path target = dir / (*kind == InstallerKind::Nsis ? "installer.exe" : "installer.msi");
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
      unzCloseCurrentFile(zip.get());
      return fail(std::string("failed to write the installer"));
    }
    std::vector<char> buffer(64 * 1024);
    std::uint64_t written = 0;
    for (;;) {
      const int read = unzReadCurrentFile(zip.get(), buffer.data(), static_cast<unsigned>(buffer.size()));
      if (read < 0) {
        unzCloseCurrentFile(zip.get());
        return fail(fmt::format("the installer in the update archive is damaged (minizip error {})", read));
      }
      if (read == 0) break;
      written += static_cast<std::uint64_t>(read);
      // The directory's size may lie; the bytes themselves are held to the limit too.
      if (written > max_bytes) {
        unzCloseCurrentFile(zip.get());
        return fail(fmt::format("the installer in the update archive is larger than {} bytes", max_bytes));
      }
      // The chunk that crosses the limit is never written. Example with a limit of 100000: after
      // chunks of 65536 and 65536, written is 131072, so the call fails with only the first 65536
      // bytes in the file.
      out.write(buffer.data(), read);
    }
    // Also checks the entry's CRC.
    if (unzCloseCurrentFile(zip.get()) != UNZ_OK) return fail(std::string("the installer in the update archive is damaged"));
    // A failed write or flush leaves the stream's fail state set, so this one check after close
    // also covers the writes in the loop.
    out.close();
    if (!out) return fail(std::string("failed to write the installer"));
    return ZipInstaller{*kind, target};
  }
  // Reached when no entry ends in ".exe" or ".msi", an empty archive included, and when stepping
  // to the next entry fails.
  return fail(std::string("binary for the current target not found in the archive"));
}

}  // namespace korvel
