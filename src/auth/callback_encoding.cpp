/*
 * Compresses a whole response body in memory with zlib or brotli, both looked up at run time
 * instead of being linked. The caller picks a coding from the request's Accept-Encoding text,
 * passes it to encodeContent, and labels the answer with contentCodingName. Each encoder first
 * asks its loader for a table of function pointers, which is filled on first use and shared by
 * later calls. An empty optional means the coding could not be applied, and the caller must then
 * drop the label along with the coding.
 */
#include "auth/callback_encoding.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/shared_library.h"

namespace nimbrel::auth {
namespace {

// Opened on the first compressed answer: only a login's callback server compresses anything.
struct zlibLibrary {
  // The name ends in an underscore because zlib's deflateInit2 is a macro around this function,
  // and only the real symbol can be resolved from the library.
  decltype(&::deflateInit2_) deflateInit2_;
  decltype(&::deflate) deflate;
  decltype(&::deflateEnd) deflateEnd;
};

struct brotliLibrary {
  decltype(&::BrotliEncoderCreateInstance) createInstance;
  decltype(&::BrotliEncoderDestroyInstance) destroyInstance;
  decltype(&::BrotliEncoderCompressStream) compressStream;
  decltype(&::BrotliEncoderIsFinished) isFinished;
};

// The library's functions once `fill` has resolved them all, or nothing.
template <class API, class Fill>
std::optional<API> openEncoder(const char* soname, Fill fill) {
  auto library = base::sharedLibrary::open(soname);
  API api{};
  if (!library || !fill(*library, api)) return std::nullopt;
  return api;
}

const zlibLibrary* loadZlib() {
  // A function-local static is initialised once, even with several threads calling. A failed load
  // is remembered as well, so a missing library is not searched for again on each answer. The
  // returned pointer stays valid because it points into the static.
  static const auto loaded =
      openEncoder<zlibLibrary>("libz.so.1", [](const auto& library, zlibLibrary& api) {
        return library.resolve(api.deflateInit2_, "deflateInit2_") &&
               library.resolve(api.deflate, "deflate") &&
               library.resolve(api.deflateEnd, "deflateEnd");
      });
  return loaded ? &*loaded : nullptr;
}

const brotliLibrary* loadBrotli() {
  static const auto loaded =
      openEncoder<brotliLibrary>("libbrotlienc.so.1", [](const auto& library, brotliLibrary& api) {
        return library.resolve(api.createInstance, "BrotliEncoderCreateInstance") &&
               library.resolve(api.destroyInstance, "BrotliEncoderDestroyInstance") &&
               library.resolve(api.compressStream, "BrotliEncoderCompressStream") &&
               library.resolve(api.isFinished, "BrotliEncoderIsFinished");
      });
  return loaded ? &*loaded : nullptr;
}

// Each encoder gets the body as one streamed chunk with default settings and a 16 KiB output
// window, which yields the very bytes browsers have always been sent.
constexpr std::size_t kOutWindow = 16384;

std::optional<std::string> gzipEncode(std::string_view body) {
  const zlibLibrary* z = loadZlib();
  if (z == nullptr) return std::nullopt;
  z_stream strm{};
  // The 31 is 15 + 16: zlib's largest window, plus the flag that asks for a gzip header and
  // trailer instead of the zlib ones. The version and struct size are what the macro would have
  // passed; zlib checks them against its own.
  if (z->deflateInit2_(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY,
                       ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
    return std::nullopt;
  }
  std::string out;
  // zlib declares next_in without const, but deflate only reads from it.
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  strm.avail_in = static_cast<uInt>(body.size());
  std::array<char, kOutWindow> buf{};
  // A full window means more output may be waiting, and spare room means the stream has ended.
  // 40000 compressed bytes come out as 16384, 16384 and 7232, and the third round stops the loop.
  do {
    strm.next_out = reinterpret_cast<Bytef*>(buf.data());
    strm.avail_out = static_cast<uInt>(buf.size());
    z->deflate(&strm, Z_FINISH);
    out.append(buf.data(), buf.size() - strm.avail_out);
  } while (strm.avail_out == 0);
  z->deflateEnd(&strm);
  return out;
}

std::optional<std::string> brotliEncode(std::string_view body) {
  const brotliLibrary* br = loadBrotli();
  if (br == nullptr) return std::nullopt;
  // The deleter is the pointer resolved from the library, so the encoder is also freed on the
  // early return inside the loop.
  std::unique_ptr<BrotliEncoderState, decltype(br->destroyInstance)> state(
      br->createInstance(nullptr, nullptr, nullptr), br->destroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, kOutWindow> buf{};
  auto* next_in = reinterpret_cast<const std::uint8_t*>(body.data());
  std::size_t avail_in = body.size();
  // compressStream advances next_in and avail_in itself, so both live outside the loop, while the
  // output window starts afresh each round. Asking isFinished first means even an empty body gets
  // a valid, non-empty stream.
  while (!br->isFinished(state.get())) {
    std::uint8_t* next_out = buf.data();
    std::size_t avail_out = buf.size();
    if (!br->compressStream(state.get(), BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                            &next_out, nullptr)) {
      return std::nullopt;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - avail_out);
  }
  return out;
}

}  // namespace

// Brotli is tested first and wins whatever the order in the header: "gzip, br" gives brotli.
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

std::optional<std::string> encodeContent(contentCoding coding, std::string_view body) {
  switch (coding) {
    case contentCoding::gzip:
      return gzipEncode(body);
    case contentCoding::brotli:
      return brotliEncode(body);
    case contentCoding::identity:
      break;
  }
  // Identity cannot fail; it returns a copy of the body.
  return std::string(body);
}

}  // namespace nimbrel::auth
