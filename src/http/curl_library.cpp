#include "http/curl_library.h"

#include "base/format.h"
#include "base/shared_library.h"

namespace nimbrel::http {
namespace {

base::Result<curlLibrary> openCurl() {
  auto library = base::sharedLibrary::open("libcurl.so.4");
  if (!library) return std::unexpected(library.error());
  curlLibrary api{};
  decltype(&::curl_global_init) globalInit = nullptr;
  for (auto status : {
           library->resolve(globalInit, "curl_global_init"),
           library->resolve(api.easy_init, "curl_easy_init"),
           library->resolve(api.easy_cleanup, "curl_easy_cleanup"),
           library->resolve(api.easy_setopt, "curl_easy_setopt"),
           library->resolve(api.easy_getinfo, "curl_easy_getinfo"),
           library->resolve(api.easy_perform, "curl_easy_perform"),
           library->resolve(api.easy_strerror, "curl_easy_strerror"),
           library->resolve(api.slist_append, "curl_slist_append"),
           library->resolve(api.slist_free_all, "curl_slist_free_all"),
           library->resolve(api.url, "curl_url"),
           library->resolve(api.url_cleanup, "curl_url_cleanup"),
           library->resolve(api.url_get, "curl_url_get"),
           library->resolve(api.url_set, "curl_url_set"),
           library->resolve(api.url_strerror, "curl_url_strerror"),
           library->resolve(api.free, "curl_free"),
           library->resolve(api.share_init, "curl_share_init"),
           library->resolve(api.share_setopt, "curl_share_setopt"),
       }) {
    if (!status) return std::unexpected(status.error());
  }
  // Not thread-safe, so it runs inside the one-time initialisation below.
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return base::fail("cannot initialise libcurl: %s", api.easy_strerror(rc));
  }
  return api;
}

}  // namespace

base::Result<const curlLibrary*> loadCurl() {
  // Threads that arrive during the first call wait here until openCurl has finished.
  static const base::Result<curlLibrary> loaded = openCurl();
  if (!loaded) return std::unexpected(loaded.error());
  // Points into the static above, so callers may keep the pointer but must not free it.
  return &*loaded;
}

}  // namespace nimbrel::http
