// Verifying an update package must keep pace with the signing tool's own check: a 64 MiB package
// of the pre-hashed kind, signed by the minisign tool when the benchmark starts, verified in
// memory by the update facility's verifier and, side by side, by `minisign -V` on the same file
// (a whole process: start, reading the file from the page cache, hashing, checking).

#include "updater/minisign.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPackageBytes = 64u << 20;

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Paths made here hold no quote, so the shell sees each as one word.
int run(const std::string& command) { return std::system(fmt::format("{} >/dev/null 2>&1 </dev/null", command).c_str()); }

struct SignedPackage {
  SignedPackage() : dir(fs::temp_directory_path() / fmt::format("korvel-verify-bench-{}", ::getpid())) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    fs::remove_all(dir);
    fs::create_directories(dir);
    package.resize(kPackageBytes);
    randombytes_buf(package.data(), package.size());
    std::ofstream(dir / "package.exe", std::ios::binary) << package;
    const std::string d = dir.string();
    if (run(fmt::format("{0} -G -W -p '{1}/key.pub' -s '{1}/key.sec'", KORVEL_MINISIGN, d)) != 0 ||
        run(fmt::format("{0} -S -s '{1}/key.sec' -m '{1}/package.exe' -x '{1}/package.minisig'", KORVEL_MINISIGN, d)) !=
            0) {
      throw std::runtime_error("minisign could not make the signed package");
    }
    key_setting = base64(read_all(dir / "key.pub"));
    signature_text = base64(read_all(dir / "package.minisig"));
    verify_command =
        fmt::format("{0} -V -q -p '{1}/key.pub' -m '{1}/package.exe' -x '{1}/package.minisig'", KORVEL_MINISIGN, d);
  }
  ~SignedPackage() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  fs::path dir;
  std::string package;
  std::string key_setting;
  std::string signature_text;
  std::string verify_command;
};

const SignedPackage& signed_package() {
  static const SignedPackage signed_package;
  return signed_package;
}

void BM_VerifyUpdatePrehashed64MiB(benchmark::State& state) {
  const auto& p = signed_package();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(p.package.data()), p.package.size());
  for (auto _ : state) {
    auto verified = verify_update_signature(bytes, p.signature_text, p.key_setting);
    if (!verified.ok()) state.SkipWithError(verified.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.package.size()));
}
BENCHMARK(BM_VerifyUpdatePrehashed64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MinisignToolVerify64MiB(benchmark::State& state) {
  const auto& p = signed_package();
  for (auto _ : state) {
    if (run(p.verify_command) != 0) state.SkipWithError("minisign -V rejected the package");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.package.size()));
}
BENCHMARK(BM_MinisignToolVerify64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel
