/*
 * Builds a run's export folder and file names by filling placeholders in the configured templates.
 */
#include "orvane/core/program_options.h"

#include "orvane/core/types.h"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// The search resumes behind the inserted text, so a replacement that contains the token is not
// expanded again. The token must not be empty, since an empty one matches at every position and
// the loop would not end.
std::string replaceAll(std::string text, const std::string& token, const std::string& replacement) {
  for (size_t pos = text.find(token); pos != std::string::npos; pos = text.find(token, pos + replacement.size())) {
    text.replace(pos, token.size(), replacement);
  }
  return text;
}

}  // namespace

fs::path resolveExportPath(const ProgramOptions& options) {
  fs::path folder = replaceAll(options.process.exportPath, "{dataset}", datasetNameFromSource(options.datasetPath));
  // A relative folder lands beside the dataset, not in the working directory: out/garden for
  // /data/garden becomes /data/out/garden.
  if (!folder.has_root_directory()) folder = options.datasetPath.parent_path() / folder;
  return folder.lexically_normal();
}

std::string formatExportName(const std::string& nameTemplate, uint32_t iter, uint32_t total) {
  // Padding to the digits of the total makes names sort by iteration: 7 of 30000 gives 00007. A
  // longer number is kept whole.
  const size_t width = std::to_string(total).size();
  std::string number = std::to_string(iter);
  if (number.size() < width) number.insert(0, width - number.size(), '0');
  return replaceAll(nameTemplate, "{iter}", number);
}

}  // namespace orvane
