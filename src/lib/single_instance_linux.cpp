#include "lib/single_instance.hpp"

#include "common/os_error.hpp"
#include "common/process.hpp"
#include "common/thread_name.hpp"
#include "common/unique_fd.hpp"
#include "config/app_context.hpp"
#include "config/product.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

// The stand-in for the named mutex is a lock file; for the message window, a Unix socket in the
// same private folder. The sender waits for a one-byte acknowledgement, as SendMessage waits.
namespace korvel {
namespace {

struct Header {
  std::uint32_t kind;
  std::uint32_t length;
};

// The folder of the lock and the socket: the session's runtime folder, private by convention, or
// else one under /tmp. That one could have been made by another user to catch hand-overs (they
// carry sign-in tokens), so it must be ours and private.
Result<std::string, std::string> runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return std::string(xdg);
  std::string dir =
      "/tmp/" + std::string(kPackageName) + std::string(state_name_suffix()) + "-" + std::to_string(getuid());
  mkdir(dir.c_str(), 0700);
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0) return fail(last_os_error_text());
  if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
    return fail("single-instance folder " + dir + " is not a private folder of this user");
  }
  return dir;
}

// Whether the other end of a connected socket runs as this user.
bool peer_is_us(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

bool fill_address(sockaddr_un& address, const std::string& path) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool read_all(int fd, void* buffer, std::size_t size) {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void* buffer, std::size_t size) {
  const auto* p = static_cast<const char*>(buffer);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One hand-over from a connected peer: only our own user may talk to us, and a message of another
// kind or over the size cap is dropped unread.
void serve(int client, EventLoop& loop, const HandoverHandler& handler) {
  if (!peer_is_us(client)) return;
  timeval timeout{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  Header header{};
  if (!read_all(client, &header, sizeof header)) return;
  if (header.kind != kHandoverKind || header.length > kMaxHandoverBytes) return;
  std::string data(header.length, '\0');
  if (!read_all(client, data.data(), data.size())) return;
  auto handover = decode_handover(data);
  if (!handover) return;

  std::promise<void> done;
  loop.post([&] {
    handler(std::move(*handover));
    done.set_value();
  });
  done.get_future().wait();
  char ack = 1;
  write_all(client, &ack, 1);
}

}  // namespace

Result<InstanceRole, std::string> claim_single_instance(EventLoop& loop, const std::vector<std::string>& args,
                                                        HandoverHandler handler) {
  auto private_dir = runtime_dir();
  if (!private_dir) return fail(private_dir.error());
  const std::string& dir = *private_dir;
  const InstanceNames names = own_instance_names();
  std::string lock_path = dir + "/" + names.mutex + ".lock";
  std::string socket_path = dir + "/" + names.window_title + ".sock";
  sockaddr_un address;
  if (!fill_address(address, socket_path)) return fail(std::string("single-instance socket path is too long"));

  UniqueFd lock(open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  if (!lock) return fail(last_os_error_text());
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    lock.reset();
    UniqueFd sender(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sender) return InstanceRole::Ordinary;
    // A running instance that has stopped reading, or whose loop no longer runs the hand-over,
    // would otherwise keep this start waiting for ever: the connect (its backlog full), the send and
    // the wait for the acknowledgement all give up after the timeout.
    const timeval timeout{static_cast<time_t>(kHandoverTimeout.count() / 1000),
                          static_cast<suseconds_t>(kHandoverTimeout.count() % 1000 * 1000)};
    setsockopt(sender.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    setsockopt(sender.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(sender.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      if (error == EAGAIN) return handover_not_taken(os_error_text(error));
      // Nobody listens: the lock's holder runs without the role, as one without a window does.
      return InstanceRole::Ordinary;
    }
    if (!peer_is_us(sender.get())) return InstanceRole::Ordinary;
    std::string data = encode_handover(current_directory(), args);
    Header header{static_cast<std::uint32_t>(kHandoverKind), static_cast<std::uint32_t>(data.size())};
    char ack = 0;
    errno = 0;
    if (!write_all(sender.get(), &header, sizeof header) || !write_all(sender.get(), data.data(), data.size()) ||
        !read_all(sender.get(), &ack, 1)) {
      const int error = errno;
      return handover_not_taken(error != 0 ? os_error_text(error) : std::string("the connection was closed"));
    }
    return InstanceRole::HandedOver;
  }

  unlink(socket_path.c_str());
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return fail(last_os_error_text());
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.get(), 8) != 0) {
    return fail(last_os_error_text());
  }
  // The listener belongs to the thread that accepts on it.
  std::thread([listener = std::move(listener), &loop, handler = std::move(handler)] {
    set_current_thread_name("korvel-instance");
    for (;;) {
      const UniqueFd client(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      serve(client.get(), loop, handler);
    }
  }).detach();
  // The lock lasts as long as the process: the system closes its descriptor when the process ends.
  // A failure before this point closes it through its owner.
  [[maybe_unused]] const int held = lock.release();
  return InstanceRole::First;
}

}  // namespace korvel
