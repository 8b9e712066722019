#pragma once
// What the two libcurl bindings (the transport and the streaming GET) share: the owners of
// libcurl's handles and the reading of its error codes, so that both classify a failure alike.
// Only _linux sources include this header.

#include <curl/curl.h>

#include <memory>

namespace korvel {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The failures of name resolution, TCP or TLS: the connection never came up.
bool is_curl_connect_failure(CURLcode code);

}  // namespace korvel
