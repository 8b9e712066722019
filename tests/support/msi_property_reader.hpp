#pragma once
// Reads a property's value out of an msiexec parameter text as msiexec does: a quoted value ends
// at a lone quote, and a doubled quote inside it stands for one quote.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::testing_support {

inline std::optional<std::string> msi_property_value(std::string_view parameters, std::string_view name) {
  std::string key(1, ' ');
  key.append(name).append("=\"");
  const std::size_t at = parameters.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = at + key.size(); i < parameters.size(); ++i) {
    if (parameters[i] != '"') {
      value += parameters[i];
      continue;
    }
    if (i + 1 < parameters.size() && parameters[i + 1] == '"') {
      value += '"';
      ++i;
      continue;
    }
    return value;  // the closing quote
  }
  return std::nullopt;  // never closed
}

}  // namespace korvel::testing_support
