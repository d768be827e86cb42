// Text taken from a file (a property type, an encoding name, an entry name) goes into one-line
// error messages: control characters and DEL in it would split the line or drive the terminal,
// and a damaged file can hand over a name or a line of any length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel::splat {

// The text with every byte below 0x20 and 0x7F written as "\xNN" (two lower-case hex digits);
// every other byte, UTF-8 included, is kept. Text without such bytes comes back unchanged.
std::string printableText(std::string_view text);

// The longest error text, in bytes, that errorText passes whole.
inline constexpr std::size_t kErrorTextLimit = 240;

// printableText of a reader's error message, kept to about kErrorTextLimit bytes: a longer one
// keeps its start and its last bytes (where a closing quote or the element's name sits) around
// "…". No cut splits an escape or a UTF-8 character. Every reader's error factory goes through it.
std::string errorText(std::string_view message);

}  // namespace nimbrel::splat
