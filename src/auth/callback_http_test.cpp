/*
 * Tests the steps a callback request goes through: bytes become a request head, the head's target
 * is split into path and query, and a response is formatted from the head. Tables of cases drive
 * the larger tests, and the head reader gets each stream both whole and in single bytes.
 * Compressed answers are unpacked by small zlib and Brotli helpers and compared with the page that
 * went in, while their expected length comes from running encodeContent on the same page.
 */
#include "auth/callback_http.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "auth/callback_encoding.h"

namespace nimbrel::auth {
namespace {

using progress = requestHeadReader::progress;

// A head is done at its blank line, so the POST cases that announce a body without sending it must
// still finish. Method and target are compared only after done, which is why the needMore and bad
// rows leave them empty.
TEST(RequestHeadReader, AnyMethodAndTargetAndNoWaitForABody) {
  struct {
    const char* name;
    std::string bytes;
    progress want;
    const char* method;
    const char* target;
  } cases[] = {
      {"browser", "GET /callback?state=s HTTP/1.1\r\nHost: h\r\n\r\n", progress::done, "GET",
       "/callback?state=s"},
      {"uncommon method", "PROPFIND /callback HTTP/1.1\r\n\r\n", progress::done, "PROPFIND",
       "/callback"},
      {"any token", "FOO / HTTP/1.1\r\n\r\n", progress::done, "FOO", "/"},
      {"absolute form", "GET http://127.0.0.1:1/callback?a=b HTTP/1.1\r\n\r\n", progress::done,
       "GET", "http://127.0.0.1:1/callback?a=b"},
      {"body announced, not sent", "POST /callback HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
       progress::done, "POST", "/callback"},
      {"chunked body not sent", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       progress::done, "POST", "/c"},
      {"no length", "POST /callback HTTP/1.1\r\n\r\n", progress::done, "POST", "/callback"},
      {"HTTP/1.0", "GET /x HTTP/1.0\r\n\r\n", progress::done, "GET", "/x"},
      {"head incomplete", "GET /callback HTTP/1.1\r\nHost: h\r\n", progress::needMore, "", ""},
      {"not HTTP", "GARBAGE\r\n\r\n", progress::bad, "", ""},
      {"bad method char", "G(T / HTTP/1.1\r\n\r\n", progress::bad, "", ""},
      {"head too large", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", progress::bad, "",
       ""},
  };
  for (const auto& c : cases) {
    // Whole, and a byte at a time as a slow client sends it.
    for (bool byteWise : {false, true}) {
      // The reader keeps state from one feed to the next, so each pass needs a new one.
      requestHeadReader reader;
      progress got = progress::needMore;
      if (byteWise) {
        for (char ch : c.bytes) {
          // The view covers a loop variable that is gone after this round, so the reader has to
          // copy any byte it still needs.
          got = reader.feed(std::string_view(&ch, 1));
          // The first verdict ends the feeding; the incomplete head instead runs out of bytes
          // while still at needMore.
          if (got != progress::needMore) break;
        }
      } else {
        got = reader.feed(c.bytes);
      }
      ASSERT_EQ(got, c.want) << c.name << (byteWise ? " (byte-wise)" : "");
      if (got != progress::done) continue;
      EXPECT_EQ(reader.head().method, c.method) << c.name;
      EXPECT_EQ(reader.head().target, c.target) << c.name;
    }
  }
}

// Field names match without regard to case, so the lower-case line counts as the first and "gzip"
// wins over the later "br".
TEST(RequestHeadReader, FirstAcceptEncodingCounts) {
  requestHeadReader reader;
  ASSERT_EQ(reader.feed("GET / HTTP/1.1\r\naccept-encoding: gzip\r\nAccept-Encoding: br\r\n\r\n"),
            progress::done);
  EXPECT_EQ(reader.head().acceptEncoding, "gzip");
}

// The fragment is cut off and the path decoded: "/callback%2F" becomes "/callback/", which is not
// the same path as "/callback". An absolute form without a path yields "/".
TEST(SplitRequestTarget, Forms) {
  struct {
    const char* target;
    const char* path;  // nullptr: refused
    const char* query;
  } cases[] = {
      {"/callback?state=s&code=c", "/callback", "state=s&code=c"},
      {"/callback", "/callback", ""},
      {"/callback?a=b#frag", "/callback", "a=b"},
      {"/%63allback?x", "/callback", "x"},
      {"/callback%2F", "/callback/", ""},
      {"http://127.0.0.1:4000/callback?state=s", "/callback", "state=s"},
      {"HTTPS://host/callback", "/callback", ""},
      {"http://host?state=s", "/", "state=s"},
      {"http://host", "/", ""},
      {"*", nullptr, nullptr},
      {"127.0.0.1:4000", nullptr, nullptr},
      {"ftp://host/callback", nullptr, nullptr},
      {"/bad%zzescape", nullptr, nullptr},
      {"/cut%6", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = splitRequestTarget(c.target);
    if (c.path == nullptr) {
      EXPECT_FALSE(got) << c.target;
      continue;
    }
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(got->path, c.path) << c.target;
    EXPECT_EQ(got->query, c.query) << c.target;
  }
}

requestHead headFor(std::string method, std::string acceptEncoding = "") {
  return requestHead{std::move(method), "/callback", std::move(acceptEncoding)};
}

TEST(FormatResponse, PlainAndHeadAnswers) {
  EXPECT_EQ(formatResponse(headFor("GET"), 400, "text/html; charset=utf-8", "<p>x</p>"),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 8\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\n<p>x</p>");
  // A HEAD answer still states the length of the body it leaves out: "404 page not found" and its
  // newline make 19 bytes.
  EXPECT_EQ(
      formatResponse(headFor("HEAD"), 404, "text/plain; charset=utf-8", "404 page not found\n"),
      "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nConnection: close\r\n"
      "Content-Length: 19\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  // Only the exact method name HEAD drops the body.
  EXPECT_TRUE(formatResponse(headFor("head"), 200, "text/html", "page").ends_with("\r\n\r\npage"));
}

std::string gunzip(const std::string& data) {
  z_stream strm{};
  // 31 is 15 for a 32 KiB window plus 16 for the gzip wrapper, so a zlib or raw deflate stream is
  // refused.
  inflateInit2(&strm, 31);
  std::string out(1 << 16, '\0');
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  strm.avail_in = static_cast<uInt>(data.size());
  strm.next_out = reinterpret_cast<Bytef*>(out.data());
  strm.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH ends in Z_STREAM_END only if the whole output fits the 64 KiB buffer and the gzip
  // checksum and length match; anything else is reported as "<corrupt>", which never equals a
  // page.
  int rc = inflate(&strm, Z_FINISH);
  out.resize(strm.total_out);
  inflateEnd(&strm);
  return rc == Z_STREAM_END ? out : "<corrupt>";
}

std::string unbrotli(const std::string& data) {
  std::string out(1 << 16, '\0');
  // Holds the buffer's capacity going in and the decoded length coming out.
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()),
                                    &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return rc == BROTLI_DECODER_RESULT_SUCCESS ? out : "<corrupt>";
}

// Browsers announce compression; the answer is compressed the way they have always received it.
TEST(FormatResponse, CompressesAsTheFirstAcceptEncodingAsks) {
  const std::string page = "<!doctype html><p>" + std::string(300, 'z') + "</p>";
  // "br" is chosen over "gzip" although it is listed later, and "x-gzip" is answered as "gzip".
  // Coding names are matched by exact case, so "GZIP" gets no compression.
  struct {
    const char* acceptEncoding;
    const char* coding;  // "" for none
  } cases[] = {
      {"gzip, deflate, br, zstd", "br"},
      {"gzip, deflate", "gzip"},
      {"x-gzip", "gzip"},
      {"GZIP", ""},
      {"deflate", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "HEAD"}) {
      std::string got =
          formatResponse(headFor(method, c.acceptEncoding), 200, "text/html; charset=utf-8", page);
      auto split = got.find("\r\n\r\n");
      ASSERT_NE(split, std::string::npos);
      // Two bytes of the blank line stay with the headers so that the last one keeps its line end
      // and the searches below can match up to it; the body starts four bytes on.
      std::string headers = got.substr(0, split + 2), body = got.substr(split + 4);
      std::string coding = c.coding;
      std::string encoded = coding.empty()   ? page
                            : coding == "br" ? *encodeContent(contentCoding::brotli, page)
                                             : *encodeContent(contentCoding::gzip, page);
      EXPECT_EQ(headers.find("Content-Encoding: " + coding + "\r\n") != std::string::npos,
                !coding.empty())
          << c.acceptEncoding;
      // Checked before the HEAD case leaves the loop, because HEAD has to state the encoded size
      // that GET would send.
      EXPECT_NE(headers.find("Content-Length: " + std::to_string(encoded.size()) + "\r\n"),
                std::string::npos)
          << c.acceptEncoding << " " << method;
      if (std::string(method) == "HEAD") {
        EXPECT_EQ(body, "");
        continue;
      }
      std::string decoded = coding.empty() ? body : coding == "br" ? unbrotli(body) : gunzip(body);
      EXPECT_EQ(decoded, page) << c.acceptEncoding;
    }
  }
}

}  // namespace
}  // namespace nimbrel::auth
