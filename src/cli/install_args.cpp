#include "cli/install_args.hpp"

#include "common/text.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

namespace korvel {
namespace {

constexpr std::string_view kTarget = "korvel_companion_lib::cli";
constexpr std::string_view kEnrollmentKeyFlag = "--enrollment-key";
constexpr std::string_view kUserEmailFlag = "--user-email";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool starts_with_dashes(std::string_view arg) { return arg.starts_with("--"); }

// An unknown flag as the log shows it. A flag that carries its value after "=" keeps its name,
// but the value is shown only as a preview: "--enrollment-key=KEY" is one unknown flag to this
// grammar and would otherwise put the key in the log.
std::string flag_for_log(std::string_view flag) {
  const auto eq = flag.find('=');
  if (eq == std::string_view::npos) return escape_for_log(flag);
  return escape_for_log(flag.substr(0, eq)) + "=" + token_preview(flag.substr(eq + 1));
}

}  // namespace

std::optional<std::string> trim_arg(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-white character
  bool seen = false;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    auto c = decode_utf8(s, pos);
    if (c && is_white_space(*c)) continue;
    if (!seen) begin = start;
    seen = true;
    end = pos;
  }
  if (!seen) return std::nullopt;
  return std::string(s.substr(begin, end - begin));
}

std::optional<InstallArgs> parse_install_args(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "install") return std::nullopt;

  InstallArgs result;
  std::optional<std::string_view> key;
  std::optional<std::string_view> email;
  for (std::size_t i = 2; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> value;
    if (i + 1 < args.size() && !starts_with_dashes(args[i + 1])) value = args[++i];

    if (arg == kEnrollmentKeyFlag) {
      key = value;
    } else if (arg == kUserEmailFlag) {
      email = value;
    } else if (starts_with_dashes(arg)) {
      result.unknown_flags.emplace_back(arg);
    }
  }

  auto trimmed_key = trim_arg(key);
  auto trimmed_email = trim_arg(email);
  if (trimmed_key && trimmed_email) result.values = InstallValues{*trimmed_key, *trimmed_email};
  return result;
}

void log_install_args(const std::optional<InstallArgs>& parsed) {
  if (!parsed) return;
  if (parsed->values) {
    log::info(kTarget, "Install command received (key {})", token_preview(parsed->values->enrollment_key));
  } else {
    log::error(kTarget, "Install command ignored: {} and {} are both required", kEnrollmentKeyFlag, kUserEmailFlag);
  }
  if (!parsed->unknown_flags.empty()) {
    // Flags are outside text: escaped so none can forge a line of its own.
    std::string joined;
    for (const auto& flag : parsed->unknown_flags) {
      if (!joined.empty()) joined += ' ';
      joined += flag_for_log(flag);
    }
    log::info(kTarget, "Ignoring unknown install flags: {}", joined);
  }
}

}  // namespace korvel
