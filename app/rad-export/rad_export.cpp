#include "app/rad-export/rad_export.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/diagnostics.h"
#include "app/base/file_system.h"
#include "app/formats/dot_splat_record.h"
#include "app/formats/file_bytes.h"
#include "app/formats/splat_file_kind.h"
#include "app/formats/sog.h"
#include "app/formats/spz.h"
#include "app/platform/system/memory_statistics.h"
#include "app/splat/printable_text.h"
#include "app/splat/spz_sections.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_export_steps.h"
#include "app/rad-export/rad_file_output.h"
#include "app/rad-export/rad_lod_container_writer.h"
#include "app/rad-export/rad_lod_tree_builder.h"
#include "app/rad-export/rad_native_bridge.h"
#include "app/rad-export/rad_gpu_decode.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/rad-export/rad_simple_readers.h"
#include "app/rad-export/rad_sog_ksplat_readers.h"
#include "app/rad/rad_reader.h"

namespace nimbrel {

namespace {

// Refuses, before anything is decoded, a conversion of `splats` splats at about `bytesPerSplat`
// each that the machine's memory budget cannot hold: the count comes from a header, which may
// claim far more than the file holds, and an allocation that fails midway wastes minutes.
void checkConversionMemory(std::uint64_t splats, double bytesPerSplat) {
  const std::uint64_t budget = systemMemoryBudgetBytes();
  const double needed = static_cast<double>(splats) * bytesPerSplat;
  if (needed <= static_cast<double>(budget)) return;
  throw RADArtifactError::invalidRADInput(
      "Not enough memory to convert " + std::to_string(splats) + " splats: about " +
      std::to_string(static_cast<std::uint64_t>(needed / 1048576.0)) + " MB needed, " +
      std::to_string(budget >> 20) + " MB available.");
}

// The CPU road's records and what the native build holds beside them, a splat.
constexpr double kCPURoadBytesPerSplat = sizeof(RADSplat) + kRADNativeBuildBytesPerSplat;

RADReadScene readOnCPU(SplatFileKind kind, const std::filesystem::path& source,
                       const tasks::CancelToken& cancel) {
  switch (kind) {
    case SplatFileKind::splat: return readDotSplatFile(source);
    case SplatFileKind::spz: {
      const FileBytes file(source.string());
      if (const std::optional<SPZDeclaredSize> declared = peekSPZDeclaredSize(file.bytes())) {
        // The inflated sections and the parsed cloud (40 bytes and 12 per SH coefficient).
        const int k = spzCoefficientsForDegree(static_cast<unsigned>(declared->shDegree));
        const double points = std::max<double>(1.0, static_cast<double>(declared->points));
        checkConversionMemory(declared->points, static_cast<double>(declared->inflatedBytes) / points + 40.0 +
                                                    12.0 * k + kCPURoadBytesPerSplat);
      }
      return splatsFromGaussianCloud(parseSPZ(gunzipData(file.bytes())));
    }
    case SplatFileKind::ply: {
      const FileBytes file(source.string(), RADPLYDecoder::declaredBytes);
      cancel.throwIfCancelled();
      return RADPLYDecoder::decode(file.bytes(), cancel);
    }
    case SplatFileKind::sog: {
      const OpenedFile file(source.string());
      const SimpleZipArchive archive(file);
      // The decoder's arrays (14 floats and up to 45 SH values a splat) before the records.
      const std::int64_t declared = loadSOGMeta(archive);
      if (declared > 0) {
        checkConversionMemory(static_cast<std::uint64_t>(declared), 4.0 * (14 + 45) + kCPURoadBytesPerSplat);
      }
      return readSOGArchive(archive);
    }
    default: return readKSplatFile(source);
  }
}

// Only regular files are read or replaced: a FIFO input with no writer would block the open, and a
// FIFO, device or folder at the output would be replaced by a plain file.
void checkPaths(const std::filesystem::path& source, const std::filesystem::path& destination) {
  try {
    base::checkRegularFileIfPresent(source);
  } catch (const std::system_error&) {
    throw RADArtifactError::invalidPaths("RAD export reads only regular files; the input is not one.");
  }
  std::error_code error;
  const auto output = std::filesystem::status(destination, error);
  if (std::filesystem::exists(output) && !std::filesystem::is_regular_file(output)) {
    throw RADArtifactError::invalidPaths(
        "RAD export replaces only regular files; the output exists and is not one.");
  }
}

// A road's failure is handed on as one line, so a slow conversion, or a file from the fallback
// writer, can be traced to its cause.
void noteRoadChange(std::string_view left, std::string_view taken, const std::exception& error) {
  base::writeDiagnostic("RAD export: the " + std::string(left) + " road failed, taking the " + std::string(taken) +
                        " road: " + splat::errorText(error.what()));
}

// Every road writes the same place, so no slower road can mend a failed write (a full disk, a
// read-only or missing folder): it ends the export, with the system's reason.
void writeOutput(const RADExportSteps& steps, const std::filesystem::path& destination,
                 std::span<const std::uint8_t> bytes) {
  try {
    steps.writeOutput(destination, bytes);
  } catch (const std::system_error& error) {
    throw RADArtifactError::outputWriteFailed(destination, error.code());
  }
}

bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code error;
  return std::filesystem::exists(b, error) && std::filesystem::equivalent(a, b, error);
}

}  // namespace

void convertSplatFileToRAD(const std::filesystem::path& source,
                           const std::filesystem::path& destination,
                           const RADExportProgress& progress, const RADExportSteps& steps,
                           const tasks::CancelToken& cancel) {
  // Every stage ends at a report, where a cancel is looked at; a file already written is kept.
  auto report = [&](double value) {
    if (value < 1.0) cancel.throwIfCancelled();
    if (progress) progress(value);
  };
  report(0.02);
  checkPaths(source, destination);
  SplatFileKind kind = detectSplatFileKindOfLocalFile(source);
  if (kind == SplatFileKind::unsupported) {
    // A file of no known kind is read as .splat records only when it can be such records;
    // anything else would come out as a scene of garbage.
    const FileBytes file(source.string());
    if (file.bytes().size() % kDotSplatRecordSize != 0 || !looksLikeDotSplatRecords(file.bytes())) {
      throw RADArtifactError::invalidRADInput("Format not supported.");
    }
    kind = SplatFileKind::splat;
  } else if (kind == SplatFileKind::splat) {
    // The name is no proof: text or other data named .splat decodes into a scene of garbage.
    const FileBytes file(source.string());
    if (file.bytes().size() >= kDotSplatRecordSize && !looksLikeDotSplatRecords(file.bytes())) {
      throw RADArtifactError::invalidRADInput(kNotDotSplatRecords);
    }
  }
  report(0.08);
  // A RAD input already in place is left alone below; any other conversion onto its own input
  // would replace the scene it reads.
  if (kind != SplatFileKind::rad && sameFile(source, destination)) {
    throw RADArtifactError::invalidPaths("RAD export will not write over its own input.");
  }

  if (kind == SplatFileKind::rad) {
    {
      // Copied only once it decodes whole and undamaged, so no file that a reader refuses, and no
      // value a viewer leaves out, is passed on.
      const FileBytes file(source.string(), radDeclaredBytes);
      checkRADValuesFinite(decodeRADContainerValues(file.bytes(), INT64_MAX, true));
    }
    copyRADInput(source, destination);
    report(1.0);
    return;
  }

  if (kind == SplatFileKind::splat || kind == SplatFileKind::spz || kind == SplatFileKind::ply) {
    report(0.1);
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      bytes = steps.encodeDecoded(steps.decodeOnGPU(kind, source, cancel), cancel);
    } catch (const tasks::CancellationError&) {
      throw;  // no other road for a conversion nobody waits for
    } catch (const std::exception& error) {
      // The CPU reader below serves every scene the GPU road cannot.
      noteRoadChange("GPU", "CPU", error);
    }
    if (bytes) {
      report(0.95);
      writeOutput(steps, destination, *bytes);
      report(1.0);
      return;
    }
  }

  RADReadScene scene = readOnCPU(kind, source, cancel);
  report(0.55);
  // Splats that are not usable are left out here, before either road below: the fallback tree
  // would keep a finite but huge one, and its merges overflow. When that is every splat, saying
  // so beats the writers' "no splats".
  const std::size_t read = scene.splats.size();
  std::erase_if(scene.splats, [](const RADSplat& s) { return !isUsableSplat(s); });
  if (read > 0 && scene.splats.empty()) {
    throw RADArtifactError::invalidRADInput("All " + std::to_string(read) +
                                            " splats have values that are not finite or beyond 1e9.");
  }
  if (scene.splats.size() != read) {
    base::writeDiagnostic("RAD export: dropped " + std::to_string(read - scene.splats.size()) +
                          " splats with values that are not finite or beyond 1e9 before the LOD build.");
  }
  {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      bytes = steps.encodeSplats(scene.splats, scene.shDegree, cancel);
    } catch (const tasks::CancellationError&) {
      throw;
    } catch (const std::exception& error) {
      // The fallback tree and writer below need nothing from the native build.
      noteRoadChange("CPU", "fallback", error);
    }
    if (bytes) {
      report(0.95);
      writeOutput(steps, destination, *bytes);
      report(1.0);
      return;
    }
  }
  const std::vector<RADSplat> nodes = RADLodTreeBuilder::build(scene.splats);
  report(0.76);
  const std::vector<std::uint8_t> bytes =
      RADLodContainerWriter::write(nodes, scene.shDegree, /*lodTree=*/true);
  report(0.95);
  writeOutput(steps, destination, bytes);
  report(1.0);
}

void convertSplatFileToRAD(const std::filesystem::path& source,
                           const std::filesystem::path& destination,
                           const RADExportProgress& progress, const tasks::CancelToken& cancel) {
  convertSplatFileToRAD(source, destination, progress, RADExportSteps{}, cancel);
}

}  // namespace nimbrel
