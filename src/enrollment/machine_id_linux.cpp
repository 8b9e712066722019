/*
 * Reads the machine identity from a file, trimmed, and fails with the path and a cause when the
 * file cannot be opened or read or holds only white space; read_machine_guid reads the fixed
 * system path through the same routine.
 */
#include "enrollment/machine_id.hpp"
#include "enrollment/machine_id_linux.hpp"

#include "common/os_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace korvel {

Result<std::string, std::string> read_machine_id_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("{}: {}", path.string(), last_os_error_text()));
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("{}: read failed", path.string()));
  // Trimming drops the newline such a file usually ends with; a file of only white space trims to
  // empty and fails below.
  std::string id = trim_machine_guid(raw);
  // An unset machine id (first boot, some containers) is no identity to enroll with.
  if (id.empty()) return fail(fmt::format("{}: no machine id", path.string()));
  return id;
}

Result<std::string, std::string> read_machine_guid() { return read_machine_id_file(kMachineIdPath); }

}  // namespace korvel
