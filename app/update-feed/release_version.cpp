/*
 * Turns version text into a comparable form and orders two such forms. The parser trims the text,
 * cuts off build metadata, splits the rest at the first dash and checks each dotted part. Numbers
 * stay decimal strings, and the comparison relies on the parser having stripped their leading
 * zeros.
 */
#include "app/update-feed/release_version.h"

#include <algorithm>

namespace nimbrel::updatefeed {
namespace {

// A feed's text is outside input: a version longer than this is no version, so a component can
// never grow without bound.
constexpr std::size_t kMaxVersionLength = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentifierCharacter(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// False for an empty part, which is how "1..2" and a lone "v" are refused.
bool isNumeric(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

// Nothing but zeros finds no first digit and becomes "0", so "000" gives "0" and "002" gives "2".
std::string withoutLeadingZeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Gives at least one part and keeps empty ones: "1.2." becomes "1", "2" and "". The parts are
// views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool areIdentifiers(const std::vector<std::string_view>& parts) {
  return std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), isIdentifierCharacter);
  });
}

// Right only without leading zeros: then the longer number is the larger ("10" after "9"), and at
// equal length text order is number order.
std::strong_ordering compareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Numeric identifiers before alphanumeric ones; numbers by value, the rest in ASCII order.
std::strong_ordering compareIdentifiers(const std::string& a, const std::string& b) {
  const bool aNumeric = isNumeric(a);
  const bool bNumeric = isNumeric(b);
  // Pre-release identifiers are stored as written, so zeros are stripped here; "01" and "1"
  // compare equal.
  if (aNumeric && bNumeric) return compareNumbers(withoutLeadingZeros(a), withoutLeadingZeros(b));
  if (aNumeric != bNumeric) return aNumeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<ReleaseVersion> parseReleaseVersion(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > kMaxVersionLength) return std::nullopt;
  if (text.front() == 'v' || text.front() == 'V') text.remove_prefix(1);

  // Build metadata goes first because it may hold a dash: in "1.0.0+a-b" the dash starts no
  // pre-release. It is checked, then dropped.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!areIdentifiers(split(text.substr(plus + 1), '.'))) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view core = text;
  std::string_view preRelease;
  // Only the first dash splits, so "1.0.0-rc-1" has the single identifier "rc-1".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    core = text.substr(0, dash);
    preRelease = text.substr(dash + 1);
  }

  const std::vector<std::string_view> numbers = split(core, '.');
  // The limit of three also keeps the loop below inside the components array.
  if (numbers.size() > 3 || !std::all_of(numbers.begin(), numbers.end(), isNumeric)) return std::nullopt;
  ReleaseVersion version;
  std::string* components[] = {&version.major, &version.minor, &version.patch};
  // Components the text leaves out keep their default "0", so "1.2" reads as 1.2.0.
  for (std::size_t i = 0; i < numbers.size(); ++i) *components[i] = withoutLeadingZeros(numbers[i]);

  // Asks for the dash, not for text after it: "1.2.3-" then yields one empty identifier and is
  // refused.
  if (dash != std::string_view::npos) {
    const std::vector<std::string_view> identifiers = split(preRelease, '.');
    if (!areIdentifiers(identifiers)) return std::nullopt;
    for (std::string_view identifier : identifiers) version.preRelease.emplace_back(identifier);
  }
  return version;
}

std::strong_ordering compareReleaseVersions(const ReleaseVersion& a, const ReleaseVersion& b) {
  for (auto component : {&ReleaseVersion::major, &ReleaseVersion::minor, &ReleaseVersion::patch}) {
    if (const auto order = compareNumbers(a.*component, b.*component); order != 0) return order;
  }
  // A pre-release comes before the release it leads to.
  if (a.isPreRelease() != b.isPreRelease()) {
    return a.isPreRelease() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  const std::size_t common = std::min(a.preRelease.size(), b.preRelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compareIdentifiers(a.preRelease[i], b.preRelease[i]); order != 0) return order;
  }
  // All shared identifiers are equal, so the longer list is later: "beta" before "beta.2".
  return a.preRelease.size() <=> b.preRelease.size();
}

}  // namespace nimbrel::updatefeed
