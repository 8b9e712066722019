#pragma once
// The sign-in URL intake: a user token handed back by the sign-in page through the URL scheme.

#include "shell/app.hpp"

#include <string>
#include <string_view>

namespace korvel {

inline constexpr char kDeepLinkEvent[] = "deep-link://new-url";

// Handles one "deep-link://new-url" event: a JSON array of URL texts, or one JSON text. Anything
// else is dropped silently.
void on_deep_link_event(const AppHandle& app, const std::string& payload);

// Checks one URL, stores its token as the user token, then starts a ping and an acquisition.
void handle_deep_link(const AppHandle& app, std::string_view url);

}  // namespace korvel
