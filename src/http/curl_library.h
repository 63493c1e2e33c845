// libcurl's functions, loaded from libcurl.so.4 on the first HTTP request: libcurl pulls in
// TLS, Kerberos, LDAP and more, which a command that sends nothing should not pay to load.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace nimbrel::http {

struct curlLibrary {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
};

// Loads and initialises libcurl once; every later call returns the same table, or the same
// failure.
base::Result<const curlLibrary*> loadCurl();

}  // namespace nimbrel::http
