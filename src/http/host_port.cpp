/*
 * Cuts an address at its last colon once the brackets and colons are known to be well placed, and
 * otherwise returns an error that quotes the whole address. Only the form is checked: host and
 * port may both be empty, and the port need not be a number.
 */
#include "http/host_port.h"

#include "base/format.h"

namespace nimbrel::http {
namespace {

base::Error addressError(std::string_view address, std::string_view why) {
  return base::errorf("address %s: %s", address, why);
}

}  // namespace

base::Result<hostPort> splitHostPort(std::string_view address) {
  constexpr std::string_view missingPort = "missing port in address";
  constexpr std::string_view tooManyColons = "too many colons in address";
  auto lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) {
    return std::unexpected(addressError(address, missingPort));
  }
  hostPort out;
  std::size_t noOpenFrom = 0, noCloseFrom = 0;
  // A colon was found, so the address has a first character to read.
  if (address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(addressError(address, "missing ']' in address"));
    }
    if (close + 1 == address.size()) return std::unexpected(addressError(address, missingPort));
    // In "[::1]:3000" the bracket closes at 4 and the last colon is at 5. In "[::1]:3000:1" the
    // last colon is at 10, and the ':' after the bracket selects the "too many colons" text; in
    // "[a]b:3000" the 'b' selects "missing port".
    if (close + 1 != lastColon) {
      return std::unexpected(
          addressError(address, address[close + 1] == ':' ? tooManyColons : missingPort));
    }
    out.host = std::string(address.substr(1, close - 1));
    // The leading pair is accounted for, so the searches for stray brackets start just past each
    // half of it.
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    out.host = std::string(address.substr(0, lastColon));
    if (out.host.find(':') != std::string::npos) {
      return std::unexpected(addressError(address, tooManyColons));
    }
  }
  if (address.find('[', noOpenFrom) != std::string_view::npos) {
    return std::unexpected(addressError(address, "unexpected '[' in address"));
  }
  if (address.find(']', noCloseFrom) != std::string_view::npos) {
    return std::unexpected(addressError(address, "unexpected ']' in address"));
  }
  out.port = std::string(address.substr(lastColon + 1));
  return out;
}

}  // namespace nimbrel::http
