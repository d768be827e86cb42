#include "app/base/natural_order.h"

#include <vector>

#include "app/base/unicode_text.h"

namespace nimbrel::base {
namespace {

// A name cut into runs of digits and runs of anything else.
struct Piece {
  bool digits = false;
  std::string_view text;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<Piece> naturalPieces(std::string_view name) {
  std::vector<Piece> pieces;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= name.size(); ++i) {
    if (i == name.size() || isDigit(name[i]) != isDigit(name[start])) {
      pieces.push_back({isDigit(name[start]), name.substr(start, i - start)});
      start = i;
    }
  }
  return pieces;
}

int compareNumbers(std::string_view left, std::string_view right) {
  const std::size_t l = left.find_first_not_of('0'), r = right.find_first_not_of('0');
  const std::string_view a = l == std::string_view::npos ? "" : left.substr(l);
  const std::string_view b = r == std::string_view::npos ? "" : right.substr(r);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

bool naturalNameLess(std::string_view left, std::string_view right) {
  const std::vector<Piece> a = naturalPieces(left), b = naturalPieces(right);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // A run of digits against other text is decided by their first characters, so the order
    // stays transitive.
    const int order = a[i].digits && b[i].digits ? compareNumbers(a[i].text, b[i].text)
                                                 : compareIgnoringCase(a[i].text, b[i].text);
    if (order != 0) return order < 0;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return left < right;
}

}  // namespace nimbrel::base
