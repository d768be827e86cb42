/*
 * Generates a synthetic scene once and reshapes it into training input. Each view is rendered to
 * an image and converted to a camera in the same loop pass, so one index pairs the two. The
 * surface points, flattened first for the neighbour search, then fill the splat arrays in point
 * order.
 */
#include "bench_scene.h"

#include <cmath>

#include "orvane/data/initial_splats.h"
#include "orvane/testing/synthetic_dataset.h"

namespace orvane::bench {
namespace {

Camera cameraOfView(const synthetic::View& v, const synthetic::Options& o) {
  Camera c;
  // Half the image size over the focal length is the tangent of half the angle: width 128 with
  // focal 120 gives 2 * atan(0.533), about 0.98 radians.
  c.fovX = 2 * std::atan(o.width / 2.0 / o.focal);
  c.fovY = 2 * std::atan(o.height / 2.0 / o.focal);
  c.position = {float(v.centre[0]), float(v.centre[1]), float(v.centre[2])};
  // The view holds the world-to-camera rotation; the camera wants its inverse.
  c.rotation[0] = float(v.qvec[0]);
  // Negating the vector part inverts a quaternion only if it has unit length.
  for (int i = 1; i < 4; ++i) c.rotation[i] = -float(v.qvec[i]);
  return c;
}

Image imageOfView(const synthetic::Scene& scene, std::size_t i) {
  const std::vector<std::uint8_t> rgb = synthetic::renderView(scene, i);
  Image image;
  image.width = scene.options.width;
  image.height = scene.options.height;
  image.rgba.reserve(rgb.size() / 3 * 4);
  for (std::size_t p = 0; p < rgb.size(); p += 3) {
    image.rgba.insert(image.rgba.end(), rgb.begin() + std::ptrdiff_t(p), rgb.begin() + std::ptrdiff_t(p + 3));
    image.rgba.push_back(255);
  }
  return image;
}

}  // namespace

BenchScene makeBenchScene(std::uint32_t width, std::uint32_t height, std::uint32_t splats,
                          std::uint32_t views) {
  synthetic::Options o;
  o.views = views;
  o.width = width;
  o.height = height;
  o.focal = 300.0 * width / 320.0;  // the generator's default field of view at any size
  o.points = splats;
  const synthetic::Scene scene = synthetic::makeScene(o);

  BenchScene result;
  for (std::size_t i = 0; i < scene.views.size(); ++i) {
    result.images.push_back(imageOfView(scene, i));
    result.cameras.push_back(cameraOfView(scene.views[i], o));
  }

  std::vector<float> positions;
  positions.reserve(3 * scene.points.size());
  for (const synthetic::Point& p : scene.points)
    for (int k = 0; k < 3; ++k) positions.push_back(float(p.xyz[k]));
  const std::vector<float> logScales = computeKnnScales(positions);  // 3 per point

  SplatData& model = result.splats;
  model.shDegree = 3;
  constexpr float kShC0 = 0.2820948f;
  for (std::size_t i = 0; i < scene.points.size(); ++i) {
    const synthetic::Point& p = scene.points[i];
    const float* s = &logScales[3 * i];
    const float t[10] = {float(p.xyz[0]), float(p.xyz[1]), float(p.xyz[2]), 1, 0, 0, 0, s[0], s[1], s[2]};
    model.transforms.insert(model.transforms.end(), t, t + 10);
    // Inverts colour = 0.5 + kShC0 * DC, so 255 becomes about 1.77 and 0 about -1.77.
    for (int c = 0; c < 3; ++c) model.sh.push_back((p.rgb[c] / 255.0f - 0.5f) / kShC0);
    // Degree 3 has 15 coefficients beyond DC for each of the 3 channels.
    model.sh.insert(model.sh.end(), 45, 0.0f);
    // Opacity is stored before the sigmoid, where 0 means 0.5.
    model.opacity.push_back(0.0f);
  }
  return result;
}

}  // namespace orvane::bench
