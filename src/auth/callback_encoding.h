// Compression of the callback server's answers, the way browsers have been getting them: brotli
// when the first Accept-Encoding value mentions "br", else gzip when it mentions "gzip".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::auth {

enum class contentCoding { identity, gzip, brotli };

contentCoding chooseContentCoding(std::string_view acceptEncoding);
// The token for the Content-Encoding header; "" for identity.
std::string_view contentCodingName(contentCoding coding);
// Nothing when the coding's library cannot be loaded or fails: the answer then goes out
// uncompressed, never labelled with a coding it does not have.
std::optional<std::string> encodeContent(contentCoding coding, std::string_view body);

}  // namespace nimbrel::auth
