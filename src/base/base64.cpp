/*
 * Turns bytes into base64 text and back. Both encoders share one routine and differ in the
 * alphabet and in padding; the decoder gathers letters into groups of four, each worth three
 * bytes. Both directions finish an incomplete last group after their main loop.
 */
#include "base/base64.h"

namespace nimbrel::base {
namespace {

std::string encode(std::string_view bytes, const char (&alphabet)[65], bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Through unsigned char, so a byte such as 0xFB shifts in as 251 and not as a negative number.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One or two bytes remain, the missing ones counting as zero bits. For "f" (0x66) v is 0x660000,
  // giving sextets 25 and 32, "Zg", then "==" when padded.
  if (std::size_t left = bytes.size() - i; left > 0) {
    unsigned v = byte(i) << 16;
    if (left == 2) v |= byte(i + 1) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (left == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(3 - left, '=');
  }
  return out;
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  unsigned bits = 0;
  int held = 0;     // letters in `bits`, 0-3
  int padding = 0;  // '=' seen; only more padding or line breaks may follow
  std::size_t letters = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = sextet(c);
    if (v < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    ++letters;
    if (++held == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xFF));
      out.push_back(static_cast<char>((bits >> 8) & 0xFF));
      out.push_back(static_cast<char>(bits & 0xFF));
      bits = 0;
      held = 0;
    }
  }
  // One letter alone carries 6 bits, less than a byte.
  if (held == 1) return std::nullopt;
  // Once present, padding must complete a group: "Zg=" has 2 + 1 = 3 characters and is refused.
  if (padding > 0 && (padding > 2 || (letters + padding) % 4 != 0)) return std::nullopt;
  // Two letters hold 12 bits, so the low 4 are dropped: "Zg" gives 25 * 64 + 32 = 1632, and 1632
  // >> 4 is 102, "f".
  if (held == 2) out.push_back(static_cast<char>((bits >> 4) & 0xFF));
  if (held == 3) {
    out.push_back(static_cast<char>((bits >> 10) & 0xFF));
    out.push_back(static_cast<char>((bits >> 2) & 0xFF));
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return encode(bytes, kAlphabet, true);
}

std::string base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return encode(bytes, kAlphabet, false);
}

}  // namespace nimbrel::base
