// The update facility against a loopback TLS server whose certificate is made here (trusted only
// through the facility's test CA setting), with packages signed by the real minisign tool.

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <httplib.h>

#include "updater/minisign.hpp"
#include "updater/signed_set.hpp"
#include "updater/update_facility.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace korvel {
namespace {

namespace fs = std::filesystem;

bool run(const std::string& command) { return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0; }

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which
// callers such as make_key and sign then treat as failure.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

bool make_certificates(const fs::path& dir) {
  const std::string d = dir.string();
  return run("cd '" + d + "' && "
             "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt "
             "-days 2 -subj '/CN=Korvel Test CA' -addext basicConstraints=critical,CA:TRUE "
             "-addext keyUsage=critical,keyCertSign,cRLSign && "
             "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
             "-subj '/CN=127.0.0.1' && "
             "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
             "extendedKeyUsage=serverAuth\\n' > ext.cnf && "
             "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
             "-extfile ext.cnf");
}

// A minisign key pair "<name>.pub"/"<name>.sec" without a password; returns the "pubkey" setting.
std::string make_key(const fs::path& dir, const std::string& name) {
  const std::string d = dir.string();
  // The key files are written into dir itself, so every later step cds there and uses bare file
  // names.
  if (!run("cd '" + d + "' && minisign -G -W -f -p " + name + ".pub -s " + name + ".sec")) return {};
  // The "pubkey" setting holds the whole .pub file in base64. -w0 keeps the encoding on one line,
  // so the text read back can be used as the setting unchanged.
  if (!run("cd '" + d + "' && base64 -w0 " + name + ".pub > " + name + ".pub.b64")) return {};
  return read_file(dir / (name + ".pub.b64"));
}

// The manifest's signature text for `file` signed with key `name`.
std::string sign(const fs::path& dir, const std::string& name, const std::string& file) {
  const std::string d = dir.string();
  if (!run("cd '" + d + "' && minisign -S -s " + name + ".sec -m " + file + " -x " + file + "." + name + ".sig")) {
    return {};
  }
  // The manifest carries the whole signature file in base64, untrusted comment line included, so
  // the file is encoded as is.
  if (!run("cd '" + d + "' && base64 -w0 " + file + "." + name + ".sig > " + file + "." + name + ".b64")) return {};
  return read_file(dir / (file + "." + name + ".b64"));
}

// Each test gets fresh certificates, two key pairs ("release", whose key is pubkey_, and
// "stranger", which is never trusted) and a signed package. It also gets an HTTPS server on a free
// loopback port, run on its own thread and stopped in TearDown.
class UpdateFacilityLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_certificates(dir_.path()));
    pubkey_ = make_key(dir_.path(), "release");
    ASSERT_FALSE(pubkey_.empty());
    // Only the stranger's signature is used, to show that a valid signature by an untrusted key is
    // refused.
    ASSERT_FALSE(make_key(dir_.path(), "stranger").empty());
    // 70 002 bytes: /pkg/chunked hands them out 10 000 at a time, so the body comes as seven full
    // pieces and a last one of 2 bytes.
    package_ = "MZ" + std::string(70'000, 'k');  // several chunks
    write_file(dir_.path() / "package.exe", package_);
    signature_ = sign(dir_.path(), "release", "package.exe");
    stranger_signature_ = sign(dir_.path(), "stranger", "package.exe");
    ASSERT_FALSE(signature_.empty());
    ASSERT_FALSE(stranger_signature_.empty());

    server_ = std::make_unique<httplib::SSLServer>((dir_.path() / "server.crt").c_str(),
                                                   (dir_.path() / "server.key").c_str());
    ASSERT_TRUE(server_->is_valid());
    // Every GET is copied into requests_ under mutex_ before it is answered. The handler runs on
    // the server's threads while the test reads requests() on its own thread.
    server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      serve(request, response);
    });
    // Binding first fixes port_ before any URL is built. An arbitrary free port keeps runs from
    // clashing over a fixed number.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on serving_. The loop that follows waits until the
    // server is running, so the first request cannot race its start.
    serving_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }

  void TearDown() override {
    // stop makes listen_after_bind return. Only after that can join finish; the reverse order
    // would hang.
    server_->stop();
    serving_.join();
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // Maps each path to one server behaviour the tests depend on. Any unknown path gets 404
  // "missing".
  void serve(const httplib::Request& request, httplib::Response& response) {
    const std::string& path = request.path;
    // A 204 with no body is the answer that means "no update".
    if (path == "/update/none") {
      response.status = 204;
    } else if (path == "/update/500") {
      response.status = 500;
      response.set_content("oops", "text/plain");
    } else if (path == "/update/garbage") {
      response.set_content("{not json", "application/json");
    } else if (path == "/update/newer") {
      // Two platform entries. The plain "windows-x86_64" one points elsewhere with a junk
      // signature, and the "-nsis" one points to the real package.
      // ANewerReleaseGivesTheRecordAndTheSameVersionDoesNot expects /pkg/plain, so the facility
      // must pick the -nsis entry. The version carries a leading "v" that the record drops.
      nlohmann::json manifest = {{"version", "v1.3.0"},
                                 {"platforms",
                                  {{"windows-x86_64", {{"url", "https://elsewhere.example/x"}, {"signature", "x"}}},
                                   {"windows-x86_64-nsis", {{"url", url("/pkg/plain")}, {"signature", signature_}}}}}};
      response.set_content(manifest.dump(), "application/json");
    } else if (path == "/update/same") {
      // The flat form, with url and signature at the top level. Its version equals
      // current_version, so check must report no update.
      response.set_content(R"({"version":"1.2.1","url":"https://x.example/p","signature":"s"})", "application/json");
    } else if (path == "/pkg/plain") {
      response.set_content(package_, "application/octet-stream");
    } else if (path == "/pkg/chunked") {
      // A chunked body sends no length, so the progress callback must get no total. Each call
      // sends up to 10 000 bytes from the given offset and ends the body once offset reaches the
      // package size.
      response.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= package_.size()) {
          sink.done();
          return true;
        }
        const size_t n = std::min<size_t>(10'000, package_.size() - offset);
        sink.write(package_.data() + offset, n);
        return true;
      });
    } else if (path == "/pkg/huge") {
      // Declares far more than the cap; nothing of it should be read.
      response.set_content_provider(
          kMaxPackageBytes + 1, "application/octet-stream",
          [](size_t, size_t, httplib::DataSink&) { return false; });
    } else if (path == "/pkg/trickle") {
      // Sixty bytes, one every 100 ms: never idle, but slow. Stops when the client has gone.
      response.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        // 60 bytes at 100 ms each take about six seconds. Every gap stays far below the 10 s idle
        // timeout, so only a bound on the whole download can end it early.
        if (offset >= 60) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // is_writable goes false once the client has gone, so the provider stops instead of
        // sleeping through the rest.
        return sink.is_writable() && sink.write("k", 1);
      });
    } else if (path == "/pkg/to-https") {
      // A redirect that stays on https, to the same server, must be followed.
      response.set_redirect(url("/pkg/plain"), 302);
    } else if (path == "/pkg/to-http") {
      // The same target over plain http, which the download must refuse.
      response.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/pkg/plain", 302);
    } else {
      response.status = 404;
      response.set_content("missing", "text/plain");
    }
  }

  // The baseline settings: only the test CA is trusted, the current version is 1.2.1, and timeouts
  // are short enough for tests. exit_process fails the test, because no test here may reach the
  // point of ending the process.
  UpdateFacilitySettings settings() const {
    UpdateFacilitySettings s;
    s.pubkey = pubkey_;
    s.current_version = "1.2.1";
    s.program_args = {"korvel-companion"};
    s.ca_file = (dir_.path() / "ca.crt").string();
    s.connect_timeout = std::chrono::seconds(5);
    s.check_timeout = std::chrono::seconds(10);
    s.download_idle_timeout = std::chrono::seconds(10);
    // Installing is refused on this platform, so any call here shows the facility tried to end the
    // process anyway.
    s.exit_process = [](int) { ADD_FAILURE() << "the process must not end"; };
    return s;
  }

  std::unique_ptr<Updater> updater(const std::vector<std::string>& endpoints,
                                   UpdateFacilitySettings s = UpdateFacilitySettings{}) {
    // An empty pubkey marks the default argument. Callers passing their own settings must keep
    // pubkey set, as copies of settings() do.
    if (s.pubkey.empty()) s = settings();
    auto builder = make_update_facility(std::move(s))->builder();
    // EXPECT rather than ASSERT, because a function returning a value cannot use ASSERT. A failed
    // build then shows up when value() is called.
    EXPECT_TRUE(builder->set_endpoints(endpoints).ok());
    auto built = builder->build();
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }

  // Builds the record directly instead of through check, so the download tests depend on no
  // manifest. Version 1.3.0 is newer than the current 1.2.1.
  UpdateRecord record(const std::string& path, const std::string& signature) const {
    UpdateRecord r;
    r.version = "1.3.0";
    r.current_version = "1.2.1";
    r.target = "windows";
    r.download_url = url(path);
    r.signature = signature;
    return r;
  }

  // Returns a copy taken under the lock, so the caller can read it while server threads still
  // append.
  std::vector<httplib::Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  std::string pubkey_;
  std::string package_;
  std::string signature_;
  std::string stranger_signature_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread serving_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<httplib::Request> requests_;
};

// The http endpoint is refused with the exact message and nothing is kept. A build with no
// accepted endpoint therefore fails with its own message.
TEST_F(UpdateFacilityLinux, EndpointsMustBeHttpsAndPresent) {
  auto builder = make_update_facility(settings())->builder();
  auto refused = builder->set_endpoints({"http://app.korvel.example/companion-app/update"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  auto empty = builder->build();
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Updater does not have any endpoints set.");
}

TEST_F(UpdateFacilityLinux, NoContentMeansNoUpdateAndTheRequestNamesTheFacility) {
  auto checked = updater({url("/update/none")})->check();
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_FALSE(checked->has_value());
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].get_header_value("Accept"), "application/json");
  // rfind with position 0 only matches at the start, so this tests that the User-Agent begins with
  // the facility's name.
  EXPECT_EQ(seen[0].get_header_value("User-Agent").rfind("korvel-update-facility/", 0), 0u);
}

TEST_F(UpdateFacilityLinux, CheckFailures) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string error_part;
    std::string facility_line;
  };
  // Port 1 on loopback is expected to have no listener, so the request fails at the connection.
  const std::string closed = "https://127.0.0.1:1/update";
  const std::vector<Case> cases = {
      {{url("/update/500")}, "Could not fetch a valid release JSON from the remote",
       "[korvel_update_facility][ERROR] update endpoint did not respond with a successful status code"},
      {{url("/update/garbage")}, "", "[korvel_update_facility][ERROR] failed to deserialize update response: "},
      {{closed}, "error sending request for url (" + closed + ")",
       "[korvel_update_facility][ERROR] failed to check for updates: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoints.front());
    // Cleared per case so that the expected log line must come from this case's run.
    log_.clear();
    auto checked = updater(c.endpoints)->check();
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().find(c.error_part), std::string::npos) << checked.error();
    EXPECT_TRUE(log_.contains(c.facility_line));
  }
  // A failing endpoint hands over to the next one.
  auto next = updater({url("/update/500"), url("/update/none")})->check();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
}

TEST_F(UpdateFacilityLinux, ANewerReleaseGivesTheRecordAndTheSameVersionDoesNot) {
  EXPECT_FALSE(updater({url("/update/same")})->check().value().has_value());
  auto checked = updater({url("/update/newer")})->check();
  ASSERT_TRUE(checked.ok()) << checked.error();
  ASSERT_TRUE(checked->has_value());
  const UpdateRecord& r = **checked;
  EXPECT_EQ(r.version, "1.3.0");
  EXPECT_EQ(r.current_version, "1.2.1");
  EXPECT_EQ(r.target, "windows");
  EXPECT_EQ(r.download_url, url("/pkg/plain"));
  EXPECT_EQ(r.signature, signature_);
  EXPECT_EQ(r.raw_json["version"], "v1.3.0");
}

TEST_F(UpdateFacilityLinux, DownloadsVerifiesAndThenCannotInstallHere) {
  struct Case {
    std::string path;
    bool total_known;
  };
  // The same bytes delivered three ways. Plain sends a Content-Length, so the total is known.
  // Chunked sends none. to-https ends at /pkg/plain, so its total is known too.
  for (const Case& c : {Case{"/pkg/plain", true}, Case{"/pkg/chunked", false}, Case{"/pkg/to-https", true}}) {
    SCOPED_TRACE(c.path);
    std::size_t received = 0;
    int chunks = 0;
    int done = 0;
    bool totals_as_expected = true;
    auto result = updater({url("/update/none")})
                      ->download_and_install(
                          record(c.path, signature_),
                          [&](std::size_t length, std::optional<std::uint64_t> total) {
                            received += length;
                            ++chunks;
                            if (c.total_known != total.has_value()) totals_as_expected = false;
                            // Any reported total must equal the package size exactly, 70 002
                            // bytes.
                            if (total && *total != package_.size()) totals_as_expected = false;
                          },
                          [&] { ++done; });
    // Download and verification succeed, and only the install step fails here. done being called
    // exactly once shows the download finished before the install was tried.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "installing updates is not supported on this platform");
    EXPECT_EQ(received, package_.size());
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(totals_as_expected);
  }
  const auto seen = requests();
  ASSERT_FALSE(seen.empty());
  // The last request is the package download itself (for to-https, the GET after the redirect).
  EXPECT_EQ(seen.back().get_header_value("Accept"), "application/octet-stream");
  EXPECT_EQ(seen.back().get_header_value("User-Agent").rfind("korvel-update-facility/", 0), 0u);
}

TEST_F(UpdateFacilityLinux, DownloadFailures) {
  struct Case {
    std::string path_or_url;
    std::string signature;
    std::string error_part;
    bool exact;
  };
  // Each case must fail before a single chunk is reported and before done is called.
  const std::vector<Case> cases = {
      {"/pkg/missing", signature_, "Download request failed with status: 404 Not Found", true},
      {"/pkg/to-http", signature_, "redirect to a non-https address refused: http://127.0.0.1:", false},
      {"/pkg/huge", signature_, "larger than the limit of 536870912 bytes", false},
      {"http://127.0.0.1:1/pkg/plain", signature_, "the download URL must use https", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path_or_url);
    UpdateRecord r = record(c.path_or_url, c.signature);
    // Absolute addresses replace the one record() built from the path.
    if (c.path_or_url.starts_with("http")) r.download_url = c.path_or_url;
    int chunks = 0;
    int done = 0;
    auto result = updater({url("/update/none")})
                      ->download_and_install(
                          r, [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; }, [&] { ++done; });
    ASSERT_FALSE(result.ok());
    if (c.exact) {
      EXPECT_EQ(result.error(), c.error_part);
    } else {
      EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    }
    EXPECT_EQ(chunks, 0);
    EXPECT_EQ(done, 0);
  }
}

TEST_F(UpdateFacilityLinux, APackageOverTheCapStopsTheReading) {
  UpdateFacilitySettings s = settings();
  // With the chunked body no length is declared, so the 20 000-byte cap can only be enforced as
  // bytes arrive. received must stay at or below the cap, so no chunk past it is reported.
  s.max_package_bytes = 20'000;
  std::size_t received = 0;
  auto result = updater({url("/update/none")}, s)
                    ->download_and_install(
                        record("/pkg/chunked", signature_),
                        [&](std::size_t length, std::optional<std::uint64_t>) { received += length; }, [] {});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("larger than the limit of 20000 bytes"), std::string::npos) << result.error();
  EXPECT_LE(received, 20'000u);
}

// The signature text with the algorithm bytes of its signature line replaced.
std::string with_algorithm(const std::string& signature_base64, const char (&algorithm)[3]) {
  // The decoded file is shorter than its base64 text, so a buffer that long is enough; it is
  // shrunk to the decoded length afterwards.
  std::string file(signature_base64.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), signature_base64.data(),
                        signature_base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  file.resize(length);
  // The line after the first newline is the file's own base64 signature line. Its first two
  // decoded bytes name the algorithm ("ED" or "Ed" in SignedSet).
  const std::size_t start = file.find('\n') + 1;
  const std::size_t end = file.find('\n', start);
  std::string line(end - start, '\0');
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(line.data()), line.size(), file.data() + start, end - start,
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  line.resize(length);
  line[0] = algorithm[0];
  line[1] = algorithm[1];
  // The edited line is encoded again in place, then the whole file is encoded as the manifest
  // carries it.
  file.replace(start, end - start, testing::base64(line));
  return testing::base64(file);
}

TEST_F(UpdateFacilityLinux, AnUnusableSignatureFailsBeforeAnyByteIsFetched) {
  // "Ex" is neither "ED" nor "Ed", so the verifier must refuse the algorithm rather than the
  // signature bytes.
  const std::string other_algorithm = with_algorithm(signature_, "Ex");
  ASSERT_FALSE(other_algorithm.empty());
  struct Case {
    const char* name;
    std::string signature;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"not base64", "this is not base64!",
       "the update signature could not be decoded as base64; it must be the contents of the signature file"},
      {"another algorithm", other_algorithm, "invalid update signature: the signature algorithm is neither"},
      {"another key", stranger_signature_, "the update was signed with another key: the signature names key "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int chunks = 0;
    int done = 0;
    auto result = updater({url("/update/none")})
                      ->download_and_install(
                          record("/pkg/plain", c.signature), [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; },
                          [&] { ++done; });
    ASSERT_FALSE(result.ok());
    // rfind at position 0 is a prefix test. The texts go on with details such as the key id.
    EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << result.error();
    // The same text as the check over a whole package gives.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(package_.data()), package_.size());
    // The same signature checked over the whole package must give the identical text. So the
    // download path refuses with the same check before fetching.
    auto whole = verify_update_signature(bytes, c.signature, pubkey_);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(result.error(), whole.error());
    EXPECT_EQ(chunks, 0);
    EXPECT_EQ(done, 0);
  }
  // The updater is never asked to check, so any request at all would be a fetch of the package.
  EXPECT_TRUE(requests().empty());  // the package was never asked for
}

TEST_F(UpdateFacilityLinux, ADownloadThatNeverStallsEndsAtTheWholeBound) {
  UpdateFacilitySettings s = settings();
  // Two seconds against the roughly six-second trickle. The 10 s idle timeout from settings()
  // never fires, because a byte comes every 100 ms.
  s.download_total_timeout = std::chrono::seconds(2);
  std::size_t received = 0;
  int done = 0;
  const auto start = std::chrono::steady_clock::now();
  auto result = updater({url("/update/none")}, s)
                    ->download_and_install(
                        record("/pkg/trickle", signature_),
                        [&](std::size_t length, std::optional<std::uint64_t>) { received += length; }, [&] { ++done; });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result.ok());
  // The message reports the bytes received when the bound hit. Fewer than 60 shows the download
  // was cut short.
  EXPECT_EQ(result.error(), "the update download did not finish within 2 s (" + std::to_string(received) +
                                " bytes received)");
  EXPECT_LT(received, 60u);
  EXPECT_EQ(done, 0);
  // Under five seconds shows the download was stopped near the bound rather than after the whole
  // trickle.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The bound the program runs with.
  EXPECT_EQ(UpdateFacilitySettings{}.download_total_timeout, std::chrono::hours(1));
}

TEST(UpdateFacilityStatus, NumberAndReason) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  // 599 has no reason phrase, so only the number is shown.
  EXPECT_EQ(status_with_reason(599), "599");
}

// The facility's error shows an address as the update loop's own lines do: a signed download
// address of a content network (often past a thousand characters) whole, a longer one cut.
TEST(UpdateFacilityText, ALongAddressInAnErrorShowsWholeALongerOneCut) {
  // 1500 is within the 2048-character limit and shown whole. 3000 is cut to 2048 characters,
  // followed by an ellipsis and the full length in bytes.
  for (const std::size_t length : {1500u, 3000u}) {
    SCOPED_TRACE(length);
    UpdateRecord record;
    record.version = "1.3.0";
    record.download_url = "http://downloads.example/korvel-1.3.0.exe?sig=";
    record.download_url.resize(length, 'q');
    // Default settings and empty callbacks are enough, since the expected failure is the https
    // check on the download address.
    auto builder = make_update_facility(UpdateFacilitySettings{})->builder();
    ASSERT_TRUE(builder->set_endpoints({"https://app.korvel.example/companion-app/update"}).ok());
    auto updater = builder->build();
    ASSERT_TRUE(updater.ok());
    auto result = (*updater)->download_and_install(record, {}, {});
    ASSERT_FALSE(result.ok());
    const std::string shown =
        length <= 2048 ? record.download_url : record.download_url.substr(0, 2048) + "\u2026(3000 bytes)";
    EXPECT_EQ(result.error(), "the download URL must use https: " + shown);
  }
}

TEST(UpdateFacilitySettingsTest, FromTheBuiltInConfiguration) {
  // pubkey alone gives the Passive install mode. "windows.installMode" set to "quiet" gives Quiet.
  // A missing pubkey or an unknown mode such as "loud" fails.
  auto passive = update_settings_from_config(nlohmann::ordered_json::parse(R"({"pubkey":"k"})"));
  ASSERT_TRUE(passive.ok());
  EXPECT_EQ(passive->pubkey, "k");
  EXPECT_EQ(passive->install_mode, InstallMode::Passive);
  auto quiet = update_settings_from_config(
      nlohmann::ordered_json::parse(R"({"pubkey":"k","windows":{"installMode":"quiet"}})"));
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->install_mode, InstallMode::Quiet);
  EXPECT_FALSE(update_settings_from_config(nlohmann::ordered_json::parse(R"({"windows":{}})")).ok());
  EXPECT_FALSE(
      update_settings_from_config(nlohmann::ordered_json::parse(R"({"pubkey":"k","windows":{"installMode":"loud"}})"))
          .ok());
}

}  // namespace
}  // namespace korvel
