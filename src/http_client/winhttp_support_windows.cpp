/*
 * Reads the WinHTTP pieces that the two bindings share. It splits a URL into the host, port and
 * path that connecting needs, sorts error codes into time-outs and connection failures, and
 * chooses a proxy from the environment that open_winhttp_session then opens the session with. It
 * also reads header text as UTF-8. Each session is opened through an open function held in an
 * atomic, so a test can swap it while other threads open sessions.
 */
#include "http_client/winhttp_support.hpp"

#include "common/wide.hpp"

#include <atomic>

namespace korvel {
namespace {

// Returns nullopt when the variable is not set, and an empty string when it is empty or the read
// fails for another reason. It starts with 256 characters and retries at the size the call reports
// until the value fits.
std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wide_name = to_wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // Cleared first, so a zero length from an empty variable is not taken for a stale
    // ERROR_ENVVAR_NOT_FOUND.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // On success the length counts the copied characters without the NUL, so it is below the
    // buffer size. For example, "abc" in 256 gives 3.
    if (length < value.size()) {
      value.resize(length);
      return from_wide(value);
    }
    value.resize(length);  // the size needed, terminating NUL included
  }
}

// Null selects the real WinHttpOpen.
std::atomic<WinHttpOpenFunction> g_open_for_testing{nullptr};

HINTERNET open_session(const std::wstring& agent, DWORD access, LPCWSTR proxy, DWORD flags) {
  const WinHttpOpenFunction open = g_open_for_testing.load();
  return (open != nullptr ? open : &WinHttpOpen)(agent.c_str(), access, proxy, WINHTTP_NO_PROXY_BYPASS, flags);
}

}  // namespace

std::optional<WinHttpTarget> crack_winhttp_url(std::string_view url) {
  const std::wstring wide_url = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  // A nonzero length with a null pointer makes WinHttpCrackUrl point each field into wide_url
  // instead of copying it. Every assign below therefore reads from wide_url, which lives until the
  // function returns.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide_url.c_str(), static_cast<DWORD>(wide_url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
      parts.dwHostNameLength == 0) {
    return std::nullopt;
  }
  WinHttpTarget target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  // WinHttpCrackUrl fills in the scheme's default port when the URL names none.
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo) target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return target;
}

bool is_winhttp_timeout_error(DWORD code) {
  return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT || code == ERROR_TIMEOUT || code == WAIT_TIMEOUT;
}

bool is_winhttp_connect_error(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
      return true;
    default:
      return false;
  }
}

EnvProxy winhttp_proxy_for(const WinHttpTarget& target) {
  // The scheme and the host, as UTF-8, go to proxy_from_environment, which reads each variable
  // through environment_variable.
  return proxy_from_environment(target.secure ? "https" : "http", from_wide(target.host), environment_variable);
}

DWORD winhttp_failure_code() {
  const DWORD code = GetLastError();
  return code != ERROR_SUCCESS ? code : DWORD{ERROR_WINHTTP_INTERNAL_ERROR};
}

void replace_winhttp_open_for_testing(WinHttpOpenFunction open) { g_open_for_testing.store(open); }

UniqueWinHttp open_winhttp_session(const std::wstring& agent, const EnvProxy& proxy, DWORD flags) {
  UniqueWinHttp session;
  switch (proxy.kind) {
    case EnvProxy::Kind::Via: {
      const std::wstring server = to_wide(proxy.server);
      // server only has to live through the call, because the session is opened with it.
      session.reset(open_session(agent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, server.c_str(), flags));
      break;
    }
    case EnvProxy::Kind::Direct:
      session.reset(open_session(agent, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, flags));
      break;
    case EnvProxy::Kind::Unset:
#ifdef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
      // Compiled only where the SDK defines the automatic access type. When it returns no session,
      // the default type below is tried.
      session.reset(open_session(agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, flags));
#endif
      if (!session) {
        session.reset(open_session(agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, flags));
      }
      break;
  }
  return session;
}

std::string winhttp_header_text(HINTERNET request, DWORD query) {
  // The first call only asks for the size; an answer without the header fails it otherwise.
  DWORD size = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  // Any other error, such as a missing header, or a zero size gives empty text.
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  // The reported size is in bytes and includes room for the terminating NUL.
  std::wstring value(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  // After a successful read, size no longer counts the NUL, so this resize drops it.
  value.resize(size / sizeof(wchar_t));
  return from_wide(value);
}

}  // namespace korvel
