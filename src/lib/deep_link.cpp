#include "lib/deep_link.hpp"

#include "log/log.hpp"

namespace korvel {

// NOT BUILT YET: checking the sign-in URL and storing its user token. Until then the event is
// only noted; its content is never logged, since it carries a token.
void on_deep_link_event(const AppHandle&, const std::string&) {
  log::debug(log::kRootTarget, "Sign-in URL received; sign-in is not available yet");
}

}  // namespace korvel
