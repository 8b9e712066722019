// Windows: NotifyIpInterfaceChange wakes us on a system thread; each wake re-reads the unicast
// addresses with GetAdaptersAddresses and reports the difference from the last list.

#include "ip_monitor/ip_watcher.hpp"

#include "common/os_error.hpp"
#include "common/win32_handle.hpp"

// winsock2.h must come before the IP Helper headers.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace korvel {

namespace {

// The current unicast addresses of every adapter, or the Win32 error of the failure.
Result<AddressSet, ULONG> read_addresses() {
  constexpr ULONG flags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  // The list can grow between the size query and the read: retry a few times with the new size.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                              &size);
  }
  AddressSet set;
  if (rc == ERROR_NO_DATA) return set;
  if (rc != NO_ERROR) return fail(rc);
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
      const sockaddr* sa = unicast->Address.lpSockaddr;
      if (sa == nullptr) continue;
      const auto prefix = static_cast<std::uint8_t>(unicast->OnLinkPrefixLength);
      if (sa->sa_family == AF_INET) {
        std::array<std::uint8_t, 4> b{};
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        set.insert({IpAddress::v4(b), prefix});
      } else if (sa->sa_family == AF_INET6) {
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        set.insert({IpAddress::v6(b), prefix});
      }
    }
  }
  return set;
}

// What the notification callback reaches through its context pointer; it lives until the
// registration is cancelled, which waits for a callback still running.
struct WatchState {
  std::mutex mutex;  // Serialises the callbacks' re-reads; never held while unregistering.
  AddressSet known;
  rt::Channel<IpWatchItem> items;

  void rescan() {
    std::lock_guard lock(mutex);
    auto current = read_addresses();
    if (!current) {
      items.send(IpWatchError{os_error_text(current.error())});
      return;
    }
    for (const auto& change : diff_address_sets(known, *current)) items.send(change);
    known = std::move(*current);
  }
};

VOID NETIOAPI_API_ on_interface_change(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  static_cast<WatchState*>(context)->rescan();
}

class WindowsIpWatcher final : public IpWatcher {
 public:
  WindowsIpWatcher(std::unique_ptr<WatchState> state, UniqueMibNotification registration)
      : state_(std::move(state)), registration_(std::move(registration)) {}

  const rt::Channel<IpWatchItem>& items() const override { return state_->items; }

 private:
  // The state is declared first so it goes last: cancelling the registration waits for a callback
  // in progress, so the state outlives every use of it. The watcher is never destroyed from the
  // callback, which would deadlock, nor under the state's lock.
  std::unique_ptr<WatchState> state_;
  UniqueMibNotification registration_;
};

}  // namespace

Result<std::unique_ptr<IpWatcher>, std::string> create_ip_watcher() {
  auto state = std::make_unique<WatchState>();
  // Declared between the state and the lock: on a way out before the watcher takes it, the lock is
  // released before the registration is cancelled (a callback waiting for the lock would otherwise
  // never return, and cancelling waits for it), and the state goes after both.
  UniqueMibNotification registration;
  // The first list is taken under the lock held across the registration, so a callback that comes
  // at once waits and then diffs against it: no change between the two is lost or doubled.
  std::unique_lock lock(state->mutex);
  auto initial = read_addresses();
  if (!initial) return fail(os_error_text(initial.error()));
  state->known = std::move(*initial);
  for (const auto& change : diff_address_sets({}, state->known)) state->items.send(change);

  const NETIO_STATUS rc =
      NotifyIpInterfaceChange(AF_UNSPEC, &on_interface_change, state.get(), FALSE, registration.put());
  if (rc != NO_ERROR) return fail(os_error_text(rc));
  lock.unlock();
  return std::unique_ptr<IpWatcher>(std::make_unique<WindowsIpWatcher>(std::move(state), std::move(registration)));
}

}  // namespace korvel
