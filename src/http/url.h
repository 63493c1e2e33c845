// A small URL model for the portal and exchange addresses: split, path join, form encoding.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nimbrel::http {

struct parsedURL {
  std::string scheme;  // as written, without ":"
  std::string opaque;  // "scheme:opaque" forms such as host:port without "//"
  bool hasAuthority = false;
  std::string userInfo;  // raw, without "@"; empty when absent
  bool hasUserInfo = false;
  std::string host;       // raw host[:port], IPv6 in brackets
  std::string path;       // percent-encoded as in the source
  std::string rawQuery;   // without "?"
  bool hasQuery = false;  // "?" present, even with nothing after it
  std::string fragment;   // raw, without "#"
  bool hasFragment = false;

  // Reassembles the URL; the path is percent-encoded where a path needs it.
  std::string text() const;
};

// Failures read `parse "URL": reason`.
base::Result<parsedURL> parseURL(std::string_view raw);

// RFC 3986 reference resolution against an absolute URL with a host; the fragment is dropped
// (it never reaches a server). Fails as parseURL does.
base::Result<std::string> resolveURLReference(std::string_view baseURL, std::string_view reference);

// Joins with one "/" and cleans (repeated slashes, "." and "..").
std::string joinURLPath(std::string_view basePath, std::string_view elem);

// Form-encoded pairs in order of first appearance; a key keeps all its values in order.
using formValues = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Pairs that cannot be decoded (bad escapes, a ";") are dropped.
formValues parseQuery(std::string_view rawQuery);
// The first value of `key`, or "" when absent.
std::string firstQueryValue(const formValues& values, std::string_view key);
// Replaces every value of `key` by `value`, appending the key when new.
void setQueryValue(formValues& values, std::string_view key, std::string value);
// Keys in byte order, "k=v" joined by "&".
std::string encodeQuery(const formValues& values);

}  // namespace nimbrel::http
