#pragma once
// libcurl, opened the first time the program makes a request or reads an
// address rather than when the program starts: with what it links (OpenSSL,
// GnuTLS, LDAP, SSH, RTMP and more) it is a good part of what the dynamic
// loader would otherwise do before the first window, and a start shows its
// first page long before it makes its first request.
#include <curl/curl.h>

#include "core/result.hpp"

namespace quorl::http::lib {

// The functions of libcurl this program calls, typed by its own header.
struct Curl {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
};

// The library, opened and initialised once for the whole process (from any
// thread); why not when it cannot be, every time it is asked.
Result<const Curl*> open();

// The handles' deleters: a handle exists only once open() has succeeded.
void easy_cleanup(CURL* handle);
void multi_cleanup(CURLM* handle);
void slist_free_all(curl_slist* list);
void url_cleanup(CURLU* handle);

}  // namespace quorl::http::lib
