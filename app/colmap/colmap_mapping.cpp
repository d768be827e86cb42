/*
 * Turns a matched COLMAP database into one chosen sparse model folder. runColmapMapping decides
 * between the two mappers from the settings, COLMAP's help and the result of the global attempt,
 * while globalMapperDatabase prepares what the global mapper reads. Apart from a cancel, an
 * exception during the global attempt becomes a log note and leads to the incremental mapper,
 * which reads the matched database itself. For input without a rig, pair removal and calibration
 * therefore work on a copy, so the fallback still finds the pairs as they were matched.
 */
#include "app/colmap/colmap_mapping.h"

#include <algorithm>
#include <cctype>

#include "app/base/file_system.h"
#include "app/colmap/baseline_pairs.h"
#include "app/colmap/colmap_command_lines.h"
#include "app/colmap/colmap_database_copy.h"
#include "app/colmap/colmap_locator.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/colmap/sparse_model_selection.h"
#include "app/platform/process/append_log.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

// The cancel test compares progress text with a literal copy of this message to hit the moment
// before the pairs are removed, so change both together.
constexpr const char* preparingGlobalMappingMessage = "Preparing the view graph for global mapping";

// Callers may pass an empty handler; calling an empty std::function would throw.
void report(const tasks::ProgressHandler& progress, const std::string& text, double value) {
  if (progress) progress(text, value);
}

// When no help text can be had, the command counts as not offered, so the caller takes its path
// without that command instead of failing.
bool colmapOffers(ColmapSfMRunner& runner, const std::optional<fs::path>& logPath,
                  const char* command) {
  const auto help = runner.catalog().help(std::nullopt, runner.glogFolder(logPath));
  return help && colmapHelpListsCommand(*help, command);
}

// The search runs on a lowercased copy because the wording differs in case between versions. The
// lambda takes unsigned char since std::tolower is undefined for negative char values, which
// non-ASCII output can hold.
bool mentionsFailedSparseModel(const std::string& output) {
  std::string lower = output;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // 3.8 says "failed to create sparse model", 4.1 "Failed to create any sparse model".
  return lower.find("failed to create sparse model") != std::string::npos ||
         lower.find("failed to create any sparse model") != std::string::npos;
}

}  // namespace

// The zero test matters on its own for a model with 0 images and 0 points, where 0 < 0 would let
// it pass. With 42 images, 41 points are too few and 42 are enough.
bool hasTooFewPointsToTrain(const ColmapBinarySparseStats& stats) {
  return stats.pointCount == 0 || stats.pointCount < stats.imageCount;
}

// Counts are present only when the mapper finished and its model was turned down, so without them
// the text just says that it failed.
std::string fallbackMappingMessage(const std::optional<ColmapBinarySparseStats>& globalModel) {
  std::string reason = "Global mapper failed";
  if (globalModel && globalModel->pointCount == 0) {
    reason = "Global mapper made no 3D points";
  } else if (globalModel) {
    reason = "Global mapper made only " + std::to_string(globalModel->pointCount) +
             (globalModel->pointCount == 1 ? " 3D point" : " 3D points");
  }
  return reason + "; incremental mapper reconstructing sparse model";
}

std::string sparseGlobalModelText(const ColmapBinarySparseStats& stats) {
  const auto images = std::to_string(stats.imageCount) + (stats.imageCount == 1 ? " image" : " images");
  if (stats.pointCount == 0) {
    return "COLMAP's global mapper registered " + images + " but made no 3D points.";
  }
  return "COLMAP's global mapper registered " + images + " but made only " +
         std::to_string(stats.pointCount) + (stats.pointCount == 1 ? " 3D point." : " 3D points.");
}

void appendColmapLogNote(const ColmapSfMRunner& runner, std::string note,
                         const std::optional<fs::path>& logPath) {
  // The empty check must come first, since back() on an empty string is undefined; an empty note
  // ends up as a bare line feed.
  if (note.empty() || note.back() != '\n') note += '\n';
  if (logPath) {
    process::AppendLog log(logPath);
    log.write(note);
  }
  runner.forwardColmapLog(note);
}

fs::path makeNextSparseFolder(const fs::path& folder) {
  const auto sparse = folder / "sparse";
  fs::create_directories(sparse);
  for (std::uint64_t n = 0;; ++n) {
    const auto candidate = sparse / std::to_string(n);
    // Whatever holds the name takes the number, a plain file as well as a folder. Gaps are filled:
    // with 0, 1 and 3 present the result is 2.
    if (base::existsWithoutFollowingLinks(candidate)) continue;
    if (!fs::create_directory(candidate)) {
      // Someone made it in the meantime: take the next number.
      continue;
    }
    return candidate;
  }
}

fs::path globalMapperDatabase(ColmapSfMRunner& runner, const fs::path& matchedDatabase,
                              const records::ColmapPipelineInput& input,
                              const std::optional<fs::path>& logPath,
                              const tasks::ProgressHandler& progress) {
  // A rig's views share their centre by design and the rig's own pairs say so; its graph is
  // mapped as matched.
  if (isRigInput(input)) return matchedDatabase;
  // The name is fixed, so a copy left by an earlier run is replaced. The copying stands outside
  // the try below: an exception from it reaches runColmapMapping and ends the global attempt, not
  // just the pair removal.
  const auto copy = matchedDatabase.parent_path() / globalMapperDatabaseFileName;
  copyColmapDatabase(matchedDatabase, copy, runner.cancelToken);
  report(progress, preparingGlobalMappingMessage, globalMappingStart / 2);
  try {
    const auto removed = removePairsWithoutBaseline(copy, runner.cancelToken);
    if (removed > 0) {
      appendColmapLogNote(runner,
                          std::string("\n") + pairsWithoutBaselineNote + " " + std::to_string(removed) +
                              (removed == 1 ? " pair.\n" : " pairs.\n"),
                          logPath);
    }
  } catch (const tasks::CancellationError&) {
    // Listed before the runtime_error handler so that a cancel is not noted as a database problem
    // and followed by a mapping run.
    throw;
  } catch (const std::runtime_error& error) {
    // The global mapper then sees the pairs as matched, as it did before they were left out.
    appendColmapLogNote(runner, std::string("\n") + error.what() + "\n", logPath);
  }
  if (!isVideoLikeInput(input)) return copy;
  if (!colmapOffers(runner, logPath, "view_graph_calibrator")) {
    appendColmapLogNote(runner, std::string("\n") + viewGraphCalibratorUnavailableNote + "\n",
                        logPath);
    return copy;
  }
  report(progress, "COLMAP calibrating video view graph", globalMappingStart / 2);
  // Calibration changes the copy in place. A failure is not caught here; runColmapMapping treats
  // it as a failed global attempt and goes on to the incremental mapper.
  runner.runColmapCommand(viewGraphCalibratorArguments(copy), std::nullopt, logPath, {});
  return copy;
}

ColmapMappingRunResult runColmapMapping(ColmapSfMRunner& runner, const fs::path& matchedDatabase,
                                        const records::ColmapPipelineInput& input,
                                        const fs::path& outputFolder,
                                        const std::optional<fs::path>& logPath,
                                        const tasks::ProgressHandler& progress) {
  ColmapMappingRunResult result;
  std::string incrementalMessage = incrementalMappingMessage;
  // Message and start value hold for the two cases that skip the global mapper; only a failed
  // global attempt replaces them further down.
  double incrementalStart = globalMappingStart;
  if (!runner.settings.useGlobalMapping) {
    appendColmapLogNote(runner, std::string("\n") + globalMappingDisabledNote + "\n", logPath);
    result.usedIncrementalBecauseGlobalDisabled = true;
  } else if (!colmapOffers(runner, logPath, "global_mapper")) {
    appendColmapLogNote(runner, std::string("\n") + globalMapperUnavailableNote + "\n", logPath);
    result.usedIncrementalBecauseGlobalUnavailable = true;
  } else {
    std::string failure;
    // The try spans preparing the database, mapping, choosing the model and reading its counts, so
    // a failure in any of these steps ends in the same fallback.
    try {
      const auto database = globalMapperDatabase(runner, matchedDatabase, input, logPath, progress);
      report(progress, globalMappingMessage, globalMappingStart);
      // The global mapper prints no count of its own work; its bar is the time estimate.
      runner.runColmapCommand(
          globalMapperArguments(database, input, outputFolder, runner.settings),
          ColmapCommandActivity{globalMappingMessage, globalMappingStart, fallbackMappingStart, 480,
                                false},
          logPath, progress);
      const auto folder = selectBestSparseModel(outputFolder);
      // A complete model is not enough: the global mapper can place every image and still
      // triangulate nothing, and training would then start from no points at all.
      const auto stats = readBinarySparseStats(folder);
      if (!hasTooFewPointsToTrain(stats)) {
        result.mode = ColmapMappingMode::global;
        result.modelFolder = folder;
        return result;
      }
      // No exception is involved here: control leaves the try normally and joins the failure path
      // below, with the counts kept for the caller and the progress text.
      failure = sparseGlobalModelText(stats);
      result.sparseGlobalModel = stats;
    } catch (const tasks::CancellationError&) {
      // Must precede the general handler, which would otherwise log a cancel as a failure and
      // start the incremental mapper.
      throw;
    } catch (const std::exception& error) {
      failure = error.what();
    }
    appendColmapLogNote(runner, std::string("\n") + globalMapperFailedNote + "\n" + failure + "\n",
                        logPath);
    // The global attempt may have left a model here. Unless it is removed, selectBestSparseModel
    // could pick it over the mapper's own, and the check for a leftover model after a mapper
    // failure would see it.
    recreateDirectory(outputFolder);
    result.mode = ColmapMappingMode::incremental;
    result.fellBackFromGlobal = true;
    incrementalMessage = fallbackMappingMessage(result.sparseGlobalModel);
    // The bar then runs from 0.45 to 0.88 rather than from 0.02, so it does not jump back after
    // the global attempt.
    incrementalStart = fallbackMappingStart;
  }

  report(progress, incrementalMessage, incrementalStart);
  try {
    // The mapper's counts ("Image sees 120 / 340 points") are not its progress: time leads.
    runner.runColmapCommand(
        mapperArguments(matchedDatabase, input, outputFolder),
        ColmapCommandActivity{incrementalMessage, incrementalStart, mappingEnd, 480, false}, logPath,
        progress);
  } catch (const ColmapSfMError& error) {
    // COLMAP 3.8's mapper exits non-zero when it registers nothing; that is the missing-model
    // case the user can act on, not a broken COLMAP.
    if (error.kind() == ColmapSfMError::Kind::processFailed &&
        mentionsFailedSparseModel(error.output()) && !containsBinarySparseModel(outputFolder)) {
      throw ColmapSfMError::noSparseModel();
    }
    // Other process failures keep their kind, including one that reports no model although a
    // complete one lies in the output folder.
    throw;
  }
  result.mode = ColmapMappingMode::incremental;
  // An exit code of zero does not prove there is a model; when none was written, the selection
  // throws and that error goes to the caller.
  result.modelFolder = selectBestSparseModel(outputFolder);
  return result;
}

}  // namespace nimbrel::colmap
