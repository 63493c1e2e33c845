#include "auth/callback_encoding.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <memory>

namespace nimbrel::auth {
namespace {

// Each encoder gets the body as one streamed chunk with default settings and a 16 KiB output
// window, which yields the very bytes browsers have always been sent.
constexpr std::size_t kOutWindow = 16384;

std::string gzipEncode(std::string_view body) {
  z_stream strm{};
  if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::string(body);
  }
  std::string out;
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  strm.avail_in = static_cast<uInt>(body.size());
  std::array<char, kOutWindow> buf{};
  do {
    strm.next_out = reinterpret_cast<Bytef*>(buf.data());
    strm.avail_out = static_cast<uInt>(buf.size());
    deflate(&strm, Z_FINISH);
    out.append(buf.data(), buf.size() - strm.avail_out);
  } while (strm.avail_out == 0);
  deflateEnd(&strm);
  return out;
}

std::string brotliEncode(std::string_view body) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> state(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), BrotliEncoderDestroyInstance);
  if (!state) return std::string(body);
  std::string out;
  std::array<std::uint8_t, kOutWindow> buf{};
  auto* next_in = reinterpret_cast<const std::uint8_t*>(body.data());
  std::size_t avail_in = body.size();
  while (!BrotliEncoderIsFinished(state.get())) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    if (!BrotliEncoderCompressStream(state.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in,
                                     &avail_out, &next_out, nullptr)) {
      return std::string(body);
    }
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  }
  return out;
}

}  // namespace

contentCoding chooseContentCoding(std::string_view acceptEncoding) {
  // Substring matches, not token parsing: "x-gzip" and "gzip;q=0" count as gzip.
  if (acceptEncoding.find("br") != std::string_view::npos) return contentCoding::brotli;
  if (acceptEncoding.find("gzip") != std::string_view::npos) return contentCoding::gzip;
  return contentCoding::identity;
}

std::string_view contentCodingName(contentCoding coding) {
  switch (coding) {
    case contentCoding::gzip:
      return "gzip";
    case contentCoding::brotli:
      return "br";
    case contentCoding::identity:
      break;
  }
  return "";
}

std::string encodeContent(contentCoding coding, std::string_view body) {
  switch (coding) {
    case contentCoding::gzip:
      return gzipEncode(body);
    case contentCoding::brotli:
      return brotliEncode(body);
    case contentCoding::identity:
      break;
  }
  return std::string(body);
}

}  // namespace nimbrel::auth
