#include "http_client/transport.hpp"

#include <mutex>
#include <stdexcept>

namespace korvel {

HttpTransport& shared_http_client() {
  // Built from constant settings, so a failure cannot heal; keep it and repeat it rather than
  // rebuilding on every request.
  static std::once_flag once;
  static std::unique_ptr<HttpTransport> transport;
  static std::string failure;
  std::call_once(once, [] {
    auto built = make_http_transport(TransportSettings{});
    if (built) {
      transport = std::move(built).value();
    } else {
      failure = "Failed to build HTTP client: " + built.error();
    }
  });
  if (!transport) throw std::runtime_error(failure);
  return *transport;
}

}  // namespace korvel
