/*
 * Turns image size, feature cap and descriptor counts into an estimated memory need per COLMAP
 * thread, then divides a share of physical memory by it to choose thread counts. colmapMemoryPlan
 * does this for extraction and matching before either runs, from the staged images and the
 * extractor's own argument list. Once extraction has filled the database, colmapMatchingChoice
 * repeats the matching half from the counts read there, and falls back to the plan when there are
 * none. Estimates are computed in double and pass through one saturating conversion, so huge
 * inputs give a huge estimate instead of a wrapped small one.
 */
#include "app/colmap/colmap_memory_budget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <string>

#include "app/colmap/colmap_command_lines.h"
#include "app/colmap/colmap_sfm_runner.h"
#include "app/platform/image/image_size.h"

namespace nimbrel::colmap {
namespace {

namespace fs = std::filesystem;

constexpr double bytesPerExtractionPixel = 352;  // 22 float planes over the 2x upsampled image
constexpr double bytesPerExtractedFeature = 2048;

// The limit lies just below 2^64 (about 1.845e19), because converting a double beyond the
// integer's range is undefined. Rounding up keeps a fractional estimate from being understated.
std::uint64_t saturated(double bytes) {
  constexpr double limit = 1.8e19;
  return static_cast<std::uint64_t>(std::clamp(std::ceil(bytes), 0.0, limit));
}

// Only ASCII letters are folded, so the result doesn't depend on the locale; "b.PNG" gives ".png",
// with the dot that the extension set expects.
std::string lowercaseExtension(const fs::path& path) {
  std::string text = path.extension().string();
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The size COLMAP extracts from: scaled down to colmapDefaultMaxImageSize on the longer side.
ColmapImageExtent extractedExtent(std::int64_t width, std::int64_t height) {
  const auto longer = std::max(width, height);
  if (longer <= colmapDefaultMaxImageSize) return {width, height};
  const double scale = static_cast<double>(colmapDefaultMaxImageSize) / static_cast<double>(longer);
  // At least one pixel is kept per side: 4000 x 10 becomes 3200 x 8, but 10000 x 1 would round to
  // a height of 0 and make the image look free.
  return {std::max<std::int64_t>(std::llround(static_cast<double>(width) * scale), 1),
          std::max<std::int64_t>(std::llround(static_cast<double>(height) * scale), 1)};
}

}  // namespace

ColmapMachine ColmapMachine::current() {
  ColmapMachine machine;
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure; the memory then stays 0, which colmapThreadCount takes as
  // unknown.
  if (pages > 0 && pageSize > 0) {
    machine.physicalMemoryBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }
  // The processors this process may run on: more threads than those only take turns.
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    machine.processorCount = CPU_COUNT(&allowed);
  } else {
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    machine.processorCount = processors > 0 ? static_cast<int>(processors) : 1;
  }
  return machine;
}

std::uint64_t colmapExtractionBytesPerThread(std::int64_t width, std::int64_t height,
                                             std::int64_t maxNumFeatures) {
  // Scaling an extent that largestColmapImage has already scaled changes nothing, since its longer
  // side is within the limit.
  const auto extent = extractedExtent(std::max<std::int64_t>(width, 0), std::max<std::int64_t>(height, 0));
  return saturated(bytesPerExtractionPixel * static_cast<double>(extent.width) *
                       static_cast<double>(extent.height) +
                   bytesPerExtractedFeature * static_cast<double>(std::max<std::int64_t>(maxNumFeatures, 0)));
}

ColmapMatcherMemory colmapMatcherMemory(const fs::path& colmapPath) {
  std::error_code error;
  // Links are resolved first because the stamp is looked up relative to the program. A path that
  // can't be resolved is used as given.
  auto program = fs::canonical(colmapPath, error);
  if (error) program = colmapPath;
  // From prefix/bin/colmap this reads prefix/share/nimbrel/colmap.stamp. A missing stamp yields no
  // lines, so the answer is dense, the larger estimate for guided matching at usual counts.
  std::ifstream stamp(program.parent_path().parent_path() / "share" / "nimbrel" / "colmap.stamp");
  std::string line;
  while (std::getline(stamp, line)) {
    // The trailing space ends the patch's name, so a longer name with the same beginning doesn't
    // match.
    if (line.starts_with("patch sparse-guided-matching.patch ")) return ColmapMatcherMemory::sparse;
  }
  return ColmapMatcherMemory::dense;
}

namespace {

std::uint64_t matchingBytesPerThread(double largest, double second, bool guidedMatching,
                                     ColmapMatcherMemory matcher) {
  if (matcher == ColmapMatcherMemory::sparse) {
    return saturated(static_cast<double>(colmapSparseMatchingBytesPerDescriptor) * (largest + second));
  }
  // For 16,384 descriptors in both images, guided matching takes 16 x 16,384 x 16,384 bytes, or 4
  // GiB, and unguided a quarter of that.
  return saturated((guidedMatching ? 16.0 : 4.0) * largest * second);
}

}  // namespace

std::uint64_t colmapMatchingBytesPerThread(std::int64_t maxNumFeatures, bool guidedMatching,
                                           ColmapMatcherMemory matcher) {
  const double descriptors =
      static_cast<double>(std::max<std::int64_t>(maxNumFeatures, 0)) * colmapMaxNumOrientations;
  return matchingBytesPerThread(descriptors, descriptors, guidedMatching, matcher);
}

std::uint64_t colmapMatchingBytesPerThread(const ColmapDescriptorCounts& counts, bool guidedMatching,
                                           ColmapMatcherMemory matcher) {
  return matchingBytesPerThread(static_cast<double>(std::max<std::int64_t>(counts.largest, 0)),
                                static_cast<double>(std::max<std::int64_t>(counts.secondLargest, 0)),
                                guidedMatching, matcher);
}

std::uint64_t colmapMemoryBudget(std::uint64_t physicalMemoryBytes) {
  return static_cast<std::uint64_t>(static_cast<double>(physicalMemoryBytes) * colmapMemoryShare);
}

int colmapThreadCount(const ColmapMachine& machine, std::uint64_t bytesPerThread) {
  const int processors = std::max(machine.processorCount, 1);
  // The zero test also guards the division below.
  if (machine.physicalMemoryBytes == 0 || bytesPerThread == 0) return processors;
  const std::uint64_t budget = colmapMemoryBudget(machine.physicalMemoryBytes);
  // Must come before the subtraction, which is unsigned and would wrap. With 1 GiB of memory the
  // budget is about 461 MiB, less than the 512 MiB base.
  if (budget <= colmapBaseBytes) return 1;
  const std::uint64_t fit = (budget - colmapBaseBytes) / bytesPerThread;
  // Clamped while still 64 bits wide, so a huge quotient can't be cut to a wrong int. The lower
  // bound of 1 means that the peak may exceed the budget when a single thread doesn't fit.
  return static_cast<int>(std::clamp<std::uint64_t>(fit, 1, static_cast<std::uint64_t>(processors)));
}

ColmapThreadChoice colmapThreadChoice(const ColmapMachine& machine, std::uint64_t bytesPerThread) {
  ColmapThreadChoice choice;
  choice.threads = colmapThreadCount(machine, bytesPerThread);
  choice.bytesPerThread = bytesPerThread;
  choice.peakBytes = saturated(static_cast<double>(colmapBaseBytes) +
                               static_cast<double>(choice.threads) * static_cast<double>(bytesPerThread));
  return choice;
}

std::int64_t colmapMaxNumFeatures(const records::ColmapPipelineInput& input,
                                  const ColmapSfMRunnerSettings& runner) {
  // Read back from the list itself, so that the two cannot disagree.
  const auto list = featureExtractorArguments({}, input, runner);
  // Index 0 is passed over and the rest is read as name and value pairs; the bound keeps list[i +
  // 1] inside the list.
  for (std::size_t i = 1; i + 1 < list.size(); i += 2) {
    if (list[i] == "--SiftExtraction.max_num_features") return std::stoll(list[i + 1]);
  }
  return colmapDefaultMaxNumFeatures;
}

std::optional<ColmapImageExtent> largestColmapImage(const fs::path& imageFolder) {
  static const std::set<std::string> extensions{".jpg", ".jpeg", ".png", ".heic"};
  std::optional<ColmapImageExtent> largest;
  std::error_code error;
  // The error_code overload reports a missing folder through `error` instead of throwing, and the
  // caller gets no extent.
  fs::recursive_directory_iterator walk(imageFolder, fs::directory_options::skip_permission_denied, error);
  if (error) return std::nullopt;
  // If the walk fails partway, the largest image found so far is still returned.
  for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (!fs::is_regular_file(it->status(error)) || !extensions.count(lowercaseExtension(it->path()))) {
      continue;
    }
    try {
      const auto size = image::readImageSize(it->path());
      const auto extent = extractedExtent(size.width, size.height);
      // Areas are compared after scaling, since that is what extraction holds: 12800 x 3200
      // shrinks to 3200 x 800 and loses to 2000 x 2000. Equal areas keep the first one found.
      if (!largest || extent.width * extent.height > largest->width * largest->height) {
        largest = extent;
      }
    } catch (const std::exception&) {
      // COLMAP skips an image it cannot read as well.
    }
  }
  return largest;
}

// The larger of the two, not their sum: extraction and matching are taken as separate commands
// that don't overlap.
std::uint64_t ColmapMemoryPlan::peakBytes() const {
  return std::max(extraction.peakBytes, matching.peakBytes);
}

ColmapMemoryPlan colmapMemoryPlan(const records::ColmapPipelineInput& input,
                                  const ColmapSfMRunnerSettings& runner) {
  // A machine given in the settings takes precedence over the real one, and both choices below use
  // the same one.
  const ColmapMachine machine = runner.machine.value_or(ColmapMachine::current());
  ColmapMemoryPlan plan;
  plan.maxNumFeatures = colmapMaxNumFeatures(input, runner);
  plan.largestImage = largestColmapImage(input.imageFolder);
  // An image COLMAP cannot be measured by is taken at its largest extracted size.
  const auto image = plan.largestImage.value_or(
      ColmapImageExtent{colmapDefaultMaxImageSize, colmapDefaultMaxImageSize});
  plan.extraction = colmapThreadChoice(
      machine, colmapExtractionBytesPerThread(image.width, image.height, plan.maxNumFeatures));
  // Rig input is estimated as unguided matching, everything else as guided.
  plan.matching = colmapThreadChoice(
      machine, colmapMatchingBytesPerThread(plan.maxNumFeatures, !isRigInput(input),
                                            colmapMatcherMemory(runner.colmapPath)));
  return plan;
}

ColmapThreadChoice colmapMatchingChoice(const records::ColmapPipelineInput& input,
                                        const ColmapSfMRunnerSettings& runner,
                                        const std::filesystem::path& database) {
  const auto counts = readColmapDescriptorCounts(database);
  // The fallback computes the whole plan, including the walk over the image folder, and keeps only
  // its matching half.
  if (!counts) return colmapMemoryPlan(input, runner).matching;
  const ColmapMachine machine = runner.machine.value_or(ColmapMachine::current());
  // With 15,013 and 14,990 descriptors, dense guided matching needs about 3.35 GiB per thread
  // instead of the 4 GiB bound for 8,192 features, so 64 GiB and 8 processors allow 8 threads
  // instead of 7.
  return colmapThreadChoice(machine, colmapMatchingBytesPerThread(*counts, !isRigInput(input),
                                                                  colmapMatcherMemory(runner.colmapPath)));
}

}  // namespace nimbrel::colmap
