/*
 * Converts image sizes and camera intrinsics to and from JSON, with each key required on reading,
 * and works out relative paths by comparing standardised path texts.
 */
#include "app/records/image_geometry.h"

#include "app/records/file_paths.h"
#include "app/records/record_json.h"

namespace nimbrel::records {

using nlohmann::json;

json toJson(const ImageSize& size) { return json{{"width", size.width}, {"height", size.height}}; }

ImageSize imageSizeFromJson(const json& value) {
  JsonObjectReader reader(value, "ImageSize");
  return ImageSize{reader.requiredInt("width"), reader.requiredInt("height")};
}

json toJson(const CameraIntrinsics& intrinsics) {
  return json{{"fx", intrinsics.fx}, {"fy", intrinsics.fy}, {"cx", intrinsics.cx},
              {"cy", intrinsics.cy}};
}

CameraIntrinsics cameraIntrinsicsFromJson(const json& value) {
  JsonObjectReader reader(value, "CameraIntrinsics");
  return CameraIntrinsics{reader.requiredDouble("fx"), reader.requiredDouble("fy"),
                          reader.requiredDouble("cx"), reader.requiredDouble("cy")};
}

std::string relativePathForFile(const std::filesystem::path& file,
                                const std::filesystem::path& base) {
  std::string filePath = standardizedPath(file).string();
  std::string basePath = standardizedPath(base).string();
  // The final slash makes the prefix end at a folder boundary: with base "/w/images", the file
  // "/w/images2/a.jpg" does not match and gives "a.jpg". The root already ends in one.
  if (basePath.empty() || basePath.back() != '/') basePath.push_back('/');
  // The base itself is shorter than the extended prefix, so it yields its last component, not an
  // empty text.
  if (filePath.size() > basePath.size() && filePath.compare(0, basePath.size(), basePath) == 0) {
    return filePath.substr(basePath.size());
  }
  return lastPathComponent(filePath);
}

}  // namespace nimbrel::records
