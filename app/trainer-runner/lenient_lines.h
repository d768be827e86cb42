// The lenient forms of the trainer's progress lines, for lines its own printer would not write
// exactly so. Each is matched in one walk over the line: a backtracking regular expression
// recurses once per character and overflows the stack on one long line, and the line comes from
// another process.
#pragma once

#include <optional>
#include <string_view>

namespace nimbrel::trainer {

// "Iter N[ (LOD a/b)]: loss L, visible V, splats S, elapsed Es" at the start of the line, blanks
// between the words one or more white-space characters: the iteration, the loss text (up to the
// first comma), the splats and the elapsed seconds (digits and dots), as they stand.
struct LenientIterationLine {
  std::string_view iteration;
  std::string_view loss;
  std::string_view splats;
  std::string_view elapsed;
};
std::optional<LenientIterationLine> matchLenientIterationLine(std::string_view line);

// The digits of the first "Using COLMAP points for initialization (N points)" in the line.
std::optional<std::string_view> matchLenientColmapPoints(std::string_view line);

// The digits of the first "Initialized N splats" in the line, blanks as above.
std::optional<std::string_view> matchLenientInitializedSplats(std::string_view line);

}  // namespace nimbrel::trainer
