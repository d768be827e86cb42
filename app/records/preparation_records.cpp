/*
 * Turns the preparation records into JSON objects and back, and counts views and masks over a
 * manifest. Each reader wraps its object in a JsonObjectReader, so a missing key, a wrong type or
 * a bad URL surfaces as a RecordDecodeError naming the record and the key. The manifest functions
 * build on those for settings, views and samples, and the file reader puts the size-limited
 * readRecordFile in front of them. An empty optional is left out by the writers, and an absent or
 * null key becomes an empty optional again in the readers.
 */
#include "app/records/preparation_records.h"

#include <set>

#include "app/records/file_paths.h"
#include "app/records/record_json.h"

namespace nimbrel::records {

using nlohmann::json;

// The set drops repeats: spherical records labelled A, A and B give 2. The manifest's own `views`
// list is not consulted, so a view without a sample adds nothing.
std::int64_t SphericalVideoManifest::virtualViewCount() const {
  std::set<std::string> labels;
  for (const auto& record : records) {
    if (record.isSpherical && record.viewLabel) labels.insert(*record.viewLabel);
  }
  return static_cast<std::int64_t>(labels.size());
}

// Flat and spherical records count alike; only the presence of a path matters, not whether the
// file exists.
std::int64_t SphericalVideoManifest::maskCount() const {
  std::int64_t count = 0;
  for (const auto& record : records) count += record.maskPath ? 1 : 0;
  return count;
}

json toJson(const SphericalView& view) {
  return json{{"label", view.label}, {"yaw", view.yaw}, {"pitch", view.pitch}};
}

SphericalView sphericalViewFromJson(const json& value) {
  JsonObjectReader reader(value, "SphericalView");
  return SphericalView{reader.requiredString("label"), reader.requiredInt("yaw"),
                       reader.requiredInt("pitch")};
}

json toJson(const SphericalExtractionSettings& s) {
  json out{{"framesPerSecond", s.framesPerSecond},
           {"candidatesPerFrame", s.candidatesPerFrame},
           {"viewSize", s.viewSize},
           {"selectedViewCount", s.selectedViewCount},
           {"horizontalFOV", s.horizontalFOV},
           {"verticalFOV", s.verticalFOV},
           {"jpegQuality", s.jpegQuality},
           {"downwardMaskBottomFraction", s.downwardMaskBottomFraction},
           {"peopleMaskingEnabled", s.peopleMaskingEnabled}};
  if (s.maximumSampleCount) out["maximumSampleCount"] = *s.maximumSampleCount;
  if (s.maximumDurationSeconds) out["maximumDurationSeconds"] = *s.maximumDurationSeconds;
  return out;
}

// Only the two maximum limits may be absent. The other keys are required even where the struct has
// a default, so text without horizontalFOV fails instead of falling back to 90.
SphericalExtractionSettings sphericalExtractionSettingsFromJson(const json& value) {
  JsonObjectReader r(value, "SphericalExtractionSettings");
  SphericalExtractionSettings s;
  s.framesPerSecond = r.requiredInt("framesPerSecond");
  s.candidatesPerFrame = r.requiredInt("candidatesPerFrame");
  s.viewSize = r.requiredInt("viewSize");
  s.selectedViewCount = r.requiredInt("selectedViewCount");
  s.maximumSampleCount = r.optionalInt("maximumSampleCount");
  s.horizontalFOV = r.requiredDouble("horizontalFOV");
  s.verticalFOV = r.requiredDouble("verticalFOV");
  s.jpegQuality = r.requiredDouble("jpegQuality");
  s.downwardMaskBottomFraction = r.requiredDouble("downwardMaskBottomFraction");
  s.peopleMaskingEnabled = r.requiredBool("peopleMaskingEnabled");
  s.maximumDurationSeconds = r.optionalDouble("maximumDurationSeconds");
  return s;
}

namespace {

// Takes the whole reader, not just the text, so that a refused URL is reported under its record
// and key, e.g. PreparedSampleRecord.imageURL.
std::filesystem::path urlFromJson(const JsonObjectReader& reader, const std::string& key) {
  std::string text = reader.requiredString(key);
  auto path = pathFromFileURLText(text);
  // fail throws, so the dereference below is reached only with a path.
  if (!path) reader.fail(key, "not a file URL: " + text);
  return *path;
}

}  // namespace

// Four keys are written unconditionally and seven depend on their optionals, so an object has
// between 4 and 11 keys.
json toJson(const PreparedSampleRecord& r) {
  json out{{"sampleID", r.sampleID},
           {"imageURL", fileURLText(r.imagePath)},
           {"imageSize", toJson(r.imageSize)},
           {"isSpherical", r.isSpherical}};
  if (r.maskPath) out["maskURL"] = fileURLText(*r.maskPath);
  if (r.intrinsics) out["intrinsics"] = toJson(*r.intrinsics);
  if (r.frameIndex) out["frameIndex"] = *r.frameIndex;
  if (r.frameTime) out["frameTime"] = *r.frameTime;
  if (r.viewLabel) out["viewLabel"] = *r.viewLabel;
  if (r.yaw) out["yaw"] = *r.yaw;
  if (r.pitch) out["pitch"] = *r.pitch;
  return out;
}

PreparedSampleRecord preparedSampleRecordFromJson(const json& value) {
  JsonObjectReader r(value, "PreparedSampleRecord");
  PreparedSampleRecord out;
  out.sampleID = r.requiredInt("sampleID");
  out.imagePath = urlFromJson(r, "imageURL");
  // A null maskURL means no mask, but a present text that is not a file URL still fails the
  // record.
  if (r.has("maskURL")) out.maskPath = urlFromJson(r, "maskURL");
  out.imageSize = imageSizeFromJson(r.at("imageSize"));
  if (r.has("intrinsics")) out.intrinsics = cameraIntrinsicsFromJson(r.at("intrinsics"));
  out.frameIndex = r.optionalInt("frameIndex");
  out.frameTime = r.optionalDouble("frameTime");
  out.viewLabel = r.optionalString("viewLabel");
  out.yaw = r.optionalInt("yaw");
  out.pitch = r.optionalInt("pitch");
  out.isSpherical = r.requiredBool("isSpherical");
  return out;
}

json toJson(const SphericalVideoManifest& manifest) {
  // Starting from an array keeps an empty list as []. A default json would be null, which the
  // reader treats as a missing key.
  json views = json::array();
  for (const auto& view : manifest.views) views.push_back(toJson(view));
  json records = json::array();
  for (const auto& record : manifest.records) records.push_back(toJson(record));
  return json{{"settings", toJson(manifest.settings)}, {"views", views}, {"records", records}};
}

SphericalVideoManifest sphericalVideoManifestFromJson(const json& value) {
  JsonObjectReader r(value, "SphericalVideoManifest");
  SphericalVideoManifest out;
  out.settings = sphericalExtractionSettingsFromJson(r.at("settings"));
  const json& views = r.at("views");
  // Iterating a JSON object would walk its values, so the type is checked first rather than
  // letting an object pass for a list.
  if (!views.is_array()) r.fail("views", "expected an array");
  for (const json& view : views) out.views.push_back(sphericalViewFromJson(view));
  const json& records = r.at("records");
  if (!records.is_array()) r.fail("records", "expected an array");
  for (const json& record : records) out.records.push_back(preparedSampleRecordFromJson(record));
  return out;
}

SphericalVideoManifest readSphericalVideoManifest(const std::filesystem::path& file) {
  return sphericalVideoManifestFromJson(readRecordFile(file, sphericalManifestByteLimit));
}

}  // namespace nimbrel::records
