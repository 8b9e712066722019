#pragma once
// What the two WinHTTP bindings (the transport and the streaming GET) read from WinHTTP the same
// way, so that both classify a failure alike. Only _windows sources include this header.

#include "common/win32_handle.hpp"
#include "http_client/transport.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Where an http or https URL points, in the pieces WinHttpConnect and WinHttpOpenRequest take.
struct WinHttpTarget {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query; "/" when the URL has none
};

// Nothing when WinHTTP cannot read the URL, it has no host, or its scheme is neither http nor https.
std::optional<WinHttpTarget> crack_winhttp_url(std::string_view url);

// WinHTTP reports its own time-outs, and some builds pass on the socket's or the wait's.
bool is_winhttp_timeout_error(DWORD code);

// The failures of name resolution, TCP, TLS or the proxy set-up: the connection never came up.
bool is_winhttp_connect_error(DWORD code);

// The proxy a request to `target` takes: the proxy environment variables first, read as libcurl
// reads them, else the system's settings (Unset). WinHTTP itself reads only the latter.
EnvProxy winhttp_proxy_for(const WinHttpTarget& target);

// The error of the WinHTTP call that just failed. A failure that left the thread's error unset
// still reads as one (ERROR_WINHTTP_INTERNAL_ERROR), so that no caller takes it for success.
DWORD winhttp_failure_code();

// Tests only: what open_winhttp_session calls in place of WinHttpOpen; nullptr restores it.
using WinHttpOpenFunction = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
void replace_winhttp_open_for_testing(WinHttpOpenFunction open);

// A session that sends through `proxy`. Wine honours a proxy only when the session is opened with
// it (it accepts WINHTTP_OPTION_PROXY and ignores it), so the choice is made per session, not per
// request. Unset takes the user's Internet Settings where the system offers them (Windows 8.1 on)
// and WinHTTP's own default (netsh) before. Empty on failure, with the error in winhttp_failure_code.
UniqueWinHttp open_winhttp_session(const std::wstring& agent, const EnvProxy& proxy, DWORD flags);

// A header's value (or, for WINHTTP_QUERY_RAW_HEADERS_CRLF, the whole head) as UTF-8; empty when
// the answer has none.
std::string winhttp_header_text(HINTERNET request, DWORD query);

}  // namespace korvel
