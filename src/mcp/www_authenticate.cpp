/*
 * Splits a WWW-Authenticate header into its challenges in one left-to-right pass and picks the
 * Bearer hints out of them. A comma separates both challenges and the parameters within one, so
 * the reader looks ahead: a token followed by "=" goes on with the current challenge, and a token
 * without it starts the next. findBearerChallenge goes through parseWWWAuthenticate, which runs a
 * fresh headerReader over the text. The reader's helpers share one byte position, and the first
 * syntax error ends the whole parse.
 */
#include "mcp/www_authenticate.h"

#include "base/format.h"
#include "base/text.h"

namespace nimbrel::mcp {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "=" is left out because it may only pad the end of a token68; readToken68 takes it in a separate
// step.
bool isToken68Char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~+/").find(c) != std::string_view::npos;
}

// Borrows the header text, which must outlive the reader; the challenges it returns own copies.
class headerReader {
 public:
  explicit headerReader(std::string_view text) : text_(text) {}

  base::Result<std::vector<authChallenge>> read() {
    std::vector<authChallenge> out;
    while (true) {
      skipSeparators();
      if (atEnd()) return out;
      std::string scheme = token();
      if (scheme.empty()) return failHere("an authentication scheme");
      authChallenge challenge{.scheme = std::move(scheme)};
      // Whatever stops the scheme must be a separator: Bearer"x" fails here at byte 6.
      if (!atEnd() && peek() != ',' && !isSpace(peek())) return failHere("a space or \",\"");
      skipSpaces();
      if (auto status = readChallengeBody(challenge); !status)
        return std::unexpected(status.error());
      out.push_back(std::move(challenge));
    }
  }

 private:
  // After the scheme: a token68, or parameters until the next challenge starts.
  base::Status readChallengeBody(authChallenge& challenge) {
    if (atEnd() || peek() == ',') {
      if (!startsParamAfterComma()) return {};
    } else if (readToken68(challenge)) {
      return {};
    }
    while (true) {
      skipSpaces();
      if (atEnd()) return {};
      if (peek() == ',') {
        // Returns with the comma unread; read() skips it and takes the next token as a scheme.
        if (!startsParamAfterComma()) return {};
        skipSeparators();
      }
      std::string name = token();
      if (name.empty()) return failHere("a parameter name");
      skipSpaces();
      if (atEnd() || peek() != '=') return failHere("\"=\"");
      ++pos_;
      skipSpaces();
      auto value = paramValue();
      if (!value) return std::unexpected(value.error());
      challenge.params.emplace_back(base::toLowerASCII(name), std::move(*value));
      skipSpaces();
      if (!atEnd() && peek() != ',') return failHere("\",\"");
    }
  }

  // At a comma (or the end): whether a parameter of the same challenge follows, rather than
  // the next challenge's scheme.
  bool startsParamAfterComma() const {
    std::size_t at = pos_;
    while (at < text_.size() && (text_[at] == ',' || isSpace(text_[at]))) ++at;
    std::size_t start = at;
    while (at < text_.size() && isTokenChar(text_[at])) ++at;
    if (at == start) return false;
    while (at < text_.size() && isSpace(text_[at])) ++at;
    return at < text_.size() && text_[at] == '=';
  }

  // Tries a token68 and leaves the position alone unless it reaches a comma or the end. "abc+/=="
  // passes; "realm=x" stops at the x and is then read as a parameter.
  bool readToken68(authChallenge& challenge) {
    std::size_t at = pos_;
    while (at < text_.size() && isToken68Char(text_[at])) ++at;
    if (at == pos_) return false;
    while (at < text_.size() && text_[at] == '=') ++at;
    std::size_t end = at;
    while (at < text_.size() && isSpace(text_[at])) ++at;
    if (at < text_.size() && text_[at] != ',') return false;
    challenge.token68 = std::string(text_.substr(pos_, end - pos_));
    pos_ = at;
    return true;
  }

  base::Result<std::string> paramValue() {
    if (atEnd() || peek() != '"') {
      std::string value = token();
      if (value.empty()) return failHere("a parameter value");
      return value;
    }
    // The opening quote's offset is kept because an unterminated string is reported there, not at
    // the end.
    std::size_t open = pos_++;
    std::string value;
    while (!atEnd()) {
      char c = text_[pos_++];
      if (c == '"') return value;
      if (c == '\\') {
        if (atEnd()) break;
        c = text_[pos_++];
      }
      auto b = static_cast<unsigned char>(c);
      // The check comes after unescaping, so a backslash cannot bring in a control character.
      // Where char is signed, the cast keeps bytes from 0x80 up from comparing as negative; they
      // pass.
      if ((b < 0x20 && c != '\t') || b == 0x7F) {
        --pos_;
        return failHere("a visible character in a quoted string");
      }
      value += c;
    }
    return base::fail("unterminated quoted string at byte %d", open);
  }

  std::string token() {
    std::size_t start = pos_;
    while (!atEnd() && isTokenChar(peek())) ++pos_;
    return std::string(text_.substr(start, pos_ - start));
  }

  std::unexpected<base::Error> failHere(std::string_view expected) const {
    return base::fail("expected %s at byte %d of the WWW-Authenticate header", expected, pos_);
  }

  static bool isSpace(char c) { return c == ' ' || c == '\t'; }
  void skipSpaces() {
    while (!atEnd() && isSpace(peek())) ++pos_;
  }
  void skipSeparators() {
    while (!atEnd() && (peek() == ',' || isSpace(peek()))) ++pos_;
  }
  bool atEnd() const { return pos_ >= text_.size(); }
  // Does no bounds check: call atEnd() first.
  char peek() const { return text_[pos_]; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The match is exact, so a name with capitals finds nothing. The pointer leads into params and
// lasts only as long as that vector is unchanged.
const std::string* authChallenge::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

base::Result<std::vector<authChallenge>> parseWWWAuthenticate(std::string_view header) {
  return headerReader(header).read();
}

std::optional<bearerChallenge> findBearerChallenge(std::string_view header) {
  auto challenges = parseWWWAuthenticate(header);
  // An error anywhere in the header discards even a Bearer challenge read before it.
  if (!challenges) return std::nullopt;
  for (const authChallenge& challenge : *challenges) {
    if (!base::equalsIgnoreCaseASCII(challenge.scheme, "Bearer")) continue;
    // An absent parameter and an empty one both come out as "".
    auto value = [&](std::string_view name) {
      const std::string* found = challenge.param(name);
      return found != nullptr ? *found : std::string();
    };
    return bearerChallenge{
        .resourceMetadata = value("resource_metadata"),
        .scope = value("scope"),
        .error = value("error"),
        .errorDescription = value("error_description"),
    };
  }
  return std::nullopt;
}

}  // namespace nimbrel::mcp
