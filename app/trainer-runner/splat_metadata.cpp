/*
 * Converts a run's record to and from JSON, saves it in the run folder, and scans the workspace
 * for the newest record that fits a request. The scan reads a folder's record, drops it if it
 * cannot be read or decoded, checks settings, SfM result and files on disk, and only then compares
 * age. A damaged record therefore costs its own run and not the search. The writing and reading
 * functions share their key names, so a key must be changed in both.
 */
#include "app/trainer-runner/splat_metadata.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app/records/record_files.h"
#include "app/records/record_json.h"

namespace nimbrel::trainer {
namespace {

// Run folders are named by number: "10" is newer than "9".
std::optional<std::uint64_t> runNumber(const std::string& splatFolder) {
  const auto name = std::filesystem::path(splatFolder).filename().string();
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  // The number must use up the whole name: "10" gives 10, while "", "10a", "-1" and a value too
  // large for 64 bits give none.
  if (name.empty() || error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

bool newerFolder(const std::string& candidate, const std::string& best) {
  const auto a = runNumber(candidate);
  const auto b = runNumber(best);
  // As text "10" sorts before "9", so numbers are compared when both names have one; otherwise the
  // full path strings decide. Both comparisons are strict, so equal folders do not replace the
  // current best.
  if (a && b) return *a > *b;
  return candidate > best;
}

bool isPresent(const std::filesystem::path& path) {
  std::error_code error;
  // With the error_code overload a failed look, such as a denied folder, reads as absent instead
  // of throwing.
  return std::filesystem::exists(path, error);
}

bool matches(const SplatMetadata& m, const records::SFMMetadata& sfm, std::int64_t steps,
             std::int64_t maxSplats, std::int64_t maxImageResolution, bool align) {
  if (m.trainingSteps != steps || m.maxSplats != maxSplats ||
      m.maxImageResolution != maxImageResolution || m.alignToFirstImage != align) {
    return false;
  }
  if (m.sfmExportedAt != sfm.exportedAt || m.sfmFingerprint != sfm.fingerprint()) return false;
  std::error_code error;
  // The paths come from the record, not from the folder in which it was found, so a run whose
  // recorded folder is gone does not match even if its record was copied elsewhere.
  if (!std::filesystem::is_directory(m.summary.splatFolder, error)) return false;
  if (!isPresent(m.summary.plyFile)) return false;
  // Optional files count only when the record names them: no SPZ named passes, one named but
  // deleted does not.
  if (m.summary.spzFile && !isPresent(*m.summary.spzFile)) return false;
  if (m.summary.radFile && !isPresent(*m.summary.radFile)) return false;
  return true;
}

}  // namespace

nlohmann::json splatMetadataToJson(const SplatMetadata& m) {
  return {{"exportedAt", m.exportedAt},
          {"trainingSteps", m.trainingSteps},
          {"maxSplats", m.maxSplats},
          {"maxImageResolution", m.maxImageResolution},
          {"alignToFirstImage", m.alignToFirstImage},
          {"sfmExportedAt", m.sfmExportedAt},
          {"sfmFingerprint", m.sfmFingerprint},
          {"summary", summaryToJson(m.summary)}};
}

SplatMetadata splatMetadataFromJson(const nlohmann::json& value) {
  const records::JsonObjectReader reader(value, "SplatMetadata");
  SplatMetadata m;
  m.exportedAt = reader.requiredString("exportedAt");
  m.trainingSteps = reader.requiredInt("trainingSteps");
  // These fallbacks repeat the defaults in the SplatMetadata struct and have to stay equal to
  // them.
  m.maxSplats = reader.optionalInt("maxSplats").value_or(2000000);
  m.maxImageResolution = reader.optionalInt("maxImageResolution").value_or(1920);
  m.alignToFirstImage = reader.optionalBool("alignToFirstImage").value_or(false);
  m.sfmExportedAt = reader.requiredString("sfmExportedAt");
  m.sfmFingerprint = reader.requiredString("sfmFingerprint");
  m.summary = summaryFromJson(reader.at("summary"));
  return m;
}

void writeSplatMetadata(const SplatMetadata& metadata, const std::filesystem::path& runFolder) {
  auto record = metadata;
  // JSON has no NaN or infinity, and nlohmann writes both as null, which is not a number when read
  // back. The change is made on a copy, so the caller's record keeps its loss.
  if (!std::isfinite(record.summary.finalLoss)) {
    record.summary.finalLoss = 0;
    record.summary.warnings.push_back(
        "The trainer's last loss was not a number; it is recorded as 0.");
  }
  // Hiding is cosmetic: a record that stays visible is still a good record.
  [[maybe_unused]] const auto hidden =
      records::writeRecordFile(splatMetadataToJson(record), runFolder, splatMetadataFileName);
}

std::optional<SplatMetadata> findLatestSplatRun(const std::filesystem::path& workspaceFolder,
                                                const records::SFMMetadata& sfm,
                                                std::int64_t trainingSteps, std::int64_t maxSplats,
                                                std::int64_t maxImageResolution,
                                                bool alignToFirstImage) {
  std::error_code error;
  // A workspace without a "splats" folder sets the error instead of throwing, and simply has no
  // earlier run.
  std::filesystem::directory_iterator entries(workspaceFolder / "splats", error);
  if (error) return std::nullopt;
  std::optional<SplatMetadata> best;
  for (const auto& entry : entries) {
    if (entry.path().filename().string().starts_with(".")) continue;
    std::error_code typeError;
    if (!entry.is_directory(typeError) || typeError) continue;
    const auto file = entry.path() / splatMetadataFileName;
    SplatMetadata candidate;
    try {
      const auto json = records::readRecordFile(file);
      [[maybe_unused]] const auto hidden = records::markFileHidden(file);
      candidate = splatMetadataFromJson(json);
    } catch (const std::exception&) {
      continue;
    }
    if (!matches(candidate, sfm, trainingSteps, maxSplats, maxImageResolution, alignToFirstImage)) {
      continue;
    }
    // Stamps are compared as text, which follows time only while they share one fixed-width form
    // such as "2025-02-02T10:00:00Z". Directory order is unspecified, so the folder number settles
    // equal stamps the same way on each scan.
    if (!best || candidate.exportedAt > best->exportedAt ||
        (candidate.exportedAt == best->exportedAt &&
         newerFolder(candidate.summary.splatFolder, best->summary.splatFolder))) {
      best = std::move(candidate);
    }
  }
  return best;
}

}  // namespace nimbrel::trainer
