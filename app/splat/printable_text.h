// Text taken from a file (a property type, an encoding name, an entry name) goes into one-line
// error messages: control characters and DEL in it would split the line or drive the terminal.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::splat {

// The text with every byte below 0x20 and 0x7F written as "\xNN" (two lower-case hex digits);
// every other byte, UTF-8 included, is kept. Text without such bytes comes back unchanged.
std::string printableText(std::string_view text);

}  // namespace nimbrel::splat
