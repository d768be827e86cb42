#include "orvane/data/colmap.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "orvane/data/camera_check.h"
#include "orvane/data/dataset_file.h"
#include "orvane/protocol/format.h"

namespace orvane {
namespace {

[[noreturn]] void unexpectedEof() {
  throw std::runtime_error("Unexpected EOF while reading binary COLMAP file");
}

constexpr size_t kMaxNameBytes = 4096;

[[noreturn]] void tooManyImages(uint64_t count) {
  throw std::runtime_error("COLMAP images file declares " + std::to_string(count) + " images, more than the " +
                           std::to_string(kMaxColmapImages) + " the trainer takes");
}

// A bounded reader over the bytes of one binary file: all of them in memory, or a dataset file
// read through a window that is refilled as the reader moves on.
class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : window_(bytes), left_(bytes.size()) {}
  explicit ByteCursor(DatasetFile& file) : file_(&file), left_(file.left()) {}
  uint64_t left() const { return left_; }
  template <typename T>
  T read() {
    have(sizeof(T));
    T value;
    std::memcpy(&value, window_.data(), sizeof(T));
    window_.remove_prefix(sizeof(T));
    left_ -= sizeof(T);
    return value;
  }
  void skip(uint64_t count, uint64_t size) {
    requireItems(count, size);
    const uint64_t bytes = count * size;
    if (bytes <= window_.size()) {
      window_.remove_prefix(static_cast<size_t>(bytes));
    } else {
      file_->skip(bytes - window_.size());
      window_ = {};
    }
    left_ -= bytes;
  }
  // count items of at least size bytes each must fit in what remains.
  void requireItems(uint64_t count, uint64_t size) const {
    if (size > 0 && count > left() / size) unexpectedEof();
  }
  std::string readString() {
    have(static_cast<size_t>(std::min<uint64_t>(left_, kMaxNameBytes + 1)));
    // No file name is longer than a path may be; a longer "name" is a damaged file, and taking it
    // whole would copy up to the whole file.
    const size_t end = window_.substr(0, kMaxNameBytes + 1).find('\0');
    if (end == std::string_view::npos && left() > kMaxNameBytes) {
      throw std::runtime_error("COLMAP image name longer than " + std::to_string(kMaxNameBytes) + " bytes");
    }
    if (end == std::string_view::npos) throw std::runtime_error("Unexpected EOF while reading binary string");
    std::string text(window_.substr(0, end));
    window_.remove_prefix(end + 1);
    left_ -= end + 1;
    return text;
  }

 private:
  // At least count bytes in the window; bytes in memory are all there from the start.
  void have(size_t count) {
    if (window_.size() >= count) return;
    if (left_ < count || !file_) unexpectedEof();
    // The window lies in the buffer: its bytes move to the front before the buffer may grow.
    const size_t kept = window_.size();
    if (kept > 0) std::memmove(buffer_.data(), window_.data(), kept);
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(left_, std::max(count, kWindowBytes)));
    if (buffer_.size() < wanted) buffer_.resize(wanted);
    file_->read(buffer_.data() + kept, wanted - kept);
    window_ = std::string_view(buffer_.data(), wanted);
  }

  static constexpr size_t kWindowBytes = size_t{64} << 10;
  DatasetFile* file_ = nullptr;
  std::string buffer_;
  std::string_view window_;  // the next bytes, in memory
  uint64_t left_ = 0;        // the bytes from the window's start to the end of the content
};

bool finite(const float (&values)[4]) {
  return std::isfinite(values[0]) && std::isfinite(values[1]) && std::isfinite(values[2]) && std::isfinite(values[3]);
}

// A quaternion that is not finite as a float stays as read, so cameraFromColmap can refuse the
// image rather than take the identity for it.
void normaliseRead(float q[4]) {
  if (std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]) && std::isfinite(q[3])) normaliseQuaternion(q);
}

// Calls f(line) for each line that is neither empty nor a comment; f returns whether the next
// line is to be skipped unread.
template <typename F>
void forEachDataLine(std::string_view text, F&& f) {
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (f(line)) std::getline(in, line);
  }
}

// A point whose coordinates are not finite as floats (NaN, infinity, or beyond the float range
// such as 1e300) would start a splat nothing can render or optimise: it is counted and left out.
bool keepPoint(const double (&xyz)[3], InitialPointCloud& cloud) {
  for (double v : xyz) {
    if (!std::isfinite(static_cast<float>(v))) {
      ++cloud.nonFiniteDropped;
      return false;
    }
  }
  return true;
}

// One number word of a text model. Unlike the stream's own reading it takes "nan", "inf" and values
// beyond the double range (as infinities), so such a value reaches the checks that name it rather
// than ending the line as if the fields were missing. False for a word that is no number.
bool readNumber(std::istream& fields, double& value) {
  std::string word;
  if (!(fields >> word)) return false;
  const char* begin = word.data();
  const char* end = begin + word.size();
  if (begin != end && *begin == '+') ++begin;
  const auto result = std::from_chars(begin, end, value);
  if (result.ptr != end) return false;
  if (result.ec == std::errc::result_out_of_range) {
    value = std::strtod(word.c_str(), nullptr);  // the C locale's form, as the trainer never sets another
  } else if (result.ec != std::errc()) {
    return false;
  }
  return true;
}

uint64_t sizeField(const std::string& text, const char* name, uint32_t cameraId) {
  uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    throw std::runtime_error("COLMAP camera " + std::to_string(cameraId) + " has an invalid " + name + ": " +
                             messageText(text));
  }
  return value;
}

// A side no camera has; beyond it the ratios of the pinhole model lose their precision.
constexpr uint64_t kMaxCameraSide = uint64_t{1} << 24;

std::string numberText(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

float shDcFromByte(double c) { return static_cast<float>((c / 255.0 - 0.5) / 0.2820948); }

}  // namespace

std::optional<int32_t> colmapModelId(std::string_view name) {
  for (int32_t id = 0; id < kColmapModelCount; ++id) {
    if (name == kColmapModels[id].name) return id;
  }
  return std::nullopt;
}

void normaliseQuaternion(float q[4]) {
  const float len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  if (len > 1e-20f && std::isfinite(len)) {
    for (int i = 0; i < 4; ++i) q[i] /= len;
  } else {
    q[0] = 1, q[1] = 0, q[2] = 0, q[3] = 0;
  }
}

ColmapCameras readCamerasBinary(std::string_view bytes) {
  ByteCursor in(bytes);
  const uint64_t count = in.read<uint64_t>();
  in.requireItems(count, 24);
  ColmapCameras cameras;
  for (uint64_t i = 0; i < count; ++i) {
    const uint32_t id = in.read<uint32_t>();
    ColmapCamera camera;
    camera.model = in.read<int32_t>();
    if (camera.model < 0 || camera.model >= kColmapModelCount) {
      throw std::runtime_error("Unsupported COLMAP camera model id " + std::to_string(camera.model));
    }
    camera.width = in.read<uint64_t>();
    camera.height = in.read<uint64_t>();
    for (int p = 0; p < kColmapModels[camera.model].paramCount; ++p) camera.params.push_back(in.read<double>());
    cameras[id] = std::move(camera);
  }
  return cameras;
}

ColmapCameras readCamerasText(std::string_view text) {
  ColmapCameras cameras;
  forEachDataLine(text, [&](const std::string& line) {
    std::istringstream fields(line);
    uint32_t id = 0;
    std::string modelName;
    ColmapCamera camera;
    fields >> id >> modelName;
    const auto model = colmapModelId(modelName);
    // Guessing a model for a name would misread its parameters and give a wrong camera. A line
    // cut short before its model name still defines a (pinhole) camera.
    if (!model && !modelName.empty()) throw std::runtime_error("Unsupported COLMAP camera model " + modelName);
    camera.model = model.value_or(1);
    // Read as words first: a width beyond 64 bits (or "-5", which the stream would wrap) is named
    // as such rather than showing up later as a camera without parameters.
    std::string widthText, heightText;
    if (fields >> widthText >> heightText) {
      camera.width = sizeField(widthText, "width", id);
      camera.height = sizeField(heightText, "height", id);
      double p;
      while (readNumber(fields, p)) camera.params.push_back(p);
    }
    cameras[id] = std::move(camera);
    return false;
  });
  return cameras;
}

namespace {

std::vector<ColmapImage> readImages(ByteCursor& in) {
  const uint64_t count = in.read<uint64_t>();
  in.requireItems(count, 4 + 56 + 4 + 1 + 8);
  if (count > kMaxColmapImages) tooManyImages(count);
  std::vector<ColmapImage> images;
  images.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    ColmapImage image;
    image.imageId = in.read<uint32_t>();
    for (float& q : image.qvec) q = static_cast<float>(in.read<double>());
    for (float& t : image.tvec) t = static_cast<float>(in.read<double>());
    image.cameraId = in.read<uint32_t>();
    image.name = in.readString();
    in.skip(in.read<uint64_t>(), 24);
    normaliseRead(image.qvec);
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace

std::vector<ColmapImage> readImagesBinary(std::string_view bytes) {
  ByteCursor in(bytes);
  return readImages(in);
}

std::vector<ColmapImage> readImagesBinaryFile(DatasetFile& file) {
  ByteCursor in(file);
  return readImages(in);
}

std::vector<ColmapImage> readImagesText(std::string_view text) {
  std::vector<ColmapImage> images;
  forEachDataLine(text, [&](const std::string& line) {
    std::istringstream fields(line);
    ColmapImage image;
    // Read as f64 and then rounded, as the binary model's values are, so both forms of one model
    // give the same floats.
    double values[7] = {0, 0, 0, 0, 0, 0, 0};
    bool ok = static_cast<bool>(fields >> image.imageId);
    for (double& v : values) ok = ok && readNumber(fields, v);
    if (ok) fields >> image.cameraId >> image.name;
    for (int k = 0; k < 4; ++k) image.qvec[k] = static_cast<float>(values[k]);
    for (int k = 0; k < 3; ++k) image.tvec[k] = static_cast<float>(values[4 + k]);
    // A field that fails to parse ends the line; without a name the image is dropped.
    normaliseRead(image.qvec);
    if (!image.name.empty()) images.push_back(std::move(image));
    if (images.size() > kMaxColmapImages) tooManyImages(images.size());
    return true;  // the 2D points line follows, whatever it holds
  });
  return images;
}

namespace {

InitialPointCloud readPoints(ByteCursor& in, uint32_t step) {
  if (step == 0) step = 1;
  const uint64_t count = in.read<uint64_t>();
  in.requireItems(count, 8 + 24 + 3 + 8 + 8);
  InitialPointCloud cloud;
  cloud.xyz.reserve(3 * (count / step + 1));
  cloud.shDc.reserve(3 * (count / step + 1));
  for (uint64_t i = 0; i < count; ++i) {
    in.read<uint64_t>();
    double xyz[3];
    for (double& v : xyz) v = in.read<double>();
    uint8_t rgb[3];
    for (uint8_t& c : rgb) c = in.read<uint8_t>();
    in.read<double>();
    in.skip(in.read<uint64_t>(), 8);
    if (i % step != 0) continue;
    if (!keepPoint(xyz, cloud)) continue;
    for (int a = 0; a < 3; ++a) cloud.xyz.push_back(static_cast<float>(xyz[a]));
    for (int c = 0; c < 3; ++c) cloud.shDc.push_back(shDcFromByte(rgb[c]));
  }
  return cloud;
}

}  // namespace

InitialPointCloud readPointsBinary(std::string_view bytes, uint32_t step) {
  ByteCursor in(bytes);
  return readPoints(in, step);
}

InitialPointCloud readPointsBinaryFile(DatasetFile& file, uint32_t step) {
  ByteCursor in(file);
  return readPoints(in, step);
}

InitialPointCloud readPointsText(std::string_view text, uint32_t step) {
  if (step == 0) step = 1;
  InitialPointCloud cloud;
  uint64_t index = 0;
  forEachDataLine(text, [&](const std::string& line) {
    if (index++ % step != 0) return false;
    std::istringstream fields(line);
    uint64_t id = 0;
    double xyz[3] = {0, 0, 0};
    int rgb[3] = {0, 0, 0};
    if ((fields >> id) && readNumber(fields, xyz[0]) && readNumber(fields, xyz[1]) && readNumber(fields, xyz[2])) {
      fields >> rgb[0] >> rgb[1] >> rgb[2];
    }
    if (!keepPoint(xyz, cloud)) return false;
    for (double v : xyz) cloud.xyz.push_back(static_cast<float>(v));
    for (int c : rgb) cloud.shDc.push_back(shDcFromByte(c));
    return false;
  });
  return cloud;
}

Camera cameraFromColmap(const ColmapCamera& camera, const ColmapImage& image) {
  const ColmapModelInfo& info = kColmapModels[camera.model >= 0 && camera.model < kColmapModelCount ? camera.model : 1];
  const size_t needed = info.singleFocal ? 3 : 4;
  const std::string imageName = messageText(image.name);
  if (camera.params.size() < needed) {
    throw std::runtime_error("COLMAP camera of model " + std::string(info.name) + " has " +
                             std::to_string(camera.params.size()) + " parameters, needs at least " +
                             std::to_string(needed) + " (image " + imageName + ")");
  }
  const std::vector<double>& p = camera.params;
  double fx, fy, px, py;
  if (info.singleFocal) {
    fx = fy = p[0], px = p[1], py = p[2];
  } else {
    fx = p[0], fy = p[1], px = p[2], py = p[3];
  }
  // The same rule as for Nerfstudio cameras: sizes and focal lengths finite and positive.
  if (camera.width == 0 || camera.height == 0 || camera.width > kMaxCameraSide || camera.height > kMaxCameraSide) {
    throw std::runtime_error("COLMAP camera of image " + imageName + " has an invalid image size: " +
                             std::to_string(camera.width) + " x " + std::to_string(camera.height));
  }
  if (!(std::isfinite(fx) && fx > 0 && std::isfinite(fy) && fy > 0)) {
    throw std::runtime_error("COLMAP camera of image " + imageName + " has an invalid focal length: fx " +
                             numberText(fx) + ", fy " + numberText(fy));
  }
  if (!std::isfinite(static_cast<float>(px)) || !std::isfinite(static_cast<float>(py))) {
    throw std::runtime_error("COLMAP camera of image " + imageName + " has an invalid principal point: cx " +
                             numberText(px) + ", cy " + numberText(py));
  }
  if (!finite(image.qvec) || !std::isfinite(image.tvec[0]) || !std::isfinite(image.tvec[1]) ||
      !std::isfinite(image.tvec[2])) {
    throw std::runtime_error("COLMAP image " + imageName + " has a pose that is not finite as a 32-bit float");
  }
  Camera out;
  const double width = static_cast<double>(camera.width);
  const double height = static_cast<double>(camera.height);
  out.fovX = 2.0 * std::atan(width / (2.0 * fx));
  out.fovY = 2.0 * std::atan(height / (2.0 * fy));
  out.cx = static_cast<float>(px) / static_cast<float>(camera.width);
  out.cy = static_cast<float>(py) / static_cast<float>(camera.height);

  float q[4] = {image.qvec[0], image.qvec[1], image.qvec[2], image.qvec[3]};
  normaliseQuaternion(q);
  const float w = q[0], x = q[1], y = q[2], z = q[3];
  // R: world-to-camera rotation of q; the centre is -R^T t.
  const float r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                         {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                         {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  const float* t = image.tvec;
  out.position = {-(r[0][0] * t[0] + r[1][0] * t[1] + r[2][0] * t[2]),
                  -(r[0][1] * t[0] + r[1][1] * t[1] + r[2][1] * t[2]),
                  -(r[0][2] * t[0] + r[1][2] * t[1] + r[2][2] * t[2])};
  float inverse[4] = {w, -x, -y, -z};
  normaliseQuaternion(inverse);
  std::copy(inverse, inverse + 4, out.rotation);
  requireUsableCamera(out, image.name);
  return out;
}

}  // namespace orvane
