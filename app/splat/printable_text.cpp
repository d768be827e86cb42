#include "app/splat/printable_text.h"

#include <vector>

namespace nimbrel::splat {

namespace {

constexpr std::size_t kKeptHead = 180;
constexpr std::size_t kKeptTail = 40;

void appendPrintable(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  } else {
    out += c;
  }
}

bool continuesCharacter(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) appendPrintable(out, c);
  return out;
}

std::string errorText(std::string_view message) {
  // Where each input byte starts in the escaped text, so a cut can fall only between whole
  // escapes and whole characters.
  std::string printable;
  std::vector<std::size_t> startOf;
  startOf.reserve(message.size() + 1);
  for (const char c : message) {
    startOf.push_back(printable.size());
    appendPrintable(printable, c);
  }
  startOf.push_back(printable.size());
  if (printable.size() <= kErrorTextLimit) return printable;

  std::size_t head = 0;  // input bytes kept at the start
  while (head < message.size() && startOf[head + 1] <= kKeptHead) ++head;
  while (head > 0 && continuesCharacter(message[head])) --head;
  std::size_t tail = message.size();  // first input byte kept at the end
  while (tail > head && printable.size() - startOf[tail - 1] <= kKeptTail) --tail;
  while (tail < message.size() && continuesCharacter(message[tail])) ++tail;
  return printable.substr(0, startOf[head]) + "\xE2\x80\xA6" + printable.substr(startOf[tail]);
}

}  // namespace nimbrel::splat
