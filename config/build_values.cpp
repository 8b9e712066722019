// The values fixed when the program is built. Kept apart from the library so that a test build
// of the program can point at a loopback service without rebuilding everything else.

#include "config/app_context.hpp"

#include "build_info.hpp"

namespace korvel {

std::string_view product_version() { return build_info::kProductVersion; }
std::string_view service_authority() { return build_info::kServiceAuthority; }
std::string_view update_public_key() { return build_info::kUpdatePublicKey; }
std::string_view state_name_suffix() { return build_info::kStateNameSuffix; }

}  // namespace korvel
