// COLMAP versions before 4 know the command lines under older option names. The lines are built
// for 4.x; for an older COLMAP they are mapped to the options its "COMMAND -h" text lists.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/colmap/colmap_locator.h"

namespace nimbrel::colmap {

struct ColmapHelpOption {
  bool hasDefault = false;  // the help shows "(=value)"
};

// The options ("--Group.name" or "--name") a command's help text lists.
std::map<std::string, ColmapHelpOption, std::less<>> colmapHelpOptions(std::string_view helpText);

// `arguments` (sub-command, then option and value pairs) mapped to the options `commandHelp`
// lists: an option it lists stays; "--FeatureExtraction.X" becomes "--SiftExtraction.X",
// "--FeatureMatching.X" and "--TwoViewGeometry.X" become "--SiftMatching.X" when that is listed;
// any other option is dropped with its value. Every listed "use_gpu" option not given is added
// with "0" (COLMAP 3.8 defaults to its OpenGL SIFT, which aborts without a display). Loop
// detection is switched off when no vocabulary tree is given and the help shows none by default
// (COLMAP 3.8 aborts after matching otherwise).
std::vector<std::string> mapColmapArgumentsToHelp(const std::vector<std::string>& arguments,
                                                  std::string_view commandHelp);

// Options the 4.x releases renamed among themselves: an option of the command lines that the
// command's help does not list, while it lists the other name, is passed under that name
// (4.1 calls the global mapper's "--GlobalMapper.ba_refine_sensor_from_rig"
// "--GlobalMapper.refine_sensor_from_rig"). Loop detection without a vocabulary tree is switched
// off when the help shows no default tree (a COLMAP built without downloads aborts otherwise).
// Everything else stays as it is.
std::vector<std::string> renameColmap4Options(const std::vector<std::string>& arguments,
                                              std::string_view commandHelp);
// Whether the list holds an option renameColmap4Options may change (only then is the command's
// help worth asking for).
bool mentionsRenamedColmap4Option(const std::vector<std::string>& arguments);

// What the installed COLMAP offers, asked once and remembered: its version and help texts.
class ColmapHelpCatalog {
 public:
  // Returns the help of COLMAP (no command) or of one command; its log files go to glogFolder.
  using Probe = std::function<std::optional<std::string>(
      const std::optional<std::string>& command, const std::filesystem::path& glogFolder)>;

  explicit ColmapHelpCatalog(Probe probe);
  // Probing the executable with probeColmapHelp.
  static std::shared_ptr<ColmapHelpCatalog> forExecutable(const std::filesystem::path& executable);

  std::optional<std::string> help(const std::optional<std::string>& command,
                                  const std::filesystem::path& glogFolder);
  std::optional<ColmapVersion> version(const std::filesystem::path& glogFolder);
  // Before 4.0 the command lines are mapped; an unknown version is taken as current.
  bool usesLegacyOptions(const std::filesystem::path& glogFolder);
  // rig_configurator is listed (4.x); without it 360 views are mapped as separate cameras.
  bool supportsRigs(const std::filesystem::path& glogFolder);
  // The arguments as this COLMAP takes them: mapped before 4.0 when the command's help is known;
  // for 4.x with the renames of renameColmap4Options, otherwise unchanged.
  std::vector<std::string> adaptedArguments(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& glogFolder);

 private:
  Probe probe_;
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>> cache_;  // "" is COLMAP's own help
};

}  // namespace nimbrel::colmap
