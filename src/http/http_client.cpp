#include "http/http_client.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "http/curl_library.h"
#include "http/proxy_env.h"
#include "http/request_target.h"

namespace nimbrel::http {
namespace {

using clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;  // the first request and nine redirects

struct easyDeleter {
  const curlLibrary* curl;
  void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
struct listDeleter {
  const curlLibrary* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using easyHandle = std::unique_ptr<CURL, easyDeleter>;

// One cache of open connections for the whole process, so that the requests of a session (and
// every request a kept session's keeper sends) reuse their connection instead of opening one
// each. Transfers run on several threads, so the cache is locked; it lives as long as the
// process.
struct connectionCache {
  std::mutex locks[CURL_LOCK_DATA_LAST];
  CURLSH* handle = nullptr;
};

void lockCache(CURL*, curl_lock_data data, curl_lock_access, void* cache) {
  static_cast<connectionCache*>(cache)->locks[data].lock();
}

void unlockCache(CURL*, curl_lock_data data, void* cache) {
  static_cast<connectionCache*>(cache)->locks[data].unlock();
}

CURLSH* sharedConnections(const curlLibrary& curl) {
  static connectionCache* const cache = [&curl]() -> connectionCache* {
    auto* made = new connectionCache;
    made->handle = curl.share_init();
    if (made->handle == nullptr ||
        curl.share_setopt(made->handle, CURLSHOPT_LOCKFUNC, lockCache) != CURLSHE_OK ||
        curl.share_setopt(made->handle, CURLSHOPT_UNLOCKFUNC, unlockCache) != CURLSHE_OK ||
        curl.share_setopt(made->handle, CURLSHOPT_USERDATA, made) != CURLSHE_OK ||
        curl.share_setopt(made->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
      return nullptr;  // every transfer opens its own connection, as before
    }
    return made;
  }();
  return cache != nullptr ? cache->handle : nullptr;
}
using headerList = std::unique_ptr<curl_slist, listDeleter>;

struct bodySink {
  const curlLibrary* curl;
  CURL* handle;
  std::size_t limit;
  std::string body;
  bool reserved = false;
  bool overLimit = false;
  const HTTPBodyReader* reader = nullptr;
  HTTPResponse head;  // status and headers of the reply being received
  std::size_t streamed = 0;
  bool toReader = false;  // decided at the first piece of each reply
  bool stopped = false;
  bool followRedirects = true;
  const std::function<void(const HTTPResponse&)>* onHead = nullptr;
};

bool isFollowedRedirect(long status);

size_t takeHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  std::string_view line(data, size * count);
  // Every reply (interim and redirect ones too) starts with its status line.
  if (line.starts_with("HTTP/")) {
    sink->head.headers.clear();
    return line.size();
  }
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    sink->head.headers.emplace_back(base::trim(line.substr(0, colon)),
                                    base::trim(line.substr(colon + 1)));
  } else if (sink->onHead != nullptr && base::trim(line).empty()) {
    sink->curl->easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &sink->head.status);
    (*sink->onHead)(sink->head);
  }
  return line.size();
}

size_t streamBody(bodySink* sink, char* data, size_t bytes) {
  if (!sink->reserved) {
    sink->reserved = true;
    // takeHeader does not parse the status line, so the status is fetched here, before the reader
    // first sees head.
    sink->curl->easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &sink->head.status);
    sink->toReader = !(sink->followRedirects && isFollowedRedirect(sink->head.status) &&
                       sink->head.header("Location"));
  }
  // The body of a redirect about to be followed is reported as consumed but dropped. A redirect
  // status without Location is a final reply, so its body does go to the reader.
  if (!sink->toReader) return bytes;
  // streamed never exceeds limit, so the subtraction cannot wrap as a sum could. With a limit of
  // 1500 and 1000 streamed, a piece of 500 passes and one of 501 ends the transfer.
  if (bytes > sink->limit - sink->streamed) {
    sink->overLimit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->streamed += bytes;
  if (!(*sink->reader)(sink->head, std::string_view(data, bytes))) {
    sink->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// Filling a large buffer costs mostly page faults; huge pages cut their number 512-fold.
void preferHugePages(std::string& buffer) {
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  // Buffers under 8 MiB, four huge pages, are left alone.
  if (buffer.capacity() < 4 * huge) return;
  auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
  // The start rounds up and the end rounds down, so the advice covers only whole 2 MiB pages
  // inside the buffer: 9 MiB starting at 5 MiB gives the range 6 to 14 MiB. The call is a hint, so
  // its result is not needed.
  std::uintptr_t from = (start + huge - 1) & ~(huge - 1);
  std::uintptr_t to = (start + buffer.capacity()) & ~(huge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<bodySink*>(user);
  size_t bytes = size * count;
  if (sink->reader != nullptr) return streamBody(sink, data, bytes);
  if (!sink->reserved) {
    sink->reserved = true;
    curl_off_t length = -1;
    // The announced length is a lower bound of the decoded size (compression only shrinks it).
    if (sink->curl->easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0) {
      // The announced length comes from the server, so the cap bounds how much it can make this
      // reserve.
      sink->body.reserve(std::min(static_cast<std::size_t>(length), sink->limit));
      // Done between reserving and the first append, while the new pages are still untouched.
      preferHugePages(sink->body);
    }
  }
  // Pieces arrive already decoded, so the cap counts decoded bytes. A body of exactly limit bytes
  // is accepted.
  if (bytes > sink->limit - sink->body.size()) {
    sink->overLimit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Other 3xx statuses, such as 300 and 304, are returned to the caller as final replies.
bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  // 256 << 20 reads "256 MiB", while 1500, not being a whole number of MiB, reads "1500 bytes".
  if (bytes >= mib && bytes % mib == 0) return base::format("%d MiB", bytes / mib);
  return base::format("%d bytes", bytes);
}

const char* environmentValue(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

int checkAbandoned(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abandoned = static_cast<const std::atomic<bool>*>(user);
  // A non-zero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which sendHTTP reports as
  // "given up".
  return abandoned->load() ? 1 : 0;
}

// Settings that stay the same across the redirects of one call.
void setFixedOptions(const curlLibrary& curl, CURL* handle, char* errorBuffer, bodySink& sink) {
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  curl.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // sendHTTP follows redirects itself, since method, Authorization and proxy are decided afresh
  // for each hop.
  curl.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl.easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl.easy_setopt(handle, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl.easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendBody);
  curl.easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl.easy_setopt(handle, CURLOPT_HEADERFUNCTION, takeHeader);
  curl.easy_setopt(handle, CURLOPT_HEADERDATA, &sink);
  // libcurl has fixed default roots; SSL_CERT_FILE and SSL_CERT_DIR add to them as in OpenSSL.
  if (const char* file = environmentValue("SSL_CERT_FILE")) {
    curl.easy_setopt(handle, CURLOPT_CAINFO, file);
    curl.easy_setopt(handle, CURLOPT_PROXY_CAINFO, file);
  }
  if (const char* dir = environmentValue("SSL_CERT_DIR")) {
    curl.easy_setopt(handle, CURLOPT_CAPATH, dir);
    curl.easy_setopt(handle, CURLOPT_PROXY_CAPATH, dir);
  }
}

headerList buildHeaders(const curlLibrary& curl, const HTTPRequest& request,
                        bool withAuthorization) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (!withAuthorization && base::equalsIgnoreCaseASCII(name, "Authorization")) continue;
    list = curl.slist_append(list, (name + ": " + value).c_str());
  }
  // An empty Expect suppresses "Expect: 100-continue", which some servers never answer.
  list = curl.slist_append(list, "Expect:");
  return headerList(list, listDeleter{&curl});
}

// Both flags only ever go from true to false along a redirect chain.
struct hop {
  std::string url;
  requestTarget target;
  bool keepMethod = true;  // false: GET after a 301/302/303
  bool withAuthorization = true;
};

// "Post", "Delete": the method as a word, for messages.
std::string methodWord(std::string_view method) {
  std::string word = base::toLowerASCII(method);
  if (!word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
  return word;
}

}  // namespace

const HTTPClient& defaultHTTPClient() {
  static const HTTPClient client{std::chrono::seconds(30)};
  return client;
}

const HTTPClient& eventHTTPClient() {
  static const HTTPClient client{std::chrono::seconds(5)};
  return client;
}

base::HTTPFailure failureOf(const HTTPResponse& response, std::string body) {
  return base::HTTPFailure{
      .status = response.status, .headers = response.headers, .body = std::move(body)};
}

const std::string* HTTPResponse::header(std::string_view name) const {
  return base::findHeader(headers, name);
}

// Header text goes on the wire as it stands, so a line break in a value (say, a pasted
// token) would start a header of its own.
bool isValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // as unsigned they pass, so UTF-8 values are accepted.
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

bool isValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && c != ':';
  });
}

base::Result<HTTPResponse> postHTTP(const HTTPClient& client, const HTTPRequest& request) {
  return sendHTTP(client, request);
}

base::Result<HTTPResponse> sendHTTP(const HTTPClient& client, const HTTPRequest& request,
                                    const HTTPBodyReader& reader) {
  if (!client.extraHeaders.empty()) {
    HTTPRequest merged = request;
    for (const auto& [name, value] : client.extraHeaders) {
      std::erase_if(merged.headers,
                    [&](const auto& h) { return base::equalsIgnoreCaseASCII(h.first, name); });
      merged.headers.emplace_back(name, value);
    }
    HTTPClient plain = client;
    plain.extraHeaders.clear();
    return sendHTTP(plain, merged, reader);
  }
  const std::string word = methodWord(request.method);
  const bool post = request.method == "POST";
  auto failure = [&word](std::string_view url, const auto&... cause) {
    return base::fail("%s %q: %s", word, url, base::format(cause...));
  };
  // Marked so that a caller can tell the time limit from other failures.
  auto timedOut = [&word](std::string_view url, const auto&... cause) {
    return std::unexpected(
        base::Error(base::format("%s %q: %s", word, url, base::format(cause...)), ETIMEDOUT));
  };
  for (const auto& [name, value] : request.headers) {
    if (!isValidHeaderName(name)) return failure(request.url, "invalid header field name %q", name);
    // The value stays out of the message: it may be a credential.
    if (!isValidHeaderValue(value)) {
      return failure(request.url, "invalid header field value for %q", name);
    }
  }

  auto loaded = loadCurl();
  if (!loaded) return failure(request.url, "%s", loaded.error().message());
  const curlLibrary& curl = **loaded;
  auto target = parseRequestTarget(request.url);
  if (!target) return failure(request.url, "%s", target.error().message());
  hop current{request.url, std::move(*target)};

  easyHandle handle(curl.easy_init(), easyDeleter{&curl});
  if (!handle) return failure(request.url, "cannot create an HTTP transfer");
  if (CURLSH* shared = sharedConnections(curl))
    curl.easy_setopt(handle.get(), CURLOPT_SHARE, shared);
  char errorBuffer[CURL_ERROR_SIZE];
  bodySink sink{&curl, handle.get(), client.maxBodyBytes, {}};
  if (reader) sink.reader = &reader;
  sink.followRedirects = request.followRedirects;
  if (request.onHead) sink.onHead = &request.onHead;
  setFixedOptions(curl, handle.get(), errorBuffer, sink);
  if (request.abandoned != nullptr) {
    curl.easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, checkAbandoned);
    curl.easy_setopt(handle.get(), CURLOPT_XFERINFODATA, request.abandoned);
    curl.easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
  }

  // One deadline for the whole call, redirects included.
  const auto deadline = clock::now() + client.timeout;
  for (int requestCount = 1;; ++requestCount) {
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (remaining <= 0) {
      return timedOut(current.url, "time limit of %s exceeded", client.timeout);
    }
    CURL* h = handle.get();
    curl.easy_setopt(h, CURLOPT_URL, current.url.c_str());
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining));
    if (current.keepMethod && post) {
      curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else {
      curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl.easy_setopt(
          h, CURLOPT_CUSTOMREQUEST,
          current.keepMethod && request.method != "GET" ? request.method.c_str() : nullptr);
    }
    headerList headers = buildHeaders(curl, request, current.withAuthorization);
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    std::string proxy = proxyForTarget(current.target, environmentValue);
    curl.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl.easy_setopt(h, CURLOPT_NOPROXY, "");

    errorBuffer[0] = '\0';
    sink.body.clear();
    sink.reserved = false;
    sink.head = {};
    CURLcode rc = curl.easy_perform(h);
    long status = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (sink.overLimit) {
      return failure(current.url, "reply body exceeds the limit of %s",
                     sizeText(client.maxBodyBytes));
    }
    if (sink.stopped) return std::move(sink.head);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return failure(current.url, "given up");
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return timedOut(current.url, "time limit of %s exceeded while %s", client.timeout,
                      status == 0 ? "awaiting reply headers" : "reading the reply body");
    }
    if (rc != CURLE_OK) {
      return failure(current.url, "%s",
                     errorBuffer[0] != '\0' ? errorBuffer : curl.easy_strerror(rc));
    }

    char* location = nullptr;
    curl.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!request.followRedirects || !isFollowedRedirect(status) || location == nullptr ||
        *location == '\0') {
      return HTTPResponse{status, std::move(sink.body), std::move(sink.head.headers)};
    }
    std::string nextURL = location;
    if (requestCount == kMaxRequests) {
      return failure(nextURL, "stopped after %d redirects", kMaxRequests);
    }
    auto nextTarget = parseRequestTarget(nextURL);
    if (!nextTarget) return failure(nextURL, "%s", nextTarget.error().message());
    hop next{std::move(nextURL), std::move(*nextTarget)};
    next.keepMethod = current.keepMethod && (status == 307 || status == 308);
    // Once dropped, Authorization stays dropped, even if a later hop comes back.
    next.withAuthorization =
        current.withAuthorization &&
        (request.sameOriginAuthorization ? sameOrigin(current.target, next.target)
                                         : mayForwardAuthorization(current.target, next.target));
    current = std::move(next);
  }
}

}  // namespace nimbrel::http
