#include "app/records/file_paths.h"

#include <cstdio>

namespace nimbrel::records {

namespace fs = std::filesystem;

fs::path standardizedPath(const fs::path& path) {
  fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

std::string urlPathText(const fs::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {

// Characters a URL path may carry unescaped (unreserved, sub-delimiters, ":", "@" and "/").
bool isPathCharacter(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string fileURLText(const fs::path& path) {
  std::string out = "file://";
  // Made absolute but not normalised, so a record reads back exactly as it was written.
  fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  for (unsigned char c : absolute.string()) {
    if (isPathCharacter(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", c);
      out += buffer;
    }
  }
  return out;
}

std::optional<fs::path> pathFromFileURLText(const std::string& text) {
  static const std::string scheme = "file://";
  if (text.size() < scheme.size()) return std::nullopt;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  std::string rest = text.substr(scheme.size());
  if (rest.rfind("localhost/", 0) == 0) rest = rest.substr(9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '%') {
      if (i + 2 >= rest.size()) return std::nullopt;
      int high = hexValue(rest[i + 1]);
      int low = hexValue(rest[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      int value = high * 16 + low;
      if (value == 0) return std::nullopt;
      decoded.push_back(static_cast<char>(value));
      i += 2;
    } else if (c == '?' || c == '#' || c <= 0x20 || c == 0x7f) {
      // A query, a fragment or a raw space or control byte is not part of a file URL this
      // system writes; refusing it keeps a path from being silently cut short.
      return std::nullopt;
    } else {
      decoded.push_back(static_cast<char>(c));
    }
  }
  return fs::path(decoded);
}

}  // namespace nimbrel::records
