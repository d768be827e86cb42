// Number and path formats of the trainer's output lines, and their inverses for the parent that
// reads the lines back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// General format, 6 significant digits ("%g"); non-finite values as inf, -inf, nan.
std::string formatFloat(float value);

// The text with JSON string escapes: '"' and '\' behind a backslash, \n, \r and \t, every other
// control byte as \u00XX. A parent reads the output line by line, so a line break inside a name
// must never reach the stream raw. Other bytes pass unchanged.
std::string escapeJsonText(std::string_view text);

// A double-quoted path with JSON string escapes (reads back as a JSON string literal).
std::string quotePath(std::string_view path);
std::string quotePath(const std::filesystem::path& path);

// The float a formatFloat text stands for, read whole in the C locale's number form; none for
// anything else (blanks, a '+', trailing characters). Every float formatFloat writes with at most 6
// significant digits reads back as itself.
std::optional<float> parseFloat(std::string_view text);

// The longest text from outside (a path, a name from a dataset file, an option value) that a
// message quotes whole, in bytes.
inline constexpr std::size_t kMessageTextLimit = 240;

// Text from outside as an error or warning line shows it: every control byte but the line feed
// and DEL as "\xNN", and a text longer than kMessageTextLimit kept to its start and its last
// bytes around "…", never splitting an escape or a UTF-8 character. A damaged dataset can hand
// over a name of any length, and a line of megabytes helps nobody.
std::string messageText(std::string_view text);
std::string messageText(const std::filesystem::path& path);
inline std::string messageText(const std::string& text) { return messageText(std::string_view(text)); }
inline std::string messageText(const char* text) { return messageText(std::string_view(text)); }

// A whole message as main prints it: each of its lines, when longer than lineLimit bytes, cut as
// messageText cuts (the line feeds that separate them kept). The last guard against a text from
// outside that reached a message uncut.
std::string boundedMessage(std::string_view message, std::size_t lineLimit = 1024);

// Appends the UTF-8 form of one code point (below 0x110000, not a surrogate).
void appendUtf8(std::string& out, uint32_t code);

// The text of a JSON string body (without its quotes): every JSON escape decoded, \uXXXX (and
// surrogate pairs) to UTF-8, other bytes unchanged. None when an escape is malformed or a quote or
// control byte stands unescaped.
std::optional<std::string> unescapeJsonText(std::string_view text);

}  // namespace orvane
