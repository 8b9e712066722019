/*
 * Starts a child with CreateProcessW from a command line whose arguments are quoted one by one.
 * The overrides are set in this process's own environment so the child inherits them, and the old
 * values are put back afterwards. Standard output and error go to one inheritable file handle.
 * wait_for blocks on the process handle and keeps its exit code. The destructor terminates and
 * waits for a child still running.
 */
#include "support/child_process.hpp"

#include "common/wide.hpp"
#include "common/win32_handle.hpp"

#include <windows.h>

namespace korvel::testing {
namespace {

// Quotes one argument the way CommandLineToArgvW splits it back.
std::wstring quote(const std::wstring& arg) {
  // A non-empty argument with no whitespace or quote is passed as is. An empty one falls through
  // and becomes a pair of quotes.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Backslashes before a quote are doubled and one more escapes the quote itself, e.g. a\"b
      // becomes "a\\\"b". Backslashes elsewhere stay literal.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

}  // namespace

std::filesystem::path self_path() {
  // 32768 wide characters covers the longest extended-length path.
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // n is the length without the terminator, so the resize drops the unused zeros.
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

Subprocess::Subprocess(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env,
                       std::filesystem::path output) {
  std::wstring command;
  for (const auto& arg : argv) {
    if (!command.empty()) command += L' ';
    command += quote(to_wide(arg));
  }
  // Children inherit the environment: set the overrides for the spawn and restore them after.
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved;
  for (const auto& [name, value] : env) {
    std::wstring wname = to_wide(name);
    wchar_t old[32768];
    DWORD n = GetEnvironmentVariableW(wname.c_str(), old, 32768);
    // When n is 0 the variable counts as unset, and it is removed again when restoring.
    saved.emplace_back(wname, n ? std::optional<std::wstring>(std::wstring(old, n)) : std::nullopt);
    SetEnvironmentVariableW(wname.c_str(), to_wide(value).c_str());
  }

  // An inheritable handle, together with bInheritHandles TRUE below, lets the child write to the
  // same file.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // The child holds its own copy once started: ours closes at the end of the constructor.
  const UniqueFileHandle file(CreateFileW(output.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = file.get();
  si.hStdError = file.get();
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  // With no application name, the program is taken from the first token of the command line.
  started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != 0;
  if (started_) {
    // Wrapping the thread handle closes it when this scope ends.
    const UniqueHandleW thread(pi.hThread);  // not needed: the process handle is enough
    handle_.reset(reinterpret_cast<std::intptr_t>(pi.hProcess));
  }
  // Restoring happens whether or not the spawn succeeded.
  for (const auto& [name, value] : saved) SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}

Subprocess::~Subprocess() {
  if (started_ && !ended_) {
    kill();
    wait_for(std::chrono::seconds(5));
  }
}

void Subprocess::HandleTraits::close(std::intptr_t handle) noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

std::optional<int> Subprocess::wait_for(std::chrono::milliseconds timeout) {
  if (ended_) return exit_code_;
  HANDLE process = reinterpret_cast<HANDLE>(handle_.get());
  // A timeout or a failed wait gives nothing, and the process is not marked as ended.
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  ended_ = true;
  exit_code_ = static_cast<int>(code);
  return exit_code_;
}

void Subprocess::kill() {
  // 137 matches what the Linux side reports for a child killed by SIGKILL.
  if (started_ && !ended_) TerminateProcess(reinterpret_cast<HANDLE>(handle_.get()), 137);
}

}  // namespace korvel::testing
