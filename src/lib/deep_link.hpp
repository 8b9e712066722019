#pragma once

#include "lib/app.hpp"

#include <string>

namespace korvel {

inline constexpr char kDeepLinkEvent[] = "deep-link://new-url";

// Handles one "deep-link://new-url" event; the payload is a JSON array of URL texts.
void on_deep_link_event(const AppHandle& app, const std::string& payload);

}  // namespace korvel
