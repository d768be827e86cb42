#include "app/trainer-runner/lenient_lines.h"

namespace nimbrel::trainer {
namespace {

// White space and digits as the C locale has them: the ASCII characters only.
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A forward-only walk: every step either takes characters or fails, never goes back.
struct Walk {
  std::string_view text;
  std::size_t at = 0;

  bool word(std::string_view expected) {
    if (text.substr(at).substr(0, expected.size()) != expected) return false;
    at += expected.size();
    return true;
  }
  template <typename Predicate>
  std::string_view run(Predicate predicate) {
    const std::size_t start = at;
    while (at < text.size() && predicate(text[at])) ++at;
    return text.substr(start, at - start);
  }
  bool blanks() { return !run(isBlank).empty(); }
  std::optional<std::string_view> digits() {
    const auto found = run(isDigit);
    if (found.empty()) return std::nullopt;
    return found;
  }
};

// The first place from which `match` succeeds, trying each place where `lead` stands in turn.
template <typename Match>
std::optional<std::string_view> firstMatch(std::string_view line, std::string_view lead, Match match) {
  for (auto at = line.find(lead); at != std::string_view::npos; at = line.find(lead, at + 1)) {
    Walk walk{line, at + lead.size()};
    if (auto found = match(walk)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LenientIterationLine> matchLenientIterationLine(std::string_view line) {
  Walk walk{line};
  LenientIterationLine out;
  if (!walk.word("Iter") || !walk.blanks()) return std::nullopt;
  const auto iteration = walk.digits();
  if (!iteration) return std::nullopt;
  out.iteration = *iteration;
  if (!walk.word(":")) {
    if (!walk.blanks() || !walk.word("(LOD") || !walk.blanks() || !walk.digits() ||
        !walk.word("/") || !walk.digits() || !walk.word(")") || !walk.word(":")) {
      return std::nullopt;
    }
  }
  if (!walk.blanks() || !walk.word("loss")) return std::nullopt;
  const auto lossBlanks = walk.run(isBlank);
  if (lossBlanks.empty()) return std::nullopt;
  // The loss is everything up to the first comma, and one character at least: with nothing
  // before the comma, the last blank is the loss (the pattern's blanks give it up).
  const auto comma = line.find(',', walk.at);
  if (comma == std::string_view::npos) return std::nullopt;
  if (comma == walk.at) {
    if (lossBlanks.size() < 2) return std::nullopt;
    out.loss = line.substr(walk.at - 1, 1);
  } else {
    out.loss = line.substr(walk.at, comma - walk.at);
  }
  walk.at = comma + 1;
  if (!walk.blanks() || !walk.word("visible") || !walk.blanks() || !walk.digits() ||
      !walk.word(",") || !walk.blanks() || !walk.word("splats") || !walk.blanks()) {
    return std::nullopt;
  }
  const auto splats = walk.digits();
  if (!splats || !walk.word(",") || !walk.blanks() || !walk.word("elapsed") || !walk.blanks()) {
    return std::nullopt;
  }
  out.splats = *splats;
  out.elapsed = walk.run([](char c) { return isDigit(c) || c == '.'; });
  if (out.elapsed.empty() || !walk.word("s")) return std::nullopt;
  return out;
}

std::optional<std::string_view> matchLenientColmapPoints(std::string_view line) {
  return firstMatch(line, "Using COLMAP points for initialization (",
                    [](Walk& walk) -> std::optional<std::string_view> {
                      const auto points = walk.digits();
                      if (!points || !walk.word(" points)")) return std::nullopt;
                      return points;
                    });
}

std::optional<std::string_view> matchLenientInitializedSplats(std::string_view line) {
  return firstMatch(line, "Initialized", [](Walk& walk) -> std::optional<std::string_view> {
    if (!walk.blanks()) return std::nullopt;
    const auto splats = walk.digits();
    if (!splats || !walk.blanks() || !walk.word("splats")) return std::nullopt;
    return splats;
  });
}

}  // namespace nimbrel::trainer
