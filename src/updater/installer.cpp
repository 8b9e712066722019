#include "updater/installer.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

namespace korvel {
namespace {

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v'; }

bool needs_quotes(std::string_view arg) {
  return arg.empty() || std::any_of(arg.begin(), arg.end(), [](char c) { return is_blank(c) || c == '"'; });
}

// One argument as CommandLineToArgvW (and the C runtime) reads it back: unchanged when it holds no
// blank or quote, else in quotes, with each quote escaped by a backslash and the backslashes
// before a quote (or before the closing quote) doubled.
void append_quoted(std::string& out, std::string_view arg) {
  if (!needs_quotes(arg)) {
    out += arg;
    return;
  }
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
}

// One of the program's arguments inside LAUNCHAPPARGS="...". Two readers stand between this text
// and the program: msiexec, which reads a doubled quote inside a quoted property value as one
// quote, and then the relaunched program, which splits what msiexec kept as CommandLineToArgvW
// does. So the argument is quoted for the second reader first (append_quoted, whose escaping keeps
// a trailing backslash from eating the closing quote), and every quote of that is doubled for the
// first. "-name=value" keeps its switch part outside the quotes, unless the name itself needs them.
void append_launch_arg(std::string& out, std::string_view arg) {
  if (!needs_quotes(arg)) {
    out += arg;
    return;
  }
  std::string quoted;
  if (arg.starts_with('-')) {
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos && !needs_quotes(arg.substr(0, eq + 1))) {
      quoted = arg.substr(0, eq + 1);
      arg.remove_prefix(eq + 1);
    }
  }
  append_quoted(quoted, arg);
  for (char c : quoted) {
    if (c == '"') out += '"';
    out += c;
  }
}

std::span<const std::string_view> mode_arguments(InstallerKind kind, InstallMode mode) {
  static constexpr std::array<std::string_view, 0> kNone{};
  static constexpr std::array<std::string_view, 2> kNsisQuiet{"/S", "/R"};
  static constexpr std::array<std::string_view, 2> kNsisPassive{"/P", "/R"};
  static constexpr std::array<std::string_view, 1> kMsiBasicUi{"/qb+"};
  static constexpr std::array<std::string_view, 1> kMsiQuiet{"/quiet"};
  static constexpr std::array<std::string_view, 1> kMsiPassive{"/passive"};
  if (kind == InstallerKind::Nsis) {
    switch (mode) {
      case InstallMode::BasicUi: return kNone;
      case InstallMode::Quiet: return kNsisQuiet;
      case InstallMode::Passive: return kNsisPassive;
    }
  }
  switch (mode) {
    case InstallMode::BasicUi: return kMsiBasicUi;
    case InstallMode::Quiet: return kMsiQuiet;
    case InstallMode::Passive: return kMsiPassive;
  }
  return kNone;
}

}  // namespace

std::optional<PackageKind> package_kind_of(std::span<const std::uint8_t> bytes) {
  if (starts_with_bytes(bytes, {'M', 'Z'})) return PackageKind::Nsis;
  if (starts_with_bytes(bytes, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return PackageKind::Msi;
  if (starts_with_bytes(bytes, {'P', 'K', 0x03, 0x04}) || starts_with_bytes(bytes, {'P', 'K', 0x05, 0x06}) ||
      starts_with_bytes(bytes, {'P', 'K', 0x07, 0x08}) ||
      starts_with_bytes(bytes, {'P', 'K', '0', '0', 'P', 'K', 0x03, 0x04})) {
    return PackageKind::Zip;
  }
  return std::nullopt;
}

std::optional<InstallMode> install_mode_from_setting(std::string_view setting) {
  if (setting == "basicUi") return InstallMode::BasicUi;
  if (setting == "quiet") return InstallMode::Quiet;
  if (setting == "passive") return InstallMode::Passive;
  return std::nullopt;
}

std::string installer_parameters(InstallerKind kind, InstallMode mode, std::string_view package_path,
                                 std::span<const std::string> program_args) {
  std::string out;
  auto add = [&out](std::string_view arg) {
    if (!out.empty()) out += ' ';
    append_quoted(out, arg);
  };
  if (kind == InstallerKind::Nsis) {
    // The installer file itself is the program started, so its path is not a parameter.
    for (std::string_view arg : mode_arguments(kind, mode)) add(arg);
    add("/UPDATE");
    add("/ARGS");
    for (const std::string& arg : program_args) add(arg);
    return out;
  }
  add("/i");
  add(package_path);
  for (std::string_view arg : mode_arguments(kind, mode)) add(arg);
  add("/promptrestart");
  add("AUTOLAUNCHAPP=True");
  // msiexec reads property values by its own rules (quotes doubled inside a quoted value), not by
  // the argument-vector rules: the value is built so that every quote in it is doubled and it
  // stays one token whatever the arguments hold.
  out += " LAUNCHAPPARGS=\"";
  for (std::size_t i = 0; i < program_args.size(); ++i) {
    if (i > 0) out += ' ';
    append_launch_arg(out, program_args[i]);
  }
  out += '"';
  return out;
}

std::string substitute_endpoint_variables(std::string_view endpoint, std::string_view current_version,
                                          std::string_view target, std::string_view arch,
                                          std::string_view bundle_type) {
  // The percent-encoded forms are tried before the plain ones. One pass over the address: a value
  // that happens to hold a variable's name is not expanded again.
  const std::array<std::pair<std::string_view, std::string_view>, 8> variables{{
      {"%7B%7Bcurrent_version%7D%7D", current_version},
      {"%7B%7Btarget%7D%7D", target},
      {"%7B%7Barch%7D%7D", arch},
      {"%7B%7Bbundle_type%7D%7D", bundle_type},
      {"{{current_version}}", current_version},
      {"{{target}}", target},
      {"{{arch}}", arch},
      {"{{bundle_type}}", bundle_type},
  }};
  std::string out;
  out.reserve(endpoint.size());
  while (!endpoint.empty()) {
    const auto match = std::find_if(variables.begin(), variables.end(),
                                    [endpoint](const auto& variable) { return endpoint.starts_with(variable.first); });
    if (match != variables.end()) {
      out += match->second;
      endpoint.remove_prefix(match->first.size());
    } else {
      out += endpoint.front();
      endpoint.remove_prefix(1);
    }
  }
  return out;
}

}  // namespace korvel
