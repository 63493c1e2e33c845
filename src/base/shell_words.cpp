/*
 * Scans the text once, byte by byte, building the current word and pushing it when a separator or
 * the end is reached. Quotes and backslashes add to the same word, so adjacent pieces join.
 */
#include "base/shell_words.h"

#include "base/format.h"

namespace nimbrel::base {
namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

Result<std::vector<std::string>> splitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;  // '' and "" make a word even when empty
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (isSeparator(c)) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is emptied before the next word.
      word.clear();
      inWord = false;
      continue;
    }
    if (c == '\\') {
      if (i == text.size()) return fail("trailing backslash in --stdio value");
      char next = text[i++];
      // inWord stays as it was: a continuation between blanks makes no empty word.
      if (next == '\n') continue;  // a line continuation joins the two lines
      word += next;
      inWord = true;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      std::size_t end = text.find('\'', i);
      if (end == std::string_view::npos) return fail("unterminated single quote in --stdio value");
      word.append(text.substr(i, end - i));
      i = end + 1;
      continue;
    }
    if (c == '"') {
      bool closed = false;
      while (i < text.size()) {
        char d = text[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        // Before any other character the backslash is kept, and that character is read on the next
        // round: "a\nb" with a literal n stays four characters.
        if (d == '\\' && i < text.size()) {
          char next = text[i];
          if (next == '$' || next == '`' || next == '"' || next == '\\') {
            word += next;
            ++i;
            continue;
          }
          if (next == '\n') {
            ++i;
            continue;
          }
        }
        word += d;
      }
      if (!closed) return fail("unterminated double quote in --stdio value");
      continue;
    }
    word += c;
  }
  if (inWord) words.push_back(std::move(word));
  if (words.empty()) return fail("--stdio needs a command");
  return words;
}

}  // namespace nimbrel::base
