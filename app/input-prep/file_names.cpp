#include "app/input-prep/file_names.h"

#include <QChar>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/records/image_geometry.h"

namespace nimbrel::inputprep {

namespace fs = std::filesystem;

namespace {

// One decoded character: a Unicode scalar, or none for a byte that starts no valid UTF-8
// sequence (it is consumed alone).
struct Scalar {
  std::optional<char32_t> value;
  std::size_t length = 1;
};

Scalar decodeScalar(const std::string& text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t first = byte(at);
  if (first < 0x80) return {first, 1};
  std::size_t length = (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3 : (first & 0xF8) == 0xF0 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {};
  char32_t value = first & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {};
    value = value << 6 | (byte(at + i) & 0x3F);
  }
  static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {};
  }
  return {value, length};
}

bool isAlphanumeric(char32_t scalar) {
  switch (QChar::category(scalar)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
      return true;
    default:
      return false;
  }
}

bool existsAt(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

std::string numbered(const std::string& base, int n) {
  return n == 0 ? base : base + "-" + std::to_string(n);
}

std::string withExtension(const std::string& name, const std::string& extension) {
  return extension.empty() ? name : name + "." + extension;
}

// A name cut into runs of digits and runs of anything else.
struct Piece {
  bool digits = false;
  std::string text;
};

std::vector<Piece> naturalPieces(const std::string& name) {
  std::vector<Piece> pieces;
  for (char c : name) {
    bool digit = c >= '0' && c <= '9';
    if (pieces.empty() || pieces.back().digits != digit) pieces.push_back({digit, {}});
    pieces.back().text += c;
  }
  return pieces;
}

int compareNumbers(const std::string& left, const std::string& right) {
  std::size_t l = left.find_first_not_of('0'), r = right.find_first_not_of('0');
  std::string a = l == std::string::npos ? "" : left.substr(l);
  std::string b = r == std::string::npos ? "" : right.substr(r);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compareFolded(const std::string& left, const std::string& right) {
  int order = QString::compare(QString::fromUtf8(left.data(), static_cast<qsizetype>(left.size())),
                               QString::fromUtf8(right.data(), static_cast<qsizetype>(right.size())),
                               Qt::CaseInsensitive);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

std::string sanitizedFileStem(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    Scalar scalar = decodeScalar(text, at);
    bool keep = scalar.value && (*scalar.value == '-' || *scalar.value == '_' ||
                                 isAlphanumeric(*scalar.value));
    out += keep ? text.substr(at, scalar.length) : std::string("_");
    at += scalar.length;
  }
  std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "media";
  std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::string lowercased(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

fs::path makeFreshFolder(const fs::path& parent, const std::string& base) {
  for (int n = 0;; ++n) {
    fs::path candidate = parent / numbered(base, n);
    if (existsAt(candidate)) continue;
    fs::create_directories(parent);
    // Another writer may have taken the name since it was tested: then try the next one.
    if (fs::create_directory(candidate)) return candidate;
  }
}

fs::path uniqueDestinationURL(const fs::path& folder, const std::string& stem,
                              const std::string& extension) {
  std::string safeStem = sanitizedFileStem(stem);
  std::string safeExtension = lowercased(extension);
  for (int n = 0;; ++n) {
    fs::path candidate = folder / withExtension(numbered(safeStem, n), safeExtension);
    if (!existsAt(candidate)) return candidate;
  }
}

std::string flatStagedFileName(const fs::path& imageURL, const fs::path& baseFolder,
                               std::set<std::string>& usedNames) {
  std::string relative = records::relativePathForFile(imageURL, baseFolder);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > start) pieces.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  if (pieces.empty()) pieces.push_back(imageURL.filename().string());
  std::string fileName = pieces.back();
  pieces.pop_back();
  std::size_t dot = fileName.rfind('.');
  std::string stem = dot == std::string::npos ? fileName : fileName.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : lowercased(fileName.substr(dot + 1));
  pieces.push_back(stem);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += "__";
    joined += sanitizedFileStem(pieces[i]);
  }
  for (int n = 0;; ++n) {
    std::string candidate = withExtension(numbered(joined, n), extension);
    if (usedNames.insert(candidate).second) return candidate;
  }
}

bool naturalFileNameLess(const std::string& left, const std::string& right) {
  std::vector<Piece> a = naturalPieces(left), b = naturalPieces(right);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // A run of digits against other text is decided by their first characters, so the order
    // stays transitive.
    int order = a[i].digits && b[i].digits ? compareNumbers(a[i].text, b[i].text)
                                           : compareFolded(a[i].text, b[i].text);
    if (order != 0) return order < 0;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return left < right;
}

}  // namespace nimbrel::inputprep
