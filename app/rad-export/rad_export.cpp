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
#include "app/rad-export/rad_conversion_weight.h"
#include "app/rad-export/rad_export_errors.h"
#include "app/rad-export/rad_export_steps.h"
#include "app/rad-export/rad_file_output.h"
#include "app/rad-export/rad_lod_container_writer.h"
#include "app/rad-export/rad_lod_tree_builder.h"
#include "app/rad-export/rad_native_bridge.h"
#include "app/rad-export/rad_gpu_decode.h"
#include "app/rad-export/rad_ply_decoder.h"
#include "app/rad-export/rad_simple_readers.h"
#include "app/rad-export/rad_source_file.h"
#include "app/rad-export/rad_sog_ksplat_readers.h"
#include "app/rad/rad_reader.h"

namespace nimbrel {

namespace {

// What the reader needs of the source is read on from what is held already (the head weighed
// before the road was chosen), and let go once the records are made.
RADReadScene readOnCPU(SplatFileKind kind, RADSourceFile& source, const tasks::CancelToken& cancel) {
  RADReadScene scene;
  switch (kind) {
    case SplatFileKind::splat: return readDotSplatFile(source.path);
    case SplatFileKind::spz:
      source.holdWhole();
      cancel.throwIfCancelled();
      scene = splatsFromGaussianCloud(parseSPZ(gunzipData(source.bytes.bytes())));
      break;
    case SplatFileKind::ply:
      source.bytes.holdDeclared(source.file, RADPLYDecoder::declaredBytes);
      cancel.throwIfCancelled();
      scene = RADPLYDecoder::decode(source.bytes.bytes(), cancel);
      break;
    case SplatFileKind::sog: return readSOGFile(source.path);
    default: return readKSplatFile(source.path);
  }
  source.release();
  return scene;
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
void noteRoadChange(std::string_view left, std::string_view taken, std::string_view why) {
  base::writeDiagnostic("RAD export: the " + std::string(left) + " road failed, taking the " + std::string(taken) +
                        " road: " + splat::errorText(why));
}

// Whether the head sends the scene past the GPU decode, which reads no SH bands: it goes to the
// CPU reader at once, with one line that says so (nothing failed), and its body is read once.
bool headChoosesCPURoad(SplatFileKind kind, const RADConversionWeight& weight) {
  if ((kind != SplatFileKind::spz && kind != SplatFileKind::ply) || weight.shDegree < 1) return false;
  base::writeDiagnostic("RAD export: taking the CPU road: the scene has SH bands of degree " +
                        std::to_string(weight.shDegree) + ", which only the CPU reader keeps.");
  return true;
}

// The GPU decoders share one error, whose own text names SPZ whatever decode raised it: the note
// names the decode that ran on this file.
std::string gpuRoadFailure(SplatFileKind kind, const std::exception& error) {
  const auto* decode = dynamic_cast<const RADSPZGPUDecodeError*>(&error);
  if (decode == nullptr) return error.what();
  const std::string_view format = kind == SplatFileKind::ply ? "PLY" : kind == SplatFileKind::splat ? ".splat" : "SPZ";
  const bool unsupported = decode->kind() == RADSPZGPUDecodeError::Kind::unsupported;
  return "GPU " + std::string(format) + " decode" + (unsupported ? " unsupported: " : ": ") + decode->text();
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

namespace {

void convert(const std::filesystem::path& source, const std::filesystem::path& destination,
             const RADExportProgress& progress, const RADExportSteps& steps, const tasks::CancelToken& cancel) {
  // Every stage ends at a report, where a cancel is looked at; a file already written is kept.
  auto report = [&](double value) {
    if (value < 1.0) cancel.throwIfCancelled();
    if (progress) progress(value);
  };
  report(0.02);
  checkPaths(source, destination);
  SplatFileKind kind = detectSplatFileKindOfLocalFile(source);
  const bool named = kind != SplatFileKind::unsupported;
  RADSourceFile input(source);
  if (!named) {
    // A file of no known kind is read as .splat records only when it can be such records;
    // anything else would come out as a scene of garbage.
    if (input.file.size() % kDotSplatRecordSize != 0 || !looksLikeDotSplatFile(input.file)) {
      throw RADArtifactError::invalidRADInput("Format not supported.");
    }
    kind = SplatFileKind::splat;
  }
  if (named && kind == SplatFileKind::splat) {
    // What the file is comes before what it would take: a file that ends inside a record is cut
    // short, however large, and the GPU road is not tried on it.
    const OpenedFile file(source.string());
    if (const auto reason = dotSplatCutShortReason(source.filename().string(), file.size())) {
      throw RADArtifactError::invalidRADInput(*reason);
    }
  }
  // Every road below holds a scene's splats several times over: what the header declares (a
  // .splat file's size) is weighed against the memory first, whichever road then runs.
  const RADConversionWeight weight = weighRADConversion(kind, input);
  checkRADConversionMemory(weight, steps.memoryBudget());
  if (named && kind == SplatFileKind::splat) {
    // The name is no proof: text or other data named .splat decodes into a scene of garbage.
    if (input.file.size() >= kDotSplatRecordSize && !looksLikeDotSplatFile(input.file)) {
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

  const bool gpuDecodes = kind == SplatFileKind::splat || kind == SplatFileKind::spz || kind == SplatFileKind::ply;
  if (gpuDecodes) report(0.1);
  if (gpuDecodes && !headChoosesCPURoad(kind, weight)) {
    std::optional<std::vector<std::uint8_t>> bytes;
    try {
      RADNativeDecodedBuffers decoded = steps.decodeOnGPU(kind, input, cancel);
      input.release();  // the buffers hold the scene now
      bytes = steps.encodeDecoded(decoded, cancel);
    } catch (const tasks::CancellationError&) {
      throw;  // no other road for a conversion nobody waits for
    } catch (const std::exception& error) {
      // The CPU reader below serves every scene the GPU road cannot.
      noteRoadChange("GPU", "CPU", gpuRoadFailure(kind, error));
    }
    if (bytes) {
      report(0.95);
      writeOutput(steps, destination, *bytes);
      report(1.0);
      return;
    }
  }

  // Splats that are not usable are left out here, before either road below: the fallback tree
  // would keep a finite but huge one, and its merges overflow. When that is every splat, saying
  // so beats the writers' "no splats".
  const auto readUsable = [&](bool tell) {
    RADReadScene scene = readOnCPU(kind, input, cancel);
    const std::size_t read = scene.splats.size();
    std::erase_if(scene.splats, [](const RADSplat& s) { return !isUsableSplat(s); });
    if (read > 0 && scene.splats.empty()) {
      throw RADArtifactError::invalidRADInput("All " + std::to_string(read) +
                                              " splats have values that are not finite or beyond 1e9.");
    }
    if (tell && scene.splats.size() != read) {
      base::writeDiagnostic("RAD export: dropped " + std::to_string(read - scene.splats.size()) +
                            " splats with values that are not finite or beyond 1e9 before the LOD build.");
    }
    return scene;
  };
  RADReadScene scene = readUsable(true);
  report(0.55);
  {
    std::optional<std::vector<std::uint8_t>> bytes;
    const int shDegree = scene.shDegree;
    try {
      // The native build takes the records and lets them go once it has its own copy of them.
      bytes = steps.encodeSplats(std::move(scene.splats), shDegree, cancel);
    } catch (const tasks::CancellationError&) {
      throw;
    } catch (const std::exception& error) {
      // The fallback tree and writer below need nothing from the native build.
      noteRoadChange("CPU", "fallback", error.what());
    }
    if (bytes) {
      report(0.95);
      writeOutput(steps, destination, *bytes);
      report(1.0);
      return;
    }
  }
  // The records went to the native build, so the fallback reads them again: it runs only when
  // that build fails, and the read costs less than the records held through a build.
  scene = readUsable(false);
  const std::vector<RADSplat> nodes = RADLodTreeBuilder::build(scene.splats);
  report(0.76);
  const std::vector<std::uint8_t> bytes =
      RADLodContainerWriter::write(nodes, scene.shDegree, /*lodTree=*/true);
  report(0.95);
  writeOutput(steps, destination, bytes);
  report(1.0);
}

}  // namespace

void convertSplatFileToRAD(const std::filesystem::path& source,
                           const std::filesystem::path& destination,
                           const RADExportProgress& progress, const RADExportSteps& steps,
                           const tasks::CancelToken& cancel) {
  try {
    convert(source, destination, progress, steps, cancel);
  } catch (const RADArtifactError& error) {
    // The readers' texts speak of the PLY the app's trainer wrote; the file converted here is the
    // one the caller gave (its trainer runner says when that is the trainer's own).
    if (error.kind() != RADArtifactError::Kind::invalidPLY) throw;
    throw RADArtifactError::invalidPLYFile(error.message(), source);
  }
}

void convertSplatFileToRAD(const std::filesystem::path& source,
                           const std::filesystem::path& destination,
                           const RADExportProgress& progress, const tasks::CancelToken& cancel) {
  convertSplatFileToRAD(source, destination, progress, RADExportSteps{}, cancel);
}

}  // namespace nimbrel
