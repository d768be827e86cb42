#include "app/colmap/colmap_pipeline_staging.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <set>

#include <nlohmann/json.hpp>

#include "app/base/file_system.h"
#include "app/colmap/colmap_mask_check.h"
#include "app/colmap/colmap_sfm_error.h"
#include "app/input-prep/file_names.h"
#include "app/platform/image/image_size.h"
#include "app/records/record_json.h"

namespace nimbrel::colmap {
namespace fs = std::filesystem;

namespace {

using Quaternion = std::array<double, 4>;  // w, x, y, z

// The view's rig-from-camera rotation: yaw about y, then pitch about x.
Quaternion viewRotation(const records::PreparedSampleRecord& record) {
  const double a = static_cast<double>(record.yaw.value_or(0)) * std::numbers::pi / 180 * 0.5;
  const double b = static_cast<double>(record.pitch.value_or(0)) * std::numbers::pi / 180 * 0.5;
  return {std::cos(a) * std::cos(b), std::cos(a) * std::sin(b), std::sin(a) * std::cos(b),
          -std::sin(a) * std::sin(b)};
}

Quaternion multiplied(const Quaternion& p, const Quaternion& q) {
  return {p[0] * q[0] - p[1] * q[1] - p[2] * q[2] - p[3] * q[3],
          p[0] * q[1] + p[1] * q[0] + p[2] * q[3] - p[3] * q[2],
          p[0] * q[2] - p[1] * q[3] + p[2] * q[0] + p[3] * q[1],
          p[0] * q[3] + p[1] * q[2] - p[2] * q[1] + p[3] * q[0]};
}

Quaternion inverse(const Quaternion& q) {
  const double norm = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
  if (norm == 0) return {1, 0, 0, 0};
  return {q[0] / norm, -q[1] / norm, -q[2] / norm, -q[3] / norm};
}

Quaternion normalised(const Quaternion& q) {
  const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (length == 0 || !std::isfinite(length)) return {1, 0, 0, 0};
  return {q[0] / length, q[1] / length, q[2] / length, q[3] / length};
}

std::int64_t frameKey(const records::PreparedSampleRecord& record) {
  return record.frameIndex.value_or(record.sampleID);
}

bool isHidden(const fs::path& path) {
  const auto name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

std::string lowercaseAscii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool precedesInRigOrder(const records::PreparedSampleRecord& left,
                        const records::PreparedSampleRecord& right) {
  if (frameKey(left) != frameKey(right)) return frameKey(left) < frameKey(right);
  return left.viewLabel.value_or("") < right.viewLabel.value_or("");
}

std::string stagedRigFrameName(const records::PreparedSampleRecord& record) {
  const auto last = record.imagePath.filename().string();
  if (record.viewLabel) {
    const auto prefix = inputprep::sanitizedFileStem(*record.viewLabel) + "__";
    if (last.size() > prefix.size() && last.compare(0, prefix.size(), prefix) == 0) {
      return last.substr(prefix.size());
    }
  }
  if (!record.frameIndex) return last;
  auto extension = record.imagePath.extension().string();
  extension = extension.empty() ? "jpg" : lowercaseAscii(extension.substr(1));
  char name[48];
  std::snprintf(name, sizeof name, "frame-%06lld.", static_cast<long long>(*record.frameIndex));
  return name + extension;
}

std::vector<ColmapRigConfigCamera> rigCameras(
    const std::vector<std::string>& labels,
    const std::vector<records::PreparedSampleRecord>& firstRecordPerLabel,
    const std::string& referenceLabel) {
  const auto recordOf = [&](const std::string& label) -> const records::PreparedSampleRecord* {
    for (const auto& record : firstRecordPerLabel) {
      if (record.viewLabel == label) return &record;
    }
    return nullptr;
  };
  const auto* reference = recordOf(referenceLabel);
  const Quaternion referenceRotation =
      reference ? viewRotation(*reference) : Quaternion{1, 0, 0, 0};
  std::vector<ColmapRigConfigCamera> cameras;
  for (const auto& label : labels) {
    const auto* record = recordOf(label);
    if (!record) continue;
    ColmapRigConfigCamera camera;
    if (record->intrinsics) {
      camera.cameraParams = {record->intrinsics->fx, record->intrinsics->fy,
                             record->intrinsics->cx, record->intrinsics->cy};
    } else {
      const auto w = static_cast<double>(record->imageSize.width);
      const auto h = static_cast<double>(record->imageSize.height);
      const double f = 0.5 * std::max(w, h);
      camera.cameraParams = {f, f, 0.5 * w, 0.5 * h};
    }
    camera.imagePrefix = label + "/";
    if (label == referenceLabel) {
      camera.refSensor = true;
    } else {
      camera.camFromRigTranslation = std::array<double, 3>{0, 0, 0};
      camera.camFromRigRotation =
          normalised(multiplied(inverse(viewRotation(*record)), referenceRotation));
    }
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

std::vector<ColmapRigConfig> makeRigConfigs(const records::SphericalVideoManifest& manifest,
                                            const std::vector<records::PreparedSampleRecord>& records) {
  std::map<std::string, records::PreparedSampleRecord> firstByLabel;
  for (const auto& record : records) {
    if (record.viewLabel) firstByLabel.emplace(*record.viewLabel, record);
  }
  std::vector<std::string> labels;
  std::set<std::string> taken;
  for (const auto& view : manifest.views) {
    if (firstByLabel.count(view.label) && taken.insert(view.label).second) labels.push_back(view.label);
  }
  for (const auto& [label, record] : firstByLabel) {
    if (taken.insert(label).second) labels.push_back(label);
  }
  if (labels.empty()) throw ColmapSfMError::missingSphericalManifest();
  std::string reference = labels.front();
  for (const auto& label : labels) {
    const auto& record = firstByLabel.at(label);
    if (record.yaw.value_or(0) == 0 && record.pitch.value_or(0) == 0) {
      reference = label;
      break;
    }
  }
  std::vector<records::PreparedSampleRecord> firstRecords;
  for (const auto& label : labels) firstRecords.push_back(firstByLabel.at(label));
  return {ColmapRigConfig{rigCameras(labels, firstRecords, reference)}};
}

nlohmann::json toJson(const ColmapRigConfig& rig) {
  auto cameras = nlohmann::json::array();
  for (const auto& camera : rig.cameras) {
    nlohmann::json value = {{"image_prefix", camera.imagePrefix},
                            {"camera_model_name", camera.cameraModelName},
                            {"camera_params", camera.cameraParams}};
    if (camera.refSensor) value["ref_sensor"] = *camera.refSensor;
    if (camera.camFromRigRotation) value["cam_from_rig_rotation"] = *camera.camFromRigRotation;
    if (camera.camFromRigTranslation) {
      value["cam_from_rig_translation"] = *camera.camFromRigTranslation;
    }
    cameras.push_back(std::move(value));
  }
  return {{"cameras", cameras}};
}

std::vector<ColmapRigConfig> rigConfigsFromJson(const nlohmann::json& value) {
  std::vector<ColmapRigConfig> rigs;
  if (!value.is_array()) throw records::RecordDecodeError("rig configuration: not a list");
  for (const auto& rigValue : value) {
    ColmapRigConfig rig;
    if (!rigValue.is_object() || !rigValue.contains("cameras") || !rigValue["cameras"].is_array()) {
      throw records::RecordDecodeError("rig configuration: a rig without cameras");
    }
    for (const auto& cameraValue : rigValue["cameras"]) {
      ColmapRigConfigCamera camera;
      camera.imagePrefix = records::jsonString(cameraValue.value("image_prefix", nlohmann::json()),
                                               "image_prefix");
      if (cameraValue.contains("ref_sensor")) {
        camera.refSensor = records::jsonBool(cameraValue["ref_sensor"], "ref_sensor");
      }
      if (cameraValue.contains("cam_from_rig_rotation")) {
        const auto& rotation = cameraValue["cam_from_rig_rotation"];
        if (!rotation.is_array() || rotation.size() != 4) {
          throw records::RecordDecodeError("rig configuration: cam_from_rig_rotation");
        }
        std::array<double, 4> q{};
        for (std::size_t i = 0; i < 4; ++i) q[i] = records::jsonDouble(rotation[i], "rotation");
        camera.camFromRigRotation = q;
      }
      rig.cameras.push_back(std::move(camera));
    }
    rigs.push_back(std::move(rig));
  }
  return rigs;
}

records::ColmapPipelineInput stageColmapPipelineInput(const records::PreparedInput& prepared,
                                                      const fs::path& folder,
                                                      bool colmapSupportsRigs,
                                                      const tasks::CancelToken& cancel) {
  if (!prepared.sphericalManifest) throw ColmapSfMError::missingSphericalManifest();
  std::vector<records::PreparedSampleRecord> kept;
  for (const auto& record : prepared.sphericalManifest->records) {
    if (record.isSpherical && record.viewLabel) kept.push_back(record);
  }
  std::stable_sort(kept.begin(), kept.end(), precedesInRigOrder);
  if (kept.empty()) throw ColmapSfMError::missingSphericalManifest();

  const auto images = folder / "images";
  std::optional<fs::path> masks;
  if (std::any_of(kept.begin(), kept.end(), [](const auto& r) { return r.maskPath.has_value(); })) {
    masks = folder / "masks";
  }
  fs::create_directories(images);
  if (masks) fs::create_directories(*masks);

  std::int64_t maskCount = 0;
  std::set<std::string> labels;
  for (const auto& record : kept) {
    cancel.throwIfCancelled();
    const auto name = stagedRigFrameName(record);
    const auto& label = *record.viewLabel;
    labels.insert(label);
    fs::create_directories(images / label);
    base::linkOrCopyItem(record.imagePath, images / label / name);
    if (record.maskPath && masks) {
      checkMaskPNG(*record.maskPath, image::readImageSize(record.imagePath));
      fs::create_directories(*masks / label);
      base::linkOrCopyItem(*record.maskPath, *masks / label / (name + ".png"));
      ++maskCount;
    }
  }
  auto rigs = nlohmann::json::array();
  for (const auto& rig : makeRigConfigs(*prepared.sphericalManifest, kept)) rigs.push_back(toJson(rig));
  const auto rigFile = folder / colmapRigConfigFileName;
  base::writeFileAtomically(rigFile, records::encodeRecordText(rigs));

  records::ColmapPipelineInput pipeline;
  pipeline.imageFolder = images;
  pipeline.maskFolder = masks;
  pipeline.rigConfigPath = rigFile;
  pipeline.imageCount = static_cast<std::int64_t>(kept.size());
  pipeline.useSequentialMatching = true;
  pipeline.useSingleCamera = false;
  pipeline.isSphericalVideo = true;
  pipeline.virtualViewCount = static_cast<std::int64_t>(labels.size());
  pipeline.maskCount = maskCount;
  if (!colmapSupportsRigs) pipeline.warnings.push_back(colmapWithoutRigsWarning);
  return pipeline;
}

records::ColmapPipelineInput flatColmapPipelineInput(const records::PreparedInput& staged,
                                                     std::int64_t maskCount) {
  const auto c = staged.copiedImageCount;
  const auto e = staged.extractedFrameCount;
  records::ColmapPipelineInput pipeline;
  pipeline.imageFolder = staged.imageFolder;
  pipeline.maskFolder = staged.maskFolder;
  pipeline.imageCount = c + e;
  pipeline.useSequentialMatching = c > 0 || e > 0;
  pipeline.flatInputKind = records::flatInputKindFor(c, e);
  pipeline.useSingleCamera = e > 0 && c == 0 && staged.sourceVideoCount == 1;
  pipeline.maskCount = maskCount;
  return pipeline;
}

std::int64_t countDirectRegularFiles(const std::optional<fs::path>& folder) {
  if (!folder) return 0;
  std::int64_t count = 0;
  for (const auto& entry : fs::directory_iterator(*folder)) {
    if (isHidden(entry.path())) continue;
    std::error_code error;
    if (fs::is_regular_file(entry.symlink_status(error)) && !error) ++count;
  }
  return count;
}

std::optional<fs::path> firstImageFile(const fs::path& folder) {
  static const std::set<std::string> extensions{".jpg", ".jpeg", ".png", ".heic"};
  std::error_code error;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return std::nullopt;
  for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) return std::nullopt;
    if (isHidden(it->path())) {
      if (it->is_directory(error)) it.disable_recursion_pending();
      continue;
    }
    if (fs::is_regular_file(it->symlink_status(error)) && extensions.count(lowercaseAscii(it->path().extension().string()))) {
      return it->path();
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel::colmap
