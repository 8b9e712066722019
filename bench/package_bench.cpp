// How much memory an update package takes while it downloads: 200 MiB arriving in 16 KiB pieces
// (libcurl's write size), held by the facility's package buffer once with the length the answer
// declared and once without one. Two counters per run: the most heap held at once (every
// operator new of this process is counted) and the peak resident size of a child process that
// did nothing else, less that of a child that did nothing at all.

#include "updater/package_buffer.hpp"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace korvel {
namespace {

constexpr std::size_t kPackageBytes = 200u << 20;
constexpr std::size_t kChunkBytes = 16u << 10;
constexpr std::uint64_t kCap = 512ull << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// Receives a whole package; the buffer's size, so the work is not optimised away.
std::size_t receive(std::optional<std::uint64_t> declared) {
  static const std::string chunk(kChunkBytes, 'p');
  PackageBuffer package(kCap);
  package.expect(declared);
  for (std::size_t left = kPackageBytes; left > 0; left -= chunk.size()) package.append(chunk);
  benchmark::DoNotOptimize(package.bytes().data());
  return package.size();
}

// The peak resident size, in KiB, of a child that runs `work` (none: does nothing).
long child_peak_kib(std::optional<std::optional<std::uint64_t>> work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (work) (void)receive(*work);
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return -1;
  return usage.ru_maxrss;
}

void run(benchmark::State& state, std::optional<std::uint64_t> declared) {
  std::size_t peak = 0;
  for (auto _ : state) {
    g_peak = g_live.load();
    const std::size_t before = g_live.load();
    benchmark::DoNotOptimize(receive(declared));
    peak = g_peak.load() - before;
  }
  const long idle = child_peak_kib(std::nullopt);
  const long busy = child_peak_kib(declared);
  state.counters["package_MiB"] = static_cast<double>(kPackageBytes) / kMiB;
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / kMiB;
  if (idle < 0 || busy < 0) {
    state.SkipWithError("the measuring child process could not be started");
    return;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(busy - idle) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageBytes));
}

void BM_PackageWithDeclaredLength(benchmark::State& state) { run(state, kPackageBytes); }
void BM_PackageWithoutLength(benchmark::State& state) { run(state, std::nullopt); }

BENCHMARK(BM_PackageWithDeclaredLength)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PackageWithoutLength)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace korvel
