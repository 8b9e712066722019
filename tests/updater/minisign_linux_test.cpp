// The same checks against keys and signatures the minisign tool makes while the tests run, over a
// package of random bytes.

#include "support/child_process.hpp"
#include "updater/signed_set.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// Runs the program named by KORVEL_MINISIGN in dir and sends its output to minisign.out. It throws
// runtime_error with the command text if the child does not start, and also when the exit code is
// not zero, adding the tool's output in that case.
void run_minisign(const fs::path& dir, std::vector<std::string> args) {
  // The arguments are taken by value, so putting the program in front leaves the caller's list
  // alone.
  args.insert(args.begin(), KORVEL_MINISIGN);
  std::string shown;
  // The joined command text is used only in error messages.
  for (const auto& a : args) shown += a + " ";
  Subprocess child(args, {}, dir / "minisign.out");
  if (!child.started()) throw std::runtime_error("could not start " + shown);
  const auto code = child.wait_for(std::chrono::seconds(60));
  if (code != 0) throw std::runtime_error(shown + "failed: " + read_file(dir / "minisign.out"));
}

SignedSet make_fresh_set() {
  // The process id keeps parallel test processes from sharing a directory. Removing it first
  // clears anything left behind by an earlier run with the same id.
  const fs::path dir = fs::temp_directory_path() / ("korvel-minisign-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  SignedSet set;
  // 300,000 random bytes starting with "MZ", which package_kind_of reads as an Nsis package.
  set.package.resize(300'000);
  randombytes_buf(set.package.data(), set.package.size());
  set.package[0] = 'M';
  set.package[1] = 'Z';
  std::ofstream(dir / "package.exe", std::ios::binary) << set.package;
  // Paths are absolute: the child starts in the test's working directory.
  auto at = [&](const char* name) { return (dir / name).string(); };
  // Two key pairs: "key" signs the package both ways, and "other" signs it once for the wrong-key
  // tests.
  run_minisign(dir, {"-G", "-W", "-p", at("key.pub"), "-s", at("key.sec")});
  run_minisign(dir, {"-G", "-W", "-p", at("other.pub"), "-s", at("other.sec")});
  // The default signature is the prehashed "ED" kind and "-l" gives the legacy "Ed" kind.
  // ED.minisig and Ed.minisig differ only in case, so they need a case-sensitive file system. The
  // trusted comment holds quotes to test how the comment is read.
  run_minisign(dir, {"-S", "-s", at("key.sec"), "-m", at("package.exe"), "-x", at("ED.minisig"), "-t",
                     "fresh package \"1.3.0\""});
  run_minisign(dir, {"-S", "-l", "-s", at("key.sec"), "-m", at("package.exe"), "-x", at("Ed.minisig")});
  run_minisign(dir, {"-S", "-s", at("other.sec"), "-m", at("package.exe"), "-x", at("other.minisig")});
  set.public_key_file = read_file(dir / "key.pub");
  set.other_public_key_file = read_file(dir / "other.pub");
  set.signature_prehashed = read_file(dir / "ED.minisig");
  set.signature_legacy = read_file(dir / "Ed.minisig");
  set.signature_other_key = read_file(dir / "other.minisig");
  // Everything needed is now in memory, so the directory goes.
  fs::remove_all(dir);
  return set;
}

const SignedSet& fresh_signed_set() {
  // A function-local static is built once, on first use, so every test shares one package and one
  // pair of keys and the tool runs only once per process.
  static const SignedSet set = make_fresh_set();
  return set;
}

// The parameter is the function itself, so the tool runs only when a MinisignVerify test first
// asks for the set.
INSTANTIATE_TEST_SUITE_P(Fresh, MinisignVerify, ::testing::Values(&fresh_signed_set));

// Writes the package, key and both signatures back out and has the tool verify them. The other-key
// signature is not checked here.
TEST(MinisignFresh, TheToolVerifiesWhatItMade) {
  // The fixture is what the tool itself accepts, so a failure above is ours.
  const fs::path dir = fs::temp_directory_path() / ("korvel-minisign-check-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto& set = fresh_signed_set();
  std::ofstream(dir / "package.exe", std::ios::binary) << set.package;
  std::ofstream(dir / "key.pub", std::ios::binary) << set.public_key_file;
  std::ofstream(dir / "ED.minisig", std::ios::binary) << set.signature_prehashed;
  std::ofstream(dir / "Ed.minisig", std::ios::binary) << set.signature_legacy;
  for (const char* sig : {"ED.minisig", "Ed.minisig"}) {
    EXPECT_NO_THROW(run_minisign(dir, {"-V", "-p", (dir / "key.pub").string(), "-m", (dir / "package.exe").string(),
                                       "-x", (dir / sig).string()}));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::testing
