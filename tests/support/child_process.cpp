/*
 * Keeps a registry of named child modes that a relaunched test binary dispatches on, plus helpers
 * that read a child's output file whole and poll it until a caller's condition holds. The registry
 * is filled by static initializers before main calls run_child_mode.
 */
#include "support/child_process.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace korvel::testing {
namespace {

// A function-local static is built on first use, so registrations from other files' static
// initializers work in any initialization order.
std::map<std::string, ChildMain>& registry() {
  static std::map<std::string, ChildMain> children;
  return children;
}

}  // namespace

bool register_child(std::string name, ChildMain body) {
  registry().emplace(std::move(name), std::move(body));
  return true;
}

std::optional<int> run_child_mode(int argc, char** argv) {
  if (argc < 3 || std::string(argv[1]) != "--child") return std::nullopt;
  auto it = registry().find(argv[2]);
  // An unknown child name ends with exit code 97 instead of running the tests.
  if (it == registry().end()) return 97;
  return it->second(std::vector<std::string>(argv + 3, argv + argc));
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string wait_for_output(const std::filesystem::path& path, const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string content;
  for (;;) {
    content = read_file(path);
    // The condition is checked before the deadline is, so content read just after the time runs
    // out is still tested once.
    if (done(content) || std::chrono::steady_clock::now() > deadline) return content;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace korvel::testing
