#include "app/colmap/colmap_options.h"

#include <array>
#include <utility>

namespace nimbrel::colmap {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> legacyGroups{{
    {"--FeatureExtraction.", "--SiftExtraction."},
    {"--FeatureMatching.", "--SiftMatching."},
    {"--TwoViewGeometry.", "--SiftMatching."},
}};

// (name in the command lines, name in a later 4.x release)
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> colmap4Renames{{
    {"--GlobalMapper.ba_refine_sensor_from_rig", "--GlobalMapper.refine_sensor_from_rig"},
}};

constexpr std::string_view loopDetection = "--SequentialMatching.loop_detection";
constexpr std::string_view vocabTree = "--SequentialMatching.vocab_tree_path";

std::size_t optionAt(const std::vector<std::string>& arguments, std::string_view option) {
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    if (arguments[i] == option) return i;
  }
  return 0;
}

bool loopDetectionWithoutTree(const std::vector<std::string>& arguments) {
  const auto at = optionAt(arguments, loopDetection);
  return at && at + 1 < arguments.size() && arguments[at + 1] != "0" && !optionAt(arguments, vocabTree);
}

// A COLMAP without a default vocabulary tree (3.8; a 4.x built without downloads) aborts when
// loop detection is asked for without one.
void switchOffLoopDetectionWithoutTree(
    std::vector<std::string>& arguments,
    const std::map<std::string, ColmapHelpOption, std::less<>>& known) {
  if (!loopDetectionWithoutTree(arguments)) return;
  const auto tree = known.find(vocabTree);
  if (tree == known.end() || !tree->second.hasDefault) arguments[optionAt(arguments, loopDetection) + 1] = "0";
}

}  // namespace

std::map<std::string, ColmapHelpOption, std::less<>> colmapHelpOptions(std::string_view helpText) {
  std::map<std::string, ColmapHelpOption, std::less<>> options;
  while (!helpText.empty()) {
    const auto end = helpText.find('\n');
    auto line = helpText.substr(0, end);
    helpText = end == std::string_view::npos ? std::string_view() : helpText.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!startsWith(line, "--")) continue;
    const auto nameEnd = line.find_first_of(" \t\r");
    options[std::string(line.substr(0, nameEnd))] =
        ColmapHelpOption{line.find("(=") != std::string_view::npos};
  }
  return options;
}

std::vector<std::string> mapColmapArgumentsToHelp(const std::vector<std::string>& arguments,
                                                  std::string_view commandHelp) {
  if (arguments.empty()) return arguments;
  const auto known = colmapHelpOptions(commandHelp);
  std::vector<std::string> mapped{arguments.front()};
  for (std::size_t i = 1; i + 1 < arguments.size(); i += 2) {
    std::string option = arguments[i];
    if (!known.count(option)) {
      for (const auto& [current, legacy] : legacyGroups) {
        if (startsWith(option, current)) {
          option = std::string(legacy) + option.substr(current.size());
          break;
        }
      }
    }
    if (!known.count(option)) continue;
    mapped.push_back(option);
    mapped.push_back(arguments[i + 1]);
  }
  const auto given = [&](std::string_view option) {
    for (std::size_t i = 1; i < mapped.size(); i += 2) {
      if (mapped[i] == option) return i;
    }
    return std::size_t{0};
  };
  for (const auto& [option, details] : known) {
    if (endsWith(option, ".use_gpu") && !given(option)) {
      mapped.push_back(option);
      mapped.push_back("0");
    }
  }
  switchOffLoopDetectionWithoutTree(mapped, known);
  return mapped;
}

std::vector<std::string> renameColmap4Options(const std::vector<std::string>& arguments,
                                              std::string_view commandHelp) {
  const auto known = colmapHelpOptions(commandHelp);
  std::vector<std::string> renamed = arguments;
  for (std::size_t i = 1; i < renamed.size(); i += 2) {
    for (const auto& [written, other] : colmap4Renames) {
      if (renamed[i] == written && !known.count(written) && known.count(other)) {
        renamed[i] = std::string(other);
      }
    }
  }
  // An empty help (unknown) says nothing about the vocabulary tree.
  if (!known.empty()) switchOffLoopDetectionWithoutTree(renamed, known);
  return renamed;
}

bool mentionsRenamedColmap4Option(const std::vector<std::string>& arguments) {
  if (loopDetectionWithoutTree(arguments)) return true;
  for (std::size_t i = 1; i < arguments.size(); i += 2) {
    for (const auto& [written, other] : colmap4Renames) {
      if (arguments[i] == written) return true;
    }
  }
  return false;
}

ColmapHelpCatalog::ColmapHelpCatalog(Probe probe) : probe_(std::move(probe)) {}

std::shared_ptr<ColmapHelpCatalog> ColmapHelpCatalog::forExecutable(
    const std::filesystem::path& executable) {
  return std::make_shared<ColmapHelpCatalog>([executable](const std::optional<std::string>& command,
                                        const std::filesystem::path& glogFolder) {
    return probeColmapHelp(executable, glogFolder, command);
  });
}

std::optional<std::string> ColmapHelpCatalog::help(const std::optional<std::string>& command,
                                                   const std::filesystem::path& glogFolder) {
  const std::string key = command.value_or("");
  {
    std::lock_guard lock(mutex_);
    if (const auto found = cache_.find(key); found != cache_.end()) return found->second;
  }
  // Probed outside the lock: a probe runs a child process.
  auto text = probe_(command, glogFolder);
  std::lock_guard lock(mutex_);
  return cache_.emplace(key, std::move(text)).first->second;
}

std::optional<ColmapVersion> ColmapHelpCatalog::version(const std::filesystem::path& glogFolder) {
  const auto text = help(std::nullopt, glogFolder);
  return text ? colmapVersion(*text) : std::nullopt;
}

bool ColmapHelpCatalog::usesLegacyOptions(const std::filesystem::path& glogFolder) {
  const auto found = version(glogFolder);
  return found && found->major < 4;
}

bool ColmapHelpCatalog::supportsRigs(const std::filesystem::path& glogFolder) {
  const auto text = help(std::nullopt, glogFolder);
  return text && colmapHelpListsCommand(*text, "rig_configurator");
}

std::vector<std::string> ColmapHelpCatalog::adaptedArguments(
    const std::vector<std::string>& arguments, const std::filesystem::path& glogFolder) {
  if (arguments.empty()) return arguments;
  if (!usesLegacyOptions(glogFolder)) {
    if (!mentionsRenamedColmap4Option(arguments)) return arguments;
    const auto commandHelp = help(arguments.front(), glogFolder);
    return commandHelp ? renameColmap4Options(arguments, *commandHelp) : arguments;
  }
  const auto commandHelp = help(arguments.front(), glogFolder);
  if (!commandHelp) return arguments;
  return mapColmapArgumentsToHelp(arguments, *commandHelp);
}

}  // namespace nimbrel::colmap
