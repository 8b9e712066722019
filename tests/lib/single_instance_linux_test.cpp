// The Linux hand-over transport against a running first instance (the "first-instance" child of
// the shell tests): a message of another kind, or of a length over the cap or short of what it
// announces, is refused without an acknowledgement and never reaches the handler.

#include "lib/single_instance.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace korvel {
namespace {

using korvel::testing::Subprocess;
using korvel::testing::TempDir;

struct Header {
  std::uint32_t kind;
  std::uint32_t length;
};

class SingleInstanceTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / "run");
    first_ = std::make_unique<Subprocess>(
        std::vector<std::string>{korvel::testing::self_path().string(), "--child", "first-instance"},
        std::vector<std::pair<std::string, std::string>>{{"XDG_RUNTIME_DIR", (dir_.path() / "run").string()}},
        output());
    ASSERT_TRUE(first_->started());
    auto out = korvel::testing::wait_for_output(output(), [](const std::string& s) {
      return s.find("READY") != std::string::npos;
    });
    ASSERT_NE(out.find("READY"), std::string::npos) << out;
  }

  // Sends `header` and `body` over a new connection, closes the sending side and returns the
  // acknowledgement byte, if one came.
  std::optional<char> send(Header header, const std::string& body) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_.path() / "run" / (own_instance_names().window_title + ".sock")).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    message += body;
    // A refused message may be closed on before all of it is sent; that is part of refusing.
    [[maybe_unused]] auto sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char ack = 0;
    const ssize_t n = read(fd, &ack, 1);
    close(fd);
    return n == 1 ? std::optional<char>(ack) : std::nullopt;
  }

  std::string report() const { return korvel::testing::read_file(output()); }
  std::filesystem::path output() const { return dir_.path() / "first.txt"; }

  TempDir dir_;
  std::unique_ptr<Subprocess> first_;
};

TEST_F(SingleInstanceTransport, RefusesOtherKindsAndBadLengthsAndDeliversAMessageWithoutNul) {
  const std::string url = "/home/ana|/usr/bin/korvel-companion|korvel-companion://auth?token=";
  struct Refused {
    const char* name;
    Header header;
    std::string body;
  };
  const Refused refused[] = {
      {"other kind", {static_cast<std::uint32_t>(kHandoverKind + 1), static_cast<std::uint32_t>(url.size() + 1)},
       url + "bad" + '\0'},
      {"over the cap", {static_cast<std::uint32_t>(kHandoverKind), static_cast<std::uint32_t>(kMaxHandoverBytes + 1)},
       url + "big"},
      {"shorter than announced", {static_cast<std::uint32_t>(kHandoverKind), 1000}, url + "short"},
  };
  for (const auto& message : refused) EXPECT_EQ(send(message.header, message.body), std::nullopt) << message.name;

  // No terminating NUL: the data's end ends the text.
  const std::string good = url + "good";
  EXPECT_EQ(send({static_cast<std::uint32_t>(kHandoverKind), static_cast<std::uint32_t>(good.size())}, good), '\1');
  // The acknowledgement comes after the handler: everything it did is reported by now.
  EXPECT_EQ(report(), "READY\nEVENT [\"korvel-companion://auth?token=good\"]\nHANDOVER\n");
}

}  // namespace
}  // namespace korvel
