// Our own parser rather than libcurl's URL API, whose rules users would see change: curl
// accepts bad escapes such as %zz, resolves "..", refuses host:port without a scheme, relative
// references and spaces, words port errors its own way and drops an empty query.
#include "http/url.h"

#include <algorithm>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbrel::http {
namespace {

// These tests compare against ASCII ranges, so the result does not depend on the locale and bytes
// from 0x80 up are neither letters nor digits.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked the character with isHex, because whatever is not a digit or a
// lower-case letter falls through to the upper-case formula. 'b' gives 98 - 97 + 10 = 11.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Taking an unsigned char keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative char
// would index outside the table. A space (0x20) becomes "%20".
void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexDigits[c >> 4]);
  out.push_back(kHexDigits[c & 15]);
}

// The offending escape ("%zz", or what is left of it), when `text` has a malformed one.
std::optional<std::string> badEscape(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      i += 2;
      continue;
    }
    // substr stops at the end of the text, so a cut-off escape is reported as far as it goes:
    // "50%" yields "%" and "a%4" yields "%4".
    return std::string(text.substr(i, 3));
  }
  return std::nullopt;
}

bool isValidHostChar(char c) {
  // Bytes of non-ASCII names pass unexamined, so a character reported as invalid by checkHost is a
  // single ASCII one. '%' can be in the list below because checkHost has already rejected
  // malformed escapes.
  if (static_cast<unsigned char>(c) >= 0x80 || isUnreserved(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

// Expects the colon to be included. A lone ":" passes, since there is then nothing after it to
// test, and the number has no upper limit here.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigit);
}

// Why the host is unusable, or nullopt.
std::optional<std::string> checkHost(std::string_view host) {
  std::string_view colonPort;
  if (!host.empty() && host[0] == '[') {
    // Colons inside the brackets belong to the address, so the port is looked for only after the
    // last ']'. For "[::1]:443" that is index 4, which leaves ":443"; "[::1]x" leaves "x", which
    // is refused as a port.
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    colonPort = host.substr(close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    colonPort = host.substr(colon);
  }
  if (!validOptionalPort(colonPort)) return base::format("invalid port %q after host", colonPort);
  if (auto bad = badEscape(host)) return base::format("invalid URL escape %q", *bad);
  for (char c : host) {
    if (!isValidHostChar(c)) {
      return base::format("invalid character %q in host name", std::string_view(&c, 1));
    }
  }
  return std::nullopt;
}

// Decodes one form-encoded key or value; a single bad escape rejects the whole text, which makes
// parseQuery drop the pair.
std::optional<std::string> queryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
      // "%2B" gives 2 * 16 + 11 = 43, a literal '+'. It is not turned into a space, because the
      // '+' test looks only at undecoded characters.
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Keeps valid escapes and the characters a path may carry as they are.
std::string escapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    // '%' is kept so that escapes already in the path are not encoded twice, which relies on
    // parseURL having refused malformed ones. '?' and '#' are missing from the list: written raw
    // they would start a query or fragment.
    bool keep =
        isUnreserved(c) || std::string_view("%/:@!$&'()*+,;=").find(c) != std::string_view::npos;
    if (keep) {
      out.push_back(c);
    } else {
      appendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Cuts the slash along with the segment: "/a/b" becomes "/a", and "/a" becomes empty. With no
// slash left everything goes, so surplus ".." segments stop at the root.
void dropLastSegment(std::string& out) {
  auto slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      // Removes "/.." but leaves the second slash to open the next segment. With "/a/b/../c", the
      // output is "/a/b" when "/../c" is reached; it shrinks to "/a", and "/c" is then appended to
      // give "/a/c".
      in.remove_prefix(3);
      dropLastSegment(out);
    } else if (in == "/..") {
      in = "/";
      dropLastSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 to skip the segment's own leading slash; from 0 it would find that
      // slash, move nothing and loop for ever.
      std::size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

}  // namespace

base::Result<parsedURL> parseURL(std::string_view raw) {
  auto failure = [&](std::string_view reason) {
    return std::unexpected(base::errorf("parse %q: %s", raw, reason));
  };
  // Runs before any splitting, so it covers every component, including the query, which gets no
  // other check. Without the cast, bytes from 0x80 up would be negative where char is signed and
  // be refused as control characters.
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return failure("invalid control character in URL");
    }
  }

  parsedURL url;
  std::string_view rest = raw;
  // The fragment comes off first, because a '?', ':' or '/' after the '#' is plain fragment text.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    url.hasFragment = true;
    rest = rest.substr(0, hash);
    if (auto bad = badEscape(url.fragment)) {
      return failure(base::format("invalid URL escape %q", *bad));
    }
  }

  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return failure("missing protocol scheme");
      url.scheme = std::string(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    url.hasQuery = true;
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    auto colon = rest.find(':');
    // With no slash, find returns npos, which is larger than a real colon position, so the colon
    // is refused. "a/b:c" passes because its colon comes after the first slash.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return failure("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    // The last '@' separates the two parts, so "a@b@h" has the user info "a@b" and the host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.userInfo = std::string(authority.substr(0, at));
      url.hasUserInfo = true;
      host = authority.substr(at + 1);
      if (auto bad = badEscape(url.userInfo)) {
        return failure(base::format("invalid URL escape %q", *bad));
      }
    }
    if (auto why = checkHost(host)) return failure(*why);
    url.hasAuthority = true;
    url.host = std::string(host);
  }

  if (auto bad = badEscape(rest)) return failure(base::format("invalid URL escape %q", *bad));
  url.path = std::string(rest);
  return url;
}

std::string parsedURL::text() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // An opaque part replaces authority and path; parseURL never fills both.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (hasAuthority) {
      out += "//";
      if (hasUserInfo) out += userInfo + "@";
      out += host;
    }
    std::string escaped = escapePath(path);
    // Paths that parseURL finds after a host are empty or start with a slash. This covers a path
    // assigned later: host "h" with path "a" gives "h/a" rather than "ha".
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += "/";
    out += escaped;
  }
  // The flag preserves a bare "?", and the second test lets a caller set rawQuery without touching
  // the flag.
  if (hasQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

base::Result<std::string> resolveURLReference(std::string_view baseURL,
                                              std::string_view reference) {
  auto base = parseURL(baseURL);
  if (!base) return std::unexpected(base.error());
  if (base->scheme.empty() || !base->hasAuthority) {
    return base::fail("parse %q: not an absolute URL with a host", baseURL);
  }
  auto ref = parseURL(reference);
  if (!ref) return std::unexpected(ref.error());

  // Starting from a copy of the reference carries over its query and opaque part; the branches
  // below fill in only what it lacks.
  parsedURL target = *ref;
  target.hasFragment = false;
  target.fragment.clear();
  if (!ref->scheme.empty() || ref->hasAuthority) {
    if (ref->scheme.empty()) target.scheme = base->scheme;
    target.path = removeDotSegments(ref->path);
    return target.text();
  }
  target.scheme = base->scheme;
  target.hasAuthority = true;
  target.hasUserInfo = base->hasUserInfo;
  target.userInfo = base->userInfo;
  target.host = base->host;
  // An empty path keeps the base path as it is, and the base query too unless the reference has a
  // "?". So "?" alone clears the query, while "" gives the base without its fragment.
  if (ref->path.empty()) {
    target.path = base->path;
    if (!ref->hasQuery) {
      target.hasQuery = base->hasQuery;
      target.rawQuery = base->rawQuery;
    }
  } else if (ref->path.starts_with('/')) {
    target.path = removeDotSegments(ref->path);
  } else {
    // Merged with the base path up to its last "/" (RFC 3986 section 5.2.3).
    std::string merged = base->path.empty() ? "/" : base->path.substr(0, base->path.rfind('/') + 1);
    // For the base path "/a/b" and the reference "../c", merged is "/a/", the text cleaned is
    // "/a/../c", and the result is "/c".
    target.path = removeDotSegments(merged + ref->path);
  }
  return target.text();
}

// Slashes on either side need no care from the caller: "/a/" and "/x" make "/a///x", whose run of
// slashes cleanPath collapses.
std::string joinURLPath(std::string_view basePath, std::string_view elem) {
  std::string joined(basePath);
  joined += "/";
  joined += elem;
  return base::cleanPath(joined);
}

formValues parseQuery(std::string_view rawQuery) {
  formValues values;
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Tested before decoding, so an escaped semicolon (%3B) is accepted as data.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits: "a=b=c" has the value "b=c", and "a" alone has an empty value.
    auto eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) continue;
    // Keys are compared after decoding and each gets one entry, so "a=1&b=2&a=3" yields a with 1
    // and 3, then b with 2.
    auto it = std::find_if(values.begin(), values.end(),
                           [&](const auto& entry) { return entry.first == *key; });
    if (it == values.end()) {
      values.emplace_back(std::move(*key), std::vector<std::string>{std::move(*value)});
    } else {
      it->second.push_back(std::move(*value));
    }
  }
  return values;
}

// The result does not tell a missing key from one whose first value is empty.
std::string firstQueryValue(const formValues& values, std::string_view key) {
  for (const auto& [k, vs] : values) {
    if (k == key && !vs.empty()) return vs.front();
  }
  return "";
}

// An existing key keeps its position. Only the first matching entry is changed, which is enough
// for lists from parseQuery, where keys are unique.
void setQueryValue(formValues& values, std::string_view key, std::string value) {
  for (auto& [k, vs] : values) {
    if (k == key) {
      vs = {std::move(value)};
      return;
    }
  }
  values.emplace_back(std::string(key), std::vector<std::string>{std::move(value)});
}

std::string encodeQuery(const formValues& values) {
  // Sorting pointers leaves the caller's list in its order and copies no strings; the stable sort
  // keeps entries with equal keys in their given order.
  std::vector<const std::pair<std::string, std::vector<std::string>>*> sorted;
  for (const auto& entry : values) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* entry : sorted) {
    std::string key = base::queryEscape(entry->first);
    for (const auto& value : entry->second) {
      // A written pair contains at least "=", so out is empty only before the first one, even when
      // key and value are both empty.
      if (!out.empty()) out += "&";
      out += key + "=" + base::queryEscape(value);
    }
  }
  return out;
}

}  // namespace nimbrel::http
