// Beast's parser reads the head: it takes any method token and any target, and, being header
// only, is built with our sanitizer flags. It is stopped at the end of the head so a body is
// never awaited.
#include "auth/callback_http.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "auth/callback_encoding.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbrel::auth {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// Copies the method, the target and one header into the requestHead that head points to. Beast
// requires the remaining callbacks; the two for body data claim the full length as consumed and
// keep nothing.
struct requestHeadReader::parser final : http::basic_parser<true> {
  // Must be set before the first put, because the callbacks write through it unchecked; the
  // requestHeadReader constructor does so.
  requestHead* head = nullptr;
  bool sawAcceptEncoding = false;

  parser() {
    // Without eager parsing, put returns at the end of the head instead of running on into a body.
    // A head beyond kHeadLimit, 8192 bytes, makes put fail, and feed then answers bad.
    eager(false);
    header_limit(kHeadLimit);
  }

  static constexpr std::uint32_t kHeadLimit = 8192;

 private:
  void on_request_impl(http::verb, string_view method, string_view target, int,
                       error_code&) override {
    head->method.assign(method.data(), method.size());
    head->target.assign(target.data(), target.size());
  }
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field name, string_view, string_view value, error_code&) override {
    // Just the first Accept-Encoding line counts. A flag records it instead of a test for an empty
    // string, so a first line with an empty value still shuts out a second one.
    if (name == http::field::accept_encoding && !sawAcceptEncoding) {
      sawAcceptEncoding = true;
      head->acceptEncoding.assign(value.data(), value.size());
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

requestHeadReader::requestHeadReader() : parser_(std::make_unique<parser>()) {
  parser_->head = &head_;
}

// Defined here because unique_ptr needs the complete parser type to delete it, and that type is
// defined in this source file.
requestHeadReader::~requestHeadReader() = default;

// Takes the request in pieces of any size. After "GET /callback HTTP/1.1\r\n" it answers needMore,
// and once the blank line has arrived it answers done. Further calls after that leave the head as
// it is.
requestHeadReader::progress requestHeadReader::feed(std::string_view bytes) {
  if (parser_->is_header_done()) return progress::done;
  // The bytes are collected because the parser is shown the head from its beginning on each call.
  pending_.append(bytes);
  // The parser takes nothing until the whole head is there; it then takes just the head.
  error_code ec;
  parser_->put(boost::asio::const_buffer(pending_.data(), pending_.size()), ec);
  if (ec == http::error::need_more) {
    return progress::needMore;
  }
  if (ec) return progress::bad;
  return parser_->is_header_done() ? progress::done : progress::needMore;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%2F" as 2 * 16 + 15 = 47, a slash. A plus sign stays a plus sign, since this is path
// decoding and not form decoding. One broken escape rejects the whole text.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: in "ab%2" the percent sign is at 2 and 2 + 2 reaches the size of 4,
    // so it is refused, while "%41" just fits.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's own increment steps past the percent sign.
    i += 2;
  }
  return out;
}

// Another status gets an empty phrase, which HTTP/1.1 allows as long as the space after the number
// stays.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    default:
      return "";
  }
}

}  // namespace

// Cuts the target apart before decoding, so an escaped "%3F" ends up as a question mark inside the
// path and does not start a query. The query is returned still encoded, for the caller to decode.
std::optional<requestTarget> splitRequestTarget(std::string_view target) {
  if (!target.starts_with('/')) {
    // Absolute form: the scheme and authority say nothing the listener does not already know.
    auto colon = target.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme = base::toLowerASCII(target.substr(0, colon));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    auto rest = target.substr(colon + 3);
    auto pathAt = rest.find_first_of("/?#");
    if (pathAt == std::string_view::npos) return requestTarget{"/", ""};
    if (rest[pathAt] != '/') return splitRequestTarget("/" + std::string(rest.substr(pathAt)));
    target = rest.substr(pathAt);
  }
  // The fragment goes first, so a question mark behind the "#" is not taken for the start of a
  // query.
  auto end = target.find('#');
  if (end != std::string_view::npos) target = target.substr(0, end);
  requestTarget out;
  auto q = target.find('?');
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  // Without a question mark q is npos, and substr then yields the whole target.
  auto path = percentDecode(target.substr(0, q));
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

std::string formatResponse(const requestHead& request, int status, std::string_view contentType,
                           std::string_view body) {
  bool headOnly = request.method == "HEAD";
  contentCoding coding = chooseContentCoding(request.acceptEncoding);
  std::optional<std::string> encoded = encodeContent(coding, body);
  // Falling back to identity here keeps the header and the body in step: the plain body is sent
  // and Content-Encoding is left out below.
  if (!encoded) coding = contentCoding::identity;
  std::string content = encoded ? std::move(*encoded) : std::string(body);
  std::string out = base::format("HTTP/1.1 %d %s\r\n", status, reasonPhrase(status));
  // Header names in byte order, as these answers have always been written.
  if (headOnly) out += "Accept-Ranges: bytes\r\n";
  out += "Connection: close\r\n";
  if (coding != contentCoding::identity) {
    out += base::format("Content-Encoding: %s\r\n", contentCodingName(coding));
  }
  // Measured after compression, because the length must count the bytes actually sent. A HEAD
  // answer states the length its GET would have, though the body is left off.
  out += base::format("Content-Length: %d\r\n", content.size());
  out += base::format("Content-Type: %s\r\n\r\n", contentType);
  if (!headOnly) out += content;
  return out;
}

// A fixed text that needs no requestHead, so it can answer input from which no head could be
// parsed.
std::string_view badRequestResponse() {
  return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace nimbrel::auth
