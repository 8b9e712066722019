// The fake service on its own, for trying the program by hand: makes a test CA and certificate in
// the given folder and serves until Ctrl-C. See the README.

#include "fake_service/fake_service.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder for the test certificates> [port]\n", argv[0]);
    return 2;
  }
  std::filesystem::path dir = argv[1];
  int port = argc > 2 ? std::atoi(argv[2]) : 18443;
  std::filesystem::create_directories(dir);
  if (!korvel::fake::make_certificates(dir)) {
    std::fprintf(stderr, "could not make the test certificates (is openssl installed?)\n");
    return 1;
  }
  korvel::fake::FakeService service(dir, port);
  if (!service.running()) {
    std::fprintf(stderr, "could not serve on 127.0.0.1:%d\n", port);
    return 1;
  }
  service.set_observer([](const korvel::fake::Request& request) {
    std::printf("POST %s %s\n", request.path.c_str(), request.body.c_str());
    std::fflush(stdout);
  });
  std::printf("fake service on https://app.localhost:%d; run the program with:\n  %s\n", port,
              korvel::fake::in_test_namespace(dir, "build/linux-test/tests/korvel-companion-e2e").c_str());
  std::fflush(stdout);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  std::size_t seen = service.requests().size();
  std::printf("%zu requests served\n", seen);
  return 0;
}
