// The fake service on its own, for trying the program by hand and for the Windows main road under
// Wine: makes a test CA and certificate in the given folder and serves until Ctrl-C or SIGTERM.
// A device token written as a line to "<folder>/revoked" is revoked from the next ping on, so a
// script in another process can take a device away. See the README.
//
// The clients of a running fake trust the CA in its folder, so a second fake that finds the folder
// or the port taken ends before it makes certificates.

#include "fake_service/fake_service.hpp"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Read afresh for every ping, so the writer needs no way to reach this process but the file.
class RevocationFile {
 public:
  explicit RevocationFile(std::filesystem::path file) : file_(std::move(file)) {}

  void apply_to(korvel::fake::FakeService& service) {
    // Requests are served on several threads.
    std::lock_guard lock(mutex_);
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || !applied_.insert(line).second) continue;
      service.revoke(line);
      std::printf("revoked %s\n", line.c_str());
    }
  }

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  std::set<std::string> applied_;
};

// Held until the process ends (the descriptor is never closed), so the lock goes with the process
// however it ends.
bool lock_folder(const std::filesystem::path& dir) {
  int fd = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Binds the port as the service will and lets it go again: the folder lock keeps any other fake
// from writing this folder's certificates in between.
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder for the test certificates> [port]\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  int port = argc > 2 ? std::atoi(argv[2]) : 18443;
  std::filesystem::create_directories(dir);
  if (!lock_folder(dir)) {
    std::fprintf(stderr, "another fake service serves from %s\n", dir.c_str());
    return 1;
  }
  if (!port_free(port)) {
    std::fprintf(stderr, "127.0.0.1:%d is in use\n", port);
    return 1;
  }
  if (!korvel::fake::make_certificates(dir)) {
    std::fprintf(stderr, "could not make the test certificates (is openssl installed?)\n");
    return 1;
  }
  // Blocked before the serving threads start, which inherit the mask: the signals come to sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Declared first, so it outlives the service and its serving threads.
  RevocationFile revocations(dir / "revoked");
  korvel::fake::FakeService service(dir, port);
  if (!service.running()) {
    std::fprintf(stderr, "could not serve on 127.0.0.1:%d\n", port);
    return 1;
  }
  service.set_observer([&service, &revocations](const korvel::fake::Request& request) {
    // The observer runs before the ping is answered: a token listed by now is answered 410.
    if (request.path == "/useractivitypings") revocations.apply_to(service);
    std::printf("%s %s%s%s\n", request.method.c_str(), request.path.c_str(), request.body.empty() ? "" : " ",
                request.body.c_str());
    std::fflush(stdout);
  });
  std::printf("fake service on https://app.localhost:%d; run the program with:\n  %s\n", port,
              korvel::fake::in_test_namespace(dir, "build/linux-test/tests/korvel-companion-e2e").c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  std::size_t seen = service.requests().size();
  std::printf("%zu requests served\n", seen);
  return 0;
}
